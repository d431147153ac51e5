// The progress line and the closing summary of a long run, for a person
// watching: on standard error, and only when it is a terminal. Standard
// output is never touched, so scripts and files see the same lines with or
// without it; only a --json run asks for its status lines there, from the
// same clock.
#ifndef BASE_PROGRESS_H
#define BASE_PROGRESS_H

#include <stdint.h>

// What a run has got through so far. Any thread may count; the counts only
// grow.
struct progresscounts {
  uint64_t listed;       // entries found so far
  uint64_t done;         // entries whose outcome is known
  uint64_t bytes;        // file bytes written
  int listingcomplete;   // no more entries will be found
  uint64_t total;        // entries there are, as far as known (>= listed)
  int totalknown;        // total is complete: the listing's, or a count
                         // made ahead of it that it has not outgrown
};

// Starts the progress of one run of program. When standard error is a
// terminal and standard output is not that terminal, one line there is
// kept up to date, at most ten times a second, with the entries done of
// those there are ("N of M entries", "M+" while M is not known whole), the
// bytes, the rate and, once the total is known, an estimate of the time
// left. Nothing is shown otherwise.
void beginprogress(const char *program);

// Asked before beginprogress: the same clock also writes a JSON status
// line (eventstatus) about once a second on standard output, whether or
// not a line is shown; a run that ends within the first second writes
// none.
void progressstatuslines(void);
// What the run is to get through, when it is known ahead: the status
// lines' totals. Without it they give the entries there are once the
// count is complete, and no total of bytes.
void progressexpect(uint64_t entries, uint64_t bytes);

// Counting, from any thread; cheap when nothing is shown.
void progresslisted(uint64_t entries);
void progresslistingcomplete(void);
void progressdone(uint64_t entries);
void progressbytes(uint64_t bytes);
// A count of the entries the listing will find, made ahead of it (entries
// counted so far; complete once the count is over): the line's total
// until the listing completes, as long as the listing has not found more.
void progressforecast(uint64_t entries, int complete);

// True when the progress line is being kept up to date (a count ahead of
// the listing is worth making only then).
int progressshown(void);

// Writes text (whole lines) to standard error, escaped as puterrornames
// does, erasing the progress line first when one is shown; the line is
// drawn again at its next update.
void progressnote(const char *text);

// Erases the line and stops updating it. When standard error is a terminal,
// writes summary there as one line ("program: " summary), whether or not a
// progress line was shown; summary may be NULL for none.
void endprogress(const char *summary);

// The counts so far, and the seconds since beginprogress.
void progressnow(progresscounts *counts, double *seconds);

// A byte count for people: "512 B", "3.4 KiB", "12.0 MiB", "1.50 GiB".
void formatbytes(uint64_t bytes, char *text, unsigned long size);

#endif  // BASE_PROGRESS_H
