// The key text vaultcheck hands to setkey when no key file is given, drawn
// at random, and the seed of the checks' data. A key file is read as
// unvault reads it (readkeyfile, format/cipher.h).
#ifndef TOOLS_VAULTCHECK_KEYTEXT_H
#define TOOLS_VAULTCHECK_KEYTEXT_H

#include <stdint.h>

// 2 * keylen random hexadecimal digits (keylen random bytes), zero-
// terminated, into a malloc'd *text. 0 on success, 1 when no random bytes
// or no memory could be had.
int randomkeytext(int keylen, char **text);

// 64 random bits. 0 on success, 1 when the system gives none.
int randomseed(uint64_t *seed);

#endif  // TOOLS_VAULTCHECK_KEYTEXT_H
