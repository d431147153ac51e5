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
     RG_ENCRYPTEXIT  encrypt ends the process with exit(0) the first time
                   it is given bytes (a packer's first entry)
     RG_HANG       encrypt with len 0 writes down the id of its process
                   (as a helper's) and never returns

   A helper sleeps for 300 s holding every descriptor it was started with:
   standard output and error and whatever pipes the host has open. Its
   process id is appended as a line to the file named by VAULTTEST_HELPERS. */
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

/* Appends a process id as a line to the file named by VAULTTEST_HELPERS. */
static void writepid(pid_t pid) {
  const char *path = getenv("VAULTTEST_HELPERS");
  if (path == NULL || *path == '\0') return;
  FILE *f = fopen(path, "a");
  if (f != NULL) {
    fprintf(f, "%ld\n", (long)pid);
    fclose(f);
  }
}

/* Starts the helper once in each process that calls this. The caller
   writes down the helper's process id, so that it is there however soon
   the helper is stopped. */
static void starthelper(void) {
  static pid_t started;
  if (started == getpid()) return;
  started = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    sleep(300);
    _exit(0);
  }
  if (pid > 0) writepid(pid);
}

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
  size_t length = strlen(keytext);
  if (length == 0) return 1;
  unsigned char *key = (unsigned char *)ctx;
  for (size_t i = 0; i < KEYBYTES; ++i) key[i] = (unsigned char)keytext[i % length];
  return 0;
}

CIPHERPLUGIN_EXPORT int32_t encrypt(void *buf, void *ctx, int32_t rounds,
                                    int32_t len) {
#ifdef RG_HANG
  if (len == 0) {
    writepid(getpid());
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
  for (int32_t r = 0; r < rounds; ++r)
    for (int32_t i = 0; i < len; ++i) b[i] = (unsigned char)(b[i] - key[i % BLOCKSIZE] - r);
  return 0;
}
