// How many of the parallel restore's writers take work at a time. Every
// writer is started at the beginning (each owns its handle table before the
// first entry is opened); of them, the ones numbered below active claim
// deciphered entries and the others are parked, holding no entry, until the
// pool grows past them or the run ends.
//
// The pool adapts from the writers' own claims, counted as they make them:
// a claim made after the writer slept for want of work says the writers
// wait for the deciphering thread; a claim that leaves more handed-on
// entries behind it says deciphered entries wait for a writer. Over a
// window of claims (two a writer claiming) the pool grows by one while
// entries wait at half of them and no writer waits, and shrinks by one
// while writers wait at three in four and no entry waits, within 1 and the
// writers started. With the sizes fixed (UNVAULT_THREADS) it never
// changes.
#ifndef RESTORE_WRITERPOOL_H
#define RESTORE_WRITERPOOL_H

#include "restore/handoff.h"

// The claims of one window.
struct poolcounts {
  unsigned claims = 0;
  unsigned idle = 0;    // claims made after the writer slept for work
  unsigned behind = 0;  // claims that left handed-on entries unclaimed
};

struct writerpool {
  int most = 1;      // writers started
  int active = 1;    // the ones that claim work: those numbered below it
  int adapting = 0;  // 0: active stays at most
  poolcounts counts; // of the window under way
  gate parked;       // writers numbered active or more
};

// The change a complete window of claims asks for, given the writers
// claiming now (active) and started (most): +1 one more writer, -1 one
// less, 0 none (also while the window is not complete).
int poolstep(const poolcounts *counts, int active, int most);

// Sets up a pool of most writers, all claiming, adapting or not.
void beginpool(writerpool *pool, int most, int adapting);

// Whether writer number is to park (under the hand-off's lock).
inline int parkedout(const writerpool *pool, int number) { return number >= pool->active; }

// Counts a writer's claim (under the hand-off's lock) and, once a window is
// complete, resizes the pool: returns 1 when it grew (a parked writer is to
// be woken, after the lock is let go), else 0.
int countclaim(writerpool *pool, int idle, int behind);

#endif  // RESTORE_WRITERPOOL_H
