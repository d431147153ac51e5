// Restoring from read-only media, and into it. The crypted entries are only
// read, so a crypted data directory that cannot be written restores in full;
// only the reset of the entries' own times depends on what the media allow.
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

struct readonlytree : vault {
  const std::string a = pattern(5000, 11);
  const std::string b = pattern(100, 12);
  readonlytree() {
    put("a.txt", a);
    put("sub/b.txt", b);
    put("sub/deeper/c.txt", "");
  }
  const std::vector<std::string> report{
      "Restoring file a.txt ... done.\n",
      "Restoring directory sub ... \n",
      "Restoring file sub\\b.txt ... done.\n",
      "Restoring directory sub\\deeper ... \n",
      "Restoring file sub\\deeper\\c.txt ... done.\n"};

  void expectrestored() {
    EXPECT_EQ(listtree(decoded),
              (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt",
                                        "sub/deeper/", "sub/deeper/c.txt"}));
    EXPECT_EQ(readfile(hostpath("a.txt")), a);
    EXPECT_EQ(readfile(hostpath("sub/b.txt")), b);
    EXPECT_EQ(readfile(hostpath("sub/deeper/c.txt")), "");
    for (const char *file : {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
      EXPECT_EQ(stateof(hostpath(file)).mtime, recordedtime()) << file;
    }
  }
};

TEST(ReadOnlyMedia, EntriesAndDirectoryWithoutWritePermissionRestoreInFull) {
  readonlytree v;
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  const auto entries = snapshot(v.crypted);
  for (const auto &[name, bytes] : entries) {
    ASSERT_EQ(0, chmod((v.crypted + "/" + name).c_str(), 0444));
  }
  ASSERT_EQ(0, chmod(v.crypted.c_str(), 0555));

  testutil::RunResult r = v.restore(plugin("testcipher"));
  EXPECT_EQ(r.status, 0) << r.errors;
  expectreport(r.output, v.report);
  v.expectrestored();

  // Permission bits do not keep the owner from setting a file's times, so
  // the entries are reset; they keep their bytes and their read-only mode.
  EXPECT_EQ(snapshot(v.crypted), entries);
  for (const auto &[name, bytes] : entries) {
    if (!isentryname(name)) continue;
    filestate s = stateof(v.crypted + "/" + name);
    EXPECT_EQ(s.mode & 07777, 0444u) << name;
    EXPECT_EQ(s.mtime, resettime()) << name;
  }
}

TEST(ReadOnlyMedia, ReadOnlyMountRestoresInFullAndKeepsEntryTimes) {
  readonlytree v;
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  const auto entries = snapshot(v.crypted);
  const std::string media = v.scratch.sub("media");
  testutil::makedirs(media);
  mountpoint ro = mountpoint::readonlybind(v.crypted, media);
  if (!ro.ok()) GTEST_SKIP() << ro.error();

  testutil::RunResult r = v.restore(plugin("testcipher"), media, v.decoded);
  EXPECT_EQ(r.status, 0) << r.errors;
  // The times cannot be reset on read-only media; that is not reported.
  expectreport(r.output, v.report);
  v.expectrestored();
  EXPECT_EQ(snapshot(media), entries);
  for (const auto &[name, bytes] : entries) {
    EXPECT_EQ(stateof(media + "/" + name).mtime, entrytime()) << name;
  }
}

TEST(ReadOnlyMedia, ReadOnlyDecodedDirectoryCreatesNothing) {
  readonlytree v;
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  const auto entries = snapshot(v.crypted);
  mountpoint ro = mountpoint::readonlybind(v.decoded, v.decoded);
  if (!ro.ok()) GTEST_SKIP() << ro.error();

  testutil::RunResult r = v.restore(plugin("testcipher"));
  EXPECT_EQ(r.status, 2) << r.errors;
  auto cant = [&](const std::string &relative) {
    return "Restoring file " + relative + " ... can't create output file " +
           v.printed(relative) + "\n";
  };
  expectreport(r.output,
               {cant("a.txt"), "Restoring directory sub ... \n", cant("sub\\b.txt"),
                "Restoring directory sub\\deeper ... \n", cant("sub\\deeper\\c.txt")});
  EXPECT_TRUE(listtree(v.decoded).empty());
  // Every attempt got past the header, so every entry is reset.
  EXPECT_EQ(snapshot(v.crypted), entries);
  for (const auto &[name, bytes] : entries) {
    if (!isentryname(name)) continue;
    EXPECT_EQ(stateof(v.crypted + "/" + name).mtime, resettime()) << name;
  }
}

}  // namespace
