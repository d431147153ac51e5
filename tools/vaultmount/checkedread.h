// Reading an entry file's stored bytes checked against the vault manifest:
// the 64 KiB pieces a range touches are read whole and each is checked
// against the tag the manifest lists for it before any byte of it is used.
// The last piece checked is kept with the open entry, so that reads that
// follow one another (which share the piece where one ends and the next
// begins) read and check each piece once.
#ifndef TOOLS_VAULTMOUNT_CHECKEDREAD_H
#define TOOLS_VAULTMOUNT_CHECKEDREAD_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "format/manifest.h"
#include "os2/doscalls.h"

struct manifest;

// What an open entry needs to check what is read of it: its position in the
// manifest and the stored size listed there, and the last piece checked.
struct entrycheck {
  const manifest *sealed;  // NULL: the entry is read unchecked
  size_t position;         // its entry in sealed
  uint64_t storedsize;     // the bytes of the entry file, as listed
  unsigned char *piece;    // the last piece checked (allocated on first use)
  uint64_t pieceindex;
  uint32_t piecelength;    // 0: no piece held
};

// Reads stored bytes offset .. offset + length - 1 of the entry file (as far
// as the listed stored size goes) into out; every piece they touch is read
// whole and checked first. *got receives the bytes placed: all asked up to
// the stored size. Returns 0; EIO when a piece they touch does not match
// its tag or cannot be read whole (nothing is placed then); ENOMEM. One
// caller at a time for one handle: it seeks.
int readchecked(HFILE entry, entrycheck *check, uint64_t offset, uint64_t length,
                unsigned char *out, ULONG *got);

// Releases the piece held (the record itself is the caller's).
void freecheck(entrycheck *check);

// The same read in two steps, for the reads of one entry that the file
// system's threads make at once: readpieces (one caller at a time for one
// handle: it seeks) reads every piece that stored bytes offset .. offset +
// length - 1 touch, whole, with one read, into memory of the read's own;
// checkpieces (on any thread, without the handle) checks each of them and
// only then places the bytes asked, as readchecked places them. The held
// piece of check is neither used nor changed: a piece that two reads touch
// is read and checked by each, so that no byte is placed but those the
// check was made on.
struct piecerun {
  unsigned char *bytes;  // the pieces as read; NULL when nothing is asked
  uint64_t first;        // the index of the first of them
  ULONG length;          // the bytes read, from the first one's start
};

// 0; EIO when the pieces cannot be read whole; ENOMEM (run holds nothing
// then).
int readpieces(HFILE entry, const entrycheck *check, uint64_t offset, uint64_t length,
               piecerun *run);
// The last piece checkpieces checked of one open entry, kept for the read
// that follows, whose first piece it is: that read takes these bytes in
// place of the ones it read, and checks them no more.
struct heldpiece {
  std::mutex lock;
  uint64_t index = 0;
  size_t length = 0;  // 0: none held
  unsigned char bytes[MANIFESTPIECE];
};

// 0 with *got as readchecked gives it; EIO when a piece does not match its
// tag (nothing is placed then); ENOMEM. held, when not NULL, is shared by
// the reads of the entry (see heldpiece).
int checkpieces(const entrycheck *check, heldpiece *held, piecerun *run, uint64_t offset,
                uint64_t length, unsigned char *out, ULONG *got);
void freepieces(piecerun *run);

#endif  // TOOLS_VAULTMOUNT_CHECKEDREAD_H
