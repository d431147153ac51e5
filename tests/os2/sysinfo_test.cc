// The processor counts of DosQuerySysInfo: the usable ones follow the
// affinity mask and a control group's processor quota, the idle ones the
// machine's running threads.
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/sysinfo.h"
#include "tests/support/testutil.h"

namespace {

using testutil::writefile;

// Passes the same index as first and last, so exactly one value is asked for. A refused call is
// recorded as a failure but does not stop the test, and the caller still gets whatever value then
// holds, 0 if nothing was written.
ULONG query(ULONG index) {
  ULONG value = 0;
  EXPECT_EQ(DosQuerySysInfo(index, index, &value, sizeof value), (APIRET)NO_ERROR);
  return value;
}

// Counts the calling thread's own mask. It gives -1 when the mask can't be read, as when the
// kernel's mask is larger than a cpu_set_t.
int affinitycount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// In a child process narrowed to the first `keep` processors of this one's
// mask: the usable count it is told, or -1.
int usableinchild(int keep) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The mask is narrowed in a fork so that the test process keeps its own for the cases that
  // follow.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    cpu_set_t mine, narrowed;
    CPU_ZERO(&mine);
    CPU_ZERO(&narrowed);
    // The child leaves through _exit on every path, so it neither runs the parent's exit handlers
    // nor flushes inherited stdio buffers a second time.
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) _exit(1);
    // Takes the lowest-numbered processors the mask allows: with {2, 3, 5} and keep 2 the child
    // gets {2, 3}. A keep above the mask's count gives the whole mask.
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < keep; cpu++) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &narrowed);
        kept++;
      }
    }
    if (sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) _exit(1);
    // One call asks for the whole index range; the usable count is read from [1] and the idle one
    // from [2].
    ULONG counts[3] = {0, 0, 0};
    if (DosQuerySysInfo(QSV_NUMPROCESSORS, QSV_IDLEPROCESSORS, counts, sizeof counts) !=
        NO_ERROR) {
      _exit(1);
    }
    // The idle ones are a part of the usable ones, and at least one.
    int usable = (int)counts[1];
    // -2 tells an idle count out of bounds apart from the -1 of a failed step; either fails the
    // caller's comparison.
    if (counts[2] < 1 || counts[2] > counts[1]) usable = -2;
    if (write(fds[1], &usable, sizeof usable) != (ssize_t)sizeof usable) _exit(1);
    _exit(0);
  }
  // The parent's write end has to go before the read: a child that exits without writing then
  // gives end of file, where the read would otherwise wait forever.
  close(fds[1]);
  int usable = -1;
  if (pid < 0 || read(fds[0], &usable, sizeof usable) != (ssize_t)sizeof usable) usable = -1;
  close(fds[0]);
  int status = 0;
  // Reaps the child. Its status is not looked at, since a failed child has already shown itself by
  // sending no count.
  if (pid > 0) waitpid(pid, &status, 0);
  return usable;
}

TEST(SysInfo, UsableProcessorsFollowTheAffinityMask) {
  const int mine = affinitycount();
  ASSERT_GE(mine, 1);
  EXPECT_EQ(usableinchild(1), 1);
  if (mine >= 2) {
    EXPECT_EQ(usableinchild(2), 2);
  }
  EXPECT_EQ(usableinchild(mine), mine);
  EXPECT_LE(query(QSV_USABLEPROCESSORS), query(QSV_NUMPROCESSORS));
}

TEST(SysInfo, UnknownValuesAndShortBuffersAreRefused) {
  ULONG counts[2];
  EXPECT_EQ(DosQuerySysInfo(QSV_IDLEPROCESSORS, QSV_IDLEPROCESSORS + 1, counts, sizeof counts),
            (APIRET)ERROR_INVALID_PARAMETER);
  // Two values are asked for with room for one.
  EXPECT_EQ(DosQuerySysInfo(QSV_USABLEPROCESSORS, QSV_IDLEPROCESSORS, counts, sizeof(ULONG)),
            (APIRET)ERROR_BUFFER_OVERFLOW);
}

// The counts read from files a test lays out, the real ones put back after.
class FakeSysFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart; remove_all clears what an earlier
    // run with the same id may have left.
    dir = std::filesystem::temp_directory_path() /
          ("sysinfo_test." + std::to_string(getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "root");
    list = (dir / "cgroup").string();
    root = (dir / "root").string();
    loadavg = (dir / "loadavg").string();
    os2host::setsysinfofiles(list.c_str(), root.c_str(), loadavg.c_str());
  }
  void TearDown() override {
    os2host::setsysinfofiles(nullptr, nullptr, nullptr);
    std::filesystem::remove_all(dir);
  }
  // Writes the group's cpu.max as "quota period". Parent groups made on the way get no cpu.max
  // unless a call names them.
  void quota(const std::string &group, const std::string &text) {
    std::filesystem::create_directories(dir / "root" / group);
    writefile((dir / "root" / group / "cpu.max").string(), text);
  }
  std::filesystem::path dir;
  std::string list, root, loadavg;
};

TEST_F(FakeSysFiles, TheSmallestQuotaOnTheWayUpLimitsTheUsableProcessors) {
  const ULONG mine = (ULONG)affinitycount();
  struct Case {
    const char *name;
    const char *list;
    std::vector<std::pair<std::string, std::string>> quotas;
    ULONG expected;  // 0: the affinity mask's count
  };
  // The quota divided by the period is rounded up: 50000/100000 gives 1, and 150000/100000 gives
  // 2.
  const Case cases[] = {
      {"no limit", "0::/a/b\n", {{"a/b", "max 100000\n"}, {"a", "max 100000\n"}}, 0},
      {"half a processor is one", "0::/a/b\n", {{"a/b", "50000 100000\n"}}, 1},
      {"a group above limits", "0::/a/b\n", {{"a/b", "max 100000\n"}, {"a", "100000 100000\n"}},
       1},
      {"rounded up", "0::/a\n", {{"a", "150000 100000\n"}}, 2},
      {"the smaller of two", "0::/a/b\n",
       {{"a/b", "300000 100000\n"}, {"a", "100000 100000\n"}}, 1},
      {"the v2 line among v1 lines", "4:memory:/x\n0::/a\n1:cpu:/\n", {{"a", "100000 100000\n"}},
       1},
      {"no v2 line", "4:memory:/a\n1:cpu:/a\n", {{"a", "100000 100000\n"}}, 0},
      {"no file for the group", "0::/elsewhere\n", {{"a", "100000 100000\n"}}, 0},
      {"not understood", "0::/a\n", {{"a", "lots 100000\n"}}, 0},
      {"zero period", "0::/a\n", {{"a", "100000 0\n"}}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, or a cpu.max from the case before could still limit this one.
    std::filesystem::remove_all(dir / "root");
    std::filesystem::create_directories(dir / "root");
    writefile(list, c.list);
    for (const auto &q : c.quotas) quota(q.first, q.second);
    // A quota can't add processors: "rounded up" expects 2, but 1 where the mask holds a single
    // processor.
    ULONG expected = c.expected == 0 || c.expected > mine ? mine : c.expected;
    EXPECT_EQ(query(QSV_USABLEPROCESSORS), expected);
  }
}

TEST_F(FakeSysFiles, IdleProcessorsAreTheUsableOnesLessTheOthersRunning) {
  // The root group has no cpu.max here, so no quota lowers the usable count.
  writefile(list, "0::/\n");
  const ULONG usable = query(QSV_USABLEPROCESSORS);
  const ULONG online = query(QSV_NUMPROCESSORS);
  struct Case {
    std::string loadavg;
    ULONG expected;
  };
  // The running figure includes the asking thread, so 2/100 means one other. With 8 online and 4
  // usable, 7 are free and the usable count caps that at 4; with 8 usable it is 7.
  const ULONG oneother = online - 1 < usable ? online - 1 : usable;
  // As many running as online leaves one, the asker's own. Four times as many still gives 1, never
  // 0 or a wrapped difference, and an unreadable line counts as no others running.
  const Case cases[] = {
      {"0.00 0.00 0.00 1/100 4242\n", usable},  // only the asking thread runs
      {"1.00 1.00 1.00 2/100 4242\n", oneother > 0 ? oneother : 1},
      {"40.00 40.00 40.00 " + std::to_string(online) + "/900 4242\n", 1},
      {"99.00 99.00 99.00 " + std::to_string(4 * online) + "/900 4242\n", 1},
      {"not load figures\n", usable},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.loadavg);
    writefile(loadavg, c.loadavg);
    EXPECT_EQ(query(QSV_IDLEPROCESSORS), c.expected);
  }
  // A quota of one processor leaves at most one idle.
  quota("g", "100000 100000\n");
  writefile(list, "0::/g\n");
  writefile(loadavg, "0.00 0.00 0.00 1/100 4242\n");
  EXPECT_EQ(query(QSV_IDLEPROCESSORS), 1u);
}

}  // namespace
