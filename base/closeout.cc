#include "base/closeout.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

int closeoutput(const char *program) {
  // A write that failed while the run went on has left the error flag set;
  // its errno is long gone, but a flush of what is still buffered usually
  // fails the same way and tells why.
  int failed = ferror(stdout) != 0;
  int err = 0;
  errno = 0;
  if (fflush(stdout) != 0) {
    failed = 1;
    err = errno;
  }
  errno = 0;
  if (fclose(stdout) != 0 && !failed) {
    failed = 1;
    err = errno;
  }
  if (!failed) return 0;
  if (err != 0)
    fprintf(stderr, "%s: write error: %s\n", program, strerror(err));
  else
    fprintf(stderr, "%s: write error\n", program);
  return 1;
}
