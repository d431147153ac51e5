// The POSIX status of a file or directory (FIL_POSIXSTATUS): set through
// a handle of the host's own, for DosSetFileInfo on an open file and for
// the calls on tree paths.
#ifndef OS2_INTERNAL_POSIXSTATUS_H
#define OS2_INTERNAL_POSIXSTATUS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "os2/hostcalls.h"

namespace os2host {

// Whether this process may change owners and set set-user-id bits
// (its effective user is root).
bool privileged();

// The uid of a user name and the gid of a group name (NULL or empty:
// none), else fallback. Each name is looked up once a process: a restore
// asks for the same few names for every file.
uid_t ownerid(const char *name, uid_t fallback);
gid_t groupid(const char *name, gid_t fallback);

// The parts of a status both ways of setting it share: its fields checked
// (ERROR_INVALID_PARAMETER for bits beyond 07777 or nanoseconds of 10^9 or
// more), the owner and group as ids (by name where this host knows it),
// the mode to give (set-id bits only for a privileged process), the times
// as utimensat takes them.
APIRET checkposix(const POSIXSTATUS *status);
void ownersof(const POSIXSTATUS *status, uid_t *uid, gid_t *gid);
mode_t modeof(const POSIXSTATUS *status);
void timesof(const POSIXSTATUS *status, struct timespec times[2]);

// Sets the owner (privileged callers only), the mode and the times status
// names on the regular file or directory open as fd (read or write, not
// O_PATH): fchown, fchmod, futimens, no name looked up. An owner or a mode
// the file has already (known: its status, or NULL to look at it) is not
// set again; after an owner change the mode always is. POSIX_SAMEFILE is
// not looked at (the handle is the file).
APIRET setposixhandle(int fd, const POSIXSTATUS *status, const struct stat *known);

}  // namespace os2host

#endif  // OS2_INTERNAL_POSIXSTATUS_H
