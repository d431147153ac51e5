/*
 * Lists a manifest's items in place of the stored entries that hold them. begintree comes first
 * and sets up one counter per item; takeitementry then claims stored entries and raises those
 * counters, and additems, run last, compares them with the parts each item should have. A record
 * keeps only its item's number, so recordsize and recordkind decode the item from the manifest
 * again when asked.
 */
#include "tools/vaultls/treelisting.h"

#include <stdlib.h>
#include <string.h>

#include "format/manifestreader.h"

int begintree(vaultlisting *listing, const manifest *m) {
  const size_t items = manifestitemcount(m);
  listing->tree = m;
  // At least one counter is asked for, so that NULL means memory ran short and not an empty
  // manifest.
  listing->partsseen = (uint32_t *)calloc(items != 0 ? items : 1, sizeof *listing->partsseen);
  return listing->partsseen == NULL;
}

int takeitementry(vaultlisting *listing, const char *foundname, const listedentry *entry) {
  size_t index = 0;
  uint32_t part = 0;
  if (manifestitemofentry(listing->tree, foundname, strlen(foundname), &index, &part) != 0)
    return 0;
  // A part counts only when the entry holds all its recorded bytes: a
  // file is listed whole only when every part is.
  if (!(entry->flags & LISTED_TRUNCATED)) listing->partsseen[index]++;
  // A truncated entry is claimed too: it shows up as its item's missing part, not as a record of
  // its own.
  return 1;
}

int recorditem(const vaultlisting *listing, const listedrecord *e, treeitem *item) {
  // Item numbers are stored plus one, so that 0 can mean no item: 5 stands for index 4.
  if (e->item == 0 || listing->tree == NULL) return 0;
  manifestitemat(listing->tree, e->item - 1, item);
  return 1;
}

uint64_t recordsize(const vaultlisting *listing, const listedrecord *e) {
  treeitem item;
  if (!recorditem(listing, e, &item)) return (e->attributes & FILE_DIRECTORY) ? 0 : e->size;
  // Taken from the item because the record's own size field is 0 for a file above UINT32_MAX
  // bytes.
  if (item.kind == TREE_FILE) return item.size;
  if (item.kind == TREE_SYMLINK) return item.targetsize;
  return 0;
}

char recordkind(const vaultlisting *listing, const listedrecord *e) {
  treeitem item;
  if (recorditem(listing, e, &item)) {
    if (item.kind == TREE_SYMLINK) return 'l';
    if (item.kind == TREE_HARDLINK) return 'h';
  }
  return (e->attributes & FILE_DIRECTORY) ? 'd' : 'f';
}

int additems(vaultlisting *listing) {
  const manifest *m = listing->tree;
  const size_t items = manifestitemcount(m);
  for (size_t i = 0; i < items; i++) {
    treeitem item;
    manifestitemat(m, i, &item);
    if (item.kind == TREE_STANDINS) continue;
    // A path holding a zero byte is unsound and listed up to it.
    size_t n = strnlen((const char *)item.path, item.pathsize);
    listedrecord *kept = addrecord(listing, (const char *)item.path, n);
    if (kept == NULL) return 1;
    kept->item = (uint32_t)(i + 1);
    if (item.kind == TREE_DIRECTORY) kept->attributes = FILE_DIRECTORY;
    // Read-only means that nobody has write permission: mode 0444 is, 0644 is not.
    if (item.kind == TREE_FILE && (item.mode & 0222) == 0) kept->attributes = FILE_READONLY;
    kept->size = item.kind == TREE_FILE && item.size <= UINT32_MAX ? (ULONG)item.size : 0;
    if (treeitemcheck(&item) != TREEITEM_SOUND) kept->flags |= LISTED_UNSAFE;
    // A file of 3 parts with 2 counted is truncated; one of no parts matches the zeroed counter
    // and is not.
    if (item.kind == TREE_FILE && listing->partsseen[i] != item.parts)
      kept->flags |= LISTED_TRUNCATED;
  }
  // The counts are the records': the entries the items took are not.
  zerocounts(listing);
  for (size_t i = 0; i < listing->count; i++) countrecord(listing, &listing->entries[i]);
  return 0;
}

void zerocounts(vaultlisting *listing) {
  listing->directories = listing->files = 0;
  listing->links = listing->hardlinks = 0;
  listing->bytes = 0;
  listing->truncated = listing->unsafe = 0;
}

void countrecord(vaultlisting *listing, const listedrecord *e) {
  switch (recordkind(listing, e)) {
    case 'd': listing->directories++; break;
    case 'l': listing->links++; break;
    case 'h': listing->hardlinks++; break;
    default:
      listing->files++;
      // Only files add bytes. A hard link adds none, so a file with two names is not summed twice.
      listing->bytes += recordsize(listing, e);
  }
  if (e->flags & LISTED_TRUNCATED) listing->truncated++;
  if (e->flags & LISTED_UNSAFE) listing->unsafe++;
}
