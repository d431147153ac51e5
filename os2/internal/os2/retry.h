// The one retry of a host call that a signal interrupted.
#ifndef OS2_INTERNAL_RETRY_H
#define OS2_INTERNAL_RETRY_H

#include <errno.h>

namespace os2host {

// Makes call() until it ends otherwise than with -1 and errno EINTR, and
// returns what it returned then (errno as that call left it).
//
// Invariant: a call that a signal interrupts before it has done anything
// fails with EINTR and has changed nothing, so making it again is the same
// call made once; one interrupted after part of its work (some bytes moved)
// returns that part instead, and never EINTR. Only such calls go through
// here: never close(), whose descriptor is gone on this host even when it
// fails with EINTR (a second close could shut another thread's new file).
template <typename Call>
auto retryeintr(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace os2host

#endif  // OS2_INTERNAL_RETRY_H
