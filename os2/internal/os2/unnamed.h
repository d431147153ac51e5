// Internal helpers of the host layer: new files that get their name only
// when they are whole (DosOpen with OPEN_FLAGS_UNNAMED, DosCommitFile).
#ifndef OS2_UNNAMED_H
#define OS2_UNNAMED_H

#include <sys/types.h>

#include "os2/hostcalls.h"

namespace os2host {

// Opens a new file that is to be called name in the directory parentfd (an
// O_PATH or plain directory handle; taken over: it is closed on every path).
// When the directory lies below a confined tree, rootfd is the tree's
// handle and rest the file's path below it: DosCommitFile then resolves
// the directory again beneath the tree and names the file only if it is
// still the directory the file was begun in. Outside a tree rootfd is -1
// (rest unused) and the file is named through parentfd. hostpath is the
// file's host path, for the names a sweep tells (DosQueryStrayTemporary).
// Unless checknow is false the name must be free now: a taken one fails at
// once, as an exclusive create would, so that an existing file costs its
// caller nothing more; otherwise only the commit finds it taken.
// The file is made without a name (O_TMPFILE); where the file system cannot
// do that, under a temporary name that no entry of a vault can have,
// locked while it is written; before this process's first temporary in a
// directory, the leftover temporaries of our killed runs there are removed
// and this process records its token there (see unnamed.cc). NO_ERROR with *fdout set, or the code.
APIRET openunnamed(int parentfd, const char *name, int rootfd, const char *rest,
                   const char *hostpath, int access, mode_t mode, bool checknow,
                   int *fdout);

// Begins a new file below a confined tree (rootfd, rest as for
// openunnamed) in a directory this thread named a recent such file in,
// through the handle that file's commit resolved, when rest lies in one of
// them: no lookup of the directory now. DosCommitFile resolves it afresh
// all the same and names the file only if it is still that directory.
// Where the name must be free now (checknow), one the kept directory holds
// is left to the usual way to tell. true with *rc the outcome (NO_ERROR with
// *fdout set); false when the file is to be begun the usual way (a
// directory not kept, a name there, or temporary names).
bool openunnamedinkept(int rootfd, const char *rest, int access, mode_t mode, bool checknow,
                       APIRET *rc, int *fdout);

// Closes the handles the calling thread keeps on the directories of its
// recent committed files: true when it kept any.
bool forgetkeptdirectories();

// Forgets what openunnamed kept for fd, before fd is closed: a temporary
// name that was never committed is removed. Nothing for any other fd.
void dropunnamed(int fd);

// Gives the calling thread records of its own, for the handle table it is
// about to take (DosOwnHandles): false when memory is short. dropownrecords
// undoes it, for a thread whose table could not be made its own after all.
// hasownrecords: the thread has them already.
bool hasownrecords();
bool ownrecordsforthread();
void dropownrecords();

// True when a directory entry's name is of the form of the temporaries
// above: such names are never listed.
bool istemporaryname(const char *name);

// Makes openunnamed use the temporary names even where O_TMPFILE works, so
// that both ways can be tested. Returns the former setting.
bool forcetemporarynames(bool force);

}  // namespace os2host

#endif  // OS2_UNNAMED_H
