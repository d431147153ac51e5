// The decrypting copy of one file: the data area is read in chunks of 4096
// bytes, each through its own seek, and deciphered in runs of whole blocks.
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

// readdata with a caller-owned scratch buffer of scratchsize(length) bytes
// or more.
static int readrange(HFILE entry, void *destination, uint64_t offset,
                     ULONG length, const restorecontext *ctx, ULONG *count,
                     unsigned char *scratch) {
  *count = 0;
  long blocksize = ctx->blocksize;
  if (blocksize <= 0 || length == 0) return 0;
  uint64_t b = (uint64_t)blocksize;
  uint64_t start = (offset / b) * b;
  uint64_t end = ((offset + length + b - 1) / b) * b;
  ULONG span = (ULONG)(end - start);

  LONGLONG target = (LONGLONG)ctx->headersize + (LONGLONG)start;
  LONGLONG reached = -1;
  if (DosSetFilePtrL(entry, target, FILE_BEGIN, &reached) != NO_ERROR ||
      reached != target) {
    return 0;
  }

  ULONG got = 0;
  APIRET rc = DosRead(entry, scratch, span, &got);
  if (got > span) got = span;
  // Only whole blocks are deciphered; the bytes of an incomplete last block
  // stay as stored. A failed data run does not stop the copy.
  cipherentries.decrypt(scratch, ctx->cipherctx, ctx->rounds,
                        (int32_t)((got / b) * b));

  ULONG skip = (ULONG)(offset - start);
  ULONG placed = got > skip ? got - skip : 0;
  if (placed > length) placed = length;
  if (placed > 0) memcpy(destination, scratch + skip, placed);
  *count = placed;
  return (int)rc;
}

int readdata(HFILE entry, void *destination, uint64_t offset, ULONG length,
             const restorecontext *ctx, ULONG *count) {
  *count = 0;
  if (ctx->blocksize <= 0 || length == 0) return 0;
  unsigned char *scratch =
      (unsigned char *)malloc((size_t)scratchsize(length, ctx->blocksize));
  if (scratch == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  int rc = readrange(entry, destination, offset, length, ctx, count, scratch);
  free(scratch);
  return rc;
}

int decryptcopy(const restorecontext *ctx, const char *entrypath,
                const char *outputpath, FILESTATUS3 *status) {
  uint64_t total = status->cbFile;

  // The chunk buffer and the scratch buffer serve every chunk of the copy.
  long blocksize = ctx->blocksize > 0 ? ctx->blocksize : 1;
  unsigned char *chunk = (unsigned char *)malloc(
      CHUNKSIZE + (size_t)scratchsize(CHUNKSIZE, blocksize));
  if (chunk == NULL) return COPY_READFAILED;
  unsigned char *scratch = chunk + CHUNKSIZE;

  HFILE entry = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(entrypath, &entry, &action, 0, 0,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL);
  if (rc != NO_ERROR || action != FILE_EXISTED) {
    if (rc == NO_ERROR) DosClose(entry);
    free(chunk);
    return COPY_OPENFAILED;
  }

  HFILE output = 0;
  rc = DosOpen(outputpath, &output, &action, 0, status->attrFile,
               OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
               OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, NULL);
  if (rc != NO_ERROR || action != FILE_CREATED) {
    if (rc == NO_ERROR) DosClose(output);
    DosClose(entry);
    free(chunk);
    return COPY_CREATEFAILED;
  }

  for (uint64_t p = 0; p < total; p += CHUNKSIZE) {
    ULONG c = total - p <= CHUNKSIZE ? (ULONG)(total - p) : CHUNKSIZE;
    ULONG count = 0;
    int readrc = readrange(entry, chunk, p, c, ctx, &count, scratch);
    if (readrc != 0 || count != c) {
      DosClose(entry);
      DosClose(output);
      free(chunk);
      return COPY_READFAILED;
    }
    ULONG written = 0;
    if (DosWrite(output, chunk, c, &written) != NO_ERROR || written != c) {
      DosClose(entry);
      DosClose(output);
      free(chunk);
      return COPY_WRITEFAILED;
    }
  }

  DosClose(entry);
  APIRET inforc =
      DosSetFileInfo(output, FIL_STANDARD, status, sizeof *status);
  DosClose(output);
  free(chunk);
  return inforc != NO_ERROR ? COPY_INFOFAILED : COPY_DONE;
}
