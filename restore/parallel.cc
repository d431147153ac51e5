// The parallel restore: a listing thread feeds a ring of entry tasks that
// pass, in listing order, through these stages:
//   readers (threads)   open the entry and read it whole, or its header only
//                       when it is larger than PREREAD;
//   decipher (caller)   the plug-in's one thread: the header, its checks and
//                       the data, chunk by chunk, in entry order; it also
//                       finds, for each entry, the latest earlier one whose
//                       output must be made first (see overlaps.h), and
//                       whether the disk surely has room for the bytes to be
//                       written out of order; a large file is copied from
//                       here (a reader and a writer thread beside it), once
//                       everything before it is written;
//   writers (threads)   take runs of deciphered entries and do the rest of
//                       each: wait until every entry up to the one it must
//                       follow is made (so the first listed of two entries
//                       of one path wins, as in a serial walk), make the
//                       directory or create the output, write the bytes (in
//                       listing order once the disk may fill, so a full disk
//                       fails the same entries), set the status and close,
//                       reset the entry's times and close it;
// and the lines are printed, and the directories' status deferred, in
// listing order as the entries are finished.
//
// The stages hand entries on through marks, one set a ring slot, that hold
// the index + 1 of the entry that last passed a stage there (so a slot's
// mark of an earlier round never passes for the entry it holds now), and
// through counters that only grow. A thread that must wait sleeps on its
// gate; a thread that moves things on takes the lock only when someone is
// sleeping there.
#include "restore/parallel.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "format/header.h"
#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "restore/outputpath.h"
#include "restore/overlaps.h"

// Entries in flight at once, and the bytes read ahead for them: an entry
// larger than PREREAD is read by the copy itself; the others together take
// at most BUDGET bytes (the one the deciphering thread waits for may
// exceed it).
#define RINGSIZE 2048
#define PREREAD (1024u * 1024u)
#define FIRSTREAD (64u * 1024u)  // above the largest header (32766 bytes)
#define BUDGET (4u * 1024u * 1024u)
#define CLAIM 8           // entries a reader takes at once
// Entries a writer takes at once: most of a run of them lie in one
// directory, and another writer's run mostly in another, so that the
// writers seldom wait for one another on a directory.
#define WRITECLAIM 64
#define CLAIMLISTING 32   // names listed, or entries deciphered, at a turn
#define MAXTHREADS 8      // UNVAULT_THREADS at the most
#define DEFAULTTHREADS 4  // from the processor count at the most
// Of the free space, what is kept back for what the estimate below does not
// see (the file system's own metadata, other writers): beyond it, the bytes
// are written in listing order.
#define SPACEMARGIN (8u * 1024u * 1024u)

namespace {

enum taskkind {
  TASK_SKIP,       // passed over without a word
  TASK_UNSAFE,     // "Skipping unsafe path"
  TASK_DIRECTORY,  // a directory entry
  TASK_FILE,       // a file entry read whole: the writer copies it
  TASK_COPIED,     // a file entry copied by the deciphering thread
};

struct task {
  char *entrypath;     // the crypted entry, as the serial walk names it
  ULONG listedsize;    // its size when it was listed
  // The reader's.
  HFILE entry;
  int opened;
  unsigned char *raw;  // the entry as read: its header, then its data area
  ULONG got;
  APIRET readrc;
  int whole;           // raw holds the entry from its start to its end...
  int filled;          // ...unless the read filled what was asked: the
                       // entry may have grown since it was listed
  ULONG charged;       // bytes counted against the budget
  // The deciphering thread's.
  int kind;
  char relativepath[NAMEBUFSIZE];
  FILESTATUS3 status;
  char *outputpath;
  unsigned char *plain;      // the data's plain bytes, within raw or allocated
  unsigned char *allocated;
  ULONG plainwhole;          // of them, in whole chunks
  int nomemory;              // the data could not be deciphered for want of it
  size_t after;              // every entry below this one is made first
  int ordered;               // the bytes wait for every entry before
  // The writer's (or, for TASK_COPIED, the deciphering thread's).
  HFILE output;
  int outputopen;
  int result;
  int madedirectory;  // a directory entry's directory is there
  char *line;
};

// Index + 1 of the entry that last passed each stage in a slot.
struct marks {
  std::atomic<size_t> read{0};
  std::atomic<size_t> made{0};      // its directory or output made (or not)
  std::atomic<size_t> written{0};   // its bytes written (or nothing to write)
  std::atomic<size_t> finished{0};  // its line ready
};

struct gate {
  std::condition_variable sleepers;
  std::atomic<int> waiting{0};
  // For a watermark's gate: the lowest watermark a sleeper waits for.
  std::atomic<size_t> lowest{SIZE_MAX};
};

struct pipeline {
  cipherbinding *ctx;
  restorewalk *walk;
  task *ring;
  std::unique_ptr<marks[]> stage;
  std::mutex lock;       // the claims, and every gate's sleep
  std::mutex printlock;  // the printing, and the deferred directories
  gate toread;      // readers: listed entries to claim
  gate budget;      // readers: room in the read-ahead budget
  gate readdone;    // the deciphering thread: the next entry read, or the
                    // listing's end
  gate room;        // the listing: a slot of the ring free; the end
  gate towrite;     // writers: deciphered entries to claim
  gate madegate;    // writers: the entries they follow made
  gate writtengate; // writers and the deciphering thread: bytes written
  size_t readclaimed = 0;   // under lock
  size_t writeclaimed = 0;  // under lock
  std::atomic<size_t> listed{0};
  std::atomic<size_t> deciphered{0};
  std::atomic<size_t> madeupto{0};     // every entry below it made
  std::atomic<size_t> writtenupto{0};  // every entry below it written
  std::atomic<size_t> printed{0};
  std::atomic<size_t> charged{0};
  std::atomic<int> listingdone{0};
  std::atomic<int> stopping{0};
  // The deciphering thread's own.
  overlapmap overlaps;
  uint64_t spaceleft = 0;  // bytes that may still be written out of order
  uint64_t spaceunit = 4096;
  int inorder = 0;         // from here on every entry's bytes go in order
};

task *slot(pipeline *p, size_t index) { return &p->ring[index % RINGSIZE]; }
marks *markof(pipeline *p, size_t index) { return &p->stage[index % RINGSIZE]; }

// Sleeps on g, p->lock held, until ready() holds.
template <class Ready>
void await(std::unique_lock<std::mutex> &hold, gate &g, Ready ready) {
  if (ready()) return;
  g.waiting.fetch_add(1);
  g.sleepers.wait(hold, ready);
  g.waiting.fetch_sub(1);
}

// Wakes the sleepers of g after a change they may wait for. A sleeper
// counts itself and looks at the change with the lock held, so taking the
// lock once here makes sure it is asleep or has seen the change.
void wake(pipeline *p, gate &g) {
  if (g.waiting.load() == 0) return;
  { std::lock_guard<std::mutex> hold(p->lock); }
  g.sleepers.notify_all();
}

// Wakes up to count sleepers of g, one for each share of new work.
void wakesome(pipeline *p, gate &g, size_t count) {
  if (g.waiting.load() == 0) return;
  { std::lock_guard<std::mutex> hold(p->lock); }
  for (size_t i = 0; i < count; i++) g.sleepers.notify_one();
}

// Moves a watermark over the entries that passed a stage, below limit, and
// returns it. Entries below printed passed every stage.
size_t advance(pipeline *p, std::atomic<size_t> &mark,
               std::atomic<size_t> marks::*passed) {
  size_t at = mark.load();
  size_t printed = p->printed.load();
  if (at < printed) at = printed;
  size_t limit = p->deciphered.load();
  while (at < limit && (markof(p, at)->*passed).load() == at + 1) at++;
  size_t seen = mark.load();
  while (seen < at && !mark.compare_exchange_weak(seen, at)) {
  }
  return at;
}

// Waits until every entry below upto passed the stage. The sleeper says
// what it waits for before it looks, so that a thread that moves the
// watermark either sees it there or is seen by it.
void awaitbelow(pipeline *p, gate &g, std::atomic<size_t> &mark,
                std::atomic<size_t> marks::*passed, size_t upto) {
  if (advance(p, mark, passed) >= upto) return;
  std::unique_lock<std::mutex> hold(p->lock);
  for (;;) {
    size_t lowest = g.lowest.load();
    while (upto < lowest && !g.lowest.compare_exchange_weak(lowest, upto)) {
    }
    g.waiting.fetch_add(1);
    if (advance(p, mark, passed) >= upto) {
      g.waiting.fetch_sub(1);
      return;
    }
    g.sleepers.wait(hold);
    g.waiting.fetch_sub(1);
  }
}

// Wakes the sleepers of a watermark's gate once the watermark reaches what
// the lowest of them waits for.
void wakebelow(pipeline *p, gate &g, std::atomic<size_t> &mark,
               std::atomic<size_t> marks::*passed) {
  if (g.waiting.load() == 0) return;
  if (advance(p, mark, passed) < g.lowest.load()) return;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    g.lowest.store(SIZE_MAX);
  }
  g.sleepers.notify_all();
}

// ------------------------------------------------------------------ readers

// Counts bytes against the read-ahead budget, waiting while it is spent
// (the entry the deciphering thread waits for never waits).
void charge(pipeline *p, size_t index, task *t, ULONG bytes) {
  auto fits = [&](size_t now) {
    return now == 0 || now + bytes <= BUDGET || index == p->deciphered.load();
  };
  size_t now = p->charged.load();
  for (;;) {
    if (fits(now)) {
      if (p->charged.compare_exchange_weak(now, now + bytes)) break;
      continue;
    }
    std::unique_lock<std::mutex> hold(p->lock);
    await(hold, p->budget, [&] { return fits(p->charged.load()); });
    now = p->charged.load();
  }
  t->charged += bytes;
}

// Gives back part of an entry's charge.
void refund(pipeline *p, task *t, ULONG bytes) {
  if (bytes == 0) return;
  t->charged -= bytes;
  p->charged.fetch_sub(bytes);
  wake(p, p->budget);
}

// Reads the entry from its start: the size it was listed with, when its
// header fits in it and it is not large (most entries end there, and then
// one read takes them whole); else FIRSTREAD bytes, and the rest when the
// entry turns out not to be large after all.
void readfrom(pipeline *p, size_t index, task *t) {
  const ULONG headersize = (ULONG)p->ctx->headersize;
  const ULONG listed = t->listedsize;
  const int sized = listed >= headersize && listed <= PREREAD;
  const ULONG ask = sized ? listed : FIRSTREAD;
  charge(p, index, t, ask);
  t->raw = (unsigned char *)malloc(ask);
  if (t->raw == NULL) return;  // the deciphering thread reads it itself
  t->readrc = DosRead(t->entry, t->raw, ask, &t->got);
  t->whole = 1;
  if (sized) {
    t->filled = t->readrc == NO_ERROR && t->got == ask;
    refund(p, t, ask - t->got);
    return;
  }
  if (t->readrc != NO_ERROR || t->got < FIRSTREAD) {
    // What the read did not fill goes back, to the budget and to the heap.
    unsigned char *fitted = (unsigned char *)realloc(t->raw, t->got > 0 ? t->got : 1);
    if (fitted != NULL) t->raw = fitted;
    refund(p, t, FIRSTREAD - t->got);
    return;
  }
  // Longer: the entry's size tells whether it is read whole.
  LONGLONG size = 0;
  if (DosSetFilePtrL(t->entry, 0, FILE_END, &size) != NO_ERROR) size = 0;
  t->whole = size <= (LONGLONG)PREREAD;
  if (!t->whole || size <= (LONGLONG)FIRSTREAD) return;
  charge(p, index, t, (ULONG)size - FIRSTREAD);
  unsigned char *grown = (unsigned char *)realloc(t->raw, (size_t)size);
  if (grown == NULL) {
    t->whole = 0;
    return;
  }
  t->raw = grown;
  LONGLONG at = -1;
  ULONG more = 0;
  if (DosSetFilePtrL(t->entry, FIRSTREAD, FILE_BEGIN, &at) != NO_ERROR || at != FIRSTREAD) {
    t->readrc = ERROR_SEEK_ON_DEVICE;
    return;
  }
  t->readrc = DosRead(t->entry, t->raw + FIRSTREAD, (ULONG)size - FIRSTREAD, &more);
  t->got += more;
  t->filled = t->readrc == NO_ERROR && more == (ULONG)size - FIRSTREAD;
}

void readentry(pipeline *p, size_t index, task *t) {
  t->opened = t->entrypath != NULL && openexisting(t->entrypath, &t->entry) == NO_ERROR;
  free(t->entrypath);
  t->entrypath = NULL;
  if (t->opened) readfrom(p, index, t);
}

void reader(pipeline *p) {
  for (;;) {
    size_t first;
    size_t last;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      await(hold, p->toread,
            [&] { return p->stopping.load() || p->readclaimed < p->listed.load(); });
      size_t listed = p->listed.load();
      if (p->readclaimed >= listed) return;
      // A few entries at a time, for fewer turns at the lock.
      first = p->readclaimed;
      last = listed - first > CLAIM ? first + CLAIM : listed;
      p->readclaimed = last;
    }
    for (size_t index = first; index < last; index++) {
      readentry(p, index, slot(p, index));
      // Each is handed on at once: the next one may wait for the budget,
      // which only the deciphering thread's progress frees.
      markof(p, index)->read.store(index + 1);
      wake(p, p->readdone);
    }
  }
}

// Gives back what an entry read ahead.
void release(pipeline *p, task *t) {
  free(t->raw);
  t->raw = NULL;
  free(t->allocated);
  t->allocated = NULL;
  refund(p, t, t->charged);
}

// ------------------------------------------------------ the deciphering one

// The header and what follows from it, as the serial walk decides it.
void decipherentry(pipeline *p, task *t) {
  cipherbinding *ctx = p->ctx;
  t->kind = TASK_SKIP;
  if (!t->opened) return;
  const ULONG headersize = (ULONG)ctx->headersize;
  FILESTATUS3 record;
  // Read ahead, the header counts when all of it came (as the serial
  // reader's one read of it); without memory to read ahead, that reader
  // reads it itself.
  int readable = t->raw != NULL
                     ? t->got >= headersize &&
                           decipherheader(t->raw, t->relativepath, &record, ctx) == 0
                     : readheader(t->entry, t->relativepath, &record, ctx) == 0;
  if (!readable) return;
  t->relativepath[NAMEFIELDSIZE] = '\0';
  p->walk->deciphered++;
  if (isunsafepath(t->relativepath)) {
    t->kind = TASK_UNSAFE;
    return;
  }
  t->outputpath = joinpath(p->walk->decodeddir, t->relativepath);
  if (t->outputpath == NULL) return;
  copystatus(&record, &t->status);
  if (record.attrFile & FILE_DIRECTORY) {
    t->kind = TASK_DIRECTORY;
    return;
  }
  const uint64_t blocksize = ctx->blocksize > 0 ? (uint64_t)ctx->blocksize : 1;
  const uint64_t needed =
      headersize + spanof(0, t->status.cbFile, blocksize).span;
  // What was read may stop short of the data area only where the entry
  // ends; else the copy reads the rest from the handle.
  if (!t->whole || (t->filled && t->got < needed)) {
    t->kind = TASK_COPIED;
    return;
  }
  t->kind = TASK_FILE;
  // The data area follows the header in what was read.
  if (decipherstored(t->raw + headersize, t->got - headersize, t->readrc, &t->status,
                     ctx, &t->plain, &t->allocated, &t->plainwhole) != 0) {
    t->kind = TASK_COPIED;
    t->nomemory = 1;
  }
}

// Whether the disk surely holds what this entry adds besides everything
// before it: until it may not, bytes are written in any order.
void reckonspace(pipeline *p, task *t) {
  if (!p->inorder) {
    const uint64_t unit = p->spaceunit;
    uint64_t need = unit;  // a directory block, an inode's share
    if (t->kind == TASK_FILE || t->kind == TASK_COPIED) {
      need += (t->status.cbFile + unit - 1) / unit * unit;
    }
    if (need > p->spaceleft) {
      p->inorder = 1;
    } else {
      p->spaceleft -= need;
    }
  }
  t->ordered = p->inorder;
}

int makesoutput(const task *t) {
  return t->kind == TASK_DIRECTORY || t->kind == TASK_FILE || t->kind == TASK_COPIED;
}

// Publishes the entries below upto to the writers: a writer for each
// CLAIM of them.
void handon(pipeline *p, size_t upto) {
  size_t before = p->deciphered.exchange(upto);
  wakesome(p, p->towrite, (upto - before + WRITECLAIM - 1) / WRITECLAIM);
  // A reader held back by the budget may hold the next entry.
  wake(p, p->budget);
}

// --------------------------------------------------------------- the writer

// Makes a directory entry's directory, or creates a file entry's output.
// Returns 1 when its path met a symbolic link.
int createentry(task *t) {
  if (t->kind == TASK_DIRECTORY) {
    if (createpath(t->outputpath) == PATH_LINKED) return 1;
    t->madedirectory = 1;
    return 0;
  }
  if (t->kind != TASK_FILE) return 0;
  int result = createoutput(t->outputpath, &t->status, &t->output);
  if (result == COPY_NOPARENT) {
    if (createparent(t->relativepath, t->outputpath) == PATH_LINKED) {
      result = COPY_UNSAFEPATH;
    } else {
      result = createoutput(t->outputpath, &t->status, &t->output);
      if (result == COPY_NOPARENT) result = COPY_CREATEFAILED;
    }
  }
  t->outputopen = result == COPY_DONE;
  t->result = result;
  return result == COPY_UNSAFEPATH;
}

// The line, the output's status and close, the entry's time reset and close.
void finishentry(pipeline *p, task *t) {
  switch (t->kind) {
    case TASK_UNSAFE:
      t->line = unsafeline(t->relativepath);
      break;
    case TASK_DIRECTORY:
      t->line = directoryline(t->relativepath);
      resettimes(t->entry);
      break;
    case TASK_FILE:
      if (t->outputopen) t->result = finishoutput(t->output, &t->status, t->result);
      t->line = fileline(t->relativepath, t->outputpath, t->result);
      resettimes(t->entry);
      break;
    case TASK_COPIED:
      t->line = fileline(t->relativepath, t->outputpath, t->result);
      if (t->result != COPY_UNSAFEPATH) resettimes(t->entry);
      break;
    default:
      break;
  }
  if (t->opened) DosClose(t->entry);
  release(p, t);
  free(t->outputpath);
  t->outputpath = NULL;
}

void writeentry(pipeline *p, size_t index, task *t) {
  marks *m = markof(p, index);
  if (t->kind != TASK_COPIED) {
    if (makesoutput(t)) {
      if (t->after != 0) awaitbelow(p, p->madegate, p->madeupto, &marks::made, t->after);
      if (createentry(t)) t->kind = TASK_UNSAFE;
    }
    m->made.store(index + 1);
    wakebelow(p, p->madegate, p->madeupto, &marks::made);
    if (t->kind == TASK_FILE && t->outputopen) {
      if (t->ordered) {
        awaitbelow(p, p->writtengate, p->writtenupto, &marks::written, index);
      }
      t->result = writeoutput(t->output, t->plain, t->plainwhole, t->status.cbFile);
    }
    m->written.store(index + 1);
    wakebelow(p, p->writtengate, p->writtenupto, &marks::written);
  }
  finishentry(p, t);
  m->finished.store(index + 1);
}

// Prints, in listing order, every line that is ready, and defers the
// status of the directories made among them in that order.
void printready(pipeline *p) {
  size_t before;
  size_t at;
  {
    std::lock_guard<std::mutex> hold(p->printlock);
    before = p->printed.load();
    at = before;
    const size_t limit = p->deciphered.load();
    while (at < limit && markof(p, at)->finished.load() == at + 1) {
      task *t = slot(p, at);
      if (t->kind == TASK_DIRECTORY && t->madedirectory &&
          deferdirectory(&p->walk->directories, t->relativepath, &t->status) != 0) {
        applydirectory(p->walk->decodeddir, t->relativepath, &t->status);
      }
      if (t->line != NULL) fputs(t->line, stdout);
      free(t->line);
      t->line = NULL;
      at++;
    }
    if (at != before) p->printed.store(at);
  }
  if (at != before) wake(p, p->room);
}

void writer(pipeline *p) {
  for (;;) {
    size_t first;
    size_t last;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      await(hold, p->towrite, [&] {
        return p->stopping.load() || p->writeclaimed < p->deciphered.load();
      });
      size_t deciphered = p->deciphered.load();
      if (p->writeclaimed >= deciphered) return;
      first = p->writeclaimed;
      last = deciphered - first > WRITECLAIM ? first + WRITECLAIM : deciphered;
      p->writeclaimed = last;
    }
    for (size_t index = first; index < last; index++) writeentry(p, index, slot(p, index));
    printready(p);
  }
}

// ------------------------------------------------------------ the listing

// Fills the ring from the listing as far as it has room, a batch of names
// at a time.
void lister(pipeline *p, const char *pattern) {
  restorewalk *walk = p->walk;
  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  int listing = DosFindFirst(pattern, &search, ENTRYMASK, &found, sizeof found, &count,
                             FIL_STANDARD) == NO_ERROR;
  while (listing) {
    const size_t listed = p->listed.load();
    if (listed - p->printed.load() == RINGSIZE) {
      std::unique_lock<std::mutex> hold(p->lock);
      await(hold, p->room, [&] { return listed - p->printed.load() < RINGSIZE; });
      continue;
    }
    const size_t room = RINGSIZE - (listed - p->printed.load());
    size_t batch = 0;
    while (listing && batch < room && batch < CLAIMLISTING) {
      if (count == 1 && (found.attrFile & FILE_HIDDEN)) {
        walk->found++;
        task *t = slot(p, listed + batch);
        memset(t, 0, sizeof *t);
        t->entrypath = joinpath(walk->crypteddir, found.achName);
        t->listedsize = found.cbFile;
        batch++;
      }
      count = 1;
      listing = DosFindNext(search, &found, sizeof found, &count) == NO_ERROR;
    }
    if (batch == 0) continue;
    p->listed.store(listed + batch);
    wakesome(p, p->toread, (batch + CLAIM - 1) / CLAIM);
  }
  DosFindClose(search);
  p->listingdone.store(1);
  wake(p, p->readdone);
}

// The free space the bytes may take out of order.
void measurespace(pipeline *p) {
  FSALLOCATE space;
  if (p->walk->decodedtree == 0 ||
      DosQueryTreeFSInfo(p->walk->decodedtree, FSIL_ALLOC, &space, sizeof space) != NO_ERROR) {
    return;  // unknown: everything in order
  }
  uint64_t unit = (uint64_t)space.cSectorUnit * space.cbSector;
  if (unit == 0) return;
  uint64_t avail = unit * space.cUnitAvail;
  p->spaceunit = unit;
  // Keep back a sixteenth besides the margin.
  uint64_t keep = SPACEMARGIN + avail / 16;
  p->spaceleft = avail > keep ? avail - keep : 0;
}

}  // namespace

int restorethreads(void) {
  PCSZ value = NULL;
  if (DosScanEnv("UNVAULT_THREADS", &value) == NO_ERROR) {
    long wanted = strtol(value, NULL, 10);
    if (wanted >= 1) return wanted > MAXTHREADS ? MAXTHREADS : (int)wanted;
  }
  ULONG processors = 1;
  if (DosQuerySysInfo(QSV_NUMPROCESSORS, QSV_NUMPROCESSORS, &processors,
                      sizeof processors) != NO_ERROR) {
    processors = 1;
  }
  // Each thread of the count stands for a reader and three writers (a
  // writer makes about twice the system calls of a reader) beside the
  // listing and the deciphering thread; more of them than the processors
  // can run only contend.
  if (processors <= 1) return 1;
  int threads = (int)(processors / 5);
  if (threads < 2) threads = 2;
  return threads > DEFAULTTHREADS ? DEFAULTTHREADS : threads;
}

void restoreparallel(cipherbinding *ctx, restorewalk *walk, const char *pattern,
                     int threads) {
  pipeline p;
  p.ctx = ctx;
  p.walk = walk;
  p.ring = (task *)calloc(RINGSIZE, sizeof(task));
  p.stage.reset(new (std::nothrow) marks[RINGSIZE]);
  if (p.ring == NULL || p.stage == nullptr) {
    free(p.ring);
    return;
  }
  beginoverlaps(&p.overlaps, RINGSIZE);
  measurespace(&p);
  const int writers = 3 * threads;
  std::vector<std::thread> pool;
  pool.reserve((size_t)(threads + writers));
  for (int i = 0; i < threads; i++) pool.emplace_back(reader, &p);
  for (int i = 0; i < writers; i++) pool.emplace_back(writer, &p);

  std::thread listing(lister, &p, pattern);

  for (;;) {
    // Decipher the next entries that are read, in order.
    const size_t first = p.deciphered.load();
    auto readyorend = [&] {
      return markof(&p, first)->read.load() == first + 1 ||
             (p.listingdone.load() && p.listed.load() == first);
    };
    if (!readyorend()) {
      std::unique_lock<std::mutex> hold(p.lock);
      await(hold, p.readdone, readyorend);
    }
    if (markof(&p, first)->read.load() != first + 1) break;  // all of the listing
    size_t last = first;
    const size_t listed = p.listed.load();
    while (last < listed && last - first < CLAIMLISTING &&
           markof(&p, last)->read.load() == last + 1) {
      last++;
    }
    for (size_t index = first; index < last; index++) {
      task *t = slot(&p, index);
      decipherentry(&p, t);
      // Only a file the writers copy still needs what was read ahead.
      if (t->kind != TASK_FILE) release(&p, t);
      if (makesoutput(t)) {
        t->after = overlapafter(&p.overlaps, index, t->relativepath, t->kind != TASK_DIRECTORY);
        reckonspace(&p, t);
      }
      if (t->kind == TASK_COPIED) {
        // A large file is copied here, in order with everything written
        // before it: what came before is handed on, and the writers catch up.
        handon(&p, index);
        awaitbelow(&p, p.writtengate, p.writtenupto, &marks::written, index);
        // Without memory the serial copy reports a read failure, making
        // nothing.
        t->result = t->nomemory ? COPY_READFAILED
                                : copyfile(ctx, t->relativepath, t->outputpath,
                                           t->entry, &t->status, 1);
        marks *m = markof(&p, index);
        m->made.store(index + 1);
        m->written.store(index + 1);
      }
    }
    handon(&p, last);
  }
  listing.join();

  {
    std::unique_lock<std::mutex> hold(p.lock);
    await(hold, p.room, [&] { return p.printed.load() == p.listed.load(); });
    p.stopping.store(1);
  }
  p.toread.sleepers.notify_all();
  p.towrite.sleepers.notify_all();
  for (std::thread &thread : pool) thread.join();
  endoverlaps(&p.overlaps);
  free(p.ring);
}
