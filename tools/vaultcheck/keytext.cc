#include "tools/vaultcheck/keytext.h"

#include <stdlib.h>
#include <string.h>

#include "format/binding.h"
#include "keygen/osrandom.h"
#include "os2/doscalls.h"

int readkeytext(const char *keypath, int keylen, char **text) {
  *text = NULL;
  if (keylen < 0 || keypath == NULL || keypath[0] == '\0') return 1;
  ULONG want = 2u * static_cast<ULONG>(keylen);
  char *keytext = static_cast<char *>(calloc(static_cast<size_t>(want) + 1, 1));
  if (keytext == NULL) return 1;
  HFILE hfile = 0;
  ULONG action = 0;
  APIRET rc = DosOpen(keypath, &hfile, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL);
  if (rc != NO_ERROR) {
    free(keytext);
    return 1;
  }
  ULONG got = 0;
  rc = want > 0 ? DosRead(hfile, keytext, want, &got) : NO_ERROR;
  DosClose(hfile);
  if (got > want) got = want;
  keytext[got] = '\0';
  if (action != FILE_EXISTED || rc != NO_ERROR || (want > 0 && got == 0)) {
    wipememory(keytext, static_cast<size_t>(want) + 1);
    free(keytext);
    return 1;
  }
  *text = keytext;
  return 0;
}

int randomkeytext(int keylen, char **text) {
  *text = NULL;
  if (keylen < 0) return 1;
  size_t bytes = static_cast<size_t>(keylen);
  unsigned char *key = static_cast<unsigned char *>(malloc(bytes > 0 ? bytes : 1));
  char *keytext = static_cast<char *>(malloc(2 * bytes + 1));
  int result = 1;
  if (key != NULL && keytext != NULL && osrandombytes(key, bytes) == 0) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
      keytext[2 * i] = digits[key[i] >> 4];
      keytext[2 * i + 1] = digits[key[i] & 15];
    }
    keytext[2 * bytes] = '\0';
    *text = keytext;
    keytext = NULL;
    result = 0;
  }
  if (key != NULL) {
    wipememory(key, bytes);
    free(key);
  }
  free(keytext);
  return result;
}

int randomseed(uint64_t *seed) {
  unsigned char bytes[8];
  if (osrandombytes(bytes, sizeof bytes) != 0) return 1;
  memcpy(seed, bytes, sizeof bytes);
  return 0;
}
