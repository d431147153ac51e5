// The manifest reader: the header checked, the body opened segment by
// segment into a record parser, the entries kept compact in an arena.
#include "format/manifestreader.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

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
  uint64_t serial;  // this manifest's number among those opened
  // The tree items in record order: each its payload's size (4) and
  // payload, in the arena.
  const unsigned char **items;
  size_t itemcount, itemcapacity;
  size_t standins;  // the first TREE_STANDINS item plus one (0: none)
  // The entries the items name: gathered in record order as the items are
  // read, then sorted by stored name.
  struct itemref *refs;
  size_t refcount, refcapacity;
  // For each entry position, the ref that names it plus one (0: none).
  uint32_t *entryref;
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
  free(m->entryref);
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

static int addref(manifest *m, const unsigned char *name, size_t namesize, size_t item,
                  uint32_t part) {
  if (namesize == 0) return MANIFEST_OPENED;
  if (m->refcount == m->refcapacity) {
    size_t grown = m->refcapacity == 0 ? 1024 : m->refcapacity * 2;
    itemref *refs = static_cast<itemref *>(realloc(m->refs, grown * sizeof *refs));
    if (refs == NULL) return MANIFEST_NOMEMORY;
    m->refs = refs;
    m->refcapacity = grown;
  }
  m->refs[m->refcount++] = itemref{name, namesize, item, part};
  return MANIFEST_OPENED;
}

// The entries a decoded item names, as refs to be checked once every entry
// is read (indexitems).
static int itemrefs(manifest *m, const treeitem *item, size_t index) {
  int rc = MANIFEST_OPENED;
  if (item->kind == TREE_FILE) {
    for (uint32_t k = 0; k < item->parts && rc == MANIFEST_OPENED; ++k) {
      treepart part;
      treepartat(item, k, &part);
      rc = addref(m, part.name, part.namesize, index, k);
    }
  } else if (item->kind == TREE_DIRECTORY || item->kind == TREE_STANDINS) {
    rc = addref(m, item->storedname, item->storednamesize, index, 0);
    if (rc == MANIFEST_OPENED && item->kind == TREE_STANDINS)
      rc = addref(m, item->indexname, item->indexnamesize, index, 0);
  }
  return rc;
}

// One item record's payload: well formed, kept in the arena as it is. It
// is decoded from the kept copy, so that its refs point into the arena.
static int takeitem(manifest *m, const unsigned char *p, size_t size) {
  if (m->itemcount >= MANIFESTMAXENTRIES) return MANIFEST_MALFORMED;
  unsigned char *kept = arenatake(m, 4 + size);
  if (kept == NULL) return MANIFEST_NOMEMORY;
  putbig(kept, size, 4);
  memcpy(kept + 4, p, size);
  treeitem item;
  if (treeitemdecode(kept + 4, size, &item) != 0) return MANIFEST_MALFORMED;
  if (m->itemcount == m->itemcapacity) {
    size_t capacity = m->itemcapacity == 0 ? 1024 : m->itemcapacity * 2;
    const unsigned char **grown =
        static_cast<const unsigned char **>(realloc(m->items, capacity * sizeof *grown));
    if (grown == NULL) return MANIFEST_NOMEMORY;
    m->items = grown;
    m->itemcapacity = capacity;
  }
  m->items[m->itemcount++] = kept;
  if (item.kind == TREE_STANDINS && m->standins == 0) m->standins = m->itemcount;
  return itemrefs(m, &item, m->itemcount - 1);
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

// The records whole at the start of bytes: *used is what they take, the
// rest is the start of the next one.
static int takerecords(manifest *m, const unsigned char *bytes, size_t size, size_t *used) {
  size_t at = 0;
  int rc = MANIFEST_OPENED;
  while (size - at >= MANIFESTRECORDHEAD) {
    const unsigned char *head = bytes + at;
    uint64_t length = getbig(head + 1, 4);
    if (length > MANIFESTMAXRECORD) {
      rc = MANIFEST_MALFORMED;
      break;
    }
    if (size - at - MANIFESTRECORDHEAD < length) break;
    rc = takerecord(m, head[0], head + MANIFESTRECORDHEAD, static_cast<size_t>(length));
    if (rc != MANIFEST_OPENED) break;
    at += MANIFESTRECORDHEAD + static_cast<size_t>(length);
  }
  *used = at;
  return rc;
}

static int feedrecords(manifest *m, recordstream *stream, const unsigned char *bytes,
                       size_t size) {
  if (stream->have == 0) {
    // Nothing pending: the records are taken where they lie, and only the
    // start of the next one is kept.
    size_t used = 0;
    int rc = takerecords(m, bytes, size, &used);
    if (rc != MANIFEST_OPENED) return rc;
    bytes += used;
    size -= used;
    if (size == 0) return MANIFEST_OPENED;
  }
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
  int rc = takerecords(m, stream->pending, stream->have, &at);
  if (rc != MANIFEST_OPENED) return rc;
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

  // A packer writes its entries in name order: then one pass shows them
  // sorted and distinct, and only another order is sorted here.
  size_t sorted = 1;
  while (sorted < m->count && entrycompare(&m->index[sorted - 1], &m->index[sorted]) < 0)
    sorted++;
  if (sorted < m->count) {
    qsort(m->index, m->count, sizeof *m->index, entrycompare);
    for (size_t i = 1; i < m->count; ++i)
      if (entrycompare(&m->index[i - 1], &m->index[i]) == 0) return MANIFEST_MALFORMED;
  }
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

// The entries the items name, for manifestitemofentry: each named by one
// item at most, each one the manifest lists. Both lists sorted by stored
// name, one pass over them finds each ref's entry.
static int indexitems(manifest *m) {
  if (m->refcount == 0) return MANIFEST_OPENED;
  size_t sorted = 1;
  while (sorted < m->refcount && refcompare(&m->refs[sorted - 1], &m->refs[sorted]) < 0)
    sorted++;
  if (sorted < m->refcount) {
    qsort(m->refs, m->refcount, sizeof *m->refs, refcompare);
    for (size_t i = 1; i < m->refcount; ++i)
      if (refcompare(&m->refs[i - 1], &m->refs[i]) == 0) return MANIFEST_MALFORMED;
  }
  // A ref's number plus one is kept in 32 bits for each entry: more refs
  // than that is no manifest a packer writes.
  if (m->refcount >= UINT32_MAX) return MANIFEST_MALFORMED;
  m->entryref = static_cast<uint32_t *>(calloc(m->count + 1, sizeof *m->entryref));
  if (m->entryref == NULL) return MANIFEST_NOMEMORY;
  size_t e = 0;
  for (size_t i = 0; i < m->refcount; ++i) {
    const itemref *r = &m->refs[i];
    int c = 1;
    while (e < m->count) {
      const unsigned char *p = m->index[e];
      size_t n = p[0] < r->namesize ? p[0] : r->namesize;
      c = memcmp(p + 1, r->name, n);
      if (c == 0) c = p[0] < r->namesize ? -1 : p[0] > r->namesize ? 1 : 0;
      if (c >= 0) break;
      e++;
    }
    // An item names only entries the manifest lists.
    if (c != 0) return MANIFEST_MALFORMED;
    m->entryref[e] = static_cast<uint32_t>(i + 1);
  }
  return MANIFEST_OPENED;
}

// Numbers the manifests opened in this process, from 1.
static std::atomic<uint64_t> opened{0};

static int openfrom(manifest **out, bytesource *source, uint64_t total,
                    const unsigned char *keytext, size_t keysize) {
  *out = NULL;
  manifest *m = static_cast<manifest *>(calloc(1, sizeof *m));
  if (m == NULL) return MANIFEST_NOMEMORY;
  m->serial = opened.fetch_add(1) + 1;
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

int manifestitemkind(const manifest *m, size_t index) { return m->items[index][4]; }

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

int manifeststandins(const manifest *m, size_t *index) {
  if (m->standins == 0) return 1;
  *index = m->standins - 1;
  return 0;
}

int manifestitematposition(const manifest *m, size_t position, size_t *index,
                           uint32_t *part) {
  if (m->entryref == NULL || position >= m->count || m->entryref[position] == 0) return 1;
  const itemref *r = &m->refs[m->entryref[position] - 1];
  *index = r->item;
  *part = r->part;
  return 0;
}

size_t manifestmemory(const manifest *m) {
  return m->arenabytes + m->chunkcapacity * sizeof *m->chunks + m->capacity * sizeof *m->index +
         m->itemcapacity * sizeof *m->items + m->refcapacity * sizeof *m->refs +
         (m->entryref != NULL ? (m->count + 1) * sizeof *m->entryref : 0);
}

const unsigned char *manifestid(const manifest *m) { return m->id; }
uint64_t manifeststoredbytes(const manifest *m) { return m->storedbytes; }
uint64_t manifestskipped(const manifest *m) { return m->skipped; }
const macstate *manifestpiecemac(const manifest *m) { return m->mac; }
uint64_t manifestserial(const manifest *m) { return m->serial; }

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
