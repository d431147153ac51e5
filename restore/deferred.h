// The directories whose recorded status waits for the end of the walk: the
// files restored into a directory after its own entry would change its
// dates again.
#ifndef RESTORE_DEFERRED_H
#define RESTORE_DEFERRED_H

#include <stddef.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"

// One compact record a directory, packed end to end in one buffer:
// [FILESTATUS3][FILEIDENTITY][USHORT depth][USHORT length][relative path,
// no zero].
struct deferredlist {
  unsigned char *records;
  size_t used;
  size_t capacity;
  size_t count;
};

// Remembers a directory, the status it is to get and which directory it is
// (DosQueryPathInfo's FIL_IDENTITY when its entry was restored): only that
// very directory gets the status at the end. 1 when memory is short (the
// caller then gives the directory its status at once, the best it can do).
int deferdirectory(deferredlist *list, const char *relativepath, const FILESTATUS3 *status,
                   const FILEIDENTITY *identity);

// Gives the directory at relativepath below decodeddir its status through
// one handle checked to be a directory: a directory replaced meanwhile by a
// file or a link gets nothing.
void applydirectory(const char *decodeddir, const char *relativepath,
                    FILESTATUS3 *status);

// Applies every remembered status, each to the directory its path names
// then if that is the directory remembered, deepest directories first and, among
// equally deep ones, in the order they were remembered (so that of two
// entries of one directory the later one has the last word), then empties
// the list and releases its memory.
void applydeferred(deferredlist *list, const char *decodeddir);

#endif  // RESTORE_DEFERRED_H
