// What vaultcheck needs from the operating system beyond the host layer:
// memory placed against inaccessible guard pages, and a check run in a
// child process so that a plug-in that crashes, hangs, ends the process,
// writes into the check's channel or starts processes of its own gives a
// verdict instead of taking the checker down or fooling it.
#ifndef TOOLS_VAULTCHECK_RUNNER_H
#define TOOLS_VAULTCHECK_RUNNER_H

#include <stddef.h>
#include <stdint.h>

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
// The usable size mapguarded gives for bytes.
size_t guardedsize(size_t bytes);

// The child's report is a run of records: a type byte, the length of the
// data in 4 bytes (host order), the data. Anything else in the channel (a
// byte of another type, a length past the limit, anything behind the end
// record) did not come from the check's own code.
enum recordtype {
  REC_DOING = 1,  // text: what the child does now, for "during ..."
  REC_TEXT = 2,   // text: a word of the child's ("keyed 0", "sizes ...")
  REC_DATA = 3,   // a call's result: its return value (int32), then the
                  // bytes it left in the buffer
  REC_END = 4     // no data: written by the runner once body has returned
};

// The largest record data a child sends.
#define MAXRECORD (64L * 1024 * 1024)

// Writes one record whole. 0 on success, 1 when the channel failed.
int sendrecord(int fd, int type, const void *data, size_t length);
// A text record, formatted as by printf.
__attribute__((format(printf, 3, 4))) int sendtext(int fd, int type, const char *fmt, ...);

// How a child run ended.
enum childend {
  CHILD_EXITED,    // exit status in code
  CHILD_SIGNALED,  // killed by signal number signal
  CHILD_TIMEDOUT,  // still running at the deadline; it was killed
  CHILD_NOTRUN     // no pipe or no process could be made
};

// What a child wrote on standard output or standard error: at most
// MAXCAPTURE bytes kept, the rest counted.
#define MAXCAPTURE 16384
struct capture {
  char *bytes;      // malloc'd, or NULL when nothing was written
  size_t length;    // bytes kept
  size_t dropped;   // bytes written past MAXCAPTURE
};

struct childrun {
  childend end;
  int code;      // exit status, for CHILD_EXITED
  int signal;    // the signal, for CHILD_SIGNALED
  int reported;  // the child wrote its whole report: body returned, the
                 // end record came last and the child then ended by itself
  int forged;    // the channel carried bytes that are no record of the
                 // check's: something else in the child wrote into it
  int strays;    // processes the child started (or theirs, in a session
                 // of their own or not) were still running when it had
                 // ended; they were killed
  unsigned char *records;  // the records read, up to the first that is not
                           // one (malloc'd; NULL when nothing came)
  size_t length;           // their bytes
  capture output;          // the child's standard output
  capture errors;          // the child's standard error
};

// One record of a child's report; data points into childrun.records.
struct childrecord {
  int type;
  const unsigned char *data;
  size_t length;
};

// Steps through a report's records: *at starts at 0. 1 when one was read
// into *record, 0 behind the last.
int nextrecord(const childrun *run, size_t *at, childrecord *record);
// The last record of a type; 0 when there is none.
int lastrecord(const childrun *run, int type, childrecord *record);

// The last text record that is word alone or word, a space and more: the
// more, zero-terminated and cut to size, into rest. 0 when there is none.
int findword(const childrun *run, const char *word, char *rest, size_t size);

// The work done in the child: writes its records to fd and returns the
// child's exit status.
typedef int childbody(void *arg, int fd);

// Milliseconds on a clock that does not jump: deadlines are points on it.
long long nowms(void);

// A test hook: when fd becomes readable or reaches its end, the time of
// all checks counts as run out, whatever the clock says. -1: none.
void settimeupfd(int fd);

// Runs body(arg, fd) in a child process of a process group of its own,
// with the default action for the fault signals, its standard output and
// error on pipes of their own, and no descriptor of vaultcheck's but those.
// When body returns, the child writes the end record and ends; a child that
// ends any other way (exit called inside body, a signal) leaves its report
// without one. The parent collects the report and the output while it
// waits for the child itself, never for the end of a pipe (a process the
// child started may hold it open). Once the child has ended or the
// deadline (a nowms time) has passed, every process it left behind is
// killed: its process group, and every process handed to vaultcheck as
// their subreaper when their parents ended (a process that left the group
// with setsid() included), until none is left. Standard output is flushed
// first so that nothing buffered is written twice. 0 when the child was run
// (result->end tells how it ended), 1 for CHILD_NOTRUN. The caller frees
// the result with freechildrun.
int runchild(childbody *body, void *arg, long long deadline, childrun *result);
void freechildrun(childrun *result);

// How a child that left no whole report ended, in words: "killed by
// SIGSEGV", "ended with exit status 0 without a report", "the plug-in wrote
// into the check's report channel", or, for CHILD_TIMEDOUT, "timed out (the
// N s for all checks ran out)" with N from seconds. Written into buf.
const char *howended(const childrun *run, int seconds, char *buf, size_t size);

// The name of a signal ("SIGSEGV"), or "signal N" written into buf.
const char *signalname(int signal, char *buf, size_t size);

#endif  // TOOLS_VAULTCHECK_RUNNER_H
