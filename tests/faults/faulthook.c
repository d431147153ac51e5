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
                       handshake  write the process id and a newline to the
                                  FIFO FAULTHOOK_SIGNAL,
                                  then wait for one byte (or its end) on the
                                  FIFO FAULTHOOK_RESUME: the test acts (moves
                                  a directory, kills the run) in between
     FAULTHOOK_WHEN    data: fire at the first data chunk deciphered (or
                       enciphered) after the armed entry's header instead,
                       when the entry's output (or the entry) is being
                       written
   The hook fires at most once a run. Without FAULTHOOK_NAME the plug-in is
   a plain identity cipher. */
#include <errno.h>
#include <fcntl.h>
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


/* Tells the test that the moment has come and waits until it says go on. */
static void handshake(void) {
  const char *signal = getenv("FAULTHOOK_SIGNAL");
  const char *resume = getenv("FAULTHOOK_RESUME");
  if (signal == NULL || resume == NULL) return;
  int out = open(signal, O_WRONLY | O_CLOEXEC);
  if (out < 0) return;
  /* The run's process id, for a test that kills it. */
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", (long)getpid());
  ssize_t n = write(out, text, (size_t)length);
  close(out);
  if (n != length) return;
  char c;
  int in = open(resume, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  while (read(in, &c, 1) < 0 && errno == EINTR) {
  }
  close(in);
}

static void act(void) {
  const char *path = getenv("FAULTHOOK_PATH");
  const char *action = getenv("FAULTHOOK_ACTION");
  if (action != NULL && strcmp(action, "handshake") == 0) {
    handshake();
    return;
  }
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

/* Watches the runs: a name block that holds FAULTHOOK_NAME arms the hook,
   the info block right after it fires it. 1 when it fired on this run. */
static int pending = 0; /* the armed header is read: the data comes next */

static int watch(const void *buf, int32_t len) {
  const char *name = getenv("FAULTHOOK_NAME");
  const char *when = getenv("FAULTHOOK_WHEN");
  const int atdata = when != NULL && strcmp(when, "data") == 0;
  if (name == NULL || fired) return 0;
  if (pending && len != NAMEBLOCK && len != INFOBLOCK) {
    pending = 0;
    fired = 1;
    act();
    return 1;
  }
  if (len == NAMEBLOCK) {
    armed = strncmp((const char *)buf, name, 260) == 0;
  } else if (len == INFOBLOCK && armed) {
    armed = 0;
    if (atdata) {
      pending = 1;
      return 0;
    }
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
  watch(buf, len);
  return 0;
}
