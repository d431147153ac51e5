// What a crypted data directory holds, read from its entries' headers only:
// the listing of vaultls.
#ifndef TOOLS_VAULTLS_LISTING_H
#define TOOLS_VAULTLS_LISTING_H

#include <stddef.h>
#include <stdint.h>

#include "format/binding.h"
#include "format/header.h"

// Flags of a listed entry.
#define LISTED_TRUNCATED 0x01  // a file entry shorter than its size calls for
#define LISTED_UNSAFE 0x02     // its path would lead out of a restore

// One crypted entry whose header deciphered, as handed to a visitor.
struct listedentry {
  char path[NAMEBUFSIZE];  // the relative path, '/' between components
  FILESTATUS3 status;      // as recorded (attrFile's low 16 bits)
  int flags;               // LISTED_*
};

// One entry of a sorted listing, kept small: its path lies in the
// listing's names, and of the record only what is listed is kept.
struct listedrecord {
  uint32_t path;        // offset of the path in vaultlisting::names
  ULONG size;           // cbFile
  FDATE date;           // fdateLastWrite
  FTIME time;           // ftimeLastWrite
  uint16_t attributes;  // attrFile's low 16 bits
  uint16_t flags;       // LISTED_*
  uint32_t item;        // 1 + the manifest item it lists (treelisting.h);
                        // 0: listed from its entry's header
};

struct manifest;

struct vaultlisting {
  listedrecord *entries;  // sorted by path once listvault returns
  size_t count;
  size_t capacity;
  char *names;            // the entries' paths, each ended by a zero byte
  size_t namesused;
  size_t namescapacity;
  unsigned long hidden;         // hidden files in the directory
  unsigned long undeciphered;   // of them, no readable, plausible header
  unsigned long directories;
  unsigned long files;
  unsigned long long bytes;     // recorded sizes of the file entries
  unsigned long truncated;
  unsigned long unsafe;
  // With a manifest's items (treelisting.h), else NULL and 0.
  const manifest *tree;
  uint32_t *partsseen;   // per item: its entries found and whole
  unsigned long links;       // symbolic links listed
  unsigned long hardlinks;   // hard links listed
};

inline const char *recordpath(const vaultlisting *listing, const listedrecord *e) {
  return listing->names + e->path;
}

// Called for each hidden file whose header deciphered, in the order the
// directory lists them: foundname is the hidden file's own name in
// crypteddir, entry the path, record and flags read from it (valid for the
// call only). 0 to go on, 1 when memory ran short (the listing stops).
typedef int (*entryvisitor)(void *arg, const char *foundname, const listedentry *entry);

// The one listing loop: reads the header of every hidden file of
// crypteddir as listvault does (readers open and read the entries in
// parallel; the headers are deciphered, and visit called, on the calling
// thread alone, in listing order), adds its counts to listing (zero-filled
// by the caller; entries, count and capacity are left alone) and hands
// each entry to visit. 0 on success, 1 when the visitor or an allocation ran short of
// memory.
int visitvault(const cipherbinding *binding, const char *crypteddir,
               vaultlisting *listing, entryvisitor visit, void *arg);

// Reads the header of every hidden file of crypteddir (opened without
// following links and without updating access times where the host
// allows; nothing is written, no date changes) into listing, sorted by
// path. With tree, a manifest holding items (else NULL), the entries its
// items name are listed as the items say (treelisting.h). 0 on success, 1
// when memory ran short (the listing is then partial and must still be
// released).
int listvault(const cipherbinding *binding, const char *crypteddir, const manifest *tree,
              vaultlisting *listing);

// Room for one more record, its path (n bytes) copied into the names and
// its other fields zero; NULL when memory ran short or the names outgrow
// the offsets.
listedrecord *addrecord(vaultlisting *listing, const char *path, size_t n);
void freelisting(vaultlisting *listing);

// 1 when every hidden file was a readable, whole, safe entry.
int listingclean(const vaultlisting *listing);

#endif  // TOOLS_VAULTLS_LISTING_H
