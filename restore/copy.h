// The decrypting copy of one file: readdata, the ranged read of a data area,
// and decryptcopy, which restores a whole file through it; and the pieces
// they are made of, shared with the large-file copy (largecopy.h) and the
// parallel restore.
#ifndef RESTORE_COPY_H
#define RESTORE_COPY_H

#include "format/binding.h"
#include "format/span.h"
#include "restore/seal.h"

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
  COPY_INTERRUPTED = 8,   // the run was interrupted part way: nothing made
};

// Reads and deciphers data-area bytes offset .. offset + length - 1 and
// places them in destination: one decrypt run for each CHUNKSIZE-long piece
// of the range (the last may be shorter), over the whole blocks that hold
// the piece, as the format deciphers chunks. *count receives how many bytes
// were placed (fewer at an early end). Returns 0 or the read's error code; a
// seek that cannot be made gives 0 with count 0.
int readdata(HFILE entry, void *destination, uint64_t offset, ULONG length,
             const cipherbinding *binding, ULONG *count);

// Chunks read with one seek and one read, and written with one write.
#define BATCHCHUNKS 64

// The buffers of a read of up to a given number of bytes. When the pieces'
// blocks lie end to end (the block size divides CHUNKSIZE and the range
// starts on a block), each piece is deciphered where it was read and the
// plain bytes stay there. Otherwise neighbouring pieces share a block, so
// each is deciphered in a copy of its stored bytes and the plain bytes are
// gathered.
struct copybuffers {
  unsigned char *stored;   // the blocks as read
  unsigned char *plain;    // gathered plain bytes (NULL when in place)
  unsigned char *scratch;  // one piece's blocks (NULL when in place)
  int inplace;
  uint64_t capacity;       // bytes of the longest range
};

// The pieces of a ranged read: allocbuffers gives b (in one allocation,
// b->stored, which the caller frees) room for ranges of up to capacity
// bytes: 0, or 1 when memory is short; readblocks brings the whole blocks
// of a range into stored with one seek and one read; decipherpieces
// deciphers what it brought, piece by piece, as each piece's own read
// would have led to (see copy.cc).
int allocbuffers(copybuffers *b, uint64_t blocksize, uint64_t capacity, int inplace);
APIRET readblocks(HFILE entry, uint64_t offset, uint64_t length,
                  const cipherbinding *binding, unsigned char *stored, ULONG *got);
void decipherpieces(unsigned char *stored, ULONG got, APIRET rc, uint64_t offset,
                    uint64_t length, const cipherbinding *binding, copybuffers *b,
                    unsigned char **plain, ULONG *placed, ULONG *whole);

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
// The same for bytes already deciphered: a taken name is found only when
// the whole file is to get it (finishoutput), which saves a look at the
// name for every file restored.
int createoutputinhand(const char *outputpath, const FILESTATUS3 *status, HFILE *output);
int decipherstored(unsigned char *stored, ULONG got, APIRET rc,
                   const FILESTATUS3 *status, const cipherbinding *binding,
                   unsigned char **plain, unsigned char **allocated, ULONG *whole);
int writeoutput(HFILE output, const unsigned char *plain, ULONG whole, ULONG length);
// With exact (a tree item's status: mode, exact times, owner), that is
// applied in place of status's stamps.
int finishoutput(HFILE output, FILESTATUS3 *status, int result,
                 const POSIXSTATUS *exact = NULL);

// Restores one file from the open crypted entry into a new file at
// outputpath, applying status (as made by copystatus). The entry stays open:
// it is the caller's. Returns COPY_*.
int decryptcopy(const cipherbinding *binding, HFILE entry, const char *outputpath,
                FILESTATUS3 *status);
// decryptcopy with the entry's check against its manifest: every stored
// byte read is fed to seal before it is deciphered, what the copy did not
// read of the entry is read after the last batch, and a file whose bytes
// fail the check is not committed (COPY_READFAILED). seal is left
// checking only when the copy ended before its data was read (its output
// not created, interrupted, a write that failed).
int decryptcopysealed(const cipherbinding *binding, HFILE entry, const char *outputpath,
                      FILESTATUS3 *status, entryseal *seal);
// The verdict of a copy's check, for its result: a copy that read its data
// whole (or came short, COPY_READFAILED) finishes the check from the entry
// handle; one that fails it is COPY_READFAILED.
int sealedresult(entryseal *seal, HFILE entry, int result);

#endif  // RESTORE_COPY_H
