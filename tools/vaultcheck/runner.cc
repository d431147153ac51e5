#include "tools/vaultcheck/runner.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static size_t pagesize(void) {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

int mapguarded(guardedregion *region, size_t bytes) {
  memset(region, 0, sizeof *region);
  size_t page = pagesize();
  size_t usable = bytes == 0 ? page : (bytes + page - 1) / page * page;
  size_t total = usable + 2 * page;
  void *mapping = mmap(NULL, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return 1;
  unsigned char *base = static_cast<unsigned char *>(mapping) + page;
  if (mprotect(base, usable, PROT_READ | PROT_WRITE) != 0) {
    munmap(mapping, total);
    return 1;
  }
  region->base = base;
  region->size = usable;
  region->mapping = mapping;
  region->mapsize = total;
  return 0;
}

void unmapguarded(guardedregion *region) {
  if (region->mapping != NULL) munmap(region->mapping, region->mapsize);
  memset(region, 0, sizeof *region);
}

const char *signalname(int signal, char *buf, size_t size) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    default: snprintf(buf, size, "signal %d", signal); return buf;
  }
}

// Milliseconds on a clock that does not jump.
static long long nowms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Appends n bytes to the growing text; 1 when memory ran out (the text is
// then dropped, and reading goes on so that the child is never blocked).
static int append(char **text, size_t *length, size_t *capacity,
                  const char *bytes, size_t n) {
  if (*length + n + 1 > *capacity) {
    size_t want = *capacity == 0 ? 4096 : *capacity;
    while (*length + n + 1 > want) want *= 2;
    char *grown = static_cast<char *>(realloc(*text, want));
    if (grown == NULL) return 1;
    *text = grown;
    *capacity = want;
  }
  memcpy(*text + *length, bytes, n);
  *length += n;
  (*text)[*length] = '\0';
  return 0;
}

int runchild(childbody *body, void *arg, int seconds, childrun *result) {
  memset(result, 0, sizeof *result);
  result->end = CHILD_NOTRUN;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return 1;
  }
  if (pid == 0) {
    close(fds[0]);
    // A fault in the plug-in must end the child by its signal, whatever
    // handler the program (or a sanitizer runtime) installed.
    static const int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    for (int sig : faults) {
      struct sigaction action;
      memset(&action, 0, sizeof action);
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      sigaction(sig, &action, NULL);
    }
    int code = body(arg, fds[1]);
    close(fds[1]);
    _exit(code);
  }
  close(fds[1]);

  char *text = NULL;
  size_t length = 0, capacity = 0;
  int lost = 0;
  long long deadline = nowms() + static_cast<long long>(seconds) * 1000;
  int timedout = 0;
  for (;;) {
    long long left = deadline - nowms();
    if (left <= 0) {
      timedout = 1;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, left > 1000 ? 1000 : static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    char chunk[4096];
    ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file: the child has closed its end
    if (!lost && append(&text, &length, &capacity, chunk, static_cast<size_t>(got)) != 0) {
      lost = 1;
      free(text);
      text = NULL;
    }
  }
  close(fds[0]);
  if (timedout) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result->text = text;
  if (timedout) {
    result->end = CHILD_TIMEDOUT;
  } else if (WIFSIGNALED(status)) {
    result->end = CHILD_SIGNALED;
    result->signal = WTERMSIG(status);
  } else {
    result->end = CHILD_EXITED;
    result->code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  return 0;
}
