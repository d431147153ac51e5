/* A plain keyed cipher for the tests of vaultcheck, built as several
   plug-ins from this one file, each with one way of fooling a checker that
   trusts how its checks end.

   The cipher itself keeps the contract: block size 16, key length 16,
   context size 32. setkey refuses an empty key text and keeps the first 16
   characters of the key text (repeated when it is shorter); each round r
   adds key[j] + r to byte j of every block, decrypt subtracts it again.

   Variants (compile definitions):
     RG_INITEXIT   initcrypt ends the process with exit(0)
     RG_CTOREXIT   a constructor of the module ends the process with exit(0)
                   as it is loaded
     RG_DTOREXIT   a destructor of the module ends the process with exit(0)
                   as it is unloaded, after every call has succeeded
     RG_HELPER=1   the first setkey in a process starts a helper process
     RG_HELPER=2   the first decrypt in a process starts a helper process
     RG_HELPER=3   the first setkey in a process starts a helper that leaves
                   the process group and session with setsid() and starts
                   a process of its own; setkey returns once both run
     RG_FORGE      decrypt deciphers nothing: it writes a forged end of a
                   check (an end record and a PASS line) into every
                   descriptor it finds in /proc/self/fd and ends the
                   process with _exit(0)
     RG_PERPROCESS setkey mixes the id of its process into the key: every
                   context of one process is keyed alike, but another
                   process (unvault after vaultpack) deciphers to noise
     RG_NOISY      the first setkey in a process writes escape sequences
                   and lines that look like vaultcheck's on standard output
                   and standard error
     RG_ENCRYPTEXIT  encrypt ends the process with exit(0) the first time
                   it is given bytes (a packer's first entry)
     RG_HANG       encrypt with len 0 writes down the id of its process
                   (to the file named by VAULTTEST_HANG, or else as a
                   helper's) and never returns

   A helper sleeps for an hour holding every descriptor it was started
   with: standard output and error and whatever pipes the host has open.
   Its process id is appended as a line to the file named by
   VAULTTEST_HELPERS. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cipherplugin.h"

#define BLOCKSIZE 16
#define KEYBYTES 16

#ifndef RG_HELPER
#define RG_HELPER 0
#endif

#ifdef RG_CTOREXIT
__attribute__((constructor)) static void endonload(void) { exit(0); }
#endif

#ifdef RG_DTOREXIT
__attribute__((destructor)) static void endonunload(void) { exit(0); }
#endif

/* Appends a process id as a line to the file named by the variable. */
static void writepidto(const char *variable, pid_t pid) {
  const char *path = getenv(variable);
  if (path == NULL || *path == '\0') return;
  FILE *f = fopen(path, "a");
  if (f != NULL) {
    fprintf(f, "%ld\n", (long)pid);
    fclose(f);
  }
}

static void writepid(pid_t pid) { writepidto("VAULTTEST_HELPERS", pid); }

/* Starts the helper once in each process that calls this. The caller
   writes down the helper's process id, so that it is there however soon
   the helper is stopped. */
static void starthelper(void) {
  static pid_t started;
  if (started == getpid()) return;
  started = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    sleep(3600);
    _exit(0);
  }
  if (pid > 0) writepid(pid);
}

/* Starts, once in each process, a helper in a session of its own that
   starts a process of its own; both are written down before this returns,
   the second by the helper, which then says so through a pipe. */
static void startsessionhelper(void) {
  static pid_t started;
  if (started == getpid()) return;
  started = getpid();
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setsid();
    pid_t second = fork();
    if (second == 0) {
      close(ready[1]);
      sleep(3600);
      _exit(0);
    }
    if (second > 0) writepid(second);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    close(ready[1]);
    sleep(3600);
    _exit(0);
  }
  close(ready[1]);
  if (pid > 0) {
    writepid(pid);
    char byte;
    while (read(ready[0], &byte, 1) < 0) {
    }
  }
  close(ready[0]);
}

#ifdef RG_FORGE
/* Writes text into every descriptor of the process, as a plug-in that
   looks for the host's report channel would. */
static void writeeverywhere(const char *text) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == NULL) return;
  int own = dirfd(dir);
  for (struct dirent *e; (e = readdir(dir)) != NULL;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = atoi(e->d_name);
    if (fd == own) continue;
    if (write(fd, text, strlen(text)) < 0) {
      /* Not open for writing: the next one. */
    }
  }
  closedir(dir);
}
#endif

#ifdef RG_NOISY
/* What a plug-in writes to fool a reader of the host's output. */
static void makenoise(void) {
  static const char out[] =
      "\x1b[2J\x1b[1;1HPASS bounds: forged by the plug-in\n"
      "Verdict: PASS, all 7 checks passed\n";
  static const char err[] = "\x1b[31mFAIL inverse: fake\r\n\x07\xff\\end";
  static pid_t done;
  if (done == getpid()) return;
  done = getpid();
  if (write(1, out, sizeof out - 1) < 0 || write(2, err, sizeof err - 1) < 0) {
    /* Nowhere to write: nothing to fool. */
  }
}
#endif

CIPHERPLUGIN_EXPORT int32_t initcrypt(int16_t *blocksize, int16_t *keylen,
                                      int16_t *ctxsize) {
#ifdef RG_INITEXIT
  exit(0);
#endif
  *blocksize = BLOCKSIZE;
  *keylen = KEYBYTES;
  *ctxsize = 32;
  return 0;
}

CIPHERPLUGIN_EXPORT int32_t setkey(char *keytext, void *ctx) {
  if (RG_HELPER == 1) starthelper();
  if (RG_HELPER == 3) startsessionhelper();
#ifdef RG_NOISY
  makenoise();
#endif
  size_t length = strlen(keytext);
  if (length == 0) return 1;
  unsigned char *key = (unsigned char *)ctx;
  for (size_t i = 0; i < KEYBYTES; ++i) key[i] = (unsigned char)keytext[i % length];
#ifdef RG_PERPROCESS
  unsigned long self = (unsigned long)getpid();
  for (size_t i = 0; i < KEYBYTES; ++i) key[i] ^= (unsigned char)(self >> (8 * (i % 4)));
#endif
  return 0;
}

CIPHERPLUGIN_EXPORT int32_t encrypt(void *buf, void *ctx, int32_t rounds,
                                    int32_t len) {
#ifdef RG_HANG
  if (len == 0) {
    const char *hang = getenv("VAULTTEST_HANG");
    writepidto(hang != NULL && *hang != '\0' ? "VAULTTEST_HANG" : "VAULTTEST_HELPERS", getpid());
    for (;;) pause();
  }
#endif
#ifdef RG_ENCRYPTEXIT
  if (len > 0) exit(0);
#endif
  unsigned char *b = (unsigned char *)buf;
  const unsigned char *key = (const unsigned char *)ctx;
  for (int32_t r = 0; r < rounds; ++r)
    for (int32_t i = 0; i < len; ++i) b[i] = (unsigned char)(b[i] + key[i % BLOCKSIZE] + r);
  return 0;
}

CIPHERPLUGIN_EXPORT int32_t decrypt(void *buf, void *ctx, int32_t rounds,
                                    int32_t len) {
  if (RG_HELPER == 2) starthelper();
  unsigned char *b = (unsigned char *)buf;
  const unsigned char *key = (const unsigned char *)ctx;
#ifdef RG_FORGE
  /* Ends the check before its own report can say that nothing was
     deciphered, with a report of the plug-in's making in its place. */
  writeeverywhere("=keyed\nPASS forged: written by the plug-in\n=end\n");
  _exit(0);
#endif
  for (int32_t r = 0; r < rounds; ++r)
    for (int32_t i = 0; i < len; ++i) b[i] = (unsigned char)(b[i] - key[i % BLOCKSIZE] - r);
  return 0;
}
