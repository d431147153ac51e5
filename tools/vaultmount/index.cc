#include "tools/vaultmount/index.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/paths.h"
#include "format/header.h"
#include "format/manifest.h"
#include "format/piececheck.h"
#include "format/treeitem.h"
#include "tools/vaultls/listing.h"

// The longest name a host directory entry can hold.
#define HOSTNAMEMAX 255

int64_t stampseconds(FDATE date, FTIME time, int64_t fallback) {
  // February is given 29 days here; the test below rejects the 29th outside leap years, so
  // 2100-02-29 yields the fallback.
  static const int monthdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (date.day == 0 && date.month == 0 && date.year == 0 && time.hours == 0 &&
      time.minutes == 0 && time.twosecs == 0) {
    return fallback;
  }
  int year = 1980 + date.year;
  int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > monthdays[date.month - 1] || (date.month == 2 && date.day == 29 && !leap) ||
      time.hours > 23 || time.minutes > 59 || time.twosecs > 29) {
    return fallback;
  }
  struct tm local;
  memset(&local, 0, sizeof local);
  local.tm_year = year - 1900;
  local.tm_mon = date.month - 1;
  local.tm_mday = date.day;
  local.tm_hour = time.hours;
  local.tm_min = time.minutes;
  // Seconds are recorded in steps of two: 29, the highest accepted, becomes 58.
  local.tm_sec = 2 * time.twosecs;
  // A negative value leaves it to mktime to work out whether daylight saving time applied on that
  // local date.
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  return t == (time_t)-1 ? fallback : (int64_t)t;
}

namespace {

// What the visitor builds up while the listing runs.
struct indexbuild {
  mountindex *index;
  const cipherbinding *binding;
  const char *crypteddir;
  const manifest *sealed;
  unsigned char *piece;  // MANIFESTPIECE bytes: an entry's first piece
  std::vector<mountnode> nodes;
  std::vector<char> names;
  // Every path made so far ('/' between components) and its node.
  std::unordered_map<std::string, uint32_t> paths;
  // With the manifest's items: each item's node (NONODE: not shown), and
  // the parts of the files in several.
  bool items = false;
  std::vector<uint32_t> itemnode;
  std::vector<mountpart> parts;
  // Stamps converted already: many entries share them.
  uint32_t lastkey = 0;
  int64_t lastseconds = 0;
  // Needed because a pair of zero stamps gives key 0, which equals the initial lastkey; without
  // this flag the first such entry would get 0 seconds instead of the mount time.
  bool haslast = false;
};

uint32_t addname(indexbuild *b, const char *name, size_t length) {
  size_t at = b->names.size();
  b->names.insert(b->names.end(), name, name + length);
  b->names.push_back('\0');
  return (uint32_t)at;
}

uint32_t addnode(indexbuild *b, uint32_t parent, const char *name, size_t length) {
  mountnode node;
  memset(&node, 0, sizeof node);
  node.parent = parent;
  node.name = addname(b, name, length);
  node.entry = NONODE;
  node.directory = 1;
  node.written = node.accessed = b->index->mounted;
  node.links = 1;
  node.linkto = NONODE;
  b->nodes.push_back(node);
  return (uint32_t)(b->nodes.size() - 1);
}

// Packs the date into the upper and the time into the lower 16 bits of one key, and converts only
// when it differs from the previous key. Fallback results can be kept too, since the mount time is
// fixed during the build.
int64_t convert(indexbuild *b, FDATE date, FTIME time) {
  uint16_t d, t;
  memcpy(&d, &date, sizeof d);
  memcpy(&t, &time, sizeof t);
  uint32_t key = ((uint32_t)d << 16) | t;
  if (!b->haslast || key != b->lastkey) {
    b->lastseconds = stampseconds(date, time, b->index->mounted);
    b->lastkey = key;
    b->haslast = true;
  }
  return b->lastseconds;
}

// Gives node the entry's own record.
void adopt(indexbuild *b, uint32_t id, const char *foundname, const listedentry *entry) {
  uint32_t found = addname(b, foundname, strlen(foundname));
  mountnode &node = b->nodes[id];
  node.entry = found;
  node.directory = (entry->status.attrFile & FILE_DIRECTORY) != 0;
  node.readonly = !node.directory && (entry->status.attrFile & FILE_READONLY) != 0;
  node.size = node.directory ? 0 : entry->status.cbFile;
  node.truncated = !node.directory && (entry->flags & LISTED_TRUNCATED) != 0;
  node.written = convert(b, entry->status.fdateLastWrite, entry->status.ftimeLastWrite);
  node.accessed = convert(b, entry->status.fdateLastAccess, entry->status.ftimeLastAccess);
}

// The components of a listed path: "" and "." are passed over (the host
// resolves "a//./b" as "a/b"). False when one is too long for a host name.
bool components(const char *path, std::vector<std::pair<const char *, size_t>> *parts) {
  parts->clear();
  const char *p = path;
  while (*p != '\0') {
    const char *end = p;
    while (*end != '\0' && *end != '/') end++;
    size_t length = (size_t)(end - p);
    if (length > HOSTNAMEMAX) return false;
    if (length > 0 && !(length == 1 && p[0] == '.')) parts->emplace_back(p, length);
    // Steps over one slash only, so "a//b" gives an empty component at the second slash, which the
    // length test above drops.
    p = *end == '/' ? end + 1 : end;
  }
  return true;
}

// Results of checkfirst.
enum { FIRST_MATCHES, FIRST_DIFFERS, FIRST_NOMEMORY };

// The entry file foundname against the manifest's entry at position: its
// size on disk is the stored size listed, its first piece matches its tag,
// and the header in that piece deciphers to what the listing handed over
// (so that a file changed between the listing's read and this one is not
// shown with the listing's header).
int checkfirst(indexbuild *b, const char *foundname, size_t position,
               const listedentry *entry) {
  manifestentry listed;
  manifestentryat(b->sealed, position, &listed);
  const uint64_t headersize = (uint64_t)b->binding->headersize;
  if (listed.storedsize < headersize) return FIRST_DIFFERS;
  char *path = joinpath(b->crypteddir, foundname);
  if (path == NULL) return FIRST_NOMEMORY;
  HFILE file = 0;
  APIRET rc = openuntouched(path, &file);
  free(path);
  if (rc != NO_ERROR) return FIRST_DIFFERS;
  const ULONG length =
      (ULONG)(listed.storedsize < MANIFESTPIECE ? listed.storedsize : MANIFESTPIECE);
  LONGLONG size = -1, reached = -1;
  ULONG got = 0;
  int result = FIRST_DIFFERS;
  if (DosSetFilePtrL(file, 0, FILE_END, &size) == NO_ERROR &&
      size == (LONGLONG)listed.storedsize &&
      DosSetFilePtrL(file, 0, FILE_BEGIN, &reached) == NO_ERROR && reached == 0 &&
      DosRead(file, b->piece, length, &got) == NO_ERROR && got == length) {
    int check = piececheckone(b->sealed, position, 0, b->piece, length);
    if (check == PIECE_NOMEMORY) {
      result = FIRST_NOMEMORY;
    } else if (check == PIECE_MATCHES) {
      char name[NAMEBUFSIZE];
      FILESTATUS3 record, status;
      if (decipherheader(b->piece, name, &record, b->binding) == 0) {
        name[NAMEFIELDSIZE] = '\0';
        for (size_t i = 0; i < sizeof name; i++) {
          if (name[i] == '\\') name[i] = '/';
        }
        copystatus(&record, &status);
        if (memcmp(name, entry->path, sizeof name) == 0 &&
            memcmp(&status, &entry->status, sizeof status) == 0) {
          result = FIRST_MATCHES;
        }
      }
    }
  }
  DosClose(file);
  return result;
}

// An entry an item names: a part of a file item's node, once it matches
// the manifest and records that part's size; nothing of it is shown from
// its header. 0, or 1 when memory ran short.
int takeitementry(indexbuild *b, size_t item, uint32_t part, const char *foundname,
                  const listedentry *entry) {
  mountindex *index = b->index;
  size_t position = 0;
  if (manifestfind(b->sealed, foundname, strlen(foundname), &position) != 0) return 0;
  index->listedseen++;
  const uint32_t id = b->itemnode[item];
  // The stand-ins' directory and index, an item not shown, a directory's
  // own entry: the items say all that is shown.
  if (id == NONODE || b->nodes[id].directory || b->nodes[id].symlink ||
      b->nodes[id].linkto != NONODE) {
    return 0;
  }
  int first = checkfirst(b, foundname, position, entry);
  if (first == FIRST_NOMEMORY) return 1;
  mountnode &node = b->nodes[id];
  const uint64_t size = node.partcount != 0 ? b->parts[node.parts + part].size : node.size;
  // Of a file in several parts each is read as stored: it must hold all
  // its bytes.
  if (first != FIRST_MATCHES || (entry->status.attrFile & FILE_DIRECTORY) ||
      entry->status.cbFile != size ||
      (node.partcount != 0 && (entry->flags & LISTED_TRUNCATED))) {
    index->unmatched++;
    return 0;
  }
  uint32_t found = addname(b, foundname, strlen(foundname));
  if (node.partcount != 0) {
    b->parts[node.parts + part].entry = found;
  } else {
    b->nodes[id].entry = found;
    b->nodes[id].truncated = (entry->flags & LISTED_TRUNCATED) != 0;
  }
  return 0;
}

int visitentry(void *arg, const char *foundname, const listedentry *entry) {
  indexbuild *b = (indexbuild *)arg;
  mountindex *index = b->index;
  if (b->items) {
    size_t item = 0;
    uint32_t part = 0;
    if (manifestitemofentry(b->sealed, foundname, strlen(foundname), &item, &part) == 0) {
      try {
        return takeitementry(b, item, part, foundname, entry);
      } catch (const std::bad_alloc &) {
        return 1;
      }
    }
  }
  if (b->sealed != NULL) {
    size_t position = 0;
    if (manifestfind(b->sealed, foundname, strlen(foundname), &position) != 0) {
      index->unlisted++;
      return 0;
    }
    index->listedseen++;
    int first = checkfirst(b, foundname, position, entry);
    if (first == FIRST_NOMEMORY) return 1;
    if (first != FIRST_MATCHES) {
      index->unmatched++;
      return 0;
    }
  }
  try {
    std::vector<std::pair<const char *, size_t>> parts;
    if ((entry->flags & LISTED_UNSAFE) || !components(entry->path, &parts) ||
        parts.empty()) {
      index->unsafe++;
      return 0;
    }
    std::string key;
    uint32_t parent = 0;
    for (size_t i = 0; i < parts.size(); i++) {
      if (i > 0) key += '/';
      key.append(parts[i].first, parts[i].second);
      auto found = b->paths.find(key);
      bool last = i + 1 == parts.size();
      if (found != b->paths.end()) {
        mountnode &node = b->nodes[found->second];
        // A file where this path needs a directory, or a path that has its
        // entry already: the earlier entry wins.
        if (!node.directory || (last && (node.entry != NONODE || node.itemized ||
                                         !(entry->status.attrFile & FILE_DIRECTORY)))) {
          index->clashes++;
          return 0;
        }
        parent = found->second;
        if (last) adopt(b, parent, foundname, entry);
        continue;
      }
      uint32_t id = addnode(b, parent, parts[i].first, parts[i].second);
      b->paths.emplace(key, id);
      if (last) adopt(b, id, foundname, entry);
      parent = id;
    }
    if (b->names.size() > UINT32_MAX / 2 || b->nodes.size() > UINT32_MAX / 2) return 1;
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

// The node of every item sound for a restore, at its real path, with the
// item's attributes; the levels between made directories with the mount
// time. Of two items (or an item and a node made for an earlier one's
// path) that need one path, the first wins. The entries of files are found
// by the listing after. Throws std::bad_alloc.
void additems(indexbuild *b) {
  mountindex *index = b->index;
  const size_t count = manifestitemcount(b->sealed);
  b->itemnode.assign(count, NONODE);
  std::vector<std::pair<uint32_t, std::string>> hardlinks;
  std::vector<std::pair<const char *, size_t>> parts;
  for (size_t i = 0; i < count; i++) {
    treeitem item;
    manifestitemat(b->sealed, i, &item);
    if (item.kind == TREE_STANDINS) continue;
    const std::string path((const char *)item.path, item.pathsize);
    if (treeitemcheck(&item) != TREEITEM_SOUND || !components(path.c_str(), &parts) ||
        parts.empty()) {
      index->unsafe++;
      continue;
    }
    std::string key;
    uint32_t parent = 0;
    uint32_t id = NONODE;
    bool clash = false;
    for (size_t k = 0; k < parts.size() && !clash; k++) {
      if (k > 0) key += '/';
      key.append(parts[k].first, parts[k].second);
      const bool last = k + 1 == parts.size();
      auto found = b->paths.find(key);
      if (found == b->paths.end()) {
        parent = addnode(b, parent, parts[k].first, parts[k].second);
        b->paths.emplace(key, parent);
        if (last) id = parent;
        continue;
      }
      const mountnode &node = b->nodes[found->second];
      // Only a directory made for an earlier item's path takes a
      // directory item's attributes.
      if (!node.directory || (last && (node.itemized || item.kind != TREE_DIRECTORY))) {
        clash = true;
      }
      parent = found->second;
      if (last) id = parent;
    }
    if (clash) {
      index->clashes++;
      continue;
    }
    mountnode &node = b->nodes[id];
    node.itemized = 1;
    node.directory = item.kind == TREE_DIRECTORY;
    node.mode = item.mode;
    node.uid = item.uid;
    node.gid = item.gid;
    node.written = item.mtime;
    node.writtenns = item.mtimens;
    node.accessed = item.atime;
    node.accessedns = item.atimens;
    if (item.kind == TREE_FILE) {
      node.size = item.size;
      node.readonly = (item.mode & 0222) == 0;
      if (item.parts > 1) {
        node.parts = (uint32_t)b->parts.size();
        node.partcount = item.parts;
        for (uint32_t k = 0; k < item.parts; k++) {
          treepart part;
          treepartat(&item, k, &part);
          // A part an entry cannot hold is never found whole.
          mountpart shown = {NONODE, part.size <= UINT32_MAX ? (uint32_t)part.size : 0,
                             part.offset};
          b->parts.push_back(shown);
        }
      }
    } else if (item.kind == TREE_SYMLINK) {
      node.symlink = 1;
      node.target = addname(b, (const char *)item.target, item.targetsize);
      node.size = item.targetsize;
    } else if (item.kind == TREE_HARDLINK) {
      hardlinks.emplace_back(id, std::string((const char *)item.target, item.targetsize));
    }
    b->itemnode[i] = id;
  }
  // A hard link is the node of the file item it names, found by its path.
  for (const auto &[id, target] : hardlinks) {
    auto found = b->paths.find(target);
    mountnode *file = found != b->paths.end() ? &b->nodes[found->second] : NULL;
    if (file == NULL || !file->itemized || file->directory || file->symlink ||
        file->linkto != NONODE) {
      b->nodes[id].gone = 1;
      index->clashes++;
      continue;
    }
    b->nodes[id].linkto = found->second;
    file->links++;
  }
  b->parts.shrink_to_fit();
}

// After the listing: a file item is shown only when every entry of it was
// found and matched, and its hard links only when it is.
void settleitems(indexbuild *b) {
  for (mountnode &node : b->nodes) {
    if (!node.itemized || node.directory || node.symlink || node.linkto != NONODE) continue;
    bool whole = node.partcount != 0 || node.entry != NONODE;
    for (uint32_t k = 0; k < node.partcount; k++) {
      if (b->parts[node.parts + k].entry == NONODE) whole = false;
    }
    if (!whole) node.gone = 1;
  }
  for (mountnode &node : b->nodes) {
    if (node.linkto != NONODE && b->nodes[node.linkto].gone) node.gone = 1;
  }
}

// Lays out each node's children side by side, sorted by name.
int linkchildren(indexbuild *b) {
  mountindex *index = b->index;
  uint32_t count = (uint32_t)b->nodes.size();
  index->children = (uint32_t *)malloc(count * sizeof *index->children);
  if (index->children == NULL) return 1;
  mountnode *nodes = b->nodes.data();
  for (uint32_t i = 1; i < count; i++) {
    if (!nodes[i].gone) nodes[nodes[i].parent].childcount++;
  }
  uint32_t next = 0;
  for (uint32_t i = 0; i < count; i++) {
    nodes[i].children = next;
    next += nodes[i].childcount;
    nodes[i].childcount = 0;
  }
  for (uint32_t i = 1; i < count; i++) {
    if (nodes[i].gone) continue;
    mountnode &parent = nodes[nodes[i].parent];
    index->children[parent.children + parent.childcount++] = i;
    if (nodes[i].directory) parent.subdirs++;
  }
  const char *names = b->names.data();
  for (uint32_t i = 0; i < count; i++) {
    uint32_t *first = index->children + nodes[i].children;
    std::sort(first, first + nodes[i].childcount, [&](uint32_t x, uint32_t y) {
      return strcmp(names + nodes[x].name, names + nodes[y].name) < 0;
    });
  }
  return 0;
}

}  // namespace

int buildindex(const cipherbinding *binding, const char *crypteddir, const manifest *sealed,
               mountindex *index) {
  memset(index, 0, sizeof *index);
  index->mounted = (int64_t)time(NULL);
  int result = 1;
  unsigned char *piece = NULL;
  if (sealed != NULL) {
    piece = (unsigned char *)malloc(MANIFESTPIECE);
    if (piece == NULL) return 1;
  }
  try {
    indexbuild build;
    build.index = index;
    build.binding = binding;
    build.crypteddir = crypteddir;
    build.sealed = sealed;
    build.piece = piece;
    addnode(&build, 0, "", 0);
    build.items = sealed != NULL && manifestitemcount(sealed) > 0;
    if (build.items) additems(&build);
    vaultlisting counts;
    memset(&counts, 0, sizeof counts);
    result = visitvault(binding, crypteddir, &counts, visitentry, &build);
    if (build.items) settleitems(&build);
    build.paths.clear();
    index->hidden = counts.hidden;
    index->undeciphered = counts.undeciphered;
    if (result == 0) result = linkchildren(&build);
    if (result == 0 && !build.parts.empty()) {
      index->partcount = (uint32_t)build.parts.size();
      index->parts = (mountpart *)malloc(build.parts.size() * sizeof *index->parts);
      if (index->parts == NULL) {
        result = 1;
      } else {
        memcpy(index->parts, build.parts.data(), build.parts.size() * sizeof *index->parts);
      }
    }
    if (result == 0) {
      index->count = (uint32_t)build.nodes.size();
      index->nodes = (mountnode *)malloc(index->count * sizeof *index->nodes);
      index->namesize = build.names.size();
      index->names = (char *)malloc(index->namesize);
      result = index->nodes == NULL || index->names == NULL;
    }
    if (result == 0) {
      memcpy(index->nodes, build.nodes.data(), index->count * sizeof *index->nodes);
      memcpy(index->names, build.names.data(), index->namesize);
      for (uint32_t i = 0; i < index->count; i++) {
        const mountnode &node = index->nodes[i];
        if (node.directory || node.gone || node.symlink || node.linkto != NONODE) continue;
        index->bytes += node.size;
        if (node.truncated) index->truncated++;
      }
    }
  } catch (const std::bad_alloc &) {
    result = 1;
  }
  free(piece);
  if (result != 0) freeindex(index);
  return result;
}

void freeindex(mountindex *index) {
  free(index->nodes);
  free(index->children);
  free(index->names);
  free(index->parts);
  index->parts = NULL;
  index->partcount = 0;
  index->nodes = NULL;
  index->children = NULL;
  index->names = NULL;
  index->count = 0;
}

// Binary search over the half-open range low to high. Among "a", "c", "d", looking for "b" tries
// "c", then "a", and ends with low and high both 1. A node without children gives NONODE at once.
uint32_t findchild(const mountindex *index, uint32_t parent, const char *name) {
  const mountnode &node = index->nodes[parent];
  const uint32_t *first = index->children + node.children;
  uint32_t low = 0, high = node.childcount;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    int order = strcmp(nodename(index, first[middle]), name);
    if (order == 0) return first[middle];
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return NONODE;
}
