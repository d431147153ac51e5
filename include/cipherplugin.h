/* cipherplugin.h - the contract between a cipher plug-in and its host.

   This header is the whole contract. A plug-in that keeps it works with
   every host of this package: unvault (deciphers), vaultpack (enciphers),
   vaultcheck (tests a plug-in against this contract).

   THE MODULE
   A cipher plug-in is a shared object named NAME.dll that defines and
   exports the four functions below with C linkage, each marked
   CIPHERPLUGIN_EXPORT. The host finds each by name in the module itself:
   a function that only a library the module links against defines does not
   count. A module that lacks any of the four is refused, even one the host
   never calls.

   Where a host looks for NAME.dll, given a bare name (a path is loaded as
   given, nothing else tried):
     1. ./vaultmods/ciphers/NAME.dll below the current directory;
     2. the installed plug-in directory, relative to the running program
        (pkg-config --variable=plugindir vault-cipherplugin);
     3. NAME.dll through the system's library search (LD_LIBRARY_PATH, the
        loader cache, the system directories).
   A module found in 1 or 2 that cannot be loaded ends the search.

   A plug-in may also export a fifth function, cipherversion (below), to
   say that it keeps contract version 2. A module without it keeps version
   1 and is used as version 1 describes.

   CALL ORDER AND THREADS (version 1)
     1. initcrypt  once, right after the lookups;
     2. setkey     once, with a fresh cipher context;
     3. decrypt (unvault) or encrypt (vaultpack), any number of times, all
        with that one context; vaultcheck calls both, and may key several
        contexts in turn with setkey.
   All calls come from one thread, never two at once, and are never
   re-entered. No function is called before initcrypt or after the module
   is unloaded.

   INDEPENDENT CONTEXTS (version 2)
   A plug-in whose cipherversion returns 2 or more promises, besides all of
   version 1, that its cipher contexts are independent of one another:
     - the host may key several contexts, each zero-filled and each with a
       setkey call of its own (with the same key text or another), and
       never makes one context by copying another: a plug-in may tie a
       context to state of its own;
     - calls with different contexts may run at the same time on different
       threads, encrypt and decrypt alike, and each gives the bytes that
       call would give on one thread alone;
     - a context is used by one thread at a time, never by two at once; the
       host may pass it from one thread to another between calls.
   initcrypt and cipherversion are still called once, first, from one
   thread. State a plug-in keeps of its own (see LIFETIME) must then be
   safe to use from several threads at once. vaultcheck tests the promise:
   contexts deciphering on several threads at once must give the bytes one
   thread gives. A host decides how many contexts and threads it uses; it
   may use one, as with version 1.

   LIFETIME
   The host loads the module once a run and unloads it (dlclose) at the end
   of the run, after the last call. The cipher context is the host's: it
   allocates it zero-filled, keeps it until the end and wipes it. A plug-in
   may keep state of its own between calls (objects made from a key, say),
   as long as every call's result follows from its own arguments and the
   context alone (see encrypt/decrypt); such state must be released when the
   module is unloaded (a destructor function of the module), since no call
   announces the end.

   RESULTS
   Every function returns 0 for success; any other value is a failure.

   VERSION
   CIPHERPLUGIN_VERSION names the contract this header describes. It grows
   only when the contract changes in a way a plug-in or a host must know
   of; the limits below belong to it. A later contract keeps every promise
   of an earlier one: a module that keeps version 2 works with a host that
   knows version 1 only (which never looks for cipherversion), and a
   module of version 1 works unchanged with a host of version 2. */
#ifndef CIPHERPLUGIN_H
#define CIPHERPLUGIN_H

#include <stdint.h>

/* The version of the contract. */
#define CIPHERPLUGIN_VERSION 2

/* The limits a host and a plug-in share.
     CIPHERPLUGIN_MAXBLOCKSIZE  the largest block size initcrypt may report:
                                a name block and an info block of that size
                                (each 16383 bytes, 32766 in all) still fit
                                the signed 16-bit header size of an entry.
     CIPHERPLUGIN_CHUNKSIZE     the data area of an entry is read, written
                                and handed to encrypt/decrypt in chunks of
                                this many bytes (see encrypt/decrypt).
     CIPHERPLUGIN_MINROUNDS,
     CIPHERPLUGIN_MAXROUNDS     the round counts a host accepts and passes. */
#define CIPHERPLUGIN_MAXBLOCKSIZE 16383
#define CIPHERPLUGIN_CHUNKSIZE 4096
#define CIPHERPLUGIN_MINROUNDS 1
#define CIPHERPLUGIN_MAXROUNDS 10

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the four functions for export from the module, whatever the
   default symbol visibility of the build (-fvisibility=hidden included). */
#if defined(__GNUC__) || defined(__clang__)
#define CIPHERPLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define CIPHERPLUGIN_EXPORT
#endif

/* Report the cipher's geometry. The plug-in stores all three before it
   returns:
     *blocksize  block length in bytes, 1 to 16383
                 (CIPHERPLUGIN_MAXBLOCKSIZE). Every buffer handed to
                 encrypt/decrypt is a whole number of blocks.
     *keylen     key length in bytes, 0 to 32767; the key text holds two
                 characters a byte, so the host reads at most 2 * keylen
                 characters of the key file. 0 makes every key refused
                 without a setkey call.
     *ctxsize    size in bytes of the cipher context the host allocates for
                 the plug-in, 0 to 32767.
   A nonzero result, a block size of 0, or a size outside those ranges makes
   the host refuse the plug-in. */
typedef int32_t initcrypt_fn(int16_t *blocksize, int16_t *keylen,
                             int16_t *ctxsize);

/* Set the key. keytext is the key file's text as read: zero-terminated, 1 to
   2 * keylen characters, not examined by the host (it may be short, or not
   hexadecimal: the plug-in decides). It lies in a writable buffer of the
   host's, which the plug-in may overwrite (to wipe a copy, say) but must not
   keep a pointer to: the host wipes and frees it after the call. ctx is the
   zero-filled cipher context of ctxsize bytes (see LIFETIME); only the
   plug-in looks into it. Nonzero: the key is refused and the run ends. */
typedef int32_t setkey_fn(char *keytext, void *ctx);

/* Encipher / decipher len bytes of buf in place.
     len     a whole multiple of the block size, 0 included (then buf must
             be left untouched), and at most 4096 + 2 * blocksize (CIPHERPLUGIN_CHUNKSIZE).
     buf     the host's memory, with no alignment promised: a run may begin
             at any byte address (data runs do when the block size does not
             divide CIPHERPLUGIN_CHUNKSIZE). A plug-in that needs aligned words copies.
             Nothing before buf or behind buf + len may be read or written.
     rounds  the user's round count, 1 to 10 (CIPHERPLUGIN_MINROUNDS to
             CIPHERPLUGIN_MAXROUNDS).
   No position is given: each call must stand on its own. Its result follows
   from its own bytes, the context as setkey left it and rounds, whatever was
   processed before, and every block of the run is transformed on its own:
   deciphering a run equals deciphering each of its blocks alone. A block
   may be handed to decrypt more than once (as the last block of one run and
   the first of the next) and must come out the same each time. decrypt must
   undo encrypt for every rounds.

   What a host does with a failure:
     decrypt of a header block (a name or info block): the entry is skipped.
     decrypt of a data run: not examined; the bytes are used as they are.
     encrypt (vaultpack): the entry is reported ("cipher failed"), cut back
       to nothing and left out; the run goes on and ends with status 1. */
typedef int32_t encrypt_fn(void *buf, void *ctx, int32_t rounds, int32_t len);
typedef int32_t decrypt_fn(void *buf, void *ctx, int32_t rounds, int32_t len);

/* Optional (version 2): the contract the plug-in keeps. It returns the
   version, CIPHERPLUGIN_VERSION of the header it was built with, 2 or
   more; it takes no argument, may be called before initcrypt and must give
   the same answer every time. A plug-in that exports it makes the promises
   of INDEPENDENT CONTEXTS above. A result of 1 is taken as version 1, as if
   the function were not there; a result below 1 makes the host refuse the
   plug-in. A plug-in that cannot keep version 2 does not export it. */
typedef int32_t cipherversion_fn(void);

/* The exported names; a plug-in defines functions of these names. */
CIPHERPLUGIN_EXPORT initcrypt_fn initcrypt;
CIPHERPLUGIN_EXPORT setkey_fn setkey;
CIPHERPLUGIN_EXPORT encrypt_fn encrypt;
CIPHERPLUGIN_EXPORT decrypt_fn decrypt;
CIPHERPLUGIN_EXPORT cipherversion_fn cipherversion;

#ifdef __cplusplus
}
#endif

#endif /* CIPHERPLUGIN_H */
