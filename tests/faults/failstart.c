/* A preloaded shim that keeps the parallel restore from starting: with
   FAILSTART_THREAD=N the Nth thread the process starts (counting from 1)
   is refused with EAGAIN, as when the process is out of threads; with
   FAILSTART_CALLOC=N every calloc of N members fails, as when memory is
   short (the walk's ring is one of 2048 entries). Everything else goes
   through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_calloc(size_t count, size_t size);

typedef int (*createfn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static atomic_long started;

static long setting(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? strtol(value, NULL, 10) : 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
  long failing = setting("FAILSTART_THREAD");
  long count = atomic_fetch_add(&started, 1) + 1;
  if (failing > 0 && count == failing) return EAGAIN;
  createfn real = (createfn)dlsym(RTLD_NEXT, "pthread_create");
  if (real == NULL) return ENOSYS;
  return real(thread, attr, start, arg);
}

void *calloc(size_t count, size_t size) {
  long failing = setting("FAILSTART_CALLOC");
  if (failing > 0 && count == (size_t)failing) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}
