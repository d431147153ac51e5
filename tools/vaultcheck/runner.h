// What vaultcheck needs from the operating system beyond the host layer:
// memory placed against inaccessible guard pages, and a check run in a
// child process so that a plug-in that crashes or hangs gives a verdict
// instead of taking the checker down.
#ifndef TOOLS_VAULTCHECK_RUNNER_H
#define TOOLS_VAULTCHECK_RUNNER_H

#include <stddef.h>

// Whole pages of read-write memory with an inaccessible page on either
// side: a byte touched just before base or at base + size faults.
struct guardedregion {
  unsigned char *base;  // first usable byte, on a page boundary
  size_t size;          // usable bytes, a whole number of pages
  void *mapping;        // the whole mapping, guard pages included
  size_t mapsize;
};

// Maps a region of at least bytes usable bytes (one page for 0). 0 on
// success, 1 when the memory cannot be had; *region is then all zero.
int mapguarded(guardedregion *region, size_t bytes);
// Unmaps a region from mapguarded; a zeroed region is allowed.
void unmapguarded(guardedregion *region);

// How a child run ended.
enum childend {
  CHILD_EXITED,    // exit status in code
  CHILD_SIGNALED,  // killed by signal number signal
  CHILD_TIMEDOUT,  // still running after the time allowed; it was killed
  CHILD_NOTRUN     // no pipe or no process could be made
};

struct childrun {
  childend end;
  int code;     // exit status, for CHILD_EXITED
  int signal;   // the signal, for CHILD_SIGNALED
  char *text;   // everything the child wrote to its pipe, zero-terminated
                // (malloc'd; NULL when nothing was written or memory ran out)
};

// The work done in the child: writes its report to fd and returns the
// child's exit status.
typedef int childbody(void *arg, int fd);

// Runs body(arg, fd) in a child process with the default action for the
// fault signals, collects what it writes to fd and waits for it, at most
// seconds seconds. Standard output is flushed first so that nothing
// buffered is written twice. 0 when the child was run (result->end tells
// how it ended), 1 for CHILD_NOTRUN. The caller frees result->text.
int runchild(childbody *body, void *arg, int seconds, childrun *result);

// The name of a signal ("SIGSEGV"), or "signal N" written into buf.
const char *signalname(int signal, char *buf, size_t size);

#endif  // TOOLS_VAULTCHECK_RUNNER_H
