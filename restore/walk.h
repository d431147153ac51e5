// The tree restore walk over a crypted data directory.
#ifndef RESTORE_WALK_H
#define RESTORE_WALK_H

#include <stddef.h>

#include "format/binding.h"
#include "os2/hostcalls.h"
#include "restore/deferred.h"

// One run of the walk: its two directories, what it found and what it
// still owes.
struct restorewalk {
  const char *crypteddir;
  const char *decodeddir;
  HCONFINE cryptedtree;       // 0 when not confined
  HCONFINE decodedtree;
  unsigned long found;        // hidden files listed
  unsigned long deciphered;   // of them, entries with a plausible header
  deferredlist directories;
};

// Starts a walk over the two directories: from here on nothing below them
// is reached through a symbolic link. 0, or the host's error code (nothing
// is then confined and endwalk needs not be called).
int beginwalk(restorewalk *walk, const char *crypteddir, const char *decodeddir);

// Ends a walk: gives the restored directories their recorded status,
// deepest first, says so when no hidden file could be deciphered, and
// releases what the walk holds.
void endwalk(restorewalk *walk);

// Lists the crypted data directory once, one level deep, and restores every
// hidden file in it into the decoded data directory. Always returns 0.
int restoretree(cipherbinding *ctx, const char *crypteddir,
                const char *decodeddir);

// Restores one crypted entry. 1 when it was skipped (not openable, header
// unreadable, unsafe path), 0 after a directory, decryptcopy's result after a
// file.
int restoreentry(const char *foundname, cipherbinding *ctx, restorewalk *walk);

// The steps of one entry, shared by the serial walk and the parallel one.
// makedirectory makes a directory entry's directory and remembers its
// status for the end of the walk: 0, or 1 when its path met a symbolic link.
// copyfile restores a file entry, making the missing levels its output
// needs: decryptcopy's result (decryptcopyoverlapped's when overlapped),
// COPY_UNSAFEPATH when a link was met.
int makedirectory(restorewalk *walk, const char *relativepath,
                  const char *outputpath, FILESTATUS3 *status);
int copyfile(const cipherbinding *ctx, const char *relativepath,
             const char *outputpath, HFILE entry, FILESTATUS3 *status,
             int overlapped);

// The report lines of an entry, malloc'd (NULL when memory is short): a
// refused path, a directory, a file with copyfile's result.
char *unsafeline(const char *relativepath);
char *directoryline(const char *relativepath);
char *fileline(const char *relativepath, const char *outputpath, int result);

// Sets the open entry's three dates and times to 1 January 1980, 00:00:00,
// and nothing else. Returns the result of the last platform call made.
int resettimes(HFILE entry);

#endif  // RESTORE_WALK_H
