// The table of host calls the layer opens, reads and writes through, and
// the one place it is replaced (by tests).
#include "os2/hostsyscalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace os2host {

namespace {

int realopenat(int dirfd, const char *path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

long realopenat2(int dirfd, const char *path, struct open_how *how, size_t size) {
  return syscall(SYS_openat2, dirfd, path, how, size);
}

ssize_t realread(int fd, void *buffer, size_t count) { return ::read(fd, buffer, count); }

ssize_t realwrite(int fd, const void *buffer, size_t count) {
  return ::write(fd, buffer, count);
}

int realfutimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }

}  // namespace

const hostsyscalls realhostsyscalls = {realopenat, realopenat2, realread, realwrite,
                                       realfutimens};

namespace {

// Constant-initialised: in place before any static constructor runs.
std::atomic<const hostsyscalls *> current{&realhostsyscalls};

}  // namespace

const hostsyscalls &hostsys() { return *current.load(std::memory_order_acquire); }

const hostsyscalls *replacehostsyscalls(const hostsyscalls *table) {
  return current.exchange(table != nullptr ? table : &realhostsyscalls,
                          std::memory_order_acq_rel);
}

}  // namespace os2host
