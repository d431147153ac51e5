/*
 * Reads ranges of an entry file in whole pieces and checks the pieces against the manifest before
 * their bytes count as read. readchecked does it in one call, going piece by piece through the
 * buffer kept in the entrycheck. readpieces and checkpieces split the work, so that only the file
 * access needs the handle to itself; the piecerun carries the bytes from one to the other, both
 * must be given the same range, and freepieces ends it. Ranges are cut at the listed stored size,
 * not at the file's real end.
 */
#include "tools/vaultmount/checkedread.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "format/manifest.h"
#include "format/piececheck.h"

// Reads piece index of the entry file whole into check->piece and checks
// it: 0, EIO, ENOMEM. The piece held is given up first, so that a failed
// one is never taken for checked.
static int checkpiece(HFILE entry, entrycheck *check, uint64_t index) {
  check->piecelength = 0;
  const uint64_t start = index * MANIFESTPIECE;
  const uint64_t remaining = check->storedsize - start;
  // The last piece may be short: of 150000 stored bytes, piece 2 starts at 131072 and has 18928.
  const ULONG length = (ULONG)(remaining < MANIFESTPIECE ? remaining : MANIFESTPIECE);
  LONGLONG reached = -1;
  if (DosSetFilePtrL(entry, (LONGLONG)start, FILE_BEGIN, &reached) != NO_ERROR ||
      reached != (LONGLONG)start) {
    return EIO;
  }
  ULONG count = 0;
  if (length > 0 && (DosRead(entry, check->piece, length, &count) != NO_ERROR ||
                     count != length)) {
    return EIO;
  }
  int result = piececheckone(check->sealed, check->position, index, check->piece, length);
  if (result == PIECE_NOMEMORY) return ENOMEM;
  if (result != PIECE_MATCHES) return EIO;
  // Recorded only after the match, so a piecelength other than 0 means that the buffer holds
  // checked bytes.
  check->pieceindex = index;
  check->piecelength = length;
  return 0;
}

int readchecked(HFILE entry, entrycheck *check, uint64_t offset, uint64_t length,
                unsigned char *out, ULONG *got) {
  *got = 0;
  const uint64_t size = check->storedsize;
  if (offset >= size || length == 0) return 0;
  // Compared by subtraction, since offset + length could overflow for a huge length.
  const uint64_t end = length > size - offset ? size : offset + length;
  if (check->piece == NULL) {
    check->piece = (unsigned char *)malloc(MANIFESTPIECE);
    if (check->piece == NULL) return ENOMEM;
    check->piecelength = 0;
  }
  const uint64_t first = offset / MANIFESTPIECE;
  // end - 1 is the last byte wanted: a range that ends at 65536 stays within piece 0.
  const uint64_t last = (end - 1) / MANIFESTPIECE;
  for (uint64_t index = first; index <= last; index++) {
    if (check->piecelength == 0 || check->pieceindex != index) {
      int error = checkpiece(entry, check, index);
      if (error != 0) return error;
    }
    const uint64_t start = index * MANIFESTPIECE;
    // Bytes 60000 to 69999 take 5536 from the end of piece 0, then 4464 from the start of piece 1,
    // placed at out + 5536.
    const uint64_t from = offset > start ? offset : start;
    const uint64_t to = end < start + check->piecelength ? end : start + check->piecelength;
    memcpy(out + (from - offset), check->piece + (from - start), (size_t)(to - from));
  }
  *got = (ULONG)(end - offset);
  return 0;
}

void freecheck(entrycheck *check) {
  free(check->piece);
  check->piece = NULL;
  check->piecelength = 0;
}

int readpieces(HFILE entry, const entrycheck *check, uint64_t offset, uint64_t length,
               piecerun *run) {
  // Cleared before the first return, so that freepieces can be called whatever the result.
  run->bytes = NULL;
  run->first = 0;
  run->length = 0;
  const uint64_t size = check->storedsize;
  if (offset >= size || length == 0) return 0;
  const uint64_t end = length > size - offset ? size : offset + length;
  const uint64_t first = offset / MANIFESTPIECE;
  const uint64_t start = first * MANIFESTPIECE;
  const uint64_t past = ((end - 1) / MANIFESTPIECE + 1) * MANIFESTPIECE;
  // For 80000 bytes from 60000 in a file of 150000, the pieces would end at 196608, so the read
  // stops at 150000.
  const ULONG want = (ULONG)((past < size ? past : size) - start);
  unsigned char *bytes = (unsigned char *)malloc(want);
  if (bytes == NULL) return ENOMEM;
  LONGLONG reached = -1;
  ULONG count = 0;
  if (DosSetFilePtrL(entry, (LONGLONG)start, FILE_BEGIN, &reached) != NO_ERROR ||
      reached != (LONGLONG)start || DosRead(entry, bytes, want, &count) != NO_ERROR ||
      count != want) {
    free(bytes);
    return EIO;
  }
  run->bytes = bytes;
  run->first = first;
  run->length = want;
  return 0;
}

int checkpieces(const entrycheck *check, heldpiece *held, piecerun *run, uint64_t offset,
                uint64_t length, unsigned char *out, ULONG *got) {
  *got = 0;
  const uint64_t size = check->storedsize;
  if (offset >= size || length == 0) return 0;
  const uint64_t end = length > size - offset ? size : offset + length;
  const uint64_t start = run->first * MANIFESTPIECE;
  // The run must be the one readpieces read for this range.
  if (run->bytes == NULL || offset < start || end > start + run->length) return EIO;
  // Keeps the length of the last piece after the loop, for the copy into held.
  size_t piece = 0;
  for (uint64_t at = 0; at < run->length; at += MANIFESTPIECE) {
    const uint64_t left = run->length - at;
    const uint64_t index = run->first + at / MANIFESTPIECE;
    piece = (size_t)(left < MANIFESTPIECE ? left : MANIFESTPIECE);
    if (at == 0 && held != NULL) {
      // The piece the read before ended in: its bytes as they were checked.
      std::lock_guard<std::mutex> hold(held->lock);
      // A held length of 0 never matches, since a piece here has at least one byte.
      if (held->length == piece && held->index == index) {
        // The checked bytes replace those just read, which were not checked themselves. The lock
        // covers only this copy, so other reads need not wait while a piece is checked.
        memcpy(run->bytes, held->bytes, piece);
        continue;
      }
    }
    int result = piececheckone(check->sealed, check->position, index, run->bytes + at, piece);
    if (result == PIECE_NOMEMORY) return ENOMEM;
    if (result != PIECE_MATCHES) return EIO;
  }
  if (held != NULL) {
    // A run of 150000 bytes has its last piece at 131072.
    const uint64_t lastat = (run->length - 1) / MANIFESTPIECE * MANIFESTPIECE;
    std::lock_guard<std::mutex> hold(held->lock);
    memcpy(held->bytes, run->bytes + lastat, piece);
    // Bytes, index and length change under one lock, so another read sees them agree. With reads
    // at once, the last to get here decides which piece is held.
    held->index = run->first + lastat / MANIFESTPIECE;
    held->length = piece;
  }
  // Reached only when no piece failed, so out is untouched on an error.
  memcpy(out, run->bytes + (offset - start), (size_t)(end - offset));
  *got = (ULONG)(end - offset);
  return 0;
}

void freepieces(piecerun *run) {
  // The buffer belongs to the run alone; what held keeps is a copy and outlives it.
  free(run->bytes);
  run->bytes = NULL;
  run->length = 0;
}
