// unvault against the manifest for a large file (one copied in batches of
// 64 chunks, its pieces checked on several threads), through the built
// programs: a changed byte in the header, in the piece a batch boundary
// cuts on either side of it, in the block two batches share, at a piece
// boundary and in the last piece; the entry cut at a batch boundary, a
// piece boundary, inside a batch and by one byte; bytes added. Each under
// block sizes 1 (the batches lie end to end) and 7 and 12 (neighbouring
// batches share a block), with plug-ins of one context and of several:
// the file is not restored, the entry is named once with the failure a
// check of its bytes in order finds first, and the status is 2. The same
// tests run again with the serial walk, which copies the file in one
// thread: both give the same verdicts.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::linesof;
using testutil::seededbytes;

namespace {

const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";

const uint64_t kPiece = 65536;
const uint64_t kBatch = 64 * 4096;

struct Cipher {
  const char *name;
  uint64_t blocksize;
  const char *key;
};
// identity leaves the header plain (a changed header byte still
// deciphers, only the tags tell); testcipher7 has one context and a block
// that does not divide the chunk size; testcipher2b12 and aes have
// independent contexts (helpers decipher beside the caller), the first with
// such a block too.
const Cipher kCiphers[] = {
    {"identity", 1, "0123456789abcdef0123456789abcdef\n"},
    {"testcipher7", 7, "0123456789abcdef0123456789abcdef\n"},
    {"testcipher2b12", 12, "0123456789abcdef0123456789abcdef\n"},
    {"aes", 16, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"},
};

std::string plugin(const char *name) { return std::string(VAULT_PLUGIN_DIR "/") + name + ".dll"; }

uint64_t sizeof_(const std::string &path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return (uint64_t)st.st_size;
}

// A vault of one directory and one large file.
struct Vault {
  ScratchDir s;
  const Cipher *cipher = nullptr;
  std::string crypt;
  std::string plain;   // the large file's bytes
  std::string entry;   // its stored name
  uint64_t header = 0;  // the large file's header's size
  uint64_t stored = 0;  // the large file's entry size
};

void makevault(Vault *v, const Cipher &c, size_t size) {
  v->cipher = &c;
  testutil::writefile(v->s.sub("key"), c.key);
  testutil::makedirs(v->s.sub("source/d"));
  v->plain = seededbytes(size, 11);
  testutil::writefile(v->s.sub("source/big.bin"), v->plain);
  v->crypt = v->s.sub("crypt");
  RunResult r = testutil::run(kVaultpack, {plugin(c.name), v->s.sub("key"), "1",
                                           v->s.sub("source"), v->crypt});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  std::map<uint64_t, std::string> bysize;
  for (const std::string &name : testutil::listdir(v->crypt))
    if (!name.empty() && name[0] == '.') bysize[sizeof_(v->crypt + "/" + name)] = name;
  ASSERT_EQ(bysize.size(), 2u);
  v->entry = bysize.rbegin()->second;
  v->stored = bysize.rbegin()->first;
  // The header: what the entry holds before the data's blocks.
  const uint64_t data = (size + c.blocksize - 1) / c.blocksize * c.blocksize;
  ASSERT_GT(v->stored, data);
  v->header = v->stored - data;
}

// Where batch k's stored bytes begin in the entry, and where its new ones
// do (past the block it shares with batch k - 1).
uint64_t batchat(const Vault &v, uint64_t k) {
  return v.header + k * kBatch / v.cipher->blocksize * v.cipher->blocksize;
}
uint64_t freshat(const Vault &v, uint64_t k) {
  const uint64_t b = v.cipher->blocksize;
  return v.header + (k * kBatch + b - 1) / b * b;
}

void flipbyte(const Vault &v, uint64_t at) {
  std::string bytes = testutil::readfile(v.crypt + "/" + v.entry);
  ASSERT_LT(at, bytes.size());
  bytes[at] ^= 0x20;
  testutil::writefile(v.crypt + "/" + v.entry, bytes);
}

void cutto(const Vault &v, uint64_t size) {
  ASSERT_LT(size, v.stored);
  ASSERT_EQ(0, truncate((v.crypt + "/" + v.entry).c_str(), (off_t)size));
}

void append(const Vault &v, size_t count) {
  testutil::writefile(v.crypt + "/" + v.entry,
                      testutil::readfile(v.crypt + "/" + v.entry) + seededbytes(count, 3));
}

const char *const kMismatch = "does not match vault.manifest";
const char *const kShort = "is shorter than vault.manifest records";
const char *const kLong = "is longer than vault.manifest records";

struct Tamper {
  const char *what;
  std::function<void(const Vault &)> change;
  const char *reason;  // NULL: any line naming the entry (a changed header
                       // may not decipher)
};

const std::vector<Tamper> &tampers() {
  static const std::vector<Tamper> table = {
      {"a byte of the header", [](const Vault &v) { flipbyte(v, 3); }, nullptr},
      {"the header's last byte", [](const Vault &v) { flipbyte(v, v.header - 1); }, nullptr},
      {"the first data byte", [](const Vault &v) { flipbyte(v, v.header); }, kMismatch},
      {"the last byte of the first batch",
       [](const Vault &v) { flipbyte(v, freshat(v, 1) - 1); }, kMismatch},
      {"the first new byte of the second batch",
       [](const Vault &v) { flipbyte(v, freshat(v, 1)); }, kMismatch},
      {"a byte of the block the third batch shares with the second",
       [](const Vault &v) { flipbyte(v, batchat(v, 2)); }, kMismatch},
      {"a byte of the piece the fourth batch boundary cuts, well before it",
       [](const Vault &v) { flipbyte(v, freshat(v, 4) / kPiece * kPiece + 1); }, kMismatch},
      {"the first byte of a piece whole in a batch",
       [](const Vault &v) { flipbyte(v, (freshat(v, 2) / kPiece + 2) * kPiece); }, kMismatch},
      {"the first byte of the last piece",
       [](const Vault &v) { flipbyte(v, (v.stored - 1) / kPiece * kPiece); }, kMismatch},
      {"the last byte", [](const Vault &v) { flipbyte(v, v.stored - 1); }, kMismatch},
      {"the entry cut by one byte", [](const Vault &v) { cutto(v, v.stored - 1); }, kShort},
      {"the entry cut inside a batch",
       [](const Vault &v) { cutto(v, freshat(v, 3) + 1000); }, kShort},
      {"the entry cut at a batch boundary", [](const Vault &v) { cutto(v, freshat(v, 3)); },
       kShort},
      {"the entry cut where a batch's stored bytes begin",
       [](const Vault &v) { cutto(v, batchat(v, 3) + 1); }, kShort},
      {"the entry cut at a piece boundary", [](const Vault &v) { cutto(v, 13 * kPiece); },
       kShort},
      {"the entry cut to its header", [](const Vault &v) { cutto(v, v.header); }, kShort},
      {"a byte added", [](const Vault &v) { append(v, 1); }, kLong},
      {"a piece and more added", [](const Vault &v) { append(v, kPiece + 5); }, kLong},
      // The first failure in the order of the bytes is the one said.
      {"a byte added and one of the middle changed",
       [](const Vault &v) {
         append(v, 1);
         flipbyte(v, freshat(v, 3) + 2);
       },
       kMismatch},
      {"the entry cut by one byte and one of the middle changed",
       [](const Vault &v) {
         cutto(v, v.stored - 1);
         flipbyte(v, freshat(v, 2) - 2);
       },
       kMismatch},
  };
  return table;
}

struct Restore {
  RunResult r;
  std::string decoded;
};

Restore restore(const Vault &v, const std::string &decoded) {
  testutil::makedirs(decoded);
  Restore out;
  out.r = testutil::run(kUnvault, {plugin(v.cipher->name), v.s.sub("key"), "1", v.crypt, decoded});
  out.decoded = decoded;
  return out;
}

// 1.5 MiB and a little: seven batches, the last one short, over pieces
// whose boundaries no batch boundary meets.
const size_t kLargeSize = 1536 * 1024 + 333;

TEST(UnvaultLargeSeal, UntouchedLargeFileRestoresWhole) {
  for (const Cipher &c : kCiphers) {
    SCOPED_TRACE(c.name);
    Vault v;
    ASSERT_NO_FATAL_FAILURE(makevault(&v, c, kLargeSize));
    Restore got = restore(v, v.s.sub("decoded"));
    EXPECT_EQ(got.r.status, 0) << got.r.errors;
    EXPECT_EQ(got.r.errors, "");
    EXPECT_TRUE(testutil::readfile(got.decoded + "/big.bin") == v.plain);
  }
}

TEST(UnvaultLargeSeal, ChangedCutOrLongerLargeEntryIsNotRestored) {
  for (const Cipher &c : kCiphers) {
    for (const Tamper &t : tampers()) {
      SCOPED_TRACE(std::string(c.name) + ": " + t.what);
      Vault v;
      ASSERT_NO_FATAL_FAILURE(makevault(&v, c, kLargeSize));
      ASSERT_NO_FATAL_FAILURE(t.change(v));
      Restore got = restore(v, v.s.sub("decoded"));
      EXPECT_EQ(got.r.status, 2) << got.r.output << got.r.errors;
      // Nothing of the file under any name; the directory is there.
      EXPECT_EQ(testutil::listtree(got.decoded), std::vector<std::string>{"d/"})
          << got.r.output;
      const std::vector<std::string> said = linesof(got.r.errors);
      if (said.size() != 1u) {
        ADD_FAILURE() << "one line naming the entry, not:\n" << got.r.errors;
        continue;
      }
      EXPECT_TRUE(said[0].find("(entry " + v.entry + ") ") != std::string::npos ||
                  said[0].find("unvault: entry " + v.entry + " ") == 0)
          << said[0];
      if (t.reason == nullptr) continue;
      {
        EXPECT_EQ(said[0], "unvault: big.bin (entry " + v.entry + ") " + t.reason +
                               "; not restored")
            << said[0];
      }
      for (const std::string &line : linesof(got.r.output)) {
        if (line.rfind("Restoring file ", 0) == 0) {
          EXPECT_EQ(line, "Restoring file big.bin ... error reading input file");
        }
      }
    }
  }
}

// An entry whose recorded size ends a piece: restored whole, and a byte
// more (right behind the last piece's end) found.
TEST(UnvaultLargeSeal, EntryEndingOnAPieceBoundary) {
  for (const Cipher &c : {kCiphers[0], kCiphers[3]}) {
    SCOPED_TRACE(c.name);
    uint64_t header = 0;
    {
      // The header's size under this plug-in, from a vault of the same
      // shape.
      Vault probe;
      ASSERT_NO_FATAL_FAILURE(makevault(&probe, c, kLargeSize));
      header = probe.header;
    }
    const uint64_t data = 22 * kPiece - header;
    if (data % c.blocksize != 0) continue;  // no file size ends the entry there
    Vault v;
    ASSERT_NO_FATAL_FAILURE(makevault(&v, c, (size_t)data));
    ASSERT_EQ(v.stored, 22 * kPiece);
    Restore got = restore(v, v.s.sub("decoded"));
    EXPECT_EQ(got.r.status, 0) << got.r.errors;
    EXPECT_TRUE(testutil::readfile(got.decoded + "/big.bin") == v.plain);

    append(v, 1);
    Restore longer = restore(v, v.s.sub("longer"));
    EXPECT_EQ(longer.r.status, 2);
    EXPECT_EQ(longer.r.errors,
              "unvault: big.bin (entry " + v.entry + ") " + kLong + "; not restored\n");
    EXPECT_FALSE(testutil::exists(longer.decoded + "/big.bin"));
  }
}

}  // namespace
