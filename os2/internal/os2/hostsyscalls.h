// The host calls through which the layer opens, reads and writes files,
// gathered in one table so that a test can stand a faulty host in for the
// real one within its own process: a disk that fills up, an entry that
// vanishes or answers EIO, a file system without O_TMPFILE. Only the calls
// those faults need go through it; every other host call is made directly.
#ifndef OS2_INTERNAL_HOSTSYSCALLS_H
#define OS2_INTERNAL_HOSTSYSCALLS_H

#include <stddef.h>
#include <sys/types.h>

struct open_how;
struct timespec;

namespace os2host {

struct hostsyscalls {
  // openat(2), the mode always passed (ignored unless flags create).
  int (*openat)(int dirfd, const char *path, int flags, mode_t mode);
  // openat2(2): the descriptor, or -1 with errno set (ENOSYS where the
  // kernel lacks the call).
  long (*openat2)(int dirfd, const char *path, struct open_how *how, size_t size);
  ssize_t (*read)(int fd, void *buffer, size_t count);
  ssize_t (*write)(int fd, const void *buffer, size_t count);
  // futimens(2), as an open file's stamps are set: a host that refuses them.
  int (*futimens)(int fd, const struct timespec times[2]);
};

// The real calls.
extern const hostsyscalls realhostsyscalls;

// The table in use: the real calls unless a test replaced them.
const hostsyscalls &hostsys();

// For tests only: makes the layer call through table (nullptr: the real
// calls again) and returns the table it used before. A replacement table
// must fill every entry (copy realhostsyscalls and change what the fault
// needs) and outlive its use. The swap is atomic, but a test makes it
// while no other thread of the layer is running, so that every call of a
// run goes through one table.
const hostsyscalls *replacehostsyscalls(const hostsyscalls *table);

}  // namespace os2host

#endif  // OS2_INTERNAL_HOSTSYSCALLS_H
