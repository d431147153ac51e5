// The decrypting copy of one file: readdata, the ranged read of a data area,
// and decryptcopy, which restores a whole file through it.
#ifndef RESTORE_COPY_H
#define RESTORE_COPY_H

#include "format/binding.h"
#include "format/span.h"

// Result codes of decryptcopy. (The entry is opened by the walk, before its
// header is read: no code of the copy says it could not be opened.)
enum {
  COPY_DONE = 0,          // restored, recorded dates and times applied
  COPY_CREATEFAILED = 2,  // the output could not be created (or exists)
  COPY_READFAILED = 3,    // a chunk was not read in full from the data area
  COPY_WRITEFAILED = 4,   // a chunk was not written in full to the output
  COPY_INFOFAILED = 5,    // the recorded file information was not applied
  COPY_UNSAFEPATH = 6,    // the output path met a symbolic link; nothing made
  COPY_NOPARENT = 7,      // the output's directory is missing; nothing made
};

// Reads and deciphers data-area bytes offset .. offset + length - 1 and
// places them in destination: one decrypt run for each CHUNKSIZE-long piece
// of the range (the last may be shorter), over the whole blocks that hold
// the piece, as the format deciphers chunks. *count receives how many bytes
// were placed (fewer at an early end). Returns 0 or the read's error code; a
// seek that cannot be made gives 0 with count 0.
int readdata(HFILE entry, void *destination, uint64_t offset, ULONG length,
             const cipherbinding *ctx, ULONG *count);

// The steps of a copy, for a restore that spreads them over threads:
// createoutput makes the new output file (COPY_DONE with *output open, or
// COPY_UNSAFEPATH, COPY_NOPARENT, COPY_CREATEFAILED with nothing made);
// decipherstored deciphers a whole data area already read (stored holds
// got bytes of it from its start, rc the read's result) as the copy would,
// chunk by chunk, and gives the plain bytes (*plain, within stored or in
// *allocated, which the caller frees) and how many of them came in whole
// chunks; 0, or 1 when memory ran short; writeoutput writes them (COPY_DONE,
// COPY_WRITEFAILED, or COPY_READFAILED when whole falls short of length);
// finishoutput applies status when the copy so far is COPY_DONE, closes the
// output and returns the copy's result.
int createoutput(const char *outputpath, const FILESTATUS3 *status, HFILE *output);
int decipherstored(unsigned char *stored, ULONG got, APIRET rc,
                   const FILESTATUS3 *status, const cipherbinding *ctx,
                   unsigned char **plain, unsigned char **allocated, ULONG *whole);
int writeoutput(HFILE output, const unsigned char *plain, ULONG whole, ULONG length);
int finishoutput(HFILE output, FILESTATUS3 *status, int result);

// Restores one file from the open crypted entry into a new file at
// outputpath, applying status (as made by copystatus). The entry stays open:
// it is the caller's. Returns COPY_*.
int decryptcopy(const cipherbinding *ctx, HFILE entry, const char *outputpath,
                FILESTATUS3 *status);

// decryptcopy spread over three threads: one reads batches ahead, the
// caller's deciphers them in chunk order, one writes them behind. The same
// file and result; after a failed write up to three batches more may have
// been deciphered than a serial copy deciphers.
int decryptcopyoverlapped(const cipherbinding *ctx, HFILE entry, const char *outputpath,
                          FILESTATUS3 *status);

#endif  // RESTORE_COPY_H
