// Calls on tree paths below a confined tree: each refuses a path that is
// not a tree path, a link on the way and a climb out (nothing outside is
// touched), acts on a last-component link as the link where it says so,
// and reaches names holding a '\\' and paths longer than the system's;
// with openat2 and with the component walk alike.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tests/support/testutil.h"

namespace {

using testutil::exists;
using testutil::readfile;
using testutil::writefile;

class TreePaths : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    walked_ = os2host::forcecomponentwalk(GetParam());
    tree_ = scratch_.sub("tree");
    outside_ = scratch_.sub("outside");
    testutil::makedirs(tree_ + "/dir");
    testutil::makedirs(outside_);
    writefile(tree_ + "/dir/file", "inside");
    writefile(outside_ + "/victim", "outside");
    ASSERT_EQ(0, chmod((outside_ + "/victim").c_str(), 0600));
    ASSERT_EQ(0, symlink(outside_.c_str(), (tree_ + "/linkdir").c_str()));
    ASSERT_EQ(0, symlink((outside_ + "/victim").c_str(), (tree_ + "/dir/linkfile").c_str()));
    ASSERT_EQ(NO_ERROR, DosConfineTree(tree_.c_str(), &tree));
  }
  void TearDown() override {
    EXPECT_EQ(NO_ERROR, DosReleaseTree(tree));
    os2host::forcecomponentwalk(walked_);
  }
  // The outside directory as it was made: one file, its bytes, its mode.
  void expectoutsideuntouched() {
    EXPECT_EQ(testutil::listdir(outside_), std::vector<std::string>{"victim"});
    EXPECT_EQ(readfile(outside_ + "/victim"), "outside");
    struct stat st;
    ASSERT_EQ(0, stat((outside_ + "/victim").c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  POSIXSTATUS query(const std::string &path, APIRET expect = NO_ERROR) {
    POSIXSTATUS st{};
    EXPECT_EQ(expect, DosQueryTreeInfo(tree, path.c_str(), FIL_POSIXSTATUS, &st, sizeof st))
        << path;
    return st;
  }

  testutil::ScratchDir scratch_;
  std::string tree_, outside_;
  HCONFINE tree = 0;
  bool walked_ = false;
};

// Every call on every path it must refuse: not a tree path, a link on the
// way, a climb out.
TEST_P(TreePaths, EveryCallRefusesBadPathsLinksOnTheWayAndClimbs) {
  POSIXSTATUS status{};
  status.flFields = POSIX_MODE;
  status.ulMode = 0777;
  const std::vector<std::pair<std::string, std::function<APIRET(const char *)>>> calls = {
      {"open", [&](const char *p) {
         HFILE h = 0;
         APIRET rc = DosOpenTreeFile(tree, p, OPEN_ACCESS_READONLY, &h);
         if (rc == NO_ERROR) DosClose(h);
         return rc;
       }},
      {"open untouched", [&](const char *p) {
         HFILE h = 0;
         APIRET rc =
             DosOpenTreeFile(tree, p, OPEN_ACCESS_READONLY | OPEN_FLAGS_NOACCESSTIME, &h);
         if (rc == NO_ERROR) DosClose(h);
         return rc;
       }},
      {"query with target", [&](const char *p) {
         POSIXLINKSTATUS st{};
         return DosQueryTreeInfo(tree, p, FIL_POSIXLINK, &st, sizeof st);
       }},
      {"make", [&](const char *p) {
         HFILE h = 0;
         APIRET rc = DosOpenTreeFile(tree, p, OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED, &h);
         if (rc == NO_ERROR) {
           DosCommitFile(h);
           DosClose(h);
         }
         return rc;
       }},
      {"move to", [&](const char *p) { return DosMoveTreePath(tree, "dir/file", p); }},
      {"move from", [&](const char *p) { return DosMoveTreePath(tree, p, "dir/moved"); }},
      {"mkdir", [&](const char *p) { return DosCreateTreeDir(tree, p); }},
      {"rmdir", [&](const char *p) { return DosDeleteTreeDir(tree, p); }},
      {"symlink", [&](const char *p) { return DosCreateSymLink(tree, p, "anything"); }},
      {"hard link to", [&](const char *p) { return DosCreateHardLink(tree, "dir/file", p); }},
      {"hard link of", [&](const char *p) { return DosCreateHardLink(tree, p, "dir/hard"); }},
      {"set", [&](const char *p) {
         return DosSetTreeInfo(tree, p, FIL_POSIXSTATUS, &status, sizeof status);
       }},
  };
  const struct {
    std::string path;
    APIRET rc;
  } paths[] = {
      {"", ERROR_INVALID_NAME},
      {"/etc/passwd", ERROR_INVALID_NAME},
      {outside_ + "/victim", ERROR_INVALID_NAME},
      {"dir//victim", ERROR_INVALID_NAME},
      {"dir/./victim", ERROR_INVALID_NAME},
      {"dir/", ERROR_INVALID_NAME},
      {"../outside/victim", ERROR_CANT_RESOLVE_FILENAME},
      {"dir/../../outside/victim", ERROR_CANT_RESOLVE_FILENAME},
      {"linkdir/victim", ERROR_CANT_RESOLVE_FILENAME},
      {"linkdir/new", ERROR_CANT_RESOLVE_FILENAME},
      {"dir/linkfile/x", ERROR_PATH_NOT_FOUND},
  };
  for (const auto &[name, call] : calls) {
    for (const auto &p : paths) {
      SCOPED_TRACE(name + " " + p.path);
      const APIRET rc = call(p.path.c_str());
      // A link as the last directory reads as no directory to the walk.
      if (p.path == "dir/linkfile/x") {
        EXPECT_TRUE(rc == ERROR_PATH_NOT_FOUND || rc == ERROR_CANT_RESOLVE_FILENAME) << rc;
      } else {
        EXPECT_EQ(p.rc, rc);
      }
    }
  }
  expectoutsideuntouched();
  EXPECT_EQ(readfile(tree_ + "/dir/file"), "inside");
  EXPECT_FALSE(exists(tree_ + "/dir/moved"));
  EXPECT_FALSE(exists(tree_ + "/dir/hard"));
}

// A link as the last component: opened, linked or moved over never; its
// status is its own.
TEST_P(TreePaths, ALastLinkIsNeverFollowed) {
  HFILE h = 0;
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosOpenTreeFile(tree, "dir/linkfile", OPEN_ACCESS_READONLY, &h));
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosCreateHardLink(tree, "dir/linkfile", "dir/hard"));
  EXPECT_EQ(ERROR_FILE_EXISTS, DosMoveTreePath(tree, "dir/file", "dir/linkfile"));
  EXPECT_EQ(ERROR_FILE_EXISTS, DosCreateTreeDir(tree, "linkdir"));
  EXPECT_EQ(ERROR_FILE_EXISTS, DosCreateSymLink(tree, "dir/linkfile", "elsewhere"));
  EXPECT_EQ(ERROR_DIRECTORY, DosDeleteTreeDir(tree, "linkdir"));
  EXPECT_NE(NO_ERROR,
            DosOpenTreeFile(tree, "dir/linkfile", OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED, &h));
  POSIXSTATUS set{};
  set.flFields = POSIX_MODE | POSIX_TIMES | POSIX_OWNER;
  set.ulMode = 04777;
  set.llWriteSeconds = 1000000000;
  set.ulWriteNanos = 123456789;
  set.llAccessSeconds = 1000000001;
  set.uid = 4321;
  set.gid = 4321;
  ASSERT_EQ(NO_ERROR, DosSetTreeInfo(tree, "dir/linkfile", FIL_POSIXSTATUS, &set, sizeof set));
  struct stat st;
  ASSERT_EQ(0, lstat((tree_ + "/dir/linkfile").c_str(), &st));
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
  }
  const POSIXSTATUS got = query("dir/linkfile");
  EXPECT_EQ(got.ulKind, (ULONG)POSIX_KIND_SYMLINK);
  EXPECT_EQ(got.cbFile, (LONGLONG)(outside_ + "/victim").size());
  expectoutsideuntouched();
  struct stat victim;
  ASSERT_EQ(0, stat((outside_ + "/victim").c_str(), &victim));
  EXPECT_NE(victim.st_mtim.tv_sec, 1000000000);
  // Expecting a directory does not lead through a link to one: the link
  // gets its own times, the directory it names nothing.
  struct stat before;
  ASSERT_EQ(0, stat((tree_ + "/linkdir").c_str(), &before));
  set.ulKind = POSIX_KIND_DIRECTORY;
  ASSERT_EQ(NO_ERROR, DosSetTreeInfo(tree, "linkdir", FIL_POSIXSTATUS, &set, sizeof set));
  struct stat after;
  ASSERT_EQ(0, stat((tree_ + "/linkdir").c_str(), &after));
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(0, lstat((tree_ + "/linkdir").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  expectoutsideuntouched();
}

// What is at a path, described as itself: a link's own status and its
// target as stored (relative, absolute, the longest a host keeps), read
// through one handle; a '\\' is part of a name. Opened for reading, with
// the access time left alone, only a regular file: a link at the path, a
// FIFO (refused at once, never waited on) and a directory are not.
TEST_P(TreePaths, LinksAreDescribedAsThemselvesAndNeverOpened) {
  writefile(tree_ + "/dir/back\\slash", "one name");
  ASSERT_EQ(0, mkfifo((tree_ + "/dir/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("../../outside/victim", (tree_ + "/dir/relative").c_str()));
  const std::string longest = std::string(4094, 'x') + "\\";
  ASSERT_EQ(0, symlink(longest.c_str(), (tree_ + "/dir/longest").c_str()));
  const struct {
    std::string path;
    ULONG kind;
    std::string target;
  } cases[] = {
      {"dir/file", POSIX_KIND_FILE, ""},
      {"dir/back\\slash", POSIX_KIND_FILE, ""},
      {"dir", POSIX_KIND_DIRECTORY, ""},
      {"dir/fifo", POSIX_KIND_OTHER, ""},
      {"dir/linkfile", POSIX_KIND_SYMLINK, outside_ + "/victim"},
      {"dir/relative", POSIX_KIND_SYMLINK, "../../outside/victim"},
      {"linkdir", POSIX_KIND_SYMLINK, outside_},
      {"dir/longest", POSIX_KIND_SYMLINK, longest},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    POSIXLINKSTATUS st;
    memset(&st, 0x55, sizeof st);
    ASSERT_EQ(NO_ERROR, DosQueryTreeInfo(tree, c.path.c_str(), FIL_POSIXLINK, &st, sizeof st));
    EXPECT_EQ(st.status.ulKind, c.kind);
    EXPECT_EQ(std::string(st.szTarget, st.cbTarget), c.target);
    EXPECT_EQ(st.szTarget[st.cbTarget], '\0');
    if (c.kind == POSIX_KIND_SYMLINK) {
      EXPECT_EQ(st.status.cbFile, (LONGLONG)c.target.size());
    }
  }
  POSIXLINKSTATUS small{};
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW,
            DosQueryTreeInfo(tree, "dir/file", FIL_POSIXLINK, &small, sizeof small - 1));

  // Its access time put far before its last write, a plain read would move it.
  struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (tree_ + "/dir/back\\slash").c_str(), times, 0));
  const struct {
    std::string path;
    APIRET rc;
  } opens[] = {
      {"dir/file", NO_ERROR},
      {"dir/back\\slash", NO_ERROR},
      {"dir/linkfile", ERROR_ACCESS_DENIED},
      {"dir/relative", ERROR_ACCESS_DENIED},
      {"dir/fifo", ERROR_ACCESS_DENIED},
      {"dir", ERROR_ACCESS_DENIED},
  };
  for (const auto &c : opens) {
    SCOPED_TRACE(c.path);
    HFILE h = 0;
    const APIRET rc =
        DosOpenTreeFile(tree, c.path.c_str(), OPEN_ACCESS_READONLY | OPEN_FLAGS_NOACCESSTIME, &h);
    EXPECT_EQ(rc, c.rc);
    if (rc != NO_ERROR) continue;
    char bytes[16] = "";
    ULONG got = 0;
    EXPECT_EQ(DosRead(h, bytes, sizeof bytes, &got), NO_ERROR);
    EXPECT_EQ(std::string(bytes, got), c.path == "dir/file" ? "inside" : "one name");
    DosClose(h);
  }
  struct stat st;
  ASSERT_EQ(0, stat((tree_ + "/dir/back\\slash").c_str(), &st));
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  HFILE h = 0;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            DosOpenTreeFile(tree, "dir/file", OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_NOACCESSTIME, &h));
  expectoutsideuntouched();
}

// Names the system's paths cannot spell: a '\\' in a name, 300 bytes.
TEST_P(TreePaths, BackslashesAndLongPathsAreReached) {
  const std::string longdir = std::string(200, 'a');
  const std::string longpath = longdir + "/" + std::string(100, 'b') + "\\c";
  ASSERT_EQ(NO_ERROR, DosCreateTreeDir(tree, longdir.c_str()));
  ASSERT_EQ(NO_ERROR, DosMoveTreePath(tree, "dir/file", "dir/back\\slash"));
  EXPECT_EQ(readfile(tree_ + "/dir/back\\slash"), "inside");
  EXPECT_FALSE(exists(tree_ + "/dir/back/slash"));

  // A file made without a name appears under it whole, only when committed.
  HFILE out = 0;
  ASSERT_EQ(NO_ERROR,
            DosOpenTreeFile(tree, longpath.c_str(), OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED,
                            &out));
  ULONG wrote = 0;
  ASSERT_EQ(NO_ERROR, DosWrite(out, "joined", 6, &wrote));
  EXPECT_FALSE(exists(tree_ + "/" + longpath));
  ASSERT_EQ(NO_ERROR, DosCommitFile(out));
  DosClose(out);
  EXPECT_EQ(readfile(tree_ + "/" + longpath), "joined");
  // And a taken name is never replaced.
  EXPECT_NE(NO_ERROR, DosOpenTreeFile(tree, longpath.c_str(),
                                      OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED, &out));

  HFILE in = 0;
  ASSERT_EQ(NO_ERROR, DosOpenTreeFile(tree, longpath.c_str(), OPEN_ACCESS_READONLY, &in));
  char bytes[16] = {};
  ULONG got = 0;
  EXPECT_EQ(NO_ERROR, DosRead(in, bytes, sizeof bytes, &got));
  EXPECT_EQ(std::string(bytes, got), "joined");
  DosClose(in);

  ASSERT_EQ(NO_ERROR, DosCreateHardLink(tree, longpath.c_str(), "dir/hard"));
  struct stat a, b;
  ASSERT_EQ(0, stat((tree_ + "/" + longpath).c_str(), &a));
  ASSERT_EQ(0, stat((tree_ + "/dir/hard").c_str(), &b));
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(ERROR_FILE_EXISTS, DosCreateHardLink(tree, longpath.c_str(), "dir/hard"));

  ASSERT_EQ(NO_ERROR, DosCreateSymLink(tree, (longdir + "/l\\ink").c_str(), "../x\\y"));
  char target[64];
  ssize_t n = readlink((tree_ + "/" + longdir + "/l\\ink").c_str(), target, sizeof target);
  EXPECT_EQ(std::string(target, n > 0 ? (size_t)n : 0), "../x\\y");
  EXPECT_EQ(ERROR_CURRENT_DIRECTORY, DosDeleteTreeDir(tree, longdir.c_str()));
}

// Moves never replace, whatever has the new name.
TEST_P(TreePaths, MovesNeverReplace) {
  writefile(tree_ + "/dir/other", "other");
  ASSERT_EQ(NO_ERROR, DosCreateTreeDir(tree, "dir/sub"));
  for (const char *taken : {"dir/other", "dir/sub", "dir/linkfile"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(ERROR_FILE_EXISTS, DosMoveTreePath(tree, "dir/file", taken));
  }
  EXPECT_EQ(readfile(tree_ + "/dir/file"), "inside");
  EXPECT_EQ(readfile(tree_ + "/dir/other"), "other");
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosMoveTreePath(tree, "dir/none", "dir/new"));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, DosMoveTreePath(tree, "dir/file", "none/new"));
  expectoutsideuntouched();
}

// The status set is the status queried: bits, nanoseconds, owner; the
// set-user-id bit only for a privileged caller; bad fields refused.
TEST_P(TreePaths, StatusIsSetExactly) {
  POSIXSTATUS set{};
  set.flFields = POSIX_MODE | POSIX_TIMES | POSIX_OWNER;
  set.ulMode = 04750;
  set.llWriteSeconds = -12345;  // before 1970
  set.ulWriteNanos = 999999999;
  set.llAccessSeconds = 1700000000;
  set.ulAccessNanos = 1;
  set.uid = 4321;
  set.gid = 4322;
  ASSERT_EQ(NO_ERROR, DosSetTreeInfo(tree, "dir/file", FIL_POSIXSTATUS, &set, sizeof set));
  POSIXSTATUS got = query("dir/file");
  const bool privileged = geteuid() == 0;
  EXPECT_EQ(got.ulKind, (ULONG)POSIX_KIND_FILE);
  EXPECT_EQ(got.ulMode, privileged ? 04750u : 0750u);
  EXPECT_EQ(got.llWriteSeconds, -12345);
  EXPECT_EQ(got.ulWriteNanos, 999999999u);
  EXPECT_EQ(got.llAccessSeconds, 1700000000);
  EXPECT_EQ(got.ulAccessNanos, 1u);
  EXPECT_EQ(got.uid, privileged ? 4321u : (ULONG)geteuid());
  EXPECT_EQ(got.gid, privileged ? 4322u : (ULONG)getegid());
  EXPECT_EQ(got.cbFile, 6);
  if (privileged) {
    // By name where the host knows it, the number aside.
    snprintf(set.szOwner, sizeof set.szOwner, "root");
    snprintf(set.szGroup, sizeof set.szGroup, "root");
    ASSERT_EQ(NO_ERROR, DosSetTreeInfo(tree, "dir/file", FIL_POSIXSTATUS, &set, sizeof set));
    got = query("dir/file");
    EXPECT_EQ(got.uid, 0u);
    EXPECT_EQ(got.gid, 0u);
    EXPECT_EQ(got.ulMode, 04750u);  // set after the owner, which clears it
  }
  EXPECT_EQ(query("dir").ulKind, (ULONG)POSIX_KIND_DIRECTORY);
  query("dir/none", ERROR_FILE_NOT_FOUND);
  query("none/x", ERROR_PATH_NOT_FOUND);
  POSIXSTATUS bad = set;
  bad.ulMode = 010755;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            DosSetTreeInfo(tree, "dir/file", FIL_POSIXSTATUS, &bad, sizeof bad));
  bad = set;
  bad.ulWriteNanos = 1000000000;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            DosSetTreeInfo(tree, "dir/file", FIL_POSIXSTATUS, &bad, sizeof bad));
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            DosSetTreeInfo(0, "dir/file", FIL_POSIXSTATUS, &set, sizeof set));
}

// An owner or a mode the file has already is left as it is, and what
// differs is set; through a handle (a file being made, a directory) and by
// path alike. A set-id bit the file has already survives an owner change,
// which clears it: the mode is given again after one.
TEST_P(TreePaths, StatusSetsWhatDiffersAndKeepsSetIdBitsAcrossAnOwnerChange) {
  const bool privileged = geteuid() == 0;
  const ULONG ownuid = (ULONG)geteuid();
  const ULONG owngid = (ULONG)getegid();
  struct Case {
    const char *name;
    mode_t before;  // the existing file's mode (the made one has its own)
    ULONG mode;     // asked for
    ULONG uid, gid;
    bool privilegedonly;
  };
  const Case cases[] = {
      {"same owner, same mode", 0640, 0640, ownuid, owngid, false},
      {"same owner, other mode", 0640, 0604, ownuid, owngid, false},
      {"set-user-id already there, same owner", 04755, 04755, ownuid, owngid, true},
      {"set-user-id already there, other owner", 04755, 04755, 4321, 4322, true},
      {"set-group-id already there, other group", 02750, 02750, ownuid, 4322, true},
      {"other owner, other mode", 0600, 04711, 4321, ownuid, true},
  };
  for (const Case &c : cases) {
    if (c.privilegedonly && !privileged) continue;
    POSIXSTATUS set{};
    set.flFields = POSIX_MODE | POSIX_TIMES | POSIX_OWNER;
    set.ulMode = c.mode;
    set.llWriteSeconds = 1000000000;
    set.llAccessSeconds = 1000000001;
    set.uid = c.uid;
    set.gid = c.gid;
    const ULONG expectuid = privileged ? c.uid : ownuid;
    const ULONG expectgid = privileged ? c.gid : owngid;
    // An existing file, by path.
    writefile(tree_ + "/dir/bypath", "x");
    ASSERT_EQ(0, chmod((tree_ + "/dir/bypath").c_str(), c.before)) << c.name;
    ASSERT_EQ(NO_ERROR, DosSetTreeInfo(tree, "dir/bypath", FIL_POSIXSTATUS, &set, sizeof set))
        << c.name;
    POSIXSTATUS got = query("dir/bypath");
    EXPECT_EQ(got.ulMode, c.mode) << c.name;
    EXPECT_EQ(got.uid, expectuid) << c.name;
    EXPECT_EQ(got.gid, expectgid) << c.name;
    EXPECT_EQ(got.llWriteSeconds, 1000000000) << c.name;
    ASSERT_EQ(0, unlink((tree_ + "/dir/bypath").c_str()));
    // A file being made, given the mode before first, through its handle,
    // then named.
    HFILE h = 0;
    ASSERT_EQ(NO_ERROR,
              DosOpenTreeFile(tree, "dir/made", OPEN_ACCESS_WRITEONLY | OPEN_FLAGS_UNNAMED, &h))
        << c.name;
    POSIXSTATUS first{};
    first.flFields = POSIX_MODE | POSIX_OWNER;
    first.ulMode = c.before;
    first.uid = ownuid;
    first.gid = owngid;
    EXPECT_EQ(NO_ERROR, DosSetFileInfo(h, FIL_POSIXSTATUS, &first, sizeof first)) << c.name;
    EXPECT_EQ(NO_ERROR, DosSetFileInfo(h, FIL_POSIXSTATUS, &set, sizeof set)) << c.name;
    EXPECT_EQ(NO_ERROR, DosCommitFile(h)) << c.name;
    DosClose(h);
    got = query("dir/made");
    EXPECT_EQ(got.ulMode, c.mode) << c.name;
    EXPECT_EQ(got.uid, expectuid) << c.name;
    EXPECT_EQ(got.gid, expectgid) << c.name;
    EXPECT_EQ(got.llAccessSeconds, 1000000001) << c.name;
    ASSERT_EQ(0, unlink((tree_ + "/dir/made").c_str()));
    // A directory, through its own handle (a directory keeps its set-id
    // bits across an owner change; what is asked for is what it gets).
    testutil::makedirs(tree_ + "/dir/sub");
    ASSERT_EQ(0, chmod((tree_ + "/dir/sub").c_str(), c.before)) << c.name;
    POSIXSTATUS dir = set;
    dir.ulKind = POSIX_KIND_DIRECTORY;
    ASSERT_EQ(NO_ERROR, DosSetTreeInfo(tree, "dir/sub", FIL_POSIXSTATUS, &dir, sizeof dir))
        << c.name;
    got = query("dir/sub");
    EXPECT_EQ(got.ulMode, c.mode) << c.name;
    EXPECT_EQ(got.uid, expectuid) << c.name;
    EXPECT_EQ(got.gid, expectgid) << c.name;
    ASSERT_EQ(0, rmdir((tree_ + "/dir/sub").c_str()));
  }
  expectoutsideuntouched();
}

// POSIX_SAMEFILE: the status goes to the file meant, not to another one
// put in its place.
TEST_P(TreePaths, StatusForTheSameFileOnly) {
  FILEIDENTITY meant{};
  ASSERT_EQ(NO_ERROR, DosQueryTreeInfo(tree, "dir/file", FIL_IDENTITY, &meant, sizeof meant));
  ASSERT_EQ(0, rename((tree_ + "/dir/file").c_str(), (tree_ + "/dir/away").c_str()));
  writefile(tree_ + "/dir/file", "another");
  ASSERT_EQ(0, chmod((tree_ + "/dir/file").c_str(), 0644));
  POSIXSTATUS set{};
  set.flFields = POSIX_MODE | POSIX_SAMEFILE;
  set.ulMode = 0600;
  set.idSame = meant;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            DosSetTreeInfo(tree, "dir/file", FIL_POSIXSTATUS, &set, sizeof set));
  EXPECT_EQ(query("dir/file").ulMode, 0644u);
  EXPECT_EQ(NO_ERROR, DosSetTreeInfo(tree, "dir/away", FIL_POSIXSTATUS, &set, sizeof set));
  EXPECT_EQ(query("dir/away").ulMode, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Resolution, TreePaths, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "ComponentWalk" : "Openat2";
                         });

}  // namespace
