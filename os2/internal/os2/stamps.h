// Internal helpers of the host layer: FDATE/FTIME <-> host time, and the
// FILESTATUS3 of a file from its host status.
#ifndef OS2_STAMPS_H
#define OS2_STAMPS_H

#include <sys/types.h>
#include <time.h>

#include "os2/doscalls.h"

namespace os2host {

// What the layer needs of a file's host status.
struct HostStat {
  mode_t mode;
  uint64_t size;
  uint64_t blocks;  // 512-byte units
  struct timespec atime;
  struct timespec mtime;
  struct timespec btime;
  bool hasbtime;  // false when the host does not report a birth time
};

// Status of path relative to dirfd (AT_FDCWD for the current directory),
// following symbolic links unless follow is false; path "" with dirfd a
// descriptor: that file. Returns 0 or an errno value.
int hoststat(int dirfd, const char *path, HostStat *out, bool follow = true);

// Local date and time of t, clamped to 1980-01-01 00:00:00 ..
// 2107-12-31 23:59:58, seconds truncated to even.
void stampfromtime(time_t t, FDATE *date, FTIME *time);

// True when the pair is 0/0 ("leave this stamp alone").
bool stampomitted(FDATE date, FTIME time);

// True when the pair names a possible local date and time (0/0 counts as
// valid: it is omitted).
bool stampvalid(FDATE date, FTIME time);

// The host time of a valid, non-omitted pair; tv_nsec is 0. Returns false
// when the local time cannot be represented. With TZ unset it sets TZ to
// ":/etc/localtime", the C library's own default zone, so that later
// conversions need not look at the zone file again.
bool stamptotime(FDATE date, FTIME time, struct timespec *out);

// Fills the 24-byte record from a host status; hidden tells whether the
// entry's name makes it FILE_HIDDEN.
void fillstatus(const HostStat &st, bool hidden, FILESTATUS3 *out);

// The last access and last write times (in that order) that applystatus
// would set from info: every stamp is checked first (ERROR_INVALID_PARAMETER
// when one is impossible); one left out is UTIME_OMIT. *settimes: any is set.
APIRET requestedtimes(const FILESTATUS3 *info, struct timespec times[2], bool *settimes);

// Applies a FILESTATUS3 to the open file fd, or when fd is -1 to the file
// at hostpath (following symbolic links): checks every stamp first and
// changes nothing when one is impossible, then sets last write and last
// access and the read-only state. The mode changes only when the read-only
// state does: a file that is read-only already keeps every bit. Returns
// NO_ERROR or an error code.
APIRET applystatus(int fd, const char *hostpath, const FILESTATUS3 *info);

}  // namespace os2host

#endif  // OS2_STAMPS_H
