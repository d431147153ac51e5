// The crypted entries of a crypted data directory, as its listing gives
// them: every hidden file directly in it, in the order the file system
// lists them. The one listing loop of the serial walk, the parallel
// restore's lister and vaultls.
#ifndef FORMAT_ENTRIES_H
#define FORMAT_ENTRIES_H

#include "os2/doscalls.h"

struct entrylisting {
  HDIR search;
  FILEFINDBUF3 found;
  ULONG count;  // names in found: 1, or 0
  int more;     // the search has not ended
  int given;    // found's name was handed out: the next call moves on
};

// Starts listing pattern ("crypted\\*") with the attribute mask (ENTRYMASK
// and the host bits a caller wants). Always to be ended with endentries.
void beginentries(entrylisting *listing, const char *pattern, ULONG mask);

// The name of the next hidden file, valid until the next call; NULL when
// the listing is over. The search moves on only at the next call, as a
// loop that lists, restores and lists on would.
const char *nextentry(entrylisting *listing);

void endentries(entrylisting *listing);

#endif  // FORMAT_ENTRIES_H
