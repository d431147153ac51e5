// Plug-ins that misbehave: data runs that report failure, header blocks that
// fail, sizes the restore cannot work with, a key that is refused, and
// headers that decipher to noise. Every run ends cleanly with its messages.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/support/testutil.h"

using namespace faults;
using testutil::listtree;
using testutil::readfile;

namespace {

struct smalltree : vault {
  const std::string big = pattern(2 * 4096 + 7, 31);
  const std::string small = pattern(20, 32);
  smalltree() {
    put("big.bin", big);
    put("dir/small.txt", small);
  }
  void expectentriesuntouched(const std::map<std::string, std::string> &entries) {
    EXPECT_EQ(snapshot(crypted), entries);
    for (const auto &[name, bytes] : entries) {
      EXPECT_EQ(stateof(crypted + "/" + name).mtime, entrytime()) << name;
    }
  }
};

std::vector<std::string> loglines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

TEST(MisbehavingPlugin, FailedDataRunsDoNotStopTheCopy) {
  smalltree v;
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  // datafail deciphers like testcipher but reports failure for every run
  // that is not a header block: the copy takes the runs as deciphered.
  const std::string log = v.scratch.sub("calls.log");
  testutil::RunResult r = v.restore(plugin("datafail"), v.crypted, v.decoded, "-",
                                    {"VAULTTEST_LOG=" + log});
  EXPECT_EQ(r.status, 0) << r.errors;
  expectreport(r.output, {"Restoring file big.bin ... done.\n",
                          "Restoring directory dir ... \n",
                          "Restoring file dir\\small.txt ... done.\n"});
  EXPECT_EQ(readfile(v.hostpath("big.bin")), v.big);
  EXPECT_EQ(readfile(v.hostpath("dir/small.txt")), v.small);
  EXPECT_EQ(stateof(v.hostpath("big.bin")).mtime, recordedtime());

  // The failing runs were made: the three chunks of big.bin (4096, 4096 and
  // one block for its last 7 bytes). small.txt's one run of two blocks has
  // an info block's length, which datafail lets pass.
  std::vector<std::string> calls = loglines(log);
  auto count = [&](const std::string &call) {
    return std::count(calls.begin(), calls.end(), call);
  };
  EXPECT_EQ(count("decrypt 4096 3"), 2);
  EXPECT_EQ(count("decrypt 16 3"), 1);  // the last 7 bytes of big.bin
  // Three info blocks and the 20 bytes of small.txt as two blocks.
  EXPECT_EQ(count("decrypt 32 3"), 4);
}

TEST(MisbehavingPlugin, FailedHeadersSkipEveryEntrySilently) {
  smalltree v;
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  const auto entries = snapshot(v.crypted);
  testutil::RunResult r = v.restore(plugin("headerfail"));
  EXPECT_EQ(r.status, 3) << r.errors;
  // Not one entry: the run says so, and why that may be.
  EXPECT_EQ(r.output, "No crypted entry could be deciphered in " + v.crypted +
                          ": check the cipher, the key and the rounds.\n");
  EXPECT_TRUE(listtree(v.decoded).empty());
  v.expectentriesuntouched(entries);
}

TEST(MisbehavingPlugin, RefusedPluginOrKeyEndsTheRunBeforeTheWalk) {
  struct refusal {
    const char *name;
    const char *message;  // printed with the cipher or key argument
    bool keyed;           // whether the message names the key file
  };
  const std::vector<refusal> refusals = {
      {"bigblock", "\nCan't mount cipher %s\n", false},   // block size 16384
      {"negsize", "\nCan't mount cipher %s\n", false},    // context size -32
      {"keyrefuse", "\nWrong key was specified %s\n", true},
  };
  for (const refusal &c : refusals) {
    SCOPED_TRACE(c.name);
    smalltree v;
    ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
    const auto entries = snapshot(v.crypted);
    const std::string cipher = plugin(c.name);
    testutil::RunResult r = v.restore(cipher);
    std::string message = c.message;
    message.replace(message.find("%s"), 2, c.keyed ? v.key : cipher);
    EXPECT_EQ(r.output, message + usage());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(listtree(v.decoded).empty());
    v.expectentriesuntouched(entries);
  }
}

TEST(MisbehavingPlugin, HeadersDecipheredToNoiseWriteNothingOutsideTheTree) {
  // Under a key that differs in one byte the headers decipher to partial
  // noise: names and sizes come out garbled and entries restore, or fail,
  // under meaningless names. Nothing may land outside the decoded data
  // directory and the run must end cleanly.
  vault v;
  for (unsigned i = 0; i < 40; ++i) {
    v.put("f" + std::to_string(i), pattern(100 + 97 * i, i));
  }
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  testutil::writefile(v.key, "00112233445566778899aabbccddeefe\n");
  const std::string outside = v.scratch.sub("outside");
  testutil::makedirs(outside);
  const std::string decoded = outside + "/decoded";
  testutil::makedirs(decoded);
  const std::vector<std::string> sourcebefore = listtree(v.source);
  const std::vector<std::string> entriesbefore = listing(v.crypted);

  testutil::RunResult r = v.restore(plugin("testcipher"), v.crypted, decoded);
  EXPECT_EQ(r.status, 2) << r.errors;
  EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
  // The manifest does not open with the other key, and says so once; the
  // garbled entries are restored unchecked.
  EXPECT_EQ(r.errors, "unvault: vault.manifest in " + v.crypted +
                          " does not open with this key (another vault's, or changed); the "
                          "entries were restored unchecked\n");
  // Garbled headers must get through, or this proves nothing.
  EXPECT_NE(r.output.find("Restoring "), std::string::npos);
  std::vector<std::string> around = listtree(outside);
  EXPECT_TRUE(std::all_of(around.begin(), around.end(), [](const std::string &p) {
    return p.rfind("decoded/", 0) == 0;
  })) << "written beside the decoded data directory";
  EXPECT_EQ(listtree(v.source), sourcebefore);
  std::vector<std::string> entriesafter = listing(v.crypted);
  std::sort(entriesafter.begin(), entriesafter.end());
  std::vector<std::string> sortedbefore = entriesbefore;
  std::sort(sortedbefore.begin(), sortedbefore.end());
  EXPECT_EQ(entriesafter, sortedbefore);
}

}  // namespace
