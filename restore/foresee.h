// A dry run's look at the decoded tree: what a restore would meet when it
// makes an entry's output, found without writing anything. (The dry run's
// opening of a crypted entry, which leaves its access time as it is, is
// openuntouched in base/paths.h.)
#ifndef RESTORE_FORESEE_H
#define RESTORE_FORESEE_H

#include "os2/doscalls.h"

// What making outputpath (a directory when directory is not 0, else a new
// file) would come to as the decoded tree is now: COPY_DONE when it would
// be made (or, for a directory, is one already), COPY_CREATEFAILED when
// something has a file's name, something that is no directory has a
// directory's name or one of its levels, or the path cannot be looked at;
// COPY_UNSAFEPATH when the path meets a symbolic link.
int foreseeoutput(const char *outputpath, int directory);

#endif  // RESTORE_FORESEE_H
