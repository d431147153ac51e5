// Which earlier entry of a parallel restore an entry's output must wait for:
// two entries whose output paths are the same, or one of which lies below
// the other, must be made in listing order, so that the first listed wins
// as in a serial walk. Entries are numbered in listing order from 0.
#ifndef RESTORE_OVERLAPS_H
#define RESTORE_OVERLAPS_H

#include <stddef.h>
#include <stdint.h>

// The relative paths of the entries recorded lately, as 64-bit hashes of
// their components ('\\' and '/' both separate; empty and "." components
// count for nothing). A path is kept for two windows of entries: an entry
// that lies more than a window behind the newest one must be done already.
// Two different paths that hash alike only make an entry wait needlessly.
struct overlapslot {
  uint64_t key;    // 0: empty
  uint64_t after;  // index + 1 of the latest entry recorded under key
};

struct overlaptable {
  overlapslot *slots;
  size_t capacity;  // a power of two, or 0
  size_t used;
};

struct overlapmap {
  overlaptable tables[2];  // the current window's and the one before
  size_t window;
  size_t current;          // which table is the current window's
  size_t windowstart;      // the first index of the current window
  size_t latest;           // index + 1 of the latest entry recorded
  size_t everything;       // index + 1 of the latest entry whose path is
                           // the decoded data directory itself
};

void beginoverlaps(overlapmap *map, size_t window);
void endoverlaps(overlapmap *map);

// Records entry index (each index greater than the last) under
// relativepath and returns the index + 1 of the latest earlier entry it
// overlaps, 0 when none within the last two windows does. The caller waits
// until every entry below the answer is made, which covers every earlier
// entry it overlaps. Without memory to record the path the answer is index:
// wait for everything before.
size_t overlapafter(overlapmap *map, size_t index, const char *relativepath);

#endif  // RESTORE_OVERLAPS_H
