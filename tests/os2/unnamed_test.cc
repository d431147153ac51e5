// Files that appear under their name only when whole: DosOpen with
// OPEN_FLAGS_UNNAMED and DosCommitFile, made without a name (O_TMPFILE) and
// under temporary names alike, in a confined tree and on a plain path.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os2/hostcalls.h"
#include "os2/unnamed.h"
#include "tests/support/testutil.h"

namespace {

using testutil::exists;
using testutil::readfile;
using testutil::writefile;

const ULONG kNew = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS;
const ULONG kUnnamed = OPEN_FLAGS_UNNAMED | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE;

// GetParam(): true to make the files under temporary names.
class Unnamed : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    forced_ = os2host::forcetemporarynames(GetParam());
    tree_ = scratch_.sub("tree");
    testutil::makedirs(tree_ + "/dir");
    ASSERT_EQ(NO_ERROR, DosConfineTree(tree_.c_str(), &handle_));
  }
  void TearDown() override {
    EXPECT_EQ(NO_ERROR, DosReleaseTree(handle_));
    os2host::forcetemporarynames(forced_);
  }
  APIRET create(const std::string &relative, HFILE *h, ULONG attr = FILE_NORMAL) {
    ULONG action = 0;
    return DosOpen((tree_ + "\\" + relative).c_str(), h, &action, 0, attr, kNew, kUnnamed,
                   nullptr);
  }
  void write(HFILE h, const std::string &bytes) {
    ULONG written = 0;
    ASSERT_EQ(NO_ERROR, DosWrite(h, bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    ASSERT_EQ(bytes.size(), written);
  }

  testutil::ScratchDir scratch_;
  std::string tree_;
  HCONFINE handle_ = 0;
  bool forced_ = false;
};

TEST_P(Unnamed, NamedOnlyOnceCommittedAndNothingLeftWhenClosedBefore) {
  HFILE h = 0;
  ASSERT_EQ(NO_ERROR, create("dir\\kept", &h, FILE_READONLY));
  write(h, "whole");
  // Nothing under the name, and no name an entry could have, while it is
  // being written.
  EXPECT_FALSE(exists(tree_ + "/dir/kept"));
  for (const std::string &name : testutil::listdir(tree_ + "/dir")) {
    EXPECT_TRUE(os2host::istemporaryname(name.c_str())) << name;
  }
  ASSERT_EQ(NO_ERROR, DosCommitFile(h));
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ("whole", readfile(tree_ + "/dir/kept"));
  struct stat st = {};
  ASSERT_EQ(0, stat((tree_ + "/dir/kept").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0222) << "made read-only as asked";

  ASSERT_EQ(NO_ERROR, create("dir\\dropped", &h));
  write(h, "half");
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ(std::vector<std::string>{"kept"}, testutil::listdir(tree_ + "/dir"));
}

TEST_P(Unnamed, NeverReplacesAName) {
  writefile(tree_ + "/dir/there", "old");
  ASSERT_EQ(0, symlink("/etc/passwd", (tree_ + "/dir/link").c_str()));
  HFILE h = 0;
  // Taken when it is opened: refused at once, as an exclusive create is.
  EXPECT_EQ(ERROR_OPEN_FAILED, create("dir\\there", &h));
  EXPECT_EQ(ERROR_ACCESS_DENIED, create("dir", &h));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, create("dir\\link", &h));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, create("missing\\file", &h));

  // Taken while it is written: the commit fails and both stay as they are.
  ASSERT_EQ(NO_ERROR, create("dir\\late", &h));
  write(h, "new");
  writefile(tree_ + "/dir/late", "theirs");
  EXPECT_EQ(ERROR_OPEN_FAILED, DosCommitFile(h));
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ("theirs", readfile(tree_ + "/dir/late"));
  EXPECT_EQ("old", readfile(tree_ + "/dir/there"));
  for (const std::string &name : testutil::listdir(tree_ + "/dir")) {
    EXPECT_FALSE(os2host::istemporaryname(name.c_str())) << "left behind: " << name;
  }
}

TEST_P(Unnamed, PlainPathsToo) {
  std::string plain = scratch_.sub("plain");
  testutil::makedirs(plain);
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, DosOpen((plain + "/f").c_str(), &h, &action, 0, FILE_NORMAL, kNew,
                              kUnnamed, nullptr));
  write(h, "x");
  EXPECT_FALSE(exists(plain + "/f"));
  ASSERT_EQ(NO_ERROR, DosCommitFile(h));
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ("x", readfile(plain + "/f"));
  // Only a new file can be unnamed.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            DosOpen((plain + "/g").c_str(), &h, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW, kUnnamed, nullptr));
}

// The file's directory is looked up again beneath the tree when the file
// is committed: a directory moved out of the tree while the file was
// written, or one put in its place, gets nothing, and nothing is left
// outside once the handle is closed. One moved away and back is the same
// directory and gets the file.
TEST_P(Unnamed, ADirectoryMovedOutMeanwhileGetsNothing) {
  const std::string outside = scratch_.sub("outside");
  testutil::makedirs(outside);
  struct Case {
    const char *what;
    std::function<void(const std::string &dir)> meanwhile;
    APIRET commit;
  } cases[] = {
      {"moved out of the tree",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
       },
       ERROR_PATH_NOT_FOUND},
      {"moved out, another directory made in its place",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
         testutil::makedirs(dir);
       },
       ERROR_PATH_NOT_FOUND},
      {"moved out, a link to it put in its place",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
         ASSERT_EQ(0, symlink((outside + "/d").c_str(), dir.c_str()));
       },
       ERROR_CANT_RESOLVE_FILENAME},
      {"its parent moved out", [&](const std::string &dir) {
         const std::string parent = dir.substr(0, dir.rfind('/'));
         ASSERT_EQ(0, rename(parent.c_str(), (outside + "/d").c_str()));
       },
       ERROR_PATH_NOT_FOUND},
      {"moved away and back",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
         ASSERT_EQ(0, rename((outside + "/d").c_str(), dir.c_str()));
       },
       NO_ERROR},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string level = "l" + std::to_string(round++);
    const std::string dir = tree_ + "/" + level + "/d";
    testutil::makedirs(dir);
    HFILE h = 0;
    ASSERT_EQ(NO_ERROR, create(level + "\\d\\f", &h));
    write(h, "data");
    ASSERT_NO_FATAL_FAILURE(c.meanwhile(dir));
    EXPECT_EQ(c.commit, DosCommitFile(h));
    EXPECT_EQ(NO_ERROR, DosClose(h));
    // Not a file outside, under its name or any other.
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(outside)) {
      if (!entry.is_directory()) files.push_back(entry.path().string());
    }
    EXPECT_EQ(std::vector<std::string>{}, files);
    if (c.commit == NO_ERROR) {
      EXPECT_EQ("data", readfile(dir + "/f"));
    } else {
      EXPECT_FALSE(exists(dir + "/f"));
      ASSERT_EQ(0, system(("rm -rf '" + outside + "/d'").c_str()));
    }
  }
}

// A thread's next file in the directory of its last one is begun through
// the handle that last commit found the directory by. When the directory
// goes from the tree between the two files, that handle is stale: the next
// file is named nowhere outside the tree, under its name or any other, and
// a directory put in the old one's place gets the files after it.
TEST_P(Unnamed, TheDirectoryOfTheLastFileGoneBeforeTheNextNamesNothingOutside) {
  const std::string outside = scratch_.sub("outside");
  testutil::makedirs(outside);
  // Creates, writes and commits one file (its name looked at when it is
  // opened, or only at the commit, as a restore's writers make theirs): the
  // first failing call's code.
  ULONG when = 0;
  auto make = [&](const std::string &relative, const std::string &bytes) -> APIRET {
    HFILE h = 0;
    ULONG action = 0;
    APIRET rc = DosOpen((tree_ + "\\" + relative).c_str(), &h, &action, 0, FILE_NORMAL, kNew,
                        kUnnamed | when, nullptr);
    if (rc != NO_ERROR) return rc;
    ULONG written = 0;
    rc = DosWrite(h, bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    if (rc == NO_ERROR) rc = DosCommitFile(h);
    EXPECT_EQ(NO_ERROR, DosClose(h));
    return rc;
  };
  struct Case {
    const char *what;
    std::function<void(const std::string &dir)> between;
    APIRET next;     // the next file's outcome, at its open or its commit
    bool replaced;   // a directory is in the old one's place afterwards
  } cases[] = {
      {"moved out of the tree",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
       },
       ERROR_PATH_NOT_FOUND, false},
      {"moved out, another directory made in its place",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
         testutil::makedirs(dir);
       },
       ERROR_PATH_NOT_FOUND, true},
      {"moved out, a link to it put in its place",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
         ASSERT_EQ(0, symlink((outside + "/d").c_str(), dir.c_str()));
       },
       ERROR_CANT_RESOLVE_FILENAME, false},
      {"its parent moved out",
       [&](const std::string &dir) {
         const std::string parent = dir.substr(0, dir.rfind('/'));
         ASSERT_EQ(0, rename(parent.c_str(), (outside + "/d").c_str()));
       },
       ERROR_PATH_NOT_FOUND, false},
      {"removed", [&](const std::string &dir) { ASSERT_EQ(0, rmdir(dir.c_str())); },
       ERROR_PATH_NOT_FOUND, false},
      {"moved away and back",
       [&](const std::string &dir) {
         ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
         ASSERT_EQ(0, rename((outside + "/d").c_str(), dir.c_str()));
       },
       NO_ERROR, true},
  };
  int round = 0;
  const ULONG checks[] = {0, OPEN_FLAGS_CHECKATCOMMIT};
  for (ULONG check : checks) {
    for (const Case &c : cases) {
      when = check;
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(check != 0 ? "name looked at on commit" : "name looked at on open");
      const std::string level = "k" + std::to_string(round++);
      const std::string dir = tree_ + "/" + level + "/d";
      testutil::makedirs(dir);
      ASSERT_EQ(NO_ERROR, make(level + "\\d\\first", "first"));
      if (std::string(c.what) == "removed") {
        ASSERT_EQ(0, unlink((dir + "/first").c_str()));
      }
      ASSERT_NO_FATAL_FAILURE(c.between(dir));
      const APIRET next = make(level + "\\d\\next", "next");
      std::vector<std::string> files;
      for (const auto &entry : std::filesystem::recursive_directory_iterator(outside)) {
        if (!entry.is_directory()) files.push_back(entry.path().string());
      }
      // The first file went out with its directory; nothing else did.
      const std::vector<std::string> movedfirst = {outside + "/d/first"};
      const std::vector<std::string> parentfirst = {outside + "/d/d/first"};
      if (c.next != NO_ERROR && std::string(c.what) == "its parent moved out") {
        EXPECT_EQ(parentfirst, files);
      } else if (c.next != NO_ERROR && std::string(c.what) != "removed") {
        EXPECT_EQ(movedfirst, files);
      } else {
        EXPECT_EQ(std::vector<std::string>{}, files);
      }
      if (c.next == NO_ERROR) {
        EXPECT_EQ(NO_ERROR, next);
        EXPECT_EQ("next", readfile(dir + "/next"));
      } else if (c.replaced) {
        // Begun in the directory of the first file (made the usual way, in
        // the new directory, with temporary names): named in the old one in
        // no case, and in the new one at most whole.
        EXPECT_TRUE(next == c.next || next == NO_ERROR) << next;
        if (next == NO_ERROR) {
          EXPECT_EQ("next", readfile(dir + "/next"));
        } else {
          EXPECT_FALSE(exists(dir + "/next"));
        }
        // The stale handle is given up: the new directory gets the files
        // after it.
        EXPECT_EQ(NO_ERROR, make(level + "\\d\\after", "after"));
        EXPECT_EQ("after", readfile(dir + "/after"));
      } else {
        EXPECT_EQ(c.next, next);
      }
      ASSERT_EQ(0, system(("rm -rf '" + outside + "/d'").c_str()));
    }
  }
  // A name looked at on open is free when the directory now in the old
  // one's place lacks it, whatever the old one holds.
  when = 0;
  const std::string dir = tree_ + "/kf/d";
  testutil::makedirs(dir);
  ASSERT_EQ(NO_ERROR, make("kf\\d\\first", "first"));
  ASSERT_EQ(0, rename(dir.c_str(), (outside + "/d").c_str()));
  testutil::makedirs(dir);
  EXPECT_EQ(NO_ERROR, make("kf\\d\\first", "again"));
  EXPECT_EQ("again", readfile(dir + "/first"));
  EXPECT_EQ(std::vector<std::string>{"first"}, testutil::listdir(outside + "/d"));
}

INSTANTIATE_TEST_SUITE_P(Ways, Unnamed, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("TemporaryNames")
                                             : std::string("Tmpfile");
                         });

// Threads with handle tables of their own open files under the same
// numbers: each commits its own file, to its own name, and a taken name
// found only at the commit fails it and replaces nothing.
TEST_P(Unnamed, OwnHandleTablesKeepEachThreadsFiles) {
  APIRET probe = NO_ERROR;
  std::thread([&] { probe = DosOwnHandles(); }).join();
  if (probe == ERROR_NOT_SUPPORTED) GTEST_SKIP() << "no handle table of a thread's own here";
  ASSERT_EQ(NO_ERROR, probe);
  const int kThreads = 4;
  std::vector<HFILE> handles(kThreads);
  std::vector<APIRET> commits(kThreads);
  std::vector<std::thread> threads;
  std::barrier<> opened(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (DosOwnHandles() != NO_ERROR) return;
      HFILE h = 0;
      ULONG action = 0;
      const std::string path = tree_ + "\\dir\\own" + std::to_string(i);
      if (DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, kNew,
                  kUnnamed | (i == 0 ? OPEN_FLAGS_CHECKATCOMMIT : 0), nullptr) != NO_ERROR) {
        return;
      }
      handles[i] = h;
      // Every thread holds its file open before any commits.
      opened.arrive_and_wait();
      const std::string bytes = "thread " + std::to_string(i);
      ULONG written = 0;
      DosWrite(h, bytes.data(), static_cast<ULONG>(bytes.size()), &written);
      commits[i] = DosCommitFile(h);
      DosClose(h);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(NO_ERROR, commits[i]) << i;
    EXPECT_EQ("thread " + std::to_string(i), readfile(tree_ + "/dir/own" + std::to_string(i)));
  }
  // The numbers met: the test showed what it is for.
  EXPECT_EQ(handles[0], handles[1]);

  writefile(tree_ + "/dir/taken", "there");
  std::thread late([&] {
    ASSERT_EQ(NO_ERROR, DosOwnHandles());
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(NO_ERROR, DosOpen((tree_ + "\\dir\\taken").c_str(), &h, &action, 0, FILE_NORMAL,
                                kNew, kUnnamed | OPEN_FLAGS_CHECKATCOMMIT, nullptr));
    write(h, "other bytes");
    EXPECT_EQ(ERROR_OPEN_FAILED, DosCommitFile(h));
    DosClose(h);
  });
  late.join();
  EXPECT_EQ("there", readfile(tree_ + "/dir/taken"));
  EXPECT_EQ(std::vector<std::string>({"own0", "own1", "own2", "own3", "taken"}),
            testutil::listdir(tree_ + "/dir"));
}

// A thread that names files in more directories than it keeps handles for
// (a table of 80 handles keeps 20), in turn and back again, names each in
// its own directory, and holds no more handles than it may keep.
TEST_P(Unnamed, MoreDirectoriesThanKeptHandlesEachGetTheirOwnFiles) {
  struct rlimit was;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
  const int kDirs = 50;
  for (int d = 0; d < kDirs; ++d) testutil::makedirs(tree_ + "/many/d" + std::to_string(d));
  std::vector<APIRET> results;
  size_t held = 0;
  std::thread worker([&] {
    if (DosOwnHandles() != NO_ERROR) return;
    struct rlimit few = was;
    few.rlim_cur = 80;
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return;
    // Round after round through every directory, then back down.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kDirs; ++i) {
        const int d = round == 1 ? kDirs - 1 - i : i;
        const std::string name = "many\\d" + std::to_string(d) + "\\f" + std::to_string(round);
        HFILE h = 0;
        APIRET rc = create(name, &h);
        if (rc == NO_ERROR) {
          const std::string bytes = name;
          ULONG written = 0;
          rc = DosWrite(h, bytes.data(), static_cast<ULONG>(bytes.size()), &written);
          if (rc == NO_ERROR) rc = DosCommitFile(h);
          DosClose(h);
        }
        results.push_back(rc);
      }
    }
    for (const auto &entry : std::filesystem::directory_iterator("/proc/thread-self/fd")) {
      (void)entry;
      held++;
    }
    setrlimit(RLIMIT_NOFILE, &was);
  });
  worker.join();
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &was));
  ASSERT_EQ(static_cast<size_t>(3 * kDirs), results.size());
  for (APIRET rc : results) EXPECT_EQ(NO_ERROR, rc);
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = tree_ + "/many/d" + std::to_string(d);
    EXPECT_EQ(std::vector<std::string>({"f0", "f1", "f2"}), testutil::listdir(dir)) << dir;
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ("many\\d" + std::to_string(d) + "\\f" + std::to_string(round),
                readfile(dir + "/f" + std::to_string(round)));
    }
  }
  // A quarter of the table kept, and the few the process had open.
  EXPECT_LE(held, 20u + 20u);
}

// A directory moved out of the tree after its file was begun, whose name
// is taken out there: the commit tells the directory gone (not the name
// taken, which says nothing of the tree), and the file out there stays as
// it was.
TEST_P(Unnamed, ANameTakenInADirectoryMovedOutIsNotTheTreesAndStays) {
  const std::string outside = scratch_.sub("outside");
  testutil::makedirs(outside);
  testutil::makedirs(tree_ + "/gone/d");
  HFILE h = 0;
  ASSERT_EQ(NO_ERROR, create("gone\\d\\f", &h));
  write(h, "ours");
  ASSERT_EQ(0, rename((tree_ + "/gone/d").c_str(), (outside + "/d").c_str()));
  writefile(outside + "/d/f", "theirs");
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, DosCommitFile(h));
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ("theirs", readfile(outside + "/d/f"));
  EXPECT_EQ(std::vector<std::string>{"f"}, testutil::listdir(outside + "/d"));
  EXPECT_FALSE(exists(tree_ + "/gone/d"));
}

// The strays the sweeps have told of so far, taken.
std::set<std::string> takestrays() {
  std::set<std::string> told;
  char path[4096];
  while (DosQueryStrayTemporary(path, sizeof path) == NO_ERROR) told.insert(path);
  return told;
}

// A temporary is removed only when it provably came from a killed run of
// ours (its directory holds the record of the run's token, set before the
// run made a temporary there): the leftover of a writer killed while it
// wrote goes; a user's file that merely has such a name, with or without
// the killed run's process id, or this process's id under another token,
// stays and is told as a stray; one whose writer still runs (holding its
// lock) stays untold. None is ever listed.
TEST(UnnamedLeftovers, OnlyKilledRunsTemporariesGo) {
  bool forced = os2host::forcetemporarynames(true);
  takestrays();
  testutil::ScratchDir scratch;
  std::string dir = scratch.sub("d");
  testutil::makedirs(dir);
  auto temporaries = [&] {
    std::set<std::string> found;
    for (const std::string &name : testutil::listdir(dir)) {
      if (os2host::istemporaryname(name.c_str())) found.insert(name);
    }
    return found;
  };
  // A writer killed half way through its file, after the event it sends.
  int ready[2], go[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    HFILE h = 0;
    ULONG action = 0;
    ULONG written = 0;
    if (DosOpen((dir + "/victim").c_str(), &h, &action, 0, FILE_NORMAL, kNew, kUnnamed,
                nullptr) != NO_ERROR ||
        DosWrite(h, "half", 4, &written) != NO_ERROR) {
      _exit(1);
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ(0, kill(killed, SIGKILL));
  int killedStatus = 0;
  ASSERT_EQ(killed, waitpid(killed, &killedStatus, 0));
  const std::set<std::string> leftover = temporaries();
  ASSERT_EQ(1u, leftover.size()) << "the killed writer's temporary";
  const std::string ours = dir + "/" + *leftover.begin();

  // A writer that is gone for the names of the user's files.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  int goneStatus = 0;
  ASSERT_EQ(gone, waitpid(gone, &goneStatus, 0));
  const std::string users = dir + "/.\x01vault." + std::to_string(gone) + ".1";
  writefile(users, "the user's own");
  const std::string usersc1 = dir + "/.\xc2\x9fvault.999999.1";
  writefile(usersc1, "the user's own too");
  // The killed writer's process id, and a token of the right form that is
  // not its own.
  const std::string copied = dir + "/.\x01vault." + std::to_string(killed) +
                             ".0123456789abcdef.2";
  ASSERT_EQ(0, system(("cp -a '" + ours + "' '" + copied + "'").c_str()));
  // This process's id, under a token that is not this process's.
  const std::string mine =
      dir + "/.\x01vault." + std::to_string(getpid()) + ".fedcba9876543210.77";
  writefile(mine, "an earlier process's of the same number");
  // The live writer: a child that holds its lock until told to go.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  const std::string live = dir + "/.\x01vault." + std::to_string(child > 0 ? child : getpid()) +
                           ".00112233445566aa.1";
  if (child == 0) {
    writefile(live, "busy");
    int fd = open(live.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char r = 'r';
    if (::write(ready[1], &r, 1) != 1) _exit(1);
    if (read(go[0], &r, 1) < 0) _exit(1);
    _exit(0);
  }
  ASSERT_EQ(1, read(ready[0], &c, 1));

  // The listing never shows any.
  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  EXPECT_EQ(ERROR_NO_MORE_FILES,
            DosFindFirst((dir + "/*").c_str(), &search, FILE_HIDDEN | FILE_DIRECTORY, &found,
                         sizeof found, &count, FIL_STANDARD));

  // The first file made in the directory sweeps it.
  HFILE h = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, DosOpen((dir + "/new").c_str(), &h, &action, 0, FILE_NORMAL, kNew,
                              kUnnamed, nullptr));
  EXPECT_FALSE(exists(ours));
  EXPECT_EQ("the user's own", readfile(users));
  EXPECT_EQ("the user's own too", readfile(usersc1));
  EXPECT_TRUE(exists(copied));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(mine));
  EXPECT_EQ(NO_ERROR, DosCommitFile(h));
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_EQ((std::set<std::string>{users, usersc1, copied, mine}), takestrays());

  ASSERT_EQ(1, ::write(go[1], "g", 1));
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  close(go[0]);
  close(go[1]);
  os2host::forcetemporarynames(forced);
}

// DosSweepTemporaries sweeps a directory in which nothing is being made,
// by the same proof.
TEST(UnnamedLeftovers, SweepingADirectoryByItsPath) {
  bool forced = os2host::forcetemporarynames(true);
  takestrays();
  testutil::ScratchDir scratch;
  std::string dir = scratch.sub("d");
  testutil::makedirs(dir);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    HFILE h = 0;
    ULONG action = 0;
    if (DosOpen((dir + "/victim").c_str(), &h, &action, 0, FILE_NORMAL, kNew, kUnnamed,
                nullptr) != NO_ERROR) {
      _exit(1);
    }
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ(0, kill(killed, SIGKILL));
  int status = 0;
  ASSERT_EQ(killed, waitpid(killed, &status, 0));
  close(ready[0]);
  close(ready[1]);
  const std::string users = dir + "/.\x01vault.999999.1";
  writefile(users, "the user's own");
  // A FIFO of that form is neither opened nor removed: a stray like the rest.
  const std::string fifo = dir + "/.\x01vault.999998.1";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(3u, testutil::listdir(dir).size());
  os2host::forcetemporarynames(forced);

  EXPECT_EQ(NO_ERROR, DosSweepTemporaries(dir.c_str()));
  std::vector<std::string> left = testutil::listdir(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{".\x01vault.999998.1", ".\x01vault.999999.1"}), left);
  EXPECT_EQ((std::set<std::string>{users, fifo}), takestrays());
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, DosSweepTemporaries((dir + "/missing").c_str()));
}

}  // namespace
