// The whole blocks that hold a byte range: what the reader and the writer of
// a data area agree on. The data area is read and written in chunks of
// CHUNKSIZE bytes; each chunk is deciphered by one run of the whole blocks
// that hold it, which begins at the block holding the chunk's first byte.
// When the block size does not divide CHUNKSIZE, neighbouring runs share a
// block.
#ifndef FORMAT_SPAN_H
#define FORMAT_SPAN_H

#include <stdint.h>

#include "include/cipherplugin.h"

#define CHUNKSIZE CIPHERPLUGIN_CHUNKSIZE

// bytes rounded up to a whole number of blocks: the one rounding of a byte
// count to blocks (the header's name and info blocks, a run's end).
constexpr uint64_t wholeblocks(uint64_t bytes, uint64_t blocksize) {
  return (bytes + blocksize - 1) / blocksize * blocksize;
}

// The run of whole blocks that holds bytes offset .. offset + length - 1 of
// the data area: it starts at byte start and is span bytes long.
struct blockspan {
  uint64_t start;
  uint64_t span;
};

inline blockspan spanof(uint64_t offset, uint64_t length, uint64_t blocksize) {
  blockspan s;
  s.start = (offset / blocksize) * blocksize;
  s.span = wholeblocks(offset + length, blocksize) - s.start;
  return s;
}

// The length of the chunk at offset of a data area of total bytes.
inline uint64_t chunklength(uint64_t offset, uint64_t total) {
  return total - offset < CHUNKSIZE ? total - offset : CHUNKSIZE;
}

#endif  // FORMAT_SPAN_H
