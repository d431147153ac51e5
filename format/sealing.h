// The cryptographic primitives of the vault manifest, each a thin wrapper
// over libcrypto's EVP interfaces (nothing of them is computed here):
// HKDF-SHA-256 for the keys, HMAC-SHA-256 for the piece tags, AES-256-GCM
// for the body's segments. Every call returns 0 on success and 1 on any
// failure (a refused argument, memory short, a tag that does not match).
#ifndef FORMAT_SEALING_H
#define FORMAT_SEALING_H

#include <stddef.h>
#include <stdint.h>

#define SEALKEYSIZE 32  // an HKDF output key, an AES-256 key, an HMAC key
#define AEADNONCESIZE 12
#define AEADTAGSIZE 16

// HKDF-SHA-256 (RFC 5869), extract then expand: outsize bytes of key from
// the input key material, the salt and the info label. An empty salt (NULL,
// 0) stands for the hash length of zeros, as the RFC says.
int hkdfsha256(const unsigned char *ikm, size_t ikmsize, const unsigned char *salt,
               size_t saltsize, const unsigned char *info, size_t infosize,
               unsigned char *out, size_t outsize);

// HMAC-SHA-256 under one key, reused for many messages: keyed once by
// macopen, each message begun by macbegin, fed by macupdate and ended by
// macfinal (the first outsize bytes of the 32-byte result, outsize 1 to
// 32). A context may be copied with macdup (a copy shares nothing, so two
// threads may each use their own).
struct macstate;
int macopen(macstate **out, const unsigned char *key, size_t keysize);
int macdup(macstate **out, const macstate *from);
int macbegin(macstate *mac);
int macupdate(macstate *mac, const void *bytes, size_t size);
int macfinal(macstate *mac, unsigned char *out, size_t outsize);
void macclose(macstate *mac);  // NULL is allowed

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, under one key.
// aeadseal enciphers size bytes of in into out (the same size; in == out is
// allowed) and writes the tag; aeadopen deciphers and checks the tag, 1
// when it does not match (out then holds nothing to use).
struct aeadstate;
int aeadcreate(aeadstate **out, const unsigned char key[SEALKEYSIZE]);
int aeadseal(aeadstate *aead, const unsigned char nonce[AEADNONCESIZE],
             const unsigned char *aad, size_t aadsize, const unsigned char *in,
             size_t size, unsigned char *out, unsigned char tag[AEADTAGSIZE]);
int aeadopen(aeadstate *aead, const unsigned char nonce[AEADNONCESIZE],
             const unsigned char *aad, size_t aadsize, const unsigned char *in,
             size_t size, unsigned char *out, const unsigned char tag[AEADTAGSIZE]);
void aeadfree(aeadstate *aead);  // NULL is allowed

// Compares size bytes in a time that does not depend on where they
// differ: 0 when equal.
int sameconstant(const void *a, const void *b, size_t size);

#endif  // FORMAT_SEALING_H
