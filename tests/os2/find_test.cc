// DosFindFirst / DosFindNext / DosFindClose: what is listed, the attribute
// mask and must-have bits, the records, and the search handles.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "os2/hostcalls.h"
#include "tests/os2/helpers.h"
#include "tests/support/testutil.h"

namespace {

// Reads the name up to its terminating zero and ignores cchName, so that the two can be checked
// against each other.
std::string nameof(const FILEFINDBUF3 &record) {
  return reinterpret_cast<const char *>(record.achName);
}

// Admits hidden entries and directories along with ordinary files. It holds neither FILE_SPECIAL
// nor a must-have bit, so links, FIFOs and sockets are still passed over.
const ULONG kAll = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED;

// The outcome of one complete search. The map sorts by name, so comparisons do not depend on the
// order in which the directory yields its entries.
struct Listing {
  APIRET first = 0;
  std::map<std::string, ULONG> entries;  // name -> attrFile
};

// Lists spec one entry a call, the way the restore walk does.
Listing list(const std::string &spec, ULONG mask) {
  Listing result;
  // HDIR_CREATE asks DosFindFirst for a new handle, which it stores back into h on success.
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf;
  ULONG count = 1;
  result.first = DosFindFirst(spec.c_str(), &h, mask, &buf, sizeof buf, &count, FIL_STANDARD);
  APIRET rc = result.first;
  while (rc == NO_ERROR) {
    // count works both ways: the number of records wanted going in, the number returned coming
    // out. That is why it is set again before each DosFindNext.
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0u, buf.oNextEntryOffset);
    EXPECT_EQ(nameof(buf).size(), buf.cchName);
    // emplace refuses a name that is already in the map, so its false result catches an entry
    // listed twice.
    EXPECT_TRUE(result.entries.emplace(nameof(buf), buf.attrFile).second)
        << "listed twice: " << nameof(buf);
    count = 1;
    rc = DosFindNext(h, &buf, sizeof buf, &count);
  }
  // Any error ends the loop, but this is the one code accepted here. Searches that should fail in
  // another way have to call DosFindFirst directly, as FailedFirstCallKeepsNothing does.
  EXPECT_EQ(static_cast<APIRET>(ERROR_NO_MORE_FILES), rc);
  EXPECT_EQ(0u, count);
  if (result.first == NO_ERROR) {
    EXPECT_EQ(NO_ERROR, DosFindClose(h));
  } else {
    EXPECT_EQ(HDIR_CREATE, h);  // no handle handed out
    EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE), DosFindClose(h));
  }
  return result;
}

// Names come out in the map's byte order, so expected lists must be written sorted: ".hiddenro"
// before "readonly", because '.' sorts before letters.
std::vector<std::string> names(const Listing &listing) {
  std::vector<std::string> out;
  for (const auto &entry : listing.entries) out.push_back(entry.first);
  return out;
}

// Builds a small tree afresh for each test: ordinary, hidden and read-only entries, directories,
// and the kinds that a search normally leaves out. Adding an entry here changes the expected lists
// of many tests below.
class Find : public ::testing::Test {
 protected:
  void SetUp() override {
    // The five bytes matter: later tests expect a cbFile of 5 for this file.
    testutil::writefile(dir_.sub("plain"), "12345");
    testutil::writefile(dir_.sub(".hidden"), "x");
    testutil::writefile(dir_.sub("readonly"), "x");
    chmod(dir_.sub("readonly").c_str(), 0444);
    testutil::writefile(dir_.sub(".hiddenro"), "x");
    chmod(dir_.sub(".hiddenro").c_str(), 0444);
    testutil::makedirs(dir_.sub("sub"));
    testutil::makedirs(dir_.sub(".hiddendir"));
    // The link targets are relative, so they resolve inside the scratch directory, and "nowhere"
    // does not exist there.
    ASSERT_EQ(0, symlink("plain", dir_.sub("linkfile").c_str()));
    ASSERT_EQ(0, symlink("sub", dir_.sub("linkdir").c_str()));
    ASSERT_EQ(0, symlink("nowhere", dir_.sub(".dangling").c_str()));
    ASSERT_EQ(0, mkfifo(dir_.sub(".fifo").c_str(), 0600));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockpath = dir_.sub(".socket");
    // sun_path is a fixed array. A strictly smaller length leaves room for the terminating zero
    // that the copy below includes.
    ASSERT_LT(sockpath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sockpath.c_str(), sockpath.size() + 1);
    ASSERT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
    // bind has created the name in the file system, and closing the socket does not remove it.
    close(sock);
  }

  // Joins with a backslash, so most searches here also exercise that separator. Files are created
  // through dir_.sub instead.
  std::string spec(const std::string &pattern) const { return dir_.path() + "\\" + pattern; }

  testutil::ScratchDir dir_;
};

// Attributes follow from the host's name and mode: a leading dot gives FILE_HIDDEN, mode 0444
// gives FILE_READONLY, and the two combine, as in ".hiddenro". An ordinary file has 0, with no
// archived bit.
TEST_F(Find, ListsOnlyFilesAndDirectoriesWithTheirAttributes) {
  Listing all = list(spec("*"), kAll);
  ASSERT_EQ(NO_ERROR, all.first);
  std::map<std::string, ULONG> expected = {
      {"plain", 0},
      {".hidden", FILE_HIDDEN},
      {"readonly", FILE_READONLY},
      {".hiddenro", FILE_HIDDEN | FILE_READONLY},
      {"sub", FILE_DIRECTORY},
      {".hiddendir", FILE_DIRECTORY | FILE_HIDDEN},
  };
  // No ".", "..", link (to a file, a directory or nowhere), FIFO or socket.
  EXPECT_EQ(expected, all.entries);

  // FILE_SPECIAL shows what is otherwise passed over, marked, and a name
  // holding a backslash with them.
  testutil::writefile(dir_.sub("back\\slash"), "x");
  // The new file is on disk, yet the listing is the same as before: a name with a backslash in it
  // could not be told from a path.
  EXPECT_EQ(expected, list(spec("*"), kAll).entries);
  Listing special = list(spec("*"), kAll | FILE_SPECIAL);
  ASSERT_EQ(NO_ERROR, special.first);
  // A link is marked as special and nothing more, whatever it points to: "linkdir" does not carry
  // FILE_DIRECTORY. The hidden bit still comes from the leading dot.
  expected.insert({{"linkfile", FILE_SPECIAL},
                   {"linkdir", FILE_SPECIAL},
                   {".dangling", FILE_SPECIAL | FILE_HIDDEN},
                   {".fifo", FILE_SPECIAL | FILE_HIDDEN},
                   {".socket", FILE_SPECIAL | FILE_HIDDEN},
                   {"back\\slash", FILE_SPECIAL}});
  EXPECT_EQ(expected, special.entries);
}

// Hidden entries and directories appear only if the mask admits them, while read-only files are
// listed even under FILE_NORMAL. A must-have bit then drops what lacks it, without admitting more:
// MUST_HAVE_READONLY alone yields "readonly" but not ".hiddenro", because the hidden bit is absent
// from the mask.
TEST_F(Find, MaskAndMustHaveBits) {
  struct Case {
    ULONG mask;
    std::vector<std::string> names;
  } cases[] = {
      {FILE_NORMAL, {"plain", "readonly"}},
      {FILE_READONLY | FILE_ARCHIVED, {"plain", "readonly"}},
      {FILE_HIDDEN, {".hidden", ".hiddenro", "plain", "readonly"}},
      {FILE_DIRECTORY, {"plain", "readonly", "sub"}},
      // The restore walk's mask: files of every kind, no directories.
      {0x27, {".hidden", ".hiddenro", "plain", "readonly"}},
      {FILE_HIDDEN | MUST_HAVE_HIDDEN, {".hidden", ".hiddenro"}},
      {kAll | MUST_HAVE_HIDDEN, {".hidden", ".hiddendir", ".hiddenro"}},
      {kAll | MUST_HAVE_DIRECTORY, {".hiddendir", "sub"}},
      {FILE_DIRECTORY | MUST_HAVE_DIRECTORY, {"sub"}},
      {MUST_HAVE_READONLY, {"readonly"}},
      {kAll | MUST_HAVE_READONLY | MUST_HAVE_HIDDEN, {".hiddenro"}},
      // Nothing here is a system or archived file.
      {kAll | MUST_HAVE_SYSTEM, {}},
      {kAll | MUST_HAVE_ARCHIVED, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    Listing got = list(spec("*"), c.mask);
    // A search without matches fails at the first call already; it does not succeed with zero
    // records.
    EXPECT_EQ(c.names.empty() ? static_cast<APIRET>(ERROR_NO_MORE_FILES) : NO_ERROR, got.first);
    EXPECT_EQ(c.names, names(got));
  }
}

// FILE_NAMESONLY lists the same names under every mask, links, FIFOs and
// sockets still passed over (or marked special), with the kind's bits as
// without it; the status it does not look up (sizes, dates, read-only) is
// zero. A mask that must have read-only looks each entry up as before.
TEST_F(Find, NamesOnlyListsTheSameEntriesByKind) {
  testutil::writefile(dir_.sub("back\\slash"), "x");
  const ULONG masks[] = {FILE_NORMAL,
                         FILE_HIDDEN,
                         FILE_DIRECTORY,
                         0x27,
                         kAll,
                         kAll | FILE_SPECIAL,
                         FILE_HIDDEN | MUST_HAVE_HIDDEN,
                         kAll | MUST_HAVE_DIRECTORY,
                         kAll | FILE_SPECIAL | MUST_HAVE_HIDDEN};
  // The bits that the name and the kind of entry can settle. Read-only is left out because it
  // depends on the file's mode.
  const ULONG kinds = FILE_HIDDEN | FILE_DIRECTORY | FILE_SPECIAL;
  for (ULONG mask : masks) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
    Listing full = list(spec("*"), mask);
    Listing brief = list(spec("*"), mask | FILE_NAMESONLY);
    EXPECT_EQ(full.first, brief.first);
    std::map<std::string, ULONG> expected;
    // The full listing serves as the model, reduced to the kind bits: ".hiddenro" goes from
    // FILE_HIDDEN | FILE_READONLY to FILE_HIDDEN alone.
    for (const auto &entry : full.entries) expected[entry.first] = entry.second & kinds;
    EXPECT_EQ(expected, brief.entries);
  }
  // The records hold the name and nothing looked up.
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf;
  ULONG count = 1;
  ASSERT_EQ(NO_ERROR, DosFindFirst(spec("plain").c_str(), &h, kAll | FILE_NAMESONLY, &buf,
                                   sizeof buf, &count, FIL_STANDARD));
  EXPECT_EQ("plain", nameof(buf));
  EXPECT_EQ(0u, buf.cbFile);
  EXPECT_EQ(NO_ERROR, DosFindClose(h));
  // The same search without FILE_NAMESONLY for contrast: cbFile is now 5 instead of 0. Handle and
  // count are reset because the first call stored into both.
  h = HDIR_CREATE;
  count = 1;
  ASSERT_EQ(NO_ERROR, DosFindFirst(spec("plain").c_str(), &h, kAll, &buf, sizeof buf, &count,
                                   FIL_STANDARD));
  EXPECT_EQ(5u, buf.cbFile);
  EXPECT_EQ(NO_ERROR, DosFindClose(h));
  // What the kind cannot tell is looked up.
  EXPECT_EQ((std::vector<std::string>{".hiddenro", "readonly"}),
            names(list(spec("*"), kAll | MUST_HAVE_READONLY | FILE_NAMESONLY)));
}

// "*" and "?" are the wildcards, and a leading dot needs no special pattern, so "*ro" finds
// ".hiddenro". The names "." and ".." are not listed even when asked for directly.
TEST_F(Find, PatternsAndPlaces) {
  // Gives the bracket cases something to find. If brackets formed a character class, "a[b]" would
  // miss this file and "[p]lain" would match "plain".
  testutil::writefile(dir_.sub("a[b]"), "");
  struct Case {
    std::string spec;
    std::vector<std::string> names;
  } cases[] = {
      {spec("p*"), {"plain"}},
      {spec("?lain"), {"plain"}},
      {spec(".h*"), {".hidden", ".hiddendir", ".hiddenro"}},
      {spec("*ro"), {".hiddenro"}},  // hidden ones match "*" too
      {spec("."), {}},
      {spec(".."), {}},
      {spec(".*"), {".hidden", ".hiddendir", ".hiddenro"}},
      {dir_.path() + "/plain", {"plain"}},
      {spec("sub\\*"), {}},
      {spec("a[b]"), {"a[b]"}},  // brackets are no wildcards
      {spec("[p]lain"), {}},
      {spec("a?b?"), {"a[b]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec);
    Listing got = list(c.spec, kAll);
    EXPECT_EQ(c.names, names(got));
  }
  // No separator: the current directory.
  char *here = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, here);
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  Listing local = list("pl*", kAll);
  // The working directory belongs to the whole process, so it is put back before the result is
  // judged.
  EXPECT_EQ(0, chdir(here));
  free(here);
  EXPECT_EQ(std::vector<std::string>{"plain"}, names(local));
}

TEST_F(Find, FailedFirstCallKeepsNothing) {
  // Counted before the failing searches and again after them, so a descriptor left open by any of
  // them shows up as a difference.
  const int before = os2test::openfds();
  // A directory that cannot be entered gives ERROR_PATH_NOT_FOUND. A directory that exists but
  // yields nothing gives ERROR_NO_MORE_FILES, and that includes ".fifo", which is present but
  // passed over without FILE_SPECIAL.
  struct Case {
    std::string spec;
    APIRET rc;
  } cases[] = {
      {dir_.sub("missing\\*"), ERROR_PATH_NOT_FOUND},
      {dir_.sub("plain\\*"), ERROR_PATH_NOT_FOUND},  // a file is no directory
      {spec("nomatch*"), ERROR_NO_MORE_FILES},
      {spec(".fifo"), ERROR_NO_MORE_FILES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec);
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf;
    ULONG count = 1;
    EXPECT_EQ(c.rc, DosFindFirst(c.spec.c_str(), &h, kAll, &buf, sizeof buf, &count, FIL_STANDARD));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(HDIR_CREATE, h);
  }
  EXPECT_EQ(before, os2test::openfds());
}

TEST_F(Find, SeveralRecordsACallAndBufferLimits) {
  // Room for three records, half of the six entries that kAll lists in the fixture's tree, so at
  // least one DosFindNext is needed for the rest.
  FILEFINDBUF3 bufs[3];
  HDIR h = HDIR_CREATE;
  ULONG count = 10;  // more than fit: the buffer decides
  ASSERT_EQ(NO_ERROR, DosFindFirst(spec("*").c_str(), &h, kAll, bufs, sizeof bufs, &count,
                                   FIL_STANDARD));
  ASSERT_EQ(3u, count);
  // The offset counts from the start of its own record, not of the buffer: the second record holds
  // the size of one record too, not of two. The last one holds 0 to end the chain.
  EXPECT_EQ(sizeof(FILEFINDBUF3), bufs[0].oNextEntryOffset);
  EXPECT_EQ(sizeof(FILEFINDBUF3), bufs[1].oNextEntryOffset);
  EXPECT_EQ(0u, bufs[2].oNextEntryOffset);
  std::vector<std::string> seen = {nameof(bufs[0]), nameof(bufs[1]), nameof(bufs[2])};
  for (;;) {
    count = 3;
    APIRET rc = DosFindNext(h, bufs, sizeof bufs, &count);
    if (rc != NO_ERROR) {
      EXPECT_EQ(static_cast<APIRET>(ERROR_NO_MORE_FILES), rc);
      EXPECT_EQ(0u, count);
      break;
    }
    // Success must bring at least one record. A successful call with none would otherwise keep
    // this loop going.
    ASSERT_GE(count, 1u);
    for (ULONG i = 0; i < count; ++i) {
      EXPECT_EQ(i + 1 < count ? sizeof(FILEFINDBUF3) : 0u, bufs[i].oNextEntryOffset);
      seen.push_back(nameof(bufs[i]));
    }
  }
  EXPECT_EQ(NO_ERROR, DosFindClose(h));
  // The records arrive in directory order, so they are sorted to match names(). Equality then also
  // rules out entries lost or repeated between calls.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(names(list(spec("*"), kAll)), seen);

  // One byte less than a record cannot hold even the first entry. The call fails as a whole and
  // hands out no handle.
  h = HDIR_CREATE;
  count = 1;
  EXPECT_EQ(static_cast<APIRET>(ERROR_BUFFER_OVERFLOW),
            DosFindFirst(spec("*").c_str(), &h, kAll, bufs, sizeof(FILEFINDBUF3) - 1, &count,
                         FIL_STANDARD));
  EXPECT_EQ(HDIR_CREATE, h);
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_LEVEL),
            DosFindFirst(spec("*").c_str(), &h, kAll, bufs, sizeof bufs, &count, 2));
}

// Compares the record with what DosQueryPathInfo says about the same file, so both calls must
// derive the same sizes and dates from it.
TEST_F(Find, RecordsCarrySizesAndStamps) {
  // Sets fixed times, so the stamps compared below do not depend on when the test runs.
  os2test::settimes(dir_.sub("plain"), 1709214358, 1709214358);
  HDIR h = HDIR_CREATE;
  FILEFINDBUF3 buf;
  ULONG count = 1;
  ASSERT_EQ(NO_ERROR, DosFindFirst(spec("plain").c_str(), &h, 0, &buf, sizeof buf, &count,
                                   FIL_STANDARD));
  FILESTATUS3 info = {};
  ASSERT_EQ(NO_ERROR, DosQueryPathInfo(dir_.sub("plain").c_str(), FIL_STANDARD, &info, sizeof info));
  EXPECT_EQ(5u, buf.cbFile);
  EXPECT_EQ(info.cbFileAlloc, buf.cbFileAlloc);
  EXPECT_EQ(os2test::show(info.fdateLastWrite, info.ftimeLastWrite),
            os2test::show(buf.fdateLastWrite, buf.ftimeLastWrite));
  EXPECT_EQ(os2test::show(info.fdateCreation, info.ftimeCreation),
            os2test::show(buf.fdateCreation, buf.ftimeCreation));
  EXPECT_EQ("plain", nameof(buf));
  EXPECT_EQ(5u, buf.cchName);
  EXPECT_EQ(NO_ERROR, DosFindClose(h));
}

TEST_F(Find, HandlesAreFreshRestartableAndClosable) {
  FILEFINDBUF3 buf;
  HDIR first = HDIR_CREATE;
  ULONG count = 1;
  ASSERT_EQ(NO_ERROR, DosFindFirst(spec("*").c_str(), &first, kAll, &buf, sizeof buf, &count,
                                   FIL_STANDARD));
  // 0 and 1 are never handed out, which fits the last two checks, where closing them has to fail.
  EXPECT_GE(first, 2u);
  EXPECT_NE(HDIR_CREATE, first);
  HDIR second = HDIR_CREATE;
  count = 1;
  ASSERT_EQ(NO_ERROR, DosFindFirst(spec("plain").c_str(), &second, kAll, &buf, sizeof buf,
                                   &count, FIL_STANDARD));
  EXPECT_NE(first, second);

  // Restarting the second handle on another spec: it lists that one now.
  HDIR again = second;
  count = 1;
  ASSERT_EQ(NO_ERROR, DosFindFirst(spec("sub").c_str(), &again, kAll, &buf, sizeof buf, &count,
                                   FIL_STANDARD));
  EXPECT_EQ(second, again);
  EXPECT_EQ("sub", nameof(buf));
  count = 1;
  // "sub" was the single match of the new spec, and nothing of the earlier search for "plain" is
  // left to return.
  EXPECT_EQ(static_cast<APIRET>(ERROR_NO_MORE_FILES), DosFindNext(second, &buf, sizeof buf, &count));

  // A failed restart leaves the handle open but exhausted, for its owner to close.
  count = 1;
  EXPECT_EQ(static_cast<APIRET>(ERROR_PATH_NOT_FOUND),
            DosFindFirst(dir_.sub("missing\\*").c_str(), &again, kAll, &buf, sizeof buf, &count,
                         FIL_STANDARD));
  count = 1;
  EXPECT_EQ(static_cast<APIRET>(ERROR_NO_MORE_FILES), DosFindNext(second, &buf, sizeof buf, &count));
  EXPECT_EQ(NO_ERROR, DosFindClose(second));

  // The first search was not disturbed by any of it.
  count = 1;
  // Just one of the six entries had been taken from this search, so it must still have more to
  // give.
  EXPECT_EQ(NO_ERROR, DosFindNext(first, &buf, sizeof buf, &count));
  EXPECT_EQ(NO_ERROR, DosFindClose(first));

  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE), DosFindClose(first));
  count = 1;
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE), DosFindNext(first, &buf, sizeof buf, &count));
  // A number that is neither HDIR_CREATE nor an open search. DosFindFirst must refuse it rather
  // than start a new search under it.
  HDIR unknown = 12345;
  count = 1;
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE),
            DosFindFirst(spec("*").c_str(), &unknown, kAll, &buf, sizeof buf, &count, FIL_STANDARD));
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE), DosFindClose(0));
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE), DosFindClose(1));
}

// FILE_NOACCESSTIME: an access time that moves while the search is open
// (here moved by the test, as a file system that does not honour O_NOATIME
// would move it) is put back through the search's handle, whether the
// search is closed or restarted elsewhere; without the bit it stays moved.
// The modification time is never touched.
TEST_F(Find, NoAccessTimePutsBackAMovedTime) {
  const struct timespec old = {981173106, 123456789};
  const struct timespec moved = {1600000000, 5};
  struct ending {
    const char *what;
    ULONG mask;
    bool restart;  // ended by a restart of the handle on another directory
    struct timespec after;
  };
  const std::vector<ending> endings = {
      {"closed", kAll | FILE_NOACCESSTIME, false, old},
      {"restarted on another directory", kAll | FILE_NOACCESSTIME, true, old},
      {"closed, without the bit", kAll, false, moved},
  };
  testutil::makedirs(dir_.sub("other"));
  testutil::writefile(dir_.sub("other/o"), "o");
  const std::string listed = dir_.path();
  for (const ending &e : endings) {
    SCOPED_TRACE(e.what);
    struct timespec times[2] = {old, {0, UTIME_OMIT}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, listed.c_str(), times, 0));
    const struct timespec mtime = os2test::statof(listed).st_mtim;
    HDIR h = HDIR_CREATE;
    FILEFINDBUF3 buf;
    ULONG count = 1;
    ASSERT_EQ(NO_ERROR,
              DosFindFirst(spec("*").c_str(), &h, e.mask, &buf, sizeof buf, &count, FIL_STANDARD));
    times[0] = moved;
    ASSERT_EQ(0, utimensat(AT_FDCWD, listed.c_str(), times, 0));
    if (e.restart) {
      count = 1;
      EXPECT_EQ(NO_ERROR, DosFindFirst(dir_.sub("other\\*").c_str(), &h, e.mask, &buf,
                                       sizeof buf, &count, FIL_STANDARD));
      EXPECT_EQ("o", nameof(buf));
    }
    EXPECT_EQ(NO_ERROR, DosFindClose(h));
    const struct stat after = os2test::statof(listed);
    EXPECT_EQ(e.after.tv_sec, after.st_atim.tv_sec);
    EXPECT_EQ(e.after.tv_nsec, after.st_atim.tv_nsec);
    EXPECT_EQ(mtime.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(mtime.tv_nsec, after.st_mtim.tv_nsec);
  }
}

}  // namespace

namespace {

// The hidden files a listing with the restore walk's mask gives.
size_t hiddenfiles(const std::string &spec) {
  Listing listed = list(spec, 0x27 | FILE_NAMESONLY);
  return (size_t)std::count_if(listed.entries.begin(), listed.entries.end(),
                               [](const auto &e) { return (e.second & FILE_HIDDEN) != 0; });
}

struct Steps {
  std::vector<ULONG> seen;
  size_t stopafter = 0;  // 0: never stop
};

ULONG recordstep(ULONG files, PVOID arg) {
  Steps *steps = static_cast<Steps *>(arg);
  steps->seen.push_back(files);
  return steps->stopafter != 0 && steps->seen.size() >= steps->stopafter ? 1 : 0;
}

}  // namespace

// DosCountHiddenFiles counts what the walk's listing lists as hidden: not
// a hidden directory, link (to a file or nowhere), FIFO or socket, nor a
// hidden name holding a backslash or a whole-file temporary's; a count of
// many names comes in steps that only grow, and stops when a step says so.
TEST_F(Find, CountOfHiddenFilesIsTheListingsAndStops) {
  testutil::writefile(dir_.sub(".back\\slash"), "x");
  testutil::writefile(dir_.sub(".\x01vault.tmp123"), "x");
  ASSERT_EQ(0, symlink("plain", dir_.sub(".linkfile").c_str()));
  ULONG files = 99;
  EXPECT_EQ(NO_ERROR, DosCountHiddenFiles(dir_.path().c_str(), 0, nullptr, nullptr, &files));
  EXPECT_EQ(2u, files);  // .hidden and .hiddenro
  EXPECT_EQ(hiddenfiles(spec("*")), files);

  // Many names: several reads, the count so far after each.
  const size_t many = 20000;
  testutil::ScratchDir big;
  for (size_t i = 0; i < many; i++) testutil::writefile(big.sub(".e" + std::to_string(i)), "");
  testutil::writefile(big.sub("visible"), "");
  Steps steps;
  ASSERT_EQ(NO_ERROR, DosCountHiddenFiles(big.path().c_str(), FILE_NOACCESSTIME, recordstep,
                                          &steps, &files));
  EXPECT_EQ(many, files);
  EXPECT_EQ(hiddenfiles(big.path() + "\\*"), files);
  ASSERT_GE(steps.seen.size(), 2u);
  EXPECT_TRUE(std::is_sorted(steps.seen.begin(), steps.seen.end()));
  EXPECT_EQ(many, steps.seen.back());
  Steps stopped;
  stopped.stopafter = 1;
  EXPECT_EQ(static_cast<APIRET>(ERROR_INTERRUPT),
            DosCountHiddenFiles(big.path().c_str(), 0, recordstep, &stopped, &files));
  EXPECT_EQ(1u, stopped.seen.size());
  EXPECT_EQ(stopped.seen[0], files);
  EXPECT_LT(files, many);

  // Below a confined tree no link is followed to a directory; a path that
  // is no directory is not found.
  HCONFINE tree = 0;
  ASSERT_EQ(NO_ERROR, DosConfineTree(dir_.path().c_str(), &tree));
  EXPECT_EQ(static_cast<APIRET>(ERROR_CANT_RESOLVE_FILENAME),
            DosCountHiddenFiles(spec("linkdir").c_str(), 0, nullptr, nullptr, &files));
  EXPECT_EQ(0u, files);
  EXPECT_EQ(NO_ERROR, DosCountHiddenFiles(spec(".hiddendir").c_str(), 0, nullptr, nullptr,
                                          &files));
  EXPECT_EQ(0u, files);
  EXPECT_EQ(NO_ERROR, DosReleaseTree(tree));
  EXPECT_EQ(static_cast<APIRET>(ERROR_PATH_NOT_FOUND),
            DosCountHiddenFiles(spec("nothing").c_str(), 0, nullptr, nullptr, &files));
  EXPECT_EQ(static_cast<APIRET>(ERROR_PATH_NOT_FOUND),
            DosCountHiddenFiles(spec("plain").c_str(), 0, nullptr, nullptr, &files));
}
