// The cipher binding: one cipher plug-in bound to one key for a run (the
// loaded module, its geometry, the keyed cipher context, the rounds), and
// the process-wide table of the plug-in's four functions. unvault calls it
// its restore context; vaultpack packs through it.
#ifndef FORMAT_BINDING_H
#define FORMAT_BINDING_H

#include <stdint.h>

#include "include/cipherplugin.h"
#include "os2/doscalls.h"

struct cipherbinding {
  unsigned char *cipherctx;  // ctxsize zero-filled bytes, owned here
  HMODULE hmodule;           // the loaded plug-in, released by the driver
  int16_t nameblocksize;     // 260 rounded up to whole blocks
  int16_t infoblocksize;     // 24 rounded up to whole blocks
  int16_t headersize;        // nameblocksize + infoblocksize
  int16_t keylen;            // key bytes (from initcrypt)
  int16_t blocksize;         // cipher block length (from initcrypt)
  int16_t ctxsize;           // cipher context length (from initcrypt)
  int16_t rounds;            // crypting rounds, 1 to 10 (from the driver)
  // The key text exactly as setkey received it: the characters read from
  // the key file (at most 2 * keylen) up to the zero that ends them, taken
  // before the call (the plug-in may change its buffer). The vault
  // manifest's keys are derived from it. Owned here, wiped when released.
  unsigned char *keytext;
  size_t keytextsize;
};

// Addresses of the plug-in's four functions, filled by mountcipher.
struct cipherfunctions {
  initcrypt_fn *initcrypt;
  setkey_fn *setkey;
  encrypt_fn *encrypt;
  decrypt_fn *decrypt;
};
extern cipherfunctions cipherfn;

// A zero-filled binding, or NULL when memory is short.
cipherbinding *createbinding(void);
// Wipes and releases the cipher context, then the record. NULL is allowed.
// The module handle is not touched.
void freebinding(cipherbinding *binding);
// The end of a run: frees the module (when one was loaded), then the
// binding. NULL is allowed.
void releasebinding(cipherbinding *binding);

// Sets the entry geometry from the block size (1 to
// CIPHERPLUGIN_MAXBLOCKSIZE): the name field and the file status each
// rounded up to whole blocks, and the header they make.
void setgeometry(cipherbinding *binding);

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void wipememory(void *p, size_t n);

#endif  // FORMAT_BINDING_H
