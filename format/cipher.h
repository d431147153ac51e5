// Binding one cipher plug-in and one key to a run: mountcipher, loadkey
// (readkeyfile and setkeytext, its two halves, for a key read once and
// handed over later). Shared by every program that takes a cipher.
#ifndef FORMAT_CIPHER_H
#define FORMAT_CIPHER_H

#include <stddef.h>

#include "format/binding.h"

// Every call here, when reason is not NULL, sets *reason on a failure to a
// malloc'd line (no line end) that says what failed, for the user: which
// check refused the key file, where the plug-in was looked for and what the
// loader said, which entry point is missing, which size initcrypt reported
// out of range. The caller frees it. It stays NULL on success, and when
// memory was too short to write it. When failed is not NULL, *failed gets
// what kind of failure it was, for the advice of a refusal (BIND_DONE on
// success).
enum bindfailure {
  BIND_DONE = 0,
  BIND_MEMORY,         // memory ran short
  BIND_NOCIPHER,       // the cipher argument is empty
  BIND_NOTFOUND,       // a bare name found nowhere it is looked for
  BIND_NOTLOADED,      // a module that is there, or a path, that does not load
  BIND_BROKEN,         // a loaded module that breaks the plug-in contract
  BIND_NOKEYARG,       // the key file argument is empty
  BIND_KEYDIRECTORY,   // the key file is a directory
  BIND_NOKEYFILE,      // no key file at that path
  BIND_KEYDENIED,      // the key file may not be opened
  BIND_KEYUNREADABLE,  // the key file cannot be opened or read otherwise
  BIND_KEYSHORT,       // fewer characters than the cipher needs
  BIND_KEYREFUSED      // setkey refused the key text
};

// Finds and loads the plug-in named by cipher, fills cipherfn, calls
// initcrypt and sets the entry geometry in binding. A path is loaded as given;
// a bare name's NAME.dll is looked for in .\vaultmods\ciphers, then in the
// installed plug-in directory beside the program, then through the
// system's library search; a module found in one of the two directories
// that does not load ends the search. 0 on success,
// ERROR_INVALID_PARAMETER (87) for an empty argument, 1 on any other failure.
// On a failure after the load the module handle stays in binding.
int mountcipher(cipherbinding *binding, const char *cipher, char **reason = NULL,
                int *failed = NULL);

// Reads at most want characters of the key file keypath (standard input
// for "-", read as a file is and left open) into a malloc'd, zero-
// terminated *text, *got of them. 0 on success; 1 when the argument is
// empty, the file cannot be opened or read, it holds no character while
// want is above 0, or memory is short (*text NULL then). The caller wipes
// and frees the text.
int readkeyfile(const char *keypath, unsigned long want, char **text, unsigned long *got,
                char **reason = NULL, int *failed = NULL);

// Allocates the cipher context, reads at most 2 * keylen characters of the
// key file (readkeyfile) and hands them to setkey. 0 when setkey accepted
// the key; 1 when the argument is empty or the file can't be opened, read
// or is empty, or memory is short; otherwise setkey's nonzero result
// unchanged.
int loadkey(cipherbinding *binding, const char *keypath, char **reason = NULL,
            int *failed = NULL);

// As loadkey, for key text already read from keypath (readkeyfile): a
// fresh cipher context, the text kept and handed to setkey (a copy of it:
// keytext is not changed), the same reasons.
int setkeytext(cipherbinding *binding, const char *keytext, const char *keypath,
               char **reason = NULL, int *failed = NULL);

#endif  // FORMAT_CIPHER_H
