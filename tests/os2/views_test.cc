// The calls for copying large files side by side: reading at an offset,
// reserving room, and views of a file, with the refusals that keep a view
// from ever faulting.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "tests/support/testutil.h"

namespace {

HFILE openfd(const std::string &path, int flags, mode_t mode = 0644) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  EXPECT_GE(fd, 0) << path;
  return static_cast<HFILE>(fd);
}

TEST(FileViews, ReadAtLeavesThePositionAlone) {
  testutil::ScratchDir dir;
  testutil::writefile(dir.sub("f"), "0123456789");
  HFILE f = openfd(dir.sub("f"), O_RDONLY);
  char buffer[16] = {};
  ULONG got = 0;
  ASSERT_EQ(NO_ERROR, DosReadAt(f, 4, buffer, 3, &got));
  EXPECT_EQ(3u, got);
  EXPECT_EQ("456", std::string(buffer, got));
  ASSERT_EQ(NO_ERROR, DosReadAt(f, 8, buffer, 16, &got));  // short at the end
  EXPECT_EQ("89", std::string(buffer, got));
  ASSERT_EQ(NO_ERROR, DosRead(f, buffer, 2, &got));         // still at the start
  EXPECT_EQ("01", std::string(buffer, got));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DosReadAt(f, -1, buffer, 1, &got));
  DosClose(f);
}

TEST(FileViews, WhatIsStoredInAViewIsTheFiles) {
  testutil::ScratchDir dir;
  HFILE f = openfd(dir.sub("f"), O_RDWR | O_CREAT | O_EXCL, 0644);
  const ULONG size = 3 * 65536 + 100;
  ASSERT_EQ(NO_ERROR, DosReserveFileSpace(f, size));
  struct stat st;
  ASSERT_EQ(0, stat(dir.sub("f").c_str(), &st));
  EXPECT_EQ((off_t)size, st.st_size);
  EXPECT_GE((off_t)st.st_blocks * 512, (off_t)size);  // the room is taken
  PVOID view = nullptr;
  ASSERT_EQ(NO_ERROR, DosMapFileView(f, 65536, 2 * 65536 + 100, &view));
  memcpy(static_cast<char *>(view) + 2 * 65536 + 90, "the end...", 10);
  ASSERT_EQ(NO_ERROR, DosUnmapFileView(view, 2 * 65536 + 100));
  DosClose(f);
  std::string bytes = testutil::readfile(dir.sub("f"));
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ("the end...", bytes.substr(size - 10));
  EXPECT_EQ(std::string(size - 10, '\0'), bytes.substr(0, size - 10));
}

// A view is given only where the file's length cannot change under it.
TEST(FileViews, RefusedWhereTheFileCouldChangeUnderIt) {
  testutil::ScratchDir dir;
  struct refusal {
    const char *name;
    mode_t mode;
    LONGLONG offset;
    ULONG length;
    APIRET expected;
  } cases[] = {
      {"group-writable", 0664, 0, 4096, ERROR_ACCESS_DENIED},
      {"others-writable", 0646, 0, 4096, ERROR_ACCESS_DENIED},
      {"past-the-end", 0644, 0, 200000, ERROR_ACCESS_DENIED},
      {"unaligned", 0644, 4096, 4096, ERROR_INVALID_PARAMETER},
      {"own-and-closed", 0644, 65536, 4096, NO_ERROR},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.sub(c.name);
    HFILE f = openfd(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(0, fchmod(static_cast<int>(f), c.mode));
    ASSERT_EQ(NO_ERROR, DosReserveFileSpace(f, 3 * 65536));
    PVOID view = nullptr;
    EXPECT_EQ(c.expected, DosMapFileView(f, c.offset, c.length, &view));
    if (view != nullptr) DosUnmapFileView(view, c.length);
    DosClose(f);
  }
  // A directory is no file to view.
  HFILE d = openfd(dir.path(), O_RDONLY | O_DIRECTORY);
  PVOID view = nullptr;
  EXPECT_NE(NO_ERROR, DosMapFileView(d, 0, 4096, &view));
  EXPECT_EQ(nullptr, view);
  DosClose(d);
}

// Without the room, nothing is reserved and the file keeps its length.
TEST(FileViews, ReservingMoreThanTheDiskHoldsChangesNothing) {
  testutil::ScratchDir dir;
  std::string where = dir.sub("disk");
  ASSERT_EQ(0, mkdir(where.c_str(), 0700));
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs: not privileged";
  }
  HFILE f = openfd(where + "/f", O_RDWR | O_CREAT | O_EXCL, 0644);
  EXPECT_EQ(NO_ERROR, DosReserveFileSpace(f, 65536));
  EXPECT_EQ(ERROR_DISK_FULL, DosReserveFileSpace(f, 8 * 1024 * 1024));
  struct stat st;
  EXPECT_EQ(0, fstat(static_cast<int>(f), &st));
  EXPECT_EQ(65536, st.st_size);
  DosClose(f);
  umount2(where.c_str(), MNT_DETACH);
}

}  // namespace
