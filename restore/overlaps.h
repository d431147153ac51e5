// Which earlier entry of a parallel restore an entry's output must wait for.
// Where the outputs of two entries are made in the other order than they
// are listed, a serial walk could end otherwise: of two entries of the
// same path the first listed wins, and a file entry's path that another
// entry lies below is a file when it comes first, a directory when the one
// below does. A directory entry and the entries below it end the same in
// any order (each makes the levels it misses; a level already there is
// fine), and so do two directory entries of one path. Entries are numbered
// in listing order from 0.
#ifndef RESTORE_OVERLAPS_H
#define RESTORE_OVERLAPS_H

#include <stddef.h>
#include <stdint.h>

// The relative paths of the entries recorded lately, as 64-bit hashes of
// their components as base/components.h reads them, the output path's
// one reading ('\\' and '/' both separate; empty and "." components count
// for nothing). A path is kept for two windows of entries: an entry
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
  size_t everything;       // index + 1 of the latest entry every later one
                           // waits for: its path is the decoded data
                           // directory itself, or could not be recorded
};

void beginoverlaps(overlapmap *map, size_t window);
void endoverlaps(overlapmap *map);

// Records entry index (each index greater than the last), a file entry when
// file is not 0, else a directory entry, under relativepath and returns the
// index + 1 of the latest earlier entry it must follow, 0 when none within
// the last two windows does. The caller waits until every entry below the
// answer is made, which covers every earlier entry it must follow. Without
// room to record the path (memory, or a table full of very deep paths) the
// answer is index: wait for everything before.
size_t overlapafter(overlapmap *map, size_t index, const char *relativepath, int file);

#endif  // RESTORE_OVERLAPS_H
