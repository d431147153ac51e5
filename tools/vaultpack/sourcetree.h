// The walk of a source tree: what vaultpack packs, in the order it packs it.
#ifndef TOOLS_VAULTPACK_SOURCETREE_H
#define TOOLS_VAULTPACK_SOURCETREE_H

#include <stddef.h>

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

// Lists the tree below sourcedir, a directory before its contents, the
// names of each directory in byte order. What cannot be packed (a path too
// long, a name holding a backslash or a control character, a symbolic
// link, FIFO, socket or device) and directories that cannot be listed are
// reported and counted in *failed; a directory whose path is too long is not
// entered. 0 on success, 1 when memory ran short (list is then incomplete and
// must still be released).
int listtree(const char *sourcedir, packlist *list, unsigned long *failed);
void freelist(packlist *list);

#endif  // TOOLS_VAULTPACK_SOURCETREE_H
