// The manifest writer: records into a segment buffer, sealed and written
// as each segment fills; the file made unnamed and named when whole.
#include "format/manifestwriter.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "base/paths.h"
#include "format/binding.h"
#include "format/manifest.h"
#include "format/treeitem.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"

// Collects records in plain, seals each full buffer as a segment numbered by segments, and writes
// it after a header that is itself stored unsealed. manifestbegin sets up keys and file; each
// entry then goes through begin, feed and end, and manifestfinish or manifestabort frees the
// writer. The piece tags of an entry gather in tags while it is fed, and its record is appended
// only at the end, so a dropped entry leaves no trace in the stream. Entries share one mac context
// and one tags buffer, so only one can be open at a time. The first failure stays in failed and
// stops all further writing.
struct manifestwriter {
  HFILE file;
  int failed;  // the first failure, MANIFESTW_DONE while none
  unsigned char header[MANIFESTHEADERSIZE];
  manifestkeys keys;
  aeadstate *aead;
  macstate *mac;
  uint64_t segments;  // segments sealed and written
  size_t used;        // plain bytes waiting in plain
  unsigned char plain[MANIFESTSEGMENT];
  unsigned char sealed[MANIFESTSEGMENT + AEADTAGSIZE];
  // Totals for the closing record.
  uint64_t entries;
  // Counts entry and item records; the closing record does not count itself.
  uint64_t records;
  uint64_t storedbytes;
  // The entry being fed.
  int inentry;
  char name[MANIFESTMAXNAME + 1];
  char *path;
  uint64_t fed;       // its bytes so far
  uint64_t inpiece;   // bytes of the current piece so far
  // While an entry is open this is also the number of pieces already ended, so its total is piece
  // + 1.
  uint64_t piece;     // the current piece's index
  unsigned char *tags;  // tags of its finished pieces
  size_t tagcapacity;   // in tags
};

// Returns the code that is kept, which may be an earlier one than the code passed in, so callers
// can return the result directly.
static int fail(manifestwriter *writer, int code) {
  if (writer->failed == MANIFESTW_DONE) writer->failed = code;
  return writer->failed;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is called
// until the id is full; any other failure gives 1.
static int drawid(unsigned char *id) {
  size_t filled = 0;
  while (filled < MANIFESTIDSIZE) {
    ssize_t got = getrandom(id + filled, MANIFESTIDSIZE - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 1;
    filled += static_cast<size_t>(got);
  }
  return 0;
}

// A short write counts as a failure, since whatever followed it would land at the wrong place.
static int writeall(manifestwriter *writer, const unsigned char *bytes, size_t size) {
  ULONG written = 0;
  if (DosWrite(writer->file, bytes, static_cast<ULONG>(size), &written) != NO_ERROR ||
      written != size)
    return fail(writer, MANIFESTW_WRITE);
  return MANIFESTW_DONE;
}

// Seals and writes the waiting plain bytes as the next segment.
static int sealsegment(manifestwriter *writer, int last) {
  unsigned char nonce[AEADNONCESIZE];
  // The nonce comes from the segment number and the last flag. The number advances only after a
  // successful write, and a failure stops all later sealing, so no number is sealed twice.
  segmentnonce(writer->segments, last, nonce);
  // The header goes in with each segment as associated data, which ties the segment to this vault
  // id. The tag lands right behind the used bytes, so a short last segment is still one contiguous
  // write.
  if (aeadseal(writer->aead, nonce, writer->header, MANIFESTHEADERSIZE, writer->plain,
               writer->used, writer->sealed, writer->sealed + writer->used) != 0)
    return fail(writer, MANIFESTW_CRYPTO);
  if (writeall(writer, writer->sealed, writer->used + AEADTAGSIZE) != MANIFESTW_DONE)
    return writer->failed;
  writer->segments++;
  writer->used = 0;
  return MANIFESTW_DONE;
}

// Appends to the record stream. A full segment is sealed only when more
// bytes come: the last one is sealed by manifestfinish with its flag.
static int appendplain(manifestwriter *writer, const unsigned char *bytes, size_t size) {
  while (size != 0) {
    // Records may straddle segments. A stream that fills exactly one segment is sealed once, with
    // the last flag, and no empty segment follows it.
    if (writer->used == MANIFESTSEGMENT && sealsegment(writer, 0) != MANIFESTW_DONE)
      return writer->failed;
    size_t room = MANIFESTSEGMENT - writer->used;
    size_t take = size < room ? size : room;
    memcpy(writer->plain + writer->used, bytes, take);
    writer->used += take;
    bytes += take;
    size -= take;
  }
  return MANIFESTW_DONE;
}

// The tags buffer is kept, with its capacity, for the next entry to overwrite.
static void clearentry(manifestwriter *writer) {
  free(writer->path);
  writer->path = NULL;
  writer->inentry = 0;
  writer->fed = writer->inpiece = writer->piece = 0;
}

static void release(manifestwriter *writer) {
  clearentry(writer);
  free(writer->tags);
  aeadfree(writer->aead);
  macclose(writer->mac);
  // Closed before it was named, the file leaves nothing behind.
  if (writer->file != 0) DosClose(writer->file);
  // Keys and plain records are wiped before the memory goes back to the heap, where they would
  // otherwise linger.
  wipememory(&writer->keys, sizeof writer->keys);
  wipememory(writer->plain, sizeof writer->plain);
  free(writer);
}

int manifestbegin(manifestwriter **out, const char *crypteddir, const unsigned char *keytext,
                  size_t keysize, const unsigned char *id) {
  *out = NULL;
  // Zeroed memory matters here: it makes failed MANIFESTW_DONE and file 0, which release reads as
  // no open file when a later step fails.
  manifestwriter *writer = static_cast<manifestwriter *>(calloc(1, sizeof *writer));
  if (writer == NULL) return MANIFESTW_NOMEMORY;
  unsigned char vaultid[MANIFESTIDSIZE];
  if (id != NULL)
    memcpy(vaultid, id, MANIFESTIDSIZE);
  else if (drawid(vaultid) != 0)
    fail(writer, MANIFESTW_CRYPTO);
  if (writer->failed == MANIFESTW_DONE) {
    encodemanifestheader(vaultid, writer->header);
    // The keys depend on the vault id as well as the key text, so the id must be settled before
    // this.
    if (derivemanifestkeys(keytext, keysize, vaultid, &writer->keys) != 0 ||
        aeadcreate(&writer->aead, writer->keys.body) != 0 ||
        macopen(&writer->mac, writer->keys.piece, SEALKEYSIZE) != 0)
      fail(writer, MANIFESTW_CRYPTO);
  }
  if (writer->failed == MANIFESTW_DONE) {
    char *path = joinpath(crypteddir, MANIFESTNAME);
    ULONG action = 0;
    if (path == NULL) {
      fail(writer, MANIFESTW_NOMEMORY);
    } else if (DosOpen(path, &writer->file, &action, 0, FILE_NORMAL,
                       OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
                       OPEN_FLAGS_UNNAMED | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY,
                       NULL) != NO_ERROR ||
               action != FILE_CREATED) {
      writer->file = 0;
      fail(writer, MANIFESTW_CREATE);
    }
    free(path);
  }
  // The header goes out unsealed and first, because its id is needed to derive the keys that open
  // the rest.
  if (writer->failed == MANIFESTW_DONE) writeall(writer, writer->header, MANIFESTHEADERSIZE);
  int result = writer->failed;
  if (result != MANIFESTW_DONE) {
    release(writer);
    return result;
  }
  *out = writer;
  return MANIFESTW_DONE;
}

int manifestentrybegin(manifestwriter *writer, const char *storedname, const char *path) {
  if (writer->failed != MANIFESTW_DONE) return writer->failed;
  size_t namesize = strlen(storedname);
  size_t pathsize = strlen(path);
  // A refusal sticks like any other failure, so one unacceptable name or path ends the whole
  // manifest. The limits matter to manifestentryend, which stores the name length in one byte and
  // the path length in two.
  if (writer->inentry || namesize == 0 || namesize > MANIFESTMAXNAME ||
      pathsize > MANIFESTMAXPATH || writer->entries >= MANIFESTMAXENTRIES)
    return fail(writer, MANIFESTW_REFUSED);
  writer->path = strdup(path);
  if (writer->path == NULL) return fail(writer, MANIFESTW_NOMEMORY);
  memcpy(writer->name, storedname, namesize + 1);
  writer->inentry = 1;
  writer->fed = writer->inpiece = writer->piece = 0;
  // Piece 0 is begun here and not at the first feed, so an entry that is fed nothing still gets
  // one tag, over an empty piece.
  if (piecetagbegin(writer->mac, reinterpret_cast<const unsigned char *>(writer->name),
                    namesize, 0) != 0)
    return fail(writer, MANIFESTW_CRYPTO);
  return MANIFESTW_DONE;
}

// Room for the tag of piece index (the piece count of an entry is bounded
// by MANIFESTMAXSTORED).
static int tagroom(manifestwriter *writer, uint64_t index) {
  // need and the capacity are compared in bytes. For index 64 the need is 65 tags' worth, so a
  // first buffer of 64 tags' worth doubles to 128.
  size_t need = (static_cast<size_t>(index) + 1) * PIECETAGSIZE;
  if (need <= writer->tagcapacity) return 0;
  size_t capacity = writer->tagcapacity == 0 ? 64 * PIECETAGSIZE : writer->tagcapacity * 2;
  while (capacity < need) capacity *= 2;
  unsigned char *grown = static_cast<unsigned char *>(realloc(writer->tags, capacity));
  if (grown == NULL) return 1;
  writer->tags = grown;
  writer->tagcapacity = capacity;
  return 0;
}

// Ends the current piece into its slot of tags.
static int endpiece(manifestwriter *writer, int last) {
  if (tagroom(writer, writer->piece) != 0) return fail(writer, MANIFESTW_NOMEMORY);
  // The last flag goes into the tag, so a final piece is told apart from one that more pieces
  // follow.
  if (piecetagend(writer->mac, last, writer->tags + writer->piece * PIECETAGSIZE) != 0)
    return fail(writer, MANIFESTW_CRYPTO);
  return MANIFESTW_DONE;
}

// The bytes may arrive in chunks of any size; piece borders depend only on the running count, so
// the tags come out the same.
int manifestentryfeed(manifestwriter *writer, const void *bytes, size_t size) {
  if (writer->failed != MANIFESTW_DONE) return writer->failed;
  if (!writer->inentry) return fail(writer, MANIFESTW_REFUSED);
  // size is tested alone first so that the sum in the second test cannot wrap round.
  if (size > MANIFESTMAXSTORED || writer->fed + size > MANIFESTMAXSTORED)
    return fail(writer, MANIFESTW_REFUSED);
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  size_t namesize = strlen(writer->name);
  while (size != 0) {
    // A full piece is ended only when more bytes come, as not the last.
    if (writer->inpiece == MANIFESTPIECE) {
      // An entry of exactly two full pieces passes here once: it ends with piece 1 and a full
      // inpiece, and manifestentryend closes that piece as the last, giving two tags.
      if (endpiece(writer, 0) != MANIFESTW_DONE) return writer->failed;
      writer->piece++;
      writer->inpiece = 0;
      if (piecetagbegin(writer->mac, reinterpret_cast<const unsigned char *>(writer->name),
                        namesize, writer->piece) != 0)
        return fail(writer, MANIFESTW_CRYPTO);
    }
    uint64_t room = MANIFESTPIECE - writer->inpiece;
    size_t take = size < room ? size : static_cast<size_t>(room);
    if (macupdate(writer->mac, p, take) != 0) return fail(writer, MANIFESTW_CRYPTO);
    writer->inpiece += take;
    writer->fed += take;
    p += take;
    size -= take;
  }
  return MANIFESTW_DONE;
}

int manifestentryend(manifestwriter *writer) {
  if (writer->failed != MANIFESTW_DONE) return writer->failed;
  if (!writer->inentry) return fail(writer, MANIFESTW_REFUSED);
  // The open piece may be partial, full or empty; it is ended as the last in each case.
  if (endpiece(writer, 1) != MANIFESTW_DONE) return writer->failed;
  uint64_t pieces = writer->piece + 1;
  size_t namesize = strlen(writer->name);
  size_t pathsize = strlen(writer->path);
  // In record order: name length, name, stored size, path length, path, piece count, tags. A
  // 10-byte name, a 20-byte path and one piece give 1 + 10 + 8 + 2 + 20 + 4 = 45 bytes plus one
  // tag.
  uint64_t payload = 1 + namesize + 8 + 2 + pathsize + 4 + pieces * PIECETAGSIZE;
  if (payload > MANIFESTMAXRECORD) return fail(writer, MANIFESTW_REFUSED);
  unsigned char head[MANIFESTRECORDHEAD + 1];
  head[0] = MANIFEST_ENTRY;
  putbig(head + 1, payload, 4);
  // The kind and the four-byte length fill bytes 0 to 4, so this is the first payload byte, sent
  // along with the head.
  head[5] = static_cast<unsigned char>(namesize);
  unsigned char size[8 + 2];
  putbig(size, writer->fed, 8);
  putbig(size + 8, pathsize, 2);
  unsigned char count[4];
  putbig(count, pieces, 4);
  // The order must match the payload sum above. If an append fails midway, part of the record may
  // stay in the buffer, but the kept failure prevents it from being sealed.
  if (appendplain(writer, head, sizeof head) != MANIFESTW_DONE ||
      appendplain(writer, reinterpret_cast<const unsigned char *>(writer->name), namesize) !=
          MANIFESTW_DONE ||
      appendplain(writer, size, sizeof size) != MANIFESTW_DONE ||
      appendplain(writer, reinterpret_cast<const unsigned char *>(writer->path), pathsize) !=
          MANIFESTW_DONE ||
      appendplain(writer, count, sizeof count) != MANIFESTW_DONE ||
      appendplain(writer, writer->tags, static_cast<size_t>(pieces) * PIECETAGSIZE) !=
          MANIFESTW_DONE)
    return writer->failed;
  // The totals change only once the whole record is appended, and fed is read before clearentry
  // zeroes it.
  writer->entries++;
  writer->records++;
  writer->storedbytes += writer->fed;
  clearentry(writer);
  return MANIFESTW_DONE;
}

// Dropping an entry does not clear an earlier failure, and the totals never included it.
void manifestentrydrop(manifestwriter *writer) {
  // The MAC is begun afresh by the next entry.
  if (writer != NULL) clearentry(writer);
}

int manifestitem(manifestwriter *writer, const treeitem *item, const treepart *parts) {
  if (writer->failed != MANIFESTW_DONE) return writer->failed;
  size_t size = treeitemsize(item, parts);
  // A size of 0 from treeitemsize stands for an item that cannot be encoded.
  if (size == 0 || size > MANIFESTMAXRECORD) return fail(writer, MANIFESTW_REFUSED);
  unsigned char *record = static_cast<unsigned char *>(malloc(MANIFESTRECORDHEAD + size));
  if (record == NULL) return fail(writer, MANIFESTW_NOMEMORY);
  record[0] = MANIFEST_ITEM;
  putbig(record + 1, size, 4);
  treeitemencode(item, parts, record + MANIFESTRECORDHEAD, size);
  int rc = appendplain(writer, record, MANIFESTRECORDHEAD + size);
  free(record);
  if (rc != MANIFESTW_DONE) return writer->failed;
  writer->records++;
  return MANIFESTW_DONE;
}

int manifestfinish(manifestwriter *writer) {
  // An entry still open is refused here rather than silently left out.
  if (writer->failed == MANIFESTW_DONE && writer->inentry) fail(writer, MANIFESTW_REFUSED);
  if (writer->failed == MANIFESTW_DONE) {
    // Three 8-byte totals follow the 5-byte head, at offsets 5, 13 and 21, 29 bytes in all.
    unsigned char end[MANIFESTRECORDHEAD + 24];
    end[0] = MANIFEST_END;
    putbig(end + 1, 24, 4);
    putbig(end + 5, writer->entries, 8);
    putbig(end + 13, writer->records, 8);
    putbig(end + 21, writer->storedbytes, 8);
    // appendplain leaves even a just filled segment in the buffer, so the last segment is never
    // empty.
    if (appendplain(writer, end, sizeof end) == MANIFESTW_DONE) sealsegment(writer, 1);
  }
  // This gives the file its name, so it must come after the last segment is written and while the
  // handle is still open.
  if (writer->failed == MANIFESTW_DONE && DosCommitFile(writer->file) != NO_ERROR)
    fail(writer, MANIFESTW_COMMIT);
  if (writer->failed == MANIFESTW_DONE) {
    HFILE file = writer->file;
    // Cleared before the close so that release does not close the same handle again, even if this
    // close fails.
    writer->file = 0;
    if (DosClose(file) != NO_ERROR) fail(writer, MANIFESTW_WRITE);
  }
  int result = writer->failed;
  release(writer);
  return result;
}

void manifestabort(manifestwriter *writer) {
  if (writer != NULL) release(writer);
}

// The id sits at byte 12 of the header. The pointer is into the writer and ends with it, so copy
// the id before manifestfinish or manifestabort.
const unsigned char *manifestwriterid(const manifestwriter *writer) {
  return writer->header + 12;
}
