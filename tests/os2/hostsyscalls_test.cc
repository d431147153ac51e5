// The codes DosRead and DosWrite give for what the host answers, through a
// faked table of host calls: the failures no ordinary file produces on
// demand (EIO, a full disk or quota in the middle of a write, a write that
// moves nothing, a signal before any byte), and the reads a file read whole
// from its start takes.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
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

namespace {

// Host reads that move at most readcap bytes each (0: no cap), as some
// file systems answer, counted.
size_t readcap = 0;
int hostreads = 0;
ssize_t cappedread(int fd, void *buffer, size_t count) {
  ++hostreads;
  if (readcap > 0) count = std::min(count, readcap);
  return os2host::realhostsyscalls.read(fd, buffer, count);
}

}  // namespace

// A file below a confined tree, opened to read, knows its size from the
// open: a first read from its start that brings that many bytes ends there,
// without asking the host once more for the nothing after it. What the
// file became since the open, and where the read starts, still decide what
// the read brings: grown or cut before the read, sought into, its handle's
// number given to another file.
TEST(HostAnswers, AConfinedFileReadWholeEndsAtItsSizeWithoutAnotherRead) {
  struct row {
    const char *what;
    size_t cap;
    std::string meanwhile;  // "grow", "cut", "seek and grow", "reopen" or ""
    std::string expected;
    int reads;  // host reads of the one DosRead; 0: not counted
  };
  const std::string data(100, 'a');
  const std::string more(150, 'b');
  const row rows[] = {
      {"read whole", 0, "", data, 1},
      {"read whole in short reads", 50, "", data, 2},
      {"grown before the read", 0, "grow", data + more, 0},
      {"cut before the read", 0, "cut", data.substr(0, 40), 0},
      // From byte 50 in short reads the count reaches the size at the open
      // with more to come.
      {"sought into and grown", 50, "seek and grow", data.substr(50) + more, 0},
      // The number again, for a longer file opened without a size.
      {"closed, its number another file's", 50, "reopen", std::string(300, 'c'), 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    testutil::ScratchDir scratch;
    const std::string tree = scratch.sub("tree");
    testutil::makedirs(tree);
    testutil::writefile(tree + "/f", data);
    testutil::writefile(scratch.sub("other"), std::string(300, 'c'));
    HCONFINE confined = 0;
    ASSERT_EQ(NO_ERROR, DosConfineTree(tree.c_str(), &confined));
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(NO_ERROR, DosOpen((tree + "/f").c_str(), &h, &action, 0, FILE_NORMAL,
                                OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                                OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr));
    if (r.meanwhile == "grow" || r.meanwhile == "seek and grow") {
      testutil::writefile(tree + "/f", data + more);
    } else if (r.meanwhile == "cut") {
      ASSERT_EQ(0, truncate((tree + "/f").c_str(), 40));
    }
    if (r.meanwhile == "seek and grow") {
      ULONG at = 0;
      ASSERT_EQ(NO_ERROR, DosSetFilePtr(h, 50, FILE_BEGIN, &at));
    }
    if (r.meanwhile == "reopen") {
      ASSERT_EQ(NO_ERROR, DosClose(h));
      HFILE again = 0;
      ASSERT_EQ(NO_ERROR, DosOpen(scratch.sub("other").c_str(), &again, &action, 0,
                                  FILE_NORMAL,
                                  OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                                  OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr));
      ASSERT_EQ(h, again);
    }
    std::string into(4096, '\0');
    ULONG moved = 0;
    os2host::hostsyscalls table = os2host::realhostsyscalls;
    table.read = cappedread;
    readcap = r.cap;
    hostreads = 0;
    const os2host::hostsyscalls *before = os2host::replacehostsyscalls(&table);
    const APIRET rc = DosRead(h, into.data(), static_cast<ULONG>(into.size()), &moved);
    os2host::replacehostsyscalls(before);
    EXPECT_EQ(NO_ERROR, rc);
    into.resize(moved);
    EXPECT_EQ(r.expected, into);
    if (r.reads > 0) {
      EXPECT_EQ(r.reads, hostreads);
    }
    EXPECT_EQ(NO_ERROR, DosClose(h));
    EXPECT_EQ(NO_ERROR, DosReleaseTree(confined));
  }
}
