/*
 * Steps through one directory search: beginentries fetches the first match, nextentry filters and
 * fetches the rest, endentries closes the handle.
 */
#include "format/entries.h"

void beginentries(entrylisting *listing, const char *pattern, ULONG mask) {
  listing->search = HDIR_CREATE;
  listing->count = 1;
  listing->given = 0;
  listing->more = DosFindFirst(pattern, &listing->search, mask, &listing->found,
                               sizeof listing->found, &listing->count,
                               FIL_STANDARD) == NO_ERROR;
}

const char *nextentry(entrylisting *listing) {
  for (;;) {
    if (listing->given) {
      listing->given = 0;
      // DosFindNext overwrites count with the number of names it found, so the request for one is
      // renewed each time.
      listing->count = 1;
      listing->more = DosFindNext(listing->search, &listing->found, sizeof listing->found,
                                  &listing->count) == NO_ERROR;
    }
    if (!listing->more) return NULL;
    // Set before the test below, so that a file without the hidden bit is also stepped past;
    // otherwise the loop would spin on it.
    listing->given = 1;
    if (listing->count == 1 && (listing->found.attrFile & FILE_HIDDEN) != 0) {
      return (const char *)listing->found.achName;
    }
  }
}

void endentries(entrylisting *listing) {
  DosFindClose(listing->search);
  listing->more = 0;
}
