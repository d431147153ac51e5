// The parallel restore's readers: each claims a few listed entries at a
// time, opens each and reads it whole, or its header only when it is larger
// than PREREAD, and checks what it read against the manifest; and, once an
// entry's output is made, resets the entry's times and closes it.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "base/paths.h"
#include "os2/hostcalls.h"
#include "restore/pipeline.h"
#include "restore/seal.h"

// What a reader reads of an entry at first, most entries whole.
#define FIRSTREAD (64u * 1024u)  // above the largest header (32766 bytes)
#define CLOSECLAIM 32     // entries a reader closes at once

namespace {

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
  // they pass through the stages as entries passed over. Its reads leave
  // its access time where the host allows it (see resettimes).
  t->opened = t->entrypath != NULL && DosQueryInterrupt() == 0 &&
              openuntouched(t->entrypath, &entry) == NO_ERROR;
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


// Resets the entry's times as the serial walk would (after its output was
// made: a path that met a link leaves it as it is), and closes it.
void closeentry(pipeline *p, size_t index, task *t) {
  if (t->opened) {
    resetentry(&t->e);
    DosClose(t->e.entry);
  }
  publish(&p->h, index, &stagemarks::closed);
}

}  // namespace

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
      // which only the deciphering thread's progress frees. The deciphering
      // thread is woken only for the entry it waits for: it goes on in
      // order, so any other would wake it for nothing.
      publish(&p->h, index, &stagemarks::read);
      if (p->readwanted.load() == index) wake(&p->h, p->readdone);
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
