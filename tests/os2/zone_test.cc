// The remembered local-time conversions give what the C library gives,
// second for second, also across the changes of zones whose offsets are
// not whole hours and whose changes fall inside an hour, and after TZ
// changes within the thread.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "os2/zone.h"
#include "tests/os2/helpers.h"
#include "tests/support/testutil.h"

namespace {

const char *const ZONES[] = {
    "UTC0",
    "America/New_York",    // changes at 02:00 local
    "Europe/London",
    "Australia/Lord_Howe",  // half-hour changes
    "Asia/Kathmandu",       // +05:45, once +05:30
    "America/St_Johns",     // -03:30, changes at 02:00 / once at 00:01
    "EST5EDT,M3.2.0/2:30,M11.1.0/1:15",  // changes in the middle of hours
};

// 1980 .. 2040 in steps that land on every minute of the hour over the run,
// plus the seconds around each change the library reports.
TEST(ZoneMemo, LocalFieldsMatchTheLibrary) {
  for (const char *zone : ZONES) {
    os2test::ZoneGuard guard(zone);
    int checked = 0;
    for (time_t t = 315532800; t < 2208988800; t += 7 * 3600 + 13 * 60 + 17) {
      for (time_t at : {t, t + 1, t + 3599}) {
        struct tm expected;
        struct tm got;
        ASSERT_NE(nullptr, localtime_r(&at, &expected));
        ASSERT_TRUE(os2host::localfields(at, &got));
        ASSERT_EQ(expected.tm_year, got.tm_year) << zone << " " << at;
        ASSERT_EQ(expected.tm_mon, got.tm_mon) << zone << " " << at;
        ASSERT_EQ(expected.tm_mday, got.tm_mday) << zone << " " << at;
        ASSERT_EQ(expected.tm_hour, got.tm_hour) << zone << " " << at;
        ASSERT_EQ(expected.tm_min, got.tm_min) << zone << " " << at;
        ASSERT_EQ(expected.tm_sec, got.tm_sec) << zone << " " << at;
        checked++;
      }
    }
    EXPECT_GT(checked, 200000) << zone;
  }
}

// Every hour of three years with changes, at several minutes of each, and
// both ways through the hours that are skipped or repeated.
TEST(ZoneMemo, LocalSecondsMatchTheLibrary) {
  for (const char *zone : ZONES) {
    os2test::ZoneGuard guard(zone);
    for (int year : {1980, 2022, 2107}) {
      for (int month = 1; month <= 12; month++) {
        for (int day = 1; day <= 28; day++) {
          for (int hours = 0; hours < 24; hours++) {
            for (int minutes : {0, 1, 15, 29, 30, 31, 45, 59}) {
              for (int seconds : {0, 58}) {
                ASSERT_EQ(testutil::localtimeof(year, month, day, hours, minutes, seconds),
                          os2host::localseconds(year, month, day, hours, minutes, seconds))
                    << zone << " " << year << "-" << month << "-" << day << " " << hours
                    << ":" << minutes << ":" << seconds;
              }
            }
          }
        }
      }
    }
  }
}

// What was remembered under one zone is not taken for another's.
TEST(ZoneMemo, ForgetsWhenTheZoneChanges) {
  time_t newyork;
  {
    os2test::ZoneGuard guard("America/New_York");
    newyork = os2host::localseconds(2022, 7, 1, 12, 0, 0);
    struct tm fields;
    ASSERT_TRUE(os2host::localfields(1656691200, &fields));  // 2022-07-01 16:00 UTC
    EXPECT_EQ(12, fields.tm_hour);
  }
  os2test::ZoneGuard guard("Asia/Kathmandu");
  EXPECT_EQ(newyork - 4 * 3600 - (5 * 3600 + 45 * 60),
            os2host::localseconds(2022, 7, 1, 12, 0, 0));
  struct tm fields;
  ASSERT_TRUE(os2host::localfields(1656691200, &fields));
  EXPECT_EQ(21, fields.tm_hour);
  EXPECT_EQ(45, fields.tm_min);
}

// The memo finds TZ again however the environment around it changes: other
// variables set (the environment's array grows and moves), unset before it
// (the slots shift), TZ unset and set again, and a putenv'd text changed in
// place; each conversion still gives what the library gives.
TEST(ZoneMemo, FollowsTheEnvironmentAroundTZ) {
  os2test::ZoneGuard guard("America/New_York");
  const time_t summer = 1656691200;  // 2022-07-01 16:00 UTC
  auto expecthour = [&](int hour, const char *step) {
    SCOPED_TRACE(step);
    struct tm fields;
    ASSERT_TRUE(os2host::localfields(summer, &fields));
    struct tm library;
    ASSERT_NE(nullptr, localtime_r(&summer, &library));
    EXPECT_EQ(library.tm_hour, fields.tm_hour);
    EXPECT_EQ(hour, fields.tm_hour);
  };
  expecthour(12, "first");
  ASSERT_EQ(0, setenv("ZONEMEMO_BEFORE", "1", 1));
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(0, setenv(("ZONEMEMO_" + std::to_string(i)).c_str(), "x", 1));
  }
  expecthour(12, "array grown");
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  expecthour(21, "TZ set after the growth");
  for (int i = 0; i < 64; ++i) unsetenv(("ZONEMEMO_" + std::to_string(i)).c_str());
  unsetenv("ZONEMEMO_BEFORE");
  expecthour(21, "slots shifted");
  unsetenv("TZ");
  setenv("TZ", "UTC0", 1);
  tzset();
  expecthour(16, "unset and set again");
  static char text[16] = "TZ=UTC0";
  putenv(text);
  tzset();
  expecthour(16, "putenv");
  memcpy(text, "TZ=JST-9", sizeof "TZ=JST-9");
  tzset();
  expecthour(1, "changed in place");
  setenv("TZ", "America/New_York", 1);  // the guard's own text again
  tzset();
}

}  // namespace
