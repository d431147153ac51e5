/*
 * Turns a described entry into the enciphered bytes of a stored one. directory() and file() fill
 * the status through makestatus() with the fixed stamps, and build() then pads name, status and
 * data separately and enciphers them in place, each in a call of its own. localseconds() rounds a
 * stamp as pack() does, so a restored file time can be compared with it.
 */
#include "tests/support/entrybuilder.h"

#include <string.h>
#include <time.h>

namespace entrybuilder {

const stamp created = {2001, 2, 3, 4, 5, 6};
const stamp accessed = {2010, 11, 12, 13, 14, 16};
const stamp written = {2005, 6, 7, 8, 9, 10};

static void pack(stamp when, FDATE *date, FTIME *time) {
  date->year = (USHORT)(when.year - 1980);
  date->month = (USHORT)when.month;
  date->day = (USHORT)when.day;
  time->hours = (USHORT)when.hours;
  time->minutes = (USHORT)when.minutes;
  // Time is kept in two-second units, so 9 seconds become 4 and read back as 8.
  time->twosecs = (USHORT)(when.seconds / 2);
}

FILESTATUS3 makestatus(ULONG attributes, ULONG size, stamp creation,
                       stamp access, stamp write) {
  FILESTATUS3 status;
  memset(&status, 0, sizeof status);
  pack(creation, &status.fdateCreation, &status.ftimeCreation);
  pack(access, &status.fdateLastAccess, &status.ftimeLastAccess);
  pack(write, &status.fdateLastWrite, &status.ftimeLastWrite);
  status.cbFile = size;
  // Rounds up to whole units of 4096: 1 gives 4096, 4096 stays as it is, and 0 stays 0.
  status.cbFileAlloc = (size + 4095) / 4096 * 4096;
  status.attrFile = attributes;
  return status;
}

long long localseconds(stamp when) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = when.year - 1900;
  t.tm_mon = when.month - 1;
  t.tm_mday = when.day;
  t.tm_hour = when.hours;
  t.tm_min = when.minutes;
  t.tm_sec = when.seconds / 2 * 2;
  // Lets mktime work out whether summer time applies on that date.
  t.tm_isdst = -1;
  return (long long)mktime(&t);
}

// With block size 16, 260 gives 272 and 24 gives 32; 0 stays 0. The block size must be positive.
static size_t roundup(size_t n, int blocksize) {
  size_t b = (size_t)blocksize;
  return (n + b - 1) / b * b;
}

std::string build(const cipher &with, const entry &what) {
  size_t namesize = roundup(260, with.blocksize);
  size_t infosize = roundup(24, with.blocksize);
  std::string nameblock(namesize, '\0');
  memcpy(&nameblock[0], what.name.data(), what.name.size() < 260 ? what.name.size() : 260);
  std::string infoblock(infosize, '\0');
  memcpy(&infoblock[0], &what.status, sizeof what.status);
  std::string data = what.data;
  data.resize(roundup(data.size(), with.blocksize), '\0');

  with.encrypt(&nameblock[0], with.ctx, with.rounds, (int32_t)nameblock.size());
  with.encrypt(&infoblock[0], with.ctx, with.rounds, (int32_t)infoblock.size());
  if (!data.empty()) with.encrypt(&data[0], with.ctx, with.rounds, (int32_t)data.size());
  // Cuts after enciphering, so the kept bytes equal the start of the full data area, even when the
  // cut falls inside a block.
  if (what.stored >= 0 && (size_t)what.stored < data.size()) data.resize((size_t)what.stored);
  return nameblock + infoblock + data;
}

entry directory(const std::string &name) {
  entry e;
  e.name = name;
  e.status = makestatus(FILE_DIRECTORY, 0, created, accessed, written);
  return e;
}

entry file(const std::string &name, const std::string &data, ULONG attributes) {
  entry e;
  e.name = name;
  e.data = data;
  e.status = makestatus(attributes, (ULONG)data.size(), created, accessed, written);
  return e;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The odd multiplier gives each seed a different starting state.
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = (char)(x >> 24);
  }
  return s;
}

}  // namespace entrybuilder
