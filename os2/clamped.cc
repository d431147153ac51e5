// DosQueryPathClamped: tells which stamps of a file DosQueryPathInfo can
// only report clamped, for a writer that wants to warn about dates the
// 1980..2107 date fields cannot keep.
#include <fcntl.h>
#include <time.h>

#include "os2/doscalls.h"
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

}  // namespace

extern "C" APIRET DosQueryPathClamped(PCSZ pszPathName, PULONG pflClamped) {
  if (pszPathName == nullptr || pflClamped == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *pflClamped = 0;
  os2host::HostPath path(pszPathName);
  if (!path.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  os2host::HostStat st;
  int err = os2host::hoststat(AT_FDCWD, path.c_str(), &st);
  if (err != 0) return os2host::patherror(err, path.c_str(), ERROR_ACCESS_DENIED);
  ULONG clamped = 0;
  if (st.hasbtime && outsidefdate(st.btime.tv_sec)) clamped |= STAMP_CLAMPED_CREATION;
  if (outsidefdate(st.atime.tv_sec)) clamped |= STAMP_CLAMPED_LASTACCESS;
  if (outsidefdate(st.mtime.tv_sec)) clamped |= STAMP_CLAMPED_LASTWRITE;
  *pflClamped = clamped;
  return NO_ERROR;
}
