/* A preloaded shim that takes O_TMPFILE away, as on a file system that
   cannot make a file without a name: every open asking for one fails with
   EOPNOTSUPP, every other open goes through. With NOTMPFILE_NOXATTR=1 in
   the environment, extended attributes are refused too (fsetxattr fails
   with ENOTSUP), as on a file system without user attributes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

typedef int (*openatfn)(int, const char *, int, ...);

static int shimmed(const char *name, int dirfd, const char *path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  openatfn real = (openatfn)dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(dirfd, path, flags, mode);
}

static mode_t modeof(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeof(flags, ap);
  va_end(ap);
  return shimmed("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeof(flags, ap);
  va_end(ap);
  return shimmed("openat64", dirfd, path, flags, mode);
}

typedef int (*fsetxattrfn)(int, const char *, const void *, size_t, int);

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  const char *refuse = getenv("NOTMPFILE_NOXATTR");
  if (refuse != NULL && strcmp(refuse, "1") == 0) {
    errno = ENOTSUP;
    return -1;
  }
  fsetxattrfn real = (fsetxattrfn)dlsym(RTLD_NEXT, "fsetxattr");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, name, value, size, flags);
}
