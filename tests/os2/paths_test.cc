// DosQueryPathInfo, DosSetPathInfo attributes and DosCreateDir: error codes,
// the hidden, directory and read-only bits, separator translation.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tests/os2/helpers.h"
#include "tests/support/testutil.h"

using os2test::statof;

namespace {

// Works on its own copy of the path, so the caller's string keeps its slashes. Every slash is
// turned, including those of the scratch directory: "/t/sub/plain" becomes "\t\sub\plain", and the
// calls under test have to translate the whole path back.
std::string backslashed(std::string path) {
  for (char &c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Hands back the call's code and, through attr, the attributes. The record starts zeroed and is
// copied out whatever the code, so attr gets a defined value even when the query fails without
// filling the record.
APIRET queryattr(const std::string &path, ULONG *attr) {
  FILESTATUS3 info = {};
  APIRET rc = DosQueryPathInfo(path.c_str(), FIL_STANDARD, &info, sizeof info);
  *attr = info.attrFile;
  return rc;
}

// Only the attributes carry a value here: the dates, times and sizes in the record are all zero,
// so a test using this helper looks at the mode bits and not at the file's times.
APIRET setattr(const std::string &path, ULONG attr) {
  FILESTATUS3 info;
  memset(&info, 0, sizeof info);
  info.attrFile = attr;
  return DosSetPathInfo(path.c_str(), FIL_STANDARD, &info, sizeof info, 0);
}

TEST(PathInfo, MissingFileAndMissingDirectoryAreToldApart) {
  testutil::ScratchDir dir;
  testutil::writefile(dir.sub("file"), "x");
  // The code depends on which part of the path is missing. If the parent directory is there and
  // only the last name is not, it is ERROR_FILE_NOT_FOUND, even with a slash at the end; if
  // something before the last name is missing or is no directory, it is ERROR_PATH_NOT_FOUND.
  struct Case {
    std::string path;
    APIRET rc;
  } cases[] = {
      {dir.sub("nothing"), ERROR_FILE_NOT_FOUND},
      {dir.sub("nothing/"), ERROR_FILE_NOT_FOUND},
      {dir.sub("nodir/nothing"), ERROR_PATH_NOT_FOUND},
      {dir.sub("file/nothing"), ERROR_PATH_NOT_FOUND},  // a file is no directory
      {backslashed(dir.sub("nodir/nothing")), ERROR_PATH_NOT_FOUND},
      {backslashed(dir.sub("nothing")), ERROR_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    ULONG attr;
    EXPECT_EQ(c.rc, queryattr(c.path, &attr));
    // The set must fail with the same code as the query, so a caller can tell the two cases apart
    // whichever call it makes first.
    FILESTATUS3 info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(c.rc, DosSetPathInfo(c.path.c_str(), FIL_STANDARD, &info, sizeof info, 0));
  }
  // The link itself exists, but its target "gone" does not. The query follows links, so it reports
  // the missing target instead of describing the link.
  symlink("gone", dir.sub("dangling").c_str());
  ULONG attr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, queryattr(dir.sub("dangling"), &attr));
}

TEST(PathInfo, EmptyPathNamesNothing) {
  // An empty argument must never stand for the current directory.
  FILESTATUS3 info = {};
  // Only failure is required, not a particular code, so a change of code for the empty path would
  // not break this test.
  EXPECT_NE(DosQueryPathInfo("", FIL_STANDARD, &info, sizeof info), NO_ERROR);
  EXPECT_NE(DosSetPathInfo("", FIL_STANDARD, &info, sizeof info, 0), NO_ERROR);
}

TEST(PathInfo, LevelAndBufferAreChecked) {
  testutil::ScratchDir dir;
  FILESTATUS3 info;
  memset(&info, 0, sizeof info);
  // Each call has just one thing wrong, a bad level with a full buffer or a good level with a
  // short one, so the expected code does not depend on which check runs first.
  EXPECT_EQ(ERROR_INVALID_LEVEL, DosQueryPathInfo(dir.path().c_str(), 2, &info, sizeof info));
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW, DosQueryPathInfo(dir.path().c_str(), FIL_STANDARD, &info, 23));
  EXPECT_EQ(ERROR_INVALID_LEVEL, DosSetPathInfo(dir.path().c_str(), 2, &info, sizeof info, 0));
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW,
            DosSetPathInfo(dir.path().c_str(), FIL_STANDARD, &info, 23, 0));
}

TEST(PathInfo, AttributesSizesAndHiddenNames) {
  testutil::ScratchDir dir;
  testutil::makedirs(dir.sub("sub/.hiddendir"));
  testutil::writefile(dir.sub("sub/plain"), std::string(5000, 'a'));
  testutil::writefile(dir.sub("sub/.dot"), "abc");
  testutil::writefile(dir.sub("sub/ro"), "abc");
  chmod(dir.sub("sub/ro").c_str(), 0444);
  testutil::writefile(dir.sub("sub/groupro"), "abc");
  chmod(dir.sub("sub/groupro").c_str(), 0600);  // owner may write: not read-only
  mkdir(dir.sub("sub/rodir").c_str(), 0555);
  // The target is relative to the link's own directory, so it means sub/plain. The expected row
  // mixes both ends of the link: hidden because of the link's leading dot, 5000 bytes because of
  // the file it leads to.
  symlink("plain", dir.sub("sub/.linktoplain").c_str());

  // Hidden follows from a leading dot in the name, but "." and ".." are not such names:
  // "sub/.hiddendir/.." is sub itself and so is not hidden. A slash at the end does not change the
  // name that is judged. Directories are expected to report size 0.
  struct Case {
    std::string path;
    ULONG attr;
    ULONG size;
  } cases[] = {
      {dir.sub("sub"), FILE_DIRECTORY, 0},
      {dir.sub("sub/"), FILE_DIRECTORY, 0},
      {dir.sub("sub/plain"), 0, 5000},
      {backslashed(dir.sub("sub/plain")), 0, 5000},
      {dir.sub("sub/.dot"), FILE_HIDDEN, 3},
      {dir.sub("sub/.hiddendir"), FILE_DIRECTORY | FILE_HIDDEN, 0},
      {dir.sub("sub/.hiddendir/"), FILE_DIRECTORY | FILE_HIDDEN, 0},
      {dir.sub("sub/.hiddendir/.."), FILE_DIRECTORY, 0},
      {dir.sub("sub/."), FILE_DIRECTORY, 0},
      {dir.sub("sub/ro"), FILE_READONLY, 3},
      {dir.sub("sub/groupro"), 0, 3},
      {dir.sub("sub/rodir"), FILE_DIRECTORY, 0},  // directories are never read-only
      {dir.sub("sub/.linktoplain"), FILE_HIDDEN, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    FILESTATUS3 info = {};
    ASSERT_EQ(NO_ERROR, DosQueryPathInfo(c.path.c_str(), FIL_STANDARD, &info, sizeof info));
    EXPECT_EQ(c.attr, info.attrFile);
    EXPECT_EQ(c.size, info.cbFile);
    // The allocated size depends on the file system's block size, so it is only held to be no
    // smaller than the content, and only for entries with content.
    if (c.size > 0) {
      EXPECT_GE(info.cbFileAlloc, c.size);
    }
  }
}

TEST(PathInfo, ReadOnlyBitOnFilesAndDirectories) {
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "x");
  // Set outright, so the umask has no say. Group and others start with write permission, which
  // lets the next check show that all three write bits go: 0666 without 0222 is 0444.
  chmod(file.c_str(), 0666);

  // Read-only takes every write bit away, clearing it gives the owner's back.
  ASSERT_EQ(NO_ERROR, setattr(file, FILE_READONLY | FILE_HIDDEN | FILE_ARCHIVED));
  EXPECT_EQ(0444u, statof(file).st_mode & 07777);
  ULONG attr;
  ASSERT_EQ(NO_ERROR, queryattr(file, &attr));
  EXPECT_EQ(static_cast<ULONG>(FILE_READONLY), attr);  // hidden, archived dropped
  // Any set without FILE_READONLY clears the bit. Only the owner's write bit returns, 0444 plus
  // 0200 giving 0644; the earlier 0666 is not remembered.
  ASSERT_EQ(NO_ERROR, setattr(file, FILE_ARCHIVED));
  EXPECT_EQ(0644u, statof(file).st_mode & 07777);
  // Nothing to change: an owner-writable file keeps its other bits.
  chmod(file.c_str(), 0620);
  ASSERT_EQ(NO_ERROR, setattr(file, FILE_NORMAL));
  EXPECT_EQ(0620u, statof(file).st_mode & 07777);

  // A read-only directory keeps its permissions, and files can still be
  // created in it.
  std::string sub = dir.sub("d");
  ASSERT_EQ(NO_ERROR, DosCreateDir(sub.c_str(), nullptr));
  // Taken from the new directory instead of written as a number, because its mode depends on the
  // umask in force.
  mode_t before = statof(sub).st_mode & 07777;
  ASSERT_EQ(NO_ERROR, setattr(sub, FILE_READONLY | FILE_DIRECTORY));
  EXPECT_EQ(before, statof(sub).st_mode & 07777);
  ASSERT_EQ(NO_ERROR, queryattr(sub, &attr));
  EXPECT_EQ(static_cast<ULONG>(FILE_DIRECTORY), attr);
  HFILE h = 0;
  ULONG action = 0;
  // The path mixes both separators, and the open fails if the file exists, so success together
  // with FILE_CREATED proves that a new file was made in the directory.
  ASSERT_EQ(NO_ERROR, DosOpen((sub + "\\inside").c_str(), &h, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS,
                              OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYWRITE, nullptr));
  EXPECT_EQ(static_cast<ULONG>(FILE_CREATED), action);
  EXPECT_EQ(NO_ERROR, DosClose(h));
  EXPECT_TRUE(testutil::exists(sub + "/inside"));
}

// FIL_IDENTITY names the file, wherever it is moved; DSPI_SAMEFILE sets a
// status only on the file of that identity: what has the path in its
// place is left alone.
TEST(PathInfo, IdentityFollowsTheFileAndGuardsTheSet) {
  testutil::ScratchDir dir;
  testutil::makedirs(dir.sub("d"));
  // The layout matters: with DSPI_SAMEFILE the buffer holds the status record directly followed by
  // the identity to match. A length covering the status alone is refused further down with
  // ERROR_BUFFER_OVERFLOW.
  struct Guarded {
    FILESTATUS3 status;
    FILEIDENTITY identity;
  } guarded;
  ASSERT_EQ(NO_ERROR, DosQueryPathInfo(dir.sub("d").c_str(), FIL_IDENTITY, &guarded.identity,
                                       sizeof guarded.identity));
  FILEIDENTITY small;
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW,
            DosQueryPathInfo(dir.sub("d").c_str(), FIL_IDENTITY, &small, sizeof small - 1));
  // A rename within one file system keeps the same directory under a new name, so both halves of
  // the identity must come back unchanged.
  ASSERT_EQ(0, rename(dir.sub("d").c_str(), dir.sub("moved").c_str()));
  FILEIDENTITY moved;
  ASSERT_EQ(NO_ERROR,
            DosQueryPathInfo(dir.sub("moved").c_str(), FIL_IDENTITY, &moved, sizeof moved));
  EXPECT_EQ(guarded.identity.idVolume, moved.idVolume);
  EXPECT_EQ(guarded.identity.idFile, moved.idFile);

  // Another directory under the old name: not the one meant.
  testutil::makedirs(dir.sub("d"));
  // The moved directory still exists, so the new one cannot have been given its identity. The time
  // noted here shows later that the refused set changed nothing.
  const time_t before = statof(dir.sub("d")).st_mtime;
  ASSERT_EQ(NO_ERROR, DosQueryPathInfo(dir.sub("moved").c_str(), FIL_STANDARD, &guarded.status,
                                       sizeof guarded.status));
  // The year field counts from 1980, so 5 is 1985, far enough from the present that a set which
  // took effect cannot be missed.
  guarded.status.fdateLastWrite.year = 5;  // 1985
  EXPECT_EQ(ERROR_FILE_NOT_FOUND,
            DosSetPathInfo(dir.sub("d").c_str(), FIL_STANDARD, &guarded, sizeof guarded,
                           DSPI_DIRECTORYONLY | DSPI_SAMEFILE));
  EXPECT_EQ(before, statof(dir.sub("d")).st_mtime);
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW,
            DosSetPathInfo(dir.sub("moved").c_str(), FIL_STANDARD, &guarded,
                           sizeof guarded.status, DSPI_SAMEFILE));
  // The very directory, under its new name, takes it.
  EXPECT_EQ(NO_ERROR, DosSetPathInfo(dir.sub("moved").c_str(), FIL_STANDARD, &guarded,
                                     sizeof guarded, DSPI_DIRECTORYONLY | DSPI_SAMEFILE));
  // The record's dates are in local time, so the host's time is converted with localtime_r before
  // the year is compared; tm_year counts from 1900.
  struct tm local;
  const time_t after = statof(dir.sub("moved")).st_mtime;
  localtime_r(&after, &local);
  EXPECT_EQ(1985, local.tm_year + 1900);
}

TEST(CreateDir, ErrorCodes) {
  testutil::ScratchDir dir;
  testutil::writefile(dir.sub("file"), "x");
  // Fixes the mode expected below: 0777 without 022 is 0755.
  umask(022);
  EXPECT_EQ(NO_ERROR, DosCreateDir(backslashed(dir.sub("new")).c_str(), nullptr));
  struct stat st = statof(dir.sub("new"));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0755u, st.st_mode & 07777);

  struct Case {
    std::string path;
    APIRET rc;
  } cases[] = {
      {dir.sub("new"), ERROR_ACCESS_DENIED},   // exists already
      {dir.sub("file"), ERROR_ACCESS_DENIED},  // a file is in the way
      {dir.sub("a/b"), ERROR_PATH_NOT_FOUND},
      {backslashed(dir.sub("a/b/c")), ERROR_PATH_NOT_FOUND},
      {dir.sub("file/sub"), ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.rc, DosCreateDir(c.path.c_str(), nullptr));
  }
  // The failed "a/b" must not leave "a" behind: only the last name of a path is ever created.
  EXPECT_FALSE(testutil::exists(dir.sub("a")));
}

// The kind level: the FIL_STANDARD record, and FILE_SPECIAL on what is
// neither a regular file nor a directory, in a confined tree as outside
// one; FIL_STANDARD itself never marks it.
TEST(PathInfo, KindLevelMarksWhatIsNeitherAFileNorADirectory) {
  testutil::ScratchDir dir;
  testutil::makedirs(dir.sub("sub"));
  testutil::writefile(dir.sub("file"), "abc");
  ASSERT_EQ(0, mkfifo(dir.sub("fifo").c_str(), 0600));
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string socketpath = dir.sub("socket");
  // Strictly less, so at least one zero from the memset remains after the copied path and ends it.
  ASSERT_LT(socketpath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socketpath.data(), socketpath.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address));
  // Binding made the socket's entry in the directory, and that entry outlives the descriptor, so
  // the queries below still find it.
  close(fd);
  struct Case {
    const char *name;
    ULONG kind;  // attrFile at the kind level
  } cases[] = {
      {"file", 0}, {"sub", FILE_DIRECTORY}, {"fifo", FILE_SPECIAL}, {"socket", FILE_SPECIAL}};
  // The same entries are queried twice, first with no confined tree and then with the scratch
  // directory confined, and both rounds must give the same answers.
  for (int confined = 0; confined < 2; confined++) {
    HCONFINE tree = 0;
    if (confined) {
      ASSERT_EQ(NO_ERROR, DosConfineTree(dir.path().c_str(), &tree));
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (confined ? " confined" : ""));
      FILESTATUS3 info = {};
      ASSERT_EQ(NO_ERROR,
                DosQueryPathInfo(dir.sub(c.name).c_str(), FIL_STANDARDKIND, &info, sizeof info));
      EXPECT_EQ(c.kind, info.attrFile);
      ASSERT_EQ(NO_ERROR,
                DosQueryPathInfo(dir.sub(c.name).c_str(), FIL_STANDARD, &info, sizeof info));
      // The expected value is the kind with FILE_SPECIAL masked out: the fifo and the socket come
      // to 0, like a regular file, while sub keeps FILE_DIRECTORY.
      EXPECT_EQ(c.kind & ~(ULONG)FILE_SPECIAL, info.attrFile);
    }
    FILESTATUS3 info = {};
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosQueryPathInfo(dir.sub("none").c_str(), FIL_STANDARDKIND,
                                                     &info, sizeof info));
    if (confined) {
      EXPECT_EQ(NO_ERROR, DosReleaseTree(tree));
    }
  }
}

}  // namespace
