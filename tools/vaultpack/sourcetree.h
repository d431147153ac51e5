// The walk of a source tree: what vaultpack packs, in the order it packs it.
#ifndef TOOLS_VAULTPACK_SOURCETREE_H
#define TOOLS_VAULTPACK_SOURCETREE_H

#include <stddef.h>
#include <stdint.h>

// Longest relative path a crypted entry can carry: the name field holds it
// and its terminating zero.
#define MAXRELATIVEPATH 259

// What an item of the list stands for.
enum {
  ITEM_ENTRY = 0,     // a directory or file (or one part of a file) packed
                      // as one crypted entry
  ITEM_RECORDONLY,    // a symbolic link, a hard link or a directory the
                      // entry format cannot name: an item of the manifest alone
  ITEM_STANDINS,      // the directory the stand-ins are packed under
  ITEM_INDEX,         // the text naming each stand-in's real path
};

#define NONODE ((size_t)-1)

// One directory or file of the source tree, found by listtree; with a tree
// record (tools/vaultpack/treerecord.h), anything it packs or records.
struct packitem {
  char *relative;  // '\\'-separated path below the source root, or the
                   // stand-in path the entry records (malloc'd)
  int isdirectory;
  int role;        // ITEM_*
  size_t node;     // its thing in the tree record; NONODE: none
  uint32_t part;   // which part of its file, from 0
  uint32_t parts;  // parts of its file: 0 when the file is packed whole
  uint64_t offset; // a part: where its data begins in the file
  uint64_t size;   // a part: how many bytes it holds
  uint64_t wholesize;  // a part: the size of the whole file
  char *shown;     // what its line names when not relative (malloc'd)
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

// Appends an entry item for relative (taken over by the list, also when
// memory runs short): 0, or 1 when memory ran short.
int appenditem(packlist *list, char *relative, int isdirectory);

#endif  // TOOLS_VAULTPACK_SOURCETREE_H
