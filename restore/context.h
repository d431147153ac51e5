// The restore context, the one record of a restore run, and the process-wide
// table of the cipher plug-in's entry points.
#ifndef RESTORE_CONTEXT_H
#define RESTORE_CONTEXT_H

#include <stdint.h>

#include "include/cipherplugin.h"
#include "os2/doscalls.h"

struct restorecontext {
  unsigned char *cipherctx;  // ctxsize zero-filled bytes, owned here
  HMODULE hmodule;           // the loaded plug-in, released by the driver
  int16_t nameblocksize;     // 260 rounded up to whole blocks
  int16_t infoblocksize;     // 24 rounded up to whole blocks
  int16_t headersize;        // nameblocksize + infoblocksize
  int16_t keylen;            // key bytes (from initcrypt)
  int16_t blocksize;         // cipher block length (from initcrypt)
  int16_t ctxsize;           // cipher context length (from initcrypt)
  int16_t rounds;            // crypting rounds, 1 to 10 (from the driver)
};

// Addresses of the plug-in's four entry points, filled by mountcipher.
struct entrypoints {
  initcrypt_fn *initcrypt;
  setkey_fn *setkey;
  encrypt_fn *encrypt;
  decrypt_fn *decrypt;
};
extern entrypoints cipherentries;

// A zero-filled restore context, or NULL when memory is short.
restorecontext *createcontext(void);
// Wipes and releases the cipher context, then the record. NULL is allowed.
// The module handle is not touched: the driver releases it.
void freecontext(restorecontext *ctx);

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void wipememory(void *p, size_t n);

#endif  // RESTORE_CONTEXT_H
