#include "tools/vaultls/listing.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "format/entries.h"
#include "format/header.h"
#include "os2/hostcalls.h"
#include "tools/vaultls/treelisting.h"

// The listing is a pipeline of batches of hidden files:
//   the lister (a thread)   lists the names into the next free batch;
//   readers (threads)       open each entry, read its header's bytes and
//                           find its size, a few entries at a claim;
//   the calling thread      deciphers the headers, batch by batch in
//                           listing order, and hands each entry on: the
//                           plug-in is called from this one thread only.
#define BATCHES 8               // batches in flight
#define BATCHBYTES (512u * 1024u)  // header bytes a batch holds, about
#define MAXBATCH 1024u          // entries a batch holds at most
#define MINBATCH 8u
#define CLAIM 32u               // entries a reader takes at once
#define HANDOUT 256u            // names listed before the readers are woken
#define MAXREADERS 4             // more only contend for the process's file table

namespace {

// What a reader found of one entry.
enum { ENTRYREAD, ENTRYUNREADABLE, ENTRYNOMEMORY };

struct batch {
  size_t number = 0;    // the batch's place in the listing
  size_t count = 0;     // names in it
  int listed = 0;       // count is final
  size_t claimed = 0;   // entries taken by readers
  size_t done = 0;      // entries read
  char (*names)[CCHMAXPATHCOMP] = NULL;
  unsigned char *headers = NULL;  // headersize bytes an entry
  unsigned char *state = NULL;    // ENTRY*
  LONGLONG *sizes = NULL;         // the entry's size, or -1
};

struct pipeline {
  const cipherbinding *binding;
  const char *crypteddir;
  size_t perbatch;
  size_t headersize;
  batch ring[BATCHES];
  std::mutex lock;
  std::condition_variable toread;    // readers: listed names to claim
  std::condition_variable readdone;  // the calling thread: a batch read
  std::condition_variable room;      // the lister: a batch free
  size_t listing = 0;    // the batch the lister fills
  size_t freed = 0;      // batches the calling thread is done with
  size_t reading = 0;    // the first batch readers may still claim in
  int listingdone = 0;   // no more names: batch listing is the last
  int stopping = 0;
  int nomemory = 0;      // the lister could not go on
};

batch *slotof(pipeline *p, size_t number) { return &p->ring[number % BATCHES]; }

void readone(pipeline *p, batch *b, size_t i) {
  unsigned char *header = b->headers + i * p->headersize;
  b->sizes[i] = -1;
  char *entrypath = joinpath(p->crypteddir, b->names[i]);
  if (entrypath == NULL) {
    b->state[i] = ENTRYNOMEMORY;
    return;
  }
  HFILE entry = 0;
  APIRET rc = openuntouched(entrypath, &entry);
  free(entrypath);
  b->state[i] = ENTRYUNREADABLE;
  if (rc != NO_ERROR) return;
  ULONG got = 0;
  // The two header blocks lie end to end at the start: one read brings
  // both; only the size of the entry is needed of its data area.
  if (DosRead(entry, header, (ULONG)p->headersize, &got) == NO_ERROR &&
      got == p->headersize) {
    b->state[i] = ENTRYREAD;
    LONGLONG size = -1;
    if (DosSetFilePtrL(entry, 0, FILE_END, &size) == NO_ERROR) b->sizes[i] = size;
  }
  DosClose(entry);
}

// p->reading is the batch readers claim in: one not wholly claimed yet,
// or the last one. Whoever claims or lists a batch's last entry moves it on.
void moveon(pipeline *p, batch *b) {
  if (b->listed && b->claimed == b->count && p->reading == b->number &&
      !(p->listingdone && p->listing == b->number)) {
    p->reading++;
  }
}

void reader(pipeline *p) {
  std::unique_lock<std::mutex> hold(p->lock);
  for (;;) {
    batch *b = NULL;
    for (;;) {
      if (p->stopping) return;
      b = slotof(p, p->reading);
      if (b->number == p->reading && b->claimed < b->count) break;
      if (p->listingdone && p->reading == p->listing) return;
      p->toread.wait(hold);
    }
    const size_t first = b->claimed;
    const size_t last = std::min(b->count, first + CLAIM);
    b->claimed = last;
    moveon(p, b);
    hold.unlock();
    for (size_t i = first; i < last; i++) readone(p, b, i);
    hold.lock();
    b->done += last - first;
    if (b->listed && b->done == b->count) p->readdone.notify_one();
  }
}

void lister(pipeline *p, const char *pattern) {
  entrylisting entries;
  // Listing the crypted directory leaves its access time as it was; the
  // readers need its names alone.
  beginentries(&entries, pattern, ENTRYMASK | FILE_NAMESONLY | FILE_NOACCESSTIME);
  const char *name = NULL;
  std::unique_lock<std::mutex> hold(p->lock);
  for (size_t number = 0;; number++) {
    p->room.wait(hold, [&] { return p->stopping || number < p->freed + BATCHES; });
    if (p->stopping) break;
    batch *b = slotof(p, number);
    b->number = number;
    b->count = 0;
    b->listed = 0;
    b->claimed = 0;
    b->done = 0;
    p->listing = number;
    hold.unlock();
    // The names past b->count are the lister's own; they are handed to
    // the readers HANDOUT at a time.
    size_t n = 0;
    while (n < p->perbatch && (name = nextentry(&entries)) != NULL) {
      size_t length = strlen(name);
      if (length >= CCHMAXPATHCOMP) length = CCHMAXPATHCOMP - 1;
      memcpy(b->names[n], name, length);
      b->names[n][length] = '\0';
      n++;
      if (n % HANDOUT == 0 && n < p->perbatch) {
        std::lock_guard<std::mutex> guard(p->lock);
        b->count = n;
        p->toread.notify_all();
      }
    }
    hold.lock();
    b->count = n;
    b->listed = 1;
    if (name == NULL) p->listingdone = 1;
    moveon(p, b);
    p->toread.notify_all();
    p->readdone.notify_one();
    if (name == NULL) break;
  }
  hold.unlock();
  endentries(&entries);
}

}  // namespace

// The record of one header, as a visitor gets it: 0 when it is not an
// entry's.
static int makeentry(const cipherbinding *binding, unsigned char *header, LONGLONG size,
                     vaultlisting *listing, listedentry *listed) {
  char name[NAMEBUFSIZE];
  FILESTATUS3 record;
  if (decipherheader(header, name, &record, binding) != 0) return 0;
  name[NAMEFIELDSIZE] = '\0';
  copystatus(&record, &listed->status);
  listed->flags = 0;
  for (size_t i = 0; i < sizeof listed->path; i++) {
    listed->path[i] = name[i] == '\\' ? '/' : name[i];
  }
  if (isunsafepath(name)) {
    listed->flags |= LISTED_UNSAFE;
    listing->unsafe++;
  }
  if (record.attrFile & FILE_DIRECTORY) {
    listing->directories++;
  } else {
    listing->files++;
    listing->bytes += record.cbFile;
    // A restore needs every recorded byte; an incomplete last block is
    // written as stored, so the data area may end inside it.
    if (size < (LONGLONG)binding->headersize + (LONGLONG)record.cbFile) {
      listed->flags |= LISTED_TRUNCATED;
      listing->truncated++;
    }
  }
  return 1;
}

// Deciphers the batches in listing order as the readers finish them. 0, or
// 1 when memory ran short.
static int decipherbatches(pipeline *p, vaultlisting *listing, entryvisitor visit,
                           void *arg) {
  int result = 0;
  for (size_t number = 0; result == 0; number++) {
    batch *b = slotof(p, number);
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->readdone.wait(hold, [&] {
        return b->number == number && b->listed && b->done == b->count;
      });
    }
    for (size_t i = 0; result == 0 && i < b->count; i++) {
      listing->hidden++;
      if (b->state[i] == ENTRYNOMEMORY) {
        result = 1;
      } else if (b->state[i] != ENTRYREAD) {
        listing->undeciphered++;
      } else {
        listedentry listed;
        if (makeentry(p->binding, b->headers + i * p->headersize, b->sizes[i], listing,
                      &listed)) {
          result = visit(arg, b->names[i], &listed);
        } else {
          listing->undeciphered++;
        }
      }
    }
    std::lock_guard<std::mutex> guard(p->lock);
    if (p->listingdone && number == p->listing) break;
    p->freed = number + 1;
    p->room.notify_one();
  }
  return result;
}

static int freebatches(pipeline *p) {
  for (batch &b : p->ring) {
    free(b.names);
    free(b.headers);
    free(b.state);
    free(b.sizes);
  }
  return 1;
}

static int allocatebatches(pipeline *p) {
  for (batch &b : p->ring) {
    b.number = SIZE_MAX;
    b.names = (char(*)[CCHMAXPATHCOMP])malloc(p->perbatch * sizeof *b.names);
    b.headers = (unsigned char *)malloc(p->perbatch * p->headersize);
    b.state = (unsigned char *)malloc(p->perbatch);
    b.sizes = (LONGLONG *)malloc(p->perbatch * sizeof *b.sizes);
    if (b.names == NULL || b.headers == NULL || b.state == NULL || b.sizes == NULL) {
      return freebatches(p);
    }
  }
  return 0;
}

static int listentries(const cipherbinding *binding, const char *crypteddir,
                       const char *pattern, vaultlisting *listing, entryvisitor visit,
                       void *arg) {
  pipeline p;
  p.binding = binding;
  p.crypteddir = crypteddir;
  p.headersize = binding->headersize > 0 ? (size_t)binding->headersize : 1;
  p.perbatch = std::clamp(BATCHBYTES / p.headersize, (size_t)MINBATCH, (size_t)MAXBATCH);
  if (allocatebatches(&p) != 0) return 1;
  unsigned cores = std::thread::hardware_concurrency();
  int readers = cores > 2 ? (int)std::min(cores - 2, (unsigned)MAXREADERS) : 1;
  std::vector<std::thread> pool;
  pool.reserve((size_t)readers);
  for (int i = 0; i < readers; i++) pool.emplace_back(reader, &p);
  std::thread listingthread(lister, &p, pattern);
  int result = decipherbatches(&p, listing, visit, arg);
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.stopping = 1;
    p.toread.notify_all();
    p.room.notify_all();
  }
  listingthread.join();
  for (std::thread &thread : pool) thread.join();
  freebatches(&p);
  return result;
}

listedrecord *addrecord(vaultlisting *listing, const char *path, size_t n) {
  if (listing->count == listing->capacity) {
    size_t capacity = listing->capacity != 0 ? listing->capacity * 2 : 64;
    listedrecord *grown =
        (listedrecord *)realloc(listing->entries, capacity * sizeof *grown);
    if (grown == NULL) return NULL;
    listing->entries = grown;
    listing->capacity = capacity;
  }
  if (listing->namesused + n + 1 > UINT32_MAX) return NULL;
  if (listing->namescapacity - listing->namesused < n + 1) {
    size_t capacity = listing->namescapacity != 0 ? listing->namescapacity * 2 : 4096;
    while (capacity - listing->namesused < n + 1) capacity *= 2;
    char *grown = (char *)realloc(listing->names, capacity);
    if (grown == NULL) return NULL;
    listing->names = grown;
    listing->namescapacity = capacity;
  }
  listedrecord *kept = &listing->entries[listing->count++];
  memset(kept, 0, sizeof *kept);
  kept->path = (uint32_t)listing->namesused;
  memcpy(listing->names + listing->namesused, path, n);
  listing->names[listing->namesused + n] = '\0';
  listing->namesused += n + 1;
  return kept;
}

// The visitor of listvault: a compact copy of each entry in the listing,
// but for the entries a manifest's items name.
static int keepentry(void *arg, const char *foundname, const listedentry *entry) {
  vaultlisting *listing = (vaultlisting *)arg;
  if (listing->tree != NULL && takeitementry(listing, foundname, entry)) return 0;
  listedrecord *kept = addrecord(listing, entry->path, strlen(entry->path));
  if (kept == NULL) return 1;
  kept->size = entry->status.cbFile;
  kept->date = entry->status.fdateLastWrite;
  kept->time = entry->status.ftimeLastWrite;
  kept->attributes = (uint16_t)entry->status.attrFile;
  kept->flags = (uint16_t)entry->flags;
  return 0;
}

int visitvault(const cipherbinding *binding, const char *crypteddir,
               vaultlisting *listing, entryvisitor visit, void *arg) {
  HCONFINE tree = 0;
  if (DosConfineTree(crypteddir, &tree) != NO_ERROR) return 0;
  char *pattern = joinpath(crypteddir, "*");
  int result = pattern == NULL ? 1
                               : listentries(binding, crypteddir, pattern, listing, visit, arg);
  free(pattern);
  DosReleaseTree(tree);
  return result;
}

int listvault(const cipherbinding *binding, const char *crypteddir, const manifest *tree,
              vaultlisting *listing) {
  memset(listing, 0, sizeof *listing);
  int result = tree != NULL ? begintree(listing, tree) : 0;
  if (result == 0) result = visitvault(binding, crypteddir, listing, keepentry, listing);
  if (result == 0 && tree != NULL) result = additems(listing);
  if (listing->count > 1) {
    // Paths were kept in listing order, so of two equal paths the one
    // listed first has the lower offset and stays first.
    const char *names = listing->names;
    std::sort(listing->entries, listing->entries + listing->count,
              [names](const listedrecord &a, const listedrecord &b) {
                int order = strcmp(names + a.path, names + b.path);
                return order != 0 ? order < 0 : a.path < b.path;
              });
  }
  return result;
}

void freelisting(vaultlisting *listing) {
  free(listing->partsseen);
  free(listing->entries);
  free(listing->names);
  memset(listing, 0, sizeof *listing);
}

int listingclean(const vaultlisting *listing) {
  return listing->undeciphered == 0 && listing->truncated == 0 && listing->unsafe == 0;
}
