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
                       handshake  write one byte to the FIFO FAULTHOOK_PATH
                                  (when set), then wait for one byte on the
                                  FIFO FAULTHOOK_TARGET (when set; its end
                                  ends the wait too): the test acts while
                                  the run stands at that moment
   The hook fires at most once a run. Without FAULTHOOK_NAME the plug-in is
   a plain identity cipher.

   Apart from the hook, counting the decrypt calls of a run (whatever
   thread makes them), all of them and those of name blocks (one an entry):
     FAULTHOOK_STOPAT        N: the Nth call stops the whole process
                             (SIGSTOP) before it returns, for the test to
                             kill it there
     FAULTHOOK_STOPATHEADER  N: the same at the Nth name block
     FAULTHOOK_COUNT         a file that receives both numbers, in decimal
                             ("calls headers"), when the plug-in is
                             unloaded */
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
static long calls = 0;   /* decrypt calls, counted atomically */
static long headers = 0; /* those of name blocks */

int32_t initcrypt(int16_t *blocksize, int16_t *keylen, int16_t *ctxsize) {
  *blocksize = BLOCKSIZE;
  *keylen = 16;
  *ctxsize = 16;
  return 0;
}

int32_t setkey(char *keytext, void *ctx) {
  (void)keytext;
  (void)ctx;
  return 0;
}


/* One byte each way through two FIFOs (either path may be missing). */
static void handshake(const char *tell, const char *wait) {
  if (tell != NULL) {
    int fd = open(tell, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (write(fd, "!", 1) != 1) {
        /* the test sees no byte and fails at its bound */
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

static void act(void) {
  const char *path = getenv("FAULTHOOK_PATH");
  const char *action = getenv("FAULTHOOK_ACTION");
  if (action != NULL && strncmp(action, "sleep:", 6) == 0) {
    long ms = strtol(action + 6, NULL, 10);
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    return;
  }
  if (action != NULL && strcmp(action, "handshake") == 0) {
    handshake(path, getenv("FAULTHOOK_TARGET"));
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

/* Watches the runs: a name block that holds FAULTHOOK_NAME arms the hook,
   the info block right after it fires it. 1 when it fired on this run. */
static int watch(const void *buf, int32_t len) {
  const char *name = getenv("FAULTHOOK_NAME");
  if (name == NULL || fired) return 0;
  if (len == NAMEBLOCK) {
    armed = strncmp((const char *)buf, name, 260) == 0;
  } else if (len == INFOBLOCK && armed) {
    armed = 0;
    fired = 1;
    act();
    return 1;
  } else {
    armed = 0;
  }
  return 0;
}

/* On the writing side the run that fires the hook also fails, so that the
   writer has to discard the entry it was writing. */
int32_t encrypt(void *buf, void *ctx, int32_t rounds, int32_t len) {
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
  watch(buf, len);
  return 0;
}

__attribute__((destructor)) static void reportcalls(void) {
  const char *path = getenv("FAULTHOOK_COUNT");
  if (path == NULL) return;
  FILE *out = fopen(path, "w");
  if (out == NULL) return;
  fprintf(out, "%ld %ld\n", __atomic_load_n(&calls, __ATOMIC_SEQ_CST),
          __atomic_load_n(&headers, __ATOMIC_SEQ_CST));
  fclose(out);
}
