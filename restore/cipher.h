// Binding one cipher plug-in and one key to a run: mountcipher, loadkey.
// Shared by unvault and tools/vaultpack.
#ifndef RESTORE_CIPHER_H
#define RESTORE_CIPHER_H

#include "restore/context.h"

// Finds and loads the plug-in named by cipher, fills cipherentries, calls
// initcrypt and sets the entry geometry in ctx. A path is loaded as given;
// a bare name's NAME.dll is looked for in .\vaultmods\ciphers, then in the
// installed plug-in directory beside the program, then through the
// system's library search; a module found in one of the two directories
// that does not load ends the search. 0 on success,
// ERROR_INVALID_PARAMETER (87) for an empty argument, 1 on any other failure.
// On a failure after the load the module handle stays in ctx.
int mountcipher(restorecontext *ctx, const char *cipher);

// Allocates the cipher context, reads at most 2 * keylen characters of the
// key file and hands them to setkey. 0 when setkey accepted the key; 1 when
// the argument is empty or the file can't be opened, read or is empty, or
// memory is short; otherwise setkey's nonzero result unchanged.
int loadkey(restorecontext *ctx, const char *keypath);

#endif  // RESTORE_CIPHER_H
