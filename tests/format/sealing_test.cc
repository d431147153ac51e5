// The manifest's primitives against published test vectors: HKDF-SHA-256
// (RFC 5869, cases 1 to 3) and AES-256-GCM (the published GCM
// AES-256 test cases 13, 14 and 16), through the same wrappers the manifest
// uses; and a GCM tag that refuses a changed byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/sealing.h"

namespace {

// Reads two digits at a time, so "3cb2" gives 0x3c, 0xb2. Testing i + 1 rather than size() - 1
// keeps the empty string from wrapping around, and drops an unpaired last digit.
std::vector<unsigned char> hex(const std::string &text) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Gives count consecutive byte values starting at from: run(0xf0, 10) is 0xf0 to 0xf9. run(0xb0,
// 80) ends exactly at 0xff; a longer run would wrap to 0x00 through the cast.
std::vector<unsigned char> run(unsigned char from, size_t count) {
  std::vector<unsigned char> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(from + i);
  return bytes;
}

// The inputs are raw bytes but okm is hex text, and its length also decides how much output is
// requested: 84 digits in case 1 ask for 42 bytes.
struct HkdfCase {
  const char *name;
  std::vector<unsigned char> ikm, salt, info;
  std::string okm;
};

TEST(Sealing, HkdfSha256MatchesRfc5869) {
  // Case 2 asks for 82 bytes, which takes three 32-byte SHA-256 blocks with the last one cut
  // short. Case 3 has empty salt and info, so data() may be null there, with a length of 0.
  const std::vector<HkdfCase> cases = {
      {"case 1", std::vector<unsigned char>(22, 0x0b), run(0x00, 13), run(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
       "34007208d5b887185865"},
      {"case 2", run(0x00, 80), run(0x60, 80), run(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::vector<unsigned char>(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
       "9d201395faa4b61a96c8"},
  };
  for (const HkdfCase &c : cases) {
    const std::vector<unsigned char> expected = hex(c.okm);
    std::vector<unsigned char> out(expected.size());
    ASSERT_EQ(hkdfsha256(c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(),
                         c.info.data(), c.info.size(), out.data(), out.size()),
              0)
        << c.name;
    EXPECT_EQ(out, expected) << c.name;
  }
}

// Every field but name is hex. The key must be 64 digits (32 bytes) and the iv 24 digits (12
// bytes), because aeadcreate and aeadseal receive them as bare pointers without a length.
struct GcmCase {
  const char *name;
  std::string key, iv, plain, aad, cipher, tag;
};

TEST(Sealing, Aes256GcmMatchesTheGcmTestCases) {
  // The cases grow in shape: no text at all, so only the tag is checked; one full 16-byte block;
  // then 60 bytes, whose last block holds just 12, with 20 bytes of associated data.
  const std::vector<GcmCase> cases = {
      {"test case 13", std::string(64, '0'), std::string(24, '0'), "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"test case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"test case 16",
       "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const GcmCase &c : cases) {
    const std::vector<unsigned char> key = hex(c.key), iv = hex(c.iv), plain = hex(c.plain),
                                     aad = hex(c.aad), cipher = hex(c.cipher),
                                     tag = hex(c.tag);
    aeadstate *aead = NULL;
    ASSERT_EQ(aeadcreate(&aead, key.data()), 0);
    // GCM ciphertext is as long as its plaintext, and the tag goes to a separate buffer, so no
    // extra room is needed here.
    std::vector<unsigned char> out(plain.size());
    unsigned char made[AEADTAGSIZE];
    ASSERT_EQ(aeadseal(aead, iv.data(), aad.data(), aad.size(), plain.data(), plain.size(),
                       out.data(), made),
              0)
        << c.name;
    EXPECT_EQ(out, cipher) << c.name;
    EXPECT_EQ(std::vector<unsigned char>(made, made + AEADTAGSIZE), tag) << c.name;

    // Opening starts from the published cipher and tag, not from out and made, so a matching
    // mistake in sealing and opening cannot hide itself.
    std::vector<unsigned char> back(cipher.size());
    EXPECT_EQ(aeadopen(aead, iv.data(), aad.data(), aad.size(), cipher.data(), cipher.size(),
                       back.data(), tag.data()),
              0)
        << c.name;
    EXPECT_EQ(back, plain) << c.name;

    // Any changed byte, of the text, the associated data or the tag, fails.
    std::vector<unsigned char> badtag = tag;
    // Changing one bit of the last byte (0x8b becomes 0x8a in case 13) also catches a comparison
    // that stops before the end of the tag.
    badtag[AEADTAGSIZE - 1] ^= 1;
    EXPECT_NE(aeadopen(aead, iv.data(), aad.data(), aad.size(), cipher.data(), cipher.size(),
                       back.data(), badtag.data()),
              0)
        << c.name;
    // Test case 13 has no ciphertext, and indexing an empty vector would be undefined.
    if (!cipher.empty()) {
      std::vector<unsigned char> badcipher = cipher;
      badcipher[0] ^= 0x80;
      EXPECT_NE(aeadopen(aead, iv.data(), aad.data(), aad.size(), badcipher.data(),
                         badcipher.size(), back.data(), tag.data()),
                0)
          << c.name;
    }
    // Only test case 16 carries associated data; back() on an empty vector would be undefined.
    if (!aad.empty()) {
      std::vector<unsigned char> badaad = aad;
      badaad.back() ^= 1;
      EXPECT_NE(aeadopen(aead, iv.data(), badaad.data(), badaad.size(), cipher.data(),
                         cipher.size(), back.data(), tag.data()),
                0)
          << c.name;
    }
    aeadfree(aead);
  }
}

// HMAC-SHA-256 through the tag context: RFC 4231's test cases 1 and 2,
// the context restarted by macbegin under the same key, and a copy.
TEST(Sealing, HmacSha256MatchesRfc4231AndRestarts) {
  struct MacCase {
    std::vector<unsigned char> key;
    std::string data, mac;
  };
  const std::vector<MacCase> cases = {
      {std::vector<unsigned char>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const MacCase &c : cases) {
    macstate *mac = NULL;
    ASSERT_EQ(macopen(&mac, c.key.data(), c.key.size()), 0);
    unsigned char out[32];
    for (int round = 0; round < 2; ++round) {
      // The second round restarts the same context: the same result.
      ASSERT_EQ(macbegin(mac), 0);
      // The message is fed in two pieces, "Hi " and "There" in the first case, to show that the
      // split does not affect the result. Data must hold at least 3 bytes, or the size() - 3 below
      // wraps around.
      ASSERT_EQ(macupdate(mac, c.data.data(), 3), 0);
      ASSERT_EQ(macupdate(mac, c.data.data() + 3, c.data.size() - 3), 0);
      ASSERT_EQ(macfinal(mac, out, 32), 0);
      EXPECT_EQ(std::vector<unsigned char>(out, out + 32), hex(c.mac)) << round;
    }
    macstate *copy = NULL;
    // The copy is taken after macfinal, so it needs its own macbegin. No key is passed again: a
    // correct result shows that the copy carries it.
    ASSERT_EQ(macdup(&copy, mac), 0);
    ASSERT_EQ(macbegin(copy), 0);
    ASSERT_EQ(macupdate(copy, c.data.data(), c.data.size()), 0);
    // Bytes 16 to 31 of out may still hold the previous full result, so only the first half is
    // compared.
    ASSERT_EQ(macfinal(copy, out, 16), 0);  // the first 16 bytes only
    const std::vector<unsigned char> expected = hex(c.mac);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 16),
              std::vector<unsigned char>(expected.begin(), expected.begin() + 16));
    macclose(copy);
    macclose(mac);
  }
}

}  // namespace
