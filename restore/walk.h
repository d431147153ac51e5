// The tree restore walk over a crypted data directory.
#ifndef RESTORE_WALK_H
#define RESTORE_WALK_H

#include "restore/context.h"

// Lists the crypted data directory once, one level deep, and restores every
// hidden file in it into the decoded data directory. Always returns 0.
int restoretree(restorecontext *ctx, const char *crypteddir,
                const char *decodeddir);

// Restores one crypted entry. 1 when it was skipped (not openable, header
// unreadable, unsafe path), 0 after a directory, decryptcopy's result after a
// file.
int restoreentry(const char *foundname, restorecontext *ctx,
                 const char *crypteddir, const char *decodeddir);

// Creates the directory and its missing ancestors. 0 when this call created
// it, 1 otherwise (also when it exists already).
int createpath(const char *path);

// Sets a path's three dates and times to 1 January 1980, 00:00:00. Returns
// the result of the last platform call made.
int resettimes(const char *path);

// Nonzero when a deciphered relative path could lead outside the decoded
// data directory: it begins with a separator or a drive letter and a colon,
// or has a ".." component ('\\' and '/' both separate).
int isunsafepath(const char *relativepath);

#endif  // RESTORE_WALK_H
