// The records the stages of the parallel restore share: an entry's task in
// the ring, as each stage leaves it for the next, and the pipeline that
// holds the ring, the hand-off and what each stage keeps of its own. The
// listing and the deciphering thread are in parallel.cc, the readers in
// readers.cc, the writers in writers.cc, the printing in printing.cc.
#ifndef RESTORE_PIPELINE_H
#define RESTORE_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <latch>
#include <mutex>

#include "format/binding.h"
#include "restore/capacity.h"
#include "restore/entry.h"
#include "restore/handoff.h"
#include "restore/overlaps.h"

#define CLAIM 8           // entries a reader takes at once
// Entries a writer takes at once: most of a run of them lie in one
// directory, and another writer's run mostly in another, so that the
// writers seldom wait for one another on a directory.
#define WRITECLAIM 64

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

inline task *slot(pipeline *p, size_t index) { return &p->ring[index % RINGSIZE]; }

inline int makesoutput(const task *t) {
  return t->e.kind == ENTRY_DIRECTORY || t->e.kind == ENTRY_FILE;
}

// A reader: reads the listed entries ahead, then resets and closes them
// once their output is made (readers.cc).
void reader(pipeline *p);

// Gives back what an entry read ahead (readers.cc).
void release(pipeline *p, task *t);

// A writer, deciphering with context when the writers decipher, else with
// the binding's own: counts owned down once it has its own handle table
// (writers.cc).
void writer(pipeline *p, std::latch *owned, unsigned char *context);

// Prints, in listing order, every line that is ready, and defers the
// status of the directories made among them in that order (printing.cc).
void printready(pipeline *p);

#endif  // RESTORE_PIPELINE_H
