// Whether a person watches the run: DosQueryConsole.
#include <sys/stat.h>
#include <unistd.h>

#include "os2/hostcalls.h"

extern "C" APIRET DosQueryConsole(PULONG pflConsole) {
  if (pflConsole == nullptr) return ERROR_INVALID_PARAMETER;
  ULONG flags = 0;
  if (isatty(STDOUT_FILENO)) flags |= CONSOLE_STDOUT;
  if (isatty(STDERR_FILENO)) {
    flags |= CONSOLE_ERRORS;
    // Standard output on the very terminal standard error shows: its own
    // lines are what the person sees.
    struct stat out, err;
    if (isatty(STDOUT_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
        fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev) {
      flags |= CONSOLE_OUTPUT;
    }
  }
  *pflConsole = flags;
  return NO_ERROR;
}
