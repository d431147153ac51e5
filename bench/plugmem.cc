// plugmem: how fast a cipher plug-in deciphers when no file is involved.
//
//   plugmem PLUGIN KEYFILE ROUNDS ENTRY [RUNS [PLAIN]]
//
// Loads PLUGIN through the host layer, keys it from KEYFILE as the restore
// utility does (at most 2 x key length characters, handed over as read),
// reads the crypted entry ENTRY into memory and deciphers its data area in
// place in 4096-byte runs, the chunk size of the restore. Each of RUNS runs
// (default 5) starts again from the crypted bytes. Prints the seconds of each
// run on one line. With PLAIN given, the first run's result must equal that
// file's bytes, which shows the runs decipher what the restore would.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "include/cipherplugin.h"
#include "os2/doscalls.h"

namespace {

const long CHUNK = 4096;

double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

long roundup(long n, long b) { return (n + b - 1) / b * b; }

// The whole file in a fresh buffer, or NULL.
unsigned char *slurp(const char *path, long *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char *data = NULL;
  if (fseek(f, 0, SEEK_END) == 0) {
    long n = ftell(f);
    if (n >= 0 && fseek(f, 0, SEEK_SET) == 0) {
      data = (unsigned char *)malloc(n > 0 ? (size_t)n : 1);
      if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
      }
      *size = n;
    }
  }
  fclose(f);
  return data;
}

struct plugin {
  HMODULE module = 0;
  initcrypt_fn *initcrypt = nullptr;
  setkey_fn *setkey = nullptr;
  decrypt_fn *decrypt = nullptr;
};

int loadplugin(const char *path, plugin *p) {
  char failed[256] = "";
  APIRET rc = DosLoadModule(failed, sizeof failed, path, &p->module);
  if (rc != NO_ERROR) {
    fprintf(stderr, "plugmem: cannot load %s (%u)\n", path, (unsigned)rc);
    return 1;
  }
  PFN fn = nullptr;
  if (DosQueryProcAddr(p->module, 0, "initcrypt", &fn) != NO_ERROR) return 1;
  p->initcrypt = (initcrypt_fn *)(void (*)(void))fn;
  if (DosQueryProcAddr(p->module, 0, "setkey", &fn) != NO_ERROR) return 1;
  p->setkey = (setkey_fn *)(void (*)(void))fn;
  if (DosQueryProcAddr(p->module, 0, "decrypt", &fn) != NO_ERROR) return 1;
  p->decrypt = (decrypt_fn *)(void (*)(void))fn;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || argc > 7) {
    fprintf(stderr, "usage: plugmem PLUGIN KEYFILE ROUNDS ENTRY [RUNS [PLAIN]]\n");
    return 2;
  }
  int rounds = atoi(argv[3]);
  int runs = argc > 5 ? atoi(argv[5]) : 5;
  if (runs < 1) runs = 1;
  const char *plainpath = argc > 6 ? argv[6] : NULL;

  int rc = 1;
  plugin p;
  unsigned char *cipherctx = NULL, *entry = NULL, *work = NULL, *plain = NULL;
  char *key = NULL;
  int16_t blocksize = 0, keylen = 0, ctxsize = 0;
  long entrysize = 0, plainsize = 0, header = 0, length = 0;
  FILE *kf = NULL;
  size_t keychars = 0;

  if (loadplugin(argv[1], &p) != 0) {
    fprintf(stderr, "plugmem: %s lacks an entry point\n", argv[1]);
    goto out;
  }
  if (p.initcrypt(&blocksize, &keylen, &ctxsize) != 0 || blocksize <= 0 ||
      keylen <= 0 || ctxsize < 0) {
    fprintf(stderr, "plugmem: initcrypt refused\n");
    goto out;
  }
  cipherctx = (unsigned char *)calloc(1, ctxsize > 0 ? (size_t)ctxsize : 1);
  key = (char *)calloc(1, 2 * (size_t)keylen + 1);
  if (cipherctx == NULL || key == NULL) goto out;
  kf = fopen(argv[2], "rb");
  if (kf == NULL) {
    fprintf(stderr, "plugmem: cannot read %s\n", argv[2]);
    goto out;
  }
  keychars = fread(key, 1, 2 * (size_t)keylen, kf);
  fclose(kf);
  key[keychars] = 0;
  if (p.setkey(key, cipherctx) != 0) {
    fprintf(stderr, "plugmem: key refused\n");
    goto out;
  }

  entry = slurp(argv[4], &entrysize);
  header = roundup(260, blocksize) + roundup(24, blocksize);
  if (entry == NULL || entrysize < header) {
    fprintf(stderr, "plugmem: cannot read the entry %s\n", argv[4]);
    goto out;
  }
  length = (entrysize - header) / blocksize * blocksize;
  work = (unsigned char *)malloc(length > 0 ? (size_t)length : 1);
  if (work == NULL) goto out;
  if (plainpath != NULL) {
    plain = slurp(plainpath, &plainsize);
    if (plain == NULL || plainsize > length) {
      fprintf(stderr, "plugmem: cannot compare with %s\n", plainpath);
      goto out;
    }
  }

  {
    double *seconds = (double *)calloc((size_t)runs, sizeof(double));
    if (seconds == NULL) goto out;
    for (int run = 0; run < runs; ++run) {
      memcpy(work, entry + header, (size_t)length);
      double start = now();
      for (long at = 0; at < length; at += CHUNK) {
        long n = length - at < CHUNK ? length - at : CHUNK;
        p.decrypt(work + at, cipherctx, rounds, (int32_t)n);
      }
      seconds[run] = now() - start;
      if (run == 0 && plain != NULL &&
          memcmp(work, plain, (size_t)plainsize) != 0) {
        fprintf(stderr, "plugmem: deciphered bytes differ from %s\n", plainpath);
        free(seconds);
        goto out;
      }
    }
    for (int run = 0; run < runs; ++run)
      printf("%s%.6f", run ? " " : "", seconds[run]);
    printf("\n");
    free(seconds);
    rc = 0;
  }

out:
  if (key != NULL) {
    memset(key, 0, 2 * (size_t)keylen + 1);
    free(key);
  }
  free(cipherctx);
  free(entry);
  free(work);
  free(plain);
  if (p.module != 0) DosFreeModule(p.module);
  return rc;
}
