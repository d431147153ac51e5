// How large the parallel restore (parallel.h) is made: how many threads run
// around the deciphering thread and how they divide between reading and
// writing, how many entries are in flight at once, how many bytes are read
// ahead, and how much may be written out of listing order. Taken from
// UNVAULT_THREADS, the free processors, the handle limit and the file
// system the tree is restored to; the stages only follow what it says.
#ifndef RESTORE_CAPACITY_H
#define RESTORE_CAPACITY_H

#include <stddef.h>
#include <stdint.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"

// Entries in flight at once (the ring's slots), and the bytes read ahead
// for them: an entry larger than PREREAD is read by the copy itself; the
// others together take at most BUDGET bytes (the one the deciphering thread
// waits for may exceed it).
#define RINGSIZE 2048
#define PREREAD (1024u * 1024u)
#define BUDGET (4u * 1024u * 1024u)

// The number of threads a restore uses around its deciphering thread:
// UNVAULT_THREADS when it is set to a number from 1 to 8 (any other value
// is said on standard error and ignored), else from the processors online.
// 1 means the plain serial walk.
int restorethreads(void);

// What a parallel restore of a number of threads runs with.
struct parallelsize {
  int readers;
  int writers;
  size_t inflight;     // entries listed and not yet retired, at most
  uint64_t spaceleft;  // bytes that may still be written out of order
  uint64_t spaceunit;  // the file system's unit of space
  uint64_t filesleft;  // files (inodes) that may still be made out of
                       // order (UINT64_MAX: the file system counts none)
};

// Sizes a parallel restore of threads (restorethreads) into the confined
// tree decodedtree (0: the space unknown, every entry's bytes then written
// in order; the threads split as on a disk). Also makes the process's
// handle table as large as the entries in flight need, while the caller's
// thread alone uses it, for it never to grow under the threads.
void sizeparallel(HCONFINE decodedtree, int threads, parallelsize *size);

#endif  // RESTORE_CAPACITY_H
