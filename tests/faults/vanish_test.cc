// Crypted entries that change between the listing and the copy. The
// faulthook plug-in (an identity cipher) removes, truncates or swaps a file
// of the crypted data directory right after the walk has read a chosen
// entry's header, that is before the walk copies the entry's data, or
// before it opens an entry that was listed later. The walk opens an entry
// once: what happens to its name afterwards does not reach the copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/support/testutil.h"

using namespace faults;
using testutil::exists;
using testutil::readfile;

namespace {

const size_t kHeader = 304;  // 272 + 32 for block size 16
const size_t kGoneSize = 3 * 4096 + 50;

struct changingtree : vault {
  const std::string gone = pattern(kGoneSize, 21);
  const std::string stay = pattern(100, 22);
  const std::string deep = pattern(5000, 23);
  // The expected line of every relative path when nothing goes wrong.
  std::map<std::string, std::string> done{
      {"gone.txt", "Restoring file gone.txt ... done.\n"},
      {"stay.txt", "Restoring file stay.txt ... done.\n"},
      {"sub", "Restoring directory sub ... \n"},
      {"sub\\deep.txt", "Restoring file sub\\deep.txt ... done.\n"}};

  changingtree() {
    put("gone.txt", gone);
    put("stay.txt", stay);
    put("sub/deep.txt", deep);
  }
  void pack() { vault::pack(plugin("identity")); }

  // The relative path in an entry's name block (plain under identity).
  std::string nameof(const std::string &entryname) {
    return readfile(crypted + "/" + entryname).substr(0, 260).c_str();
  }
  std::string entryfor(const std::string &relative) {
    for (const std::string &name : listing(crypted)) {
      if (nameof(name) == relative) return crypted + "/" + name;
    }
    ADD_FAILURE() << "no entry holds " << relative;
    return crypted + "/missing";
  }
  testutil::RunResult restorewithhook(const std::string &trigger,
                                      const std::string &path,
                                      const std::string &action) {
    return restore(FAULTHOOK_PLUGIN, crypted, decoded, "-",
                   // The hook acts while an entry's header is deciphered;
                   // these cases pin down what the serial walk, which reads
                   // each entry only then, makes of it. (A parallel restore
                   // reads entries ahead: an entry is what it was when read.)
                   {"UNVAULT_THREADS=1", "FAULTHOOK_NAME=" + trigger, "FAULTHOOK_PATH=" + path,
                    "FAULTHOOK_ACTION=" + action});
  }
  // Every line but the one of relative, which ends as given.
  std::vector<std::string> reportwith(const std::string &relative,
                                      const std::string &ending) {
    std::vector<std::string> report;
    for (const auto &[path, line] : done) {
      report.push_back(path == relative ? "Restoring file " + path + " ... " + ending
                                        : line);
    }
    return report;
  }
  void expectothersrestored() {
    EXPECT_EQ(readfile(hostpath("stay.txt")), stay);
    EXPECT_EQ(readfile(hostpath("sub/deep.txt")), deep);
    EXPECT_EQ(stateof(hostpath("stay.txt")).mtime, recordedtime());
  }
};

TEST(ChangingEntry, WithoutAChangeTheHookRestoresEverything) {
  changingtree v;
  ASSERT_NO_FATAL_FAILURE(v.pack());
  testutil::RunResult r = v.restore(FAULTHOOK_PLUGIN);
  EXPECT_EQ(r.status, 0) << r.errors;
  expectreport(r.output, v.reportwith("", ""));
  EXPECT_EQ(readfile(v.hostpath("gone.txt")), v.gone);
  v.expectothersrestored();
}

TEST(ChangingEntry, VanishedOrShrunkBeforeItsCopy) {
  struct change {
    const char *what;
    std::string action;
    std::string ending;   // how the entry's line ends
    bool created;         // whether the output file is there, whole
  };
  // A copy cut short leaves nothing under the file's name.
  const std::vector<change> changes = {
      // The open handle still reads the removed file whole.
      {"removed", "remove", "done.\n", true},
      {"cut to its header", "shrink:" + std::to_string(kHeader),
       "error reading input file\n", false},
      {"cut inside the second chunk", "shrink:" + std::to_string(kHeader + 4096 + 100),
       "error reading input file\n", false},
      {"cut before its last byte", "shrink:" + std::to_string(kHeader + kGoneSize - 10),
       "error reading input file\n", false},
      // The data area may end inside its last block as long as every byte of
      // the file is there: the copy succeeds.
      {"cut behind its last byte", "shrink:" + std::to_string(kHeader + kGoneSize),
       "done.\n", true},
  };
  for (const change &c : changes) {
    SCOPED_TRACE(c.what);
    changingtree v;
    ASSERT_NO_FATAL_FAILURE(v.pack());
    // Without a manifest: one would fail every entry changed here.
    ASSERT_NO_FATAL_FAILURE(v.unseal());
    const std::string entry = v.entryfor("gone.txt");

    testutil::RunResult r = v.restorewithhook("gone.txt", entry, c.action);
    EXPECT_EQ(r.status, c.created ? 0 : 2) << r.errors;
    expectreport(r.output, v.reportwith("gone.txt", c.ending));
    v.expectothersrestored();

    ASSERT_EQ(exists(v.hostpath("gone.txt")), c.created);
    if (c.created) {
      EXPECT_EQ(readfile(v.hostpath("gone.txt")), v.gone);
      EXPECT_EQ(stateof(v.hostpath("gone.txt")).mtime, recordedtime());
    }
    for (const std::string &name : testutil::listdir(v.decoded)) {
      EXPECT_EQ(name.find("vault."), std::string::npos) << "temporary left: " << name;
    }
    // The entry was got through, so its times are reset (a removed one is
    // gone with them).
    if (c.action == "remove") {
      EXPECT_FALSE(exists(entry));
    } else {
      EXPECT_EQ(stateof(entry).mtime, resettime());
    }
  }
}

TEST(ChangingEntry, EntryRemovedAfterTheListingIsPassedOverSilently) {
  changingtree v;
  ASSERT_NO_FATAL_FAILURE(v.pack());
  // Without a manifest: one lists the entry, and its loss is said.
  ASSERT_NO_FATAL_FAILURE(v.unseal());
  // The first entry listed removes the last listed file entry before the
  // walk gets to it.
  const std::vector<std::string> order = listing(v.crypted);
  const std::string first = v.nameof(order.front());
  std::string last;
  for (const std::string &name : order) {
    if (name != order.front() && v.nameof(name) != "sub") last = name;
  }
  ASSERT_FALSE(last.empty());
  const std::string vanished = v.nameof(last);

  testutil::RunResult r =
      v.restorewithhook(first, v.crypted + "/" + last, "remove");
  EXPECT_EQ(r.status, 0) << r.errors;
  std::vector<std::string> report;
  for (const auto &[path, line] : v.done) {
    if (path != vanished) report.push_back(line);
  }
  expectreport(r.output, report);
  EXPECT_FALSE(exists(v.hostpath(vanished)));
  for (const std::string &name : listing(v.crypted)) {
    if (!isentryname(name)) continue;
    EXPECT_EQ(stateof(v.crypted + "/" + name).mtime, resettime()) << name;
  }
}

// An entry swapped for a FIFO or for a link to a file elsewhere, between
// its header and its copy: the copy reads the entry that was opened, the
// run does not wait on the FIFO, and the link's target is neither read nor
// re-dated nor re-moded.
TEST(ChangingEntry, EntrySwappedAfterItsHeaderIsCopiedFromItsHandle) {
  for (const std::string swap : {"fifo", "link"}) {
    SCOPED_TRACE(swap);
    changingtree v;
    ASSERT_NO_FATAL_FAILURE(v.pack());
    const std::string entry = v.entryfor("gone.txt");
    testutil::ScratchDir outside;
    const std::string target = outside.sub("victim");
    testutil::writefile(target, "the victim's own data");
    ASSERT_EQ(0, chmod(target.c_str(), 0464));
    // Accessed before it was written: any read would move the access time.
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, target.c_str(), times, 0));

    testutil::RunResult r =
        v.restore(FAULTHOOK_PLUGIN, v.crypted, v.decoded, "-",
                  {"FAULTHOOK_NAME=gone.txt", "FAULTHOOK_PATH=" + entry,
                   "FAULTHOOK_ACTION=" + swap, "FAULTHOOK_TARGET=" + target});
    ASSERT_NE(r.status, 128 + SIGALRM) << "unvault hung on the FIFO:\n" << r.output;
    EXPECT_EQ(r.status, 0) << r.errors;
    expectreport(r.output, v.reportwith("", ""));
    EXPECT_EQ(readfile(v.hostpath("gone.txt")), v.gone);
    v.expectothersrestored();

    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mode & 07777, 0464u);
    EXPECT_EQ(readfile(target), "the victim's own data");
  }
}

}  // namespace
