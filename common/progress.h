// The progress line and the closing summary of a long run, for a person
// watching: on standard error, and only when it is a terminal. Standard
// output is never touched, so scripts and files see the same lines with or
// without it.
#ifndef COMMON_PROGRESS_H
#define COMMON_PROGRESS_H

#include <stdint.h>

// What a run has got through so far. Any thread may count; the counts only
// grow.
struct progresscounts {
  uint64_t listed;       // entries found so far
  uint64_t done;         // entries whose outcome is known
  uint64_t bytes;        // file bytes written
  int listingcomplete;   // no more entries will be found
};

// Starts the progress of one run of program. When standard error is a
// terminal and standard output is not that terminal, one line there is
// kept up to date, at most ten times a second, with the entries done of
// those listed, the bytes, the rate and, once the listing is complete, an
// estimate of the time left. Nothing is shown otherwise.
void beginprogress(const char *program);

// Counting, from any thread; cheap when nothing is shown.
void progresslisted(uint64_t entries);
void progresslistingcomplete(void);
void progressdone(uint64_t entries);
void progressbytes(uint64_t bytes);

// Writes line (ending in '\n') to standard error, from any thread, where a
// progress line shown there does not run into it: the line is erased
// first and drawn again at its next update.
void progressnote(const char *line);

// Erases the line and stops updating it. When standard error is a terminal,
// writes summary there as one line ("program: " summary), whether or not a
// progress line was shown; summary may be NULL for none.
void endprogress(const char *summary);

// The counts so far, and the seconds since beginprogress.
void progressnow(progresscounts *counts, double *seconds);

// A byte count for people: "512 B", "3.4 KiB", "12.0 MiB", "1.50 GiB".
void formatbytes(uint64_t bytes, char *text, unsigned long size);

#endif  // COMMON_PROGRESS_H
