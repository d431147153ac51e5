// Reading a vault manifest: the file opened, every segment of its body
// authenticated as it is read, and the entries kept in memory only as much
// as checking them needs (stored name, stored size, piece tags), sorted by
// stored name. The manifest is read in full before it is used: one that
// fails anywhere is not used at all. Once open it is only read, so threads
// may look up and check entries in it at once.
#ifndef FORMAT_MANIFESTREADER_H
#define FORMAT_MANIFESTREADER_H

#include <stddef.h>
#include <stdint.h>

// Results of manifestopen.
enum {
  MANIFEST_OPENED = 0,
  MANIFEST_ABSENT,      // there is no vault.manifest
  MANIFEST_UNOPENED,    // it does not authenticate: another key, another
                        // vault's file, a changed, cut or extended one
  MANIFEST_VERSION,     // written by a newer format version (or holding a
                        // record kind only a newer reader knows)
  MANIFEST_MALFORMED,   // authenticates, but its records do not add up
  MANIFEST_READFAILED,  // it is there but could not be read
  MANIFEST_NOMEMORY,
};

struct manifest;

// What a manifest records of one entry.
struct manifestentry {
  const unsigned char *name;  // the stored name, namesize bytes, no zero
  size_t namesize;
  uint64_t storedsize;        // bytes of the entry file
  uint64_t pieces;            // piecesof(storedsize) tags at tags
  const unsigned char *tags;  // PIECETAGSIZE bytes each
};

// Opens crypteddir's vault.manifest with the key text the cipher received.
// On MANIFEST_OPENED *out is the manifest (manifestclose releases it),
// else NULL.
int manifestopen(manifest **out, const char *crypteddir, const unsigned char *keytext,
                 size_t keysize);
// The same on a manifest's bytes in memory.
int manifestopenbytes(manifest **out, const unsigned char *bytes, size_t size,
                      const unsigned char *keytext, size_t keysize);
void manifestclose(manifest *m);  // NULL is allowed

// The entries, by position 0 .. manifestcount - 1 in stored-name byte order.
size_t manifestcount(const manifest *m);
void manifestentryat(const manifest *m, size_t position, manifestentry *entry);
// The position of the entry stored as name: 0 and *position set, or 1 when
// the manifest does not list it.
int manifestfind(const manifest *m, const char *name, size_t namesize, size_t *position);

// The vault id (MANIFESTIDSIZE bytes) and the stored bytes of all entries.
const unsigned char *manifestid(const manifest *m);
uint64_t manifeststoredbytes(const manifest *m);
// Records of kinds this reader passes over (MANIFEST_SKIPPABLE).
uint64_t manifestskipped(const manifest *m);

// The items of the packed tree (format/treeitem.h), in record order; a
// manifest without any was packed by a vaultpack that recorded none, and
// its entries are restored as their headers say. An item record that is
// not well formed makes the manifest MANIFEST_MALFORMED; one that is well
// formed but unsound is kept (treeitemcheck tells).
struct treeitem;
size_t manifestitemcount(const manifest *m);
void manifestitemat(const manifest *m, size_t index, treeitem *item);
// The kind of item index (TREE_*), without decoding the rest of it.
int manifestitemkind(const manifest *m, size_t index);
// Which item holds the entry stored as name: 0 with *index the item's and
// *part the part's index (0 for a directory, the stand-ins' directory or
// index entry), or 1 when no item names it.
int manifestitemofentry(const manifest *m, const char *name, size_t namesize, size_t *index,
                        uint32_t *part);
// The first TREE_STANDINS item: 0 with *index its index, or 1 when there
// is none.
int manifeststandins(const manifest *m, size_t *index);
// The same for the entry at position (manifestfind's), without a search.
int manifestitematposition(const manifest *m, size_t position, size_t *index,
                           uint32_t *part);

// The bytes the open manifest holds in memory (its arena and its index).
size_t manifestmemory(const manifest *m);

// For the piece checker: the tag context keyed with the piece key.
struct macstate;
const macstate *manifestpiecemac(const manifest *m);
// A number no other manifest opened in this process has (a context keyed
// for one is not used for another, even at the same address).
uint64_t manifestserial(const manifest *m);

// What a result of manifestopen says, for a message: "there is none",
// "does not open with this key", ...
const char *manifestresulttext(int result);

#endif  // FORMAT_MANIFESTREADER_H
