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
//
// The records the stages share are in pipeline.h; the readers are in
// readers.cc, the writers in writers.cc, the printing in printing.cc; the
// listing and the deciphering thread are here.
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
#include "format/entries.h"
#include "format/header.h"
#include "os2/hostcalls.h"
#include "restore/capacity.h"
#include "restore/copy.h"
#include "restore/deciphers.h"
#include "restore/handoff.h"
#include "restore/overlaps.h"
#include "restore/pipeline.h"

#define CLAIMLISTING 32   // names listed, or entries deciphered, at a turn
// From this size on, a file's output name is looked up before its data is
// deciphered.
#define TAKENCHECK (64u * 1024u)

namespace {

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


// Publishes the entries below upto to the writers: a writer for each
// WRITECLAIM of them.
void handon(pipeline *p, size_t upto) {
  size_t before = handon(&p->h, upto);
  wakesome(&p->h, p->towrite, (upto - before + WRITECLAIM - 1) / WRITECLAIM);
  // A reader held back by the budget may hold the next entry.
  wake(&p->h, p->h.budgetgate);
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
