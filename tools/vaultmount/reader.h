// The read paths of the mount: any byte range of an entry, deciphered from
// the whole blocks that hold it (the restore's own ranged read, in the
// format's chunks).
//
// An entry that holds all its recorded size is read through the kernel's
// page cache, in whole pages: rangeread splits such a read in two, the
// stored blocks read on the asking worker thread (readstored) and only the
// decrypt calls made on the deciphering thread (decipherrange).
//
// An entry shorter than its size is read straight through, at any offset:
// readentry, on the deciphering thread, through a small cache of
// deciphered pieces so that sequential reads stream.
//
// When the vault's manifest opened, both read the entry's stored bytes
// through readchecked (checkedread.h): the 64 KiB pieces of the entry file
// that a read touches are checked before anything of them is deciphered,
// and a read that touches a piece that does not match fails with EIO.
#ifndef TOOLS_VAULTMOUNT_READER_H
#define TOOLS_VAULTMOUNT_READER_H

#include <stddef.h>
#include <stdint.h>

#include "format/binding.h"
#include "format/span.h"
#include "restore/copy.h"
#include "tools/vaultmount/checkedread.h"

// The cached piece: a whole number of chunks.
#define PIECESIZE (16 * CHUNKSIZE)
#define CACHEPIECES 32

// An entry opened for reading, without following links.
struct openentry {
  HFILE handle;
  uint32_t node;   // its node in the index
  uint32_t size;   // the recorded size
  entrycheck check;  // check.sealed NULL: read unchecked
  heldpiece *held = nullptr;  // shared by its reads, or NULL (see heldpiece)
};

struct cachedpiece {
  uint32_t node;
  uint64_t offset;          // of the piece in the data area
  uint32_t length;          // plain bytes held
  uint64_t used;            // when it was last used, 0 for a free slot
  unsigned char *bytes;     // PIECESIZE of them
};

struct piececache {
  cachedpiece pieces[CACHEPIECES];
  uint64_t clock;
  const cipherbinding *binding;
};

// 0, or 1 when memory ran short (nothing to release then).
int createcache(piececache *cache, const cipherbinding *binding);
void freecache(piececache *cache);

// Reads bytes offset .. offset + size - 1 of the entry (as far as its
// recorded size goes) into out. *got receives how many bytes it placed:
// only bytes deciphered from whole blocks the entry holds (or, at its
// recorded end, its last bytes as stored), never more. Returns 0 when it
// placed everything asked that the recorded size holds (0 bytes at or past
// the end), or when it placed some but not all; EIO when the entry ended
// or failed before the first byte asked, or when a piece of the entry file
// that the read touched does not match the manifest (nothing placed then).
int readentry(piececache *cache, openentry *file, uint64_t offset, size_t size,
              unsigned char *out, size_t *got);

// A range read in two steps. start .. start + length - 1 are the whole
// chunks that hold the asked bytes, as far as the recorded size goes.
struct rangeread {
  uint64_t start;
  uint64_t length;
  copybuffers buffers;   // buffers.stored is NULL until readstored made them
  ULONG got;             // stored bytes read
  APIRET rc;             // the read's result
  unsigned char *plain;  // after decipherrange: the plain bytes of the chunks
  ULONG placed;
  int checkerror;        // EIO or ENOMEM: the stored bytes failed their check
  piecerun pieces;       // a checked entry's pieces, read but not checked yet
  uint64_t storedat;     // the stored bytes asked of them
  uint64_t storedlength;
};

// On any thread (one at a time for one handle: it seeks): reads the stored
// blocks of the chunks that hold offset .. offset + size - 1 (as far as the
// recorded size goes). 0, or 1 when memory ran short (r holds nothing
// then). A range at or past the recorded end reads nothing. Of a checked
// entry it reads the whole pieces that hold those blocks, for checkstored;
// pieces that cannot be read whole set r->checkerror, and r holds no bytes.
int readstored(const cipherbinding *binding, openentry *file, uint64_t offset,
               size_t size, rangeread *r);
// On any thread, without the handle, after readstored: a checked entry's
// pieces that it read are checked, and only then their bytes placed for
// decipherrange; a piece that does not match sets r->checkerror (EIO, or
// ENOMEM), and r holds no bytes. Nothing to do for an unchecked entry.
void checkstored(openentry *file, rangeread *r);
// On the deciphering thread: the decrypt calls of what readstored read.
void decipherrange(const cipherbinding *binding, rangeread *r);
// The plain bytes of offset .. offset + size - 1 that r holds: *bytes and
// their count, under readentry's rule (only bytes of whole blocks the entry
// holds, or its last bytes as stored where the recorded size ends; never
// more). 0 bytes for an offset at or past the recorded end, or one the
// entry's bytes ended before.
size_t rangeplain(const cipherbinding *binding, const openentry *file, const rangeread *r,
                  uint64_t offset, size_t size, const unsigned char **bytes);
void freerange(rangeread *r);

#endif  // TOOLS_VAULTMOUNT_READER_H
