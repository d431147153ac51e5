#include "restore/overlaps.h"

#include <stdlib.h>
#include <string.h>

#include "base/components.h"

namespace {

// Keys of three kinds: a path as a file entry's own, as a directory
// entry's own, and as a directory some entry lies below.
const uint64_t FILEPATH = 0;
const uint64_t DIRECTORYPATH = 1;
const uint64_t ABOVE = 2;

uint64_t keyof(uint64_t hash, uint64_t kind) {
  // Never 0, which marks an empty slot.
  uint64_t key = hash << 2 | kind;
  return key != 0 ? key : 4;
}

size_t slotof(uint64_t key, size_t capacity) {
  uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
  return (size_t)(mixed >> 32) & (capacity - 1);
}

uint64_t find(const overlaptable *table, uint64_t key) {
  if (table->capacity == 0) return 0;
  for (size_t at = slotof(key, table->capacity);; at = (at + 1) & (table->capacity - 1)) {
    const overlapslot *slot = &table->slots[at];
    if (slot->key == key) return slot->after;
    if (slot->key == 0) return 0;
  }
}

void place(overlapslot *slots, size_t capacity, uint64_t key, uint64_t after, size_t *used) {
  for (size_t at = slotof(key, capacity);; at = (at + 1) & (capacity - 1)) {
    overlapslot *slot = &slots[at];
    if (slot->key == key) {
      slot->after = after;
      return;
    }
    if (slot->key == 0) {
      slot->key = key;
      slot->after = after;
      (*used)++;
      return;
    }
  }
}

// A table holds at most this many slots (2 MiB): a window of very deep
// paths records no more, and its entries then wait for all before them.
const size_t MAXSLOTS = (size_t)1 << 17;

// Makes room for one more key, keeping the table at most half full.
int reserve(overlaptable *table) {
  if ((table->used + 1) * 2 <= table->capacity) return 0;
  size_t capacity = table->capacity != 0 ? table->capacity * 2 : 256;
  if (capacity > MAXSLOTS) return 1;
  overlapslot *slots = (overlapslot *)calloc(capacity, sizeof *slots);
  if (slots == NULL) return 1;
  size_t used = 0;
  for (size_t i = 0; i < table->capacity; i++) {
    if (table->slots[i].key != 0) {
      place(slots, capacity, table->slots[i].key, table->slots[i].after, &used);
    }
  }
  free(table->slots);
  table->slots = slots;
  table->capacity = capacity;
  table->used = used;
  return 0;
}

void empty(overlaptable *table) {
  if (table->capacity != 0) memset(table->slots, 0, table->capacity * sizeof *table->slots);
  table->used = 0;
}

uint64_t lookup(const overlapmap *map, uint64_t key) {
  uint64_t a = find(&map->tables[0], key);
  uint64_t b = find(&map->tables[1], key);
  return a > b ? a : b;
}

}  // namespace

void beginoverlaps(overlapmap *map, size_t window) {
  memset(map, 0, sizeof *map);
  map->window = window != 0 ? window : 1;
}

void endoverlaps(overlapmap *map) {
  free(map->tables[0].slots);
  free(map->tables[1].slots);
  memset(map, 0, sizeof *map);
}

size_t overlapafter(overlapmap *map, size_t index, const char *relativepath, int file) {
  // A new window forgets the one before the last: its entries are done.
  if (index >= map->windowstart + map->window) {
    map->current ^= 1;
    empty(&map->tables[map->current]);
    map->windowstart = index - index % map->window;
  }
  overlaptable *table = &map->tables[map->current];

  // The hashes of every leading run of components, the whole path last.
  uint64_t prefixes[256];
  size_t count = 0;
  int overflowed = 0;
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
  size_t at = 0;
  pathcomponent component;
  while (nextcomponent(relativepath, &at, &component)) {
    for (size_t c = 0; c < component.length; c++) {
      hash ^= (unsigned char)component.text[c];
      hash *= 0x100000001B3ull;
    }
    hash ^= '/';
    hash *= 0x100000001B3ull;
    if (count < sizeof prefixes / sizeof prefixes[0]) {
      prefixes[count++] = hash;
    } else {
      overflowed = 1;
    }
  }

  uint64_t after = map->everything;
  const uint64_t self = index + 1;
  if (count == 0 || overflowed) {
    // The decoded data directory itself holds every output: wait for all.
    after = map->latest;
    map->everything = self;
  } else {
    // An earlier file at this path or above it; for a file, also an
    // earlier directory at its path or any entry below it.
    for (size_t i = 0; i < count; i++) {
      uint64_t found = lookup(map, keyof(prefixes[i], FILEPATH));
      if (found > after) after = found;
    }
    if (file) {
      uint64_t same = lookup(map, keyof(prefixes[count - 1], DIRECTORYPATH));
      if (same > after) after = same;
      uint64_t below = lookup(map, keyof(prefixes[count - 1], ABOVE));
      if (below > after) after = below;
    }
  }
  map->latest = self;
  if (count == 0 || overflowed) return (size_t)after;
  for (size_t i = 0; i < count; i++) {
    if (reserve(table) != 0) {
      // Unrecorded, a later entry could miss it: it waits for all before
      // it, and every later one for it.
      map->everything = self;
      return index;
    }
    uint64_t kind = i + 1 < count ? ABOVE : file ? FILEPATH : DIRECTORYPATH;
    place(table->slots, table->capacity, keyof(prefixes[i], kind), self, &table->used);
  }
  return (size_t)after;
}
