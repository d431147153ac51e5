// An in-process model cipher for the format and restore tests (the
// plug-in testcipher.dll is its counterpart out of process). It enciphers each block on
// its own (the block reversed, every byte mixed with its place in the block,
// the key byte and the rounds), so a run that does not start on a block
// boundary of the data area deciphers to wrong bytes. Every decrypt call is
// logged by its length, and one call can be made to fail.
#ifndef TESTS_SUPPORT_MODELCIPHER_H
#define TESTS_SUPPORT_MODELCIPHER_H

#include <stdint.h>

#include <vector>

#include "format/binding.h"

namespace modelcipher {

// Sets the block size and clears the log and the failure.
void reset(int blocksize, unsigned char keybyte = 0x5a);

int32_t encrypt(void *buf, void *ctx, int32_t rounds, int32_t len);
int32_t decrypt(void *buf, void *ctx, int32_t rounds, int32_t len);

// The lengths of every decrypt call since reset(), in the order they were
// made (calls on several threads at once are each logged whole).
const std::vector<int32_t> &decryptlog();

// Makes decrypt call number call (counted from 0 since reset()) return code
// after deciphering as usual; code 0 clears it.
void failcall(int call, int32_t code);

// Fills cipherfn with this cipher and ctx with the geometry of the
// block size given to reset(), rounds and a one-byte cipher context.
void mount(cipherbinding *ctx, int16_t rounds = 3);

}  // namespace modelcipher

#endif  // TESTS_SUPPORT_MODELCIPHER_H
