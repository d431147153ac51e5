// The header index of a mounted vault: every entry's header read once at
// mount time, under the restore's rules, as a tree of nodes that the file
// system answers from without touching the crypted directory again (only a
// read opens an entry).
#ifndef TOOLS_VAULTMOUNT_INDEX_H
#define TOOLS_VAULTMOUNT_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "format/binding.h"
#include "format/manifestreader.h"

#define NONODE UINT32_MAX

// Node 0 is the root; a node's number + 1 is its inode number.
struct mountnode {
  uint32_t parent;      // the root is its own parent
  uint32_t children;    // first of its children in mountindex.children
  uint32_t childcount;
  uint32_t subdirs;     // of them, directories
  uint32_t name;        // offset of its name in mountindex.names
  uint32_t entry;       // offset of its hidden file's name, or NONODE when
                        // it is a directory without an entry of its own
  uint64_t size;        // recorded size (files; a link's target length)
  uint8_t directory;
  uint8_t readonly;     // the recorded read-only bit (files)
  uint8_t truncated;    // the entry was shorter than its size called for
  uint8_t itemized;     // its attributes are a manifest item's (below)
  uint8_t symlink;      // a symbolic link (itemized)
  uint8_t gone;         // not shown: an item whose entries did not all match
  int64_t written;      // recorded last write, host seconds
  int64_t accessed;     // recorded last access, host seconds
  // Of a node a manifest item makes (treeitem.h):
  uint32_t writtenns, accessedns;
  uint32_t mode;        // permission bits, 07777 at most
  uint32_t uid, gid;    // the owner as stored
  uint32_t target;      // a link's target: offset in mountindex.names
  uint32_t parts;       // a file in several parts: its first in mountindex.parts
  uint32_t partcount;   // 0: a file of one entry (entry above)
  uint32_t links;       // a file's names: 1 + the hard links to it
  uint32_t linkto;      // a hard link: the file node it names; else NONODE
};

// One part of a file packed as several entries.
struct mountpart {
  uint32_t entry;   // offset of its hidden file's name in mountindex.names
  uint32_t size;    // its bytes of the file (the entry's recorded size)
  uint64_t offset;  // where they lie in the file
};

struct mountindex {
  mountnode *nodes;
  uint32_t count;
  uint32_t *children;   // children of each node side by side, sorted by name
  mountpart *parts;     // the parts of files in several, side by side
  uint32_t partcount;
  char *names;          // zero-terminated names, one after another
  size_t namesize;
  int64_t mounted;      // the mount time: dates of directories without entry
  // What the listing found and left out.
  unsigned long hidden;        // hidden files in the crypted directory
  unsigned long undeciphered;  // of them, no readable, plausible header
  unsigned long unsafe;        // unsafe, empty or overlong paths
  unsigned long clashes;       // a path an earlier entry took already
  unsigned long truncated;     // file entries shorter than their size
  uint64_t bytes;              // recorded sizes of the files shown
  // Against the manifest, when one opened.
  unsigned long unlisted;      // entries it does not list
  unsigned long unmatched;     // listed, but not as listed: another stored
                               // size, or a first piece that does not match
  unsigned long listedseen;    // listed entries found in the directory
};

// Lists crypteddir (through the listing vaultls makes) and builds the
// index. Paths that are unsafe for a restore, empty (nothing but
// separators and "." components) or hold a component longer than a host
// name are left out and counted; of two entries that name one path, or a
// file that stands where another entry needs a directory, the first
// listed wins; the levels between are made directories with the mount
// time. 0 on success, 1 when memory ran short (the index is released).
//
// With the vault's manifest (sealed, else NULL) only the entries it lists
// are taken, and only when the entry file has the stored size it lists and
// its first piece (the header and the data's first bytes) matches its tag
// and holds the very header the listing deciphered: a changed header never
// shows a wrong name, size or date. That costs one more open and a read of
// up to 64 KiB for each entry at mount time, on the calling thread.
int buildindex(const cipherbinding *binding, const char *crypteddir, const manifest *sealed,
               mountindex *index);
void freeindex(mountindex *index);

// With the vault's manifest holding items (the tree as packed), the tree
// shown is the items': every item sound for a restore at its real path,
// with its kind, mode, exact times and owner as stored; a symbolic link
// with its target; a hard link as the very node of the file it names (one
// inode, its link count the file's names); a file in several parts as one
// file, shown only when each of its parts' entries is listed, matches as
// above and records that part's size; the stand-ins' directory and index
// not at all. Entries no item names are shown from their headers as
// without items, where no item's path is.

// The child of parent called name, or NONODE.
uint32_t findchild(const mountindex *index, uint32_t parent, const char *name);

inline const char *nodename(const mountindex *index, uint32_t node) {
  return index->names + index->nodes[node].name;
}

// The host seconds of a recorded local date and time; fallback when the
// pair is 0/0 (no stamp) or names no possible date.
int64_t stampseconds(FDATE date, FTIME time, int64_t fallback);

#endif  // TOOLS_VAULTMOUNT_INDEX_H
