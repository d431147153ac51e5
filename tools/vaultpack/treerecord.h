// The tree record: everything of the source tree the manifest's items
// record (format/treeitem.h), taken from each thing's own status, never
// following a link: directories, files, symbolic links and hard links
// with their permission bits, exact times and owners, and what the entry
// format cannot carry packed as stand-ins and parts (standins.h).
//
// The tree is read beneath the source root's handle, one name at a time
// below it, no link followed; a file is opened for packing the same way
// and must still be the very file the walk saw.
#ifndef TOOLS_VAULTPACK_TREERECORD_H
#define TOOLS_VAULTPACK_TREERECORD_H

#include <stddef.h>
#include <stdint.h>

#include "format/manifestwriter.h"
#include "os2/doscalls.h"
#include "tools/vaultpack/sourcetree.h"
#include "tools/vaultpack/standins.h"

// The part size when none is set: a round size below the 4 GiB the entry
// format's 32-bit size cannot reach.
#define DEFAULTPARTSIZE 0xF0000000ULL  // 3840 MiB
// The setting that lowers it, for tests: a number of bytes.
#define PARTSIZESETTING "VAULTPACK_PARTSIZE"

// One thing of the source tree.
struct treenode {
  int kind;        // TREE_FILE, TREE_DIRECTORY, TREE_SYMLINK, TREE_HARDLINK
  char *real;      // '/'-separated path below the root, bytes (malloc'd)
  size_t realsize;
  uint32_t mode;   // permission bits
  int64_t mtime;
  uint32_t mtimens;
  int64_t atime;
  uint32_t atimens;
  uint32_t uid, gid;
  const char *owner, *group;  // names (the record's), "" when unknown
  uint64_t size;   // a file's
  uint64_t device, inode, links;
  char *target;    // a symbolic link's target (malloc'd)
  size_t targetsize;
  size_t linkto;   // a hard link: the node of its file
  int kept;        // chosen by --only and --exclude
  int standin;     // packed under a stand-in path (or, a directory, without
                   // an entry)
  uint32_t parts;  // a file's entries: 1, or its parts
  uint32_t settled, done;  // its entries settled so far, and packed
  char (*stored)[32];      // each entry's stored name, as it settles
  uint64_t *sizes;         // each entry's data bytes
};

// A name and a number of the owners or groups met.
struct idname {
  uint32_t id;
  char *name;
};

struct idnames {
  idname *names;
  size_t count;
  size_t capacity;
};

struct treerecord {
  int rootfd;  // the source root, opened once
  treenode *nodes;
  size_t count;
  size_t capacity;
  char **topnames;  // every name directly below the root
  size_t topcount;
  size_t topcapacity;
  idnames owners, groups;
  uint64_t partsize;
  treenode standins;         // the stand-ins' directory (real: its name),
                             // kind 0 when there are no stand-ins
  standinindex index;
  int indexfd;               // the index text, -1: none
  char standinsstored[32];   // its directory entry's stored name, "" until
                             // packed
  int standinswritten;       // its item was written
};

// The part size, PARTSIZESETTING or DEFAULTPARTSIZE: 0, or 1 (and the
// line on standard error) when the setting is no number of bytes from 1 to
// DEFAULTPARTSIZE.
int readpartsize(uint64_t *partsize);

// Reads the tree below sourcedir, a directory before its contents, each
// directory's names in byte order, into record, and appends to list one
// item a thing (its real path '\\\\'-separated, for --only and --exclude).
// What cannot be recorded (a FIFO, socket or device, a path longer than
// TREEMAXPATH bytes, a directory that cannot be listed) is reported and
// counted in *failed. 0, 1 when memory ran short, 2 when the source root
// could not be opened or is not the directory confined as sourcedir.
int recordtree(const char *sourcedir, uint64_t partsize, treerecord *record, packlist *list,
               unsigned long *failed);

// Takes what list still holds as the things to pack, finds the hard links
// among them, gives stand-ins and parts their names and makes the index,
// and replaces list by what the pack writes and records: the stand-ins'
// directory and the index first (when there are stand-ins), then every
// thing in walk order, a file in several parts as one item a part. 0, or 1
// when memory ran short.
int settlerecord(treerecord *record, packlist *list, unsigned long *failed);

void freerecord(treerecord *record);

// The source of an item to pack: the stand-ins' directory's status (of the
// source root), the index, or a file opened beneath the root and still the
// file the walk saw. For a file *source is open (the caller closes it).
enum { RECORDSOURCE_DONE = 0, RECORDSOURCE_NOSTATUS, RECORDSOURCE_CHANGED,
       RECORDSOURCE_NOSOURCE };
int recordsource(treerecord *record, const packitem *item, HFILE *source,
                 FILESTATUS3 *status, ULONG *clamped);

// An entry of item settled: packed (or kept from an earlier run) under
// stored with size data bytes when done, else not written. Once every
// entry of its thing is settled, the thing's item is written to manifest
// (a file only when every part of it was packed).
void recordsettled(treerecord *record, manifestwriter *manifest, const packitem *item, int done,
                   const char *stored, uint64_t size);

// Records an ITEM_RECORDONLY item in manifest with its line ("Recording
// link PATH -> TARGET ... done."; under quiet only a line of one not
// recorded). 0 when recorded, 1 when not.
int recordonly(treerecord *record, manifestwriter *manifest, const packitem *item, int quiet);

// What the line of an ITEM_RECORDONLY item names: "link PATH -> TARGET",
// "hard link PATH to PATH", "directory PATH" (malloc'd; NULL when memory
// is short).
char *recordtext(const treerecord *record, const packitem *item);

#endif  // TOOLS_VAULTPACK_TREERECORD_H
