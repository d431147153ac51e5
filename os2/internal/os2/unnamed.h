// Internal helpers of the host layer: new files that get their name only
// when they are whole (DosOpen with OPEN_FLAGS_UNNAMED, DosCommitFile).
#ifndef OS2_UNNAMED_H
#define OS2_UNNAMED_H

#include <sys/types.h>

#include "os2/hostcalls.h"

namespace os2host {

// Opens a new file that is to be called name in the directory parentfd (an
// O_PATH or plain directory handle; taken over: it is closed on every path).
// Unless checknow is false the name must be free now: a taken one fails at
// once, as an exclusive create would, so that an existing file costs its
// caller nothing more; otherwise only the commit finds it taken.
// The file is made without a name (O_TMPFILE); where the file system cannot
// do that, under a temporary name that no entry of a vault can have,
// locked while it is written, and temporaries that earlier runs left in
// that directory are removed first. NO_ERROR with *fdout set, or the code.
APIRET openunnamed(int parentfd, const char *name, int access, mode_t mode, bool checknow,
                   int *fdout);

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
