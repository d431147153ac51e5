// limitrun SECONDS FSIZE PROGRAM [ARG...]
//
// Runs PROGRAM in place of itself with an alarm of SECONDS (so a run that
// hangs is killed by SIGALRM instead of stalling the test) and, unless FSIZE
// is "-", a file-size limit of FSIZE bytes with SIGXFSZ at its default
// action. The program under test must treat a write past the limit as a
// short write, as on a full disk, rather than be killed by the signal. The
// alarm and the limit carry over the exec. LIMITRUN_HANDLES in the
// environment, where set, limits the file handles the program may hold (soft
// and hard limit alike, so that it cannot raise them).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: limitrun SECONDS FSIZE|- PROGRAM [ARG...]\n");
    return 125;
  }
  char *end = NULL;
  unsigned long seconds = strtoul(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0') {
    fprintf(stderr, "limitrun: bad seconds %s\n", argv[1]);
    return 125;
  }
  if (strcmp(argv[2], "-") != 0) {
    unsigned long long bytes = strtoull(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0') {
      fprintf(stderr, "limitrun: bad file size %s\n", argv[2]);
      return 125;
    }
    struct rlimit limit;
    limit.rlim_cur = (rlim_t)bytes;
    limit.rlim_max = (rlim_t)bytes;
    // SIGXFSZ keeps its default action: the program under test must not
    // die of the limit.
    if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR ||
        setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      fprintf(stderr, "limitrun: %s\n", strerror(errno));
      return 125;
    }
  }
  const char *handles = getenv("LIMITRUN_HANDLES");
  if (handles != NULL) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)strtoull(handles, &end, 10);
    if (*handles == '\0' || *end != '\0' || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      fprintf(stderr, "limitrun: bad handle limit %s\n", handles);
      return 125;
    }
  }
  alarm((unsigned)seconds);
  execv(argv[3], argv + 3);
  fprintf(stderr, "limitrun: cannot run %s: %s\n", argv[3], strerror(errno));
  return 126;
}
