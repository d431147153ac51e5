#include "tools/vaultcheck/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

long long nowms(void) {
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

// The last line of a whole report: only the child's own code writes it,
// after body has returned.
static const char ENDRECORD[] = "=end\n";

// The process group of the child running now, 0 between children. A signal
// that ends vaultcheck ends that group first, so that no plug-in code
// outlives the checker.
static volatile sig_atomic_t runninggroup;

static void endgroupandexit(int sig) {
  pid_t group = static_cast<pid_t>(runninggroup);
  if (group > 0) {
    kill(-group, SIGKILL);
    while (waitpid(group, NULL, 0) < 0 && errno == EINTR) {
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

static const int endingsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static void setaction(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, NULL);
}

// The child's side: never returns.
[[noreturn]] static void runinchild(childbody *body, void *arg, int fd) {
  setpgid(0, 0);
  // A fault in the plug-in must end the child by its signal, whatever
  // handler the program (or a sanitizer runtime) installed.
  static const int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
  for (int sig : faults) setaction(sig, SIG_DFL);
  for (int sig : endingsignals) setaction(sig, SIG_DFL);
  int code = body(arg, fd);
  size_t done = 0;
  while (done < sizeof ENDRECORD - 1) {
    ssize_t put = write(fd, ENDRECORD + done, sizeof ENDRECORD - 1 - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  _exit(code);
}

// Reads what is in the pipe now, without waiting. 1 at the end of the pipe
// or on an error, 0 when it may still bring more.
static int drain(int fd, char **text, size_t *length, size_t *capacity, int *lost) {
  for (;;) {
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got <= 0) return 1;
    if (!*lost && append(text, length, capacity, chunk, static_cast<size_t>(got)) != 0) {
      *lost = 1;
      free(*text);
      *text = NULL;
    }
  }
}

// Kills every process left in the group and reaps those that are ours
// (vaultcheck is their subreaper, so the orphans of the child are), giving
// them at most a second to go.
static void endgroup(pid_t group) {
  kill(-group, SIGKILL);
  for (int tries = 0; tries < 1000; ++tries) {
    pid_t gone = waitpid(-group, NULL, WNOHANG);
    if (gone > 0) continue;
    if (gone < 0 && errno == EINTR) continue;
    if (gone < 0) return;  // no child of ours left in the group
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
}

int runchild(childbody *body, void *arg, long long deadline, childrun *result) {
  memset(result, 0, sizeof *result);
  result->end = CHILD_NOTRUN;
  static int prepared = 0;
  if (!prepared) {
    // Processes a plug-in starts and leaves behind become ours when the
    // child ends, so that they can be reaped and counted.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (int sig : endingsignals) setaction(sig, endgroupandexit);
    prepared = 1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    close(fds[0]);
    close(fds[1]);
    return 1;
  }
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
    runinchild(body, arg, fds[1]);
  }
  // Both sides make the group, so that it exists whichever runs first.
  setpgid(pid, pid);
  runninggroup = pid;
  close(fds[1]);
  // The child's end wakes the wait below where the kernel can say so;
  // elsewhere the wait looks again every 10 ms.
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  int pidfd = -1;
#endif

  char *text = NULL;
  size_t length = 0, capacity = 0;
  int lost = 0, pipeopen = 1, timedout = 0, status = 0;
  for (;;) {
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) break;
    long long left = deadline - nowms();
    if (left <= 0) {
      timedout = 1;
      break;
    }
    long long slice = pidfd >= 0 ? 1000 : 10;
    if (left < slice) slice = left;
    struct pollfd waits[2] = {{pipeopen ? fds[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int ready = poll(waits, 2, static_cast<int>(slice));
    if (ready > 0 && pipeopen && waits[0].revents != 0 &&
        drain(fds[0], &text, &length, &capacity, &lost) != 0)
      pipeopen = 0;
  }
  if (timedout) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // What the child wrote before it ended is all in the pipe by now.
    if (pipeopen) drain(fds[0], &text, &length, &capacity, &lost);
    // Processes of the group that ended already are reaped first: only
    // those still running count as left behind.
    while (waitpid(-pid, NULL, WNOHANG) > 0) {
    }
    result->strays = kill(-pid, 0) == 0;
  }
  endgroup(pid);
  runninggroup = 0;
  if (pidfd >= 0) close(pidfd);
  close(fds[0]);

  size_t endlength = sizeof ENDRECORD - 1;
  // The end record counts only from a child that then ended by itself:
  // one killed behind it (a thread of the plug-in faulting) did not end as
  // a whole check ends.
  if (!timedout && WIFEXITED(status) && text != NULL && length >= endlength &&
      memcmp(text + length - endlength, ENDRECORD, endlength) == 0 &&
      (length == endlength || text[length - endlength - 1] == '\n')) {
    result->reported = 1;
    text[length - endlength] = '\0';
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

const char *howended(const childrun *run, int seconds, char *buf, size_t size) {
  char signame[32];
  if (run->end == CHILD_SIGNALED)
    snprintf(buf, size, "killed by %s", signalname(run->signal, signame, sizeof signame));
  else if (run->end == CHILD_TIMEDOUT)
    snprintf(buf, size, "timed out (the %d s for all checks ran out)", seconds);
  else
    snprintf(buf, size, "ended with exit status %d without a report", run->code);
  return buf;
}

int findline(const char *text, const char *prefix, const char **rest, size_t *length) {
  int found = 0;
  size_t prefixlength = strlen(prefix);
  for (const char *line = text; line != NULL && *line != '\0';) {
    const char *end = strchr(line, '\n');
    size_t linelength = end != NULL ? static_cast<size_t>(end - line) : strlen(line);
    if (linelength >= prefixlength && memcmp(line, prefix, prefixlength) == 0) {
      *rest = line + prefixlength;
      *length = linelength - prefixlength;
      found = 1;
    }
    line = end != NULL ? end + 1 : line + linelength;
  }
  return found;
}
