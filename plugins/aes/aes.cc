// aes: AES-256 cipher plug-in on OpenSSL's libcrypto.
//
// Every 16-byte block is enciphered on its own (AES-256 in ECB mode, no
// padding), because a host must be able to decipher any run of whole blocks
// by itself, with no position and no chaining from earlier runs. Rounds is
// how many times the block cipher is applied to each block.
//
// Key text: exactly 64 hexadecimal digits (32 key bytes), high digit first.
//
// The host's cipher context holds only plain bytes: a marker and the key.
// The keyed OpenSSL objects are state of the module's own, as the contract
// allows: one pair for the key last used, so every call's result still
// follows from its context alone (a context holding another key rekeys
// them). No call announces the end of a run, so they are freed, and the key
// copy wiped, by the module's destructor when the host unloads it.
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cipherplugin.h"

namespace {

constexpr int16_t BLOCKSIZE = 16;
constexpr int KEYBYTES = 32;
constexpr uint32_t KEYEDMARKER = 0x4b534541u;  // set once a key is in place

struct aescontext {
  uint32_t keyed;  // KEYEDMARKER after a successful setkey
  unsigned char key[KEYBYTES];
};

// The keyed cipher objects for the key in cachedkey.
struct keyedcipher {
  EVP_CIPHER_CTX *encryptor;
  EVP_CIPHER_CTX *decryptor;
  unsigned char cachedkey[KEYBYTES];
  bool valid;
};
keyedcipher cache;

int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void dropcache() {
  cache.valid = false;
  OPENSSL_cleanse(cache.cachedkey, sizeof cache.cachedkey);
}

// Makes the cached cipher objects hold the context's key. 0 on success.
int usekey(const aescontext *context) {
  if (cache.valid &&
      CRYPTO_memcmp(cache.cachedkey, context->key, KEYBYTES) == 0)
    return 0;
  dropcache();
  if (cache.encryptor == nullptr) cache.encryptor = EVP_CIPHER_CTX_new();
  if (cache.decryptor == nullptr) cache.decryptor = EVP_CIPHER_CTX_new();
  if (cache.encryptor == nullptr || cache.decryptor == nullptr) return 1;
  if (EVP_EncryptInit_ex(cache.encryptor, EVP_aes_256_ecb(), nullptr,
                         context->key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cache.encryptor, 0) != 1 ||
      EVP_DecryptInit_ex(cache.decryptor, EVP_aes_256_ecb(), nullptr,
                         context->key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cache.decryptor, 0) != 1)
    return 1;
  memcpy(cache.cachedkey, context->key, KEYBYTES);
  cache.valid = true;
  return 0;
}

// Applies the block cipher rounds times to len bytes of buf in place.
// The buffer is left untouched when the arguments are refused.
int32_t transform(void *buf, void *ctx, int32_t rounds, int32_t len,
                  bool forward) {
  const aescontext *context = static_cast<const aescontext *>(ctx);
  if (context == nullptr || context->keyed != KEYEDMARKER) return 1;
  if (rounds < CIPHERPLUGIN_MINROUNDS || rounds > CIPHERPLUGIN_MAXROUNDS) return 2;
  if (len < 0 || len % BLOCKSIZE != 0) return 3;
  if (len == 0) return 0;
  if (buf == nullptr) return 3;
  if (usekey(context) != 0) return 4;
  EVP_CIPHER_CTX *cipher = forward ? cache.encryptor : cache.decryptor;
  unsigned char *bytes = static_cast<unsigned char *>(buf);
  for (int32_t round = 0; round < rounds; ++round) {
    int produced = 0;
    int ok = forward ? EVP_EncryptUpdate(cipher, bytes, &produced, bytes, len)
                     : EVP_DecryptUpdate(cipher, bytes, &produced, bytes, len);
    // Whole blocks without padding: every byte comes out at once and
    // nothing is held back in the cipher object for a later call.
    if (ok != 1 || produced != len) return 4;
  }
  return 0;
}

__attribute__((destructor)) void releasecache() {
  dropcache();
  EVP_CIPHER_CTX_free(cache.encryptor);
  EVP_CIPHER_CTX_free(cache.decryptor);
  cache.encryptor = nullptr;
  cache.decryptor = nullptr;
}

}  // namespace

extern "C" {

CIPHERPLUGIN_EXPORT int32_t initcrypt(int16_t *blocksize,
                                                         int16_t *keylen,
                                                         int16_t *ctxsize) {
  if (blocksize == nullptr || keylen == nullptr || ctxsize == nullptr)
    return 1;
  *blocksize = BLOCKSIZE;
  *keylen = KEYBYTES;
  *ctxsize = static_cast<int16_t>(sizeof(aescontext));
  return 0;
}

CIPHERPLUGIN_EXPORT int32_t setkey(char *keytext,
                                                      void *ctx) {
  if (keytext == nullptr || ctx == nullptr) return 1;
  aescontext *context = static_cast<aescontext *>(ctx);
  unsigned char key[KEYBYTES];
  int result = 0;
  for (int i = 0; i < 2 * KEYBYTES && result == 0; i += 2) {
    // A terminator among the digits gives -1 as well: too short.
    int high = hexvalue(keytext[i]);
    int low = high < 0 ? -1 : hexvalue(keytext[i + 1]);
    if (high < 0 || low < 0)
      result = 1;
    else
      key[i / 2] = static_cast<unsigned char>(high * 16 + low);
  }
  if (result == 0 && keytext[2 * KEYBYTES] != '\0') result = 1;
  if (result == 0) {
    memcpy(context->key, key, KEYBYTES);
    context->keyed = KEYEDMARKER;
  }
  OPENSSL_cleanse(key, sizeof key);
  return result;
}

CIPHERPLUGIN_EXPORT int32_t encrypt(void *buf, void *ctx,
                                                       int32_t rounds,
                                                       int32_t len) {
  return transform(buf, ctx, rounds, len, true);
}

CIPHERPLUGIN_EXPORT int32_t decrypt(void *buf, void *ctx,
                                                       int32_t rounds,
                                                       int32_t len) {
  return transform(buf, ctx, rounds, len, false);
}

}  // extern "C"
