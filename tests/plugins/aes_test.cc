// The aes plug-in, loaded as a host loads it, checked against the published
// AES-256 test vector and for the properties a host relies on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "include/cipherplugin.h"

namespace {

// Exercises a block cipher plug-in through the four entry points that a host looks up by name. The
// fixture loads the library for each test and checks the sizes it reports; keyed() then turns key
// text into a context, which encrypt and decrypt take along with a round count and a byte length.
// Both calls work in place and return 0 on success, so the tests compare the buffer with a copy or
// a constant afterwards. Known bytes, key parsing, independence of blocks, separate contexts and
// refused arguments are covered.
const char kVectorKey[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const unsigned char kVectorPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                        0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                        0xcc, 0xdd, 0xee, 0xff};
const unsigned char kVectorCipher[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67,
                                         0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90,
                                         0x4b, 0x49, 0x60, 0x89};

// A fatal failure in SetUp keeps the test body from running, which is why the tests call the
// function pointers without checking them.
class AesPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here with a dlerror text instead of at a later
    // call, and RTLD_LOCAL keeps the plug-in's names out of the lookups of other libraries.
    module_ = dlopen(VAULT_PLUGIN_DIR "/aes.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    initcrypt_ = reinterpret_cast<initcrypt_fn *>(dlsym(module_, "initcrypt"));
    setkey_ = reinterpret_cast<setkey_fn *>(dlsym(module_, "setkey"));
    encrypt_ = reinterpret_cast<encrypt_fn *>(dlsym(module_, "encrypt"));
    decrypt_ = reinterpret_cast<decrypt_fn *>(dlsym(module_, "decrypt"));
    ASSERT_TRUE(initcrypt_ && setkey_ && encrypt_ && decrypt_);
    // Starting at -1, a size that initcrypt leaves unwritten fails the checks below.
    int16_t blocksize = -1, keylen = -1, ctxsize = -1;
    ASSERT_EQ(initcrypt_(&blocksize, &keylen, &ctxsize), 0);
    ASSERT_EQ(blocksize, 16);
    ASSERT_EQ(keylen, 32);
    ASSERT_GT(ctxsize, 0);
    // Stored after the check above, so the signed 16-bit value is positive when it becomes a
    // size_t.
    ctxsize_ = ctxsize;
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the handle may still be null here.
    if (module_ != nullptr) dlclose(module_);
  }

  // A zero-filled context as a host allocates it, keyed with text.
  std::vector<unsigned char> keyed(const std::string &text, int32_t *result) {
    std::vector<unsigned char> context(ctxsize_, 0);
    // setkey takes a writable pointer, so it gets a copy and the caller's text stays as it was.
    std::string copy = text;
    *result = setkey_(copy.data(), context.data());
    return context;
  }
  std::vector<unsigned char> keyed(const std::string &text) {
    int32_t result = -1;
    std::vector<unsigned char> context = keyed(text, &result);
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(result, 0) << text;
    return context;
  }

  void *module_ = nullptr;
  initcrypt_fn *initcrypt_ = nullptr;
  setkey_fn *setkey_ = nullptr;
  encrypt_fn *encrypt_ = nullptr;
  decrypt_fn *decrypt_ = nullptr;
  size_t ctxsize_ = 0;
};

// Repeatable test bytes. With seed 1, byte 0 is 7, byte 1 is 138 and byte 256 is 8; without the i
// >> 8 term the sequence would repeat every 256 bytes.
std::vector<unsigned char> pattern(size_t length, unsigned seed) {
  std::vector<unsigned char> bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>((i * 131u + seed * 7u + (i >> 8)) & 0xff);
  return bytes;
}

TEST_F(AesPlugin, MatchesThePublishedVectorForOneAndTwoRounds) {
  std::vector<unsigned char> context = keyed(kVectorKey);
  unsigned char block[16];
  memcpy(block, kVectorPlain, 16);
  ASSERT_EQ(encrypt_(block, context.data(), 1, 16), 0);
  EXPECT_EQ(memcmp(block, kVectorCipher, 16), 0);
  ASSERT_EQ(decrypt_(block, context.data(), 1, 16), 0);
  EXPECT_EQ(memcmp(block, kVectorPlain, 16), 0);

  // Two rounds are two applications: the vector's ciphertext enciphered once
  // more, which one round applied to it must reproduce.
  unsigned char twice[16];
  memcpy(twice, kVectorCipher, 16);
  ASSERT_EQ(encrypt_(twice, context.data(), 1, 16), 0);
  memcpy(block, kVectorPlain, 16);
  ASSERT_EQ(encrypt_(block, context.data(), 2, 16), 0);
  EXPECT_EQ(memcmp(block, twice, 16), 0);
  ASSERT_EQ(decrypt_(block, context.data(), 2, 16), 0);
  EXPECT_EQ(memcmp(block, kVectorPlain, 16), 0);
}

TEST_F(AesPlugin, UppercaseDigitsGiveTheSameKey) {
  std::string upper = kVectorKey;
  // Digits pass through toupper unchanged, so just a to f differ from the original text. The
  // context's layout is the plug-in's own, so equality of the keys is shown by the ciphertext.
  for (char &c : upper) c = static_cast<char>(toupper(c));
  std::vector<unsigned char> context = keyed(upper);
  unsigned char block[16];
  memcpy(block, kVectorPlain, 16);
  ASSERT_EQ(encrypt_(block, context.data(), 1, 16), 0);
  EXPECT_EQ(memcmp(block, kVectorCipher, 16), 0);
}

TEST_F(AesPlugin, RefusesKeyTextThatIsNotSixtyFourHexDigits) {
  const std::string good = kVectorKey;
  // The first four texts have the wrong length: 0, 63, 32 and 65 characters. The other four are 64
  // characters long, so a length check alone would let them through; the wrong character sits at
  // the end, at the start or just before the last digit.
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 63),
      good.substr(0, 32),
      good + "0",
      good.substr(0, 63) + "g",
      "x" + good.substr(1),
      good.substr(0, 62) + " 0",
      good.substr(0, 63) + "\n",
  };
  for (const std::string &text : bad) {
    int32_t result = 0;
    std::vector<unsigned char> context = keyed(text, &result);
    EXPECT_NE(result, 0) << '"' << text << '"';
    // A refused key leaves the context unusable, so nothing is enciphered
    // under a half-parsed key.
    unsigned char block[16];
    memcpy(block, kVectorPlain, 16);
    EXPECT_NE(encrypt_(block, context.data(), 1, 16), 0);
    EXPECT_EQ(memcmp(block, kVectorPlain, 16), 0);
  }
}

TEST_F(AesPlugin, EveryRunOfWholeBlocksDeciphersByItself) {
  std::vector<unsigned char> context = keyed(kVectorKey);
  for (int rounds = 1; rounds <= 10; ++rounds) {
    // 300 blocks, 4800 bytes, with the round count as the seed so that each pass has its own plain
    // text.
    const std::vector<unsigned char> plain = pattern(16 * 300, rounds);
    std::vector<unsigned char> whole = plain;
    ASSERT_EQ(encrypt_(whole.data(), context.data(), rounds,
                       static_cast<int32_t>(whole.size())), 0);
    ASSERT_NE(whole, plain);
    // Enciphered block by block it comes out the same as in one call.
    std::vector<unsigned char> single = plain;
    for (size_t at = 0; at < single.size(); at += 16)
      ASSERT_EQ(encrypt_(single.data() + at, context.data(), rounds, 16), 0);
    EXPECT_EQ(single, whole) << "rounds " << rounds;
    // Overlapping runs, deciphered separately, each give their own plain
    // bytes; the shared block comes out the same in both.
    std::vector<unsigned char> first(whole.begin(), whole.begin() + 16 * 257);
    // The first run holds blocks 0 to 256 and this one blocks 256 to 299, so block 256, at byte
    // 4096, is in both. The second run starts in mid-stream and must not need anything from the
    // blocks before it.
    std::vector<unsigned char> second(whole.begin() + 16 * 256, whole.end());
    ASSERT_EQ(decrypt_(first.data(), context.data(), rounds,
                       static_cast<int32_t>(first.size())), 0);
    ASSERT_EQ(decrypt_(second.data(), context.data(), rounds,
                       static_cast<int32_t>(second.size())), 0);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), plain.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), plain.begin() + 16 * 256));
    // Different round counts give different ciphertext.
    if (rounds > 1) {
      std::vector<unsigned char> fewer = plain;
      ASSERT_EQ(encrypt_(fewer.data(), context.data(), rounds - 1, 16 * 300), 0);
      EXPECT_NE(fewer, whole);
    }
  }
}

TEST_F(AesPlugin, EqualPlainBlocksGiveEqualCipherBlocks) {
  // What the format implies and the README says: no chaining, patterns show.
  std::vector<unsigned char> context = keyed(kVectorKey);
  // Four identical blocks in one call; each later one is compared with the first.
  std::vector<unsigned char> buffer(64, 0x5a);
  ASSERT_EQ(encrypt_(buffer.data(), context.data(), 3, 64), 0);
  for (size_t at = 16; at < 64; at += 16)
    EXPECT_EQ(memcmp(buffer.data(), buffer.data() + at, 16), 0);
}

TEST_F(AesPlugin, ContextsWithDifferentKeysStayApart) {
  std::string otherkey = kVectorKey;
  // Changes the last digit from f to e, so the last key byte goes from 0x1f to 0x1e and the keys
  // differ in a single bit.
  otherkey[63] = 'e';
  std::vector<unsigned char> one = keyed(kVectorKey);
  std::vector<unsigned char> two = keyed(otherkey);
  const std::vector<unsigned char> plain = pattern(64, 1);
  std::vector<unsigned char> underone = plain, undertwo = plain;
  // Interleaved calls: each context must use its own key every time.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<unsigned char> a = plain, b = plain;
    ASSERT_EQ(encrypt_(a.data(), one.data(), 1, 64), 0);
    ASSERT_EQ(encrypt_(b.data(), two.data(), 1, 64), 0);
    // The first pass keeps both results; the second must reproduce them although the other context
    // was used in between.
    if (pass == 0) {
      underone = a;
      undertwo = b;
    } else {
      EXPECT_EQ(a, underone);
      EXPECT_EQ(b, undertwo);
    }
  }
  EXPECT_NE(underone, undertwo);
  ASSERT_EQ(decrypt_(undertwo.data(), two.data(), 1, 64), 0);
  EXPECT_EQ(undertwo, plain);
}

TEST_F(AesPlugin, RefusesBadCallsAndLeavesTheBufferAlone) {
  std::vector<unsigned char> context = keyed(kVectorKey);
  std::vector<unsigned char> zeros(ctxsize_, 0);
  // Each case has one thing wrong. Rounds 0 and 11 lie just outside the 1 to 10 that the block-run
  // test uses with success.
  struct Case {
    const char *what;
    unsigned char *ctx;
    int32_t rounds;
    int32_t len;
  } cases[] = {
      {"length not whole blocks", context.data(), 1, 15},
      {"length 17", context.data(), 1, 17},
      {"negative length", context.data(), 1, -16},
      {"zero rounds", context.data(), 0, 16},
      {"negative rounds", context.data(), -1, 16},
      {"eleven rounds", context.data(), 11, 16},
      {"context never keyed", zeros.data(), 1, 16},
  };
  for (const Case &c : cases) {
    for (bool forward : {true, false}) {
      // 32 bytes, so even the length 17 case stays inside the buffer.
      std::vector<unsigned char> buffer = pattern(32, 9);
      const std::vector<unsigned char> before = buffer;
      int32_t result = forward ? encrypt_(buffer.data(), c.ctx, c.rounds, c.len)
                               : decrypt_(buffer.data(), c.ctx, c.rounds, c.len);
      EXPECT_NE(result, 0) << c.what;
      EXPECT_EQ(buffer, before) << c.what;
    }
  }
  // Length 0 is a valid, empty run.
  EXPECT_EQ(encrypt_(nullptr, context.data(), 1, 0), 0);
  EXPECT_EQ(decrypt_(nullptr, context.data(), 1, 0), 0);
}

}  // namespace
