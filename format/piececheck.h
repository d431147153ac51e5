// Checking an entry file's bytes against the tags its manifest records:
// fed the bytes in order, in runs of any length as a reader reads them,
// each piece is checked as soon as its last byte arrives; at the end, the
// bytes must have come to the recorded size. One check a reader thread;
// the manifest is shared. A thread keeps the keyed context of the check
// it ended for its next one, so that each entry does not copy the key's
// context anew.
#ifndef FORMAT_PIECECHECK_H
#define FORMAT_PIECECHECK_H

#include <stddef.h>
#include <stdint.h>

#include "format/manifestreader.h"

// Results of piececheckfeed and piececheckend.
enum {
  PIECE_MATCHES = 0,
  PIECE_MISMATCH,   // a piece's bytes are not the ones packed
  PIECE_EXTRA,      // more bytes than the entry was packed with
  PIECE_SHORT,      // fewer bytes than the entry was packed with
  PIECE_NOMEMORY,   // libcrypto could not make or run its context
};

struct macstate;

struct piececheck {
  manifestentry entry;
  macstate *mac;      // this check's own copy of the keyed tag context
  uint64_t keyedfor;  // manifestserial of the manifest it is keyed for
  uint64_t fed;       // bytes fed so far
  uint64_t piece;     // index of the piece being fed
  uint64_t inpiece;   // its bytes so far
  uint64_t badpiece;  // the first piece that did not match
  int result;         // PIECE_MATCHES until something failed
};

// Begins the check of the entry at position of m. PIECE_MATCHES, or
// PIECE_NOMEMORY (check->mac is then NULL; piececheckfree is still safe).
int piececheckbegin(piececheck *check, const manifest *m, size_t position);
// The next size bytes of the entry file: PIECE_MATCHES while every piece
// ended so far matched, else the first failure (which stays).
int piececheckfeed(piececheck *check, const void *bytes, size_t size);
// After the last byte: PIECE_MATCHES only when every piece matched and
// the entry's bytes came to its recorded size.
int piececheckend(piececheck *check);
void piececheckfree(piececheck *check);

// One piece on its own (a ranged read): its index and its bytes whole.
// PIECE_MATCHES, PIECE_MISMATCH (a wrong size too: PIECE_EXTRA for an index
// past the last piece), or PIECE_NOMEMORY.
int piececheckone(const manifest *m, size_t position, uint64_t index, const void *bytes,
                  size_t size);

// The pieces of one entry checked apart from its feed, on several threads:
// each thread with its own copy of the keyed context (macdup of a check's
// mac), begun again for every piece.
//
// A copy of check's keyed context for piececheckwithin, the caller's to
// close (macclose): 0, or 1 when memory is short.
int piececheckcontext(const piececheck *check, macstate **out);
// Every whole piece lying inside size bytes of the entry file found at
// offset: PIECE_MATCHES when each of them matched (or none lies inside),
// else PIECE_MISMATCH or PIECE_NOMEMORY, with *bad the first piece that
// did not match or could not be checked. Bytes past the recorded size are
// not looked at here.
int piececheckwithin(const manifestentry *entry, macstate *mac, uint64_t offset,
                     const void *bytes, size_t size, uint64_t *bad);
// Sets a begun check where a feed of every byte before offset would have
// left it, each piece ending there or before it known to match: bytes are
// the size bytes just before offset, from the start of the piece that
// holds offset (none when offset begins a piece). The piece they complete,
// if they do, is checked. offset is at most the recorded size. Returns the
// check's result, as piececheckfeed.
int piececheckresume(piececheck *check, uint64_t offset, const void *bytes, size_t size);

#endif  // FORMAT_PIECECHECK_H
