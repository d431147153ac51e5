// The handle table: a thread's own (DosOwnHandles), the number of handles
// the process may hold (DosSetRelMaxFH) and room made for them ahead
// (DosReserveHandles).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/unnamed.h"

// ThreadSanitizer takes a handle number for one handle of the whole
// process, and would take the same number in two tables for a race: under
// it every thread keeps the process's table, which is right as well.
#if defined(__SANITIZE_THREAD__)
#define HANDLES_SHARED_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HANDLES_SHARED_ONLY 1
#endif
#endif

extern "C" APIRET DosOwnHandles(void) {
#ifdef HANDLES_SHARED_ONLY
  return ERROR_NOT_SUPPORTED;
#else
  // The records first: once the table is the thread's, the numbers of its
  // new unnamed files may be other threads' numbers too.
  const bool had = os2host::hasownrecords();
  if (!had && !os2host::ownrecordsforthread()) return ERROR_NOT_ENOUGH_MEMORY;
  if (unshare(CLONE_FILES) != 0) {
    const int err = errno;
    if (!had) os2host::dropownrecords();
    return os2host::errnocode(err, ERROR_ACCESS_DENIED);
  }
  return NO_ERROR;
#endif
}

extern "C" APIRET DosSetRelMaxFH(PLONG pcbReqCount, PULONG pcbCurMaxFH) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return os2host::errnocode(errno, ERROR_INVALID_PARAMETER);
  const LONG change = pcbReqCount != NULL ? *pcbReqCount : 0;
  if (change != 0) {
    rlim_t wanted = limit.rlim_cur;
    if (change > 0) {
      wanted = limit.rlim_cur == RLIM_INFINITY ? RLIM_INFINITY : limit.rlim_cur + (rlim_t)change;
      if (limit.rlim_max != RLIM_INFINITY && (wanted > limit.rlim_max || wanted < limit.rlim_cur)) {
        wanted = limit.rlim_max;
      }
    } else {
      const rlim_t less = (rlim_t)(-(int64_t)change);
      wanted = limit.rlim_cur > less ? limit.rlim_cur - less : 1;
    }
    if (wanted != limit.rlim_cur) {
      limit.rlim_cur = wanted;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return os2host::errnocode(errno, ERROR_INVALID_PARAMETER);
    }
  }
  if (pcbCurMaxFH != NULL) {
    *pcbCurMaxFH = limit.rlim_cur > (rlim_t)UINT32_MAX ? UINT32_MAX : (ULONG)limit.rlim_cur;
  }
  return NO_ERROR;
}

extern "C" APIRET DosReserveHandles(ULONG cHandles) {
  if (cHandles == 0) return NO_ERROR;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return os2host::errnocode(errno, ERROR_INVALID_PARAMETER);
  rlim_t highest = (rlim_t)cHandles - 1;
  if (limit.rlim_cur != RLIM_INFINITY && highest >= limit.rlim_cur) {
    if (limit.rlim_cur == 0) return ERROR_TOO_MANY_OPEN_FILES;
    highest = limit.rlim_cur - 1;
  }
  // A handle numbered at the top makes the table that large at once; it
  // stays that large once the handle is closed.
  const int any = open("/", O_PATH | O_CLOEXEC);
  if (any < 0) return os2host::errnocode(errno, ERROR_TOO_MANY_OPEN_FILES);
  const int top = fcntl(any, F_DUPFD_CLOEXEC, (int)highest);
  const int err = errno;
  close(any);
  if (top < 0) return os2host::errnocode(err, ERROR_TOO_MANY_OPEN_FILES);
  close(top);
  return NO_ERROR;
}
