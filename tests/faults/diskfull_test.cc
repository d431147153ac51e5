// The disk fills during a copy: a chunk is not written in full. The partial
// file stays as it is, the line ends with the write error, and the walk goes
// on with the next entries.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/support/testutil.h"

using namespace faults;
using testutil::listtree;
using testutil::readfile;

namespace {

const size_t kBigSize = 5 * 4096 + 123;

void expectentriesreset(const std::string &crypted) {
  for (const std::string &name : listing(crypted)) {
    if (!isentryname(name)) continue;
    EXPECT_EQ(stateof(crypted + "/" + name).mtime, resettime()) << name;
  }
}

TEST(FullDisk, FileSizeLimitLeavesNothingOfTheFileThatDidNotFit) {
  vault v;
  const std::string big = pattern(kBigSize, 1);
  const std::string note = pattern(37, 2);
  const std::string mid = pattern(3000, 3);
  v.put("big.bin", big, 0444);
  v.put("note.txt", note);
  v.put("sub/mid.txt", mid);
  v.put("empty", "");
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  placenotlast(v.crypted, largest(v.crypted));
  const auto entries = snapshot(v.crypted);

  // Two chunks fit, the third is cut after 1000 bytes.
  const size_t limit = 2 * 4096 + 1000;
  testutil::RunResult r = v.restore(plugin("testcipher"), v.crypted, v.decoded,
                                    std::to_string(limit));
  EXPECT_EQ(r.status, 2) << r.output << r.errors;
  const std::string failed = "Restoring file big.bin ... error writing to output file " +
                             v.printed("big.bin") + "\n";
  expectreport(r.output,
               {failed, "Restoring file note.txt ... done.\n",
                "Restoring directory sub ... \n",
                "Restoring file sub\\mid.txt ... done.\n",
                "Restoring file empty ... done.\n"},
               failed);

  // Nothing of the file that did not fit stays, under its name or any
  // other.
  EXPECT_FALSE(testutil::exists(v.hostpath("big.bin")));

  EXPECT_EQ(readfile(v.hostpath("note.txt")), note);
  EXPECT_EQ(readfile(v.hostpath("sub/mid.txt")), mid);
  EXPECT_EQ(readfile(v.hostpath("empty")), "");
  for (const char *done : {"note.txt", "sub/mid.txt", "empty"}) {
    EXPECT_EQ(stateof(v.hostpath(done)).mtime, recordedtime()) << done;
  }
  EXPECT_EQ(listtree(v.decoded),
            (std::vector<std::string>{"empty", "note.txt", "sub/", "sub/mid.txt"}));

  // The crypted entries are only read; their times are reset, the failed
  // one's included.
  EXPECT_EQ(snapshot(v.crypted), entries);
  expectentriesreset(v.crypted);
}

TEST(FullDisk, FullFileSystemLeavesNothingOfTheFileThatDidNotFit) {
  vault v;
  const std::string big = pattern(kBigSize, 4);
  v.put("big.bin", big);
  v.put("empty", "");
  v.makedir("sub");
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  placenotlast(v.crypted, largest(v.crypted));
  const auto entries = snapshot(v.crypted);

  // Three pages of room: the big file needs six.
  mountpoint full = mountpoint::tmpfs(v.decoded, "size=12k");
  if (!full.ok()) GTEST_SKIP() << full.error();

  testutil::RunResult r = v.restore(plugin("testcipher"));
  EXPECT_EQ(r.status, 2) << r.output << r.errors;
  const std::string failed = "Restoring file big.bin ... error writing to output file " +
                             v.printed("big.bin") + "\n";
  // An empty file needs no room, so it still restores on the full disk.
  expectreport(r.output,
               {failed, "Restoring file empty ... done.\n",
                "Restoring directory sub ... \n"},
               failed);

  EXPECT_FALSE(testutil::exists(v.hostpath("big.bin")));
  EXPECT_EQ(stateof(v.hostpath("empty")).mtime, recordedtime());
  EXPECT_EQ(listtree(v.decoded),
            (std::vector<std::string>{"empty", "sub/"}));

  EXPECT_EQ(snapshot(v.crypted), entries);
  expectentriesreset(v.crypted);
}

}  // namespace
