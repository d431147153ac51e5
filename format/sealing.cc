// The manifest's primitives on libcrypto's EVP interfaces.
#include "format/sealing.h"

#include <limits.h>
#include <stdlib.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

// Derives keys with HKDF, tags messages with HMAC-SHA-256 and seals or opens buffers with
// AES-256-GCM, turning libcrypto's success value of 1 into 0. A mac context is keyed by macopen or
// copied by macdup, then goes through macbegin, macupdate and macfinal for each message until
// macclose. An aead context keeps the key beside the cipher context, because aeadseal and aeadopen
// both run through aeadrun, which sets cipher, key and nonce afresh on each call. The contexts
// hold no lock, so one must not be used by two threads at once.
int hkdfsha256(const unsigned char *ikm, size_t ikmsize, const unsigned char *salt,
               size_t saltsize, const unsigned char *info, size_t infosize,
               unsigned char *out, size_t outsize) {
  // The parameters' pointers must not be NULL even for empty strings.
  static const unsigned char none[1] = {0};
  if (ikm == NULL || ikmsize == 0 || out == NULL || outsize == 0) return 1;
  EVP_KDF *kdf = EVP_KDF_fetch(NULL, "HKDF", NULL);
  if (kdf == NULL) return 1;
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so the fetched one can go before the
  // check and no later path has to free it.
  EVP_KDF_free(kdf);
  if (ctx == NULL) return 1;
  // Room for digest, key, salt, info and the end mark; without a salt only four are filled.
  OSSL_PARAM params[5];
  OSSL_PARAM *p = params;
  char digest[] = "SHA256";
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(ikm),
                                           ikmsize);
  if (saltsize != 0)
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                             const_cast<unsigned char *>(salt), saltsize);
  *p++ = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO,
      const_cast<unsigned char *>(infosize != 0 && info != NULL ? info : none), infosize);
  *p = OSSL_PARAM_construct_end();
  int result = EVP_KDF_derive(ctx, out, outsize, params) == 1 ? 0 : 1;
  EVP_KDF_CTX_free(ctx);
  return result;
}

struct macstate {
  EVP_MAC_CTX *ctx;
};

int macopen(macstate **out, const unsigned char *key, size_t keysize) {
  *out = NULL;
  // Zeroed memory leaves ctx NULL, so a failed fetch reaches the one failure path below and
  // macclose can still take the half-made state.
  macstate *mac = static_cast<macstate *>(calloc(1, sizeof *mac));
  if (mac == NULL) return 1;
  EVP_MAC *hmac = EVP_MAC_fetch(NULL, "HMAC", NULL);
  if (hmac != NULL) {
    mac->ctx = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (mac->ctx == NULL || EVP_MAC_init(mac->ctx, key, keysize, params) != 1) {
    macclose(mac);
    return 1;
  }
  *out = mac;
  return 0;
}

// The copy takes over the state of from, a half-fed message included, so its user starts a message
// of its own with macbegin.
int macdup(macstate **out, const macstate *from) {
  *out = NULL;
  macstate *mac = static_cast<macstate *>(calloc(1, sizeof *mac));
  if (mac == NULL) return 1;
  mac->ctx = EVP_MAC_CTX_dup(from->ctx);
  if (mac->ctx == NULL) {
    free(mac);
    return 1;
  }
  *out = mac;
  return 0;
}

int macbegin(macstate *mac) {
  // No key: the one given to macopen is used again.
  return EVP_MAC_init(mac->ctx, NULL, 0, NULL) == 1 ? 0 : 1;
}

int macupdate(macstate *mac, const void *bytes, size_t size) {
  // An empty run succeeds without touching bytes, which may then be NULL.
  if (size == 0) return 0;
  return EVP_MAC_update(mac->ctx, static_cast<const unsigned char *>(bytes), size) == 1 ? 0
                                                                                       : 1;
}

int macfinal(macstate *mac, unsigned char *out, size_t outsize) {
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t got = 0;
  // outsize is tested first, so a refused size leaves the message unfinished rather than ending
  // it.
  if (outsize == 0 || outsize > 32 ||
      EVP_MAC_final(mac->ctx, full, &got, sizeof full) != 1 || got != 32)
    return 1;
  for (size_t i = 0; i < outsize; ++i) out[i] = full[i];
  OPENSSL_cleanse(full, sizeof full);
  return 0;
}

void macclose(macstate *mac) {
  if (mac == NULL) return;
  EVP_MAC_CTX_free(mac->ctx);
  free(mac);
}

struct aeadstate {
  EVP_CIPHER_CTX *ctx;
  unsigned char key[SEALKEYSIZE];
};

int aeadcreate(aeadstate **out, const unsigned char key[SEALKEYSIZE]) {
  *out = NULL;
  aeadstate *aead = static_cast<aeadstate *>(calloc(1, sizeof *aead));
  if (aead == NULL) return 1;
  aead->ctx = EVP_CIPHER_CTX_new();
  if (aead->ctx == NULL) {
    free(aead);
    return 1;
  }
  for (size_t i = 0; i < SEALKEYSIZE; ++i) aead->key[i] = key[i];
  *out = aead;
  return 0;
}

// One GCM pass in either direction; the tag is read out after sealing or
// set before the final check when opening.
static int aeadrun(aeadstate *aead, int seal, const unsigned char *nonce,
                   const unsigned char *aad, size_t aadsize, const unsigned char *in,
                   size_t size, unsigned char *out, unsigned char *tag) {
  // libcrypto takes these lengths as int; a larger size would change value in the casts below.
  if (size > INT_MAX || aadsize > INT_MAX) return 1;
  EVP_CIPHER_CTX *ctx = aead->ctx;
  int n = 0;
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is read.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), NULL, NULL, NULL, seal) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, AEADNONCESIZE, NULL) != 1 ||
      EVP_CipherInit_ex(ctx, NULL, NULL, aead->key, nonce, seal) != 1)
    return 1;
  // A NULL output marks the bytes as additional data: they enter the tag but yield no output. They
  // must come before the text.
  if (aadsize != 0 && EVP_CipherUpdate(ctx, NULL, &n, aad, static_cast<int>(aadsize)) != 1)
    return 1;
  if (size != 0 && (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(size)) != 1 ||
                    static_cast<size_t>(n) != size))
    return 1;
  // When opening, the final call compares against this tag, so it has to be set before it.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, AEADTAGSIZE, tag) != 1) return 1;
  // GCM writes nothing at the end: its final call only checks or makes
  // the tag.
  unsigned char rest[16];
  if (EVP_CipherFinal_ex(ctx, rest, &n) != 1 || n != 0) return 1;
  if (seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, AEADTAGSIZE, tag) != 1) return 1;
  return 0;
}

int aeadseal(aeadstate *aead, const unsigned char nonce[AEADNONCESIZE],
             const unsigned char *aad, size_t aadsize, const unsigned char *in,
             size_t size, unsigned char *out, unsigned char tag[AEADTAGSIZE]) {
  return aeadrun(aead, 1, nonce, aad, aadsize, in, size, out, tag);
}

// The deciphered bytes are written to out before the tag is compared, so on 1 the caller must
// discard them.
int aeadopen(aeadstate *aead, const unsigned char nonce[AEADNONCESIZE],
             const unsigned char *aad, size_t aadsize, const unsigned char *in,
             size_t size, unsigned char *out, const unsigned char tag[AEADTAGSIZE]) {
  // A copy, because aeadrun takes a tag it may write to and the caller's is const.
  unsigned char expected[AEADTAGSIZE];
  for (size_t i = 0; i < AEADTAGSIZE; ++i) expected[i] = tag[i];
  return aeadrun(aead, 0, nonce, aad, aadsize, in, size, out, expected);
}

void aeadfree(aeadstate *aead) {
  if (aead == NULL) return;
  EVP_CIPHER_CTX_free(aead->ctx);
  // The key is wiped before the memory returns to the heap; a plain memset here could be optimised
  // away.
  OPENSSL_cleanse(aead->key, sizeof aead->key);
  free(aead);
}

int sameconstant(const void *a, const void *b, size_t size) {
  return CRYPTO_memcmp(a, b, size) == 0 ? 0 : 1;
}
