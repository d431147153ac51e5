// The end of every program's run: standard output must have reached its
// file, or the run has failed.
#ifndef BASE_CLOSEOUT_H
#define BASE_CLOSEOUT_H

// Flushes and closes standard output. When a write to it failed, now or
// earlier in the run, or the close failed, prints
// "<program>: write error: <reason>" on standard error and returns 1;
// otherwise 0. Nothing may be written to standard output afterwards.
int closeoutput(const char *program);

#endif  // BASE_CLOSEOUT_H
