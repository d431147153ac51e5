// The manifest reader: the header checked, the body opened segment by
// segment into a record parser, the entries kept compact in an arena.
#include "format/manifestreader.h"

#include <stdlib.h>
#include <string.h>

#include "base/paths.h"
#include "format/binding.h"
#include "format/manifest.h"
#include "format/treeitem.h"
#include "os2/doscalls.h"

// The arena grows in chunks of this size; a record larger than a chunk
// gets an allocation of its own. Nothing is ever copied to grow it.
#define ARENACHUNK (1u << 20)
// An entry in the arena: name size (1), name, stored size (5: it is below
// MANIFESTMAXSTORED), then its tags.
#define STOREDSIZEBYTES 5
static_assert(MANIFESTMAXSTORED <= (1ull << (8 * STOREDSIZEBYTES)),
              "stored sizes fit their arena field");

struct manifest {
  unsigned char **chunks;
  size_t chunkcount, chunkcapacity;
  size_t chunkused;  // bytes used in the last chunk
  size_t chunksize;  // size of the last chunk
  size_t arenabytes; // of every chunk
  const unsigned char **index;  // one arena entry each, sorted at the end
  size_t count, capacity;
  unsigned char id[MANIFESTIDSIZE];
  uint64_t storedbytes;
  uint64_t records;  // records before the closing one
  uint64_t skipped;
  int ended;  // the closing record was read
  macstate *mac;
  // The tree items in record order: each its payload's size (4) and
  // payload, in the arena.
  const unsigned char **items;
  size_t itemcount, itemcapacity;
  // The entries the items name, sorted by stored name.
  struct itemref *refs;
  size_t refcount;
};

// An entry an item names.
struct itemref {
  const unsigned char *name;
  size_t namesize;
  size_t item;
  uint32_t part;
};

void manifestclose(manifest *m) {
  if (m == NULL) return;
  for (size_t i = 0; i < m->chunkcount; ++i) free(m->chunks[i]);
  free(m->chunks);
  free(m->index);
  free(m->items);
  free(m->refs);
  macclose(m->mac);
  free(m);
}

// size bytes of arena, or NULL when memory is short.
static unsigned char *arenatake(manifest *m, size_t size) {
  if (m->chunkcount != 0 && m->chunksize - m->chunkused >= size) {
    unsigned char *p = m->chunks[m->chunkcount - 1] + m->chunkused;
    m->chunkused += size;
    return p;
  }
  if (m->chunkcount == m->chunkcapacity) {
    size_t capacity = m->chunkcapacity == 0 ? 64 : m->chunkcapacity * 2;
    unsigned char **grown =
        static_cast<unsigned char **>(realloc(m->chunks, capacity * sizeof *grown));
    if (grown == NULL) return NULL;
    m->chunks = grown;
    m->chunkcapacity = capacity;
  }
  size_t chunk = size > ARENACHUNK ? size : ARENACHUNK;
  unsigned char *p = static_cast<unsigned char *>(malloc(chunk));
  if (p == NULL) return NULL;
  m->chunks[m->chunkcount++] = p;
  m->arenabytes += chunk;
  m->chunksize = chunk;
  m->chunkused = size;
  return p;
}

static int addindex(manifest *m, const unsigned char *entry) {
  if (m->count == m->capacity) {
    size_t capacity = m->capacity == 0 ? 1024 : m->capacity * 2;
    const unsigned char **grown =
        static_cast<const unsigned char **>(realloc(m->index, capacity * sizeof *grown));
    if (grown == NULL) return 1;
    m->index = grown;
    m->capacity = capacity;
  }
  m->index[m->count++] = entry;
  return 0;
}

// One entry record's payload: checked field by field, kept in the arena.
static int takeentry(manifest *m, const unsigned char *p, size_t size) {
  if (m->count >= MANIFESTMAXENTRIES) return MANIFEST_MALFORMED;
  size_t at = 0;
  if (size < 1) return MANIFEST_MALFORMED;
  size_t namesize = p[at++];
  if (namesize == 0 || size - at < namesize) return MANIFEST_MALFORMED;
  const unsigned char *name = p + at;
  // A stored name is one file name of the crypted data directory.
  for (size_t i = 0; i < namesize; ++i)
    if (name[i] == 0 || name[i] == '/') return MANIFEST_MALFORMED;
  at += namesize;
  if (size - at < 8 + 2) return MANIFEST_MALFORMED;
  uint64_t stored = getbig(p + at, 8);
  size_t pathsize = static_cast<size_t>(getbig(p + at + 8, 2));
  at += 10;
  if (stored > MANIFESTMAXSTORED || pathsize > MANIFESTMAXPATH || size - at < pathsize)
    return MANIFEST_MALFORMED;
  at += pathsize;
  if (size - at < 4) return MANIFEST_MALFORMED;
  uint64_t pieces = getbig(p + at, 4);
  at += 4;
  if (pieces != piecesof(stored) || (size - at) / PIECETAGSIZE != pieces ||
      (size - at) % PIECETAGSIZE != 0)
    return MANIFEST_MALFORMED;
  size_t tagbytes = size - at;
  unsigned char *kept = arenatake(m, 1 + namesize + STOREDSIZEBYTES + tagbytes);
  if (kept == NULL) return MANIFEST_NOMEMORY;
  kept[0] = static_cast<unsigned char>(namesize);
  memcpy(kept + 1, name, namesize);
  putbig(kept + 1 + namesize, stored, STOREDSIZEBYTES);
  memcpy(kept + 1 + namesize + STOREDSIZEBYTES, p + at, tagbytes);
  if (addindex(m, kept) != 0) return MANIFEST_NOMEMORY;
  m->storedbytes += stored;
  return MANIFEST_OPENED;
}

// One item record's payload: well formed, kept in the arena as it is.
static int takeitem(manifest *m, const unsigned char *p, size_t size) {
  treeitem item;
  if (treeitemdecode(p, size, &item) != 0) return MANIFEST_MALFORMED;
  if (m->itemcount >= MANIFESTMAXENTRIES) return MANIFEST_MALFORMED;
  unsigned char *kept = arenatake(m, 4 + size);
  if (kept == NULL) return MANIFEST_NOMEMORY;
  putbig(kept, size, 4);
  memcpy(kept + 4, p, size);
  if (m->itemcount == m->itemcapacity) {
    size_t capacity = m->itemcapacity == 0 ? 1024 : m->itemcapacity * 2;
    const unsigned char **grown =
        static_cast<const unsigned char **>(realloc(m->items, capacity * sizeof *grown));
    if (grown == NULL) return MANIFEST_NOMEMORY;
    m->items = grown;
    m->itemcapacity = capacity;
  }
  m->items[m->itemcount++] = kept;
  return MANIFEST_OPENED;
}

// One record. After the closing record nothing may follow.
static int takerecord(manifest *m, unsigned kind, const unsigned char *p, size_t size) {
  if (m->ended) return MANIFEST_MALFORMED;
  if (kind == MANIFEST_ENTRY) {
    int rc = takeentry(m, p, size);
    if (rc != MANIFEST_OPENED) return rc;
    m->records++;
    return MANIFEST_OPENED;
  }
  if (kind == MANIFEST_ITEM) {
    int rc = takeitem(m, p, size);
    if (rc != MANIFEST_OPENED) return rc;
    m->records++;
    return MANIFEST_OPENED;
  }
  if (kind == MANIFEST_END) {
    if (size != 24 || getbig(p, 8) != m->count || getbig(p + 8, 8) != m->records ||
        getbig(p + 16, 8) != m->storedbytes)
      return MANIFEST_MALFORMED;
    m->ended = 1;
    return MANIFEST_OPENED;
  }
  if (kind == 0) return MANIFEST_MALFORMED;
  if ((kind & MANIFEST_SKIPPABLE) == 0) return MANIFEST_VERSION;
  m->skipped++;
  m->records++;
  return MANIFEST_OPENED;
}

// The record stream, fed segment by segment: records whole in pending are
// taken, the start of the next one is kept.
struct recordstream {
  unsigned char *pending;
  size_t have, capacity;
};

static int feedrecords(manifest *m, recordstream *stream, const unsigned char *bytes,
                       size_t size) {
  if (stream->capacity - stream->have < size) {
    // Doubled, so that a record across many segments is not copied again
    // at each one.
    size_t capacity = stream->capacity * 2;
    if (capacity < stream->have + size) capacity = stream->have + size;
    unsigned char *grown = static_cast<unsigned char *>(realloc(stream->pending, capacity));
    if (grown == NULL) return MANIFEST_NOMEMORY;
    stream->pending = grown;
    stream->capacity = capacity;
  }
  memcpy(stream->pending + stream->have, bytes, size);
  stream->have += size;
  size_t at = 0;
  while (stream->have - at >= MANIFESTRECORDHEAD) {
    const unsigned char *head = stream->pending + at;
    uint64_t length = getbig(head + 1, 4);
    if (length > MANIFESTMAXRECORD) return MANIFEST_MALFORMED;
    if (stream->have - at - MANIFESTRECORDHEAD < length) break;
    int rc = takerecord(m, head[0], head + MANIFESTRECORDHEAD, static_cast<size_t>(length));
    if (rc != MANIFEST_OPENED) return rc;
    at += MANIFESTRECORDHEAD + static_cast<size_t>(length);
  }
  if (at != 0) {
    memmove(stream->pending, stream->pending + at, stream->have - at);
    stream->have -= at;
  }
  return MANIFEST_OPENED;
}

// Where the manifest's bytes come from: a file or memory, read in order.
struct bytesource {
  HFILE file;                 // 0 for memory
  const unsigned char *bytes; // memory
  size_t size, at;
};

// Exactly size bytes: 0, or 1 when they are not there.
static int readsource(bytesource *source, unsigned char *out, size_t size) {
  if (source->file == 0) {
    if (source->size - source->at < size) return 1;
    memcpy(out, source->bytes + source->at, size);
    source->at += size;
    return 0;
  }
  while (size != 0) {
    ULONG got = 0;
    if (DosRead(source->file, out, static_cast<ULONG>(size), &got) != NO_ERROR || got == 0 ||
        got > size)
      return 1;
    out += got;
    size -= got;
  }
  return 0;
}

// 1 when the source holds more than was read.
static int sourcemore(bytesource *source) {
  if (source->file == 0) return source->at != source->size;
  unsigned char extra;
  ULONG got = 0;
  return DosRead(source->file, &extra, 1, &got) != NO_ERROR || got != 0;
}

static int entrycompare(const void *a, const void *b) {
  const unsigned char *x = *static_cast<const unsigned char *const *>(a);
  const unsigned char *y = *static_cast<const unsigned char *const *>(b);
  size_t n = x[0] < y[0] ? x[0] : y[0];
  int c = memcmp(x + 1, y + 1, n);
  if (c != 0) return c;
  return x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0;
}

// The whole body of a manifest of total bytes.
static int indexitems(manifest *m);

static int readmanifest(manifest *m, bytesource *source, uint64_t total,
                        const unsigned char *keytext, size_t keysize) {
  unsigned char header[MANIFESTHEADERSIZE];
  if (total < MANIFESTHEADERSIZE) return MANIFEST_UNOPENED;
  if (readsource(source, header, sizeof header) != 0) return MANIFEST_READFAILED;
  if (memcmp(header, MANIFESTMAGIC, 8) != 0) return MANIFEST_UNOPENED;
  if (getbig(header + 8, 2) != MANIFESTVERSION) return MANIFEST_VERSION;
  if (getbig(header + 10, 2) != MANIFESTHEADERSIZE || getbig(header + 28, 4) != MANIFESTSEGMENT ||
      getbig(header + 32, 4) != MANIFESTPIECE)
    return MANIFEST_UNOPENED;
  memcpy(m->id, header + 12, MANIFESTIDSIZE);

  // The segments: whole ones, then the last of 1 to MANIFESTSEGMENT plain
  // bytes.
  const uint64_t whole = MANIFESTSEGMENT + AEADTAGSIZE;
  uint64_t body = total - MANIFESTHEADERSIZE;
  uint64_t segments = body == 0 ? 0 : (body - 1) / whole + 1;
  uint64_t lastsize = body - (segments == 0 ? 0 : (segments - 1) * whole);
  if (segments == 0 || lastsize <= AEADTAGSIZE) return MANIFEST_UNOPENED;

  manifestkeys keys;
  if (derivemanifestkeys(keytext, keysize, m->id, &keys) != 0) return MANIFEST_NOMEMORY;
  aeadstate *aead = NULL;
  int result = MANIFEST_OPENED;
  if (aeadcreate(&aead, keys.body) != 0 || macopen(&m->mac, keys.piece, SEALKEYSIZE) != 0)
    result = MANIFEST_NOMEMORY;
  wipememory(&keys, sizeof keys);
  unsigned char *sealed = static_cast<unsigned char *>(malloc(whole));
  unsigned char *plain = static_cast<unsigned char *>(malloc(MANIFESTSEGMENT));
  if (sealed == NULL || plain == NULL) result = MANIFEST_NOMEMORY;
  recordstream stream = {NULL, 0, 0};
  for (uint64_t i = 0; i < segments && result == MANIFEST_OPENED; ++i) {
    const int last = i + 1 == segments;
    size_t size = static_cast<size_t>(last ? lastsize : whole);
    size_t plainsize = size - AEADTAGSIZE;
    unsigned char nonce[AEADNONCESIZE];
    segmentnonce(i, last, nonce);
    if (readsource(source, sealed, size) != 0)
      result = MANIFEST_READFAILED;
    else if (aeadopen(aead, nonce, header, sizeof header, sealed, plainsize, plain,
                      sealed + plainsize) != 0)
      result = MANIFEST_UNOPENED;
    else
      result = feedrecords(m, &stream, plain, plainsize);
  }
  // A file that grew behind the size taken was not read whole.
  if (result == MANIFEST_OPENED && sourcemore(source)) result = MANIFEST_UNOPENED;
  if (result == MANIFEST_OPENED && (!m->ended || stream.have != 0)) result = MANIFEST_MALFORMED;
  free(stream.pending);
  if (plain != NULL) wipememory(plain, MANIFESTSEGMENT);
  free(plain);
  free(sealed);
  aeadfree(aead);
  if (result != MANIFEST_OPENED) return result;

  qsort(m->index, m->count, sizeof *m->index, entrycompare);
  for (size_t i = 1; i < m->count; ++i)
    if (entrycompare(&m->index[i - 1], &m->index[i]) == 0) return MANIFEST_MALFORMED;
  return indexitems(m);
}

static int refcompare(const void *a, const void *b) {
  const itemref *x = static_cast<const itemref *>(a);
  const itemref *y = static_cast<const itemref *>(b);
  size_t n = x->namesize < y->namesize ? x->namesize : y->namesize;
  int c = memcmp(x->name, y->name, n);
  if (c != 0) return c;
  return x->namesize < y->namesize ? -1 : x->namesize > y->namesize ? 1 : 0;
}

static int addref(manifest *m, size_t *capacity, const unsigned char *name, size_t namesize,
                  size_t item, uint32_t part) {
  if (namesize == 0) return MANIFEST_OPENED;
  size_t position;
  // An item names only entries the manifest lists.
  if (manifestfind(m, reinterpret_cast<const char *>(name), namesize, &position) != 0)
    return MANIFEST_MALFORMED;
  if (m->refcount == *capacity) {
    size_t grown = *capacity == 0 ? 1024 : *capacity * 2;
    itemref *refs = static_cast<itemref *>(realloc(m->refs, grown * sizeof *refs));
    if (refs == NULL) return MANIFEST_NOMEMORY;
    m->refs = refs;
    *capacity = grown;
  }
  m->refs[m->refcount++] = itemref{name, namesize, item, part};
  return MANIFEST_OPENED;
}

// The entries the items name, for manifestitemofentry: each named by one
// item at most, each one the manifest lists.
static int indexitems(manifest *m) {
  size_t capacity = 0;
  int rc = MANIFEST_OPENED;
  for (size_t i = 0; i < m->itemcount && rc == MANIFEST_OPENED; ++i) {
    treeitem item;
    manifestitemat(m, i, &item);
    if (item.kind == TREE_FILE) {
      for (uint32_t k = 0; k < item.parts && rc == MANIFEST_OPENED; ++k) {
        treepart part;
        treepartat(&item, k, &part);
        rc = addref(m, &capacity, part.name, part.namesize, i, k);
      }
    } else if (item.kind == TREE_DIRECTORY || item.kind == TREE_STANDINS) {
      rc = addref(m, &capacity, item.storedname, item.storednamesize, i, 0);
      if (rc == MANIFEST_OPENED && item.kind == TREE_STANDINS)
        rc = addref(m, &capacity, item.indexname, item.indexnamesize, i, 0);
    }
  }
  if (rc != MANIFEST_OPENED) return rc;
  if (m->refcount > 1) qsort(m->refs, m->refcount, sizeof *m->refs, refcompare);
  for (size_t i = 1; i < m->refcount; ++i)
    if (refcompare(&m->refs[i - 1], &m->refs[i]) == 0) return MANIFEST_MALFORMED;
  return MANIFEST_OPENED;
}

static int openfrom(manifest **out, bytesource *source, uint64_t total,
                    const unsigned char *keytext, size_t keysize) {
  *out = NULL;
  manifest *m = static_cast<manifest *>(calloc(1, sizeof *m));
  if (m == NULL) return MANIFEST_NOMEMORY;
  int result = readmanifest(m, source, total, keytext, keysize);
  if (result != MANIFEST_OPENED) {
    manifestclose(m);
    return result;
  }
  *out = m;
  return MANIFEST_OPENED;
}

int manifestopenbytes(manifest **out, const unsigned char *bytes, size_t size,
                      const unsigned char *keytext, size_t keysize) {
  bytesource source = {0, bytes, size, 0};
  return openfrom(out, &source, size, keytext, keysize);
}

int manifestopen(manifest **out, const char *crypteddir, const unsigned char *keytext,
                 size_t keysize) {
  *out = NULL;
  char *path = joinpath(crypteddir, MANIFESTNAME);
  if (path == NULL) return MANIFEST_NOMEMORY;
  HFILE file = 0;
  APIRET rc = openuntouched(path, &file);
  free(path);
  if (rc == ERROR_FILE_NOT_FOUND) return MANIFEST_ABSENT;
  if (rc != NO_ERROR) return MANIFEST_READFAILED;
  LONGLONG end = 0;
  LONGLONG start = 0;
  int result;
  if (DosSetFilePtrL(file, 0, FILE_END, &end) != NO_ERROR || end < 0 ||
      DosSetFilePtrL(file, 0, FILE_BEGIN, &start) != NO_ERROR || start != 0) {
    result = MANIFEST_READFAILED;
  } else {
    bytesource source = {file, NULL, 0, 0};
    result = openfrom(out, &source, static_cast<uint64_t>(end), keytext, keysize);
  }
  DosClose(file);
  return result;
}

size_t manifestcount(const manifest *m) { return m->count; }

void manifestentryat(const manifest *m, size_t position, manifestentry *entry) {
  const unsigned char *p = m->index[position];
  entry->namesize = p[0];
  entry->name = p + 1;
  entry->storedsize = getbig(p + 1 + p[0], STOREDSIZEBYTES);
  entry->pieces = piecesof(entry->storedsize);
  entry->tags = p + 1 + p[0] + STOREDSIZEBYTES;
}

int manifestfind(const manifest *m, const char *name, size_t namesize, size_t *position) {
  if (namesize == 0 || namesize > MANIFESTMAXNAME) return 1;
  size_t low = 0;
  size_t high = m->count;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    const unsigned char *p = m->index[mid];
    size_t n = p[0] < namesize ? p[0] : namesize;
    int c = memcmp(p + 1, name, n);
    if (c == 0) c = p[0] < namesize ? -1 : p[0] > namesize ? 1 : 0;
    if (c == 0) {
      *position = mid;
      return 0;
    }
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return 1;
}

size_t manifestitemcount(const manifest *m) { return m->itemcount; }

void manifestitemat(const manifest *m, size_t index, treeitem *item) {
  const unsigned char *p = m->items[index];
  // Decoded once already when it was read: it cannot fail now.
  treeitemdecode(p + 4, static_cast<size_t>(getbig(p, 4)), item);
}

int manifestitemofentry(const manifest *m, const char *name, size_t namesize, size_t *index,
                        uint32_t *part) {
  size_t low = 0;
  size_t high = m->refcount;
  itemref key = {reinterpret_cast<const unsigned char *>(name), namesize, 0, 0};
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int c = refcompare(&m->refs[mid], &key);
    if (c == 0) {
      *index = m->refs[mid].item;
      *part = m->refs[mid].part;
      return 0;
    }
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return 1;
}

size_t manifestmemory(const manifest *m) {
  return m->arenabytes + m->chunkcapacity * sizeof *m->chunks + m->capacity * sizeof *m->index +
         m->itemcapacity * sizeof *m->items + m->refcount * sizeof *m->refs;
}

const unsigned char *manifestid(const manifest *m) { return m->id; }
uint64_t manifeststoredbytes(const manifest *m) { return m->storedbytes; }
uint64_t manifestskipped(const manifest *m) { return m->skipped; }
const macstate *manifestpiecemac(const manifest *m) { return m->mac; }

const char *manifestresulttext(int result) {
  switch (result) {
    case MANIFEST_OPENED: return "opens";
    case MANIFEST_ABSENT: return "there is none";
    case MANIFEST_UNOPENED: return "does not open with this key (another vault's, or changed)";
    case MANIFEST_VERSION: return "is of a newer format version";
    case MANIFEST_MALFORMED: return "opens but its records do not add up";
    case MANIFEST_READFAILED: return "cannot be read";
    default: return "not enough memory to read it";
  }
}
