// A directory of the decoded tree moved out of it by another user while a
// file in it is being restored: the file is named only in the directory it
// was begun in and only while that directory is still below the decoded
// directory, so the moved directory gets nothing, neither the file nor the
// directory's recorded status, and the entry fails.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/faults/handshake.h"

namespace {

using namespace faults;
using testutil::exists;
using testutil::readfile;

// Everything below root that is not a directory.
std::vector<std::string> nondirectories(const std::string &root) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) found.push_back(entry.path().string());
  }
  return found;
}

TEST(MovedOut, ADirectoryMovedOutWhileItsFileIsCopiedGetsNothing) {
  struct Case {
    const char *threads;
    bool replaced;  // another directory made in the moved one's place
  } cases[] = {{"1", false}, {"1", true}, {"4", false}, {"4", true}};
  // The file is large enough that both walks make its output before they
  // decipher its data, which is when the hook stops the run.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("UNVAULT_THREADS=") + c.threads +
                 (c.replaced ? ", another directory made in its place" : ""));
    vault v;
    v.put("d/big", pattern(2 << 20, 7));
    v.put("f.txt", pattern(100, 1));
    ASSERT_NO_FATAL_FAILURE(v.pack(FAULTHOOK_PLUGIN));
    const std::string outside = v.scratch.sub("outside");
    testutil::makedirs(outside);
    handshake hook;
    ASSERT_TRUE(hook.ok());
    std::vector<std::string> env = hook.env("d\\big");
    env.push_back(std::string("UNVAULT_THREADS=") + c.threads);
    auto run = std::async(std::launch::async, [&] {
      return v.restore(FAULTHOOK_PLUGIN, v.crypted, v.decoded, "-", env);
    });
    // The output of d\big is open now: its directory goes out of the tree.
    const bool reached = hook.reached(v.seconds) != 0;
    if (reached) {
      EXPECT_EQ(0, rename(v.hostpath("d").c_str(), (outside + "/d").c_str()));
      if (c.replaced) {
        EXPECT_EQ(0, mkdir(v.hostpath("d").c_str(), 0755));
      }
    }
    hook.resume();
    testutil::RunResult r = run.get();
    ASSERT_TRUE(reached) << "the hook never fired\n" << r.output << r.errors;

    EXPECT_EQ(2, r.status) << r.output << r.errors;
    EXPECT_EQ(std::vector<std::string>{}, nondirectories(outside));
    EXPECT_FALSE(exists(v.hostpath("d/big")));
    EXPECT_NE(std::string::npos,
              r.output.find("Restoring file d\\big ... can't create output file " +
                            v.printed("d\\big") + "\n"))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Restoring file f.txt ... done.\n")) << r.output;
    EXPECT_EQ(readfile(v.hostpath("f.txt")), pattern(100, 1));
    // Nor is the directory's recorded status set on it out there, nor on
    // the one in its place.
    EXPECT_NE(recordedtime(), stateof(outside + "/d").mtime);
    if (c.replaced) {
      EXPECT_EQ(std::vector<std::string>{}, nondirectories(v.hostpath("d")));
      EXPECT_NE(recordedtime(), stateof(v.hostpath("d")).mtime);
    }
  }
}

// The same move made in the last gap there is: after the file's directory
// was found still in its place and right before the file is linked (or
// renamed) to its name there (a preloaded shim makes the move). The file
// may not stay out there, and the entry fails.
TEST(MovedOut, ADirectoryMovedOutRightBeforeItsFileIsNamedGetsNothing) {
#ifndef MOVEBEFORELINK_SHIM
  GTEST_SKIP() << "the preloaded shims are not built in sanitizer builds";
#else
  struct Case {
    const char *threads;
    bool tmpfile;  // false: the file is made under a temporary name
  } cases[] = {{"1", true}, {"1", false}, {"4", true}, {"4", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("UNVAULT_THREADS=") + c.threads +
                 (c.tmpfile ? "" : ", without O_TMPFILE"));
    vault v;
    v.put("d/big", pattern(3000, 7));
    v.put("f.txt", pattern(100, 1));
    ASSERT_NO_FATAL_FAILURE(v.pack(FAULTHOOK_PLUGIN));
    const std::string outside = v.scratch.sub("outside");
    testutil::makedirs(outside);
    const std::string told = v.scratch.sub("moved");
    std::string preload = MOVEBEFORELINK_SHIM;
    if (!c.tmpfile) preload += std::string(":") + NOTMPFILE_SHIM;
    const std::vector<std::string> env = {
        "LD_PRELOAD=" + preload, std::string("UNVAULT_THREADS=") + c.threads,
        "MOVEBEFORELINK_NAME=big", "MOVEBEFORELINK_FROM=" + v.hostpath("d"),
        "MOVEBEFORELINK_TO=" + outside + "/d", "MOVEBEFORELINK_TOLD=" + told};
    testutil::RunResult r = v.restore(FAULTHOOK_PLUGIN, v.crypted, v.decoded, "-", env);
    ASSERT_TRUE(exists(told)) << "the directory was never moved\n" << r.output << r.errors;

    EXPECT_EQ(std::vector<std::string>{}, nondirectories(outside)) << r.output;
    EXPECT_EQ(2, r.status) << r.output << r.errors;
    EXPECT_EQ(std::string::npos, r.output.find("Restoring file d\\big ... done.\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Restoring file f.txt ... done.\n")) << r.output;
    EXPECT_NE(recordedtime(), stateof(outside + "/d").mtime);
  }
#endif
}

}  // namespace
