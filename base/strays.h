// The files a run left in place because they have the form of its own
// temporaries but could not be proved leftovers of a killed run: each is
// named once on standard error, so that its owner can look at it.
#ifndef BASE_STRAYS_H
#define BASE_STRAYS_H

// Prints "<program>: left in place: <path> has the name of a temporary of
// ours, but nothing proves that a run of ours left it" on standard error for each such file the run's
// sweeps found (DosQueryStrayTemporary), its control characters shown as
// \xNN. The run's status is not changed by them.
void tellstrays(const char *program);

#endif  // BASE_STRAYS_H
