// The longest key, in bytes: the most vaultgen writes, and so the longest
// a program offers vaultgen's command for.
#ifndef FORMAT_KEYLENGTH_H
#define FORMAT_KEYLENGTH_H

#include "os2/doscalls.h"

// Longest key, in bytes.
constexpr LONG KEYLEN_MAX = 1000;

#endif  // FORMAT_KEYLENGTH_H
