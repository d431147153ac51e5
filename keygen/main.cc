// vaultgen: writes a fresh key of 1 to 1000 bytes to standard output as key
// text, two lowercase hexadecimal digits a byte and one line end. A key that
// did not reach standard output in full is a failed run. `vaultgen LENGTH`
// draws the bytes from the generator seeded with the time of day;
// `vaultgen --random LENGTH` takes them from the operating system's random
// source; --output FILE writes the key text to a new file that only its
// owner may read, made whole or not at all.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/closeout.h"
#include "cli/driver.h"
#include "cli/options.h"
#include "format/keylength.h"
#include "keygen/keydraw.h"
#include "keygen/mwc.h"
#include "keygen/osrandom.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"

static mwcgenerator generator;

#define PROGRAM "vaultgen"

// The usage text names no program path.
static void printusage(const char *) {
  printf("Key generator for Cipher Plugin\n");
  printf("Format: keygen [keylen]\n Where keylen - size of key in bytes ( <= 1000 bytes).\n");
}

// --help: what each form and option does.
static void printhelp(const char *) {
  printf("Key generator for Cipher Plugin\n");
  printf("\nUsage:\n\n");
  printf("vaultgen LENGTH           - a key of LENGTH bytes (1 to 1000) as key text: two\n");
  printf("                            lowercase hex digits a byte, one line end. Its\n");
  printf("                            bytes follow only the time of day (at most\n");
  printf("                            8,640,000 keys of a length): a weak key.\n");
  printf("vaultgen --random LENGTH  - the same key text from the operating system's\n");
  printf("                            random source (getrandom): a strong key.\n");
  printf("\nOptions, anywhere among the arguments:\n\n");
  printf("-o, --output FILE         - write the key to FILE, a new file only its owner\n");
  printf("                            may read (mode 0600), not to standard output; an\n");
  printf("                            existing FILE is never overwritten, and FILE\n");
  printf("                            appears only with the whole key in it.\n");
  printf("-h, --help                - print this text.\n");
  printf("--version                 - print the version.\n");
  printf("\nFor aes: vaultgen --random 32 --output my.key\n");
  printf("Keep the key and the rounds: without either, a vault cannot be read again.\n");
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

// Writes text to a new file at path, only its owner may read it; the file
// gets its name once the whole text is in it, and never replaces another.
// 0, or 1 after saying why on standard error.
static int writekeyfile(const char *path, const char *text, ULONG length) {
  FILESTATUS3 status;
  if (DosQueryPathInfo(path, FIL_STANDARD, &status, sizeof status) == NO_ERROR) {
    fprintf(stderr, PROGRAM ": key file %s exists already; give a new name (a key is "
                    "never overwritten)\n", path);
    return 1;
  }
  HFILE file = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(path, &file, &action, 0, FILE_NORMAL | FILE_OWNERONLY,
                      OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW,
                      OPEN_FLAGS_UNNAMED | OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY,
                      NULL);
  if (rc != NO_ERROR) {
    fprintf(stderr, PROGRAM ": key file %s cannot be made (error %lu); check that its "
                    "directory exists and is writable\n", path, (unsigned long)rc);
    return 1;
  }
  ULONG written = 0;
  rc = DosWrite(file, text, length, &written);
  if (rc == NO_ERROR && written != length) rc = ERROR_DISK_FULL;
  if (rc == NO_ERROR) {
    rc = DosCommitFile(file);
    if (rc == ERROR_OPEN_FAILED || rc == ERROR_ACCESS_DENIED) {
      // Taken meanwhile: the key written is dropped with the handle.
      fprintf(stderr, PROGRAM ": key file %s exists already; give a new name (a key is "
                      "never overwritten)\n", path);
      DosClose(file);
      return 1;
    }
  }
  if (rc != NO_ERROR) {
    fprintf(stderr, PROGRAM ": key file %s cannot be written (error %lu); nothing was "
                    "left behind\n", path, (unsigned long)rc);
    DosClose(file);
    return 1;
  }
  return DosClose(file) == NO_ERROR ? 0 : 1;
}

// The arguments besides the options.
#define POSITIONALS 1

int main(int argc, char **argv) {
  int fromos = 0;
  const char *output[1] = {NULL};
  size_t outputs = 0;
  const optionspec specs[] = {
      {"--random", 0, &fromos, NULL, NULL, 0, NULL},
      {"--output", 'o', NULL, output, &outputs, 1, "FILE"},
  };
  const commandform form = {PROGRAM, POSITIONALS, POSITIONALS, POSITIONALS, "LENGTH", specs,
                            sizeof specs / sizeof specs[0], printhelp, printusage};
  const char **arguments = static_cast<const char **>(
      malloc((argc > 0 ? static_cast<size_t>(argc) : 1) * sizeof *arguments));
  if (arguments == nullptr) return 1;  // nothing of a key has been printed
  int taken = 0, status = 0;
  int answered = readcommand(&form, argc, argv, arguments, &taken, &status);
  const char *length = arguments[0];
  free(arguments);
  if (answered) return status;
  LONG keylen = parsekeylen(length);
  // A negative length (a minus sign, or digits that wrapped past 2^31) is
  // refused like 0: there would be no bytes to draw.
  if (keylen <= 0 || keylen > KEYLEN_MAX) {
    fprintf(stderr, PROGRAM ": key length %s is not a whole number from 1 to 1000; for aes "
                    "give 32 (vaultgen --random 32 --output my.key)\n", length);
    return refuse(PROGRAM, printusage, NULL);
  }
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

  int result = 0;
  if (output[0] != NULL && strcmp(output[0], "-") != 0) {
    // The key text, then the file made of it whole.
    size_t textsize = 2 * static_cast<size_t>(keylen) + 2;
    char *text = static_cast<char *>(malloc(textsize));
    if (text == nullptr) {
      fprintf(stderr, PROGRAM ": not enough memory for the key text\n");
      result = 1;
    } else {
      for (LONG k = 0; k < keylen; ++k) snprintf(text + 2 * k, 3, "%02x", key[k]);
      text[2 * keylen] = '\n';
      result = writekeyfile(output[0], text, static_cast<ULONG>(2 * keylen + 1));
      explicit_bzero(text, textsize);
      free(text);
    }
  } else {
    for (LONG k = 0; k < keylen; ++k) printf("%02x", key[k]);
    printf("\n");
  }

  // The key's bytes do not outlive their printing in this process.
  explicit_bzero(key, static_cast<size_t>(keylen));
  free(key);
  if (closeoutput(PROGRAM) != 0) result = 1;
  return result;
}
