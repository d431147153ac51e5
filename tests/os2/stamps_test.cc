// Dates and times through DosSetPathInfo / DosQueryPathInfo and the handle
// forms: local time, two-second units, the 1980..2107 range, 0/0 meaning
// "leave alone", and refusal of impossible stamps.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "os2/hostsyscalls.h"
#include "tests/os2/helpers.h"
#include "tests/support/testutil.h"

using os2test::date;
using os2test::hms;
using os2test::rawdate;
using os2test::rawtime;
using os2test::show;
using os2test::statof;

namespace {

// A failed query is recorded but does not stop the test. The caller then gets whatever the record
// holds, at first all zeros, which show() prints as 1980-00-00 00:00:00.
FILESTATUS3 query(const std::string &path) {
  FILESTATUS3 info = {};
  EXPECT_EQ(NO_ERROR, DosQueryPathInfo(path.c_str(), FIL_STANDARD, &info, sizeof info));
  return info;
}

// The starting point for every set: all three date and time pairs are 0/0, so a test changes only
// the stamps it fills in.
FILESTATUS3 blank() {
  FILESTATUS3 info;
  memset(&info, 0, sizeof info);
  return info;
}

TEST(Stamps, SetThenQueryRoundTripsInLocalTime) {
  // Three hours east of UTC: a UTC-based conversion would be off by 10800 s.
  os2test::ZoneGuard zone("XXX-3");
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "data");

  // All the times have even seconds, because hms() halves them and an odd one could not come back:
  // 58 is stored as 29 and shown as 58. The 2107 value is above 4294967295, so it also catches
  // seconds cut to 32 bits.
  struct Case {
    FDATE d;
    FTIME t;
    time_t utc;  // the same moment in UTC seconds
  } cases[] = {
      {date(2024, 2, 29), hms(13, 45, 58), 1709214358},  // leap day
      {date(2000, 2, 29), hms(23, 59, 58), 951868798},   // leap by the 400 rule
      {date(1980, 1, 1), hms(0, 0, 0), 315532800},
      {date(2107, 12, 31), hms(23, 59, 58), 4354819198},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(show(c.d, c.t));
    FILESTATUS3 info = blank();
    info.fdateLastWrite = c.d;
    info.ftimeLastWrite = c.t;
    info.fdateLastAccess = c.d;
    info.ftimeLastAccess = c.t;
    ASSERT_EQ(NO_ERROR, DosSetPathInfo(file.c_str(), FIL_STANDARD, &info, sizeof info, 0));
    struct stat st = statof(file);
    // The table's number is the wall clock read as if it were UTC. The zone is three hours ahead,
    // so the true moment is 10800 s earlier: 1709214358 becomes 1709203558. For the 1980 case that
    // moment is still 1979 in UTC, so the range has to be judged in local time.
    EXPECT_EQ(c.utc - 3 * 3600, st.st_mtime);
    EXPECT_EQ(c.utc - 3 * 3600, st.st_atime);
    FILESTATUS3 back = query(file);
    // Compared as text, so a mismatch shows readable dates instead of bit fields.
    EXPECT_EQ(show(c.d, c.t), show(back.fdateLastWrite, back.ftimeLastWrite));
    EXPECT_EQ(show(c.d, c.t), show(back.fdateLastAccess, back.ftimeLastAccess));
  }
}

TEST(Stamps, QueryTruncatesToTwoSecondsAndClampsTheRange) {
  os2test::ZoneGuard zone("UTC0");
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "");
  // Times outside the range must stop at its nearest end and not wrap in the year field. The
  // negative one lies 400 days before 1970, the last one at the end of 2108.
  struct Case {
    time_t when;
    const char *shown;
  } cases[] = {
      {1709214359, "2024-02-29 13:45:58"},  // odd second rounds down
      {315532799, "1980-01-01 00:00:00"},   // just before 1980
      {0, "1980-01-01 00:00:00"},
      {-86400 * 400, "1980-01-01 00:00:00"},
      {4354819199, "2107-12-31 23:59:58"},  // the last second of 2107
      {4354819200 + 86400 * 365, "2107-12-31 23:59:58"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    // Set through utimensat and not the host layer, so that times no stamp can express still reach
    // the file.
    os2test::settimes(file, c.when, c.when);
    FILESTATUS3 info = query(file);
    EXPECT_EQ(c.shown, show(info.fdateLastWrite, info.ftimeLastWrite));
    EXPECT_EQ(c.shown, show(info.fdateLastAccess, info.ftimeLastAccess));
  }
}

TEST(Stamps, ZeroPairLeavesThatStampAlone) {
  os2test::ZoneGuard zone("UTC0");
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "x");
  // Two different values, so that a mix-up of access and write time would show.
  os2test::settimes(file, 1000000000, 1100000000);

  FILESTATUS3 info = blank();
  info.fdateLastAccess = date(2024, 2, 29);
  info.ftimeLastAccess = hms(13, 45, 58);
  ASSERT_EQ(NO_ERROR, DosSetPathInfo(file.c_str(), FIL_STANDARD, &info, sizeof info, 0));
  EXPECT_EQ(1100000000, statof(file).st_mtime);
  EXPECT_EQ(1709214358, statof(file).st_atime);

  info = blank();
  info.fdateLastWrite = date(1999, 12, 31);
  info.ftimeLastWrite = hms(12, 0, 0);
  ASSERT_EQ(NO_ERROR, DosSetPathInfo(file.c_str(), FIL_STANDARD, &info, sizeof info, 0));
  EXPECT_EQ(946641600, statof(file).st_mtime);
  // Still the access time from the first set: the second one left that pair at 0/0.
  EXPECT_EQ(1709214358, statof(file).st_atime);

  // A date with a midnight time is a stamp, not "leave alone".
  info = blank();
  // The year field is 0 here, but month and day are 1, so the date as a whole is not zero and the
  // pair counts as a stamp.
  info.fdateLastWrite = date(1980, 1, 1);
  ASSERT_EQ(NO_ERROR, DosSetPathInfo(file.c_str(), FIL_STANDARD, &info, sizeof info, 0));
  EXPECT_EQ(315532800, statof(file).st_mtime);
}

TEST(Stamps, ImpossibleStampRefusesTheWholeSet) {
  os2test::ZoneGuard zone("UTC0");
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "x");
  chmod(file.c_str(), 0644);

  // Year 44 is 2024. The raw helpers give values just past each limit: twosecs 30 would be second
  // 60, since 29 is the highest. 2100 divides by 100 but not by 400, so it has no February 29. The
  // last case shows that a zero date means "leave alone" only when its time is zero too.
  struct Case {
    const char *what;
    FDATE d;
    FTIME t;
  } cases[] = {
      {"month 0", rawdate(44, 0, 10), rawtime(12, 0, 0)},
      {"month 13", rawdate(44, 13, 10), rawtime(12, 0, 0)},
      {"month 15", rawdate(44, 15, 10), rawtime(12, 0, 0)},
      {"day 0", rawdate(44, 3, 0), rawtime(12, 0, 0)},
      {"Feb 29 of a common year", date(2023, 2, 29), hms(12, 0, 0)},
      {"Feb 29 of 2100", date(2100, 2, 29), hms(12, 0, 0)},
      {"Feb 30 of a leap year", date(2024, 2, 30), hms(12, 0, 0)},
      {"April 31", date(2024, 4, 31), hms(12, 0, 0)},
      {"hour 24", date(2024, 5, 1), rawtime(24, 0, 0)},
      {"minute 60", date(2024, 5, 1), rawtime(10, 60, 0)},
      {"twosecs 30", date(2024, 5, 1), rawtime(10, 0, 30)},
      {"date 0 with a time", rawdate(0, 0, 0), rawtime(1, 0, 0)},
  };
  // The bad stamp goes in each of the three places in turn; the others are
  // good and would change the file if the set went ahead.
  for (int place = 0; place < 3; ++place) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in place " + std::to_string(place));
      // Reset for each case, so that a change let through by one cannot hide in the next.
      os2test::settimes(file, 1000000000, 1100000000);
      FILESTATUS3 info = blank();
      info.fdateCreation = date(2001, 1, 1);
      info.fdateLastAccess = date(2002, 2, 2);
      info.fdateLastWrite = date(2003, 3, 3);
      // Would turn 0644 into 0444. The unchanged mode below proves that all stamps are checked
      // before attributes are applied.
      info.attrFile = FILE_READONLY;
      // These point into this round's info, so they are built anew with it. Place 0 is the
      // creation stamp, which is checked although setting it has no effect on the file.
      FDATE *dates[] = {&info.fdateCreation, &info.fdateLastAccess, &info.fdateLastWrite};
      FTIME *times[] = {&info.ftimeCreation, &info.ftimeLastAccess, &info.ftimeLastWrite};
      *dates[place] = c.d;
      *times[place] = c.t;
      EXPECT_EQ(ERROR_INVALID_PARAMETER,
                DosSetPathInfo(file.c_str(), FIL_STANDARD, &info, sizeof info, 0));
      struct stat st = statof(file);
      EXPECT_EQ(1000000000, st.st_atime);
      EXPECT_EQ(1100000000, st.st_mtime);
      EXPECT_EQ(0644u, st.st_mode & 07777);

      // The handle form checks the same way.
      int fd = open(file.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(ERROR_INVALID_PARAMETER,
                DosSetFileInfo(static_cast<HFILE>(fd), FIL_STANDARD, &info, sizeof info));
      close(fd);
      st = statof(file);
      EXPECT_EQ(1100000000, st.st_mtime);
      EXPECT_EQ(0644u, st.st_mode & 07777);
    }
  }
}

TEST(Stamps, HandleFormsSetAndQuery) {
  os2test::ZoneGuard zone("UTC0");
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "12345");
  // A read-only descriptor is enough: the right to set times comes from owning the file, not from
  // how it was opened.
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FILESTATUS3 info = blank();
  info.fdateLastWrite = date(2024, 2, 29);
  info.ftimeLastWrite = hms(13, 45, 58);
  EXPECT_EQ(NO_ERROR, DosSetFileInfo(static_cast<HFILE>(fd), FIL_STANDARD, &info, sizeof info));
  // A record of its own, so the values checked below must come from the query and not from what
  // was set.
  FILESTATUS3 back = blank();
  EXPECT_EQ(NO_ERROR, DosQueryFileInfo(static_cast<HFILE>(fd), FIL_STANDARD, &back, sizeof back));
  close(fd);
  EXPECT_EQ("2024-02-29 13:45:58", show(back.fdateLastWrite, back.ftimeLastWrite));
  EXPECT_EQ(5u, back.cbFile);
  // Read back by path after the close, to show that the change reached the file itself.
  EXPECT_EQ(1709214358, statof(file).st_mtime);
}

TEST(Stamps, CreationIsTheBirthTimeOrZero) {
  os2test::ZoneGuard zone("UTC0");
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "x");
  struct statx sx;
  // statx succeeds even where the file system keeps no birth time; stx_mask tells whether the
  // field was filled in, and selects the branch below.
  ASSERT_EQ(0, statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx));
  // Setting the other stamps must not pretend to have set the creation.
  FILESTATUS3 info = blank();
  // A valid creation date is accepted with NO_ERROR but has no effect.
  info.fdateCreation = date(1990, 6, 1);
  info.fdateLastWrite = date(1991, 6, 1);
  ASSERT_EQ(NO_ERROR, DosSetPathInfo(file.c_str(), FIL_STANDARD, &info, sizeof info, 0));
  FILESTATUS3 back = query(file);
  if (sx.stx_mask & STATX_BTIME) {
    // Made a moment ago: this year, not 1990.
    time_t now = time(nullptr);
    struct tm local;
    gmtime_r(&now, &local);
    // tm_year counts from 1900 and the stamp from 1980, hence the 80: 2024 is 124 in one and 44 in
    // the other. gmtime_r fits because the zone is UTC0.
    EXPECT_EQ(local.tm_year - 80, back.fdateCreation.year);
    EXPECT_NE(0, back.fdateCreation.month);
  } else {
    // Month and day 0 mark an unknown creation time, distinct from a real stamp clamped to
    // 1980-01-01.
    EXPECT_EQ("1980-00-00 00:00:00", show(back.fdateCreation, back.ftimeCreation));
  }
}

// What a set stamp comes back as, told before it is set: the stamp itself,
// but for a local time the zone skips (here 02:30 on the day clocks go
// forward), which lands where a set and a query put it; a stamp left out
// or one no day has is refused, as nothing would be set for it.
TEST(Stamps, AppliedStampIsWhatASetAndAQueryGive) {
  os2test::ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  testutil::ScratchDir dir;
  std::string file = dir.sub("f");
  testutil::writefile(file, "data");
  struct Case {
    FDATE d;
    FTIME t;
    bool moved;  // the stamp comes back other than it went in
  } cases[] = {
      {date(2001, 2, 3), hms(4, 5, 6), false},
      {date(2001, 3, 25), hms(2, 30, 0), true},   // skipped by the clock
      {date(2001, 10, 28), hms(2, 30, 0), false},  // met twice
      {date(2107, 12, 31), hms(23, 59, 58), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(show(c.d, c.t));
    FDATE d;
    FTIME t;
    ASSERT_EQ(NO_ERROR, DosQueryAppliedStamp(c.d, c.t, &d, &t));
    FILESTATUS3 info = blank();
    info.fdateLastWrite = c.d;
    info.ftimeLastWrite = c.t;
    ASSERT_EQ(NO_ERROR, DosSetPathInfo(file.c_str(), FIL_STANDARD, &info, sizeof info, 0));
    FILESTATUS3 back = query(file);
    EXPECT_EQ(show(back.fdateLastWrite, back.ftimeLastWrite), show(d, t));
    EXPECT_EQ(c.moved, show(c.d, c.t) != show(d, t));
  }
  FDATE d;
  FTIME t;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            DosQueryAppliedStamp(rawdate(0, 0, 0), rawtime(0, 0, 0), &d, &t));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            DosQueryAppliedStamp(date(2001, 2, 30), hms(1, 2, 4), &d, &t));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            DosQueryAppliedStamp(date(2001, 2, 3), rawtime(24, 0, 0), &d, &t));
}

// The stamps set that a crypted entry's time reset makes, with
// FILE_STAMPSIFMOVED: no set where the handle's open, keeping the access
// time, found the file with exactly those stamps and nothing was set
// through the handle since; a set everywhere else, after which the file has
// them.
int futimenscalls = 0;
int countedfutimens(int fd, const struct timespec times[2]) {
  futimenscalls++;
  return os2host::realhostsyscalls.futimens(fd, times);
}

TEST(Stamps, AResetAsTheOpenFoundItIsSparedOnlyWhileTheFileHasThem) {
  os2test::ZoneGuard zone("UTC0");
  testutil::ScratchDir dir;
  const std::string tree = dir.sub("tree");
  testutil::makedirs(tree);
  HCONFINE confined = 0;
  ASSERT_EQ(NO_ERROR, DosConfineTree(tree.c_str(), &confined));
  os2host::hostsyscalls table = os2host::realhostsyscalls;
  table.futimens = countedfutimens;
  const os2host::hostsyscalls *before = os2host::replacehostsyscalls(&table);

  const time_t reset = 315532800;  // 1980-01-01 00:00:00 in this zone
  FILESTATUS3 status = blank();
  status.fdateCreation = status.fdateLastAccess = status.fdateLastWrite = date(1980, 1, 1);
  status.ftimeCreation = status.ftimeLastAccess = status.ftimeLastWrite = hms(0, 0, 0);
  status.attrFile = FILE_STAMPSONLY | FILE_STAMPSIFMOVED;
  FILESTATUS3 other = status;
  other.fdateLastWrite = date(2001, 2, 3);
  other.attrFile = FILE_STAMPSONLY;
  const ULONG untouched = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY | OPEN_FLAGS_NOACCESSTIME;
  const ULONG plain = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;
  struct Case {
    const char *what;
    long accessfraction;  // nanoseconds past the reset's second
    time_t written;
    ULONG mode;
    std::function<void(HFILE)> between;
    int sets;  // futimens calls from the open on
  } cases[] = {
      {"reset already, read keeping the access time", 0, reset, untouched, nullptr, 0},
      {"reset already, read plainly", 0, reset, plain, nullptr, 1},
      {"last written later", 0, reset + 86400, untouched, nullptr, 1},
      {"accessed a fraction of a second later", 500000000, reset, untouched, nullptr, 1},
      {"other stamps set through the handle since", 0, reset, untouched,
       [&](HFILE h) { EXPECT_EQ(NO_ERROR, DosSetFileInfo(h, FIL_STANDARD, &other, sizeof other)); },
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = tree + "/.entry";
    testutil::writefile(file, "header and data");
    struct timespec times[2] = {{reset, c.accessfraction}, {c.written, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
    futimenscalls = 0;
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(NO_ERROR, DosOpen((tree + "\\.entry").c_str(), &h, &action, 0, FILE_NORMAL,
                                OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, c.mode,
                                nullptr));
    char bytes[64];
    ULONG got = 0;
    EXPECT_EQ(NO_ERROR, DosRead(h, bytes, sizeof bytes, &got));
    if (c.between) c.between(h);
    EXPECT_EQ(NO_ERROR, DosSetFileInfo(h, FIL_STANDARD, &status, sizeof status));
    EXPECT_EQ(c.sets, futimenscalls);
    EXPECT_EQ(NO_ERROR, DosClose(h));
    const struct stat st = statof(file);
    EXPECT_EQ(reset, st.st_atim.tv_sec);
    EXPECT_EQ(0, st.st_atim.tv_nsec);
    EXPECT_EQ(reset, st.st_mtim.tv_sec);
    EXPECT_EQ(0, st.st_mtim.tv_nsec);
    ASSERT_EQ(0, unlink(file.c_str()));
  }

  // A handle number used again by a file opened elsewhere carries nothing
  // of the closed one's open.
  const std::string entry = tree + "/.kept";
  const std::string elsewhere = dir.sub("elsewhere");
  testutil::writefile(entry, "x");
  testutil::writefile(elsewhere, "y");
  struct timespec stamped[2] = {{reset, 0}, {reset, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, entry.c_str(), stamped, 0));
  struct timespec later[2] = {{reset + 7200, 0}, {reset + 7200, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, elsewhere.c_str(), later, 0));
  HFILE first = 0;
  HFILE second = 0;
  ULONG action = 0;
  ASSERT_EQ(NO_ERROR, DosOpen((tree + "\\.kept").c_str(), &first, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, untouched,
                              nullptr));
  EXPECT_EQ(NO_ERROR, DosClose(first));
  ASSERT_EQ(NO_ERROR, DosOpen(elsewhere.c_str(), &second, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, untouched,
                              nullptr));
  EXPECT_EQ(first, second) << "the host gave the number to another file";
  futimenscalls = 0;
  EXPECT_EQ(NO_ERROR, DosSetFileInfo(second, FIL_STANDARD, &status, sizeof status));
  EXPECT_EQ(1, futimenscalls);
  EXPECT_EQ(NO_ERROR, DosClose(second));
  EXPECT_EQ(reset, statof(elsewhere).st_mtim.tv_sec);

  // Another's file: its access time cannot be kept, nor can its stamps be
  // set; the reset says so without trying, and the file is as it was.
  if (geteuid() == 0) {
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(tree.c_str(), 0755));
    ASSERT_EQ(0, utimensat(AT_FDCWD, entry.c_str(), later, 0));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
      HFILE h = 0;
      ULONG opened = 0;
      if (DosOpen((tree + "\\.kept").c_str(), &h, &opened, 0, FILE_NORMAL,
                  OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW, untouched,
                  nullptr) != NO_ERROR) {
        _exit(3);
      }
      futimenscalls = 0;
      const APIRET rc = DosSetFileInfo(h, FIL_STANDARD, &status, sizeof status);
      _exit(rc == ERROR_ACCESS_DENIED && futimenscalls == 0 ? 0 : 4);
    }
    int waited = 0;
    ASSERT_EQ(child, waitpid(child, &waited, 0));
    EXPECT_TRUE(WIFEXITED(waited));
    EXPECT_EQ(0, WEXITSTATUS(waited));
    EXPECT_EQ(reset + 7200, statof(entry).st_mtim.tv_sec);
  }
  os2host::replacehostsyscalls(before);
  EXPECT_EQ(NO_ERROR, DosReleaseTree(confined));
}

}  // namespace
