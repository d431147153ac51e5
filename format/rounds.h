// Conversion of command-line numbers shared by unvault and vaultpack.
#ifndef FORMAT_ROUNDS_H
#define FORMAT_ROUNDS_H

#include <stdint.h>

#include "include/cipherplugin.h"

// Converts a round count as typed: leading white space is skipped, one
// optional '+' or '-' is taken, then decimal digits up to the first other
// character ("3x" is 3; no digits give 0). The value is checked against
// CIPHERPLUGIN_MINROUNDS..CIPHERPLUGIN_MAXROUNDS before it is narrowed, so that neither a negative
// number nor one whose low 16 bits happen to fall in range (65537) slips
// through, and a number too long for 32 bits is refused rather than wrapped.
// Returns 0 and stores the count in *rounds when it is accepted; 1 otherwise,
// leaving *rounds untouched.
int convertround(const char *text, int16_t *rounds);

#endif  // FORMAT_ROUNDS_H
