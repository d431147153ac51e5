// A parallel restore that cannot start, through the built program: with
// no memory for its ring, or a thread the host will not start (the first
// reader, a writer, the listing thread, either thread of a large file's
// copy), the run still restores every entry, whole and dated, and ends 0;
// where the walk itself could not start it says so in one line on standard
// error and walks serially.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"

using namespace faults;

namespace {

#ifdef FAILSTART_SHIM
// Preloaded from the scratch directory: LD_PRELOAD is split at spaces and
// colons, which a build tree's path may hold.
std::string preloadable(const testutil::ScratchDir &scratch) {
  const std::string copy = scratch.sub("failstart.so");
  testutil::writefile(copy, testutil::readfile(FAILSTART_SHIM));
  return copy;
}
#endif

const char kFallback[] =
    "unvault: the parallel restore could not start (%s); restoring with one thread\n";

std::string fallbackline(const std::string &why) {
  char line[256];
  snprintf(line, sizeof line, kFallback, why.c_str());
  return line;
}

}  // namespace

TEST(ParallelStart, EveryFailureToStartStillRestoresTheWholeTree) {
#ifndef FAILSTART_SHIM
  GTEST_SKIP() << "the preloaded shim is not built in sanitizer builds";
#else
  testutil::ScratchDir shimdir;
  const std::string shim = preloadable(shimdir);
  vault v;
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 25; ++f) {
      v.put("d" + std::to_string(d) + "/f" + std::to_string(f),
            pattern(100 + 37 * f, (unsigned)(d * 100 + f)));
    }
  }
  // Larger than one batch of the copy: copied by two threads beside the
  // deciphering one.
  v.put("big.bin", pattern(3u << 20, 9));
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("identity")));

  // On two threads the walk starts two or three readers and six or five
  // writers (by the file system), the ninth thread lists; the tenth and
  // eleventh are the large file's copy.
  struct fault {
    const char *setting;
    std::string stderrline;  // what the run says, "" for nothing
  } faults[] = {
      {"FAILSTART_CALLOC=2048", fallbackline("not enough memory")},
      {"FAILSTART_THREAD=1", fallbackline("a thread would not start")},
      {"FAILSTART_THREAD=4", fallbackline("a thread would not start")},
      {"FAILSTART_THREAD=9", fallbackline("a thread would not start")},
      {"FAILSTART_THREAD=10", ""},
      {"FAILSTART_THREAD=11", ""},
  };
  int round = 0;
  for (const fault &f : faults) {
    SCOPED_TRACE(f.setting);
    const std::string decoded = v.scratch.sub("decoded" + std::to_string(round++));
    testutil::makedirs(decoded);
    testutil::RunResult r = v.restore(plugin("identity"), v.crypted, decoded, "-",
                                      {"LD_PRELOAD=" + shim, "UNVAULT_THREADS=2", f.setting});
    EXPECT_EQ(0, r.status) << r.errors;
    EXPECT_EQ(f.stderrline, r.errors);
    EXPECT_NE(r.output.find("Restoring file big.bin ... done.\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(testutil::listtree(v.source), testutil::listtree(decoded));
    for (const std::string &p : testutil::listtree(v.source)) {
      if (p.back() == '/') continue;
      EXPECT_TRUE(testutil::readfile(v.source + "/" + p) == testutil::readfile(decoded + "/" + p))
          << p;
      EXPECT_EQ(stateof(decoded + "/" + p).mtime, recordedtime()) << p;
    }
  }
#endif
}
