// Internal helpers of the host layer: reading a directory without moving
// its access time, for every listing the layer makes of a directory a
// program was given (the crypted data directory above all).
#ifndef OS2_QUIETLISTING_H
#define OS2_QUIETLISTING_H

#include <time.h>

namespace os2host {

// Opens the directory dirfd names (O_PATH or plain) for reading, with
// O_NOATIME where the host grants it (to the owner or a privileged caller)
// and without it elsewhere; *before is its access time as it was. -1 with
// errno set.
int openquietlisting(int dirfd, struct timespec *before);

// After a listing through fd: where the access time moved all the same,
// the time it had is put back through fd, the modification time left
// alone; where the host refuses that, it stays as the listing left it.
void putbackaccesstime(int fd, const struct timespec &before);

}  // namespace os2host

#endif  // OS2_QUIETLISTING_H
