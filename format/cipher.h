// Binding one cipher plug-in and one key to a run: mountcipher, loadkey.
// Shared by unvault and tools/vaultpack.
#ifndef FORMAT_CIPHER_H
#define FORMAT_CIPHER_H

#include <stddef.h>

#include "format/binding.h"

// Both calls, when reason is not NULL, set *reason on a failure to a
// malloc'd line (no line end) that says what failed, for the user: which
// check refused the key file, where the plug-in was looked for and what the
// loader said, which entry point is missing, which size initcrypt reported
// out of range. The caller frees it. It stays NULL on success, and when
// memory was too short to write it.

// Finds and loads the plug-in named by cipher, fills cipherfn, calls
// initcrypt and sets the entry geometry in binding. A path is loaded as given;
// a bare name's NAME.dll is looked for in .\vaultmods\ciphers, then in the
// installed plug-in directory beside the program, then through the
// system's library search; a module found in one of the two directories
// that does not load ends the search. 0 on success,
// ERROR_INVALID_PARAMETER (87) for an empty argument, 1 on any other failure.
// On a failure after the load the module handle stays in binding.
int mountcipher(cipherbinding *binding, const char *cipher, char **reason = NULL);

// Allocates the cipher context, reads at most 2 * keylen characters of the
// key file (standard input for "-") and hands them to setkey. 0 when setkey accepted the key; 1 when
// the argument is empty or the file can't be opened, read or is empty, or
// memory is short; otherwise setkey's nonzero result unchanged.
int loadkey(cipherbinding *binding, const char *keypath, char **reason = NULL);

#endif  // FORMAT_CIPHER_H
