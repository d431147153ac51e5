// vaultgen: writes a fresh key of 1 to 1000 bytes to standard output as key
// text, two lowercase hexadecimal digits a byte and one line end. A key that
// did not reach standard output in full is a failed run.
#include <stdio.h>
#include <stdlib.h>

#include "common/closeout.h"
#include "common/driver.h"
#include "keygen/keydraw.h"
#include "keygen/mwc.h"
#include "os2/doscalls.h"

static mwcgenerator generator;

#define PROGRAM "vaultgen"

// The usage text names no program path.
static void printusage(const char *) {
  printf("Key generator for Cipher Plugin\n");
  printf("Format: keygen [keylen]\n Where keylen - size of key in bytes ( <= 1000 bytes).\n");
}

int main(int argc, char **argv) {
  if (helporversion(argc, argv, PROGRAM, printusage)) return closeoutput(PROGRAM);
  LONG keylen = 0;
  if (argc == 2) keylen = parsekeylen(argv[1]);
  // A negative length (a minus sign, or digits that wrapped past 2^31) is
  // refused like 0: there would be no bytes to draw.
  if (keylen <= 0 || keylen > KEYLEN_MAX) return refuse(PROGRAM, printusage, NULL);

  UCHAR *key = static_cast<UCHAR *>(malloc(static_cast<size_t>(keylen)));
  if (key == nullptr) return 1;  // nothing of a key has been printed

  DATETIME now = {};
  // Should the call ever fail, the zeroed record gives the time value 0
  // rather than whatever the stack held.
  DosGetDateTime(&now);

  mwcfresh(&generator);
  mwcseed(&generator, timevalue(&now));
  warmup(mwcdraw, &generator);
  drawkey(mwcdraw, &generator, key, static_cast<ULONG>(keylen));

  for (LONG k = 0; k < keylen; ++k) printf("%02x", key[k]);
  printf("\n");

  free(key);
  return closeoutput(PROGRAM);
}
