// The read path of the mount: any byte range of an entry, deciphered from
// the whole blocks that hold it (the restore's own ranged read, in the
// format's chunks), through a small cache of deciphered pieces so that
// sequential reads and copies stream. Used by the deciphering thread only.
#ifndef TOOLS_VAULTMOUNT_READER_H
#define TOOLS_VAULTMOUNT_READER_H

#include <stddef.h>
#include <stdint.h>

#include "format/binding.h"

// The cached piece: a whole number of chunks.
#define PIECESIZE (16 * 4096)
#define CACHEPIECES 32

// An entry opened for reading, without following links.
struct openentry {
  HFILE handle;
  uint32_t node;   // its node in the index
  uint32_t size;   // the recorded size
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
// or failed before the first byte asked.
int readentry(piececache *cache, const openentry *file, uint64_t offset, size_t size,
              unsigned char *out, size_t *got);

#endif  // TOOLS_VAULTMOUNT_READER_H
