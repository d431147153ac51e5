// The hand-off of a parallel restore's entries from one stage to the next.
// Entries are numbered in listing order from 0 and held in a ring of
// ringsize slots; each slot has a mark for each stage holding the index + 1
// of the entry that last passed the stage there (so a slot's mark of an
// earlier round never passes for the entry it holds now). Besides them
// only counters that grow: the entries handed on by the deciphering thread,
// the entries done with (their slots free again), and watermarks below
// which every entry passed a stage. A thread that must wait sleeps on a
// gate; a thread that moves things on takes the lock only when someone is
// sleeping there. Reading ahead is held to a budget of bytes.
//
// publish and passed set and test one entry's mark; handon and retire move
// the two counters; await, wake and wakesome sleep on and wake a gate;
// awaitbelow and wakebelow do so for a watermark; charge and refund count
// against the read budget.
#ifndef RESTORE_HANDOFF_H
#define RESTORE_HANDOFF_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

// Index + 1 of the entry that last passed each stage in a slot.
struct stagemarks {
  std::atomic<size_t> read{0};
  std::atomic<size_t> made{0};      // its directory or output made (or not)
  std::atomic<size_t> written{0};   // its bytes written (or nothing to write)
  std::atomic<size_t> finished{0};  // its line ready
  std::atomic<size_t> closed{0};    // the crypted entry reset and closed
};
typedef std::atomic<size_t> stagemarks::*stagemark;

struct gate {
  std::condition_variable sleepers;
  std::atomic<int> waiting{0};
  // For a watermark's gate: the lowest watermark a sleeper waits for.
  std::atomic<size_t> lowest{SIZE_MAX};
};

// Every entry below upto passed the stage.
struct watermark {
  explicit watermark(stagemark stage) : passed(stage) {}
  std::atomic<size_t> upto{0};
  gate waiters;
  const stagemark passed;
};

struct handoff {
  std::mutex lock;  // every gate's sleep, and the stages' claims under it
  std::unique_ptr<stagemarks[]> marks;
  size_t ringmask = 0;                // ring size - 1
  std::atomic<size_t> handedon{0};    // entries the deciphering thread is done with
  std::atomic<size_t> retired{0};     // entries done with: their slots are free
  std::atomic<size_t> charged{0};     // bytes read ahead, against the budget
  size_t budget = 0;
  gate budgetgate;                    // readers: room in the budget
};

// Sets up the marks of a ring of ringsize slots (a power of two) and a read
// budget of budget bytes: 0, or 1 when memory is short.
int beginhandoff(handoff *h, size_t ringsize, size_t budget);

inline stagemarks *markof(handoff *h, size_t index) {
  return &h->marks[index & h->ringmask];
}

// Entry index passed the stage.
void publish(handoff *h, size_t index, stagemark stage);

// Whether entry index passed the stage (not an entry of an earlier round).
inline int passed(handoff *h, size_t index, stagemark stage) {
  return (markof(h, index)->*stage).load() == index + 1;
}

// The deciphering thread is done with the entries below upto; returns the
// count before.
size_t handon(handoff *h, size_t upto);

// Every entry below upto passed every stage: their slots are free.
void retire(handoff *h, size_t upto);

// Sleeps on g, h->lock held, until ready() holds.
template <class Ready>
void await(std::unique_lock<std::mutex> &hold, gate &g, Ready ready) {
  if (ready()) return;
  g.waiting.fetch_add(1);
  g.sleepers.wait(hold, ready);
  g.waiting.fetch_sub(1);
}

// Wakes the sleepers of g after a change they may wait for; wakesome wakes
// up to count of them, one for each share of new work.
void wake(handoff *h, gate &g);
void wakesome(handoff *h, gate &g, size_t count);

// Moves the watermark over the entries that passed its stage, below the
// entries handed on, and returns it.
size_t advance(handoff *h, watermark *w);

// Waits until every entry below upto passed the watermark's stage (upto at
// most the entries handed on); wakebelow wakes its sleepers once the
// watermark reaches what the lowest of them waits for.
void awaitbelow(handoff *h, watermark *w, size_t upto);
void wakebelow(handoff *h, watermark *w);

// Counts bytes read ahead for entry index against the budget, waiting
// while it is spent; the first bytes charged, and the entry the deciphering
// thread waits for, never wait. refund gives bytes back.
void charge(handoff *h, size_t index, size_t bytes);
void refund(handoff *h, size_t bytes);

#endif  // RESTORE_HANDOFF_H
