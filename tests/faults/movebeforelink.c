/* A preloaded shim that moves a directory at the worst moment for a file
   that is being named: right before the link (or rename) that gives the
   file named MOVEBEFORELINK_NAME its name, the directory MOVEBEFORELINK_FROM
   is renamed to MOVEBEFORELINK_TO, once a run. That is after the program
   made sure the file's directory is still where it was begun, so it models
   another user who moves the directory out of the tree in that gap. When
   it has moved it, it creates the file MOVEBEFORELINK_TOLD (when set), for
   the test to know the moment came. Every call goes on to the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fired;

static void movenow(const char *newpath) {
  const char *name = getenv("MOVEBEFORELINK_NAME");
  const char *from = getenv("MOVEBEFORELINK_FROM");
  const char *to = getenv("MOVEBEFORELINK_TO");
  if (name == NULL || from == NULL || to == NULL || newpath == NULL) return;
  const char *slash = strrchr(newpath, '/');
  const char *last = slash != NULL ? slash + 1 : newpath;
  if (strcmp(last, name) != 0) return;
  if (__atomic_exchange_n(&fired, 1, __ATOMIC_SEQ_CST) != 0) return;
  if (rename(from, to) != 0) return;
  const char *told = getenv("MOVEBEFORELINK_TOLD");
  if (told != NULL) {
    int fd = open(told, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
}

typedef int (*linkatfn)(int, const char *, int, const char *, int);
typedef int (*renameat2fn)(int, const char *, int, const char *, unsigned int);

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
  int saved = errno;
  movenow(newpath);
  errno = saved;
  linkatfn real = (linkatfn)dlsym(RTLD_NEXT, "linkat");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
              unsigned int flags) {
  int saved = errno;
  movenow(newpath);
  errno = saved;
  renameat2fn real = (renameat2fn)dlsym(RTLD_NEXT, "renameat2");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}
