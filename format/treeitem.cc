// Encoding, decoding and checking the manifest's tree items.
#include "format/treeitem.h"

#include <string.h>

#include "format/manifest.h"

// The fields every kind has after the path: mode, two times, uid, gid.
#define COMMONFIXED (4 + 12 + 12 + 4 + 4)

// Turns a tree item into a flat byte payload and back, and judges whether a decoded item makes
// sense. Encoding counts the size with treeitemsize, then writes the fields through a cursor that
// relies on that count; decoding reads the same fields in the same order through a reader that
// remembers its first failure. The two field orders and the count must therefore change together.
// Decoding settles only the layout, so treeitemcheck is a second step for paths, mode, times,
// parts and link targets. A decoded item points into the payload, which has to outlive it.
static int haskind(int kind) { return kind >= TREE_FILE && kind <= TREE_STANDINS; }

// Counts the encoded bytes, or gives 0 for an item that cannot be encoded, chiefly because a
// length would not fit its prefix. A directory with path "a" and no owner, group or stored name
// takes 1 + 2 + 1 + 36 + 1 + 1 + 1 = 43 bytes.
size_t treeitemsize(const treeitem *item, const treepart *parts) {
  if (!haskind(item->kind) || item->pathsize > 0xffff || item->ownersize > 255 ||
      item->groupsize > 255)
    return 0;
  size_t size = 1 + 2 + item->pathsize + COMMONFIXED + 1 + item->ownersize + 1 + item->groupsize;
  switch (item->kind) {
    case TREE_FILE:
      if (item->parts == 0 || item->parts > TREEMAXPARTS || parts == NULL) return 0;
      size += 8 + 4;
      for (uint32_t i = 0; i < item->parts; ++i) {
        if (parts[i].namesize == 0 || parts[i].namesize > 255) return 0;
        // A part is a length byte, its name, and 8 bytes each for offset and size.
        size += 1 + parts[i].namesize + 16;
      }
      break;
    case TREE_DIRECTORY:
      if (item->storednamesize > 255) return 0;
      size += 1 + item->storednamesize;
      break;
    case TREE_SYMLINK:
    case TREE_HARDLINK:
      if (item->targetsize > 0xffff) return 0;
      size += 2 + item->targetsize;
      break;
    case TREE_STANDINS:
      if (item->storednamesize > 255 || item->indexnamesize > 255) return 0;
      size += 1 + item->storednamesize + 1 + item->indexnamesize;
      break;
  }
  return size;
}

// A writer that never runs past its room (the size was counted first).
struct cursor {
  unsigned char *p;
};

static void putnumber(cursor *c, uint64_t value, int bytes) {
  putbig(c->p, value, bytes);
  c->p += bytes;
}

// Writes a length of lengthbytes bytes, then the bytes. The length must fit that width, which
// treeitemsize has assured: 255 for one byte, 0xffff for two.
static void putbytes(cursor *c, const unsigned char *bytes, size_t size, int lengthbytes) {
  putnumber(c, size, lengthbytes);
  // An empty field may have a NULL pointer, which memcpy must not be given.
  if (size != 0) memcpy(c->p, bytes, size);
  c->p += size;
}

size_t treeitemencode(const treeitem *item, const treepart *parts, unsigned char *out,
                      size_t room) {
  size_t size = treeitemsize(item, parts);
  // Nothing has been written yet, so a refused item or too small a room leaves out untouched.
  if (size == 0 || size > room) return 0;
  cursor c = {out};
  putnumber(&c, static_cast<uint64_t>(item->kind), 1);
  putbytes(&c, item->path, item->pathsize, 2);
  putnumber(&c, item->mode, 4);
  // Times go out as their unsigned bit pattern and are cast back on decoding, so times before 1970
  // survive: -1 travels as 64 one bits.
  putnumber(&c, static_cast<uint64_t>(item->mtime), 8);
  putnumber(&c, item->mtimens, 4);
  putnumber(&c, static_cast<uint64_t>(item->atime), 8);
  putnumber(&c, item->atimens, 4);
  putnumber(&c, item->uid, 4);
  putnumber(&c, item->gid, 4);
  putbytes(&c, item->owner, item->ownersize, 1);
  putbytes(&c, item->group, item->groupsize, 1);
  switch (item->kind) {
    case TREE_FILE:
      putnumber(&c, item->size, 8);
      putnumber(&c, item->parts, 4);
      for (uint32_t i = 0; i < item->parts; ++i) {
        putbytes(&c, parts[i].name, parts[i].namesize, 1);
        putnumber(&c, parts[i].offset, 8);
        putnumber(&c, parts[i].size, 8);
      }
      break;
    case TREE_DIRECTORY:
      putbytes(&c, item->storedname, item->storednamesize, 1);
      break;
    case TREE_SYMLINK:
    case TREE_HARDLINK:
      putbytes(&c, item->target, item->targetsize, 2);
      break;
    case TREE_STANDINS:
      putbytes(&c, item->storedname, item->storednamesize, 1);
      putbytes(&c, item->indexname, item->indexnamesize, 1);
      break;
  }
  return size;
}

// A reader that fails once it would run past the payload.
struct reading {
  const unsigned char *p;
  size_t left;
  int bad;
};

// Once bad is set, each later take fails too and gives 0, so a caller may read several fields and
// test bad once.
static uint64_t takenumber(reading *r, int bytes) {
  if (r->bad || r->left < static_cast<size_t>(bytes)) {
    r->bad = 1;
    return 0;
  }
  uint64_t value = getbig(r->p, bytes);
  r->p += bytes;
  r->left -= static_cast<size_t>(bytes);
  return value;
}

// The result points into the payload and is not copied. On failure it is NULL with size 0, also
// when the length was readable but promises more bytes than are left.
static const unsigned char *takebytes(reading *r, int lengthbytes, size_t *size) {
  size_t n = static_cast<size_t>(takenumber(r, lengthbytes));
  *size = 0;
  if (r->bad || r->left < n) {
    r->bad = 1;
    return NULL;
  }
  const unsigned char *bytes = r->p;
  r->p += n;
  r->left -= n;
  *size = n;
  return bytes;
}

// A stored name: one file name, no zero byte or '/'.
static int storednameok(const unsigned char *name, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (name[i] == 0 || name[i] == '/') return 0;
  return 1;
}

// Returns 1 when the layout is wrong; item may then be partly filled and must not be used.
int treeitemdecode(const unsigned char *payload, size_t size, treeitem *item) {
  memset(item, 0, sizeof *item);
  reading r = {payload, size, 0};
  item->kind = static_cast<int>(takenumber(&r, 1));
  item->path = takebytes(&r, 2, &item->pathsize);
  item->mode = static_cast<uint32_t>(takenumber(&r, 4));
  item->mtime = static_cast<int64_t>(takenumber(&r, 8));
  item->mtimens = static_cast<uint32_t>(takenumber(&r, 4));
  item->atime = static_cast<int64_t>(takenumber(&r, 8));
  item->atimens = static_cast<uint32_t>(takenumber(&r, 4));
  item->uid = static_cast<uint32_t>(takenumber(&r, 4));
  item->gid = static_cast<uint32_t>(takenumber(&r, 4));
  item->owner = takebytes(&r, 1, &item->ownersize);
  item->group = takebytes(&r, 1, &item->groupsize);
  // One test covers all the common fields above; the kind must be known before the rest can be
  // read.
  if (r.bad || !haskind(item->kind)) return 1;
  switch (item->kind) {
    case TREE_FILE: {
      item->size = takenumber(&r, 8);
      item->parts = static_cast<uint32_t>(takenumber(&r, 4));
      if (r.bad || item->parts == 0 || item->parts > TREEMAXPARTS) return 1;
      item->partbytes = r.p;
      // The parts are walked here only to check them and find where they end; treepartat reads
      // them again from partbytes. A false count stops at the first part that is missing.
      for (uint32_t i = 0; i < item->parts; ++i) {
        size_t namesize;
        const unsigned char *name = takebytes(&r, 1, &namesize);
        takenumber(&r, 8);
        takenumber(&r, 8);
        if (r.bad || namesize == 0 || !storednameok(name, namesize)) return 1;
      }
      item->partbytessize = static_cast<size_t>(r.p - item->partbytes);
      break;
    }
    case TREE_DIRECTORY:
      item->storedname = takebytes(&r, 1, &item->storednamesize);
      break;
    case TREE_SYMLINK:
    case TREE_HARDLINK:
      item->target = takebytes(&r, 2, &item->targetsize);
      break;
    case TREE_STANDINS:
      item->storedname = takebytes(&r, 1, &item->storednamesize);
      item->indexname = takebytes(&r, 1, &item->indexnamesize);
      if (!r.bad && item->indexnamesize == 0) return 1;
      break;
  }
  // Bytes left over are refused as well, so the payload must be exactly one item.
  if (r.bad || r.left != 0) return 1;
  if (item->storednamesize != 0 && !storednameok(item->storedname, item->storednamesize))
    return 1;
  if (item->indexnamesize != 0 && !storednameok(item->indexname, item->indexnamesize)) return 1;
  return 0;
}

// Gives part index, its name pointing into the item's bytes. An index past the end returns 1 and
// leaves part as it was.
int treepartat(const treeitem *item, uint32_t index, treepart *part) {
  if (item->kind != TREE_FILE || index >= item->parts) return 1;
  // Parts are read in order each time: a file has few of them.
  reading r = {item->partbytes, item->partbytessize, 0};
  // The loop needs no bound of its own: it ends at index, or when the bytes run out.
  for (uint32_t i = 0;; ++i) {
    part->name = takebytes(&r, 1, &part->namesize);
    part->offset = takenumber(&r, 8);
    part->size = takenumber(&r, 8);
    if (r.bad) return 1;
    if (i == index) return 0;
  }
}

// Accepts only a relative path whose components are neither empty, "." nor "..", so joining it
// below a directory cannot climb out by its names.
int treepathcheck(const unsigned char *path, size_t size) {
  if (size == 0 || size > TREEMAXPATH || path[0] == '/') return 1;
  size_t start = 0;
  // i goes one past the last byte so that the end closes the last component as a '/' would. For
  // "a/" it closes one of length 0 at i = 2, and the path is refused.
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && path[i] == 0) return 1;
    if (i == size || path[i] == '/') {
      size_t n = i - start;
      if (n == 0) return 1;
      if (n == 1 && path[start] == '.') return 1;
      if (n == 2 && path[start] == '.' && path[start + 1] == '.') return 1;
      start = i + 1;
    }
  }
  return 0;
}

// Returns the first fault found, in the order path, mode, times, then what the kind needs. A
// file's parts are read through treepartat, so partbytes must be set, as treeitemdecode does.
int treeitemcheck(const treeitem *item) {
  if (treepathcheck(item->path, item->pathsize) != 0) return TREEITEM_BADPATH;
  if ((item->mode & ~TREEMODEBITS) != 0) return TREEITEM_BADMODE;
  if (item->mtimens >= 1000000000u || item->atimens >= 1000000000u) return TREEITEM_BADTIME;
  switch (item->kind) {
    case TREE_FILE: {
      uint64_t next = 0;
      for (uint32_t i = 0; i < item->parts; ++i) {
        treepart part;
        // Each part must start where the one before ended. next never exceeds item->size, so the
        // subtraction cannot wrap, whereas next + part.size could. With size 10, parts at 0 of 4
        // and at 4 of 6 take next to 4 and 10; a second part at 5 would leave a gap.
        if (treepartat(item, i, &part) != 0 || part.offset != next ||
            part.size > item->size - next)
          return TREEITEM_BADPARTS;
        next += part.size;
      }
      if (next != item->size) return TREEITEM_BADPARTS;
      break;
    }
    case TREE_SYMLINK:
      // A symlink's target may be absolute or hold "..", unlike a hard link's, which must itself
      // be a path below the tree.
      if (item->targetsize == 0 || item->targetsize > TREEMAXTARGET ||
          memchr(item->target, 0, item->targetsize) != NULL)
        return TREEITEM_BADTARGET;
      break;
    case TREE_HARDLINK:
      if (treepathcheck(item->target, item->targetsize) != 0) return TREEITEM_BADTARGET;
      break;
  }
  return TREEITEM_SOUND;
}

const char *treeitemreason(int check) {
  switch (check) {
    case TREEITEM_SOUND: return "sound";
    case TREEITEM_BADPATH: return "its path is not a path below the tree";
    case TREEITEM_BADMODE: return "its mode has bits beyond 07777";
    case TREEITEM_BADTIME: return "its time has a nanosecond count of a second or more";
    case TREEITEM_BADPARTS: return "its parts overlap, leave a gap or do not make its size";
    // Also the answer for a value that is none of the above.
    default: return "its link target is empty or not a path below the tree";
  }
}
