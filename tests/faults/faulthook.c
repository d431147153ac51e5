/* An identity cipher plug-in (block size 16, any key) that changes the
   crypted data directory behind the restore's back, at one chosen moment:
   right after the info block of a chosen entry has been deciphered. That is
   after the walk has read the entry's header and before it copies the
   entry's data, so it models an entry that vanishes, shrinks or is swapped
   for something else while the restore is running. Packing, the same
   moment comes while the entry's header is enciphered; that encrypt call
   then fails.

   Environment:
     FAULTHOOK_NAME    the relative path in the name block that arms the hook
     FAULTHOOK_PATH    the file to act on (usually the armed entry itself)
     FAULTHOOK_ACTION  remove     unlink FAULTHOOK_PATH
                       shrink:N   truncate FAULTHOOK_PATH to N bytes
                       fifo       replace FAULTHOOK_PATH by a FIFO
                       link       replace FAULTHOOK_PATH by a symbolic link
                                  to FAULTHOOK_TARGET
                       sleep:MS   stall the run for MS milliseconds
                       swap       rename FAULTHOOK_PATH to FAULTHOOK_PATH.away
                                  and put a symbolic link to FAULTHOOK_TARGET
                                  in its place
                       dropswap   remove the (empty) directory FAULTHOOK_PATH,
                                  then swap the directory that held it as
                                  above
                       hold       hold the run where it is: open the FIFO
                                  FAULTHOOK_PATH for reading (which waits
                                  for a writer: the test's sign that the
                                  run is here) and read it to its end (the
                                  writer closing it lets the run go on);
                                  the call does not fail
                       handshake  write one byte to the FIFO FAULTHOOK_PATH
                                  (when set), then wait for one byte on the
                                  FIFO FAULTHOOK_TARGET (when set; its end
                                  ends the wait too): the test acts while
                                  the run stands at that moment; the call
                                  does not fail. With FAULTHOOK_SIGNAL and
                                  FAULTHOOK_RESUME set, it writes the
                                  process id and a newline to the first
                                  and waits on the second instead
     FAULTHOOK_AFTER   act that many runs after the info block (into the
                       entry's data, a run a chunk) instead of at it; 0
                       when unset
     FAULTHOOK_WHEN    data: fire at the first data chunk deciphered (or
                       enciphered) after the armed entry's header, whatever
                       other entries' headers come between
   The hook fires at most once a run. Without FAULTHOOK_NAME the plug-in is
   a plain identity cipher.

   Apart from the hook, counting the decrypt calls of a run (whatever
   thread makes them), all of them and those of name blocks (one an entry):
     FAULTHOOK_STOPAT        N: the Nth call stops the whole process
                             (SIGSTOP) before it returns, for the test to
                             kill it there
     FAULTHOOK_STOPATHEADER  N: the same at the Nth name block
     FAULTHOOK_STOPATENCRYPT N: the same at the Nth encrypt call (a pack's
                             headers and data runs alike)
     FAULTHOOK_COUNT         a file that receives the numbers, in decimal
                             ("calls headers encrypts"), when the plug-in
                             is unloaded
   FAULTHOOK_CIPHER names another plug-in that does the ciphering itself:
   its sizes, key and runs are this one's, and the counts and stops above
   are made around its calls (the hook of FAULTHOOK_NAME is not armed), so
   that a run of a real cipher is stopped at a chosen call and what it
   wrote is that cipher's. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cipherplugin.h"

#define BLOCKSIZE 16
#define NAMEBLOCK 272 /* 260 rounded up to whole blocks */
#define INFOBLOCK 32  /* 24 rounded up to whole blocks */

static int armed = 0;
static int fired = 0;
static int pending = 0;      /* FAULTHOOK_WHEN=data: the armed header is read */
static long countdown = -1;  /* runs still to go before a hold, -1: none */
static long calls = 0;       /* decrypt calls, counted atomically */
static long headers = 0;     /* those of name blocks */
static long encrypts = 0;    /* encrypt calls */

/* The plug-in of FAULTHOOK_CIPHER, once loaded. */
static void *wrapped = NULL;
static int32_t (*wrappedinit)(int16_t *, int16_t *, int16_t *);
static int32_t (*wrappedsetkey)(char *, void *);
static int32_t (*wrappedencrypt)(void *, void *, int32_t, int32_t);
static int32_t (*wrappeddecrypt)(void *, void *, int32_t, int32_t);

/* Loads FAULTHOOK_CIPHER: 0, or 1 when it is not there or lacks a call. */
static int loadwrapped(const char *path) {
  wrapped = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (wrapped == NULL) return 1;
  *(void **)&wrappedinit = dlsym(wrapped, "initcrypt");
  *(void **)&wrappedsetkey = dlsym(wrapped, "setkey");
  *(void **)&wrappedencrypt = dlsym(wrapped, "encrypt");
  *(void **)&wrappeddecrypt = dlsym(wrapped, "decrypt");
  return wrappedinit == NULL || wrappedsetkey == NULL || wrappedencrypt == NULL ||
         wrappeddecrypt == NULL;
}

int32_t initcrypt(int16_t *blocksize, int16_t *keylen, int16_t *ctxsize) {
  const char *cipher = getenv("FAULTHOOK_CIPHER");
  if (cipher != NULL) {
    if (wrapped == NULL && loadwrapped(cipher) != 0) return 1;
    return wrappedinit(blocksize, keylen, ctxsize);
  }
  *blocksize = BLOCKSIZE;
  *keylen = 16;
  *ctxsize = 16;
  return 0;
}

int32_t setkey(char *keytext, void *ctx) {
  if (wrapped != NULL) return wrappedsetkey(keytext, ctx);
  (void)keytext;
  (void)ctx;
  return 0;
}

/* Holds the run until the test lets it go. */
static void hold(const char *path) {
  if (path == NULL) return;
  int fifo = open(path, O_RDONLY);
  if (fifo < 0) return;
  char byte;
  for (;;) {
    ssize_t n = read(fifo, &byte, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  close(fifo);
}

/* Tells the test that the moment has come and waits until it says go on:
   one byte (or with FAULTHOOK_SIGNAL, the process id and a newline) out
   through one FIFO, then one byte or its end on the other. Either FIFO may
   be missing. */
static void handshake(const char *path, const char *target) {
  const char *signalpath = getenv("FAULTHOOK_SIGNAL");
  const char *resume = getenv("FAULTHOOK_RESUME");
  const char *tell = signalpath != NULL ? signalpath : path;
  const char *wait = resume != NULL ? resume : target;
  if (tell != NULL) {
    int fd = open(tell, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32] = "!";
      int length = 1;
      /* The run's process id, for a test that kills it. */
      if (signalpath != NULL) length = snprintf(text, sizeof text, "%ld\n", (long)getpid());
      if (write(fd, text, (size_t)length) != length) {
        /* the test sees no word and fails at its bound */
      }
      close(fd);
    }
  }
  if (wait != NULL) {
    int fd = open(wait, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char byte;
      while (read(fd, &byte, 1) < 0 && errno == EINTR) {
      }
      close(fd);
    }
  }
}

/* What the hook does to the crypted data directory, or the stall. */
static void change(const char *path, const char *action) {
  if (action != NULL && strncmp(action, "sleep:", 6) == 0) {
    long ms = strtol(action + 6, NULL, 10);
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    return;
  }
  if (path == NULL || action == NULL) return;
  if (strcmp(action, "remove") == 0) {
    unlink(path);
  } else if (strncmp(action, "shrink:", 7) == 0) {
    if (truncate(path, (off_t)strtoll(action + 7, NULL, 10)) != 0) return;
  } else if (strcmp(action, "fifo") == 0) {
    if (unlink(path) == 0) mkfifo(path, 0600);
  } else if (strcmp(action, "link") == 0) {
    const char *target = getenv("FAULTHOOK_TARGET");
    /* Nothing may be there yet: a writer that names its file only once
       it is whole meets the link at that moment. */
    if (target == NULL || (unlink(path) != 0 && errno != ENOENT)) return;
    if (symlink(target, path) != 0) return;
  } else if (strcmp(action, "swap") == 0 || strcmp(action, "dropswap") == 0) {
    const char *target = getenv("FAULTHOOK_TARGET");
    char victim[4096];
    char away[4096 + 8];
    if (target == NULL || strlen(path) >= sizeof victim) return;
    strcpy(victim, path);
    if (strcmp(action, "dropswap") == 0) {
      char *cut = strrchr(victim, '/');
      if (rmdir(path) != 0 || cut == NULL) return;
      *cut = '\0';
    }
    snprintf(away, sizeof away, "%s.away", victim);
    if (rename(victim, away) != 0) return;
    if (symlink(target, victim) != 0) return;
  }
}

/* 1 when the run that fired the hook fails (on the writing side). */
static int act(void) {
  const char *path = getenv("FAULTHOOK_PATH");
  const char *action = getenv("FAULTHOOK_ACTION");
  if (action != NULL && strcmp(action, "hold") == 0) {
    hold(path);
    return 0;
  }
  if (action != NULL && strcmp(action, "handshake") == 0) {
    handshake(path, getenv("FAULTHOOK_TARGET"));
    return 0;
  }
  change(path, action);
  return 1;
}

/* Watches the runs: a name block that holds FAULTHOOK_NAME arms the hook,
   the info block right after it (or FAULTHOOK_AFTER runs after that) fires
   it. 1 when it fired on this run and the run is to fail. */
static int watch(const void *buf, int32_t len) {
  const char *name = getenv("FAULTHOOK_NAME");
  if (name == NULL || fired) return 0;
  if (pending && len != NAMEBLOCK && len != INFOBLOCK) {
    pending = 0;
    fired = 1;
    return act();
  }
  if (len == NAMEBLOCK) {
    armed = strncmp((const char *)buf, name, 260) == 0;
  } else if (len == INFOBLOCK && armed) {
    armed = 0;
    const char *when = getenv("FAULTHOOK_WHEN");
    if (when != NULL && strcmp(when, "data") == 0) {
      pending = 1;
      return 0;
    }
    const char *after = getenv("FAULTHOOK_AFTER");
    countdown = after != NULL ? strtol(after, NULL, 10) : 0;
  } else {
    armed = 0;
  }
  /* The info block itself is run 0; the data's runs follow it. */
  if (countdown == 0) {
    countdown = -1;
    fired = 1;
    return act();
  }
  if (countdown > 0) countdown--;
  return 0;
}

/* On the writing side the run that fires the hook also fails (but for a
   hold), so that the writer has to discard the entry it was writing. */
int32_t encrypt(void *buf, void *ctx, int32_t rounds, int32_t len) {
  long call = __atomic_add_fetch(&encrypts, 1, __ATOMIC_SEQ_CST);
  const char *stopat = getenv("FAULTHOOK_STOPATENCRYPT");
  if (stopat != NULL && call == strtol(stopat, NULL, 10)) kill(getpid(), SIGSTOP);
  if (wrapped != NULL) return wrappedencrypt(buf, ctx, rounds, len);
  (void)ctx;
  (void)rounds;
  return watch(buf, len);
}

int32_t decrypt(void *buf, void *ctx, int32_t rounds, int32_t len) {
  (void)ctx;
  (void)rounds;
  long call = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  const char *stopat = getenv("FAULTHOOK_STOPAT");
  if (stopat != NULL && call == strtol(stopat, NULL, 10)) kill(getpid(), SIGSTOP);
  if (len == NAMEBLOCK) {
    long header = __atomic_add_fetch(&headers, 1, __ATOMIC_SEQ_CST);
    stopat = getenv("FAULTHOOK_STOPATHEADER");
    if (stopat != NULL && header == strtol(stopat, NULL, 10)) kill(getpid(), SIGSTOP);
  }
  if (wrapped != NULL) return wrappeddecrypt(buf, ctx, rounds, len);
  watch(buf, len);
  return 0;
}

__attribute__((destructor)) static void reportcalls(void) {
  const char *path = getenv("FAULTHOOK_COUNT");
  if (path == NULL) return;
  FILE *out = fopen(path, "w");
  if (out == NULL) return;
  fprintf(out, "%ld %ld %ld\n", __atomic_load_n(&calls, __ATOMIC_SEQ_CST),
          __atomic_load_n(&headers, __ATOMIC_SEQ_CST),
          __atomic_load_n(&encrypts, __ATOMIC_SEQ_CST));
  fclose(out);
}
