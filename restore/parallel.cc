// The parallel restore: the listing feeds a ring of entry tasks that pass,
// in listing order, through these stages:
//   readers (threads)   open the entry and read it whole, or its header only
//                       when it is larger than PREREAD;
//   decipher (caller)   the plug-in's one thread: the header, its checks and
//                       the data, chunk by chunk, in entry order; a large
//                       file is copied here, once the writer has caught up;
//   writer (one thread) what takes room on the disk, in listing order:
//                       directories, the output files and their bytes;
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

// Attributes that the listing of crypted entries accepts: every file, no
// directory.
#define ENTRYMASK (FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED)

// Entries in flight at once, and the bytes read ahead for them: an entry
// larger than PREREAD is read by the copy itself; the others together take
// at most BUDGET bytes (the one the deciphering thread waits for may
// exceed it).
#define RINGSIZE 512
#define PREREAD (1024u * 1024u)
#define BUDGET (4u * 1024u * 1024u)
#define MAXTHREADS 8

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
  // The writer's (or, for TASK_COPIED, the deciphering thread's).
  HFILE output;
  int outputopen;
  int result;
  // The finisher's.
  char *line;
  int finished;
};

struct pipeline {
  cipherbinding *ctx;
  restorewalk *walk;
  task *ring;
  std::mutex lock;
  std::condition_variable changed;  // any stage moved on
  size_t listed = 0;        // tasks made from the listing
  size_t readclaimed = 0;   // tasks a reader took
  size_t deciphered = 0;    // tasks the deciphering thread handed on
  size_t written = 0;       // tasks the writer handed on
  size_t finishclaimed = 0; // tasks a finisher took
  size_t printed = 0;       // tasks whose line was printed
  size_t charged = 0;       // bytes read ahead and not yet released
  int stopping = 0;
};

task *slot(pipeline *p, size_t index) { return &p->ring[index % RINGSIZE]; }

// ------------------------------------------------------------------ readers

// Opens and reads one entry: whole when it is small, else its header.
void readentry(pipeline *p, size_t index, task *t) {
  t->opened = t->entrypath != NULL && openexisting(t->entrypath, &t->entry) == NO_ERROR;
  free(t->entrypath);
  t->entrypath = NULL;
  if (!t->opened) return;
  LONGLONG size = 0;
  if (DosSetFilePtrL(t->entry, 0, FILE_END, &size) != NO_ERROR) size = 0;
  ULONG headersize = (ULONG)p->ctx->headersize;
  t->whole = size <= (LONGLONG)PREREAD;
  ULONG want = t->whole ? (ULONG)size : headersize;
  if (want < headersize) want = headersize;  // a short entry reads short
  {
    std::unique_lock<std::mutex> hold(p->lock);
    p->changed.wait(hold, [&] {
      return p->charged == 0 || p->charged + want <= BUDGET || index == p->deciphered;
    });
    p->charged += want;
    t->charged = want;
  }
  t->raw = (unsigned char *)malloc(want);
  if (t->raw == NULL) {
    // Without memory the entry is read by the copy itself, as a large one.
    t->whole = 0;
    return;
  }
  LONGLONG at = -1;
  t->got = 0;
  if (DosSetFilePtrL(t->entry, 0, FILE_BEGIN, &at) != NO_ERROR || at != 0) {
    t->readrc = ERROR_SEEK_ON_DEVICE;
    return;
  }
  t->readrc = DosRead(t->entry, t->raw, want, &t->got);
}

void reader(pipeline *p) {
  for (;;) {
    size_t index;
    task *t;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->changed.wait(hold, [&] { return p->stopping || p->readclaimed < p->listed; });
      if (p->readclaimed >= p->listed) return;
      index = p->readclaimed++;
      t = slot(p, index);
    }
    readentry(p, index, t);
    {
      std::lock_guard<std::mutex> hold(p->lock);
      t->readdone = 1;
    }
    p->changed.notify_all();
  }
}

// Gives back what an entry read ahead.
void release(pipeline *p, task *t) {
  free(t->raw);
  t->raw = NULL;
  free(t->allocated);
  t->allocated = NULL;
  if (t->charged != 0) {
    {
      std::lock_guard<std::mutex> hold(p->lock);
      p->charged -= t->charged;
    }
    t->charged = 0;
    p->changed.notify_all();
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

void writeentry(pipeline *p, task *t) {
  switch (t->kind) {
    case TASK_DIRECTORY:
      if (makedirectory(p->walk, t->relativepath, t->outputpath, &t->status) != 0) {
        t->kind = TASK_UNSAFE;
      }
      break;
    case TASK_FILE: {
      int result = createoutput(t->outputpath, &t->status, &t->output);
      if (result == COPY_NOPARENT) {
        if (createparent(t->relativepath, t->outputpath) == PATH_LINKED) {
          result = COPY_UNSAFEPATH;
        } else {
          result = createoutput(t->outputpath, &t->status, &t->output);
          if (result == COPY_NOPARENT) result = COPY_CREATEFAILED;
        }
      }
      if (result == COPY_DONE) {
        t->outputopen = 1;
        result = writeoutput(t->output, t->plain, t->plainwhole, t->status.cbFile);
      }
      t->result = result;
      if (result == COPY_UNSAFEPATH) t->kind = TASK_UNSAFE;
      release(p, t);
      break;
    }
    default:
      break;
  }
}

void writer(pipeline *p) {
  for (;;) {
    task *t;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->changed.wait(hold, [&] { return p->stopping || p->written < p->deciphered; });
      if (p->written >= p->deciphered) return;
      t = slot(p, p->written);
    }
    writeentry(p, t);
    {
      std::lock_guard<std::mutex> hold(p->lock);
      p->written++;
    }
    p->changed.notify_all();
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
    task *t;
    {
      std::unique_lock<std::mutex> hold(p->lock);
      p->changed.wait(hold,
                      [&] { return p->stopping || p->finishclaimed < p->written; });
      if (p->finishclaimed >= p->written) return;
      t = slot(p, p->finishclaimed++);
    }
    finishentry(p, t);
    {
      std::lock_guard<std::mutex> hold(p->lock);
      t->finished = 1;
      printready(p);
    }
    p->changed.notify_all();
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
  return processors > MAXTHREADS ? MAXTHREADS : (int)processors;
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
  pool.emplace_back(writer, &p);
  for (int i = 0; i < threads; i++) pool.emplace_back(finisher, &p);

  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  APIRET rc = DosFindFirst(pattern, &search, ENTRYMASK, &found, sizeof found, &count,
                           FIL_STANDARD);
  int listing = rc == NO_ERROR;
  for (;;) {
    // Fill the ring from the listing as far as it has room.
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(p.lock);
        if (!listing || p.listed - p.printed >= RINGSIZE) break;
      }
      if (count == 1 && (found.attrFile & FILE_HIDDEN)) {
        walk->found++;
        std::lock_guard<std::mutex> hold(p.lock);
        task *t = slot(&p, p.listed);
        memset(t, 0, sizeof *t);
        t->entrypath = joinpath(walk->crypteddir, found.achName);
        p.listed++;
      }
      p.changed.notify_all();
      count = 1;
      listing = DosFindNext(search, &found, sizeof found, &count) == NO_ERROR;
    }
    // Decipher the next entry once it is read.
    task *t;
    {
      std::unique_lock<std::mutex> hold(p.lock);
      if (p.deciphered == p.listed) {
        if (!listing) break;
        p.changed.wait(hold, [&] { return p.listed - p.printed < RINGSIZE; });
        continue;
      }
      t = slot(&p, p.deciphered);
      p.changed.wait(hold, [&] { return t->readdone != 0; });
    }
    decipherentry(&p, t);
    // Only a file the writer copies still needs what was read ahead.
    if (t->kind != TASK_FILE) release(&p, t);
    if (t->kind == TASK_COPIED) {
      // A large file is copied here, in order with everything written
      // before it: the writer first catches up.
      {
        std::unique_lock<std::mutex> hold(p.lock);
        p.changed.wait(hold, [&] { return p.written == p.deciphered; });
      }
      // Without memory the serial copy reports a read failure, making
      // nothing.
      t->result = t->nomemory ? COPY_READFAILED
                              : copyfile(ctx, t->relativepath, t->outputpath,
                                         t->entry, &t->status);
    }
    {
      std::lock_guard<std::mutex> hold(p.lock);
      p.deciphered++;
    }
    p.changed.notify_all();
  }
  DosFindClose(search);

  {
    std::unique_lock<std::mutex> hold(p.lock);
    p.changed.wait(hold, [&] { return p.printed == p.listed; });
    p.stopping = 1;
  }
  p.changed.notify_all();
  for (std::thread &thread : pool) thread.join();
  free(p.ring);
}
