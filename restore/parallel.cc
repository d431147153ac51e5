// The parallel restore: the listing feeds a ring of entry tasks that pass,
// in listing order, through these stages:
//   readers (threads)   open the entry and read it whole, or its header only
//                       when it is larger than PREREAD;
//   decipher (caller)   the plug-in's one thread: the header, its checks and
//                       the data, chunk by chunk, in entry order; a large
//                       file is copied from here (a reader and a writer
//                       thread beside it), once the writers have caught up;
//   writers (threads)   make the directories and create the output files,
//                       several at once but never two entries whose paths
//                       are one another's or lie below one another's (so the
//                       first listed of them wins, as in a serial walk);
//   completer (thread)  one entry at a time in listing order, what takes
//                       room on the disk: the files' bytes (so a full disk
//                       fails the same entries), and the directories'
//                       deferred status in the walk's order;
//   finishers (threads) the output's status and close, the entry's time
//                       reset and close, the report line;
// and the lines are printed in listing order as they become known.
#include "restore/parallel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "format/header.h"
#include "restore/copy.h"
#include "restore/outputpath.h"

// Entries in flight at once, and the bytes read ahead for them: an entry
// larger than PREREAD is read by the copy itself; the others together take
// at most BUDGET bytes (the one the deciphering thread waits for may
// exceed it).
#define RINGSIZE 512
#define PREREAD (1024u * 1024u)
#define FIRSTREAD (64u * 1024u)  // above the largest header (32766 bytes)
#define BUDGET (4u * 1024u * 1024u)
#define CLAIM 4           // entries a reader or finisher takes at once
#define CLAIMLISTING 32   // names listed, or entries deciphered, at a turn
#define MAXTHREADS 8      // UNVAULT_THREADS at the most
#define DEFAULTTHREADS 4  // from the processor count at the most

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
  // The reader's.
  HFILE entry;
  int opened;
  unsigned char *raw;  // the entry as read: its header, then its data area
  ULONG got;
  APIRET readrc;
  int whole;           // raw holds the whole entry
  ULONG charged;       // bytes counted against the budget
  int readdone;
  // The deciphering thread's.
  int kind;
  char relativepath[NAMEBUFSIZE];
  FILESTATUS3 status;
  char *outputpath;
  unsigned char *plain;      // the data's plain bytes, within raw or allocated
  unsigned char *allocated;
  ULONG plainwhole;          // of them, in whole chunks
  int nomemory;              // the data could not be deciphered for want of it
  // The writers' (or, for TASK_COPIED, the deciphering thread's).
  HFILE output;
  int outputopen;
  int result;
  int madedirectory;  // a directory entry's directory is there
  int created;        // the writer's making or creating is done
  // The finisher's.
  char *line;
  int finished;
};

struct pipeline {
  cipherbinding *ctx;
  restorewalk *walk;
  task *ring;
  std::mutex lock;
  // Each stage waits on its own condition, so that a step wakes only the
  // threads it concerns.
  std::condition_variable toread;    // readers: listed, budget
  std::condition_variable todecipher;  // the deciphering thread: read, room, caught up
  std::condition_variable towrite;   // writers: deciphered
  std::condition_variable inorder;   // writers: an overlapping creation done
  std::condition_variable tocomplete;  // the completer: a creation done
  int overlapwaits = 0;     // writers waiting for an overlapping creation
  std::condition_variable tofinish;  // finishers: written
  int budgetwaits = 0;      // readers waiting for the budget
  size_t listed = 0;        // tasks made from the listing
  size_t readclaimed = 0;   // tasks a reader took
  size_t deciphered = 0;    // tasks the deciphering thread handed on
  size_t writeclaimed = 0;  // tasks a writer took
  size_t turn = 0;          // the next task the completer takes
  size_t written = 0;       // tasks the writers handed on, all before it too
  size_t finishclaimed = 0; // tasks a finisher took
  size_t printed = 0;       // tasks whose line was printed
  size_t charged = 0;       // bytes read ahead and not yet released
  int stopping = 0;
};

task *slot(pipeline *p, size_t index) { return &p->ring[index % RINGSIZE]; }

// ------------------------------------------------------------------ readers

// Counts bytes against the read-ahead budget, waiting while it is spent
// (the entry the deciphering thread waits for never waits).
void charge(pipeline *p, size_t index, task *t, ULONG bytes) {
  std::unique_lock<std::mutex> hold(p->lock);
  p->budgetwaits++;
  p->toread.wait(hold, [&] {
    return p->charged == 0 || p->charged + bytes <= BUDGET || index == p->deciphered;
  });
  p->budgetwaits--;
  p->charged += bytes;
  t->charged += bytes;
}

// Gives back part of an entry's charge.
void refund(pipeline *p, task *t, ULONG bytes) {
  int waiting;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    p->charged -= bytes;
    t->charged -= bytes;
    waiting = p->budgetwaits;
  }
  if (waiting != 0) p->toread.notify_all();
}

// Opens and reads one entry: whole when it is small, else its header (and
// what follows it in the first read). A fresh handle stands at the start:
// the first read needs no seek, and most entries end within it.
void readentry(pipeline *p, size_t index, task *t) {
  t->opened = t->entrypath != NULL && openexisting(t->entrypath, &t->entry) == NO_ERROR;
  free(t->entrypath);
  t->entrypath = NULL;
  if (!t->opened) return;
  charge(p, index, t, FIRSTREAD);
  t->raw = (unsigned char *)malloc(FIRSTREAD);
  if (t->raw == NULL) return;  // the deciphering thread reads it itself
  t->readrc = DosRead(t->entry, t->raw, FIRSTREAD, &t->got);
  t->whole = 1;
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
}

void reader(pipeline *p) {
  for (;;) {
    size_t first;
    size_t last;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->toread.wait(hold, [&] { return p->stopping || p->readclaimed < p->listed; });
      if (p->readclaimed >= p->listed) return;
      // A few entries at a time, for fewer turns at the lock.
      first = p->readclaimed;
      last = p->listed - first > CLAIM ? first + CLAIM : p->listed;
      p->readclaimed = last;
    }
    for (size_t index = first; index < last; index++) {
      task *t = slot(p, index);
      readentry(p, index, t);
      // Each is handed on at once: the next one may wait for the budget,
      // which only the deciphering thread's progress frees.
      {
        std::lock_guard<std::mutex> hold(p->lock);
        t->readdone = 1;
      }
      p->todecipher.notify_one();
    }
  }
}

// Gives back what an entry read ahead.
void release(pipeline *p, task *t) {
  free(t->raw);
  t->raw = NULL;
  free(t->allocated);
  t->allocated = NULL;
  if (t->charged != 0) {
    int waiting;
    {
      std::lock_guard<std::mutex> hold(p->lock);
      p->charged -= t->charged;
      waiting = p->budgetwaits;
    }
    t->charged = 0;
    if (waiting != 0) p->toread.notify_all();
  }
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
  if (!t->whole) {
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

// --------------------------------------------------------------- the writer

// True when the two relative paths name the same file or one lies below
// the other: '\\' and '/' both separate, empty and "." components count for
// nothing.
int overlapping(const char *a, const char *b) {
  for (;;) {
    while (*a == '\\' || *a == '/' || (a[0] == '.' && (a[1] == '\0' || a[1] == '\\' || a[1] == '/'))) a++;
    while (*b == '\\' || *b == '/' || (b[0] == '.' && (b[1] == '\0' || b[1] == '\\' || b[1] == '/'))) b++;
    if (*a == '\0' || *b == '\0') return 1;  // one is the other or holds it
    size_t la = strcspn(a, "\\/");
    size_t lb = strcspn(b, "\\/");
    if (la != lb || memcmp(a, b, la) != 0) return 0;
    a += la;
    b += lb;
  }
}

int makesoutput(const task *t) { return t->kind == TASK_DIRECTORY || t->kind == TASK_FILE; }

// True when an earlier entry that is still being made or created has a path
// that overlaps t's. The caller holds the lock.
int mustwait(pipeline *p, size_t index, const task *t) {
  for (size_t k = p->written; k < index; k++) {
    const task *earlier = slot(p, k);
    if (!earlier->created && makesoutput(earlier) &&
        overlapping(earlier->relativepath, t->relativepath)) {
      return 1;
    }
  }
  return 0;
}

// Makes a directory entry's directory, or creates a file entry's output.
// Returns 1 when its path met a symbolic link: the caller makes it an
// unsafe entry once it holds the lock (other writers look at its kind).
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

// What must happen in listing order: a file's bytes, a directory's
// deferred status.
void writeinorder(pipeline *p, task *t) {
  if (t->kind == TASK_DIRECTORY && t->madedirectory) {
    if (deferdirectory(&p->walk->directories, t->relativepath, &t->status) != 0) {
      applydirectory(p->walk->decodeddir, t->relativepath, &t->status);
    }
  } else if (t->kind == TASK_FILE && t->outputopen) {
    t->result = writeoutput(t->output, t->plain, t->plainwhole, t->status.cbFile);
  }
}

void writer(pipeline *p) {
  for (;;) {
    size_t index;
    task *t;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->towrite.wait(hold, [&] { return p->stopping || p->writeclaimed < p->deciphered; });
      if (p->writeclaimed >= p->deciphered) return;
      index = p->writeclaimed++;
      t = slot(p, index);
      if (makesoutput(t) && mustwait(p, index, t)) {
        p->overlapwaits++;
        p->inorder.wait(hold, [&] { return !mustwait(p, index, t); });
        p->overlapwaits--;
      }
    }
    int unsafe = createentry(t);
    int waiting;
    {
      std::lock_guard<std::mutex> hold(p->lock);
      if (unsafe) t->kind = TASK_UNSAFE;
      t->created = 1;
      waiting = p->overlapwaits;
    }
    if (waiting != 0) p->inorder.notify_all();
    p->tocomplete.notify_one();
  }
}

// The ordered part of writing, on one thread: every created entry in
// listing order, as many at a time as are ready.
void completer(pipeline *p) {
  std::unique_lock<std::mutex> hold(p->lock);
  for (;;) {
    p->tocomplete.wait(hold, [&] {
      return (p->turn < p->writeclaimed && slot(p, p->turn)->created) ||
             (p->stopping && p->turn >= p->writeclaimed);
    });
    if (p->turn >= p->writeclaimed) return;
    size_t ready = p->turn;
    while (ready < p->writeclaimed && slot(p, ready)->created) ready++;
    size_t first = p->turn;
    hold.unlock();
    for (size_t index = first; index < ready; index++) {
      task *t = slot(p, index);
      writeinorder(p, t);
      if (t->kind == TASK_FILE || t->kind == TASK_UNSAFE) release(p, t);
    }
    hold.lock();
    p->turn = ready;
    p->written = ready;
    p->tofinish.notify_all();
    p->todecipher.notify_one();
  }
}

// ------------------------------------------------------------ the finishers

// Prints, in listing order, every line that is ready. The caller holds the
// lock.
void printready(pipeline *p) {
  while (p->printed < p->written && slot(p, p->printed)->finished) {
    task *t = slot(p, p->printed);
    if (t->line != NULL) fputs(t->line, stdout);
    free(t->line);
    t->line = NULL;
    p->printed++;
  }
}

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

void finisher(pipeline *p) {
  for (;;) {
    size_t first;
    size_t last;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->tofinish.wait(hold,
                       [&] { return p->stopping || p->finishclaimed < p->written; });
      if (p->finishclaimed >= p->written) return;
      first = p->finishclaimed;
      last = p->written - first > CLAIM ? first + CLAIM : p->written;
      p->finishclaimed = last;
    }
    for (size_t index = first; index < last; index++) finishentry(p, slot(p, index));
    size_t before;
    size_t after;
    {
      std::lock_guard<std::mutex> hold(p->lock);
      for (size_t index = first; index < last; index++) slot(p, index)->finished = 1;
      before = p->printed;
      printready(p);
      after = p->printed;
    }
    if (after != before) p->todecipher.notify_one();
  }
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
  // Each thread of the count stands for a reader, a writer and a finisher
  // beside the deciphering and the completing thread; more of them than
  // about one for six processors only contend for the one lock.
  if (processors <= 1) return 1;
  int threads = (int)(processors / 6);
  if (threads < 2) threads = 2;
  return threads > DEFAULTTHREADS ? DEFAULTTHREADS : threads;
}

void restoreparallel(cipherbinding *ctx, restorewalk *walk, const char *pattern,
                     int threads) {
  pipeline p;
  p.ctx = ctx;
  p.walk = walk;
  p.ring = (task *)calloc(RINGSIZE, sizeof(task));
  if (p.ring == NULL) return;
  std::vector<std::thread> pool;
  pool.reserve((size_t)(2 * threads + 1));
  for (int i = 0; i < threads; i++) pool.emplace_back(reader, &p);
  for (int i = 0; i < threads; i++) pool.emplace_back(writer, &p);
  pool.emplace_back(completer, &p);
  for (int i = 0; i < threads; i++) pool.emplace_back(finisher, &p);

  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  APIRET rc = DosFindFirst(pattern, &search, ENTRYMASK, &found, sizeof found, &count,
                           FIL_STANDARD);
  int listing = rc == NO_ERROR;
  char *names[CLAIMLISTING];
  for (;;) {
    // Fill the ring from the listing as far as it has room, a batch of
    // names at a time, each batch pushed with one turn at the lock.
    for (;;) {
      size_t room;
      {
        std::lock_guard<std::mutex> hold(p.lock);
        room = RINGSIZE - (p.listed - p.printed);
      }
      if (!listing || room == 0) break;
      size_t batch = 0;
      while (listing && batch < room && batch < CLAIMLISTING) {
        if (count == 1 && (found.attrFile & FILE_HIDDEN)) {
          walk->found++;
          names[batch++] = joinpath(walk->crypteddir, found.achName);
        }
        count = 1;
        listing = DosFindNext(search, &found, sizeof found, &count) == NO_ERROR;
      }
      {
        std::lock_guard<std::mutex> hold(p.lock);
        for (size_t i = 0; i < batch; i++) {
          task *t = slot(&p, p.listed);
          memset(t, 0, sizeof *t);
          t->entrypath = names[i];
          p.listed++;
        }
      }
      if (batch != 0) p.toread.notify_all();
    }
    // Decipher the next entries that are read, in order.
    size_t first;
    size_t last;
    {
      std::unique_lock<std::mutex> hold(p.lock);
      if (p.deciphered == p.listed) {
        if (!listing) break;
        p.todecipher.wait(hold, [&] { return p.listed - p.printed < RINGSIZE; });
        continue;
      }
      first = p.deciphered;
      p.todecipher.wait(hold, [&] { return slot(&p, first)->readdone != 0; });
      last = first;
      while (last < p.listed && last - first < CLAIMLISTING && slot(&p, last)->readdone) last++;
    }
    for (size_t index = first; index < last; index++) {
      task *t = slot(&p, index);
      decipherentry(&p, t);
      // Only a file the writers copy still needs what was read ahead.
      if (t->kind != TASK_FILE) release(&p, t);
      if (t->kind == TASK_COPIED) {
        // A large file is copied here, in order with everything written
        // before it: what came before is handed on, and the writers catch up.
        {
          std::unique_lock<std::mutex> hold(p.lock);
          p.deciphered = index;
          p.towrite.notify_all();
          p.todecipher.wait(hold, [&] { return p.written == index; });
        }
        // Without memory the serial copy reports a read failure, making
        // nothing.
        t->result = t->nomemory ? COPY_READFAILED
                                : copyfile(ctx, t->relativepath, t->outputpath,
                                           t->entry, &t->status, 1);
      }
    }
    int waiting;
    {
      std::lock_guard<std::mutex> hold(p.lock);
      p.deciphered = last;
      waiting = p.budgetwaits;
    }
    p.towrite.notify_all();
    // A reader held back by the budget may hold the next entry.
    if (waiting != 0) p.toread.notify_all();
  }
  DosFindClose(search);

  {
    std::unique_lock<std::mutex> hold(p.lock);
    p.todecipher.wait(hold, [&] { return p.printed == p.listed; });
    p.stopping = 1;
  }
  p.toread.notify_all();
  p.towrite.notify_all();
  p.inorder.notify_all();
  p.tocomplete.notify_all();
  p.tofinish.notify_all();
  for (std::thread &thread : pool) thread.join();
  free(p.ring);
}
