// Path helpers shared by the programs. Paths are joined with '\\', as the
// programs print them; '/' counts as a separator too (the host layer takes
// both, os2/separator.h).
#ifndef BASE_PATHS_H
#define BASE_PATHS_H

#include "os2/doscalls.h"
#include "os2/separator.h"

// createpath's answer for a path that met a symbolic link.
#define PATH_LINKED 2

// "first\\second" in a fresh buffer (first NULL: a copy of second); NULL
// when memory is short. The caller frees it.
char *joinpath(const char *first, const char *second);

// The position of the last separator in path, or NULL.
char *lastseparator(char *path);

// Creates the directory and its missing ancestors. 0 when this call created
// it, PATH_LINKED when the path met a symbolic link (nothing is made behind
// it), 1 otherwise (also when it exists already).
int createpath(const char *path);

// Makes the first levels components (base/components.h) of relative
// below the directory base, and those of them that are missing: base
// itself, and what lies above it, are never made nor climbed to. 0 when
// this call created the deepest of them, PATH_LINKED when the way met a
// symbolic link (nothing is made behind it), 1 otherwise (also when it
// exists already, and when levels is 0).
int createlevels(const char *base, const char *relative, size_t levels);

// Opens an existing file for reading (deny-none sharing). NO_ERROR only
// when it was there and opened as such; otherwise the host's code and no
// handle.
APIRET openexisting(const char *path, HFILE *file);

// The same, so that reading it leaves its access time as it is where the
// host allows it (the user's own files): for a dry run, a listing, a mount,
// and the crypted entries of a restore (whose time reset it can then spare).
APIRET openuntouched(const char *path, HFILE *file);

#endif  // BASE_PATHS_H
