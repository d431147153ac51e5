// The decrypting copy of one file. Every read of a data area goes through
// readrange: one seek and one read bring the whole blocks of many chunks,
// and each chunk is deciphered by the one decrypt run the format gives it.
// readdata hands back any range that way; decryptcopy moves a whole file
// through it, many chunks at a time.
#include "restore/copy.h"

#include "base/progress.h"

#include <stdlib.h>
#include <string.h>

#include "format/header.h"
#include "os2/hostcalls.h"

// The largest run of whole blocks that covers length bytes at any offset:
// the blocks reach back at most B - 1 bytes before the range and forward at
// most B - 1 bytes behind it.
static size_t coversize(uint64_t length, uint64_t blocksize) {
  return (size_t)(length + 2 * blocksize);
}

int allocbuffers(copybuffers *b, uint64_t blocksize, uint64_t capacity,
                        int inplace) {
  b->inplace = inplace;
  b->capacity = capacity;
  size_t storedsize = coversize(capacity, blocksize);
  size_t extra = inplace ? 0 : (size_t)capacity + coversize(CHUNKSIZE, blocksize);
  b->stored = (unsigned char *)malloc(storedsize + extra);
  if (b->stored == NULL) return 1;
  b->plain = inplace ? NULL : b->stored + storedsize;
  b->scratch = inplace ? NULL : b->plain + capacity;
  return 0;
}

// Reads the whole blocks of data-area bytes offset .. offset + length - 1
// into stored with one seek and one read. *got receives how many came;
// returns the read's error code. A seek that cannot be made reads nothing
// and returns 0.
APIRET readblocks(HFILE entry, uint64_t offset, uint64_t length,
                         const cipherbinding *binding, unsigned char *stored, ULONG *got) {
  blockspan all = spanof(offset, length, (uint64_t)binding->blocksize);
  *got = 0;
  LONGLONG target = (LONGLONG)binding->headersize + (LONGLONG)all.start;
  LONGLONG reached = -1;
  if (DosSetFilePtrL(entry, target, FILE_BEGIN, &reached) != NO_ERROR ||
      reached != target) {
    return NO_ERROR;
  }
  APIRET rc = DosRead(entry, stored, (ULONG)all.span, got);
  if (*got > all.span) *got = (ULONG)all.span;
  return rc;
}

// Deciphers data-area bytes offset .. offset + length - 1 piece by piece,
// from the blocks that a read of them brought into stored (got bytes, the
// read's result rc): exactly the decrypt call that each piece's own read
// would lead to, in order. Sets *plain to the plain bytes, *placed to how
// many of them follow on from offset, and *whole to how many belong to
// pieces that came back in full (it stops at the first piece that came
// back short or with a read error; that piece is deciphered as far as it
// was read, none after it).
void decipherpieces(unsigned char *stored, ULONG got, APIRET rc,
                           uint64_t offset, uint64_t length,
                           const cipherbinding *binding, copybuffers *b,
                           unsigned char **plain, ULONG *placed, ULONG *whole) {
  const uint64_t blocksize = (uint64_t)binding->blocksize;
  *plain = b->inplace ? stored : b->plain;
  *placed = 0;
  *whole = 0;
  blockspan all = spanof(offset, length, blocksize);
  int failed = 0;
  for (uint64_t at = 0; at < length && !failed; at += CHUNKSIZE) {
    uint64_t piece = length - at < CHUNKSIZE ? length - at : CHUNKSIZE;
    blockspan s = spanof(offset + at, piece, blocksize);
    ULONG from = (ULONG)(s.start - all.start);
    // What this piece's own read would have brought: its blocks up to where
    // the one read stopped; the error belongs to the piece it stopped in.
    ULONG read = got > from ? got - from : 0;
    if (read > s.span) read = (ULONG)s.span;
    unsigned char *blocks = stored + from;
    if (!b->inplace) {
      memcpy(b->scratch, blocks, read);
      blocks = b->scratch;
    }
    // Only whole blocks are deciphered; the bytes of an incomplete last
    // block stay as stored. A failed data run does not stop the copy.
    cipherfn.decrypt(blocks, binding->cipherctx, binding->rounds,
                     (int32_t)((read / blocksize) * blocksize));
    ULONG skip = (ULONG)(offset + at - s.start);
    ULONG count = read > skip ? read - skip : 0;
    if (count > piece) count = (ULONG)piece;
    if (!b->inplace && count > 0) memcpy(b->plain + at, blocks + skip, count);
    *placed += count;
    failed = (rc != NO_ERROR && read < s.span) || count != piece;
    if (!failed) *whole += count;
  }
}

// Reads and deciphers data-area bytes offset .. offset + length - 1
// (length at most the buffers' capacity): readblocks, then decipherpieces.
static APIRET readrange(HFILE entry, uint64_t offset, uint64_t length,
                        const cipherbinding *binding, copybuffers *b,
                        unsigned char **plain, ULONG *placed, ULONG *whole) {
  ULONG got = 0;
  APIRET rc = readblocks(entry, offset, length, binding, b->stored, &got);
  decipherpieces(b->stored, got, rc, offset, length, binding, b, plain, placed, whole);
  return rc;
}

int readdata(HFILE entry, void *destination, uint64_t offset, ULONG length,
             const cipherbinding *binding, ULONG *count) {
  *count = 0;
  if (binding->blocksize <= 0 || length == 0) return 0;
  const uint64_t blocksize = (uint64_t)binding->blocksize;
  copybuffers buffers;
  int inplace = CHUNKSIZE % blocksize == 0 && offset % blocksize == 0;
  if (allocbuffers(&buffers, blocksize, length, inplace) != 0) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  unsigned char *plain = NULL;
  ULONG whole = 0;
  APIRET rc = readrange(entry, offset, length, binding, &buffers, &plain, count, &whole);
  if (*count > 0) memcpy(destination, plain, *count);
  free(buffers.stored);
  return (int)rc;
}

static int openoutput(const char *outputpath, const FILESTATUS3 *status, ULONG hostflags,
                      HFILE *output) {
  ULONG action = 0;
  APIRET rc = DosOpen(outputpath, output, &action, 0, status->attrFile,
                      OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
                      OPEN_FLAGS_UNNAMED | hostflags | OPEN_SHARE_DENYWRITE |
                          OPEN_ACCESS_READWRITE,
                      NULL);
  if (rc == NO_ERROR && action == FILE_CREATED) return COPY_DONE;
  if (rc == NO_ERROR) DosClose(*output);
  if (rc == ERROR_CANT_RESOLVE_FILENAME) return COPY_UNSAFEPATH;
  return rc == ERROR_PATH_NOT_FOUND ? COPY_NOPARENT : COPY_CREATEFAILED;
}

int createoutput(const char *outputpath, const FILESTATUS3 *status, HFILE *output) {
  return openoutput(outputpath, status, 0, output);
}

int createoutputinhand(const char *outputpath, const FILESTATUS3 *status, HFILE *output) {
  return openoutput(outputpath, status, OPEN_FLAGS_CHECKATCOMMIT, output);
}

int writeoutput(HFILE output, const unsigned char *plain, ULONG whole, ULONG length) {
  ULONG written = 0;
  if (whole > 0 &&
      (DosWrite(output, plain, whole, &written) != NO_ERROR || written != whole)) {
    return COPY_WRITEFAILED;
  }
  progressbytes(whole);
  return whole != length ? COPY_READFAILED : COPY_DONE;
}

int finishoutput(HFILE output, FILESTATUS3 *status, int result, const POSIXSTATUS *exact) {
  // The attributes were given at creation: only the recorded stamps are
  // left to apply, or the tree item's mode, exact times and owner.
  FILESTATUS3 stamps = *status;
  stamps.attrFile |= FILE_STAMPSONLY;
  if (result == COPY_DONE && exact != NULL) {
    POSIXSTATUS st = *exact;
    if (DosSetFileInfo(output, FIL_POSIXSTATUS, &st, sizeof st) != NO_ERROR) {
      result = COPY_INFOFAILED;
    }
  } else if (result == COPY_DONE &&
             DosSetFileInfo(output, FIL_STANDARD, &stamps, sizeof stamps) != NO_ERROR) {
    result = COPY_INFOFAILED;
  }
  // The file gets its name only now that it is whole (its data, and its
  // dates where they could be set); a copy that failed leaves nothing,
  // and a name taken meanwhile is not replaced.
  if (result == COPY_DONE || result == COPY_INFOFAILED) {
    APIRET rc = DosCommitFile(output);
    if (rc == ERROR_CANT_RESOLVE_FILENAME) {
      result = COPY_UNSAFEPATH;
    } else if (rc != NO_ERROR) {
      result = COPY_CREATEFAILED;
    }
  }
  DosClose(output);
  return result;
}

int decipherstored(unsigned char *stored, ULONG got, APIRET rc,
                   const FILESTATUS3 *status, const cipherbinding *binding,
                   unsigned char **plain, unsigned char **allocated, ULONG *whole) {
  const uint64_t total = status->cbFile;
  *allocated = NULL;
  *plain = stored;
  *whole = 0;
  if (total == 0) return 0;
  if (binding->blocksize <= 0) return 0;
  const uint64_t blocksize = (uint64_t)binding->blocksize;
  copybuffers b;
  b.inplace = CHUNKSIZE % blocksize == 0;
  b.capacity = total;
  b.stored = stored;
  b.plain = NULL;
  b.scratch = NULL;
  if (!b.inplace) {
    // No more plain bytes can come than stored ones were read, whatever
    // the record claims.
    uint64_t room = total < got ? total : got;
    *allocated = (unsigned char *)malloc((size_t)room + coversize(CHUNKSIZE, blocksize));
    if (*allocated == NULL) return 1;
    b.plain = *allocated;
    b.scratch = *allocated + room;
  }
  ULONG placed = 0;
  decipherpieces(stored, got, rc, 0, total, binding, &b, plain, &placed, whole);
  return 0;
}

int decryptcopy(const cipherbinding *binding, HFILE entry, const char *outputpath,
                FILESTATUS3 *status) {
  entryseal none;
  sealnone(&none);
  return decryptcopysealed(binding, entry, outputpath, status, &none);
}

int sealedresult(entryseal *seal, HFILE entry, int result) {
  if (!sealchecking(seal)) return sealfailed(seal) ? COPY_READFAILED : result;
  if (result != COPY_DONE && result != COPY_READFAILED) return result;
  sealfinish(seal, entry);
  return sealfailed(seal) ? COPY_READFAILED : result;
}

int decryptcopysealed(const cipherbinding *binding, HFILE entry, const char *outputpath,
                      FILESTATUS3 *status, entryseal *seal) {
  const uint64_t total = status->cbFile;
  const uint64_t blocksize = binding->blocksize > 0 ? (uint64_t)binding->blocksize : 1;

  // One set of buffers serves every batch of the copy: up to BATCHCHUNKS
  // chunks, or fewer when the whole file takes fewer.
  uint64_t chunks = (total + CHUNKSIZE - 1) / CHUNKSIZE;
  if (chunks > BATCHCHUNKS) chunks = BATCHCHUNKS;
  if (chunks == 0) chunks = 1;
  copybuffers buffers;
  if (allocbuffers(&buffers, blocksize, chunks * CHUNKSIZE,
                   CHUNKSIZE % blocksize == 0) != 0) {
    return COPY_READFAILED;
  }

  HFILE output = 0;
  int result = createoutput(outputpath, status, &output);
  if (result != COPY_DONE) {
    free(buffers.stored);
    return result;
  }
  // Two batches share a block where the block size does not divide the
  // chunk size.
  if (!buffers.inplace && total > buffers.capacity) sealoverlaps(seal, (size_t)blocksize);
  for (uint64_t p = 0; p < total && result == COPY_DONE && !sealfailed(seal);
       p += buffers.capacity) {
    // An interrupted run stops between batches: the output is dropped.
    if (DosQueryInterrupt() != 0) {
      result = COPY_INTERRUPTED;
      break;
    }
    uint64_t length = total - p < buffers.capacity ? total - p : buffers.capacity;
    unsigned char *plain = NULL;
    ULONG placed = 0;
    ULONG whole = 0;
    // Without a block size nothing can be read: the first chunk fails.
    if (binding->blocksize > 0) {
      // The stored bytes are checked before they are deciphered in place.
      ULONG got = 0;
      APIRET rc = readblocks(entry, p, length, binding, buffers.stored, &got);
      sealfeed(seal, (uint64_t)binding->headersize + spanof(p, length, blocksize).start,
               buffers.stored, got);
      decipherpieces(buffers.stored, got, rc, p, length, binding, &buffers, &plain, &placed,
                     &whole);
    }
    // The chunks that came back in full are written before a read failure
    // is reported; a short write is reported first.
    result = writeoutput(output, plain, whole, (ULONG)length);
  }
  free(buffers.stored);
  // The check ends before the file may get its name.
  return finishoutput(output, status, sealedresult(seal, entry, result), seal->exact);
}
