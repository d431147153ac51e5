// A thread's own handle table (DosOwnHandles).
#include <errno.h>
#include <sched.h>

#include "os2/hostcalls.h"
#include "os2/hostpath.h"
#include "os2/unnamed.h"

extern "C" APIRET DosOwnHandles(void) {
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
}
