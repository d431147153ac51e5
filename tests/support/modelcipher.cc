/*
 * A small reversible cipher run in process through the cipherfn table, with a log of decrypt
 * lengths and one decrypt call that can be made to fail. Its state is file-wide: reset() comes
 * first, then mount() copies the block length into the binding.
 */
#include "tests/support/modelcipher.h"

#include <string.h>

#include <mutex>

namespace modelcipher {
namespace {

int blocklength = 1;
unsigned char key = 0x5a;
std::vector<int32_t> calls;
// The log, for a copy that deciphers on several threads.
std::mutex calllock;
int failat = -1;
int32_t failcode = 0;
unsigned char contextbyte;

unsigned char mix(int32_t place, int32_t rounds) {
  // The sum wraps to a byte; key 0x5a, place 1 and rounds 2 give 90 + 29 + 14 = 133.
  return (unsigned char)(key + 29 * place + 7 * rounds);
}

int32_t initcrypt(int16_t *blocksize, int16_t *keylen, int16_t *ctxsize) {
  *blocksize = (int16_t)blocklength;
  *keylen = 1;
  *ctxsize = 1;
  return 0;
}

int32_t setkey(char *, void *) { return 0; }

}  // namespace

void reset(int blocksize, unsigned char keybyte) {
  blocklength = blocksize;
  key = keybyte;
  calls.clear();
  failat = -1;
  failcode = 0;
}

int32_t encrypt(void *buf, void *, int32_t rounds, int32_t len) {
  unsigned char *p = (unsigned char *)buf;
  std::vector<unsigned char> block((size_t)blocklength);
  for (int32_t at = 0; at + blocklength <= len; at += blocklength) {
    for (int32_t j = 0; j < blocklength; j++) {
      // Reverses the block while masking by the new place, so decrypt() must mask by j, not i.
      block[(size_t)j] = p[at + blocklength - 1 - j] ^ mix(j, rounds);
    }
    memcpy(p + at, block.data(), (size_t)blocklength);
  }
  return 0;
}

int32_t decrypt(void *buf, void *, int32_t rounds, int32_t len) {
  int call;
  {
    std::lock_guard<std::mutex> hold(calllock);
    // The log's length before the push is this call's index, from 0 after reset(); the lock keeps
    // it unique.
    call = (int)calls.size();
    calls.push_back(len);
  }
  unsigned char *p = (unsigned char *)buf;
  std::vector<unsigned char> block((size_t)blocklength);
  for (int32_t at = 0; at + blocklength <= len; at += blocklength) {
    for (int32_t i = 0; i < blocklength; i++) {
      int32_t j = blocklength - 1 - i;
      block[(size_t)i] = p[at + j] ^ mix(j, rounds);
    }
    memcpy(p + at, block.data(), (size_t)blocklength);
  }
  // The buffer is deciphered even when the call reports failure.
  return call == failat ? failcode : 0;
}

const std::vector<int32_t> &decryptlog() { return calls; }

void failcall(int call, int32_t code) {
  // Code 0 disarms, since no call has index -1.
  failat = code != 0 ? call : -1;
  failcode = code;
}

void mount(cipherbinding *ctx, int16_t rounds) {
  cipherfn.initcrypt = initcrypt;
  cipherfn.setkey = setkey;
  cipherfn.encrypt = encrypt;
  cipherfn.decrypt = decrypt;
  memset(ctx, 0, sizeof *ctx);
  ctx->cipherctx = &contextbyte;
  ctx->blocksize = (int16_t)blocklength;
  ctx->keylen = 1;
  ctx->ctxsize = 1;
  ctx->rounds = rounds;
  setgeometry(ctx);
}

}  // namespace modelcipher
