// Small fixtures shared by the host-layer tests.
#ifndef TESTS_OS2_HELPERS_H
#define TESTS_OS2_HELPERS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "os2/doscalls.h"

namespace os2test {

inline FDATE date(int year, int month, int day) {
  FDATE d;
  d.year = static_cast<USHORT>(year - 1980);
  d.month = static_cast<USHORT>(month);
  d.day = static_cast<USHORT>(day);
  return d;
}

inline FTIME hms(int hours, int minutes, int seconds) {
  FTIME t;
  t.hours = static_cast<USHORT>(hours);
  t.minutes = static_cast<USHORT>(minutes);
  t.twosecs = static_cast<USHORT>(seconds / 2);
  return t;
}

// Raw field values, for dates no real calendar has.
inline FDATE rawdate(int yearsince1980, int month, int day) {
  FDATE d;
  d.year = static_cast<USHORT>(yearsince1980);
  d.month = static_cast<USHORT>(month);
  d.day = static_cast<USHORT>(day);
  return d;
}

inline FTIME rawtime(int hours, int minutes, int twosecs) {
  FTIME t;
  t.hours = static_cast<USHORT>(hours);
  t.minutes = static_cast<USHORT>(minutes);
  t.twosecs = static_cast<USHORT>(twosecs);
  return t;
}

inline std::string show(FDATE d, FTIME t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + d.year,
           d.month, d.day, t.hours, t.minutes, t.twosecs * 2);
  return text;
}

inline struct stat statof(const std::string &path) {
  struct stat st = {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

// Sets a path's access and modification times (seconds since the epoch).
inline void settimes(const std::string &path, time_t atime, time_t mtime) {
  struct timespec times[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Number of descriptors open in this process.
inline int openfds() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Runs the test under a fixed time zone and puts the old one back after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char *zone) {
    const char *old = getenv("TZ");
    hadold_ = old != nullptr;
    if (hadold_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (hadold_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard &) = delete;
  ZoneGuard &operator=(const ZoneGuard &) = delete;

 private:
  bool hadold_ = false;
  std::string old_;
};

}  // namespace os2test

#endif  // TESTS_OS2_HELPERS_H
