// What the date fields can keep of a stamp. DosQueryPathClamped tells which
// stamps of a file DosQueryPathInfo can only report clamped, for a writer
// that wants to warn about dates the 1980..2107 date fields cannot keep;
// DosQueryAppliedStamp tells what a stamp that is set comes back as, for a
// reader that compares a file with the stamp it was given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/stamps.h"

namespace {

// True when stampfromtime clamps t: its local year is before 1980 or after
// 2107, or it has no local time at all.
bool outsidefdate(time_t t) {
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return true;
  return local.tm_year < 80 || local.tm_year > 207;
}

// The STAMP_CLAMPED_* bits of a host status.
ULONG clampedstamps(const os2host::HostStat &st) {
  ULONG clamped = 0;
  if (st.hasbtime && outsidefdate(st.btime.tv_sec)) clamped |= STAMP_CLAMPED_CREATION;
  if (outsidefdate(st.atime.tv_sec)) clamped |= STAMP_CLAMPED_LASTACCESS;
  if (outsidefdate(st.mtime.tv_sec)) clamped |= STAMP_CLAMPED_LASTWRITE;
  return clamped;
}

}  // namespace

extern "C" APIRET DosQueryPathClamped(PCSZ pszPathName, PULONG pflClamped) {
  if (pszPathName == nullptr || pflClamped == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *pflClamped = 0;
  os2host::HostPath path(pszPathName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  // Resolved as DosQueryPathInfo resolves it: below a confined tree no link
  // is followed.
  APIRET rc = NO_ERROR;
  int fd = os2host::openpathhandle(path.c_str(), &rc);
  if (fd < 0) return rc;
  os2host::HostStat st;
  int err = os2host::hoststat(fd, "", &st);
  close(fd);
  if (err != 0) return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  if (S_ISLNK(st.mode)) return ERROR_CANT_RESOLVE_FILENAME;
  *pflClamped = clampedstamps(st);
  return NO_ERROR;
}

extern "C" APIRET DosQueryFileClamped(HFILE hFile, PULONG pflClamped) {
  if (pflClamped == nullptr) return ERROR_INVALID_PARAMETER;
  *pflClamped = 0;
  const int fd = os2host::handlefd(hFile);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  os2host::HostStat st;
  int err = os2host::hoststat(fd, "", &st);
  if (err != 0) return os2host::errnocode(err, ERROR_INVALID_HANDLE);
  *pflClamped = clampedstamps(st);
  return NO_ERROR;
}

extern "C" APIRET DosQueryAppliedStamp(FDATE date, FTIME time, FDATE *pdateApplied,
                                       FTIME *ptimeApplied) {
  if (pdateApplied == nullptr || ptimeApplied == nullptr) return ERROR_INVALID_PARAMETER;
  // A stamp left out is not set, and one the fields hold but no day has is
  // refused: neither says what a file would carry.
  struct timespec t;
  if (os2host::stampomitted(date, time) || !os2host::stampvalid(date, time) ||
      !os2host::stamptotime(date, time, &t)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The conversions a set and a query make.
  os2host::stampfromtime(t.tv_sec, pdateApplied, ptimeApplied);
  return NO_ERROR;
}
