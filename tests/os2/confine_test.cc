// Confined trees: below a confined directory every call refuses to pass
// through a symbolic link or climb out, with openat2 and with the
// component-by-component walk alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/confine.h"
#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tests/os2/helpers.h"
#include "tests/support/testutil.h"

namespace {

using testutil::exists;
using testutil::writefile;

class Confined : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    walked_ = os2host::forcecomponentwalk(GetParam());
    tree_ = scratch_.sub("tree");
    outside_ = scratch_.sub("outside");
    testutil::makedirs(tree_ + "/dir/sub");
    testutil::makedirs(outside_);
    writefile(tree_ + "/dir/file", "inside");
    writefile(outside_ + "/victim", "outside");
    ASSERT_EQ(0, symlink(outside_.c_str(), (tree_ + "/linkdir").c_str()));
    ASSERT_EQ(0, symlink((outside_ + "/victim").c_str(), (tree_ + "/dir/linkfile").c_str()));
    ASSERT_EQ(0, mkfifo((tree_ + "/dir/fifo").c_str(), 0600));
    ASSERT_EQ(NO_ERROR, DosConfineTree(tree_.c_str(), &handle_));
  }
  void TearDown() override {
    EXPECT_EQ(NO_ERROR, DosReleaseTree(handle_));
    os2host::forcecomponentwalk(walked_);
  }
  // A path below the tree, written as the programs write them.
  std::string in(const std::string &relative) const { return tree_ + "\\" + relative; }

  APIRET open(const std::string &path, ULONG flags, ULONG mode) {
    HFILE h = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, flags, mode, nullptr);
    if (rc == NO_ERROR) DosClose(h);
    return rc;
  }

  testutil::ScratchDir scratch_;
  std::string tree_, outside_;
  HCONFINE handle_ = 0;
  bool walked_ = false;
};

const ULONG kExisting = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
const ULONG kNew = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS;
const ULONG kRead = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;
const ULONG kWrite = OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE;

TEST_P(Confined, OpenRefusesLinksClimbsAndSpecialFiles) {
  struct {
    std::string relative;
    ULONG flags, mode;
    APIRET rc;
  } cases[] = {
      {"dir\\file", kExisting, kRead, NO_ERROR},
      {"dir/sub\\new", kNew, kWrite, NO_ERROR},
      {"dir\\linkfile", kExisting, kRead, ERROR_CANT_RESOLVE_FILENAME},
      {"linkdir\\victim", kExisting, kRead, ERROR_CANT_RESOLVE_FILENAME},
      {"linkdir\\made", kNew, kWrite, ERROR_CANT_RESOLVE_FILENAME},
      {"dir\\linkfile", kNew, kWrite, ERROR_CANT_RESOLVE_FILENAME},
      {"dir\\..\\..\\outside\\victim", kExisting, kRead, ERROR_CANT_RESOLVE_FILENAME},
      {"dir\\fifo", kExisting, kRead, ERROR_ACCESS_DENIED},
      {"dir", kExisting, kRead, ERROR_ACCESS_DENIED},
      {"dir\\absent", kExisting, kRead, ERROR_FILE_NOT_FOUND},
      {"nodir\\absent", kExisting, kRead, ERROR_PATH_NOT_FOUND},
      {"dir\\file", kNew, kWrite, ERROR_OPEN_FAILED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.relative + " flags " + std::to_string(c.flags));
    EXPECT_EQ(c.rc, open(in(c.relative), c.flags, c.mode));
  }
  EXPECT_TRUE(exists(tree_ + "/dir/sub/new"));
  EXPECT_FALSE(exists(outside_ + "/made"));
  EXPECT_EQ("outside", testutil::readfile(outside_ + "/victim"));
  // The tree's own directory, and paths outside it, resolve as the host
  // resolves them.
  EXPECT_EQ(NO_ERROR, open(outside_ + "/victim", kExisting, kRead));
}

TEST_P(Confined, DirectoriesStatusAndListingsStayInside) {
  EXPECT_EQ(NO_ERROR, DosCreateDir(in("dir\\made").c_str(), nullptr));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, DosCreateDir(in("linkdir\\made").c_str(), nullptr));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, DosCreateDir(in("linkdir").c_str(), nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosCreateDir(in("dir").c_str(), nullptr));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, DosCreateDir(in("no\\made").c_str(), nullptr));
  EXPECT_FALSE(exists(outside_ + "/made"));

  FILESTATUS3 status;
  EXPECT_EQ(NO_ERROR, DosQueryPathInfo(in("dir").c_str(), FIL_STANDARD, &status, sizeof status));
  EXPECT_NE(0u, status.attrFile & FILE_DIRECTORY);
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME,
            DosQueryPathInfo(in("linkdir").c_str(), FIL_STANDARD, &status, sizeof status));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME,
            DosQueryPathInfo(in("linkdir\\victim").c_str(), FIL_STANDARD, &status, sizeof status));

  // A status for a directory only: a file or a link of that name is left
  // alone.
  struct stat before;
  ASSERT_EQ(0, stat((outside_ + "/victim").c_str(), &before));
  FILESTATUS3 stamps = status;
  stamps.fdateLastWrite.year = 5;
  EXPECT_EQ(ERROR_DIRECTORY, DosSetPathInfo(in("dir\\file").c_str(), FIL_STANDARD, &stamps,
                                            sizeof stamps, DSPI_DIRECTORYONLY));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME,
            DosSetPathInfo(in("linkdir").c_str(), FIL_STANDARD, &stamps, sizeof stamps,
                           DSPI_DIRECTORYONLY));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME,
            DosSetPathInfo(in("dir\\linkfile").c_str(), FIL_STANDARD, &stamps, sizeof stamps, 0));
  EXPECT_EQ(NO_ERROR, DosSetPathInfo(in("dir\\sub").c_str(), FIL_STANDARD, &stamps,
                                     sizeof stamps, DSPI_DIRECTORYONLY));
  struct stat after;
  ASSERT_EQ(0, stat((outside_ + "/victim").c_str(), &after));
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  ASSERT_EQ(0, stat((tree_ + "/dir/sub").c_str(), &after));
  EXPECT_LT(after.st_mtime, before.st_mtime);  // 1985

  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME,
            DosFindFirst(in("linkdir\\*").c_str(), &search, FILE_NORMAL, &found, sizeof found,
                         &count, FIL_STANDARD));
}

// DosDelete removes a regular file of the tree and nothing else: not a
// link (nor what it points to), not what lies behind a linked directory,
// not a directory, a FIFO or the tree itself.
TEST_P(Confined, DeleteRemovesOnlyTheTreesOwnFiles) {
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, DosDelete(in("dir\\linkfile").c_str()));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, DosDelete(in("linkdir\\victim").c_str()));
  EXPECT_NE(NO_ERROR, DosDelete(in("..\\outside\\victim").c_str()));
  EXPECT_EQ("outside", testutil::readfile(outside_ + "/victim"));
  EXPECT_TRUE(std::filesystem::is_symlink(tree_ + "/dir/linkfile"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete(in("dir\\sub").c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete(in("dir\\fifo").c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, DosDelete(in(".").c_str()));
  EXPECT_TRUE(exists(tree_ + "/dir/sub"));
  EXPECT_TRUE(exists(tree_ + "/dir/fifo"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDelete(in("dir\\nothing").c_str()));
  EXPECT_EQ(NO_ERROR, DosDelete(in("dir\\file").c_str()));
  EXPECT_FALSE(exists(tree_ + "/dir/file"));
}

// DosDeleteSame removes the file whose identity it is given and no other:
// not a file put in its place (the one meant is held open meanwhile, so
// that the new one cannot get its number), nor one put there after the
// file was moved elsewhere in the tree; the same rules as DosDelete for
// links.
TEST_P(Confined, DeleteSameRemovesOnlyThatVeryFile) {
  auto identityof = [](const std::string &path) {
    FILEIDENTITY identity{};
    EXPECT_EQ(NO_ERROR, DosQueryPathInfo(path.c_str(), FIL_IDENTITY, &identity, sizeof identity));
    return identity;
  };
  testutil::writefile(tree_ + "/dir/mine", "mine");
  FILEIDENTITY mine = identityof(in("dir\\mine"));
  // Gone, and another file under its name.
  const int held = ::open((tree_ + "/dir/mine").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, unlink((tree_ + "/dir/mine").c_str()));
  testutil::writefile(tree_ + "/dir/mine", "the user's");
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDeleteSame(in("dir\\mine").c_str(), &mine));
  EXPECT_EQ("the user's", testutil::readfile(tree_ + "/dir/mine"));
  ::close(held);
  // Moved aside, and another file under its name.
  mine = identityof(in("dir\\mine"));
  ASSERT_EQ(0, rename((tree_ + "/dir/mine").c_str(), (tree_ + "/dir/aside").c_str()));
  testutil::writefile(tree_ + "/dir/mine", "another");
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosDeleteSame(in("dir\\mine").c_str(), &mine));
  EXPECT_EQ("another", testutil::readfile(tree_ + "/dir/mine"));
  // A link to it is a link.
  FILEIDENTITY aside = identityof(in("dir\\aside"));
  EXPECT_EQ(ERROR_CANT_RESOLVE_FILENAME, DosDeleteSame(in("dir\\linkfile").c_str(), &aside));
  EXPECT_EQ(NO_ERROR, DosDeleteSame(in("dir\\aside").c_str(), &aside));
  EXPECT_FALSE(exists(tree_ + "/dir/aside"));
  // An open handle tells the same identity.
  HFILE file = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, DosOpen(in("dir\\mine").c_str(), &file, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                              OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr));
  FILEIDENTITY opened{};
  EXPECT_EQ(NO_ERROR, DosQueryFileInfo(file, FIL_IDENTITY, &opened, sizeof opened));
  DosClose(file);
  EXPECT_EQ(NO_ERROR, DosDeleteSame(in("dir\\mine").c_str(), &opened));
  EXPECT_FALSE(exists(tree_ + "/dir/mine"));
}

// The space of the tree's file system, through its handle: what statvfs
// says of the directory, and nothing for a handle of no tree.
TEST_P(Confined, TreeSpaceIsItsFileSystems) {
  FSALLOCATE space;
  ASSERT_EQ(NO_ERROR, DosQueryTreeFSInfo(handle_, FSIL_ALLOC, &space, sizeof space));
  struct statvfs vfs;
  ASSERT_EQ(0, statvfs(tree_.c_str(), &vfs));
  const unsigned long long unit = (unsigned long long)space.cSectorUnit * space.cbSector;
  EXPECT_EQ(vfs.f_frsize, unit);
  EXPECT_EQ(vfs.f_blocks > 0xFFFFFFFFul ? 0xFFFFFFFFul : vfs.f_blocks, space.cUnit);
  EXPECT_LE(space.cUnitAvail, space.cUnit);
  // Others write meanwhile: the free units may move a little.
  EXPECT_NEAR((double)vfs.f_bavail, (double)space.cUnitAvail, 1024.0);

  EXPECT_EQ(ERROR_INVALID_LEVEL, DosQueryTreeFSInfo(handle_, 2, &space, sizeof space));
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW, DosQueryTreeFSInfo(handle_, FSIL_ALLOC, &space, 4));
  EXPECT_EQ(ERROR_INVALID_HANDLE, DosQueryTreeFSInfo(0, FSIL_ALLOC, &space, sizeof space));
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            DosQueryTreeFSInfo(handle_ + 1, FSIL_ALLOC, &space, sizeof space));
}

TEST_P(Confined, TreeFilesAreItsFileSystems) {
  FSFILES files;
  ASSERT_EQ(NO_ERROR, DosQueryTreeFSInfo(handle_, FSIL_FILES, &files, sizeof files));
  struct statvfs vfs;
  ASSERT_EQ(0, statvfs(tree_.c_str(), &vfs));
  EXPECT_EQ(vfs.f_files > 0xFFFFFFFFul ? 0xFFFFFFFFul : vfs.f_files, files.cFile);
  EXPECT_LE(files.cFileAvail, files.cFile);
  EXPECT_NEAR((double)(vfs.f_favail > 0xFFFFFFFFul ? 0xFFFFFFFFul : vfs.f_favail),
              (double)files.cFileAvail, 1024.0);
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW, DosQueryTreeFSInfo(handle_, FSIL_FILES, &files, 4));
}

// A tree on a file system kept in memory says so; one on any other does
// not (the scratch directory is on a disk here unless TMPDIR is a tmpfs).
TEST(ConfinedStorage, MemoryFileSystemsAreTold) {
  struct Where {
    std::string dir;
    bool memory;
  };
  std::vector<Where> places;
  struct statfs fs;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) places.push_back({"/dev/shm", true});
  testutil::ScratchDir scratch;
  if (statfs(scratch.path().c_str(), &fs) == 0) {
    places.push_back({scratch.path(), fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC});
  }
  ASSERT_FALSE(places.empty());
  for (const Where &w : places) {
    SCOPED_TRACE(w.dir);
    HCONFINE tree = 0;
    ASSERT_EQ(NO_ERROR, DosConfineTree(w.dir.c_str(), &tree));
    FSSTORAGE storage;
    EXPECT_EQ(NO_ERROR, DosQueryTreeFSInfo(tree, FSIL_STORAGE, &storage, sizeof storage));
    EXPECT_EQ(w.memory ? FSSTORAGE_MEMORY : FSSTORAGE_DEVICE, storage.fsStorage);
    EXPECT_EQ(ERROR_BUFFER_OVERFLOW, DosQueryTreeFSInfo(tree, FSIL_STORAGE, &storage, 2));
    EXPECT_EQ(NO_ERROR, DosReleaseTree(tree));
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              DosQueryTreeFSInfo(tree, FSIL_STORAGE, &storage, sizeof storage));
  }
}

// The tree's own directory, once confined, is never looked up by its name
// again: renamed away and replaced by a link to a directory outside (or by
// another directory) right after it was confined, the listing still reads
// it, its status is set on it, and nothing is made outside.
TEST_P(Confined, TheTreeItselfIsReachedThroughItsHandleOnly) {
  const std::string away = scratch_.sub("tree.away");
  ASSERT_EQ(0, rename(tree_.c_str(), away.c_str()));
  ASSERT_EQ(0, symlink(outside_.c_str(), tree_.c_str()));
  struct stat outsidebefore = os2test::statof(outside_);

  // The listing: the tree's names, not the outside's.
  HDIR search = HDIR_CREATE;
  FILEFINDBUF3 found;
  ULONG count = 1;
  std::vector<std::string> names;
  APIRET rc = DosFindFirst((tree_ + "\\*").c_str(), &search, FILE_DIRECTORY, &found,
                           sizeof found, &count, FIL_STANDARD);
  while (rc == NO_ERROR && count == 1) {
    names.push_back(found.achName);
    count = 1;
    rc = DosFindNext(search, &found, sizeof found, &count);
  }
  DosFindClose(search);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"dir"}), names);

  // Its own status, in the forms a joined path gives it.
  for (const std::string &itself : {tree_, tree_ + "\\", tree_ + "\\.", tree_ + "/./"}) {
    SCOPED_TRACE(itself);
    FILESTATUS3 status;
    ASSERT_EQ(NO_ERROR, DosQueryPathInfo(itself.c_str(), FIL_STANDARD, &status, sizeof status));
    EXPECT_TRUE(status.attrFile & FILE_DIRECTORY);
    status.fdateLastWrite = os2test::date(1999, 9, 9);
    status.ftimeLastWrite = os2test::hms(9, 9, 8);
    status.attrFile = FILE_STAMPSONLY;
    EXPECT_EQ(NO_ERROR, DosSetPathInfo(itself.c_str(), FIL_STANDARD, &status, sizeof status,
                                       DSPI_DIRECTORYONLY));
    // It is there: never made again, by name or otherwise.
    EXPECT_EQ(ERROR_ACCESS_DENIED, DosCreateDir(itself.c_str(), nullptr));
  }
  struct stat inside = os2test::statof(away);
  struct tm when = {};
  localtime_r(&inside.st_mtime, &when);
  EXPECT_EQ(1999, when.tm_year + 1900);
  struct stat outsideafter = os2test::statof(outside_);
  EXPECT_EQ(outsidebefore.st_mtime, outsideafter.st_mtime);
  EXPECT_EQ(outsidebefore.st_mode, outsideafter.st_mode);

  // Levels below it are made in the directory confined.
  EXPECT_EQ(NO_ERROR, DosCreateDir((tree_ + "\\made").c_str(), nullptr));
  EXPECT_TRUE(exists(away + "/made"));
  EXPECT_EQ((std::vector<std::string>{"victim"}), testutil::listdir(outside_));

  // Put back for TearDown's release (the handle is what counts).
  unlink(tree_.c_str());
  rename(away.c_str(), tree_.c_str());
}

// Removed, a confined directory gets no levels made in its place: not
// through the link put under its name, and it is never made again.
TEST_P(Confined, ARemovedTreeMakesNothingInItsPlace) {
  const std::string gone = scratch_.sub("gone");
  testutil::makedirs(gone);
  HCONFINE tree = 0;
  ASSERT_EQ(NO_ERROR, DosConfineTree(gone.c_str(), &tree));
  ASSERT_EQ(0, rmdir(gone.c_str()));
  ASSERT_EQ(0, symlink(outside_.c_str(), gone.c_str()));
  EXPECT_NE(NO_ERROR, DosCreateDir(gone.c_str(), nullptr));
  EXPECT_NE(NO_ERROR, DosCreateDir((gone + "\\new").c_str(), nullptr));
  EXPECT_NE(NO_ERROR, DosCreateDir((gone + "\\new\\deeper").c_str(), nullptr));
  EXPECT_EQ((std::vector<std::string>{"victim"}), testutil::listdir(outside_));
  EXPECT_EQ(NO_ERROR, DosReleaseTree(tree));
}

INSTANTIATE_TEST_SUITE_P(Resolution, Confined, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "ComponentWalk" : "Openat2";
                         });

}  // namespace
