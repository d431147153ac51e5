// The parallel restore's writers: each takes runs of deciphered entries
// and does the rest of each: deciphers the data left to it; waits until
// every entry up to the one it must follow is made (so the first listed of
// two entries of one path wins, as in a serial walk), makes the directory
// or creates the output, writes the bytes (in listing order once the disk
// may fill, so a full disk fails the same entries), sets the status and
// closes. Each has a handle table of its own for its outputs and their
// directories; the entries' handles stay the readers'.
#include <stdlib.h>

#include <latch>
#include <mutex>

#include "os2/hostcalls.h"
#include "restore/copy.h"
#include "restore/pipeline.h"
#include "restore/seal.h"

namespace {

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

}  // namespace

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
