// A count of the crypted entries made ahead of the listing, for the
// progress line's total: the walks list the crypted data directory only as
// far as they have room for entries, so that the listing alone would give
// the total only at its end.
#ifndef RESTORE_CENSUS_H
#define RESTORE_CENSUS_H

#include "os2/doscalls.h"

struct censusthread;

struct entrycensus {
  censusthread *thread;  // NULL when no count runs
};

// When the progress line is shown, starts counting, on a thread of its
// own, the hidden files directly in crypteddir that the walk's listing
// lists (mask: the walk's listing mask, for its FILE_NOACCESSTIME; names
// and kinds only, nothing opened), handing the count to the progress line
// as it grows and once it is whole. Otherwise,
// or when no thread can be started, counts nothing: the line then shows
// the listing's count alone, as it would.
void begincensus(entrycensus *census, const char *crypteddir, ULONG mask);

// Stops the count if it still runs, and waits for its thread.
void endcensus(entrycensus *census);

#endif  // RESTORE_CENSUS_H
