// The tree restore walk over a crypted data directory.
#ifndef RESTORE_WALK_H
#define RESTORE_WALK_H

#include <stddef.h>

#include "format/binding.h"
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

// Sets the open entry's three dates and times to 1 January 1980, 00:00:00,
// and nothing else. Returns the result of the last platform call made.
int resettimes(HFILE entry);

#endif  // RESTORE_WALK_H
