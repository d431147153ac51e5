// The decrypting copy of one file: the data area is deciphered in chunks of
// 4096 bytes, each chunk by one decrypt call over the whole blocks that hold
// it. The copy reads and writes many chunks at a time.
#include "restore/copy.h"

#include <stdlib.h>
#include <string.h>

#include "restore/entry.h"

// The largest run of whole blocks that covers length bytes at any offset:
// the blocks reach back at most B - 1 bytes before the range and forward at
// most B - 1 bytes behind it.
static uint64_t scratchsize(ULONG length, long blocksize) {
  return (uint64_t)length + 2 * (uint64_t)blocksize;
}

// Deciphers the whole blocks among the read bytes at blocks (the bytes of
// an incomplete last block stay as stored; a failed data run does not stop
// the copy) and returns how many plain bytes of the wanted range they hold:
// the range begins skip bytes in and is length bytes long.
static ULONG decipherblocks(unsigned char *blocks, ULONG read, ULONG skip,
                            ULONG length, const restorecontext *ctx) {
  ULONG b = (ULONG)ctx->blocksize;
  cipherentries.decrypt(blocks, ctx->cipherctx, ctx->rounds,
                        (int32_t)((read / b) * b));
  ULONG placed = read > skip ? read - skip : 0;
  return placed > length ? length : placed;
}

int readdata(HFILE entry, void *destination, uint64_t offset, ULONG length,
             const restorecontext *ctx, ULONG *count) {
  *count = 0;
  if (ctx->blocksize <= 0 || length == 0) return 0;
  uint64_t b = (uint64_t)ctx->blocksize;
  uint64_t start = (offset / b) * b;
  uint64_t end = ((offset + length + b - 1) / b) * b;
  ULONG span = (ULONG)(end - start);

  LONGLONG target = (LONGLONG)ctx->headersize + (LONGLONG)start;
  LONGLONG reached = -1;
  if (DosSetFilePtrL(entry, target, FILE_BEGIN, &reached) != NO_ERROR ||
      reached != target) {
    return 0;
  }

  unsigned char *scratch =
      (unsigned char *)malloc((size_t)scratchsize(length, ctx->blocksize));
  if (scratch == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  ULONG got = 0;
  APIRET rc = DosRead(entry, scratch, span, &got);
  if (got > span) got = span;
  ULONG skip = (ULONG)(offset - start);
  ULONG placed = decipherblocks(scratch, got, skip, length, ctx);
  if (placed > 0) memcpy(destination, scratch + skip, placed);
  *count = placed;
  free(scratch);
  return (int)rc;
}

// Chunks read with one seek and one read, and written with one write.
#define BATCHCHUNKS 64

// One chunk of a batch: where its bytes and its blocks lie in the data area.
struct chunkspan {
  uint64_t offset;  // first byte of the chunk
  ULONG length;     // 1 .. CHUNKSIZE
  uint64_t start;   // first byte of its first block
  ULONG span;       // bytes of the whole blocks that hold the chunk
};

static chunkspan chunkat(uint64_t offset, uint64_t total, uint64_t blocksize) {
  chunkspan c;
  c.offset = offset;
  c.length = total - offset <= CHUNKSIZE ? (ULONG)(total - offset) : CHUNKSIZE;
  c.start = (offset / blocksize) * blocksize;
  uint64_t end = ((offset + c.length + blocksize - 1) / blocksize) * blocksize;
  c.span = (ULONG)(end - c.start);
  return c;
}

// The buffers of one copy. When the block size divides the chunk size, the
// chunks' blocks lie end to end: each chunk is deciphered where it was read
// and the batch is written from there. Otherwise neighbouring chunks share
// a block, so each chunk is deciphered in a copy of its stored bytes and
// the plain bytes are gathered for the write.
struct copybuffers {
  unsigned char *stored;   // the batch as read
  unsigned char *plain;    // gathered plain bytes (NULL when aligned)
  unsigned char *scratch;  // one chunk's blocks (NULL when aligned)
  int aligned;
};

// Buffers for batches of up to BATCHCHUNKS chunks, or fewer when the whole
// file takes fewer.
static int allocbuffers(copybuffers *b, uint64_t blocksize, uint64_t total) {
  b->aligned = blocksize <= CHUNKSIZE && CHUNKSIZE % blocksize == 0;
  uint64_t chunks = (total + CHUNKSIZE - 1) / CHUNKSIZE;
  if (chunks > BATCHCHUNKS) chunks = BATCHCHUNKS;
  if (chunks == 0) chunks = 1;
  uint64_t batch = chunks * CHUNKSIZE;
  size_t storedsize = (size_t)scratchsize((ULONG)batch, (long)blocksize);
  size_t extra = b->aligned
                     ? 0
                     : (size_t)batch + (size_t)scratchsize(CHUNKSIZE, (long)blocksize);
  b->stored = (unsigned char *)malloc(storedsize + extra);
  if (b->stored == NULL) return 1;
  b->plain = b->aligned ? NULL : b->stored + storedsize;
  b->scratch = b->aligned ? NULL : b->plain + batch;
  return 0;
}

// Deciphers and gathers the chunks of one batch, starting at data offset p:
// reads their blocks with one seek and one read, then makes exactly the
// decrypt call that each chunk's own read would lead to, in order. Sets
// *out to the plain bytes and *ready to how many of them are whole chunks
// that came back in full. Returns 0 when every chunk of the batch did, 1 at
// the first chunk that came back short or with a read error (that chunk is
// deciphered as far as it was read, none after it).
static int readbatch(HFILE entry, uint64_t p, uint64_t total,
                     const restorecontext *ctx, copybuffers *b,
                     unsigned char **out, ULONG *ready) {
  uint64_t blocksize = (uint64_t)ctx->blocksize;
  uint64_t left = (total - p + CHUNKSIZE - 1) / CHUNKSIZE;
  ULONG chunks = left < BATCHCHUNKS ? (ULONG)left : BATCHCHUNKS;
  chunkspan first = chunkat(p, total, blocksize);
  chunkspan last = chunkat(p + (uint64_t)(chunks - 1) * CHUNKSIZE, total, blocksize);
  ULONG batchspan = (ULONG)(last.start + last.span - first.start);
  *out = b->aligned ? b->stored : b->plain;
  *ready = 0;

  // A seek that cannot be made reads nothing: the first chunk fails
  // without a decrypt call.
  LONGLONG target = (LONGLONG)ctx->headersize + (LONGLONG)first.start;
  LONGLONG reached = -1;
  if (DosSetFilePtrL(entry, target, FILE_BEGIN, &reached) != NO_ERROR ||
      reached != target) {
    return 1;
  }
  ULONG got = 0;
  APIRET rc = DosRead(entry, b->stored, batchspan, &got);
  if (got > batchspan) got = batchspan;

  for (ULONG i = 0; i < chunks; i++) {
    chunkspan c = chunkat(p + (uint64_t)i * CHUNKSIZE, total, blocksize);
    ULONG at = (ULONG)(c.start - first.start);
    // What this chunk's own read would have brought: its blocks up to where
    // the batch's read stopped; the error belongs to the chunk it stopped in.
    ULONG read = got > at ? got - at : 0;
    if (read > c.span) read = c.span;
    int failed = rc != NO_ERROR && read < c.span;
    unsigned char *blocks = b->stored + at;
    if (!b->aligned) {
      memcpy(b->scratch, blocks, read);
      blocks = b->scratch;
    }
    ULONG skip = (ULONG)(c.offset - c.start);
    ULONG placed = decipherblocks(blocks, read, skip, c.length, ctx);
    if (!b->aligned && placed > 0) {
      memcpy(b->plain + (size_t)i * CHUNKSIZE, blocks + skip, placed);
    }
    if (failed || placed != c.length) return 1;
    *ready += c.length;
  }
  return 0;
}

int decryptcopy(const restorecontext *ctx, HFILE entry, const char *outputpath,
                FILESTATUS3 *status) {
  uint64_t total = status->cbFile;
  uint64_t blocksize = ctx->blocksize > 0 ? (uint64_t)ctx->blocksize : 0;

  // The batch buffers serve every chunk of the copy.
  copybuffers buffers;
  if (allocbuffers(&buffers, blocksize > 0 ? blocksize : 1, total) != 0) {
    return COPY_READFAILED;
  }

  HFILE output = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(outputpath, &output, &action, 0, status->attrFile,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, NULL);
  if (rc != NO_ERROR || action != FILE_CREATED) {
    if (rc == NO_ERROR) DosClose(output);
    free(buffers.stored);
    if (rc == ERROR_CANT_RESOLVE_FILENAME) return COPY_UNSAFEPATH;
    return rc == ERROR_PATH_NOT_FOUND ? COPY_NOPARENT : COPY_CREATEFAILED;
  }

  int result = COPY_DONE;
  for (uint64_t p = 0; p < total && result == COPY_DONE;
       p += (uint64_t)BATCHCHUNKS * CHUNKSIZE) {
    unsigned char *plain = NULL;
    ULONG ready = 0;
    // Without a block size nothing can be read: the first chunk fails.
    int readfailed =
        blocksize == 0 ? 1 : readbatch(entry, p, total, ctx, &buffers, &plain, &ready);
    // The chunks that came back in full are written before a read failure
    // is reported; a short write is reported first.
    ULONG written = 0;
    if (ready > 0 &&
        (DosWrite(output, plain, ready, &written) != NO_ERROR || written != ready)) {
      result = COPY_WRITEFAILED;
    } else if (readfailed) {
      result = COPY_READFAILED;
    }
  }

  if (result != COPY_DONE) {
    DosClose(output);
    free(buffers.stored);
    return result;
  }
  APIRET inforc =
      DosSetFileInfo(output, FIL_STANDARD, status, sizeof *status);
  DosClose(output);
  free(buffers.stored);
  return inforc != NO_ERROR ? COPY_INFOFAILED : COPY_DONE;
}
