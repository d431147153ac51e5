#include "tools/vaultcheck/runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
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

size_t guardedsize(size_t bytes) {
  size_t page = pagesize();
  return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

int mapguarded(guardedregion *region, size_t bytes) {
  memset(region, 0, sizeof *region);
  size_t page = pagesize();
  size_t usable = guardedsize(bytes);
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

// ---------------------------------------------------------------- records

static int writeall(int fd, const void *data, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t put = write(fd, p + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 1;
    done += static_cast<size_t>(put);
  }
  return 0;
}

#define RECORDHEAD 5

int sendrecord(int fd, int type, const void *data, size_t length) {
  if (length > static_cast<size_t>(MAXRECORD)) return 1;
  unsigned char head[RECORDHEAD];
  head[0] = static_cast<unsigned char>(type);
  uint32_t n = static_cast<uint32_t>(length);
  memcpy(head + 1, &n, sizeof n);
  // A short record goes in one write, so that a child killed in the middle
  // of it leaves either all of it or none.
  if (length <= 4096 - RECORDHEAD) {
    unsigned char whole[4096];
    memcpy(whole, head, RECORDHEAD);
    if (length > 0) memcpy(whole + RECORDHEAD, data, length);
    return writeall(fd, whole, RECORDHEAD + length);
  }
  if (writeall(fd, head, RECORDHEAD) != 0) return 1;
  return writeall(fd, data, length);
}

int sendtext(int fd, int type, const char *fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) return 1;
  size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  return sendrecord(fd, type, text, length);
}

// Reads the record at *at of bytes[0, length): 1 when a whole one of a
// known type is there, 0 at the end or at a record cut short by the child's
// end, -1 at bytes that are no record.
static int readrecord(const unsigned char *bytes, size_t length, size_t *at,
                      childrecord *record) {
  if (*at >= length) return 0;
  int type = bytes[*at];
  if (type < REC_DOING || type > REC_END) return -1;
  if (length - *at < RECORDHEAD) return 0;
  uint32_t n = 0;
  memcpy(&n, bytes + *at + 1, sizeof n);
  if (n > static_cast<uint32_t>(MAXRECORD)) return -1;
  if (length - *at - RECORDHEAD < n) return 0;
  record->type = type;
  record->data = bytes + *at + RECORDHEAD;
  record->length = n;
  *at += RECORDHEAD + n;
  return 1;
}

int nextrecord(const childrun *run, size_t *at, childrecord *record) {
  if (run->records == NULL) return 0;
  return readrecord(run->records, run->length, at, record) == 1;
}

int lastrecord(const childrun *run, int type, childrecord *record) {
  size_t at = 0;
  childrecord r;
  int found = 0;
  while (nextrecord(run, &at, &r)) {
    if (r.type == type) {
      *record = r;
      found = 1;
    }
  }
  return found;
}

int findword(const childrun *run, const char *word, char *rest, size_t size) {
  size_t at = 0, wordlength = strlen(word);
  childrecord r;
  int found = 0;
  while (nextrecord(run, &at, &r)) {
    if (r.type != REC_TEXT || r.length < wordlength || memcmp(r.data, word, wordlength) != 0 ||
        (r.length > wordlength && r.data[wordlength] != ' '))
      continue;
    size_t skip = r.length > wordlength ? wordlength + 1 : wordlength;
    size_t n = r.length - skip;
    if (n >= size) n = size - 1;
    memcpy(rest, r.data + skip, n);
    rest[n] = '\0';
    found = 1;
  }
  return found;
}

// --------------------------------------------------------------- capture

// Appends n bytes to a growing buffer of at most most bytes; what does not
// fit, or finds no memory, is counted in *dropped. Reading goes on either
// way, so that the child is never blocked.
static void append(char **bytes, size_t *length, size_t *capacity, size_t most,
                   size_t *dropped, const char *data, size_t n) {
  size_t room = *length < most ? most - *length : 0;
  size_t take = n < room ? n : room;
  if (take > 0 && *length + take > *capacity) {
    size_t want = *capacity == 0 ? 4096 : *capacity;
    while (*length + take > want) want *= 2;
    char *grown = static_cast<char *>(realloc(*bytes, want));
    if (grown == NULL) {
      take = 0;
    } else {
      *bytes = grown;
      *capacity = want;
    }
  }
  if (take > 0) memcpy(*bytes + *length, data, take);
  *length += take;
  *dropped += n - take;
}

struct sink {
  int fd;  // -1 once at its end
  char *bytes;
  size_t length, capacity, dropped, most;
};

// Reads what is in the pipe now, without waiting; closes it at its end or
// on an error.
static void drain(sink *s) {
  while (s->fd >= 0) {
    char chunk[4096];
    ssize_t got = read(s->fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      close(s->fd);
      s->fd = -1;
      return;
    }
    append(&s->bytes, &s->length, &s->capacity, s->most, &s->dropped, chunk,
           static_cast<size_t>(got));
  }
}

// ------------------------------------------------------- leftover processes

// The process group of the child running now, 0 between children. A signal
// that ends vaultcheck ends that group and every leftover first, so that no
// plug-in code outlives the checker.
static volatile sig_atomic_t runninggroup;

// The parent process id in the text of /proc/PID/stat, or -1. The command
// name in parentheses may hold anything, so the fields are counted from the
// last ')'.
static long parentinstat(const char *text, size_t length) {
  const char *close = NULL;
  for (size_t i = 0; i < length; ++i)
    if (text[i] == ')') close = text + i;
  if (close == NULL) return -1;
  const char *p = close + 1;
  const char *end = text + length;
  // " S 1234 "
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;  // the state
  while (p < end && *p == ' ') ++p;
  long ppid = 0;
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    ppid = ppid * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  return digits > 0 ? ppid : -1;
}

// Sends SIGKILL to every process whose parent is vaultcheck, found through
// /proc. Only calls that a signal handler may make. 1 when /proc could not
// be read.
static int killchildren(void) {
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;
  long self = static_cast<long>(getpid());
  char entries[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct linuxdirent {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const linuxdirent *e = reinterpret_cast<const linuxdirent *>(entries + at);
      at += e->reclen;
      long pid = 0;
      const char *c = e->name;
      if (*c == '\0') continue;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      char path[40] = "/proc/";
      size_t n = 6;
      for (const char *d = e->name; *d != '\0' && n < 30; ++d) path[n++] = *d;
      memcpy(path + n, "/stat", 6);
      int statfd = open(path, O_RDONLY | O_CLOEXEC);
      if (statfd < 0) continue;
      char text[512];
      ssize_t length = read(statfd, text, sizeof text);
      close(statfd);
      if (length > 0 && parentinstat(text, static_cast<size_t>(length)) == self)
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  close(dir);
  return 0;
}

// Reaps every child that has ended. 1 when no child at all is left, 0 when
// some still run.
static int reapended(void) {
  for (;;) {
    pid_t gone = waitpid(-1, NULL, WNOHANG);
    if (gone > 0) continue;
    if (gone < 0 && errno == EINTR) continue;
    return gone < 0;
  }
}

// Ends whatever a check left once its child has ended and been reaped.
// vaultcheck is the subreaper of every process below it, and it runs one
// check at a time: every child it has now is a leftover of that check, its
// group's processes and those that left it alike, and each process below
// a leftover becomes a child of vaultcheck when the leftover is killed.
// Kills and reaps until no child is left, for a few seconds at most (a
// process stuck in the kernel may take longer; it is left to init). 1 when
// any was still running. Only calls that a signal handler may make.
static int endleftovers(pid_t group) {
  if (reapended()) return 0;
  for (int tries = 0; tries < 5000; ++tries) {
    kill(-group, SIGKILL);
    killchildren();
    if (reapended()) break;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  return 1;
}

static void endgroupandexit(int sig) {
  pid_t group = static_cast<pid_t>(runninggroup);
  if (group > 0) {
    kill(-group, SIGKILL);
    while (waitpid(group, NULL, 0) < 0 && errno == EINTR) {
    }
    endleftovers(group);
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

// ----------------------------------------------------------------- the run

static int timeupfd = -1;
static int timeup;

void settimeupfd(int fd) { timeupfd = fd; }

// The descriptor number the report goes to in the child.
#define REPORTFD 3

// Closes every descriptor from first on: the plug-in finds none of
// vaultcheck's but the standard three and the report.
static void closedescriptorsfrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
  long most = sysconf(_SC_OPEN_MAX);
  if (most < 0 || most > 65536) most = 65536;
  for (int fd = first; fd < most; ++fd) close(fd);
}

// The child's side: never returns.
[[noreturn]] static void runinchild(childbody *body, void *arg, int report, int out, int err) {
  setpgid(0, 0);
  // A fault in the plug-in must end the child by its signal, whatever
  // handler the program (or a sanitizer runtime) installed.
  static const int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
  for (int sig : faults) setaction(sig, SIG_DFL);
  for (int sig : endingsignals) setaction(sig, SIG_DFL);
  if (dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(report, REPORTFD) < 0) _exit(127);
  closedescriptorsfrom(REPORTFD + 1);
  int code = body(arg, REPORTFD);
  sendrecord(REPORTFD, REC_END, NULL, 0);
  _exit(code);
}

static void closepair(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  fds[0] = fds[1] = -1;
}

// Three pipes: the report, standard output, standard error; the reading
// ends do not block.
static int makepipes(int pipes[3][2]) {
  for (int i = 0; i < 3; ++i) pipes[i][0] = pipes[i][1] = -1;
  for (int i = 0; i < 3; ++i) {
    if (pipe2(pipes[i], O_CLOEXEC) != 0 || fcntl(pipes[i][0], F_SETFL, O_NONBLOCK) != 0) {
      for (int k = 0; k <= i; ++k) closepair(pipes[k]);
      return 1;
    }
  }
  return 0;
}

// Checks the records of a report: sets reported when they end with the end
// record, forged where bytes that are no record come, or anything comes
// behind the end record; cuts the records there.
static void judgerecords(sink *report, int exitedbyitself, childrun *result) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(report->bytes);
  size_t at = 0, lastgood = 0;
  int ended = 0;
  childrecord r;
  for (;;) {
    int got = bytes != NULL ? readrecord(bytes, report->length, &at, &r) : 0;
    if (got == 1 && !ended) {
      lastgood = at;
      if (r.type == REC_END) ended = 1;
      continue;
    }
    // Anything behind the end record, bytes no record starts with, or a
    // record cut short although the child ended by itself (its last write
    // was not the check's).
    if (got != 0 || (at < report->length && (ended || exitedbyitself))) result->forged = 1;
    break;
  }
  if (report->dropped > 0) result->forged = 1;
  result->reported = ended && !result->forged && exitedbyitself;
  result->records = reinterpret_cast<unsigned char *>(report->bytes);
  result->length = lastgood;
  report->bytes = NULL;
}

int runchild(childbody *body, void *arg, long long deadline, childrun *result) {
  memset(result, 0, sizeof *result);
  result->end = CHILD_NOTRUN;
  static int prepared = 0;
  if (!prepared) {
    // Processes a plug-in starts and leaves behind become ours when their
    // parent ends, in a session of their own or not, so that they can be
    // found, killed and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (int sig : endingsignals) setaction(sig, endgroupandexit);
    prepared = 1;
  }
  int pipes[3][2];
  if (makepipes(pipes) != 0) return 1;
  fflush(stdout);
  fflush(stderr);
  // An ending signal waits until the child's group is known, so that the
  // handler always finds the check it has to end.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : endingsignals) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, &before);
  pid_t pid = fork();
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &before, NULL);
    for (auto &p : pipes) closepair(p);
    return 1;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &before, NULL);
    runinchild(body, arg, pipes[0][1], pipes[1][1], pipes[2][1]);
  }
  // Both sides make the group, so that it exists whichever runs first.
  setpgid(pid, pid);
  runninggroup = pid;
  sigprocmask(SIG_SETMASK, &before, NULL);
  for (auto &p : pipes) {
    close(p[1]);
    p[1] = -1;
  }
  // The child's end wakes the wait below where the kernel can say so;
  // elsewhere the wait looks again every 10 ms.
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  int pidfd = -1;
#endif

  sink sinks[3] = {{pipes[0][0], NULL, 0, 0, 0, static_cast<size_t>(MAXRECORD) * 4},
                   {pipes[1][0], NULL, 0, 0, 0, MAXCAPTURE},
                   {pipes[2][0], NULL, 0, 0, 0, MAXCAPTURE}};
  int timedout = 0, status = 0;
  for (;;) {
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) break;
    long long left = deadline - nowms();
    if (left <= 0 || timeup) {
      timedout = 1;
      break;
    }
    long long slice = pidfd >= 0 ? 1000 : 10;
    if (left < slice) slice = left;
    struct pollfd waits[5] = {{sinks[0].fd, POLLIN, 0},
                              {sinks[1].fd, POLLIN, 0},
                              {sinks[2].fd, POLLIN, 0},
                              {pidfd, POLLIN, 0},
                              {timeupfd, POLLIN, 0}};
    int ready = poll(waits, 5, static_cast<int>(slice));
    if (ready <= 0) continue;
    for (int i = 0; i < 3; ++i)
      if (waits[i].revents != 0) drain(&sinks[i]);
    if (timeupfd >= 0 && waits[4].revents != 0) timeup = 1;
  }
  if (timedout) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // What the child wrote before it ended is all in the pipes by now.
  for (sink &s : sinks) drain(&s);
  int leftover = endleftovers(pid);
  if (!timedout) result->strays = leftover;
  runninggroup = 0;
  if (pidfd >= 0) close(pidfd);
  for (sink &s : sinks)
    if (s.fd >= 0) close(s.fd);

  // The end record counts only from a child that then ended by itself:
  // one killed behind it (a thread of the plug-in faulting) did not end as
  // a whole check ends.
  judgerecords(&sinks[0], !timedout && WIFEXITED(status), result);
  free(sinks[0].bytes);
  result->output = {sinks[1].bytes, sinks[1].length, sinks[1].dropped};
  result->errors = {sinks[2].bytes, sinks[2].length, sinks[2].dropped};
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

void freechildrun(childrun *result) {
  free(result->records);
  free(result->output.bytes);
  free(result->errors.bytes);
  memset(result, 0, sizeof *result);
}

const char *howended(const childrun *run, int seconds, char *buf, size_t size) {
  char signame[32];
  if (run->end == CHILD_TIMEDOUT)
    snprintf(buf, size, "timed out (the %d s for all checks ran out)", seconds);
  else if (run->forged)
    snprintf(buf, size, "the plug-in wrote into the check's report channel");
  else if (run->end == CHILD_SIGNALED)
    snprintf(buf, size, "killed by %s", signalname(run->signal, signame, sizeof signame));
  else
    snprintf(buf, size, "ended with exit status %d without a report", run->code);
  return buf;
}
