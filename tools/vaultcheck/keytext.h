// The key text vaultcheck hands to setkey: read from the key file the way
// unvault reads it, or drawn at random; and the seed of the checks' data.
#ifndef TOOLS_VAULTCHECK_KEYTEXT_H
#define TOOLS_VAULTCHECK_KEYTEXT_H

#include <stdint.h>

// At most 2 * keylen characters of the key file, zero-terminated, into a
// malloc'd *text. 0 on success; 1 when the file cannot be opened or read,
// holds no character while keylen is above 0, or memory is short.
int readkeytext(const char *keypath, int keylen, char **text);

// 2 * keylen random hexadecimal digits (keylen random bytes), zero-
// terminated, into a malloc'd *text. 0 on success, 1 when no random bytes
// or no memory could be had.
int randomkeytext(int keylen, char **text);

// 64 random bits. 0 on success, 1 when the system gives none.
int randomseed(uint64_t *seed);

#endif  // TOOLS_VAULTCHECK_KEYTEXT_H
