// benchrun: runs one command and reports its wall time and peak resident
// memory on one line, so that every figure of the benchmark script is taken
// the same way, whatever program is measured.
//
//   benchrun [-o FILE] COMMAND [ARG...]
//
// The command's standard output goes to FILE (default /dev/null); its
// standard error is left alone. Prints "<seconds> <peak RSS KiB> <status>"
// and exits with the command's status (128 + signal when it was killed).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  const char *output = "/dev/null";
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-o") == 0) {
    output = argv[2];
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: benchrun [-o FILE] COMMAND [ARG...]\n");
    return 2;
  }
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    perror(output);
    return 2;
  }
  fflush(stdout);
  double start = now();
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    close(out);
    return 2;
  }
  if (child == 0) {
    if (dup2(out, STDOUT_FILENO) < 0) _exit(127);
    execvp(argv[first], argv + first);
    perror(argv[first]);
    _exit(127);
  }
  close(out);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("waitpid");
      return 2;
    }
  }
  double wall = now() - start;
  // The one child is the only process this wrapper ever waited for, so the
  // children's peak is that command's peak (its own children included).
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  getrusage(RUSAGE_CHILDREN, &usage);
  int code = WIFEXITED(status) ? WEXITSTATUS(status)
                               : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  printf("%.6f %ld %d\n", wall, usage.ru_maxrss, code);
  return code;
}
