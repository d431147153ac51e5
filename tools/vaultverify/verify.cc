#include "tools/vaultverify/verify.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/components.h"
#include "base/pathmatch.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "format/entries.h"
#include "format/header.h"
#include "format/manifest.h"
#include "format/manifestreader.h"
#include "format/piececheck.h"
#include "format/treeitem.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "tools/vaultls/listing.h"
#include "tools/vaultverify/itemcompare.h"
#include "tools/vaultverify/treecompare.h"

// Bytes read, deciphered and compared at a time: whole chunks.
#define BATCHBYTES ((uint64_t)BATCHCHUNKS * CHUNKSIZE)

namespace {

// One hidden file whose header deciphered.
struct vaultitem {
  std::string stored;  // its name in the crypted data directory
  std::string key;     // its path, '/' between components (empty and "."
                       // ones left out); as recorded for an unsafe one
  FILESTATUS3 status;  // as recorded (copystatus)
  int unsafe;
  int directory;
  // With the manifest's tree items: the item the entry is compared as (its
  // key then the item's real path), or SIZE_MAX; notree for an entry whose
  // bytes alone are checked (the stand-ins' directory and index, a part of
  // a file in several, an unsound item's), the tree compared by its item.
  size_t tree = SIZE_MAX;
  int notree = 0;
  // A part of a file in several: the item, where its bytes lie in the file
  // (at the item's path, partpath), and whether it is the last.
  size_t partof = SIZE_MAX;
  uint64_t partoffset = 0;
  int partlast = 0;
  std::string partpath;
};

// What an entry file's bytes came to.
enum {
  DATA_WHOLE,
  DATA_TRUNCATED,    // shorter than its record (or than packed) calls for
  DATA_CORRUPT,      // a piece is not as packed
  DATA_UNREADABLE,   // a read failed
  DATA_TREEFAILED,   // the tree's file could not be read
  DATA_NOMEMORY,
  DATA_UNSAFE,       // a path a restore refuses
};

struct verifier {
  const cipherbinding *binding;
  const verifysetup *setup;
  eventlist *events;
  verifytotals *totals;
  manifest *sealed;  // vault.manifest, opened; NULL when none
  HCONFINE decoded = 0;  // the restored tree, confined; 0 when none
  std::vector<vaultitem> items;
  std::vector<std::string> undeciphered;  // stored names
  // With tree items: those an entry is compared as.
  bool treeitems = false;
  std::vector<char> covered;
  std::vector<char> partdiffers;  // a part's bytes are not the tree file's
};

// The path as components joined with '/'.
std::string keyof(const char *path) {
  std::string key;
  size_t at = 0;
  pathcomponent c;
  while (nextcomponent(path, &at, &c)) {
    if (!key.empty()) key += '/';
    key.append(c.text, c.length);
  }
  return key;
}

// An item's path in the tree as the host takes it literally ('/' between
// components, a '\\' part of a name), malloc'd; NULL when memory is short.
char *itempath(const char *tree, const char *path) { return formattext("%s/%s", tree, path); }

// The tree's path of an entry: an item's taken literally, else as the
// entry's path is.
char *entrytreepath(const verifier *v, const vaultitem *item) {
  return item->tree != SIZE_MAX ? itempath(v->setup->tree, item->key.c_str())
                                : joinpath(v->setup->tree, item->key.c_str());
}

// The listing's visitor: one item a hidden file whose header deciphered.
int collectitem(void *arg, const char *foundname, const listedentry *entry) {
  verifier *v = (verifier *)arg;
  vaultitem item;
  item.stored = foundname;
  item.status = entry->status;
  item.unsafe = (entry->flags & LISTED_UNSAFE) != 0;
  item.directory = (item.status.attrFile & FILE_DIRECTORY) != 0;
  item.key = item.unsafe ? std::string(entry->path) : keyof(entry->path);
  size_t index = 0;
  uint32_t part = 0;
  if (v->treeitems &&
      manifestitemofentry(v->sealed, foundname, strlen(foundname), &index, &part) == 0) {
    treeitem t;
    manifestitemat(v->sealed, index, &t);
    if (t.kind == TREE_STANDINS || treeitemcheck(&t) != TREEITEM_SOUND ||
        (t.kind == TREE_FILE && t.parts > 1) ||
        (t.kind == TREE_DIRECTORY) != (item.directory != 0)) {
      item.notree = 1;
      treepart p;
      if (t.kind == TREE_FILE && t.parts > 1 && treeitemcheck(&t) == TREEITEM_SOUND &&
          !item.directory && treepartat(&t, part, &p) == 0 && p.size == item.status.cbFile) {
        item.partof = index;
        item.partoffset = p.offset;
        item.partlast = p.offset + p.size == t.size;
        item.partpath.assign((const char *)t.path, t.pathsize);
      }
    } else {
      // A restore makes it at the item's path, whatever its header says.
      item.key.assign((const char *)t.path, t.pathsize);
      item.unsafe = 0;
      item.tree = index;
      v->covered[index] = 1;
    }
  }
  v->items.push_back(item);
  return 0;
}

// The header of every hidden file, read by the listing's readers and
// deciphered on this thread; then the names of those that are no entry.
int listitems(verifier *v) {
  vaultlisting listing;
  memset(&listing, 0, sizeof listing);
  int result = visitvault(v->binding, v->setup->crypteddir, &listing, collectitem, v);
  v->totals->hidden = listing.hidden;
  v->totals->deciphered = listing.hidden - listing.undeciphered;
  if (result != 0 || listing.undeciphered == 0) return result;
  std::vector<std::string> entries;
  for (const vaultitem &item : v->items) entries.push_back(item.stored);
  std::sort(entries.begin(), entries.end());
  char *pattern = joinpath(v->setup->crypteddir, "*");
  if (pattern == NULL) return 1;
  entrylisting names;
  beginentries(&names, pattern, ENTRYMASK | FILE_NAMESONLY | FILE_NOACCESSTIME);
  const char *name;
  while ((name = nextentry(&names)) != NULL) {
    if (!std::binary_search(entries.begin(), entries.end(), std::string(name))) {
      v->undeciphered.push_back(name);
    }
  }
  endentries(&names);
  free(pattern);
  return 0;
}

// The tag check of one entry file's bytes, fed as they are read: *result
// becomes DATA_CORRUPT or DATA_TRUNCATED (with the reason) when they are
// not as packed.
int pieceresult(piececheck *check, char *reason, size_t size) {
  int rc = piececheckend(check);
  if (rc == PIECE_MISMATCH) {
    snprintf(reason, size, "corrupt: piece %llu is not as vault.manifest records it",
             (unsigned long long)check->badpiece);
    return DATA_CORRUPT;
  }
  if (rc == PIECE_SHORT) {
    snprintf(reason, size, "truncated: %llu bytes of the %llu vault.manifest records",
             (unsigned long long)check->fed, (unsigned long long)check->entry.storedsize);
    return DATA_TRUNCATED;
  }
  if (rc == PIECE_EXTRA) {
    snprintf(reason, size, "corrupt: longer than the %llu bytes vault.manifest records",
             (unsigned long long)check->entry.storedsize);
    return DATA_CORRUPT;
  }
  return rc == PIECE_MATCHES ? DATA_WHOLE : DATA_NOMEMORY;
}

// Reads up to size bytes of an open file: fewer only at its end (DosRead
// reads on until it has them all or meets the end, so one call does it,
// and no read is spent to see an end it has already met). NO_ERROR or the
// read's code.
APIRET readfully(HFILE file, unsigned char *into, ULONG size, ULONG *got) {
  return DosRead(file, into, size, got);
}

// One batch of a streamed entry as read: the whole blocks of its data and
// the tree's bytes at the same place.
struct batchread {
  copybuffers buffers;
  unsigned char *tree;  // BATCHBYTES + 1
  ULONG got, treehave;
  APIRET rc, treerc;
};

// The batch at offset: length bytes of data, and of the tree's file one
// more for the last batch (a file that grew since it was looked at shows).
void readbatch(const cipherbinding *binding, HFILE entry, HFILE tree, uint64_t offset,
               uint64_t length, int last, batchread *b) {
  b->rc = readblocks(entry, offset, length, binding, b->buffers.stored, &b->got);
  b->treehave = 0;
  b->treerc = NO_ERROR;
  if (tree != 0) b->treerc = readfully(tree, b->tree, (ULONG)length + (last ? 1 : 0), &b->treehave);
}

// Batches read ahead of the deciphering thread by a reader of their own.
#define AHEAD 4u

struct batchring {
  std::mutex lock;
  std::condition_variable filled, emptied;
  batchread slots[AHEAD];
  size_t produced = 0, consumed = 0;
  int stopping = 0;
};

void readahead(batchring *r, const cipherbinding *binding, HFILE entry, HFILE tree,
               uint64_t total, int ends) {
  size_t k = 0;
  for (uint64_t offset = 0; offset < total; offset += BATCHBYTES, k++) {
    {
      std::unique_lock<std::mutex> hold(r->lock);
      r->emptied.wait(hold, [&] { return r->stopping || k < r->consumed + AHEAD; });
      if (r->stopping) return;
    }
    const uint64_t length = std::min(BATCHBYTES, total - offset);
    readbatch(binding, entry, tree, offset, length, ends && offset + length == total,
              &r->slots[k % AHEAD]);
    std::lock_guard<std::mutex> guard(r->lock);
    r->produced = k + 1;
    r->filled.notify_one();
  }
}

void freering(batchring *r) {
  for (batchread &b : r->slots) {
    free(b.buffers.stored);
    free(b.tree);
  }
}

int allocring(const cipherbinding *binding, batchring *r) {
  const uint64_t blocksize = (uint64_t)binding->blocksize;
  int failed = 0;
  for (batchread &b : r->slots) {
    b.buffers.stored = NULL;
    b.tree = (unsigned char *)malloc(BATCHBYTES + 1);
    if (allocbuffers(&b.buffers, blocksize, BATCHBYTES, CHUNKSIZE % blocksize == 0) != 0 ||
        b.tree == NULL) {
      failed = 1;
    }
  }
  return failed;
}

// Deciphers the entry's data area to its recorded size, chunk by chunk as
// a restore does, and compares it with the tree's file (when one is
// given; *differs set when a byte differs or the file ends elsewhere). A
// reader reads the batches ahead, the entry's and the tree's; without a
// thread for it they are read here, one after the other.
int checkdata(const verifier *v, const vaultitem *item, LONGLONG size, HFILE entry, HFILE tree,
              int *differs, char *reason, size_t reasonsize) {
  // The tree's file ends where the data does, but for a part before a
  // file's last.
  const int ends = item->partof == SIZE_MAX || item->partlast;
  const uint64_t total = item->status.cbFile;
  const uint64_t headersize = (uint64_t)v->binding->headersize;
  if (size < 0 || (uint64_t)size < headersize + total) {
    snprintf(reason, reasonsize, "truncated: %llu of the %llu data bytes recorded",
             size < 0 || (uint64_t)size < headersize
                 ? 0ull
                 : (unsigned long long)((uint64_t)size - headersize),
             (unsigned long long)total);
    return DATA_TRUNCATED;
  }
  batchring ring;
  if (allocring(v->binding, &ring) != 0) {
    freering(&ring);
    return DATA_NOMEMORY;
  }
  std::thread reader;
  try {
    reader = std::thread(readahead, &ring, v->binding, entry, tree, total, ends);
  } catch (...) {
    // No thread to be had: the batches are read here.
  }
  const int ahead = reader.joinable();
  int result = DATA_WHOLE;
  size_t k = 0;
  for (uint64_t offset = 0; result == DATA_WHOLE && offset < total; offset += BATCHBYTES, k++) {
    const uint64_t length = std::min(BATCHBYTES, total - offset);
    const int last = offset + length == total;
    batchread *b = &ring.slots[k % AHEAD];
    if (ahead) {
      std::unique_lock<std::mutex> hold(ring.lock);
      ring.filled.wait(hold, [&] { return ring.produced > k; });
    } else {
      readbatch(v->binding, entry, tree, offset, length, ends && last, b);
    }
    unsigned char *plain = NULL;
    ULONG placed = 0, whole = 0;
    decipherpieces(b->buffers.stored, b->got, b->rc, offset, length, v->binding, &b->buffers,
                   &plain, &placed, &whole);
    if (whole != length) {
      snprintf(reason, reasonsize, "%s at data byte %llu",
               b->rc != NO_ERROR ? "unreadable: a read failed" : "truncated: it ends",
               (unsigned long long)(offset + whole));
      result = b->rc != NO_ERROR ? DATA_UNREADABLE : DATA_TRUNCATED;
    } else {
      progressbytes(length);
      if (tree != 0 && !*differs) {
        if (b->treerc != NO_ERROR) {
          snprintf(reason, reasonsize, "cannot read the tree's file (error %lu)",
                   (unsigned long)b->treerc);
          result = DATA_TREEFAILED;
        } else if (b->treehave != length) {
          *differs = 1;
        } else if (memcmp(plain, b->tree, length) != 0) {
          *differs = 1;
        }
      }
    }
    if (ahead) {
      std::lock_guard<std::mutex> guard(ring.lock);
      ring.consumed = k + 1;
      ring.emptied.notify_one();
    }
  }
  if (ahead) {
    {
      std::lock_guard<std::mutex> guard(ring.lock);
      ring.stopping = 1;
      ring.emptied.notify_one();
    }
    reader.join();
  }
  if (result == DATA_WHOLE && total == 0 && tree != 0 && ends) {
    // An empty entry: the tree's file must have nothing.
    ULONG have = 0;
    if (readfully(tree, ring.slots[0].tree, 1, &have) == NO_ERROR && have != 0) *differs = 1;
  }
  freering(&ring);
  return result;
}

// Entries up to this size are read whole by a reader, with the tree's
// file, and deciphered and compared in memory; larger ones are streamed.
#define INMEMORY (256u * 1024u)

// What a reader gathered of one entry for the deciphering thread.
struct gathered {
  int data = DATA_WHOLE;      // DATA_* so far (the open, the piece check)
  char reason[160] = "";
  treelook look = {};         // what the tree holds (a tree given)
  unsigned what = 0;          // DIFF_* of the status
  LONGLONG size = -1;         // of the entry file, -1 when not found
  int sealed = 0;             // a large entry vault.manifest lists, at
  size_t position = 0;        // position: its pieces are still to check
  int inmemory = 0;           // raw and treebytes hold the bytes
  unsigned char *raw = NULL;  // the entry file, rawgot bytes
  ULONG rawgot = 0;
  unsigned char *treebytes = NULL;  // the tree's file, treegot bytes
  ULONG treegot = 0;
  int treeread = 0;           // the tree's file was opened and read
  APIRET treerc = NO_ERROR;
  int deciphered = 0;         // a reader deciphered and compared the data
  int decipherdata = DATA_WHOLE;  // then: what that gave, and whether
  int differs = 0;                // the tree's file differs
};

void releasegathered(gathered *g) {
  free(g->raw);
  free(g->treebytes);
  g->raw = NULL;
  g->treebytes = NULL;
}

// Opens the tree's file of a part at the item's path, positioned where the
// part's bytes lie in it. NO_ERROR, or why not (nothing left open).
APIRET openpart(const verifier *v, const vaultitem *item, HFILE *file) {
  APIRET rc = DosOpenTreeFile(v->decoded, item->partpath.c_str(),
                              OPEN_ACCESS_READONLY | OPEN_FLAGS_NOACCESSTIME, file);
  if (rc != NO_ERROR) return rc;
  LONGLONG at = -1;
  rc = DosSetFilePtrL(*file, (LONGLONG)item->partoffset, FILE_BEGIN, &at);
  if (rc == NO_ERROR && at != (LONGLONG)item->partoffset) rc = ERROR_READ_FAULT;
  if (rc != NO_ERROR) DosClose(*file);
  return rc;
}

// Opens for reading, its access time left alone, the regular file a tree
// item's path names, no link followed.
APIRET opentreeitem(const verifier *v, const vaultitem *item, HFILE *file) {
  return DosOpenTreeFile(v->decoded, item->key.c_str(),
                         OPEN_ACCESS_READONLY | OPEN_FLAGS_NOACCESSTIME, file);
}

// A small part's bytes in the tree's file, read for decipherinmemory: as
// many as it holds, and one more for the last part (a file that grew
// shows). Where the file cannot be opened its item tells what is there.
void gatherpart(const verifier *v, const vaultitem *item, gathered *g) {
  HFILE file = 0;
  if (openpart(v, item, &file) != NO_ERROR) return;
  g->treebytes = (unsigned char *)malloc((size_t)item->status.cbFile + 1);
  if (g->treebytes == NULL) {
    g->data = DATA_NOMEMORY;
  } else {
    g->treeread = 1;
    g->treerc = readfully(file, g->treebytes, item->status.cbFile + (item->partlast ? 1 : 0),
                          &g->treegot);
  }
  DosClose(file);
}

// A reader's part of one entry: opens it, reads it (whole when small) and
// checks its pieces, and looks at the tree (reading a small file whole).
void gatherentry(const verifier *v, const vaultitem *item, gathered *g) {
  memset(&g->look, 0, sizeof g->look);
  if (item->unsafe) {
    g->data = DATA_UNSAFE;
    return;
  }
  char *entrypath = joinpath(v->setup->crypteddir, item->stored.c_str());
  if (entrypath == NULL) {
    g->data = DATA_NOMEMORY;
    return;
  }
  HFILE entry = 0;
  APIRET rc = openuntouched(entrypath, &entry);
  free(entrypath);
  if (rc != NO_ERROR) {
    snprintf(g->reason, sizeof g->reason, "unreadable: the entry %s does not open (error %lu)",
             item->stored.c_str(), (unsigned long)rc);
    g->data = DATA_UNREADABLE;
    return;
  }
  // The size from the handle's status (capped, so a small one is exact):
  // no seek, so the first read knows the end the open saw. A large
  // entry's is found at its end.
  FILESTATUS3 opened;
  if (DosQueryFileInfo(entry, FIL_STANDARD, &opened, sizeof opened) == NO_ERROR &&
      opened.cbFile <= INMEMORY) {
    g->size = (LONGLONG)opened.cbFile;
  } else {
    LONGLONG start = -1;
    if (DosSetFilePtrL(entry, 0, FILE_END, &g->size) != NO_ERROR ||
        DosSetFilePtrL(entry, 0, FILE_BEGIN, &start) != NO_ERROR || start != 0) {
      g->size = -1;
    }
  }
  g->inmemory = g->size >= 0 && g->size <= (LONGLONG)INMEMORY;
  if (g->inmemory) {
    // One byte more than was found shows an entry that grew.
    g->raw = (unsigned char *)malloc((size_t)g->size + 1);
    if (g->raw == NULL) {
      g->data = DATA_NOMEMORY;
    } else if (readfully(entry, g->raw, (ULONG)g->size + 1, &g->rawgot) != NO_ERROR) {
      snprintf(g->reason, sizeof g->reason, "unreadable: a read of the entry failed");
      g->data = DATA_UNREADABLE;
    }
  }
  // A small entry's pieces are checked here, from its bytes in hand; a
  // large one's while the deciphering thread streams it (streampieces).
  size_t position = 0;
  if (g->data == DATA_WHOLE && v->sealed != NULL &&
      manifestfind(v->sealed, item->stored.data(), item->stored.size(), &position) == 0) {
    if (!g->inmemory) {
      g->sealed = 1;
      g->position = position;
    } else {
      piececheck check;
      if (piececheckbegin(&check, v->sealed, position) != PIECE_MATCHES) {
        g->data = DATA_NOMEMORY;
      } else {
        piececheckfeed(&check, g->raw, g->rawgot);
        g->data = pieceresult(&check, g->reason, sizeof g->reason);
      }
      piececheckfree(&check);
    }
  }
  DosClose(entry);
  if (v->setup->tree == NULL) return;
  if (item->notree) {
    if (item->partof != SIZE_MAX && g->inmemory && g->data == DATA_WHOLE) gatherpart(v, item, g);
    return;
  }
  char *treepath = entrytreepath(v, item);
  if (treepath == NULL) {
    g->data = DATA_NOMEMORY;
    return;
  }
  if (item->tree != SIZE_MAX) {
    // What the item records: the mode, the exact time; its path taken as
    // it stands (a name may hold a '\\').
    treeitem t;
    manifestitemat(v->sealed, item->tree, &t);
    itemlook there;
    lookatitem(v->decoded, item->key.c_str(), &t, &there);
    g->look.state = there.state;
    g->look.rc = there.rc;
    if (there.state == TREE_THERE) g->what = compareitem(&t, &there);
  } else {
    lookattree(treepath, &g->look);
    if (g->look.state == TREE_THERE)
      g->what = comparestatus(&item->status, item->directory, &g->look);
  }
  if (g->look.state == TREE_THERE) {
    if (!item->directory && g->what == 0 && g->inmemory && g->data == DATA_WHOLE) {
      HFILE file = 0;
      rc = item->tree != SIZE_MAX ? opentreeitem(v, item, &file)
                                  : openuntouched(treepath, &file);
      if (rc != NO_ERROR) {
        g->look.state = TREE_UNKNOWN;
        g->look.rc = rc;
      } else {
        g->treebytes = (unsigned char *)malloc((size_t)item->status.cbFile + 1);
        if (g->treebytes == NULL) {
          g->data = DATA_NOMEMORY;
        } else {
          g->treeread = 1;
          g->treerc = readfully(file, g->treebytes, item->status.cbFile + 1, &g->treegot);
        }
        DosClose(file);
      }
    }
  }
  free(treepath);
}

// A small entry's data, read whole, deciphered as a restore deciphers it and
// compared with the tree's file read whole.
int decipherinmemory(const cipherbinding *binding, const vaultitem *item, gathered *g,
                     int *differs) {
  const uint64_t total = item->status.cbFile;
  const uint64_t headersize = (uint64_t)binding->headersize;
  if (g->rawgot < headersize + total) {
    snprintf(g->reason, sizeof g->reason, "truncated: %llu of the %llu data bytes recorded",
             g->rawgot < headersize ? 0ull : (unsigned long long)(g->rawgot - headersize),
             (unsigned long long)total);
    return DATA_TRUNCATED;
  }
  unsigned char *plain = NULL, *allocated = NULL;
  ULONG whole = 0;
  if (decipherstored(g->raw + headersize, (ULONG)(g->rawgot - headersize), NO_ERROR,
                     &item->status, binding, &plain, &allocated, &whole) != 0) {
    return DATA_NOMEMORY;
  }
  int result = DATA_WHOLE;
  if (whole != total) {
    snprintf(g->reason, sizeof g->reason, "truncated: it ends at data byte %lu",
             (unsigned long)whole);
    result = DATA_TRUNCATED;
  } else if (g->treeread) {
    progressbytes(total);
    if (g->treerc != NO_ERROR) {
      snprintf(g->reason, sizeof g->reason, "cannot read the tree's file (error %lu)",
               (unsigned long)g->treerc);
      result = DATA_TREEFAILED;
    } else if (g->treegot != total || memcmp(plain, g->treebytes, total) != 0) {
      *differs = 1;
    }
  } else {
    progressbytes(total);
  }
  free(allocated);
  return result;
}

// A large entry's pieces against vault.manifest, read on a handle of its
// own, in order: DATA_WHOLE, or what is wrong (with the reason).
int streampiecesinorder(const verifier *v, const vaultitem *item, size_t position,
                        char *reason, size_t reasonsize) {
  char *entrypath = joinpath(v->setup->crypteddir, item->stored.c_str());
  unsigned char *scratch = (unsigned char *)malloc(BATCHBYTES);
  HFILE entry = 0;
  int result = DATA_WHOLE;
  if (entrypath == NULL || scratch == NULL) {
    result = DATA_NOMEMORY;
  } else if (openuntouched(entrypath, &entry) != NO_ERROR) {
    snprintf(reason, reasonsize, "unreadable: the entry %s does not open",
             item->stored.c_str());
    result = DATA_UNREADABLE;
  }
  free(entrypath);
  if (result != DATA_WHOLE) {
    free(scratch);
    return result;
  }
  piececheck check;
  if (piececheckbegin(&check, v->sealed, position) != PIECE_MATCHES) result = DATA_NOMEMORY;
  while (result == DATA_WHOLE) {
    ULONG got = 0;
    if (DosRead(entry, scratch, (ULONG)BATCHBYTES, &got) != NO_ERROR) {
      snprintf(reason, reasonsize, "unreadable: a read of the entry failed");
      result = DATA_UNREADABLE;
    } else if (got == 0 || piececheckfeed(&check, scratch, got) != PIECE_MATCHES) {
      break;
    }
  }
  if (result == DATA_WHOLE) result = pieceresult(&check, reason, reasonsize);
  piececheckfree(&check);
  DosClose(entry);
  free(scratch);
  return result;
}

// Threads that hash one large entry's pieces at once, at the most.
#define PIECETHREADS 4u
// Pieces in a batch: the batches, read as the check in order reads them,
// hold whole pieces.
#define BATCHPIECES (BATCHBYTES / MANIFESTPIECE)
static_assert(BATCHBYTES % MANIFESTPIECE == 0, "a batch holds whole pieces");

// What one batch of an entry file (BATCHBYTES from its start, as the check
// in order reads them) came to, read on its own.
struct piecebatch {
  APIRET rc = NO_ERROR;
  int unopened = 0;    // rc is the open's (or the memory's for it)
  uint64_t got = 0;    // bytes read
  int pieces[BATCHPIECES] = {};  // PIECE_* of each piece ended in it; -1 not ended
};

// The batches first .. end - 1 of the entry at entrypath, each read and
// its whole pieces checked on their own.
void hashbatches(const verifier *v, const char *entrypath, size_t position,
                 const manifestentry *e, uint64_t first, uint64_t end, piecebatch *batches) {
  unsigned char *scratch = (unsigned char *)malloc(BATCHBYTES);
  HFILE entry = 0;
  APIRET rc = scratch == NULL ? ERROR_NOT_ENOUGH_MEMORY : openuntouched(entrypath, &entry);
  const int unopened = rc != NO_ERROR;
  LONGLONG at = -1;
  if (rc == NO_ERROR) {
    rc = DosSetFilePtrL(entry, (LONGLONG)(first * BATCHBYTES), FILE_BEGIN, &at);
    if (rc == NO_ERROR && at != (LONGLONG)(first * BATCHBYTES)) rc = ERROR_READ_FAULT;
  }
  int ended = 0;  // a batch before came short: nothing is after it
  for (uint64_t k = first; k < end; k++) {
    piecebatch *b = &batches[k];
    for (int &piece : b->pieces) piece = -1;
    b->rc = rc;
    b->unopened = unopened;
    if (rc != NO_ERROR || ended) continue;
    ULONG got = 0;
    b->rc = rc = DosRead(entry, scratch, (ULONG)BATCHBYTES, &got);
    b->got = got;
    if (rc != NO_ERROR) continue;
    for (uint64_t j = 0; j < BATCHPIECES; j++) {
      const uint64_t index = k * BATCHPIECES + j;
      if (index >= e->pieces) break;
      const uint64_t from = j * MANIFESTPIECE;
      const uint64_t length = index + 1 < e->pieces
                                  ? MANIFESTPIECE
                                  : e->storedsize - index * (uint64_t)MANIFESTPIECE;
      if (from + length > got) break;
      b->pieces[j] = piececheckone(v->sealed, position, index, scratch + from, length);
    }
    ended = got < BATCHBYTES;
  }
  if (entry != 0) DosClose(entry);
  free(scratch);
}

// A large entry's pieces against vault.manifest, its batches read and
// hashed on several threads, each on a handle of its own, and what they
// came to taken in order as the check in order takes it: the same result
// and reason. DATA_WHOLE, or what is wrong.
int streampieces(const verifier *v, const vaultitem *item, size_t position, char *reason,
                 size_t reasonsize) {
  manifestentry e;
  manifestentryat(v->sealed, position, &e);
  // The batches up to the one that holds the first byte past the end.
  const uint64_t count = e.storedsize / BATCHBYTES + 1;
  unsigned threads = std::min(PIECETHREADS, std::max(1u, std::thread::hardware_concurrency()));
  if (e.storedsize == 0 || count < 2 || threads < 2) {
    return streampiecesinorder(v, item, position, reason, reasonsize);
  }
  threads = (unsigned)std::min<uint64_t>(threads, count);
  char *entrypath = joinpath(v->setup->crypteddir, item->stored.c_str());
  if (entrypath == NULL) return DATA_NOMEMORY;
  std::vector<piecebatch> batches;
  try {
    batches.resize(count);
  } catch (...) {
    free(entrypath);
    return DATA_NOMEMORY;
  }
  {
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; w++) {
      const uint64_t first = count * w / threads, end = count * (w + 1) / threads;
      try {
        pool.emplace_back(hashbatches, v, entrypath, position, &e, first, end, batches.data());
      } catch (...) {
        // No thread to be had: this one hashes those batches.
        hashbatches(v, entrypath, position, &e, first, end, batches.data());
      }
    }
    for (std::thread &thread : pool) thread.join();
  }
  free(entrypath);
  // In order, as the bytes would have been fed: the first piece that is
  // not as packed, and, in the batch that holds the first byte past the
  // end, that byte; a failed read ends the check there.
  int result = PIECE_MATCHES;
  uint64_t bad = 0, fed = 0;
  for (uint64_t k = 0; k < count; k++) {
    const piecebatch *b = &batches[k];
    if (b->unopened && b->rc == ERROR_NOT_ENOUGH_MEMORY) return DATA_NOMEMORY;
    if (b->unopened) {
      snprintf(reason, reasonsize, "unreadable: the entry %s does not open",
               item->stored.c_str());
      return DATA_UNREADABLE;
    }
    if (b->rc != NO_ERROR) {
      snprintf(reason, reasonsize, "unreadable: a read of the entry failed");
      return DATA_UNREADABLE;
    }
    if (b->got == 0) break;
    for (uint64_t j = 0; j < BATCHPIECES; j++) {
      const int piece = b->pieces[j];
      if (piece == PIECE_NOMEMORY) return DATA_NOMEMORY;
      if (piece == PIECE_MISMATCH && result == PIECE_MATCHES) {
        result = PIECE_MISMATCH;
        bad = k * BATCHPIECES + j;
      }
    }
    fed = std::min(k * BATCHBYTES + b->got, e.storedsize);
    if (k * BATCHBYTES + b->got > e.storedsize) result = PIECE_EXTRA;
    if (result != PIECE_MATCHES || b->got < BATCHBYTES) break;
  }
  if (result == PIECE_MATCHES && fed != e.storedsize) result = PIECE_SHORT;
  piececheck told;
  memset(&told, 0, sizeof told);
  told.entry = e;
  told.result = result;
  told.badpiece = bad;
  told.fed = fed;
  return pieceresult(&told, reason, reasonsize);
}

// A large entry's data, streamed: reopened, deciphered batch by batch and
// compared with the tree's file as it is read.
int decipherstreamed(verifier *v, const vaultitem *item, gathered *g, int *differs) {
  char *entrypath = joinpath(v->setup->crypteddir, item->stored.c_str());
  if (entrypath == NULL) return DATA_NOMEMORY;
  HFILE entry = 0;
  APIRET rc = openuntouched(entrypath, &entry);
  free(entrypath);
  if (rc != NO_ERROR) {
    snprintf(g->reason, sizeof g->reason, "unreadable: the entry %s does not open (error %lu)",
             item->stored.c_str(), (unsigned long)rc);
    return DATA_UNREADABLE;
  }
  HFILE file = 0;
  if (v->setup->tree != NULL && item->notree) {
    if (item->partof == SIZE_MAX || openpart(v, item, &file) != NO_ERROR) file = 0;
  } else if (v->setup->tree != NULL && g->look.state == TREE_THERE && g->what == 0) {
    char *treepath = entrytreepath(v, item);
    if (treepath == NULL) {
      DosClose(entry);
      return DATA_NOMEMORY;
    }
    rc = item->tree != SIZE_MAX ? opentreeitem(v, item, &file)
                                : openuntouched(treepath, &file);
    free(treepath);
    if (rc != NO_ERROR) {
      file = 0;
      g->look.state = TREE_UNKNOWN;
      g->look.rc = rc;
    }
  }
  // The pieces are hashed on a thread of their own meanwhile: the entry is
  // read twice, but in the time of one pass.
  int pieces = DATA_WHOLE;
  char piecereason[sizeof g->reason] = "";
  std::thread hasher;
  auto hash = [&] { pieces = streampieces(v, item, g->position, piecereason, sizeof piecereason); };
  if (g->sealed) {
    try {
      hasher = std::thread(hash);
    } catch (...) {
      hash();  // no thread to be had: one pass after the other
    }
  }
  int result = checkdata(v, item, g->size, entry, file, differs, g->reason, sizeof g->reason);
  if (hasher.joinable()) hasher.join();
  if (file != 0) DosClose(file);
  DosClose(entry);
  // What vault.manifest says of the entry's bytes comes first: a truncated
  // or changed entry is that, whatever deciphering it came to.
  if (pieces != DATA_WHOLE) {
    memcpy(g->reason, piecereason, sizeof g->reason);
    return pieces;
  }
  return result;
}

int kindof(const vaultitem *item) { return item->directory ? KIND_DIRECTORY : KIND_FILE; }

int failed(verifier *v, const vaultitem *item, const char *reason) {
  return addevent(v->events, EVENT_FAILED, 0, kindof(item), 0, item->key.c_str(), reason);
}

// The deciphering thread's part of one entry: its data deciphered and
// compared, and its event. 0, or 1 when memory ran short.
int settleentry(verifier *v, const vaultitem *item, gathered *g) {
  v->totals->entries++;
  progressdone(1);
  int data = g->data;
  int differs = 0;
  if (g->deciphered) {
    data = g->decipherdata;
    differs = g->differs;
  } else if (data == DATA_WHOLE && !item->directory) {
    data = g->inmemory ? decipherinmemory(v->binding, item, g, &differs)
                       : decipherstreamed(v, item, g, &differs);
  }
  if (data == DATA_NOMEMORY) return 1;
  if (data == DATA_UNSAFE) return failed(v, item, "unsafe path: a restore refuses it");
  if (data != DATA_WHOLE && data != DATA_TREEFAILED) return failed(v, item, g->reason);
  const char *path = item->key.c_str();
  // Its item is compared with the tree on its own (checktreeitems); a
  // part's bytes that are not the file's there count to it.
  if (v->setup->tree != NULL && item->notree) {
    if (data == DATA_TREEFAILED) return failed(v, item, g->reason);
    if (differs && item->partof != SIZE_MAX) v->partdiffers[item->partof] = 1;
    return 0;
  }
  if (v->setup->tree == NULL) {
    return addevent(v->events, EVENT_SAME, 0, kindof(item), 0, path, NULL);
  }
  switch (g->look.state) {
    case TREE_ABSENT:
      return addevent(v->events, EVENT_MISSING, 0, kindof(item), 0, path, NULL);
    case TREE_LINKED:
      return addevent(v->events, EVENT_DIFFERS, 0, kindof(item), DIFF_KIND, path,
                      "a symbolic link is there, or on the way");
    case TREE_UNKNOWN:
      snprintf(g->reason, sizeof g->reason, "cannot be read in the tree (error %lu)",
               (unsigned long)g->look.rc);
      return failed(v, item, g->reason);
    default:
      break;
  }
  if (data == DATA_TREEFAILED) return failed(v, item, g->reason);
  unsigned what = g->what | (differs ? DIFF_CONTENT : 0);
  return addevent(v->events, what != 0 ? EVENT_DIFFERS : EVENT_SAME, 0, kindof(item), what,
                  path, NULL);
}

// What vault.manifest lists against what the directory holds, by stored
// name: entries missing, hidden files it does not list. (Its names are
// unique: each one present marks its own position.)
int checklisting(verifier *v) {
  if (v->sealed == NULL) return 0;
  const size_t listed = manifestcount(v->sealed);
  std::vector<char> present(listed, 0);
  auto look = [&](const std::string &name) {
    size_t position = 0;
    if (manifestfind(v->sealed, name.data(), name.size(), &position) == 0) {
      present[position] = 1;
      return 0;
    }
    return addevent(v->events, EVENT_EXTRA, 1, KIND_UNKNOWN, 0, name.c_str(),
                    "not listed in vault.manifest");
  };
  for (const vaultitem &item : v->items) {
    if (look(item.stored) != 0) return 1;
  }
  for (const std::string &name : v->undeciphered) {
    if (look(name) != 0) return 1;
  }
  for (size_t i = 0; i < listed; i++) {
    if (present[i]) continue;
    manifestentry e;
    manifestentryat(v->sealed, i, &e);
    std::string name((const char *)e.name, e.namesize);
    if (addevent(v->events, EVENT_MISSING, 1, KIND_UNKNOWN, 0, name.c_str(),
                 "listed in vault.manifest, not in the directory") != 0) {
      return 1;
    }
  }
  return 0;
}

// The hidden files that are no entry under this key: a manifest that lists
// one says it was one (its header changed).
int checkundeciphered(verifier *v) {
  for (const std::string &name : v->undeciphered) {
    const char *reason = "its header does not decipher: no entry under this key";
    size_t position = 0;
    if (v->sealed != NULL &&
        manifestfind(v->sealed, name.data(), name.size(), &position) == 0) {
      reason = "corrupt: its header does not decipher, though vault.manifest lists it";
    }
    if (addevent(v->events, EVENT_FAILED, 1, KIND_UNKNOWN, 0, name.c_str(), reason) != 0) {
      return 1;
    }
  }
  return 0;
}

// The items of the tree that no entry is compared as (links, hard links,
// files in several parts, directories made from their item alone) against
// what the tree holds at their real paths; an unsound item is a failure.
// The paths are added to paths, for the extras. 0, or 1 when memory ran
// short.
int checktreeitems(verifier *v, std::vector<std::pair<std::string, bool>> *paths) {
  const size_t count = manifestitemcount(v->sealed);
  for (size_t i = 0; i < count; i++) {
    treeitem t;
    manifestitemat(v->sealed, i, &t);
    if (t.kind == TREE_STANDINS) continue;
    const std::string path((const char *)t.path, strnlen((const char *)t.path, t.pathsize));
    const int check = treeitemcheck(&t);
    if (check != TREEITEM_SOUND) {
      std::string reason = std::string("unsound item: ") + treeitemreason(check);
      if (addevent(v->events, EVENT_FAILED, 0, itemkind(&t), 0, path.c_str(),
                   reason.c_str()) != 0) {
        return 1;
      }
      continue;
    }
    // An item an entry is compared as is there by the entry's key (the
    // same path) for the extras already.
    if (v->covered[i]) continue;
    paths->emplace_back(path, t.kind == TREE_DIRECTORY);
    if (v->setup->selection != NULL &&
        !chosenentry(v->setup->selection, path.c_str(), t.kind == TREE_DIRECTORY)) {
      continue;
    }
    itemlook there;
    lookatitem(v->decoded, path.c_str(), &t, &there);
    int result = 0;
    const int kind = itemkind(&t);
    if (there.state == TREE_ABSENT) {
      result = addevent(v->events, EVENT_MISSING, 0, kind, 0, path.c_str(), NULL);
    } else if (there.state == TREE_LINKED) {
      result = addevent(v->events, EVENT_DIFFERS, 0, kind, DIFF_KIND, path.c_str(),
                        "a symbolic link is there, or on the way");
    } else if (there.state == TREE_UNKNOWN) {
      char reason[80];
      snprintf(reason, sizeof reason, "cannot be read in the tree (error %lu)",
               (unsigned long)there.rc);
      result = addevent(v->events, EVENT_FAILED, 0, kind, 0, path.c_str(), reason);
    } else {
      unsigned what = compareitem(&t, &there);
      if (what == 0 && v->partdiffers[i]) what = DIFF_CONTENT;
      if (t.kind == TREE_HARDLINK && what == 0) {
        // One file under both names: the same identity.
        const std::string target((const char *)t.target, t.targetsize);
        FILEIDENTITY a, b;
        if (DosQueryTreeInfo(v->decoded, path.c_str(), FIL_IDENTITY, &a, sizeof a) != NO_ERROR ||
            DosQueryTreeInfo(v->decoded, target.c_str(), FIL_IDENTITY, &b, sizeof b) !=
                NO_ERROR ||
            a.idVolume != b.idVolume || a.idFile != b.idFile) {
          what |= DIFF_TARGET;
        }
      }
      result = addevent(v->events, what != 0 ? EVENT_DIFFERS : EVENT_SAME, 0, kind, what,
                        path.c_str(), NULL);
    }
    if (result != 0) return 1;
  }
  return 0;
}

struct extrafilter {
  const verifysetup *setup;
};

int wantedextra(void *arg, const char *path) {
  const verifysetup *setup = ((extrafilter *)arg)->setup;
  // What an exclusion leaves out of the check is no extra either.
  for (size_t i = 0; i < setup->excludecount; i++) {
    if (patternexcludes(path, setup->exclude[i])) return 0;
  }
  if (setup->onlycount == 0) return 1;
  for (size_t i = 0; i < setup->onlycount; i++) {
    if (pathwithin(path, setup->only[i])) return 1;
  }
  return 0;
}

// What the tree holds below the vault's directories (the tree itself, the
// directory entries and every level above an entry) that the vault does not.
int checkextras(verifier *v, const std::vector<std::pair<std::string, bool>> &treepaths) {
  auto before = [](const char *a, const char *b) { return strcmp(a, b) < 0; };
  std::vector<const char *> keys;
  std::vector<std::string> directories;
  directories.push_back("");
  keys.reserve(v->items.size() + treepaths.size());
  for (const vaultitem &item : v->items) {
    if (item.unsafe || item.notree) continue;
    keys.push_back(item.key.c_str());
    if (item.directory) directories.push_back(item.key);
  }
  // The entries come in path order already: only the tree's own paths
  // are sorted, and merged in.
  const size_t fromitems = keys.size();
  for (const auto &[path, directory] : treepaths) {
    keys.push_back(path.c_str());
    if (directory) directories.push_back(path);
  }
  std::sort(keys.begin() + (ptrdiff_t)fromitems, keys.end(), before);
  if (std::is_sorted(keys.begin(), keys.begin() + (ptrdiff_t)fromitems, before)) {
    std::inplace_merge(keys.begin(), keys.begin() + (ptrdiff_t)fromitems, keys.end(), before);
  } else {
    std::sort(keys.begin(), keys.end(), before);
  }
  // Every level above a key; in path order the keys of one directory
  // follow each other, so each directory's levels are taken once.
  const char *parent = NULL;
  size_t parentsize = 0;
  for (const char *key : keys) {
    const char *slash = strrchr(key, '/');
    if (slash == NULL) continue;
    const size_t size = (size_t)(slash - key);
    if (parent != NULL && size == parentsize && memcmp(parent, key, size) == 0) continue;
    parent = key;
    parentsize = size;
    for (const char *at = key; (at = strchr(at, '/')) != NULL && at <= slash; at++) {
      directories.emplace_back(key, (size_t)(at - key));
    }
  }
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  extrafilter filter = {v->setup};
  for (const std::string &directory : directories) {
    // Only a directory that is one (no link, no file of that name) is read.
    char *path = directory.empty() ? joinpath(NULL, v->setup->tree)
                                   : joinpath(v->setup->tree, directory.c_str());
    if (path == NULL) return 1;
    treelook look;
    lookattree(path, &look);
    free(path);
    if (look.state != TREE_THERE || look.kind != KIND_DIRECTORY) continue;
    if (listextras(v->setup->tree, directory.c_str(), keys.data(), keys.size(), wantedextra,
                   &filter, v->events) != 0) {
      return 1;
    }
  }
  return 0;
}

// The data bytes the entries to check hold, for the status lines' total.
uint64_t bytesof(const verifier *v, const std::vector<size_t> &work) {
  uint64_t bytes = 0;
  for (size_t i : work) {
    if (!v->items[i].directory) bytes += v->items[i].status.cbFile;
  }
  return bytes;
}

// The entries checked one after another on this thread alone.
int checkserially(verifier *v, const std::vector<size_t> &work) {
  int result = 0;
  for (size_t i = 0; result == 0 && i < work.size(); i++) {
    gathered g;
    gatherentry(v, &v->items[work[i]], &g);
    result = settleentry(v, &v->items[work[i]], &g);
    releasegathered(&g);
  }
  return result;
}

// The entries in flight at once: what the readers may have gathered ahead
// of the deciphering thread.
#define WINDOW 64u

// The parallel check: readers open, read and hash the entries (and read
// the tree's files) in path order, WINDOW ahead at most; this thread
// deciphers, compares and reports them in that order: a plug-in of
// contract version 1 is called from this one thread only. With one of
// version 2, each reader that got a spare context of the binding's
// deciphers and compares the small entries it read itself.
struct pipeline {
  verifier *v;
  const std::vector<size_t> *work;
  std::mutex lock;
  std::condition_variable gatheredone;  // this thread: an entry gathered
  std::condition_variable room;         // readers: an entry settled
  size_t claimed = 0;                   // entries taken by readers
  size_t settled = 0;                   // entries this thread is done with
  int stopping = 0;
  gathered slots[WINDOW];
  size_t number[WINDOW];                // the entry a slot holds, once gathered
};

void readentries(pipeline *p) {
  unsigned char *context = takespare(p->v->binding);
  cipherbinding view;
  if (context != NULL) contextview(p->v->binding, context, &view);
  std::unique_lock<std::mutex> hold(p->lock);
  for (;;) {
    p->room.wait(hold, [&] {
      return p->stopping || p->claimed >= p->work->size() || p->claimed < p->settled + WINDOW;
    });
    if (p->stopping || p->claimed >= p->work->size()) break;
    const size_t i = p->claimed++;
    hold.unlock();
    const vaultitem *item = &p->v->items[(*p->work)[i]];
    gathered *g = &p->slots[i % WINDOW];
    gatherentry(p->v, item, g);
    if (context != NULL && g->data == DATA_WHOLE && !item->directory && g->inmemory) {
      g->decipherdata = decipherinmemory(&view, item, g, &g->differs);
      g->deciphered = 1;
    }
    hold.lock();
    p->number[i % WINDOW] = i;
    p->gatheredone.notify_all();
  }
  hold.unlock();
  givespare(p->v->binding, context);
}

int readerthreads(void) {
  PCSZ value = NULL;
  if (DosScanEnv("UNVAULT_THREADS", &value) == NO_ERROR) {
    char *end = NULL;
    long wanted = strtol(value, &end, 10);
    if (end != value && *end == '\0' && wanted >= 1 && wanted <= 8) return (int)wanted;
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? (int)std::min(cores - 1, 8u) : 2;
}

int checkinparallel(verifier *v, const std::vector<size_t> &work, int readers) {
  pipeline p;
  p.v = v;
  p.work = &work;
  for (size_t i = 0; i < WINDOW; i++) p.number[i] = SIZE_MAX;
  std::vector<std::thread> pool;
  pool.reserve((size_t)readers);
  for (int i = 0; i < readers; i++) pool.emplace_back(readentries, &p);
  int result = 0;
  size_t i = 0;
  for (; result == 0 && i < work.size(); i++) {
    gathered *g = &p.slots[i % WINDOW];
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.gatheredone.wait(hold, [&] { return p.number[i % WINDOW] == i; });
    }
    result = settleentry(v, &v->items[work[i]], g);
    releasegathered(g);
    *g = gathered();
    {
      std::lock_guard<std::mutex> guard(p.lock);
      p.settled = i + 1;
      p.room.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.stopping = 1;
    p.room.notify_all();
  }
  for (std::thread &thread : pool) thread.join();
  // What was gathered past an entry that ran short of memory.
  for (size_t k = 0; k < WINDOW; k++) releasegathered(&p.slots[k]);
  return result;
}

}  // namespace

int verifyvault(const cipherbinding *binding, const verifysetup *setup, eventlist *events,
                verifytotals *totals) {
  memset(totals, 0, sizeof *totals);
  HCONFINE cryptedtree = 0, decodedtree = 0;
  if (DosConfineTree(setup->crypteddir, &cryptedtree) != NO_ERROR) return 1;
  if (setup->tree != NULL && DosConfineTree(setup->tree, &decodedtree) != NO_ERROR) {
    DosReleaseTree(cryptedtree);
    return 1;
  }
  verifier v;
  v.binding = binding;
  v.setup = setup;
  v.events = events;
  v.totals = totals;
  v.sealed = NULL;
  v.decoded = decodedtree;
  int failed = 0;
  totals->manifestresult =
      manifestopen(&v.sealed, setup->crypteddir, binding->keytext, binding->keytextsize);
  if (totals->manifestresult == MANIFEST_NOMEMORY) failed = 1;
  v.treeitems = v.sealed != NULL && manifestitemcount(v.sealed) > 0;
  if (v.treeitems) {
    v.covered.assign(manifestitemcount(v.sealed), 0);
    v.partdiffers.assign(manifestitemcount(v.sealed), 0);
  }
  if (failed == 0) failed = listitems(&v);
  if (failed == 0) {
    std::stable_sort(v.items.begin(), v.items.end(),
                     [](const vaultitem &a, const vaultitem &b) { return a.key < b.key; });
    progresslisted(v.items.size());
    progresslistingcomplete();
  }
  std::vector<size_t> work;
  for (size_t i = 0; failed == 0 && i < v.items.size(); i++) {
    const vaultitem &item = v.items[i];
    if (setup->selection == NULL ||
        chosenentry(setup->selection, item.key.c_str(), item.directory)) {
      work.push_back(i);
    }
  }
  if (failed == 0) {
    progressexpect(work.size(), bytesof(&v, work));
    const int readers = readerthreads();
    failed = readers <= 1 || work.size() < 2 ? checkserially(&v, work)
                                             : checkinparallel(&v, work, readers);
  }
  if (failed == 0) failed = checkundeciphered(&v);
  if (failed == 0) failed = checklisting(&v);
  std::vector<std::pair<std::string, bool>> treepaths;
  if (failed == 0 && setup->tree != NULL && v.treeitems) {
    failed = checktreeitems(&v, &treepaths);
  }
  if (failed == 0 && setup->tree != NULL) failed = checkextras(&v, treepaths);
  totals->nomemory = failed;
  manifestclose(v.sealed);
  if (decodedtree != 0) DosReleaseTree(decodedtree);
  DosReleaseTree(cryptedtree);
  return 0;
}
