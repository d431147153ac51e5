// Bytes from the operating system's random source, for a key that does not
// follow anything a guesser could know: vaultgen --random's key, vaultcheck's
// key and data. The one loop around getrandom in the project.
#ifndef KEYGEN_OSRANDOM_H
#define KEYGEN_OSRANDOM_H

#include <stddef.h>

// Fills key with len bytes from getrandom (blocking until the kernel's pool
// is initialised, retrying interrupted and short calls). Returns 0, or the
// errno of the call that failed; key then holds nothing usable.
int osrandombytes(unsigned char *key, size_t len);

#endif  // KEYGEN_OSRANDOM_H
