// DosQueryPathClamped: which stamps DosQueryPathInfo can only report
// clamped to 1980..2107. At each end the clamped stamp is the same for the
// time just inside and the time just outside; only the flag tells them apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tests/os2/helpers.h"
#include "tests/support/testutil.h"

namespace {

// Sets both stamps to whole seconds. ASSERT_EQ returns only from this helper, so after a failed
// utimensat the calling test records the failure and still runs on.
void settimes(const std::string &path, time_t access, time_t write) {
  struct timespec times[2] = {{access, 0}, {write, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

TEST(PathClamped, TellsTheStampsOutside1980To2107) {
  testutil::ScratchDir dir;
  const std::string file = dir.sub("f");
  testutil::writefile(file, "x");
  // The limits are built in local time, as the stamps are shown in local time. first is the
  // earliest second in range and beyond the earliest second past it, so subtracting 1 from either
  // crosses or touches the boundary by a single second.
  const time_t first = testutil::localtimeof(1980, 1, 1, 0, 0, 0);
  const time_t beyond = testutil::localtimeof(2108, 1, 1, 0, 0, 0);
  const time_t inside = testutil::localtimeof(2024, 5, 6, 7, 8, 10);
  struct Case {
    const char *what;
    time_t access, write;
    ULONG clamped;
    // DOS times count seconds in steps of two, so beyond - 1, which is 23:59:59, is kept as 29 and
    // shown as 23:59:58. The even second in inside comes back unchanged.
    std::string shownaccess, shownwrite;  // as DosQueryPathInfo reports them
  } cases[] = {
      {"both inside", inside, inside, 0, "2024-05-06 07:08:10", "2024-05-06 07:08:10"},
      {"first second of 1980", first, first, 0, "1980-01-01 00:00:00",
       "1980-01-01 00:00:00"},
      {"last second before 1980", first - 1, first - 1,
       STAMP_CLAMPED_LASTACCESS | STAMP_CLAMPED_LASTWRITE, "1980-01-01 00:00:00",
       "1980-01-01 00:00:00"},
      {"last write before 1980", inside, 0, STAMP_CLAMPED_LASTWRITE,
       "2024-05-06 07:08:10", "1980-01-01 00:00:00"},
      {"last second of 2107", beyond - 1, beyond - 1, 0, "2107-12-31 23:59:58",
       "2107-12-31 23:59:58"},
      {"first second of 2108", inside, beyond, STAMP_CLAMPED_LASTWRITE,
       "2024-05-06 07:08:10", "2107-12-31 23:59:58"},
      {"last access after 2107", beyond + 86400 * 365, inside, STAMP_CLAMPED_LASTACCESS,
       "2107-12-31 23:59:58", "2024-05-06 07:08:10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    settimes(file, c.access, c.write);
    // Starts nonzero so that a case expecting 0 fails if the call never writes the flags.
    ULONG clamped = 12345;
    ASSERT_EQ(NO_ERROR, DosQueryPathClamped(file.c_str(), &clamped));
    // Creation is the birth time, just now: never clamped.
    EXPECT_EQ(c.clamped, clamped);
    FILESTATUS3 status = {};
    ASSERT_EQ(NO_ERROR, DosQueryPathInfo(file.c_str(), FIL_STANDARD, &status, sizeof status));
    EXPECT_EQ(c.shownaccess, os2test::show(status.fdateLastAccess, status.ftimeLastAccess));
    EXPECT_EQ(c.shownwrite, os2test::show(status.fdateLastWrite, status.ftimeLastWrite));
  }
}

TEST(PathClamped, DirectoriesAndErrorsAsForPathInfo) {
  testutil::ScratchDir dir;
  testutil::makedirs(dir.sub("d"));
  // 86400 is one day after the 1970 epoch, before 1980 in every time zone, while the access time
  // of now is in range. Only the last-write flag may therefore come back.
  settimes(dir.sub("d"), time(nullptr), 86400);
  ULONG clamped = 0;
  ASSERT_EQ(NO_ERROR, DosQueryPathClamped((dir.path() + "\\d").c_str(), &clamped));
  EXPECT_EQ(static_cast<ULONG>(STAMP_CLAMPED_LASTWRITE), clamped);

  // Nonzero again, so the check for 0 below proves that a failed lookup clears the flags.
  clamped = 12345;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, DosQueryPathClamped(dir.sub("missing").c_str(), &clamped));
  EXPECT_EQ(0u, clamped);
  // A missing last name and a missing directory above it give different codes.
  EXPECT_EQ(ERROR_PATH_NOT_FOUND,
            DosQueryPathClamped(dir.sub("nodir/missing").c_str(), &clamped));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DosQueryPathClamped(nullptr, &clamped));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DosQueryPathClamped(dir.path().c_str(), nullptr));
}

}  // namespace
