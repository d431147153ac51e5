// The tree restore walk driven in-process with the model cipher: what is
// restored, what is printed, what is skipped and what is refused.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/entry.h"
#include "restore/run.h"
#include "restore/walk.h"
#include "tests/support/blocksizes.h"
#include "tests/support/walkfixture.h"

using entrybuilder::entry;
using testutil::exists;
using testutil::listtree;
using testutil::readfile;
using testutil::writefile;

namespace {

// The capture takes everything run prints to standard output, so code that prints through C stdio
// is caught as well. GoogleTest allows one stdout capture at a time, so a call to captured must
// not sit inside another one's run.
std::string captured(const std::function<void()> &run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// These stamps are computed as local time because DOS file dates carry no time zone. 1980-01-01 is
// the earliest date such a stamp can hold, which is what an entry shows once it has been handled.
const long long epoch1980 = entrybuilder::localseconds({1980, 1, 1, 0, 0, 0});
const long long written = entrybuilder::localseconds(entrybuilder::written);
const long long accessed = entrybuilder::localseconds(entrybuilder::accessed);
// Tests give this stamp to a file beforehand. If it is still there afterwards the file was left
// alone, since a reset would give 1980 and a restore the recorded date.
const long long earlier = 1000000000;  // a time no restore would set

}  // namespace

// The handle is opened for reading only on a file of mode 0444, so resettimes has to succeed
// without write access to the data. The 123 bytes are there to show that the size survives.
TEST(ResetTimes, SetsAllStampsTo1980AndKeepsTheRest) {
  testutil::ScratchDir scratch;
  std::string path = scratch.sub(".entry");
  writefile(path, std::string(123, 'q'));
  settimes(path, earlier);
  ASSERT_EQ(0, chmod(path.c_str(), 0444));

  HFILE entry = 0;
  ULONG action = 0;
  // OPEN_ACTION_FAIL_IF_NEW makes a wrong path fail here instead of creating an empty file whose
  // stamps would then be tested.
  ASSERT_EQ(NO_ERROR, DosOpen(path.c_str(), &entry, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                              OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL));
  EXPECT_EQ(0, resettimes(entry));
  DosClose(entry);
  struct stat st = statof(path);
  EXPECT_EQ(epoch1980, (long long)st.st_mtime);
  EXPECT_EQ(epoch1980, (long long)st.st_atime);
  EXPECT_EQ(0444u, st.st_mode & 0777);
  EXPECT_EQ(123, st.st_size);
  // Only the stamps change: a read-only entry whose group may write keeps
  // that bit.
  ASSERT_EQ(0, chmod(path.c_str(), 0464));
  ASSERT_EQ(NO_ERROR, DosOpen(path.c_str(), &entry, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                              OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL));
  EXPECT_EQ(0, resettimes(entry));
  DosClose(entry);
  EXPECT_EQ(0464u, statof(path).st_mode & 0777);

  // No open file stands behind this handle, so the failure has to come back as a nonzero result.
  EXPECT_NE(0, resettimes((HFILE)-1));
}

// The same small tree restores byte for byte under every block size.
class TreeRestore : public testing::TestWithParam<int> {};

// The walk runs twice over the same directories: the first run must restore everything, the second
// must refuse each file that already exists. Output lines are compared sorted, so the test does
// not depend on the order in which the directory lists its entries.
TEST_P(TreeRestore, RestoresTheTreeAndResetsTheEntries) {
  walkfixture f(GetParam());
  struct item { const char *found; entry e; };
  // The sizes sit around a 4096-byte boundary: 4096 exactly, 4097 with one byte over, 5000 with a
  // partial second piece, and an empty file with no data at all. The first member is the entry's
  // name on disk, unrelated to the path restored from it.
  std::vector<item> items = {
      {".d1", entrybuilder::directory("docs")},
      {".f1", entrybuilder::file("docs\\a.txt", entrybuilder::pattern(5000, 1))},
      {".f2", entrybuilder::file("docs\\sub\\deep\\b.bin", entrybuilder::pattern(4097, 2))},
      {".f3", entrybuilder::file("top.txt", "")},
      {".f4", entrybuilder::file("c4096", entrybuilder::pattern(4096, 3))},
      {".d2", entrybuilder::directory("empty")},
      {".f5", entrybuilder::file("ro.txt", "read only\n", FILE_READONLY)},
      {".f6", entrybuilder::file("from a read-only entry", "ok")},
  };
  for (const item &i : items) f.put(i.found, i.e);
  // The entry itself loses its write bits here, unlike .f5, which records the read-only attribute
  // for its output. It must still be restored and still have its stamps reset.
  ASSERT_EQ(0, chmod((f.crypted + "/.f6").c_str(), 0444));

  std::string out;
  // Starting at 1 keeps the check below from passing unless the walk really returned 0.
  int rc = 1;
  out = captured([&] { rc = restoretree(&f.ctx, f.crypted.c_str(), f.decoded.c_str()); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ((std::vector<std::string>{
                "Restoring directory docs ... ",
                "Restoring directory empty ... ",
                "Restoring file c4096 ... done.",
                "Restoring file docs\\a.txt ... done.",
                "Restoring file docs\\sub\\deep\\b.bin ... done.",
                "Restoring file from a read-only entry ... done.",
                "Restoring file ro.txt ... done.",
                "Restoring file top.txt ... done.",
            }),
            testutil::sortedlines(out));
  // The lines compared above carry no newline, so the end of the last one is checked separately.
  EXPECT_EQ('\n', out.back());

  // No entry exists for docs/sub or docs/sub/deep. They appear because restoring b.bin creates the
  // levels its path needs.
  EXPECT_EQ((std::vector<std::string>{"c4096", "docs/", "docs/a.txt", "docs/sub/",
                                      "docs/sub/deep/", "docs/sub/deep/b.bin", "empty/",
                                      "from a read-only entry", "ro.txt", "top.txt"}),
            listtree(f.decoded));
  for (const item &i : items) {
    if (i.e.status.attrFile & FILE_DIRECTORY) continue;
    std::string rel = i.e.name;
    // Recorded paths use backslashes, while the files are read back here with forward slashes.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string path = f.decoded + "/" + rel;
    EXPECT_EQ(i.e.data, readfile(path)) << rel;
    EXPECT_EQ(written, (long long)statof(path).st_mtime) << rel;
  }
  // The mask 0222 covers owner, group and others, so FILE_READONLY must leave nobody a write bit.
  // top.txt, without that attribute, must stay writable for its owner.
  EXPECT_EQ(0u, statof(f.decoded + "/ro.txt").st_mode & 0222);
  EXPECT_NE(0u, statof(f.decoded + "/top.txt").st_mode & 0200);
  EXPECT_EQ(written, (long long)statof(f.decoded + "/empty").st_mtime);
  for (const item &i : items) {
    EXPECT_EQ(epoch1980, (long long)statof(f.crypted + "/" + i.found).st_mtime) << i.found;
  }

  // A second run creates nothing new and names every file it refused.
  std::string d = f.decoded;
  // Directories print the same line as in the first run, because one that already exists is
  // accepted. Only files are refused.
  out = captured([&] { restoretree(&f.ctx, f.crypted.c_str(), f.decoded.c_str()); });
  EXPECT_EQ((std::vector<std::string>{
                "Restoring directory docs ... ",
                "Restoring directory empty ... ",
                "Restoring file c4096 ... can't create output file " + d + "\\c4096",
                "Restoring file docs\\a.txt ... can't create output file " + d + "\\docs\\a.txt",
                "Restoring file docs\\sub\\deep\\b.bin ... can't create output file " + d +
                    "\\docs\\sub\\deep\\b.bin",
                "Restoring file from a read-only entry ... can't create output file " + d +
                    "\\from a read-only entry",
                "Restoring file ro.txt ... can't create output file " + d + "\\ro.txt",
                "Restoring file top.txt ... can't create output file " + d + "\\top.txt",
            }),
            testutil::sortedlines(out));
  EXPECT_EQ(items[1].e.data, readfile(f.decoded + "/docs/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, TreeRestore,
                         testing::ValuesIn(testblocksizes));

TEST(RestoreEntry, DecryptRunsForBlockSizeTwelve) {
  walkfixture f(12);
  std::string plain = entrybuilder::pattern(5000, 11);
  f.put(".e", entrybuilder::file("five", plain));
  // The reset falls between building the entry and restoring it, so the log compared below holds
  // just the decryptions of this restore.
  modelcipher::reset(12);
  std::string out = captured([&] {
    EXPECT_EQ(0, f.restore(".e"));
  });
  EXPECT_EQ("Restoring file five ... done.\n", out);
  // Each length is a multiple of 12. The 5000 data bytes go in pieces of 4096 and 904, each
  // rounded up: 342 * 12 = 4104 and 76 * 12 = 912. Likewise 264 is 22 * 12, the first multiple
  // that holds a 260-byte name block.
  EXPECT_EQ((std::vector<int32_t>{264, 24, 4104, 912}), modelcipher::decryptlog());
  EXPECT_EQ(plain, readfile(f.decoded + "/five"));
}

// A file listed before its directory creates the missing levels; the
// directory's own entry then finds it there and gives it its stamps.
TEST(RestoreEntry, FileBeforeItsDirectory) {
  walkfixture f(16);
  f.put(".f", entrybuilder::file("p\\q\\r\\s.txt", "deep"));
  f.put(".d", entrybuilder::directory("p\\q"));
  std::string out = captured([&] {
    EXPECT_EQ(0, f.restore(".f"));
    EXPECT_EQ(0, f.restore(".d"));
    // Creating something inside a directory changes that directory's modification time, so its
    // stamps are checked only after finish() has followed the last restore.
    f.finish();
  });
  EXPECT_EQ("Restoring file p\\q\\r\\s.txt ... done.\nRestoring directory p\\q ... \n", out);
  EXPECT_EQ("deep", readfile(f.decoded + "/p/q/r/s.txt"));
  struct stat st = statof(f.decoded + "/p/q");
  EXPECT_EQ(written, (long long)st.st_mtime);
  EXPECT_EQ(accessed, (long long)st.st_atime);
  // The level p was made only on the way to the file and has no entry of its own, so it does not
  // get the recorded date.
  EXPECT_NE(written, (long long)statof(f.decoded + "/p").st_mtime);
}

TEST(RestoreEntry, LongestNameAndTheEmptyName) {
  walkfixture f(7);
  // 200 + 1 + 58 = 259 characters, which with the terminating zero fill a 260-byte name block
  // exactly. Splitting the path keeps each component below the usual 255-byte limit of file
  // systems.
  std::string name = std::string(200, 'd') + "\\" + std::string(58, 'f');
  f.put(".long", entrybuilder::file(name, "259"));
  f.put(".root", entrybuilder::directory(""));
  std::string out = captured([&] {
    EXPECT_EQ(0, f.restore(".long"));
    EXPECT_EQ(1, f.restore(".root"));
    f.finish();
  });
  EXPECT_EQ("Restoring file " + name + " ... done.\nSkipping unsafe path \n", out);
  EXPECT_EQ("259", readfile(f.decoded + "/" + std::string(200, 'd') + "/" + std::string(58, 'f')));
  // The empty path names the decoded data directory itself: it is refused,
  // and that directory keeps the date the restore gave it.
  EXPECT_NE(written, (long long)statof(f.decoded).st_mtime);
}

TEST(RestoreEntry, ExistingOutputKeepsContentsAndDates) {
  walkfixture f(16);
  f.put(".e", entrybuilder::file("keep.txt", "replacement"));
  writefile(f.decoded + "/keep.txt", "original");
  settimes(f.decoded + "/keep.txt", earlier);
  std::string out = captured([&] {
    // Result 2 stands for an output that could not be created. The entry's own stamps are still
    // reset to 1980, as the last check shows, so a refused output does not count as an entry
    // passed over.
    EXPECT_EQ(2, f.restore(".e"));
  });
  EXPECT_EQ("Restoring file keep.txt ... can't create output file " + f.decoded +
                "\\keep.txt\n",
            out);
  EXPECT_EQ("original", readfile(f.decoded + "/keep.txt"));
  EXPECT_EQ(earlier, (long long)statof(f.decoded + "/keep.txt").st_mtime);
  EXPECT_EQ(epoch1980, (long long)statof(f.crypted + "/.e").st_mtime);
}

// A directory entry whose path names an existing file leaves that file's
// dates and permissions alone, even when it records FILE_READONLY.
TEST(RestoreEntry, DirectoryEntryOverExistingFileChangesNothing) {
  walkfixture f(1);
  entrybuilder::entry e = entrybuilder::directory("keep");
  e.status.attrFile = FILE_DIRECTORY | FILE_READONLY;
  f.put(".d", e);
  writefile(f.decoded + "/keep", "mine");
  settimes(f.decoded + "/keep", earlier);
  // The mode is read before the restore, so the comparison holds whatever permissions writefile
  // gave the file.
  mode_t before = statof(f.decoded + "/keep").st_mode;
  std::string out = captured([&] {
    EXPECT_EQ(0, f.restore(".d"));
    // finish() runs before the checks so that directory stamps applied late would show up on the
    // file too.
    f.finish();
  });
  EXPECT_EQ("Restoring directory keep ... \n", out);
  struct stat st = statof(f.decoded + "/keep");
  EXPECT_EQ(before, st.st_mode);
  EXPECT_EQ(earlier, (long long)st.st_mtime);
  EXPECT_EQ(earlier, (long long)st.st_atime);
  EXPECT_EQ("mine", readfile(f.decoded + "/keep"));
}

// Each failure code of the copy ends the open line with its own message.
TEST(RestoreEntry, CopyFailuresEndTheLine) {
  walkfixture f(16);
  entry cut = entrybuilder::file("cut.bin", entrybuilder::pattern(9000, 12));
  // Only 5000 of the 9000 bytes are stored. That is more than one 4096-byte piece, so the shortage
  // appears after the copy has begun, and the partial output has to be removed.
  cut.stored = 5000;
  f.put(".cut", cut);
  entry stamps = entrybuilder::file("stamps.bin", "abc");
  // The hours field is five bits wide and can hold 24, but valid hours end at 23, so setting the
  // file's dates fails after the data has been written.
  stamps.status.ftimeLastWrite.hours = 24;
  f.put(".stamps", stamps);
  std::string out = captured([&] {
    EXPECT_EQ(3, f.restore(".cut"));
    EXPECT_EQ(5, f.restore(".stamps"));
  });
  EXPECT_EQ("Restoring file cut.bin ... error reading input file\n"
            "Restoring file stamps.bin ... error restoring file info for " +
                f.decoded + "\\stamps.bin\n",
            out);
  // A file cut short is not left behind; one whose data is whole stays,
  // though its dates could not be set.
  EXPECT_EQ((std::vector<std::string>{"stamps.bin"}), testutil::listdir(f.decoded));
  EXPECT_EQ("abc", readfile(f.decoded + "/stamps.bin"));
  // Both entries get the 1980 stamps although their restores failed.
  EXPECT_EQ(epoch1980, (long long)statof(f.crypted + "/.cut").st_mtime);
  EXPECT_EQ(epoch1980, (long long)statof(f.crypted + "/.stamps").st_mtime);
}

// Only hidden files at the top of the crypted data directory are entries;
// hidden files that are no entries are passed over without a word and keep
// their dates.
TEST(RestoreTree, PassesOverWhatIsNoEntry) {
  walkfixture f(16);
  f.put("visible", entrybuilder::file("visible.txt", "v"));
  testutil::makedirs(f.crypted + "/.hiddendir");
  f.put(".hiddendir/.inner", entrybuilder::file("inner.txt", "i"));
  testutil::makedirs(f.crypted + "/plaindir");
  f.put("plaindir/.inner", entrybuilder::file("inner2.txt", "i"));
  // An entry for an empty file carries no data, so dropping its last byte leaves the leading
  // blocks themselves incomplete.
  std::string whole = entrybuilder::build(f.cipher(), entrybuilder::file("short.txt", ""));
  writefile(f.crypted + "/.short", whole.substr(0, whole.size() - 1));
  // 260 characters fill the name block and leave no room for the terminating zero, one more than
  // the longest name accepted.
  f.put(".noterm", entrybuilder::file(std::string(260, 'n'), "x"));
  f.put(".exact", entrybuilder::directory("exact"));
  // The stamps are set once all entries are written, since writing would change them again.
  for (const char *name : {"visible", ".short", ".noterm", ".hiddendir/.inner"}) {
    settimes(f.crypted + "/" + name, earlier);
  }

  std::string out = captured([&] {
    EXPECT_EQ(0, restoretree(&f.ctx, f.crypted.c_str(), f.decoded.c_str()));
    // An entry that does not exist gives 1 and prints nothing: the captured text holds only the
    // line for exact.
    EXPECT_EQ(1, f.restore(".absent"));
  });
  EXPECT_EQ("Restoring directory exact ... \n", out);
  EXPECT_EQ((std::vector<std::string>{"exact/"}), listtree(f.decoded));
  for (const char *name : {"visible", ".short", ".noterm", ".hiddendir/.inner"}) {
    EXPECT_EQ(earlier, (long long)statof(f.crypted + "/" + name).st_mtime) << name;
  }
  // The one real entry is stamped, which shows that the walk did run past the others.
  EXPECT_EQ(epoch1980, (long long)statof(f.crypted + "/.exact").st_mtime);
}

TEST(RestoreTree, EmptyOrMissingDirectoryRestoresNothing) {
  walkfixture f(16);
  std::string missing = f.crypted + "/none";
  std::string out = captured([&] {
    // An empty directory counts as success with 0, while one that cannot be found gives 2. Neither
    // prints anything.
    EXPECT_EQ(0, restoretree(&f.ctx, f.crypted.c_str(), f.decoded.c_str()));
    // A directory that is gone by the time the run begins: nothing done.
    EXPECT_EQ(2, restoretree(&f.ctx, missing.c_str(), f.decoded.c_str()));
  });
  EXPECT_EQ("", out);
  EXPECT_TRUE(listtree(f.decoded).empty());
}

// A path from a name block that starts at a root or a drive, or climbs with
// "..", is refused: nothing is made anywhere, and the entry keeps its dates.
TEST(RestoreEntry, UnsafePathsAreRefused) {
  // A component equal to ".." is refused wherever it stands, even when the path would end up
  // inside the target, as "a/../b" does. Both slash directions count as separators, and "C:x" is
  // refused although no slash follows the drive.
  const char *unsafe[] = {"\\x", "/x", "C:x", "c:\\x", "..", "../x",
                          "a\\..\\..\\x", "a/../b", "x\\..", "..\\..\\y\\z"};
  for (const char *path : unsafe) {
    for (bool isdir : {false, true}) {
      SCOPED_TRACE(std::string(isdir ? "directory " : "file ") + path);
      // A new fixture for each case keeps the listing below free of leftovers from the previous
      // path.
      walkfixture f(8);
      f.put(".e", isdir ? entrybuilder::directory(path) : entrybuilder::file(path, "escape"));
      settimes(f.crypted + "/.e", earlier);
      std::string out = captured([&] {
        EXPECT_EQ(1, f.restore(".e"));
      });
      EXPECT_EQ(std::string("Skipping unsafe path ") + path + "\n", out);
      // The listing starts one level above the decoded directory, so something written by "../x"
      // would appear in it.
      EXPECT_EQ((std::vector<std::string>{"crypted/", "crypted/.e", "decoded/"}),
                listtree(f.scratch.path()));
      EXPECT_EQ(earlier, (long long)statof(f.crypted + "/.e").st_mtime);
    }
  }
}

// Dots are refused only as a component that is exactly "..". Names that merely contain two dots,
// or consist of three, are ordinary names for both files and directories.
TEST(RestoreEntry, NearMissesAreRestored) {
  for (const char *path : {"a..b", "..x", "x..", "..."}) {
    for (bool isdir : {false, true}) {
      SCOPED_TRACE(std::string(isdir ? "directory " : "file ") + path);
      walkfixture f(8);
      f.put(".e", isdir ? entrybuilder::directory(path) : entrybuilder::file(path, "near"));
      std::string out = captured([&] {
        EXPECT_EQ(0, f.restore(".e"));
      });
      if (isdir) {
        EXPECT_EQ(std::string("Restoring directory ") + path + " ... \n", out);
        EXPECT_EQ((std::vector<std::string>{std::string(path) + "/"}), listtree(f.decoded));
      } else {
        EXPECT_EQ(std::string("Restoring file ") + path + " ... done.\n", out);
        EXPECT_EQ("near", readfile(f.decoded + "/" + path));
      }
    }
  }
}
