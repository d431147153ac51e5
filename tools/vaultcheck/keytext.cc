/*
 * Turns random bytes from osrandombytes into a hexadecimal key text or a raw 64-bit seed, keeping
 * no state between calls.
 */
#include "tools/vaultcheck/keytext.h"

#include <stdlib.h>
#include <string.h>

#include "format/binding.h"
#include "keygen/osrandom.h"

int randomkeytext(int keylen, char **text) {
  *text = NULL;
  if (keylen < 0) return 1;
  size_t bytes = static_cast<size_t>(keylen);
  // malloc(0) may return NULL, which would pass for exhausted memory, so a keylen of 0 still asks
  // for one byte.
  unsigned char *key = static_cast<unsigned char *>(malloc(bytes > 0 ? bytes : 1));
  char *keytext = static_cast<char *>(malloc(2 * bytes + 1));
  int result = 1;
  if (key != NULL && keytext != NULL && osrandombytes(key, bytes) == 0) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
      // High four bits first: 0x3a gives "3a".
      keytext[2 * i] = digits[key[i] >> 4];
      keytext[2 * i + 1] = digits[key[i] & 15];
    }
    keytext[2 * bytes] = '\0';
    *text = keytext;
    // The caller owns the text now; the free below gets NULL.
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
  // On failure *seed stays unwritten.
  if (osrandombytes(bytes, sizeof bytes) != 0) return 1;
  memcpy(seed, bytes, sizeof bytes);
  return 0;
}
