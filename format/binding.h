// The cipher binding: one cipher plug-in bound to one key for a run (the
// loaded module, its geometry, the keyed cipher context, the rounds), and
// the process-wide table of the plug-in's functions. unvault calls it its
// restore context; vaultpack packs through it. A plug-in that keeps
// contract version 2 (independent contexts) may have spare contexts keyed
// alike, one for each further thread that deciphers at once.
#ifndef FORMAT_BINDING_H
#define FORMAT_BINDING_H

#include <stdint.h>

#include "include/cipherplugin.h"
#include "os2/doscalls.h"

// Spare keyed contexts, taken and given back from any thread.
struct contextpool;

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
  // The contract the plug-in keeps (from cipherversion): 2 when its
  // contexts may be used on several threads at once; 1 (or 0, a binding
  // not made by mountcipher) when only cipherctx, on one thread at a time.
  int32_t contract;
  contextpool *spares;  // NULL until keyspares; owned here
};

// Addresses of the plug-in's functions, filled by mountcipher;
// cipherversion stays NULL for a plug-in of contract version 1.
struct cipherfunctions {
  initcrypt_fn *initcrypt;
  setkey_fn *setkey;
  encrypt_fn *encrypt;
  decrypt_fn *decrypt;
  cipherversion_fn *cipherversion;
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

// Keys spare contexts until the binding holds count of them, each
// zero-filled and given to setkey with the key text cipherctx was keyed
// with. Only for a plug-in of contract version 2 with a key in place;
// with any other, nothing is keyed. Returns how many spares the binding
// holds now (fewer than count when memory ran short or setkey refused one:
// the run then deciphers on fewer threads). From one thread, before the
// spares are taken.
int keyspares(cipherbinding *binding, int count);
// A spare context for one thread's deciphering, NULL when none is left
// (then the caller deciphers on fewer threads); and its return. Both from
// any thread. A context taken is used by its taker alone until given back.
unsigned char *takespare(const cipherbinding *binding);
void givespare(const cipherbinding *binding, unsigned char *context);
// view becomes binding with context in place of cipherctx: what one
// deciphering thread hands to the calls that decipher. The view owns
// nothing and is never released.
void contextview(const cipherbinding *binding, unsigned char *context,
                 cipherbinding *view);

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void wipememory(void *p, size_t n);

#endif  // FORMAT_BINDING_H
