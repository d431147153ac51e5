// Writes crypted entries for the tests: a name block and an info block, each
// enciphered as one run, then the data area in whole blocks.
#ifndef TESTS_SUPPORT_ENTRYBUILDER_H
#define TESTS_SUPPORT_ENTRYBUILDER_H

#include <stdint.h>

#include <string>

#include "include/cipherplugin.h"
#include "os2/doscalls.h"

namespace entrybuilder {

struct cipher {
  encrypt_fn *encrypt;
  void *ctx;
  int32_t rounds;
  int blocksize;
};

// A FILESTATUS3 with the three given local dates and times (year, month,
// day, hours, minutes, seconds; seconds are kept in steps of two).
struct stamp {
  int year, month, day, hours, minutes, seconds;
};
FILESTATUS3 makestatus(ULONG attributes, ULONG size, stamp creation,
                       stamp access, stamp write);

// The time_t of a stamp in local time, as the host gives it back.
long long localseconds(stamp when);

struct entry {
  std::string name;      // relative path, at most 260 bytes; 260 leaves no zero
  FILESTATUS3 status{};  // as enciphered into the info block
  std::string data;      // plain contents, padded with zeros to whole blocks
  long long stored = -1; // bytes of the data area kept; -1 all of them
};

// The bytes of the crypted entry.
std::string build(const cipher &with, const entry &what);

// A directory entry / a file entry with fixed, distinct dates and times.
entry directory(const std::string &name);
entry file(const std::string &name, const std::string &data,
           ULONG attributes = FILE_ARCHIVED);

// Recorded stamps used by directory() and file().
extern const stamp created, accessed, written;

// Deterministic contents of n bytes, different for each seed.
std::string pattern(size_t n, unsigned seed);

}  // namespace entrybuilder

#endif  // TESTS_SUPPORT_ENTRYBUILDER_H
