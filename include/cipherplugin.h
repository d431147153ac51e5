/* cipherplugin.h - the contract between a cipher plug-in and its host.

   A cipher plug-in is a shared object, named NAME.dll, that exports these
   four functions with C linkage. The host (unvault to decipher, vaultpack to
   encipher) loads one plug-in per run, looks up all four by name and refuses
   the module if any is missing, even one the host never calls.

   Call order, all on the host's one thread:
     1. initcrypt  once, right after the lookups;
     2. setkey     once, with a fresh cipher context;
     3. decrypt    (unvault) or encrypt (vaultpack), any number of times.
   The plug-in is never called from two threads and never re-entered.

   Every function returns 0 for success; any other value is a failure. */
#ifndef CIPHERPLUGIN_H
#define CIPHERPLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Report the cipher's geometry. The plug-in stores all three before it
   returns:
     *blocksize  block length in bytes, 1 to 16383. Every buffer handed to
                 encrypt/decrypt is a whole number of blocks.
     *keylen     key length in bytes; the key text holds two characters a
                 byte, so the host reads at most 2 * keylen characters of the
                 key file. 0 makes every key refused without a setkey call.
     *ctxsize    size in bytes of the cipher context the host allocates for
                 the plug-in, 0 to 32767.
   A nonzero result, a block size of 0, or a size outside those ranges makes
   the host refuse the plug-in. */
typedef int32_t initcrypt_fn(int16_t *blocksize, int16_t *keylen,
                             int16_t *ctxsize);

/* Set the key. keytext is the key file's text as read: zero-terminated, 1 to
   2 * keylen characters, not examined by the host (it may be short, or not
   hexadecimal: the plug-in decides). ctx is a zero-filled buffer of ctxsize
   bytes that the host owns, keeps for the whole run and wipes when it is
   done; only the plug-in looks into it. The host wipes keytext after the
   call; the plug-in must not keep the pointer. Nonzero: the key is refused. */
typedef int32_t setkey_fn(char *keytext, void *ctx);

/* Encipher / decipher len bytes of buf in place. len is a whole multiple of
   the block size and may be 0. rounds is the user's round count, 1 to 10.
   No position is given: each call must stand on its own. Its result follows
   from its own bytes, the context as setkey left it and rounds, whatever was
   processed before. A block may be handed to decrypt more than once (as the
   last block of one run and the first of the next) and must come out the
   same each time.

   Header blocks: a nonzero decrypt result makes the host skip the entry.
   Data runs: the host does not examine the result. */
typedef int32_t encrypt_fn(void *buf, void *ctx, int32_t rounds, int32_t len);
typedef int32_t decrypt_fn(void *buf, void *ctx, int32_t rounds, int32_t len);

/* The exported names; a plug-in defines functions of these names. */
initcrypt_fn initcrypt;
setkey_fn setkey;
encrypt_fn encrypt;
decrypt_fn decrypt;

#ifdef __cplusplus
}
#endif

#endif /* CIPHERPLUGIN_H */
