// The codes DosRead and DosWrite give for what the host answers, through a
// faked table of host calls: the failures no ordinary file produces on
// demand (EIO, a full disk or quota in the middle of a write, a write that
// moves nothing, a signal before any byte).
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/hostsyscalls.h"
#include "tests/support/testutil.h"

namespace {

// The host's answers to the calls of one DosRead or DosWrite: the first
// call moves up to `first` bytes for real (none: it fails at once), every
// later one fails with errno `err` (0: moves nothing, returns 0); an EINTR
// is answered once only.
struct script {
  size_t first;
  int err;
  int calls;
  bool interrupted;
};
script answers{};

ssize_t scripted(ssize_t (*real)(int, const void *, size_t), int fd, const void *buffer,
                 size_t count) {
  const int call = answers.calls++;
  if (call == 0 && answers.first > 0) return real(fd, buffer, std::min(count, answers.first));
  if (answers.err == EINTR && answers.interrupted) return real(fd, buffer, count);
  if (answers.err == EINTR) answers.interrupted = true;
  if (answers.err == 0) return 0;
  errno = answers.err;
  return -1;
}

ssize_t realwrite(int fd, const void *buffer, size_t count) {
  return os2host::realhostsyscalls.write(fd, buffer, count);
}
ssize_t realread(int fd, const void *buffer, size_t count) {
  return os2host::realhostsyscalls.read(fd, const_cast<void *>(buffer), count);
}
ssize_t fakewrite(int fd, const void *buffer, size_t count) {
  return scripted(realwrite, fd, buffer, count);
}
ssize_t fakeread(int fd, void *buffer, size_t count) {
  return scripted(realread, fd, buffer, count);
}

struct faked {
  os2host::hostsyscalls table = os2host::realhostsyscalls;
  const os2host::hostsyscalls *before;
  explicit faked(const script &s) {
    answers = s;
    table.read = fakeread;
    table.write = fakewrite;
    before = os2host::replacehostsyscalls(&table);
  }
  ~faked() { os2host::replacehostsyscalls(before); }
};

HFILE openfile(const std::string &path, ULONG access) {
  HFILE h = 0;
  ULONG action = 0;
  EXPECT_EQ(NO_ERROR, DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                              OPEN_SHARE_DENYNONE | access, nullptr));
  return h;
}

}  // namespace

TEST(HostAnswers, WriteFailuresGiveTheirCodesAndTheCountMoved) {
  struct row {
    const char *what;
    script host;
    APIRET rc;
    ULONG moved;
  };
  // A full disk after some bytes is a short count (the next write says
  // why); before any byte it is ERROR_DISK_FULL, as is a write that moves
  // nothing; any other failure is a write fault either way.
  const std::vector<row> rows = {
      {"no room", {0, ENOSPC, 0, false}, ERROR_DISK_FULL, 0},
      {"no quota", {0, EDQUOT, 0, false}, ERROR_DISK_FULL, 0},
      {"too large", {0, EFBIG, 0, false}, ERROR_DISK_FULL, 0},
      {"nothing moved", {0, 0, 0, false}, ERROR_DISK_FULL, 0},
      {"EIO", {0, EIO, 0, false}, ERROR_WRITE_FAULT, 0},
      {"room for some", {100, ENOSPC, 0, false}, NO_ERROR, 100},
      {"EIO after some", {100, EIO, 0, false}, ERROR_WRITE_FAULT, 100},
      {"a signal first", {0, EINTR, 0, false}, NO_ERROR, 300},
  };
  const std::string data(300, 'w');
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    testutil::ScratchDir scratch;
    const std::string path = scratch.sub("out");
    HFILE h = openfile(path, OPEN_ACCESS_WRITEONLY);
    ULONG moved = 12345;
    {
      faked host(r.host);
      EXPECT_EQ(r.rc, DosWrite(h, data.data(), static_cast<ULONG>(data.size()), &moved));
    }
    EXPECT_EQ(r.moved, moved);
    DosClose(h);
    // What the count says was written is what the file holds.
    EXPECT_EQ(data.substr(0, r.moved), testutil::readfile(path));
  }
}

TEST(HostAnswers, ReadFailuresGiveReadFaultAndTheCountMoved) {
  struct row {
    const char *what;
    script host;
    APIRET rc;
    ULONG moved;
  };
  const std::vector<row> rows = {
      {"EIO", {0, EIO, 0, false}, ERROR_READ_FAULT, 0},
      {"EIO after some", {100, EIO, 0, false}, ERROR_READ_FAULT, 100},
      {"a signal first", {0, EINTR, 0, false}, NO_ERROR, 300},
  };
  const std::string data = std::string(150, 'a') + std::string(150, 'b');
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    testutil::ScratchDir scratch;
    const std::string path = scratch.sub("in");
    testutil::writefile(path, data);
    HFILE h = openfile(path, OPEN_ACCESS_READONLY);
    std::string into(data.size(), '\0');
    ULONG moved = 12345;
    {
      faked host(r.host);
      EXPECT_EQ(r.rc, DosRead(h, into.data(), static_cast<ULONG>(into.size()), &moved));
    }
    EXPECT_EQ(r.moved, moved);
    EXPECT_EQ(data.substr(0, r.moved), into.substr(0, r.moved));
    DosClose(h);
  }
}

TEST(HostAnswers, ReplacingTheTableGivesTheFormerOneAndNullBringsTheRealCallsBack) {
  os2host::hostsyscalls table = os2host::realhostsyscalls;
  const os2host::hostsyscalls *before = os2host::replacehostsyscalls(&table);
  EXPECT_EQ(&os2host::realhostsyscalls, before);
  EXPECT_EQ(&table, &os2host::hostsys());
  EXPECT_EQ(&table, os2host::replacehostsyscalls(nullptr));
  EXPECT_EQ(&os2host::realhostsyscalls, &os2host::hostsys());
}
