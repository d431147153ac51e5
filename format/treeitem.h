// What the entry format cannot hold, recorded in the vault manifest: one
// item record per thing of the packed tree (file, directory, symbolic
// link, hard link) with its real path, permission bits, exact times and
// owner, and the entries it was packed into.
//
// Item record (kind MANIFEST_ITEM, skippable: a reader that does not know
// it restores the entries as they are, stand-ins and parts included), all
// numbers big-endian, in the order vaultpack wrote them (a directory before
// its contents, a hard link after the file it links to):
//   kind (1)             TREE_FILE, TREE_DIRECTORY, TREE_SYMLINK,
//                        TREE_HARDLINK or TREE_STANDINS
//   path length (2), path: the real path below the tree's root, bytes,
//                        '/'-separated (see treepathcheck)
//   mode (4)             permission bits (07777 at most)
//   modification time: seconds since 1970 (8, two's complement), ns (4)
//   access time: the same (8, 4)
//   uid (4), gid (4), owner name length (1), owner name,
//                     group name length (1), group name (either may be empty)
//   by kind:
//   TREE_FILE:      size (8) of the whole file; part count (4, at least 1);
//                   each part: stored name length (1), stored name,
//                   offset (8) and size (8) of its data in the file. One part
//                   for a file below the entry format's limit; a file of
//                   4 GiB or more is packed as several entries.
//   TREE_DIRECTORY: stored name length (1), stored name of its directory
//                   entry (0: none, the restore makes it from this record)
//   TREE_SYMLINK:   target length (2), target bytes as stored (not a path of
//                   ours: never resolved by the restore)
//   TREE_HARDLINK:  path length (2), path of the TREE_FILE item it links to
//   TREE_STANDINS:  the directory the stand-ins were packed under (path as
//                   above; its mode, times and owner are those vaultpack
//                   gave it); stored name length (1), stored name of its
//                   directory entry; stored name length (1), stored name of
//                   the index entry (a text file naming each stand-in's real
//                   path, for a restore that does not read the manifest).
//                   A restore that reads the manifest makes neither the index
//                   nor, when it ends up empty, the directory.
// A file whose real path the entry format cannot carry (longer than 259
// bytes, or a name holding a backslash or a control character) is packed
// under a stand-in path below the TREE_STANDINS directory and its TREE_FILE
// record holds the real one; its entry's header holds the stand-in path.
//
// Decoding checks only that the record is well formed (its lengths add up);
// treeitemcheck says whether what it asks for is sound, so that a restore
// refuses one unsound item with a line and goes on with the others.
#ifndef FORMAT_TREEITEM_H
#define FORMAT_TREEITEM_H

#include <stddef.h>
#include <stdint.h>

#define MANIFEST_ITEM 0x81

enum {
  TREE_FILE = 1,
  TREE_DIRECTORY = 2,
  TREE_SYMLINK = 3,
  TREE_HARDLINK = 4,
  TREE_STANDINS = 5,
};

#define TREEMAXPATH 4095    // a real path or a hard link's path, in bytes
#define TREEMAXTARGET 4095  // a symbolic link's target
#define TREEMAXPARTS 65536  // parts of one file
#define TREEMODEBITS 07777u

// One part of a file: its entry and where its data lies in the file.
struct treepart {
  const unsigned char *name;  // stored name, namesize bytes
  size_t namesize;
  uint64_t offset;
  uint64_t size;
};

// One item, decoded. Pointers point into the record's bytes.
struct treeitem {
  int kind;
  const unsigned char *path;
  size_t pathsize;
  uint32_t mode;
  int64_t mtime;     // seconds since 1970
  uint32_t mtimens;  // 0 .. 999999999
  int64_t atime;
  uint32_t atimens;
  uint32_t uid;
  uint32_t gid;
  const unsigned char *owner;  // ownersize bytes, may be 0
  size_t ownersize;
  const unsigned char *group;
  size_t groupsize;
  // TREE_FILE
  uint64_t size;
  uint32_t parts;                  // treepartat reads them
  const unsigned char *partbytes;  // the encoded parts
  size_t partbytessize;
  // TREE_DIRECTORY, TREE_STANDINS: the directory entry's stored name
  const unsigned char *storedname;
  size_t storednamesize;
  // TREE_STANDINS: the index entry's stored name
  const unsigned char *indexname;
  size_t indexnamesize;
  // TREE_SYMLINK: the target; TREE_HARDLINK: the linked file's path
  const unsigned char *target;
  size_t targetsize;
};

// The payload of item's record (with parts, item->parts of them, for a
// TREE_FILE; item->partbytes is then not read) into out, which has room
// bytes. Its size, or 0 when item cannot be encoded (a field too long) or
// room is too small; treeitemsize gives the size needed (0: cannot be).
size_t treeitemsize(const treeitem *item, const treepart *parts);
size_t treeitemencode(const treeitem *item, const treepart *parts, unsigned char *out,
                      size_t room);

// Decodes a record's payload: 0, or 1 when it is not well formed.
int treeitemdecode(const unsigned char *payload, size_t size, treeitem *item);

// Part index of a decoded TREE_FILE item: 0, or 1 past the last part.
int treepartat(const treeitem *item, uint32_t index, treepart *part);

// Whether a decoded item asks for something sound.
enum {
  TREEITEM_SOUND = 0,
  TREEITEM_BADPATH,    // a path treepathcheck refuses
  TREEITEM_BADMODE,    // bits beyond 07777
  TREEITEM_BADTIME,    // nanoseconds of 10^9 or more
  TREEITEM_BADPARTS,   // parts that overlap, leave a gap or miss the size
  TREEITEM_BADTARGET,  // an empty link target or one holding a zero byte;
                       // a hard link's path treepathcheck refuses
};
int treeitemcheck(const treeitem *item);
const char *treeitemreason(int check);  // "its path climbs out of the tree", ...

// A real path: 1 to TREEMAXPATH bytes, relative, '/'-separated, no empty
// component, no "." or "..", no zero byte. 0 when sound, else 1.
int treepathcheck(const unsigned char *path, size_t size);

#endif  // FORMAT_TREEITEM_H
