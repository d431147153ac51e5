// vaultgen: writes a fresh key of 1 to 1000 bytes to standard output as key
// text, two lowercase hexadecimal digits a byte and one line end. A key that
// did not reach standard output in full is a failed run. `vaultgen LENGTH`
// draws the bytes from the generator seeded with the time of day;
// `vaultgen --random LENGTH` takes them from the operating system's random
// source.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/closeout.h"
#include "common/driver.h"
#include "keygen/keydraw.h"
#include "keygen/mwc.h"
#include "keygen/osrandom.h"
#include "os2/doscalls.h"

static mwcgenerator generator;

#define PROGRAM "vaultgen"

// The usage text names no program path.
static void printusage(const char *) {
  printf("Key generator for Cipher Plugin\n");
  printf("Format: keygen [keylen]\n Where keylen - size of key in bytes ( <= 1000 bytes).\n");
}

// --help: the usage text, then what each form and option does.
static void printhelp(const char *programpath) {
  printusage(programpath);
  printf("\n");
  printf("vaultgen LENGTH           - a key of LENGTH bytes (1 to 1000) as key text: two\n");
  printf("                            lowercase hex digits a byte, one line end. Its\n");
  printf("                            bytes follow only the time of day (at most\n");
  printf("                            8,640,000 keys of a length): a weak key.\n");
  printf("vaultgen --random LENGTH  - the same key text from the operating system's\n");
  printf("                            random source (getrandom): a strong key, e.g.\n");
  printf("                            vaultgen --random 32 > my.key for aes.\n");
  printf("-h, --help                - print this text.\n");
  printf("--version                 - print the version.\n");
}

// The key bytes of vaultgen LENGTH: the generator seeded with the time of day.
static void drawtimedkey(UCHAR *key, LONG keylen) {
  DATETIME now = {};
  // Should the call ever fail, the zeroed record gives the time value 0
  // rather than whatever the stack held.
  DosGetDateTime(&now);

  mwcfresh(&generator);
  mwcseed(&generator, timevalue(&now));
  warmup(mwcdraw, &generator);
  drawkey(mwcdraw, &generator, key, static_cast<ULONG>(keylen));
}

int main(int argc, char **argv) {
  if (helporversion(argc, argv, PROGRAM, printhelp)) return closeoutput(PROGRAM);
  int fromos = argc == 3 && strcmp(argv[1], "--random") == 0;
  LONG keylen = 0;
  if (argc == 2 || fromos) keylen = parsekeylen(argv[argc - 1]);
  // A negative length (a minus sign, or digits that wrapped past 2^31) is
  // refused like 0: there would be no bytes to draw.
  if (keylen <= 0 || keylen > KEYLEN_MAX) return refuse(PROGRAM, printusage, NULL);

  UCHAR *key = static_cast<UCHAR *>(malloc(static_cast<size_t>(keylen)));
  if (key == nullptr) return 1;  // nothing of a key has been printed

  if (fromos) {
    // No key at all rather than a weaker one: the run fails and says why.
    int error = osrandombytes(key, static_cast<size_t>(keylen));
    if (error != 0) {
      fprintf(stderr, PROGRAM ": cannot read the system's random source (getrandom): %s\n",
              strerror(error));
      free(key);
      return 1;
    }
  } else {
    drawtimedkey(key, keylen);
    // Said only to a person at a terminal; a script's standard error stays
    // as it always was.
    if (isatty(STDERR_FILENO)) {
      fprintf(stderr, PROGRAM ": this key follows the time of day; use vaultgen --random "
                      "%ld for a strong key\n",
              static_cast<long>(keylen));
    }
  }

  for (LONG k = 0; k < keylen; ++k) printf("%02x", key[k]);
  printf("\n");

  // The key's bytes do not outlive their printing in this process.
  explicit_bzero(key, static_cast<size_t>(keylen));
  free(key);
  return closeoutput(PROGRAM);
}
