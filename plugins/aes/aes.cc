// aes: AES-256 cipher plug-in on OpenSSL's libcrypto.
//
// Every 16-byte block is enciphered on its own (AES-256 in ECB mode, no
// padding), because a host must be able to decipher any run of whole blocks
// by itself, with no position and no chaining from earlier runs. Rounds is
// how many times the block cipher is applied to each block.
//
// Key text: exactly 64 hexadecimal digits (32 key bytes), high digit first.
//
// The host's cipher context holds only plain bytes: a marker, the key and
// the number of a keyed pair of OpenSSL objects of its own. The pairs are
// state of the module's own, as the contract allows. setkey gives each
// context a pair of its own, which only calls with that context use: a
// context is used by one thread at a time (contract version 2), so calls
// on several threads at once never share a pair and take no lock. Past
// MAXOWNED pairs, or when memory was short, a context's calls take an idle
// pair from a pool under a lock instead. A pair is rekeyed whenever it
// holds another key than the context's, so every call's result still
// follows from its context alone. No call announces the end of a run, so
// the pairs are freed, and the key copies wiped, by the module's
// destructor when the host unloads it.
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "cipherplugin.h"

namespace {

constexpr int16_t BLOCKSIZE = 16;
constexpr int KEYBYTES = 32;
constexpr uint32_t KEYEDMARKER = 0x4b534541u;  // set once a key is in place

struct aescontext {
  uint32_t keyed;  // KEYEDMARKER after a successful setkey
  unsigned char key[KEYBYTES];
  uint32_t own;    // 1 + the index of its pair in owned; 0: none
};

// Pairs given to contexts, at the most.
constexpr uint32_t MAXOWNED = 4096;

// A keyed pair of cipher objects for the key in cachedkey.
struct keyedcipher {
  EVP_CIPHER_CTX *encryptor;
  EVP_CIPHER_CTX *decryptor;
  unsigned char cachedkey[KEYBYTES];
  bool valid;
  keyedcipher *nextidle;  // in the idle list
  keyedcipher *nextmade;  // in the list of every pair made
};

std::mutex poollock;
keyedcipher *idle;  // pairs of the pool no call uses now, under poollock
keyedcipher *made;  // every pair, for the destructor, under poollock
// The pairs of contexts of their own, ownedcount of them (written under
// poollock).
std::atomic<keyedcipher *> owned[MAXOWNED];
uint32_t ownedcount;

int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An idle pair for a call with the context's key, made when none is idle;
// nullptr when memory is short.
keyedcipher *takecipher(const aescontext *context) {
  std::lock_guard<std::mutex> hold(poollock);
  keyedcipher **link = &idle;
  while (*link != nullptr &&
         !((*link)->valid &&
           CRYPTO_memcmp((*link)->cachedkey, context->key, KEYBYTES) == 0)) {
    link = &(*link)->nextidle;
  }
  if (*link == nullptr) link = &idle;  // none keyed alike: any idle one
  keyedcipher *cipher = *link;
  if (cipher != nullptr) {
    *link = cipher->nextidle;
    cipher->nextidle = nullptr;
    return cipher;
  }
  cipher = static_cast<keyedcipher *>(OPENSSL_zalloc(sizeof(keyedcipher)));
  if (cipher == nullptr) return nullptr;
  cipher->nextmade = made;
  made = cipher;
  return cipher;
}

// A pair for a context of its own: its number (1 + its index in owned),
// or 0 when MAXOWNED are given out or memory is short.
uint32_t ownpair() {
  std::lock_guard<std::mutex> hold(poollock);
  if (ownedcount >= MAXOWNED) return 0;
  keyedcipher *cipher = static_cast<keyedcipher *>(OPENSSL_zalloc(sizeof(keyedcipher)));
  if (cipher == nullptr) return 0;
  cipher->nextmade = made;
  made = cipher;
  owned[ownedcount].store(cipher, std::memory_order_release);
  return ++ownedcount;
}

void givecipher(keyedcipher *cipher) {
  std::lock_guard<std::mutex> hold(poollock);
  cipher->nextidle = idle;
  idle = cipher;
}

// Makes the pair hold the context's key. 0 on success.
int usekey(keyedcipher *cipher, const aescontext *context) {
  if (cipher->valid &&
      CRYPTO_memcmp(cipher->cachedkey, context->key, KEYBYTES) == 0)
    return 0;
  cipher->valid = false;
  OPENSSL_cleanse(cipher->cachedkey, sizeof cipher->cachedkey);
  if (cipher->encryptor == nullptr) cipher->encryptor = EVP_CIPHER_CTX_new();
  if (cipher->decryptor == nullptr) cipher->decryptor = EVP_CIPHER_CTX_new();
  if (cipher->encryptor == nullptr || cipher->decryptor == nullptr) return 1;
  if (EVP_EncryptInit_ex(cipher->encryptor, EVP_aes_256_ecb(), nullptr,
                         context->key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher->encryptor, 0) != 1 ||
      EVP_DecryptInit_ex(cipher->decryptor, EVP_aes_256_ecb(), nullptr,
                         context->key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher->decryptor, 0) != 1)
    return 1;
  memcpy(cipher->cachedkey, context->key, KEYBYTES);
  cipher->valid = true;
  return 0;
}

// Applies the pair rounds times to len bytes of buf in place. 0 on success.
int32_t apply(keyedcipher *cipher, unsigned char *bytes, int32_t rounds,
              int32_t len, bool forward) {
  EVP_CIPHER_CTX *evp = forward ? cipher->encryptor : cipher->decryptor;
  for (int32_t round = 0; round < rounds; ++round) {
    int produced = 0;
    int ok = forward ? EVP_EncryptUpdate(evp, bytes, &produced, bytes, len)
                     : EVP_DecryptUpdate(evp, bytes, &produced, bytes, len);
    // Whole blocks without padding: every byte comes out at once and
    // nothing is held back in the cipher object for a later call.
    if (ok != 1 || produced != len) return 4;
  }
  return 0;
}

// Applies the block cipher rounds times to len bytes of buf in place.
// The buffer is left untouched when the arguments are refused.
int32_t transform(void *buf, void *ctx, int32_t rounds, int32_t len,
                  bool forward) {
  keyedcipher *cipher = nullptr;
  const aescontext *context = static_cast<const aescontext *>(ctx);
  if (context == nullptr || context->keyed != KEYEDMARKER) return 1;
  if (rounds < CIPHERPLUGIN_MINROUNDS || rounds > CIPHERPLUGIN_MAXROUNDS) return 2;
  if (len < 0 || len % BLOCKSIZE != 0) return 3;
  if (len == 0) return 0;
  if (buf == nullptr) return 3;
  if (context->own >= 1 && context->own <= MAXOWNED)
    cipher = owned[context->own - 1].load(std::memory_order_acquire);
  const bool pooled = cipher == nullptr;
  if (pooled) cipher = takecipher(context);
  if (cipher == nullptr) return 4;
  int32_t result = usekey(cipher, context) != 0
                       ? 4
                       : apply(cipher, static_cast<unsigned char *>(buf),
                               rounds, len, forward);
  if (pooled) givecipher(cipher);
  return result;
}

__attribute__((destructor)) void releasepool() {
  std::lock_guard<std::mutex> hold(poollock);
  while (made != nullptr) {
    keyedcipher *cipher = made;
    made = cipher->nextmade;
    EVP_CIPHER_CTX_free(cipher->encryptor);
    EVP_CIPHER_CTX_free(cipher->decryptor);
    OPENSSL_clear_free(cipher, sizeof *cipher);
  }
  idle = nullptr;
  for (uint32_t i = 0; i < ownedcount; ++i) owned[i].store(nullptr);
  ownedcount = 0;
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
    // Keyed on its first call; a context without one uses the pool.
    context->own = ownpair();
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

// Contexts are independent and the pool serves calls on any thread.
CIPHERPLUGIN_EXPORT int32_t cipherversion(void) { return 2; }

}  // extern "C"
