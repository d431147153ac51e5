// What vaultcheck needs from the operating system beyond the host layer:
// memory placed against inaccessible guard pages, and a check run in a
// child process so that a plug-in that crashes, hangs, ends the process or
// starts processes of its own gives a verdict instead of taking the checker
// down or fooling it.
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
  CHILD_TIMEDOUT,  // still running at the deadline; it was killed
  CHILD_NOTRUN     // no pipe or no process could be made
};

struct childrun {
  childend end;
  int code;      // exit status, for CHILD_EXITED
  int signal;    // the signal, for CHILD_SIGNALED
  int reported;  // the child wrote its whole report: body returned and the
                 // end record behind its lines arrived
  int strays;    // processes the child started were still running when it
                 // had ended; they were killed
  char *text;    // the report's lines, the end record left out, zero-
                 // terminated (malloc'd; NULL when nothing was written or
                 // memory ran out)
};

// The work done in the child: writes its report to fd, one line at a time,
// and returns the child's exit status.
typedef int childbody(void *arg, int fd);

// Milliseconds on a clock that does not jump: deadlines are points on it.
long long nowms(void);

// Runs body(arg, fd) in a child process of a process group of its own,
// with the default action for the fault signals. When body returns, the
// child writes the end record behind the report and ends; a child that
// ends any other way (exit called inside body, a signal) leaves its report
// without one. The parent collects the report while it waits for the child
// itself, never for the end of the pipe (a process the child started may
// hold it open), and ends the whole group once the child has ended or the
// deadline (a nowms time) has passed. Standard output is flushed first so
// that nothing buffered is written twice. 0 when the child was run
// (result->end tells how it ended), 1 for CHILD_NOTRUN. The caller frees
// result->text.
int runchild(childbody *body, void *arg, long long deadline, childrun *result);

// How a child that left no whole report ended, in words: "killed by
// SIGSEGV", "ended with exit status 0 without a report", or, for
// CHILD_TIMEDOUT, "timed out (the N s for all checks ran out)" with N from
// seconds. Written into buf.
const char *howended(const childrun *run, int seconds, char *buf, size_t size);

// The last line of text that starts with prefix: *rest is set to what
// follows the prefix and *length to its length, line end left out. 0 when
// there is none (text may be NULL).
int findline(const char *text, const char *prefix, const char **rest, size_t *length);

// The name of a signal ("SIGSEGV"), or "signal N" written into buf.
const char *signalname(int signal, char *buf, size_t size);

#endif  // TOOLS_VAULTCHECK_RUNNER_H
