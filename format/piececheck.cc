// The piece checker: each piece's tag computed as its bytes arrive and
// compared when its recorded length is reached.
#include "format/piececheck.h"

#include <string.h>

#include "format/manifest.h"
#include "format/sealing.h"

// The keyed context a thread's last check ended with, kept for its next
// one: every piece begins by re-initialising it with the key it holds, so
// nothing of the last check carries over. Released when the thread ends.
struct sparemac {
  macstate *mac;
  uint64_t keyedfor;
  ~sparemac() { macclose(mac); }
};
static thread_local sparemac spare = {NULL, 0};

// A context keyed for m: the thread's spare when it is keyed for m, else
// a copy of m's. 0, or 1 when memory is short.
static int takemac(macstate **out, const manifest *m) {
  const uint64_t serial = manifestserial(m);
  if (spare.mac != NULL && spare.keyedfor == serial) {
    *out = spare.mac;
    spare.mac = NULL;
    return 0;
  }
  return macdup(out, manifestpiecemac(m));
}

// Gives a context back: kept as the thread's spare (one keyed for another
// manifest is let go for it), or released when the thread has one.
static void givemac(macstate *mac, uint64_t keyedfor) {
  if (mac == NULL) return;
  if (spare.mac != NULL && spare.keyedfor == keyedfor) {
    macclose(mac);
    return;
  }
  macclose(spare.mac);
  spare.mac = mac;
  spare.keyedfor = keyedfor;
}

// The recorded length of piece index of an entry.
static uint64_t piecelength(const manifestentry *entry, uint64_t index) {
  if (index + 1 < entry->pieces) return MANIFESTPIECE;
  return entry->storedsize - (entry->pieces - 1) * static_cast<uint64_t>(MANIFESTPIECE);
}

static int startpiece(piececheck *check) {
  if (piecetagbegin(check->mac, check->entry.name, check->entry.namesize, check->piece) != 0) {
    check->result = PIECE_NOMEMORY;
    return 1;
  }
  check->inpiece = 0;
  return 0;
}

// Ends the piece being fed and compares its tag.
static void endpiece(piececheck *check) {
  unsigned char tag[PIECETAGSIZE];
  const int last = check->piece + 1 == check->entry.pieces;
  if (piecetagend(check->mac, last, tag) != 0) {
    check->result = PIECE_NOMEMORY;
    return;
  }
  if (sameconstant(tag, check->entry.tags + check->piece * PIECETAGSIZE, PIECETAGSIZE) != 0 &&
      check->result == PIECE_MATCHES) {
    check->result = PIECE_MISMATCH;
    check->badpiece = check->piece;
  }
}

int piececheckbegin(piececheck *check, const manifest *m, size_t position) {
  memset(check, 0, sizeof *check);
  manifestentryat(m, position, &check->entry);
  check->keyedfor = manifestserial(m);
  if (takemac(&check->mac, m) != 0) {
    check->mac = NULL;
    check->result = PIECE_NOMEMORY;
    return check->result;
  }
  startpiece(check);
  return check->result;
}

int piececheckfeed(piececheck *check, const void *bytes, size_t size) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  while (size != 0 && check->result != PIECE_NOMEMORY && check->result != PIECE_EXTRA) {
    if (check->piece >= check->entry.pieces) {
      check->result = PIECE_EXTRA;
      break;
    }
    uint64_t room = piecelength(&check->entry, check->piece) - check->inpiece;
    if (room == 0) {
      // Bytes behind the recorded end of the last piece.
      check->result = PIECE_EXTRA;
      break;
    }
    size_t take = size < room ? size : static_cast<size_t>(room);
    if (macupdate(check->mac, p, take) != 0) {
      check->result = PIECE_NOMEMORY;
      break;
    }
    check->inpiece += take;
    check->fed += take;
    p += take;
    size -= take;
    if (check->inpiece == piecelength(&check->entry, check->piece)) {
      endpiece(check);
      // The last piece stays the current one: a byte more is an extra.
      if (check->piece + 1 < check->entry.pieces) {
        check->piece++;
        startpiece(check);
      }
    }
  }
  return check->result;
}

int piececheckend(piececheck *check) {
  if (check->result != PIECE_MATCHES) return check->result;
  // An entry of size 0 has one empty piece, never ended by a feed.
  if (check->entry.storedsize == 0 && check->fed == 0) {
    endpiece(check);
    return check->result;
  }
  if (check->fed != check->entry.storedsize) check->result = PIECE_SHORT;
  return check->result;
}

void piececheckfree(piececheck *check) {
  // A context libcrypto failed on is not trusted for another check.
  if (check->result == PIECE_NOMEMORY)
    macclose(check->mac);
  else
    givemac(check->mac, check->keyedfor);
  check->mac = NULL;
}

int piececheckone(const manifest *m, size_t position, uint64_t index, const void *bytes,
                  size_t size) {
  manifestentry entry;
  manifestentryat(m, position, &entry);
  if (index >= entry.pieces) return PIECE_EXTRA;
  if (size != piecelength(&entry, index)) return PIECE_MISMATCH;
  macstate *mac = NULL;
  if (takemac(&mac, m) != 0) return PIECE_NOMEMORY;
  unsigned char tag[PIECETAGSIZE];
  int result = PIECE_NOMEMORY;
  if (piecetag(mac, entry.name, entry.namesize, index, index + 1 == entry.pieces,
               static_cast<const unsigned char *>(bytes), size, tag) == 0)
    result = sameconstant(tag, entry.tags + index * PIECETAGSIZE, PIECETAGSIZE) == 0
                 ? PIECE_MATCHES
                 : PIECE_MISMATCH;
  if (result == PIECE_NOMEMORY)
    macclose(mac);
  else
    givemac(mac, manifestserial(m));
  return result;
}

int piececheckcontext(const piececheck *check, macstate **out) {
  *out = NULL;
  if (check->mac == NULL || macdup(out, check->mac) != 0) {
    *out = NULL;
    return 1;
  }
  return 0;
}

int piececheckwithin(const manifestentry *entry, macstate *mac, uint64_t offset,
                     const void *bytes, size_t size, uint64_t *bad) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t end = offset + size;
  if (end > entry->storedsize) end = entry->storedsize;
  // The first piece that begins at or after offset.
  uint64_t index = (offset + MANIFESTPIECE - 1) / MANIFESTPIECE;
  for (; index < entry->pieces; index++) {
    const uint64_t start = index * static_cast<uint64_t>(MANIFESTPIECE);
    const uint64_t length = piecelength(entry, index);
    if (start + length > end) break;
    // An empty entry's one piece lies inside nothing.
    if (length == 0) break;
    unsigned char tag[PIECETAGSIZE];
    if (piecetag(mac, entry->name, entry->namesize, index, index + 1 == entry->pieces,
                 p + (start - offset), static_cast<size_t>(length), tag) != 0) {
      *bad = index;
      return PIECE_NOMEMORY;
    }
    if (sameconstant(tag, entry->tags + index * PIECETAGSIZE, PIECETAGSIZE) != 0) {
      *bad = index;
      return PIECE_MISMATCH;
    }
  }
  return PIECE_MATCHES;
}

int piececheckresume(piececheck *check, uint64_t offset, const void *bytes, size_t size) {
  if (check->result != PIECE_MATCHES) return check->result;
  uint64_t index = offset / MANIFESTPIECE;
  if (offset > check->entry.storedsize || check->entry.pieces == 0 ||
      size != offset - index * MANIFESTPIECE) {
    check->result = PIECE_MISMATCH;
    return check->result;
  }
  check->fed = offset;
  if (index >= check->entry.pieces) {
    // The recorded size ends a piece and offset is there: the last piece
    // was fed whole and ended, and stays the current one.
    check->piece = check->entry.pieces - 1;
    check->inpiece = piecelength(&check->entry, check->piece);
    return check->result;
  }
  check->piece = index;
  if (startpiece(check) != 0) return check->result;
  check->fed = offset - size;
  return piececheckfeed(check, bytes, size);
}
