// Writing crypted entries: the inverse of the restore walk.
#ifndef TOOLS_VAULTPACK_PACK_H
#define TOOLS_VAULTPACK_PACK_H

#include <stdint.h>

#include "restore/context.h"

// Longest relative path a crypted entry can carry: the name field holds it
// and its terminating zero.
#define MAXRELATIVEPATH 259

// One directory or file of the source tree, found by listtree.
struct packitem {
  char *relative;  // '\\'-separated path below the source root (malloc'd)
  int isdirectory;
};

struct packlist {
  packitem *items;
  size_t count;
  size_t capacity;
};

struct packtotals {
  unsigned long directories;  // directory entries written
  unsigned long files;        // file entries written
  unsigned long failed;       // entries skipped or not written
  unsigned long clamped;      // entries written with a date clamped to
                              // 1980..2107
};

// Lists the tree below sourcedir, a directory before its contents, the
// names of each directory in byte order. Paths that cannot be packed (too
// long, a backslash inside a name) and directories that cannot be listed are
// reported and counted in totals->failed; a directory whose path is too long
// is not entered. 0 on success, 1 when memory ran short (list is then
// incomplete and must still be released).
int listtree(const char *sourcedir, packlist *list, packtotals *totals);
void freelist(packlist *list);

// Writes one crypted entry for item into entrypath, a file that must not
// exist yet. Prints the entry's report line; when a date lay outside what
// the entry can record (1980..2107) and was clamped, the line says so and
// *clamped is set to 1, else 0. 0 when the entry was written in full;
// otherwise nonzero, and whatever was written of the entry is cut back to
// nothing, so that a restore passes it over.
int packentry(const restorecontext *ctx, const char *sourcedir,
              const packitem *item, const char *entrypath, int *clamped);

// Packs every item of list into crypteddir as entries named ".v000001",
// ".v000002", ... in list order.
void packtree(const restorecontext *ctx, const char *sourcedir,
              const packlist *list, const char *crypteddir,
              packtotals *totals);

#endif  // TOOLS_VAULTPACK_PACK_H
