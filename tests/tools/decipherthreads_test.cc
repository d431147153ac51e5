// unvault with plug-ins of both contracts: a tree of many small files and
// a few large ones (many batches; read ahead whole or copied by the
// parallel walk) packed under each and restored, by both walks (the
// "serial." registration runs the serial one). Every file comes back whole
// and the same; the restore makes the same decrypt runs under a plug-in of
// contract version 2 as under one of version 1; and the version 2 plug-in
// is keyed once more for each further thread that deciphers, while the
// version 1 plug-in is keyed once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os2/doscalls.h"
#include "tests/support/testutil.h"

namespace {

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::linesof;

const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const char kTestKey[] = "0123456789abcdef00112233445566ff\n";
const char kAesKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

std::string plugin(const std::string &name) {
  return std::string(VAULT_PLUGIN_DIR) + "/" + name + ".dll";
}

struct treefile {
  std::string relative;
  std::string bytes;
};

std::string randombytes(std::mt19937 &rng, size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Hundreds of small files in a few directories, and large ones: above the
// parallel walk's read-ahead (copied in batches), below it but of several
// batches, and one that ends inside a block and a chunk.
std::vector<treefile> maketree() {
  std::mt19937 rng(7031);
  std::vector<treefile> files;
  for (int i = 0; i < 360; ++i) {
    files.push_back({"d" + std::to_string(i % 6) + "/f" + std::to_string(i),
                     randombytes(rng, rng() % 20000)});
  }
  files.push_back({"large/a", randombytes(rng, 3 * 1024 * 1024 + 5)});
  files.push_back({"large/b", randombytes(rng, 700 * 1024 + 3)});
  files.push_back({"large/c", randombytes(rng, 5 * 1024 * 1024 + 12345)});
  return files;
}

// The processors the run may use, as unvault counts them.
ULONG usableprocessors() {
  ULONG usable = 1;
  if (DosQuerySysInfo(QSV_USABLEPROCESSORS, QSV_USABLEPROCESSORS, &usable, sizeof usable) !=
      NO_ERROR)
    return 1;
  return usable;
}

struct restored {
  RunResult run;
  std::vector<std::string> decrypts;  // the log's decrypt lines, sorted
  size_t setkeys = 0;                 // the log's setkey lines
};

// Packs the tree under the plug-in and restores it; the restore's calls of
// a test plug-in are logged.
restored packandrestore(const std::vector<treefile> &files, const std::string &name,
                        const std::string &key, const std::string &rounds) {
  ScratchDir s;
  for (const treefile &f : files) {
    testutil::makedirs(s.sub("source/" + f.relative.substr(0, f.relative.find('/'))));
    testutil::writefile(s.sub("source/" + f.relative), f.bytes);
  }
  testutil::writefile(s.sub("key"), key);
  RunResult pack = testutil::run(kVaultpack, {plugin(name), s.sub("key"), rounds,
                                              s.sub("source"), s.sub("crypted")});
  EXPECT_EQ(pack.status, 0) << pack.output << pack.errors;
  testutil::makedirs(s.sub("restored"));
  testutil::RunOptions options;
  options.env.push_back("VAULTTEST_LOG=" + s.sub("log"));
  restored r;
  r.run = testutil::run(kUnvault, {plugin(name), s.sub("key"), rounds, s.sub("crypted"),
                                   s.sub("restored")},
                        options);
  EXPECT_EQ(r.run.status, 0) << r.run.output << r.run.errors;
  EXPECT_EQ(testutil::listtree(s.sub("restored")), testutil::listtree(s.sub("source")));
  for (const treefile &f : files) {
    if (!testutil::exists(s.sub("restored/" + f.relative))) {
      ADD_FAILURE() << "not restored: " << f.relative;
      continue;
    }
    EXPECT_TRUE(testutil::readfile(s.sub("restored/" + f.relative)) == f.bytes) << f.relative;
  }
  if (testutil::exists(s.sub("log"))) {
    for (const std::string &line : linesof(testutil::readfile(s.sub("log")))) {
      if (line.rfind("decrypt ", 0) == 0) r.decrypts.push_back(line);
      if (line.rfind("setkey ", 0) == 0) ++r.setkeys;
    }
  }
  std::sort(r.decrypts.begin(), r.decrypts.end());
  return r;
}

}  // namespace

TEST(DecipherThreads, BothContractsRestoreTheSameTreeWithTheSameRuns) {
  const std::vector<treefile> files = maketree();
  const ULONG usable = usableprocessors();
  // Block size 16 divides the chunk size; 12 makes neighbouring chunks and
  // batches share a block.
  const struct {
    const char *one, *two;
  } pairs[] = {{"testcipher", "testcipher2"}, {"testcipher12", "testcipher2b12"}};
  for (const auto &pair : pairs) {
    SCOPED_TRACE(std::string(pair.one) + " and " + pair.two);
    restored one = packandrestore(files, pair.one, kTestKey, "7");
    restored two = packandrestore(files, pair.two, kTestKey, "7");
    EXPECT_EQ(one.setkeys, 1u);
    if (usable > 1) {
      EXPECT_GT(two.setkeys, 1u) << "no spare context was keyed";
    } else {
      EXPECT_EQ(two.setkeys, 1u);
    }
    ASSERT_FALSE(one.decrypts.empty());
    EXPECT_TRUE(one.decrypts == two.decrypts) << "other decrypt runs: " << one.decrypts.size()
                                              << " against " << two.decrypts.size();
  }
}

TEST(DecipherThreads, AesRestoresTheTreeAtTenRounds) {
  packandrestore(maketree(), "aes", kAesKey, "10");
}
