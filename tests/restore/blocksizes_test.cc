// Restores through the built unvault with the testcipherN.dll plug-ins: the
// entries are enciphered here by the same plug-in, loaded in-process.
#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/blocksizes.h"
#include "tests/support/testutil.h"
#include "tests/support/entrybuilder.h"

using entrybuilder::entry;
using testutil::listtree;
using testutil::readfile;
using testutil::writefile;

namespace {

// Runs the built unvault as a child process on entries made here, and checks its exit status, its
// output and the restored tree. A plugin object loads and keys the cipher in this process,
// entrybuilder uses it to encipher entries into a scratch directory, and a run object starts
// unvault with the same plug-in, key text and round count. The two sides must agree on all three
// for the entries to be readable.
const char keytext[] = "00112233445566778899aabbccddeeff";
const int rounds = 3;

// One plug-in, loaded and keyed for enciphering.
struct plugin {
  // Non-null encrypt is the sign of a usable object. A constructor can't stop the test itself, so
  // each test asserts on this pointer before building entries.
  void *module = nullptr;
  encrypt_fn *encrypt = nullptr;
  int16_t blocksize = 0, keylen = 0, ctxsize = 0;
  std::vector<unsigned char> ctx;
  std::string path;

  explicit plugin(int size) {
    path = std::string(VAULT_PLUGIN_DIR) + "/testcipher" + std::to_string(size) + ".dll";
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
      return;
    }
    auto init = (initcrypt_fn *)dlsym(module, "initcrypt");
    auto set = (setkey_fn *)dlsym(module, "setkey");
    encrypt = (encrypt_fn *)dlsym(module, "encrypt");
    if (init == nullptr || set == nullptr || encrypt == nullptr) {
      ADD_FAILURE() << "missing entry points in " << path;
      // Cleared because encrypt may have been found while another entry point was missing.
      encrypt = nullptr;
      return;
    }
    EXPECT_EQ(0, init(&blocksize, &keylen, &ctxsize));
    EXPECT_EQ(size, blocksize);
    // At least one byte, so data() points to real storage even if the plug-in reports a context
    // size of 0.
    ctx.assign((size_t)std::max<int16_t>(ctxsize, 1), 0);
    std::string key = keytext;
    EXPECT_EQ(0, set(&key[0], ctx.data()));
  }
  ~plugin() {
    if (module != nullptr) dlclose(module);
  }
  // The result refers to this object's context, so the plugin must outlive its use.
  entrybuilder::cipher cipher() { return {encrypt, ctx.data(), rounds, blocksize}; }
};

struct run {
  // Declared first because members are initialised in order and the paths below call
  // scratch.sub().
  testutil::ScratchDir scratch;
  std::string crypted = scratch.sub("crypted");
  std::string decoded = scratch.sub("decoded");
  std::string keyfile = scratch.sub("key");
  std::string log = scratch.sub("log");
  run() {
    testutil::makedirs(crypted);
    testutil::makedirs(decoded);
    writefile(keyfile, std::string(keytext) + "\n");
  }
  testutil::RunResult unvault(const plugin &p) {
    testutil::RunOptions options;
    // Names the log file that the decrypt-run test reads back after the child has ended.
    options.env.push_back("VAULTTEST_LOG=" + log);
    return testutil::run(std::string(VAULT_BIN_DIR) + "/unvault",
                         {p.path, keyfile, std::to_string(rounds), crypted, decoded}, options);
  }
};

}  // namespace

class UnvaultRestore : public testing::TestWithParam<int> {};

TEST_P(UnvaultRestore, SmallTreeByteForByte) {
  plugin p(GetParam());
  ASSERT_NE(nullptr, p.encrypt);
  run r;
  // The parents dir\a and dir\a\b have no entries of their own and must still appear. "..x" starts
  // with two dots but is an ordinary name, while "..\outside" climbs out of the target.
  std::vector<std::pair<std::string, entry>> entries = {
      {".1", entrybuilder::directory("dir")},
      {".2", entrybuilder::file("dir\\one.txt", entrybuilder::pattern(5000, 21))},
      {".3", entrybuilder::file("dir\\a\\b\\two.bin", entrybuilder::pattern(8193, 22))},
      {".4", entrybuilder::file("empty", "")},
      {".5", entrybuilder::file("..x", entrybuilder::pattern(4096, 23))},
      {".6", entrybuilder::file("..\\outside", "no")},
  };
  for (auto &[found, e] : entries) {
    writefile(r.crypted + "/" + found, entrybuilder::build(p.cipher(), e));
  }
  testutil::RunResult result = r.unvault(p);
  EXPECT_EQ(2, result.status);  // the unsafe path is not restored
  EXPECT_EQ("", result.errors);
  // Lines are compared sorted, so the order in which entries are restored doesn't matter.
  EXPECT_EQ((std::vector<std::string>{
                "Restoring directory dir ... ",
                "Restoring file ..x ... done.",
                "Restoring file dir\\a\\b\\two.bin ... done.",
                "Restoring file dir\\one.txt ... done.",
                "Restoring file empty ... done.",
                "Skipping unsafe path ..\\outside",
            }),
            testutil::sortedlines(result.output));
  EXPECT_EQ((std::vector<std::string>{"..x", "dir/", "dir/a/", "dir/a/b/", "dir/a/b/two.bin",
                                      "dir/one.txt", "empty"}),
            listtree(r.decoded));
  for (auto &[found, e] : entries) {
    // The match needs the backslash, so "..x" is still compared. Directories have no bytes to
    // compare.
    if (e.status.attrFile & FILE_DIRECTORY || e.name.rfind("..\\", 0) == 0) continue;
    std::string rel = e.name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    EXPECT_EQ(e.data, readfile(r.decoded + "/" + rel)) << rel;
  }
  // One step up from decoded is the scratch directory itself, where an escaped file would land.
  EXPECT_FALSE(testutil::exists(r.scratch.sub("outside")));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, UnvaultRestore,
                         testing::ValuesIn(testblocksizes));

// Block size 12 and a 5000-byte file: one run for each header block, then
// the two chunks, the second starting with the block that straddles 4096.
TEST(Unvault, DecryptRunsForBlockSizeTwelve) {
  plugin p(12);
  ASSERT_NE(nullptr, p.encrypt);
  run r;
  std::string plain = entrybuilder::pattern(5000, 31);
  writefile(r.crypted + "/.e", entrybuilder::build(p.cipher(), entrybuilder::file("f", plain)));
  testutil::RunResult result = r.unvault(p);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("Restoring file f ... done.\n", result.output);
  EXPECT_EQ(plain, readfile(r.decoded + "/f"));
  std::string log = readfile(r.log);
  std::string decrypts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Keeps just the decrypt lines, in the order they were logged.
    if (line.rfind("decrypt ", 0) == 0) decrypts += line + "\n";
  }
  // Each line gives a length and the 3 rounds. 5000 bytes fill 417 blocks, 5004 bytes. The first
  // chunk needs 342 blocks to cover 4096 bytes, hence 4104; the second starts again at block 341,
  // byte 4092, and 5004 - 4092 = 912.
  EXPECT_EQ("decrypt 264 3\ndecrypt 24 3\ndecrypt 4104 3\ndecrypt 912 3\n", decrypts);
}
