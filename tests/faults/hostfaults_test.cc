// The faults of the host a restore meets, made in process through the host
// layer's table of calls (os2/hostsyscalls.h) instead of a preloaded shim,
// so that they run under the sanitizers too: a disk that fills up, an entry
// that vanishes after the listing, an entry whose reads fail with EIO, a
// file system without O_TMPFILE. Each shows what its end-to-end test in
// this folder shows: the right line and status, nothing half-written under
// any name, the rest of the tree whole.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/hostsyscalls.h"
#include "restore/entry.h"
#include "restore/run.h"
#include "tests/support/entryfixture.h"

using entrybuilder::pattern;
using os2host::hostsyscalls;
using os2host::realhostsyscalls;
using testutil::listtree;
using testutil::readfile;

namespace {

// What the faked host does wrong. Set before a run starts its threads and
// only read while it runs; the counts are the run's own.
struct faults {
  off_t filelimit = 0;         // no regular file grows past this many bytes:
                               // a write beyond it fails with ENOSPC (0: none)
  std::string vanishing;       // the name of an entry whose opens find nothing
  dev_t failingdev = 0;        // the file whose reads fail with EIO once
  ino_t failinginode = 0;      // readbefore of its bytes were read
  off_t readbefore = 0;
  bool notmpfile = false;      // an open for a file without a name: EOPNOTSUPP
  std::atomic<int> refused{0};  // calls the fake made fail
};

faults *fault = nullptr;

const char *lastname(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// -1 with errno set when the fault refuses an open with these flags, else 0.
int refuseopen(const char *path, unsigned long long flags) {
  if (fault->notmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
    fault->refused++;
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!fault->vanishing.empty() && (flags & O_PATH) == 0 &&
      fault->vanishing == lastname(path)) {
    fault->refused++;
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int fakeopenat(int dirfd, const char *path, int flags, mode_t mode) {
  if (refuseopen(path, static_cast<unsigned>(flags)) != 0) return -1;
  return realhostsyscalls.openat(dirfd, path, flags, mode);
}

long fakeopenat2(int dirfd, const char *path, struct open_how *how, size_t size) {
  if (refuseopen(path, how->flags) != 0) return -1;
  return realhostsyscalls.openat2(dirfd, path, how, size);
}

ssize_t fakeread(int fd, void *buffer, size_t count) {
  struct stat st;
  if (fault->failinginode != 0 && fstat(fd, &st) == 0 && st.st_ino == fault->failinginode &&
      st.st_dev == fault->failingdev) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= fault->readbefore) {
      fault->refused++;
      errno = EIO;
      return -1;
    }
    if (at + static_cast<off_t>(count) > fault->readbefore) {
      count = static_cast<size_t>(fault->readbefore - at);
    }
  }
  return realhostsyscalls.read(fd, buffer, count);
}

ssize_t fakewrite(int fd, const void *buffer, size_t count) {
  struct stat st;
  // Standard output and error are the test's, not the disk's.
  if (fault->filelimit > 0 && fd > STDERR_FILENO && fstat(fd, &st) == 0 &&
      S_ISREG(st.st_mode)) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= fault->filelimit) {
      fault->refused++;
      errno = ENOSPC;
      return -1;
    }
    if (at + static_cast<off_t>(count) > fault->filelimit) {
      count = static_cast<size_t>(fault->filelimit - at);
    }
  }
  return realhostsyscalls.write(fd, buffer, count);
}

const hostsyscalls faked = {fakeopenat, fakeopenat2, fakeread, fakewrite,
                            realhostsyscalls.futimens};

// The host faked as f says for one restore of the fixture's tree; the real
// calls again afterwards, whatever the run did. Returns the run's status
// and puts what it printed in *out.
int restorewith(faults *f, entryfixture *tree, std::string *out) {
  fault = f;
  const hostsyscalls *before = os2host::replacehostsyscalls(&faked);
  testing::internal::CaptureStdout();
  int status = restoretree(&tree->ctx, tree->crypted.c_str(), tree->decoded.c_str());
  *out = testing::internal::GetCapturedStdout();
  os2host::replacehostsyscalls(before);
  fault = nullptr;
  return status;
}

// A small tree around one large file, its data several chunks long.
struct faulttree : entryfixture {
  const std::string big = pattern(5 * 4096 + 123, 1);
  const std::string note = pattern(37, 2);
  const std::string mid = pattern(3000, 3);
  std::string bigentry;

  faulttree() : entryfixture(16) {
    bigentry = put(".f1", entrybuilder::file("big.bin", big));
    put(".f2", entrybuilder::file("note.txt", note));
    put(".d1", entrybuilder::directory("sub"));
    put(".f3", entrybuilder::file("sub\\mid.txt", mid));
    put(".f4", entrybuilder::file("empty", ""));
  }

  // The lines of a run, sorted, where big.bin's line ends in bigending
  // (nothing: no line for it).
  std::vector<std::string> reportwith(const std::string &bigending) const {
    std::vector<std::string> lines = {
        "Restoring directory sub ... ",
        "Restoring file empty ... done.",
        "Restoring file note.txt ... done.",
        "Restoring file sub\\mid.txt ... done.",
    };
    if (!bigending.empty()) lines.push_back("Restoring file big.bin ... " + bigending);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The small files restored whole whatever became of big.bin.
  void expectothersrestored() const {
    EXPECT_EQ(note, readfile(decoded + "/note.txt"));
    EXPECT_EQ(mid, readfile(decoded + "/sub/mid.txt"));
    EXPECT_EQ("", readfile(decoded + "/empty"));
  }
};

const std::vector<std::string> withoutbig = {"empty", "note.txt", "sub/", "sub/mid.txt"};
const char stray[] =
    " has the name of a temporary of ours, but nothing proves that a run of ours left it";

const std::vector<std::string> whole = {"big.bin", "empty", "note.txt", "sub/", "sub/mid.txt"};

}  // namespace

TEST(HostFaults, FullDiskLeavesNothingOfTheFileThatDidNotFit) {
  // Two chunks and a part of the third fit; with and without O_TMPFILE
  // (then the bytes that did fit sit under a temporary name, which goes).
  for (bool notmpfile : {false, true}) {
    SCOPED_TRACE(notmpfile ? "without O_TMPFILE" : "with O_TMPFILE");
    faulttree tree;
    faults f;
    f.filelimit = 2 * 4096 + 1000;
    f.notmpfile = notmpfile;
    std::string out;
    EXPECT_EQ(RUN_INCOMPLETE, restorewith(&f, &tree, &out));
    EXPECT_GT(f.refused.load(), 0);
    EXPECT_EQ(tree.reportwith("error writing to output file " + tree.decoded + "\\big.bin"),
              testutil::sortedlines(out));
    // Nothing of the file that did not fit stays, under its name or any
    // other.
    EXPECT_EQ(withoutbig, listtree(tree.decoded));
    tree.expectothersrestored();
  }
}

TEST(HostFaults, EntryVanishedAfterTheListingIsPassedOverSilently) {
  faulttree tree;
  faults f;
  f.vanishing = ".f1";
  std::string out;
  EXPECT_EQ(RUN_COMPLETE, restorewith(&f, &tree, &out));
  EXPECT_GT(f.refused.load(), 0);
  EXPECT_EQ(tree.reportwith(""), testutil::sortedlines(out));
  EXPECT_EQ(withoutbig, listtree(tree.decoded));
  tree.expectothersrestored();
}

TEST(HostFaults, ReadErrorInsideTheDataLeavesNothingOfTheFile) {
  // The reads fail in the header, at the first byte of the data, and two
  // chunks in: a header that cannot be read is no entry; data that cannot
  // be read is the file's error line.
  struct cut {
    const char *where;
    off_t readbefore;
    std::string ending;
    int status;
  };
  faulttree probe;
  const off_t size = static_cast<off_t>(readfile(probe.bigentry).size());
  const off_t header = size - static_cast<off_t>(probe.big.size());
  const std::vector<cut> cuts = {
      {"in the header", 10, "", RUN_COMPLETE},
      {"at the data", header, "error reading input file", RUN_INCOMPLETE},
      {"two chunks in", header + 2 * 4096 + 100, "error reading input file", RUN_INCOMPLETE},
  };
  for (const cut &c : cuts) {
    SCOPED_TRACE(c.where);
    faulttree tree;
    struct stat st;
    ASSERT_EQ(0, stat(tree.bigentry.c_str(), &st));
    faults f;
    f.failingdev = st.st_dev;
    f.failinginode = st.st_ino;
    f.readbefore = c.readbefore;
    std::string out;
    EXPECT_EQ(c.status, restorewith(&f, &tree, &out));
    EXPECT_GT(f.refused.load(), 0);
    EXPECT_EQ(tree.reportwith(c.ending), testutil::sortedlines(out));
    EXPECT_EQ(withoutbig, listtree(tree.decoded));
    tree.expectothersrestored();
  }
}

TEST(HostFaults, WithoutTmpfileEveryFileIsWholeAndNoTemporaryStays) {
  faulttree tree;
  faults f;
  f.notmpfile = true;
  std::string out;
  EXPECT_EQ(RUN_COMPLETE, restorewith(&f, &tree, &out));
  // Every output asked for O_TMPFILE first and made do without it.
  EXPECT_GE(f.refused.load(), 4);
  EXPECT_EQ(tree.reportwith("done."), testutil::sortedlines(out));
  EXPECT_EQ(whole, listtree(tree.decoded));
  EXPECT_EQ(tree.big, readfile(tree.decoded + "/big.bin"));
  tree.expectothersrestored();
}

// The layer sweeps a directory for leftovers once a process, and a
// directory of an earlier test of this program may have had the same
// device and inode: this run is made in a child of its own, as unvault's
// runs are.
TEST(HostFaults, WithoutTmpfileAUsersFilesWithATemporarysNameStayAndAreNamed) {
  faulttree tree;
  testutil::makedirs(tree.decoded + "/sub");
  const std::vector<std::string> users = {".\x01vault.999999.1", "sub/.\xc2\x9fvault.999999.1"};
  for (const std::string &name : users) {
    testutil::writefile(tree.decoded + "/" + name, "the user's own " + name);
  }
  faults f;
  f.notmpfile = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    fault = &f;
    os2host::replacehostsyscalls(&faked);
    int status = restoretree(&tree.ctx, tree.crypted.c_str(), tree.decoded.c_str());
    fflush(nullptr);
    _exit(f.refused.load() > 0 ? status : 99);
  }
  int waited = -1;
  if (child > 0) waitpid(child, &waited, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WIFEXITED(waited)) << errors;
  EXPECT_EQ(RUN_COMPLETE, WEXITSTATUS(waited)) << errors;
  EXPECT_EQ(tree.reportwith("done."), testutil::sortedlines(out));
  EXPECT_EQ(tree.big, readfile(tree.decoded + "/big.bin"));
  tree.expectothersrestored();
  // Each is left as it was and named once, its control characters shown
  // escaped.
  const std::vector<std::string> named = {
      "unvault: left in place: " + tree.decoded + "/.\\x01vault.999999.1" + stray,
      "unvault: left in place: " + tree.decoded + "/sub/.\\xc2\\x9fvault.999999.1" + stray};
  EXPECT_EQ(named, testutil::sortedlines(errors));
  for (const std::string &name : users) {
    EXPECT_EQ("the user's own " + name, readfile(tree.decoded + "/" + name));
  }
}
