#include "tools/vaultmount/reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "format/span.h"
#include "restore/copy.h"

static_assert(PIECESIZE % CHUNKSIZE == 0, "a piece is a whole number of chunks");

// The bytes of the piece at start that the recorded size holds.
static uint64_t piecelength(uint64_t start, uint64_t size) {
  return size - start < PIECESIZE ? size - start : PIECESIZE;
}

int createcache(piececache *cache, const cipherbinding *binding) {
  memset(cache, 0, sizeof *cache);
  cache->binding = binding;
  for (int i = 0; i < CACHEPIECES; i++) {
    cache->pieces[i].bytes = (unsigned char *)malloc(PIECESIZE);
    if (cache->pieces[i].bytes == NULL) {
      freecache(cache);
      return 1;
    }
  }
  return 0;
}

void freecache(piececache *cache) {
  for (int i = 0; i < CACHEPIECES; i++) {
    free(cache->pieces[i].bytes);
    cache->pieces[i].bytes = NULL;
  }
}

// Deciphers the piece at offset (a multiple of PIECESIZE) into bytes: the
// restore's ranged read, chunk by chunk over the whole blocks of each.
// Returns how many of its bytes are the entry's: all that the recorded size
// holds when the data area has them; when it ends early, only what whole
// blocks held (an incomplete block at the very end of a data area is plain
// as stored only where the recorded size ends inside it).
// The bytes of want deciphered at offset that are the entry's, when a read
// of them gave count bytes with result rc.
static uint64_t validbytes(const cipherbinding *binding, uint64_t offset, uint64_t want,
                           ULONG count, APIRET rc) {
  if (rc == 0 && count >= want) return want;
  uint64_t blocksize = (uint64_t)binding->blocksize;
  uint64_t reached = ((offset + count) / blocksize) * blocksize;
  if (reached <= offset) return 0;
  uint64_t valid = reached - offset;
  return valid < want ? valid : want;
}

// readdata over checked stored bytes: the blocks that hold the range read
// through readchecked, then deciphered as readdata deciphers them. 0, or
// the check's EIO or ENOMEM.
static int readdatachecked(openentry *file, unsigned char *destination, uint64_t offset,
                           ULONG length, const cipherbinding *binding, ULONG *count,
                           APIRET *rc) {
  *count = 0;
  *rc = NO_ERROR;
  if (binding->blocksize <= 0 || length == 0) return 0;
  const uint64_t blocksize = (uint64_t)binding->blocksize;
  copybuffers buffers;
  int inplace = CHUNKSIZE % blocksize == 0 && offset % blocksize == 0;
  if (allocbuffers(&buffers, blocksize, length, inplace) != 0) return ENOMEM;
  blockspan all = spanof(offset, length, blocksize);
  ULONG got = 0;
  int error = readchecked(file->handle, &file->check,
                          (uint64_t)binding->headersize + all.start, all.span,
                          buffers.stored, &got);
  if (error == 0) {
    unsigned char *plain = NULL;
    ULONG whole = 0;
    decipherpieces(buffers.stored, got, NO_ERROR, offset, length, binding, &buffers, &plain,
                   count, &whole);
    if (*count > 0) memcpy(destination, plain, *count);
  }
  free(buffers.stored);
  return error;
}

// *error receives the check's EIO or ENOMEM (0 when unchecked or matched).
static uint32_t fillpiece(const cipherbinding *binding, openentry *file, uint64_t offset,
                          unsigned char *bytes, int *error) {
  uint64_t want = piecelength(offset, file->size);
  ULONG count = 0;
  APIRET rc = NO_ERROR;
  *error = 0;
  if (file->check.sealed != NULL) {
    *error = readdatachecked(file, bytes, offset, (ULONG)want, binding, &count, &rc);
    if (*error != 0) return 0;
  } else {
    rc = (APIRET)readdata(file->handle, bytes, offset, (ULONG)want, binding, &count);
  }
  return (uint32_t)validbytes(binding, offset, want, count, rc);
}

int readentry(piececache *cache, openentry *file, uint64_t offset, size_t size,
              unsigned char *out, size_t *got) {
  *got = 0;
  if (offset >= file->size) return 0;
  uint64_t end = offset + size;
  if (end > file->size) end = file->size;
  uint64_t at = offset;
  while (at < end) {
    uint64_t start = (at / PIECESIZE) * PIECESIZE;
    cachedpiece *piece = NULL;
    cachedpiece *oldest = &cache->pieces[0];
    for (int i = 0; i < CACHEPIECES; i++) {
      cachedpiece *p = &cache->pieces[i];
      if (p->used != 0 && p->node == file->node && p->offset == start) {
        piece = p;
        break;
      }
      if (p->used < oldest->used) oldest = p;
    }
    const uint64_t full = piecelength(start, file->size);
    uint64_t length;
    if (piece != NULL) {
      length = piece->length;
      piece->used = ++cache->clock;
    } else {
      piece = oldest;
      int error = 0;
      length = fillpiece(cache->binding, file, start, piece->bytes, &error);
      if (error != 0) {
        // A piece of the entry file that does not match: none of the read
        // is given, whatever came before it.
        piece->used = 0;
        *got = 0;
        return EIO;
      }
      // A piece that came short is not kept: the next read tries again.
      piece->used = length == full ? ++cache->clock : 0;
      piece->node = file->node;
      piece->offset = start;
      piece->length = (uint32_t)length;
    }
    if (start + length <= at) break;
    uint64_t take = start + length - at;
    if (take > end - at) take = end - at;
    memcpy(out + (at - offset), piece->bytes + (at - start), (size_t)take);
    at += take;
    *got += (size_t)take;
    // The entry ended inside this piece: nothing behind it can be had.
    if (length < full) break;
  }
  return *got == 0 && offset < end ? EIO : 0;
}

int readstored(const cipherbinding *binding, openentry *file, uint64_t offset,
               size_t size, rangeread *r) {
  memset(r, 0, sizeof *r);
  if (offset >= file->size || size == 0 || binding->blocksize <= 0) return 0;
  uint64_t end = offset + size;
  if (end > file->size) end = file->size;
  r->start = (offset / CHUNKSIZE) * CHUNKSIZE;
  uint64_t last = wholeblocks(end, CHUNKSIZE);
  if (last > file->size) last = file->size;
  r->length = last - r->start;
  const uint64_t blocksize = (uint64_t)binding->blocksize;
  // The chunks start on a chunk boundary: in place when blocks fit chunks.
  int inplace = CHUNKSIZE % blocksize == 0 && r->start % blocksize == 0;
  if (allocbuffers(&r->buffers, blocksize, r->length, inplace) != 0) {
    memset(r, 0, sizeof *r);
    return 1;
  }
  if (file->check.sealed == NULL) {
    r->rc = readblocks(file->handle, r->start, r->length, binding, r->buffers.stored, &r->got);
    return 0;
  }
  blockspan all = spanof(r->start, r->length, blocksize);
  r->storedat = (uint64_t)binding->headersize + all.start;
  r->storedlength = all.span;
  r->checkerror = readpieces(file->handle, &file->check, r->storedat, r->storedlength,
                             &r->pieces);
  if (r->checkerror != 0) {
    // Nothing of a range that failed its check is deciphered or given.
    free(r->buffers.stored);
    r->buffers.stored = NULL;
    r->got = 0;
  }
  return 0;
}

void checkstored(openentry *file, rangeread *r) {
  if (file->check.sealed == NULL || r->buffers.stored == NULL || r->checkerror != 0) return;
  r->checkerror = checkpieces(&file->check, file->held, &r->pieces, r->storedat, r->storedlength,
                              r->buffers.stored, &r->got);
  freepieces(&r->pieces);
  if (r->checkerror != 0) {
    free(r->buffers.stored);
    r->buffers.stored = NULL;
    r->got = 0;
  }
}

void decipherrange(const cipherbinding *binding, rangeread *r) {
  if (r->buffers.stored == NULL) return;
  ULONG whole = 0;
  decipherpieces(r->buffers.stored, r->got, r->rc, r->start, r->length, binding, &r->buffers,
                 &r->plain, &r->placed, &whole);
}

size_t rangeplain(const cipherbinding *binding, const openentry *file, const rangeread *r,
                  uint64_t offset, size_t size, const unsigned char **bytes) {
  *bytes = NULL;
  if (r->plain == NULL || offset >= file->size || offset < r->start) return 0;
  uint64_t valid = validbytes(binding, r->start, r->length, r->placed, r->rc);
  uint64_t end = offset + size;
  if (end > r->start + valid) end = r->start + valid;
  if (end <= offset) return 0;
  *bytes = r->plain + (offset - r->start);
  return (size_t)(end - offset);
}

void freerange(rangeread *r) {
  freepieces(&r->pieces);
  free(r->buffers.stored);
  memset(r, 0, sizeof *r);
}
