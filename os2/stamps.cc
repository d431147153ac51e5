// FDATE/FTIME <-> host time, and the FILESTATUS3 of a file from its host
// status and back.
#include "os2/stamps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/hostsyscalls.h"
#include "os2/zone.h"

namespace os2host {

namespace {

void fromstatx(const struct statx &sx, HostStat *out) {
  out->mode = sx.stx_mode;
  out->size = sx.stx_size;
  out->blocks = sx.stx_blocks;
  out->atime.tv_sec = sx.stx_atime.tv_sec;
  out->atime.tv_nsec = sx.stx_atime.tv_nsec;
  out->mtime.tv_sec = sx.stx_mtime.tv_sec;
  out->mtime.tv_nsec = sx.stx_mtime.tv_nsec;
  out->hasbtime = (sx.stx_mask & STATX_BTIME) != 0;
  out->btime.tv_sec = out->hasbtime ? sx.stx_btime.tv_sec : 0;
  out->btime.tv_nsec = out->hasbtime ? sx.stx_btime.tv_nsec : 0;
}

void fromstat(const struct stat &st, HostStat *out) {
  out->mode = st.st_mode;
  out->size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  out->blocks = st.st_blocks < 0 ? 0 : static_cast<uint64_t>(st.st_blocks);
  out->atime = st.st_atim;
  out->mtime = st.st_mtim;
  out->btime.tv_sec = 0;
  out->btime.tv_nsec = 0;
  out->hasbtime = false;
}

const int DAYSINMONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leapyear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

ULONG capped(uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFul : static_cast<ULONG>(value);
}

}  // namespace

int hoststat(int dirfd, const char *path, HostStat *out, bool follow) {
  // An empty path names the descriptor itself; relative to the current
  // directory it names nothing, as on the original platform.
  if (path[0] == '\0' && dirfd == AT_FDCWD) return ENOENT;
  const int flags = (path[0] == '\0' ? AT_EMPTY_PATH : 0) |
                    (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  struct statx sx;
  if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    fromstatx(sx, out);
    return 0;
  }
  int err = errno;
  // Some sandboxes refuse statx itself; plain stat still answers there.
  if (err != ENOSYS && err != EPERM) return err;
  struct stat st;
  if (fstatat(dirfd, path, &st, flags) != 0) return errno;
  fromstat(st, out);
  return 0;
}

// Packs one date and time; the year counts from 1980.
static void packstamp(int year, int month, int day, int hours, int minutes,
                      int twosecs, FDATE *date, FTIME *time) {
  date->year = static_cast<USHORT>(year);
  date->month = static_cast<USHORT>(month);
  date->day = static_cast<USHORT>(day);
  time->hours = static_cast<USHORT>(hours);
  time->minutes = static_cast<USHORT>(minutes);
  time->twosecs = static_cast<USHORT>(twosecs);
}

// With TZ unset, the C library looks at its default zone file again on every
// conversion from local time (a stat each time). Naming that same file in TZ
// gives the very same zone, a missing file included (UTC both ways), and
// lets the library keep what it read while TZ stays the same.
// Once for the process, before any thread could read the environment
// meanwhile: setenv must not race getenv.
static void settlezone() {
  static std::once_flag settled;
  std::call_once(settled, [] {
    if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
  });
}

void stampfromtime(time_t t, FDATE *date, FTIME *time) {
  struct tm local;
  bool early;
  bool late;
  settlezone();
  if (!localfields(t, &local)) {
    early = t < 0;
    late = !early;
  } else {
    early = local.tm_year < 80;
    late = local.tm_year > 207;
  }
  // Outside 1980 to 2107 the nearest time the fields can hold.
  if (early) {
    packstamp(0, 1, 1, 0, 0, 0, date, time);
  } else if (late) {
    packstamp(127, 12, 31, 23, 59, 29, date, time);
  } else {
    // A leap second (60) would make 30 two-second units; keep it in range.
    int twosecs = local.tm_sec / 2;
    packstamp(local.tm_year - 80, local.tm_mon + 1, local.tm_mday, local.tm_hour,
              local.tm_min, twosecs > 29 ? 29 : twosecs, date, time);
  }
}

bool stampomitted(FDATE date, FTIME time) {
  return date.day == 0 && date.month == 0 && date.year == 0 &&
         time.twosecs == 0 && time.minutes == 0 && time.hours == 0;
}

bool stampvalid(FDATE date, FTIME time) {
  if (stampomitted(date, time)) return true;
  if (date.month < 1 || date.month > 12) return false;
  int days = DAYSINMONTH[date.month - 1];
  if (date.month == 2 && leapyear(1980 + date.year)) days = 29;
  if (date.day < 1 || date.day > days) return false;
  return time.hours <= 23 && time.minutes <= 59 && time.twosecs <= 29;
}

bool stamptotime(FDATE date, FTIME time, struct timespec *out) {
  settlezone();
  time_t t = localseconds(1980 + date.year, date.month, date.day, time.hours,
                          time.minutes, time.twosecs * 2);
  // -1 is 1969-12-31 23:59:59 UTC at best, never a time of 1980..2107.
  if (t == static_cast<time_t>(-1)) return false;
  out->tv_sec = t;
  out->tv_nsec = 0;
  return true;
}

void fillstatus(const HostStat &st, bool hidden, FILESTATUS3 *out) {
  if (st.hasbtime) {
    stampfromtime(st.btime.tv_sec, &out->fdateCreation, &out->ftimeCreation);
  } else {
    out->fdateCreation = FDATE{0, 0, 0};
    out->ftimeCreation = FTIME{0, 0, 0};
  }
  stampfromtime(st.atime.tv_sec, &out->fdateLastAccess, &out->ftimeLastAccess);
  stampfromtime(st.mtime.tv_sec, &out->fdateLastWrite, &out->ftimeLastWrite);
  const bool directory = S_ISDIR(st.mode);
  out->cbFile = directory ? 0 : capped(st.size);
  out->cbFileAlloc = st.blocks > (0xFFFFFFFFull / 512) ? 0xFFFFFFFFul
                                                        : capped(st.blocks * 512);
  ULONG attr = 0;
  if (directory) attr |= FILE_DIRECTORY;
  if (hidden) attr |= FILE_HIDDEN;
  if (!directory && (st.mode & S_IWUSR) == 0) attr |= FILE_READONLY;
  out->attrFile = attr;
}

APIRET requestedtimes(const FILESTATUS3 *info, struct timespec times[2], bool *settimes) {
  // Every stamp is checked before anything is touched.
  if (!stampvalid(info->fdateCreation, info->ftimeCreation) ||
      !stampvalid(info->fdateLastAccess, info->ftimeLastAccess) ||
      !stampvalid(info->fdateLastWrite, info->ftimeLastWrite)) {
    return ERROR_INVALID_PARAMETER;
  }
  *settimes = false;
  if (stampomitted(info->fdateLastAccess, info->ftimeLastAccess)) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
  } else if (!stamptotime(info->fdateLastAccess, info->ftimeLastAccess, &times[0])) {
    return ERROR_INVALID_PARAMETER;
  } else {
    *settimes = true;
  }
  if (stampomitted(info->fdateLastWrite, info->ftimeLastWrite)) {
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
  } else if (!stamptotime(info->fdateLastWrite, info->ftimeLastWrite, &times[1])) {
    return ERROR_INVALID_PARAMETER;
  } else {
    *settimes = true;
  }
  return NO_ERROR;
}

APIRET applystatus(int fd, const char *hostpath, const FILESTATUS3 *info) {
  struct timespec times[2];  // access, modification
  bool settimes = false;
  const APIRET asked = requestedtimes(info, times, &settimes);
  if (asked != NO_ERROR) return asked;

  // Only the stamps: the attributes stay as they are, so the file's mode
  // need not even be looked at.
  if ((info->attrFile & FILE_STAMPSONLY) != 0) {
    if (!settimes) return NO_ERROR;
    int rc = fd >= 0 ? hostsys().futimens(fd, times) : utimensat(AT_FDCWD, hostpath, times, 0);
    return rc != 0 ? errnocode(errno, fd >= 0 ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED)
                   : NO_ERROR;
  }

  HostStat st;
  int err = fd >= 0 ? hoststat(fd, "", &st) : hoststat(AT_FDCWD, hostpath, &st);
  if (err != 0) {
    return fd >= 0 ? errnocode(err, ERROR_INVALID_HANDLE)
                   : patherror(err, hostpath, ERROR_ACCESS_DENIED);
  }

  if (settimes) {
    int rc = fd >= 0 ? hostsys().futimens(fd, times) : utimensat(AT_FDCWD, hostpath, times, 0);
    if (rc != 0) return errnocode(errno, ERROR_ACCESS_DENIED);
  }

  if (!S_ISDIR(st.mode)) {
    const mode_t perms = st.mode & 07777;
    mode_t wanted = perms;
    if (info->attrFile & FILE_READONLY) {
      if ((perms & S_IWUSR) != 0) wanted = perms & ~static_cast<mode_t>(0222);
    } else if ((perms & S_IWUSR) == 0) {
      wanted = perms | S_IWUSR;
    }
    if (wanted != perms) {
      int rc = fd >= 0 ? fchmod(fd, wanted) : chmod(hostpath, wanted);
      if (rc != 0) return errnocode(errno, ERROR_ACCESS_DENIED);
    }
  }
  return NO_ERROR;
}

}  // namespace os2host
