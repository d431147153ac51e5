// An interrupt noted instead of ending the process: DosCatchInterrupts,
// DosQueryInterrupt. The handler only records which signal came first, in
// a lock-free atomic (async-signal-safe); the program looks at it between
// its steps and stops there itself.
#include <signal.h>

#include <atomic>

#include "os2/hostcalls.h"

namespace {

std::atomic<ULONG> noted{0};
static_assert(std::atomic<ULONG>::is_always_lock_free, "a signal handler stores it");

void note(int signal) {
  ULONG none = 0;
  noted.compare_exchange_strong(none, signal == SIGINT ? XCPT_SIGNAL_INTR
                                                       : XCPT_SIGNAL_KILLPROC);
}

// Catches signal unless the process was started with it ignored (a
// background job's Ctrl-C): that is left as it is.
int catchsignal(int signal) {
  struct sigaction now;
  if (sigaction(signal, nullptr, &now) != 0) return 1;
  if (now.sa_handler == SIG_IGN) return 0;
  struct sigaction caught = {};
  caught.sa_handler = note;
  sigemptyset(&caught.sa_mask);
  // Calls under way go on: a write to a pipe is not cut short by it.
  caught.sa_flags = SA_RESTART;
  return sigaction(signal, &caught, nullptr) != 0;
}

}  // namespace

extern "C" APIRET DosCatchInterrupts(void) {
  int failed = catchsignal(SIGINT);
  failed |= catchsignal(SIGTERM);
  return failed ? ERROR_INVALID_FUNCTION : NO_ERROR;
}

extern "C" ULONG DosQueryInterrupt(void) { return noted.load(std::memory_order_relaxed); }
