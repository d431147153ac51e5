// Internal helpers of the host layer: the trees confined by DosConfineTree,
// and opening a path beneath a confined tree's handle without following a
// symbolic link or climbing out of it.
#ifndef OS2_CONFINE_H
#define OS2_CONFINE_H

#include <sys/types.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"

namespace os2host {

// When hostpath lies below a confined tree or names its directory, sets
// *rootfd to the tree's directory handle and *rest to the part of hostpath
// below it (no leading '/'; "." for the tree's own directory), and returns
// true. With several trees the deepest one that holds the path is taken.
// The tree's own directory is thus never looked up by its name again.
bool confinedpath(const char *hostpath, int *rootfd, const char **rest);

// Opens rest below the directory rootfd with openat flags and mode. No
// symbolic link is followed, neither on the way nor as the last component
// (a last-component link gives ELOOP, or with O_PATH | O_NOFOLLOW a handle
// on the link itself; with O_CREAT | O_EXCL, EEXIST), and a ".." component
// is refused with EXDEV. Returns the descriptor, or -1 with errno set.
int openbeneath(int rootfd, const char *rest, int flags, mode_t mode);

// Opens (O_PATH | O_DIRECTORY) the directory that holds the last component
// of rest below rootfd, by the rules of openbeneath, and copies that
// component into name (size bytes, trailing '/' dropped). Returns the
// descriptor, or -1 with errno set (EINVAL when rest has no last component
// or it does not fit name).
int openparentbeneath(int rootfd, const char *rest, char *name, size_t size);

// openbeneath below rootfd while rootfd is still the handle of a confined
// tree: for a path resolved again later than the call that found the tree
// (a file's directory when the file is committed). -1 with EBADF when no
// tree has that handle any more.
int openintree(int rootfd, const char *rest, int flags, mode_t mode);

// A handle (O_PATH) on what a host path names: below a confined tree
// without following any link (a last-component link is opened as the
// link), else as the host resolves it. -1 with *rc set to the error code
// when there is nothing to open.
int openpathhandle(const char *hostpath, APIRET *rc);

// The directory handle of the confined tree htree, -1 when no tree has
// that handle. It stays valid until DosReleaseTree(htree).
int treerootfd(HCONFINE htree);

// True when rest (as confinedpath gives it) names the tree's own directory:
// it holds nothing but '/' and "." components.
bool namesitself(const char *rest);

// True when errno err from openbeneath means that the path met a symbolic
// link or tried to leave its tree.
bool linkerror(int err);

// A count that changes whenever a confined tree is released: a handle kept
// from an earlier call beneath a tree's handle serves only while it is the
// same, since a handle number may name another tree once its tree is gone.
unsigned long treegeneration();

// Makes openbeneath walk one component at a time even where the kernel has
// openat2, so that both ways can be tested. Returns the former setting.
bool forcecomponentwalk(bool force);

}  // namespace os2host

#endif  // OS2_CONFINE_H
