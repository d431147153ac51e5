// The process's environment and the machine: DosScanEnv, DosQuerySysInfo.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "os2/doscalls.h"
#include "os2/sysinfo.h"

namespace {

const char *cgrouplist = "/proc/self/cgroup";
const char *cgrouproot = "/sys/fs/cgroup";
const char *loadavgfile = "/proc/loadavg";

// Reads up to size - 1 bytes of a small file into buffer, ending it with a
// zero: the count read, or -1 when it cannot be opened or read.
long readsmall(const char *path, char *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t have = 0;
  while (have + 1 < size) {
    ssize_t got = read(fd, buffer + have, size - 1 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += (size_t)got;
  }
  close(fd);
  buffer[have] = '\0';
  return (long)have;
}

ULONG onlineprocessors() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? (ULONG)online : 1;
}

// The processors in this thread's affinity mask (the process's, unless a
// thread changed its own); 0 when it cannot be read.
ULONG affinityprocessors() {
  for (int count = 1024; count <= (1 << 20); count *= 2) {
    cpu_set_t *set = CPU_ALLOC(count);
    if (set == nullptr) return 0;
    size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? (ULONG)n : 0;
    }
    int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return 0;  // EINVAL: the mask is wider than count
  }
  return 0;
}

// The processors a cpu.max file allows, rounded up ("max PERIOD": no
// limit, 0); 0 when it is missing or not understood.
ULONG quotaprocessors(const char *path) {
  char text[128];
  if (readsmall(path, text, sizeof text) <= 0) return 0;
  char *end = nullptr;
  errno = 0;
  unsigned long long quota = strtoull(text, &end, 10);
  if (end == text || *end != ' ' || errno != 0) return 0;  // "max", or not a number
  char *periodtext = end + 1;
  unsigned long long period = strtoull(periodtext, &end, 10);
  if (end == periodtext || period == 0 || errno != 0) return 0;
  unsigned long long processors = (quota + period - 1) / period;
  if (processors == 0) processors = 1;
  return processors > 0xffffffffull ? 0xffffffffu : (ULONG)processors;
}

// The smallest processor quota of the process's control group in the
// unified hierarchy and of every group above it; 0 when none is set.
ULONG cgroupprocessors() {
  char list[4096];
  if (readsmall(cgrouplist, list, sizeof list) <= 0) return 0;
  // The unified hierarchy's line is "0::PATH".
  const char *line = list;
  while (line != nullptr && strncmp(line, "0::", 3) != 0) {
    line = strchr(line, '\n');
    if (line != nullptr) line++;
  }
  if (line == nullptr) return 0;
  const char *start = line + 3;
  size_t length = strcspn(start, "\n");
  char path[4096 + 64];
  size_t rootlength = strlen(cgrouproot);
  if (length == 0 || start[0] != '/' || rootlength + length + sizeof "/cpu.max" > sizeof path) {
    return 0;
  }
  memcpy(path, cgrouproot, rootlength);
  memcpy(path + rootlength, start, length);
  size_t grouplength = rootlength + length;
  ULONG least = 0;
  for (;;) {
    while (grouplength > rootlength && path[grouplength - 1] == '/') grouplength--;
    memcpy(path + grouplength, "/cpu.max", sizeof "/cpu.max");
    ULONG allowed = quotaprocessors(path);
    if (allowed != 0 && (least == 0 || allowed < least)) least = allowed;
    if (grouplength <= rootlength) break;
    // Up to the group above.
    while (grouplength > rootlength && path[grouplength - 1] != '/') grouplength--;
  }
  return least;
}

ULONG usableprocessors() {
  ULONG usable = affinityprocessors();
  if (usable == 0) usable = onlineprocessors();
  ULONG quota = cgroupprocessors();
  if (quota != 0 && quota < usable) usable = quota;
  return usable;
}

// The usable processors that no other thread on the machine holds now: the
// machine's online ones less the threads running or waiting to run (the
// "RUNNING/TOTAL" field of the load figures counts the asking thread too),
// within 1 .. usable.
ULONG idleprocessors() {
  ULONG usable = usableprocessors();
  char text[256];
  if (readsmall(loadavgfile, text, sizeof text) <= 0) return usable;
  // "1.00 2.00 3.00 RUNNING/TOTAL LASTPID"
  const char *field = text;
  for (int skip = 0; skip < 3 && field != nullptr; skip++) {
    field = strchr(field, ' ');
    if (field != nullptr) field++;
  }
  if (field == nullptr) return usable;
  char *end = nullptr;
  errno = 0;
  unsigned long running = strtoul(field, &end, 10);
  if (end == field || *end != '/' || errno != 0) return usable;
  unsigned long others = running > 0 ? running - 1 : 0;
  ULONG online = onlineprocessors();
  ULONG idle = others >= online ? 1 : (ULONG)(online - others);
  if (idle > usable) idle = usable;
  return idle > 0 ? idle : 1;
}

}  // namespace

void os2host::setsysinfofiles(const char *list, const char *root, const char *loadavg) {
  cgrouplist = list != nullptr ? list : "/proc/self/cgroup";
  cgrouproot = root != nullptr ? root : "/sys/fs/cgroup";
  loadavgfile = loadavg != nullptr ? loadavg : "/proc/loadavg";
}

extern "C" APIRET DosScanEnv(PCSZ pszName, PCSZ *ppszValue) {
  if (pszName == nullptr || ppszValue == nullptr) return ERROR_INVALID_PARAMETER;
  // The pointer handed back is getenv's own: the caller must not free it, and changing the
  // variable may leave it stale.
  const char *value = getenv(pszName);
  if (value == nullptr) return ERROR_ENVVAR_NOT_FOUND;
  *ppszValue = value;
  return NO_ERROR;
}

extern "C" APIRET DosQuerySysInfo(ULONG iStart, ULONG iLast, PVOID pBuf, ULONG cbBuf) {
  if (pBuf == nullptr || iStart > iLast) return ERROR_INVALID_PARAMETER;
  if (cbBuf < (iLast - iStart + 1) * sizeof(ULONG)) return ERROR_BUFFER_OVERFLOW;
  for (ULONG index = iStart; index <= iLast; ++index) {
    if (index != QSV_NUMPROCESSORS && index != QSV_USABLEPROCESSORS &&
        index != QSV_IDLEPROCESSORS) {
      return ERROR_INVALID_PARAMETER;
    }
  }
  ULONG *out = static_cast<ULONG *>(pBuf);
  for (ULONG index = iStart; index <= iLast; ++index) {
    if (index == QSV_NUMPROCESSORS) *out++ = onlineprocessors();
    if (index == QSV_USABLEPROCESSORS) *out++ = usableprocessors();
    if (index == QSV_IDLEPROCESSORS) *out++ = idleprocessors();
  }
  return NO_ERROR;
}
