// Crypted entries as the identity plug-in (block size 16: name block 272,
// info block 32) stores them: plain name block, plain info block, plain
// data, for tests that hand-make a vault.
#ifndef TESTS_SUPPORT_IDENTITYENTRY_H
#define TESTS_SUPPORT_IDENTITYENTRY_H

#include <string.h>

#include <string>

#include "os2/doscalls.h"

namespace identityvault {

const size_t NAMEBLOCK = 272;
const size_t HEADER = 304;

// The date and time every hand-made entry records unless told otherwise:
// 2001-02-03 04:05:06.
inline FDATE date(int year = 2001, int month = 2, int day = 3) {
  FDATE d;
  d.year = static_cast<USHORT>(year - 1980);
  d.month = static_cast<USHORT>(month);
  d.day = static_cast<USHORT>(day);
  return d;
}
inline FTIME time(int hours = 4, int minutes = 5, int seconds = 6) {
  FTIME t;
  t.hours = static_cast<USHORT>(hours);
  t.minutes = static_cast<USHORT>(minutes);
  t.twosecs = static_cast<USHORT>(seconds / 2);
  return t;
}

// One entry: relative path, data (none for a directory), attributes, and
// the last-write and last-access stamp (creation stays 0/0, or the given
// stamp too when stampall).
inline std::string make(const std::string &relative, const std::string &data,
                        ULONG attributes = FILE_ARCHIVED, FDATE d = date(), FTIME t = time(),
                        bool stampall = false) {
  std::string bytes(HEADER, '\0');
  memcpy(&bytes[0], relative.data(), relative.size());
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  status.fdateLastAccess = status.fdateLastWrite = d;
  status.ftimeLastAccess = status.ftimeLastWrite = t;
  if (stampall) {
    status.fdateCreation = d;
    status.ftimeCreation = t;
  }
  status.cbFile = (attributes & FILE_DIRECTORY) ? 0 : static_cast<ULONG>(data.size());
  status.attrFile = attributes;
  memcpy(&bytes[NAMEBLOCK], &status, sizeof status);
  bytes += data;
  bytes.resize(bytes.size() + (16 - data.size() % 16) % 16, '\0');
  return bytes;
}

}  // namespace identityvault

#endif  // TESTS_SUPPORT_IDENTITYENTRY_H
