// The parallel restore: a listing thread feeds a ring of entry tasks that
// pass, in listing order, through these stages:
//   readers (threads)   open the entry and read it whole, or its header only
//                       when it is larger than PREREAD; and, once its
//                       output is made, reset the entry's times and close
//                       it;
//   decipher (caller)   the plug-in's one thread: the header, its checks and
//                       the data, chunk by chunk, in entry order (with a
//                       plug-in whose contexts are independent, the data
//                       read whole is left to the writers, each with a
//                       context of its own, and a large file's batches are
//                       deciphered on several threads); it also
//                       finds, for each entry, the latest earlier one whose
//                       output must be made first (see overlaps.h), and
//                       whether the disk surely has room for the bytes to be
//                       written out of order; a large file is copied from
//                       here (a reader and a writer thread beside it), once
//                       everything before it is written;
//   writers (threads)   take runs of deciphered entries and do the rest of
//                       each: decipher the data left to them; wait until every entry up to the one it must
//                       follow is made (so the first listed of two entries
//                       of one path wins, as in a serial walk), make the
//                       directory or create the output, write the bytes (in
//                       listing order once the disk may fill, so a full disk
//                       fails the same entries), set the status and close;
// and the lines are printed, and the directories' status deferred, in
// listing order as the entries are finished and closed.
//
// Each writer has a handle table of its own (DosOwnHandles): the outputs
// and their directories, opened and closed by the writer alone, then never
// queue on the table that the readers' entries are opened in. An entry's
// handle is therefore used and closed by the readers and the deciphering
// thread only.
//
// Each entry goes through the steps of entry.h (decideentry on the
// deciphering thread; makedirectory or createfile, or copyfile for a large
// file; reportline and finishentry on a writer; deferstatus as it is
// printed). The stages hand entries on through the marks, counters and
// gates of handoff.h; how many threads of each kind run, how many entries
// are in flight and how much is written out of order, capacity.h decides.
#include "restore/parallel.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "format/entries.h"
#include "format/header.h"
#include "os2/hostcalls.h"
#include "restore/capacity.h"
#include "restore/copy.h"
#include "restore/deciphers.h"
#include "restore/foresee.h"
#include "restore/handoff.h"
#include "restore/overlaps.h"
#include "restore/report.h"

// What a reader reads of an entry at first, most entries whole.
#define FIRSTREAD (64u * 1024u)  // above the largest header (32766 bytes)
#define CLAIM 8           // entries a reader takes at once
// Entries a writer takes at once: most of a run of them lie in one
// directory, and another writer's run mostly in another, so that the
// writers seldom wait for one another on a directory.
#define WRITECLAIM 64
#define CLAIMLISTING 32   // names listed, or entries deciphered, at a turn
#define CLOSECLAIM 32     // entries a reader closes at once
// From this size on, a file's output name is looked up before its data is
// deciphered.
#define TAKENCHECK (64u * 1024u)

namespace {

struct task {
  char *entrypath;     // the crypted entry, as the serial walk names it
  size_t position;     // in the run's manifest (SIZE_MAX: none)
  // The reader's.
  int opened;          // e.entry is open
  unsigned char *raw;  // the entry as read: its header, then its data area
  ULONG got;
  APIRET readrc;
  int whole;           // raw holds the entry from its start to its end...
  int filled;          // ...unless the read filled what was asked: the
                       // entry may have grown since it was listed
  ULONG charged;       // bytes counted against the budget
  // The deciphering thread's.
  entryrecord e;
  int copied;                // a file entry the deciphering thread copies
  unsigned char *plain;      // the data's plain bytes, within raw or allocated
  unsigned char *allocated;
  ULONG plainwhole;          // of them, in whole chunks
  int nomemory;              // the data could not be deciphered for want of it
  int deferred;              // the data is the writer's to decipher
  int taken;                 // its output name was taken before it was
                             // deciphered: nothing is made
  size_t after;              // every entry below this one is made first
  int ordered;               // the bytes wait for every entry before
  // The writer's (or, for a copied entry, the deciphering thread's).
  HFILE output;
  int outputopen;
  char *line;
  char *note;          // differenceline's, for standard error
};

struct pipeline {
  cipherbinding *binding;
  restorerun *run;
  task *ring;
  handoff h;
  std::mutex printlock;  // the printing, and the deferred directories
  gate toread;      // readers: listed entries to claim, or made ones to
                    // close
  gate readdone;    // the deciphering thread: the next entry read, or the
                    // listing's end
  gate room;        // the listing: a slot of the ring free; the end
  gate towrite;     // writers: deciphered entries to claim
  watermark made{&stagemarks::made};        // writers: the entries they follow made
  watermark written{&stagemarks::written};  // writers and the deciphering
                                            // thread: bytes written
  size_t readclaimed = 0;   // under h.lock
  size_t closeclaimed = 0;  // under h.lock
  size_t writeclaimed = 0;  // under h.lock
  std::atomic<size_t> listed{0};
  std::atomic<int> listingdone{0};
  std::atomic<int> stopping{0};
  size_t inflight = RINGSIZE;  // entries listed and not yet retired, at most
  // The deciphering thread's own.
  overlapmap overlaps;
  uint64_t spaceleft = 0;  // bytes that may still be written out of order
  uint64_t spaceunit = 4096;
  uint64_t filesleft = 0;  // files (inodes) that may still be made out of order
  int inorder = 0;         // from here on every entry's bytes go in order
  int writersdecipher = 0;  // each writer deciphers the data of its entries
};

task *slot(pipeline *p, size_t index) { return &p->ring[index % RINGSIZE]; }

// ------------------------------------------------------------------ readers

// Counts bytes of the entry against the read-ahead budget, waiting while
// it is spent.
void charge(pipeline *p, size_t index, task *t, ULONG bytes) {
  charge(&p->h, index, bytes);
  t->charged += bytes;
}

// Gives back part of an entry's charge.
void refund(pipeline *p, task *t, ULONG bytes) {
  if (bytes == 0) return;
  t->charged -= bytes;
  refund(&p->h, bytes);
}

// Reads the entry from its start: FIRSTREAD bytes into the reader's own
// scratch, which take most entries whole (a read that stops short has met
// the entry's end) and are kept in a block of their own size; the rest is
// read when the entry turns out not to be large after all. The listing
// does not look at the entries: the one read tells what the size would.
void readfrom(pipeline *p, size_t index, task *t, unsigned char *scratch) {
  HFILE entry = t->e.entry;
  // A dry run reads the header only.
  if (p->run->dryrun) {
    const ULONG ask = (ULONG)p->binding->headersize;
    charge(p, index, t, ask);
    t->raw = (unsigned char *)malloc(ask);
    if (t->raw == NULL) return;  // the deciphering thread reads it itself
    t->readrc = DosRead(entry, t->raw, ask, &t->got);
    t->whole = 1;
    t->filled = t->readrc == NO_ERROR && t->got == ask;
    refund(p, t, ask - t->got);
    return;
  }
  if (scratch == NULL) return;  // the deciphering thread reads it itself
  ULONG got = 0;
  const APIRET rc = DosRead(entry, scratch, FIRSTREAD, &got);
  ULONG size = got;
  if (rc == NO_ERROR && got == FIRSTREAD) {
    // Longer: the entry's size tells whether it is read whole; the rest is
    // read on from where the first read stopped.
    FILESTATUS3 status;
    size = 0;
    if (DosQueryFileInfo(entry, FIL_STANDARD, &status, sizeof status) == NO_ERROR) {
      size = status.cbFile;
    }
    t->whole = size <= PREREAD;
    // A large one keeps what was read for its header; the copy reads its
    // data from the handle.
    if (size > PREREAD || size < FIRSTREAD) size = FIRSTREAD;
  } else {
    t->whole = 1;
  }
  charge(p, index, t, size);
  t->raw = (unsigned char *)malloc(size > 0 ? size : 1);
  if (t->raw == NULL) {
    // The deciphering thread reads the header itself, from the start.
    refund(p, t, size);
    t->whole = 0;
    return;
  }
  memcpy(t->raw, scratch, got);
  t->got = got;
  t->readrc = rc;
  if (!t->whole || rc != NO_ERROR || got < FIRSTREAD) return;
  if (size == FIRSTREAD) {
    t->filled = 1;  // it may have grown since the read
    return;
  }
  ULONG more = 0;
  t->readrc = DosRead(entry, t->raw + FIRSTREAD, size - FIRSTREAD, &more);
  t->got += more;
  t->filled = t->readrc == NO_ERROR && more == size - FIRSTREAD;
  refund(p, t, size - t->got);
}

// The check of a listed entry against the manifest, here on the reader
// that read it: what was read is fed before anything of it is deciphered.
// An entry read whole gets its verdict here (what the read may have left,
// an entry grown since its size was seen, is read on from the handle); a
// large one has its header fed, and the copy feeds the rest. A dry run
// reads no data and checks none.
void checkread(pipeline *p, task *t) {
  entryseal *seal = &t->e.seal;
  if (p->run->dryrun || !t->opened) {
    seal->position = t->position;
    return;
  }
  sealbegin(seal, &p->run->seal, t->position);
  if (!sealchecking(seal)) return;
  if (t->raw == NULL) {
    // The deciphering thread would read it itself: it is not checked
    // there, so it is not restored.
    sealdrop(seal);
    seal->state = PIECE_NOMEMORY;
    return;
  }
  if (!t->whole) {
    const ULONG headersize = (ULONG)p->binding->headersize;
    sealfeed(seal, 0, t->raw, t->got < headersize ? t->got : headersize);
    return;
  }
  sealfeed(seal, 0, t->raw, t->got);
  if (t->filled || t->readrc != NO_ERROR) {
    sealfinish(seal, t->e.entry);
  } else {
    sealend(seal);
  }
}

void readentry(pipeline *p, size_t index, task *t, unsigned char *scratch) {
  HFILE entry = 0;
  // Once the run is interrupted the entries still listed are not opened:
  // they pass through the stages as entries passed over.
  t->opened = t->entrypath != NULL && DosQueryInterrupt() == 0 &&
              (p->run->dryrun ? openuntouched(t->entrypath, &entry)
                              : openexisting(t->entrypath, &entry)) == NO_ERROR;
  beginentry(&t->e, entry);
  free(t->entrypath);
  t->entrypath = NULL;
  if (t->opened) readfrom(p, index, t, scratch);
  checkread(p, t);
}

// The next entries to close: handed on, and their output made (or not),
// from closeclaimed on. Under h.lock.
size_t closable(pipeline *p) {
  const size_t handedon = p->h.handedon.load();
  size_t last = p->closeclaimed;
  while (last < handedon && last - p->closeclaimed < CLOSECLAIM &&
         passed(&p->h, last, &stagemarks::made)) {
    last++;
  }
  return last;
}

void printready(pipeline *p);

// Resets the entry's times as the serial walk would (after its output was
// made: a path that met a link leaves it as it is), and closes it.
void closeentry(pipeline *p, size_t index, task *t) {
  if (t->opened) {
    resetentry(&t->e);
    DosClose(t->e.entry);
  }
  publish(&p->h, index, &stagemarks::closed);
}

void reader(pipeline *p) {
  // Without its scratch a reader reads nothing ahead: the deciphering
  // thread reads each entry it leaves from the entry's handle.
  unsigned char *scratch = (unsigned char *)malloc(FIRSTREAD);
  for (;;) {
    size_t first;
    size_t last;
    int closing = 0;
    {
      std::unique_lock<std::mutex> hold(p->h.lock);
      await(hold, p->toread, [&] {
        return p->stopping.load() || p->readclaimed < p->listed.load() ||
               closable(p) != p->closeclaimed;
      });
      // Closes first: they hold back the printing, and the ring's room.
      last = closable(p);
      if (last != p->closeclaimed) {
        closing = 1;
        first = p->closeclaimed;
        p->closeclaimed = last;
      } else {
        size_t listed = p->listed.load();
        if (p->readclaimed >= listed) break;
        // A few entries at a time, for fewer turns at the lock.
        first = p->readclaimed;
        last = listed - first > CLAIM ? first + CLAIM : listed;
        p->readclaimed = last;
      }
    }
    if (closing) {
      for (size_t index = first; index < last; index++) closeentry(p, index, slot(p, index));
      printready(p);
      continue;
    }
    for (size_t index = first; index < last; index++) {
      readentry(p, index, slot(p, index), scratch);
      // Each is handed on at once: the next one may wait for the budget,
      // which only the deciphering thread's progress frees.
      publish(&p->h, index, &stagemarks::read);
      wake(&p->h, p->readdone);
    }
  }
  free(scratch);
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

// The header and what follows from it, as the serial walk decides it; and
// whether a file is written by the writers from what was read, or copied
// here.
void decipherentry(pipeline *p, task *t) {
  cipherbinding *binding = p->binding;
  if (!t->opened) sealnoheader(&t->e.seal);
  if (!t->opened || DosQueryInterrupt() != 0) return;
  const ULONG headersize = (ULONG)binding->headersize;
  FILESTATUS3 record;
  // Read ahead, the header counts when all of it came (as the serial
  // reader's one read of it); without memory to read ahead, that reader
  // reads it itself.
  int readable =
      t->raw != NULL
          ? t->got >= headersize &&
                decipherheader(t->raw, t->e.relativepath, &record, binding) == 0
          : readheader(t->e.entry, t->e.relativepath, &record, binding) == 0;
  if (!readable) {
    sealnoheader(&t->e.seal);
    return;
  }
  decideentry(p->run, &t->e, &record);
  // An entry left out or refused is not checked, as in the serial walk.
  if (t->e.kind == ENTRY_SKIP || t->e.kind == ENTRY_UNSAFE) sealforget(&t->e.seal);
  // A directory entry larger than a read ahead: its bytes are checked from
  // the handle here, before it is made.
  if (t->e.kind == ENTRY_DIRECTORY) sealfinish(&t->e.seal, t->e.entry);
  // An entry that failed its check is not deciphered further; its output
  // is never made.
  if (sealfailed(&t->e.seal)) return;
  // A dry run deciphers no data, it only looks at how much there is (here,
  // where the entry's handle is usable); an entry left out is not read
  // further.
  if (p->run->dryrun) foreseedata(binding, &t->e);
  if (t->e.kind != ENTRY_FILE || p->run->dryrun) return;
  const uint64_t blocksize = binding->blocksize > 0 ? (uint64_t)binding->blocksize : 1;
  const uint64_t needed =
      headersize + spanof(0, t->e.status.cbFile, blocksize).span;
  // What was read may stop short of the data area only where the entry
  // ends; else the copy reads the rest from the handle.
  if (!t->whole || (t->filled && t->got < needed)) {
    t->copied = 1;
    return;
  }
  // A file whose name is taken already (a restore run again) costs no
  // deciphering; below TAKENCHECK the look costs about what it saves.
  if (t->e.status.cbFile >= TAKENCHECK && outputtaken(&t->e)) {
    t->taken = 1;
    return;
  }
  // The data area follows the header in what was read; each writer has a
  // context of its own to decipher it with.
  if (p->writersdecipher) {
    t->deferred = 1;
    return;
  }
  if (decipherstored(t->raw + headersize, t->got - headersize, t->readrc, &t->e.status,
                     binding, &t->plain, &t->allocated, &t->plainwhole) != 0) {
    t->copied = 1;
    t->nomemory = 1;
  }
}

// Whether the disk surely holds what this entry adds besides everything
// before it, its bytes and its one file: until it may not, entries are made
// and bytes written in any order.
void reckonspace(pipeline *p, task *t) {
  if (!p->inorder) {
    const uint64_t unit = p->spaceunit;
    uint64_t need = unit;  // a directory block, an inode's share
    if (t->e.kind == ENTRY_FILE) {
      need += (t->e.status.cbFile + unit - 1) / unit * unit;
    }
    if (need > p->spaceleft || p->filesleft == 0) {
      p->inorder = 1;
    } else {
      p->spaceleft -= need;
      if (p->filesleft != UINT64_MAX) p->filesleft--;
    }
  }
  t->ordered = p->inorder;
}

int makesoutput(const task *t) {
  return t->e.kind == ENTRY_DIRECTORY || t->e.kind == ENTRY_FILE;
}

// Publishes the entries below upto to the writers: a writer for each
// WRITECLAIM of them.
void handon(pipeline *p, size_t upto) {
  size_t before = handon(&p->h, upto);
  wakesome(&p->h, p->towrite, (upto - before + WRITECLAIM - 1) / WRITECLAIM);
  // A reader held back by the budget may hold the next entry.
  wake(&p->h, p->h.budgetgate);
}

// --------------------------------------------------------------- the writer

// Whether a file's bytes are all deciphered and surely fit on the disk: its
// name is then looked at only when the whole file is to get it. Otherwise
// the look comes first, so that a name that is taken fails the entry as it
// fails it in a serial walk, before a short read or a full disk could.
int inhand(const task *t) { return !t->ordered && t->plainwhole == t->e.status.cbFile; }

// Makes a directory entry's directory, or creates a file entry's output;
// in a dry run, looks at what doing so would meet.
void createentry(const pipeline *p, task *t) {
  if (p->run->dryrun) {
    foreseeentry(&t->e);
  } else if (sealfailed(&t->e.seal)) {
    t->e.result = COPY_READFAILED;  // its bytes are not the ones packed
  } else if (t->e.kind == ENTRY_DIRECTORY) {
    makedirectory(&t->e);
  } else if (t->e.kind == ENTRY_FILE && t->taken) {
    t->e.result = COPY_CREATEFAILED;  // as creating it would have ended
  } else if (t->e.kind == ENTRY_FILE) {
    t->outputopen = (inhand(t) ? createfileinhand(&t->e, &t->output)
                                : createfile(&t->e, &t->output)) == COPY_DONE;
  }
}

// The output's status and close, and the line. The entry itself is left
// to the readers, which share its handle table.
void finishtask(pipeline *p, task *t) {
  if (t->e.kind == ENTRY_FILE && t->outputopen) {
    t->e.result = finishoutput(t->output, &t->e.status, t->e.result, exactof(&t->e));
  }
  settleentry(&t->e);
  t->line = runline(p->run, &t->e);
  t->note = differenceline(&t->e);
  release(p, t);
  endentry(&t->e);
}

// The data of a file entry read whole, deciphered here as the deciphering
// thread would have (decipherentry), with the writer's own context.
void decipherdeferred(pipeline *p, task *t, const cipherbinding *view) {
  t->deferred = 0;
  if (t->e.kind != ENTRY_FILE || DosQueryInterrupt() != 0) return;
  const ULONG headersize = (ULONG)p->binding->headersize;
  if (decipherstored(t->raw + headersize, t->got - headersize, t->readrc, &t->e.status, view,
                     &t->plain, &t->allocated, &t->plainwhole) != 0) {
    t->nomemory = 1;
  }
}

void writeentry(pipeline *p, size_t index, task *t, const cipherbinding *view) {
  if (!t->copied) {
    if (t->deferred) decipherdeferred(p, t, view);
    if (makesoutput(t)) {
      if (t->after != 0) awaitbelow(&p->h, &p->made, t->after);
      // Where the disk may run out, of bytes or of files, what is made is
      // made in listing order too, so that the same entries fail as in a
      // serial walk.
      if (t->ordered) awaitbelow(&p->h, &p->made, index);
      // Once the run is interrupted nothing more is made. Looked at only
      // after the entries this one follows are made: one that the
      // interrupt left out is never taken over by a later entry of its
      // path.
      if (DosQueryInterrupt() != 0) t->e.kind = ENTRY_SKIP;
      // Without memory to decipher the data nothing is made, as the
      // serial copy makes nothing then.
      if (makesoutput(t) && t->nomemory) {
        t->e.result = COPY_READFAILED;
      } else if (makesoutput(t)) {
        createentry(p, t);
      }
    }
    // A file gets its name only once it is whole: only then is it made for
    // the entries that must follow it.
    if (t->e.kind == ENTRY_FILE && t->outputopen) {
      if (t->ordered) awaitbelow(&p->h, &p->written, index);
      t->e.result = writeoutput(t->output, t->plain, t->plainwhole, t->e.status.cbFile);
      // A write that failed all the same: a serial walk would have found a
      // taken name first.
      if (t->e.result != COPY_DONE && inhand(t) && outputtaken(&t->e)) {
        t->e.result = COPY_CREATEFAILED;
      }
      t->e.result = finishoutput(t->output, &t->e.status, t->e.result, exactof(&t->e));
      t->outputopen = 0;
      markunsafe(&t->e);
    }
    publish(&p->h, index, &stagemarks::made);
    wakebelow(&p->h, &p->made);
    publish(&p->h, index, &stagemarks::written);
    wakebelow(&p->h, &p->written);
  }
  finishtask(p, t);
  publish(&p->h, index, &stagemarks::finished);
}

// Prints, in listing order, every line that is ready, and defers the
// status of the directories made among them in that order.
void printready(pipeline *p) {
  size_t before;
  size_t at;
  {
    std::lock_guard<std::mutex> hold(p->printlock);
    before = p->h.retired.load();
    at = before;
    const size_t limit = p->h.handedon.load();
    while (at < limit && passed(&p->h, at, &stagemarks::finished) &&
           passed(&p->h, at, &stagemarks::closed)) {
      task *t = slot(p, at);
      if (t->e.kind == ENTRY_DIRECTORY && !p->run->dryrun && !sealfailed(&t->e.seal)) {
        deferstatus(p->run, &t->e);
      }
      countentry(p->run, &t->e);
      reportentry(p->run, &t->e, t->line);
      if (t->note != NULL) progressnote(t->note);
      tellseal(&t->e.seal, &p->run->seal, t->e.relativepath);
      free(t->line);
      free(t->note);
      t->line = NULL;
      t->note = NULL;
      at++;
    }
    if (at != before) retire(&p->h, at);
  }
  if (at != before) wake(&p->h, p->room);
}

void writer(pipeline *p, std::latch *owned, unsigned char *context) {
  // The binding as this writer deciphers with it: its own context, when
  // the writers decipher.
  cipherbinding view;
  contextview(p->binding, context != NULL ? context : p->binding->cipherctx, &view);
  // Without a table of its own the writer shares the process's, as
  // everything still works then.
  (void)DosOwnHandles();
  owned->count_down();
  for (;;) {
    size_t first;
    size_t last;
    {
      std::unique_lock<std::mutex> hold(p->h.lock);
      await(hold, p->towrite, [&] {
        return p->stopping.load() || p->writeclaimed < p->h.handedon.load();
      });
      size_t handedon = p->h.handedon.load();
      if (p->writeclaimed >= handedon) return;
      first = p->writeclaimed;
      last = handedon - first > WRITECLAIM ? first + WRITECLAIM : handedon;
      p->writeclaimed = last;
    }
    for (size_t index = first; index < last; index++) writeentry(p, index, slot(p, index), &view);
    // The entries made are the readers' to close now.
    wakesome(&p->h, p->toread, 1);
    printready(p);
  }
}

// ------------------------------------------------------------ the listing

// Fills the ring from the listing as far as it has room, a batch of names
// at a time.
void lister(pipeline *p, const char *pattern) {
  restorerun *run = p->run;
  entrylisting listing;
  beginentries(&listing, pattern, listingmask(run));
  const char *name = nextentry(&listing);
  // An interrupted run lists no further.
  while (name != NULL && DosQueryInterrupt() == 0) {
    const size_t listed = p->listed.load();
    if (listed - p->h.retired.load() >= p->inflight) {
      std::unique_lock<std::mutex> hold(p->h.lock);
      await(hold, p->room, [&] { return listed - p->h.retired.load() < p->inflight; });
      continue;
    }
    const size_t room = p->inflight - (listed - p->h.retired.load());
    size_t batch = 0;
    while (name != NULL && batch < room && batch < CLAIMLISTING) {
      size_t position = SIZE_MAX;
      if (sealfound(&run->seal, name, &position) != 0) {  // not listed
        name = nextentry(&listing);
        continue;
      }
      run->found++;
      progresslisted(1);
      task *t = slot(p, listed + batch);
      memset(t, 0, sizeof *t);
      t->entrypath = joinpath(run->crypteddir, name);
      t->position = position;
      batch++;
      name = nextentry(&listing);
    }
    p->listed.store(listed + batch);
    wakesome(&p->h, p->toread, (batch + CLAIM - 1) / CLAIM);
  }
  endentries(&listing);
  progresslistingcomplete();
  p->listingdone.store(1);
  wake(&p->h, p->readdone);
}

// Starts a thread of the walk into pool (whose room was reserved): 0, or
// 1 when the host would not start one.
template <class... Args>
int startthread(std::vector<std::thread> *pool, Args... args) {
  try {
    pool->emplace_back(args...);
  } catch (...) {
    return 1;
  }
  return 0;
}

// Ends the threads started before the listing: nothing was listed, so
// each finds nothing to do once it is told to stop.
void stopthreads(pipeline *p, std::vector<std::thread> *pool) {
  {
    std::lock_guard<std::mutex> hold(p->h.lock);
    p->stopping.store(1);
  }
  p->toread.sleepers.notify_all();
  p->towrite.sleepers.notify_all();
  for (std::thread &thread : *pool) thread.join();
}

}  // namespace

int restoreparallel(cipherbinding *binding, restorerun *run, const char *pattern,
                    int threads) {
  pipeline p;
  p.binding = binding;
  p.run = run;
  p.ring = (task *)calloc(RINGSIZE, sizeof(task));
  if (p.ring == NULL || beginhandoff(&p.h, RINGSIZE, BUDGET) != 0) {
    free(p.ring);
    return PARALLEL_NOMEMORY;
  }
  parallelsize size;
  sizeparallel(run->decodedtree, threads, &size);
  p.inflight = size.inflight;
  p.spaceleft = size.spaceleft;
  p.spaceunit = size.spaceunit;
  p.filesleft = size.filesleft;
  const int readers = size.readers;
  const int writers = size.writers;
  // With a plug-in whose contexts are independent, a context for each
  // writer, and the rest for the threads that help decipher a large file.
  unsigned char **contexts = (unsigned char **)calloc((size_t)writers, sizeof *contexts);
  if (contexts != NULL && keydeciphers(binding, writers) >= writers) {
    p.writersdecipher = 1;
    for (int i = 0; i < writers && p.writersdecipher; i++) {
      contexts[i] = takespare(binding);
      if (contexts[i] == NULL) p.writersdecipher = 0;
    }
    if (!p.writersdecipher) {
      for (int i = 0; i < writers; i++) givespare(binding, contexts[i]);
      for (int i = 0; i < writers; i++) contexts[i] = NULL;
    }
  }
  auto givecontexts = [&] {
    if (contexts == NULL) return;
    for (int i = 0; i < writers; i++) givespare(binding, contexts[i]);
    free(contexts);
    contexts = NULL;
  };
  std::vector<std::thread> pool;
  std::thread listing;
  try {
    pool.reserve((size_t)(readers + writers));
  } catch (...) {
    givecontexts();
    free(p.ring);
    return PARALLEL_NOMEMORY;
  }
  // Every thread starts before the first entry is listed: a thread that
  // will not start leaves nothing begun, and the caller walks serially.
  int started = 1;
  for (int i = 0; i < readers && started; i++) started = startthread(&pool, reader, &p) == 0;
  // The writers take their own tables before any entry is opened: a copy
  // of the process's table made later would hold entries' handles too,
  // open until the writer ends.
  std::latch owned(writers);
  int writing = 0;
  while (started && writing < writers) {
    started = startthread(&pool, writer, &p, &owned,
                          contexts != NULL ? contexts[writing] : (unsigned char *)NULL) == 0;
    if (started) writing++;
  }
  if (writing < writers) owned.count_down(writers - writing);
  owned.wait();
  if (started) {
    try {
      listing = std::thread(lister, &p, pattern);
    } catch (...) {
      started = 0;
    }
  }
  if (!started) {
    stopthreads(&p, &pool);
    givecontexts();
    free(p.ring);
    return PARALLEL_NOTHREAD;
  }
  beginoverlaps(&p.overlaps, RINGSIZE);

  for (;;) {
    // Decipher the next entries that are read, in order.
    const size_t first = p.h.handedon.load();
    auto readyorend = [&] {
      return passed(&p.h, first, &stagemarks::read) ||
             (p.listingdone.load() && p.listed.load() == first);
    };
    if (!readyorend()) {
      std::unique_lock<std::mutex> hold(p.h.lock);
      await(hold, p.readdone, readyorend);
    }
    if (!passed(&p.h, first, &stagemarks::read)) break;  // all of the listing
    size_t last = first;
    const size_t listed = p.listed.load();
    while (last < listed && last - first < CLAIMLISTING &&
           passed(&p.h, last, &stagemarks::read)) {
      last++;
    }
    for (size_t index = first; index < last; index++) {
      task *t = slot(&p, index);
      decipherentry(&p, t);
      // Only a file the writers copy still needs what was read ahead.
      if (t->e.kind != ENTRY_FILE || t->copied) release(&p, t);
      if (makesoutput(t)) {
        t->after = overlapafter(&p.overlaps, index, t->e.relativepath,
                                t->e.kind != ENTRY_DIRECTORY);
        reckonspace(&p, t);
      }
      if (t->copied) {
        // A large file is copied here, in order with everything written
        // before it: what came before is handed on, and the writers catch up.
        handon(&p, index);
        awaitbelow(&p.h, &p.written, index);
        // Without memory the serial copy reports a read failure, making
        // nothing. An entry read whole and checked already is not read
        // again: what would be deciphered is not what was checked.
        if (t->nomemory || sealfailed(&t->e.seal) || t->e.seal.state == PIECE_MATCHES) {
          t->e.result = COPY_READFAILED;
        } else {
          copyfile(binding, &t->e, 1);
        }
        publish(&p.h, index, &stagemarks::made);
        publish(&p.h, index, &stagemarks::written);
      }
    }
    handon(&p, last);
  }
  listing.join();

  {
    std::unique_lock<std::mutex> hold(p.h.lock);
    await(hold, p.room, [&] { return p.h.retired.load() == p.listed.load(); });
    p.stopping.store(1);
  }
  p.toread.sleepers.notify_all();
  p.towrite.sleepers.notify_all();
  for (std::thread &thread : pool) thread.join();
  givecontexts();
  endoverlaps(&p.overlaps);
  free(p.ring);
  return 0;
}
