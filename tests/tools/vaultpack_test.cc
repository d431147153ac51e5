// vaultpack through the built program: its refusals and report, the entries
// it writes, and round trips vaultpack then unvault.
#include <filesystem>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "format/manifestreader.h"
#include "format/piececheck.h"
#include "format/manifest.h"
#include "tests/support/blocksizes.h"
#include "tests/support/testutil.h"
#include "tools/vaultpack/tagger.h"

namespace {

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::linesof;

// Both program paths are string literals joined at compile time, so VAULT_BIN_DIR has to be a
// macro that expands to a quoted string; a plain variable would not compile here.
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kUnvault = VAULT_BIN_DIR "/unvault";
// 64 digits and a newline. The short key refused further down shows that the aes plug-in wants 64
// characters, so this is the least it takes; kTestKey has 32 digits and goes to the test ciphers.
const char kAesKey[] =
    "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n";
const char kTestKey[] = "0123456789abcdef00112233445566ff\n";

// Gives a full path with the .dll ending, as the first argument of either program accepts, so
// these tests do not depend on the search for a bare cipher name.
std::string plugin(const std::string &name) {
  return std::string(VAULT_PLUGIN_DIR) + "/" + name + ".dll";
}

// One file of a source tree.
struct SourceFile {
  // Written with '/' to make and find the file on disk. Reports and entries show the same path
  // with '\\', so text compared with vaultpack's output has to be converted first.
  std::string relative;  // '/'-separated
  std::string bytes;
  // The default lets most files be listed as {path, bytes}; a third value of true marks the
  // read-only ones.
  bool readonly = false;
};

// One value serves as both the recipe and the expected result: writetree creates it on disk and
// expectsametree checks the restored copy against it. The position of a file or directory in its
// vector also picks its date.
struct SourceTree {
  std::vector<std::string> directories;  // '/'-separated, parents first
  std::vector<SourceFile> files;
};

// Last-write times: even seconds near midday, a day apart.
time_t stamp(size_t k) {
  // The seconds are even because entries store them halved, so an odd second would not survive a
  // round trip. The remainder keeps the drift under an hour however large k grows: k = 1499 adds
  // 2998 seconds, and k = 1500 adds none again.
  return 1262347200 + static_cast<time_t>(k) * 86400 +
         2 * static_cast<time_t>(k % 1500);
}

// Gives the access and the last-write time the same whole second. A failed assertion leaves only
// this helper, and the calling test goes on with the failure recorded.
void settime(const std::string &path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes the tree in an order that lets the dates stick: directories are made, files are filled
// and dated, and only then are the directories dated. Creating a file updates the last-write time
// of its directory, so dating directories any earlier would be undone.
void writetree(const std::string &root, const SourceTree &tree) {
  testutil::makedirs(root);
  // The root is made separately, so a tree without directories still has somewhere to put its
  // files.
  for (const std::string &d : tree.directories) testutil::makedirs(root + "/" + d);
  for (size_t k = 0; k < tree.files.size(); ++k) {
    const SourceFile &f = tree.files[k];
    const std::string path = root + "/" + f.relative;
    testutil::writefile(path, f.bytes);
    // The date must follow writefile, since writing the contents sets the last-write time to now.
    settime(path, stamp(k));
    if (f.readonly) {
      // Mode 0444 clears the owner's write bit, which is the bit expectsametree compares. It has
      // to come after the contents are written, because an ordinary user could not open the file
      // for writing afterwards.
      ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    }
  }
  // Directories last, when nothing is made in them any more, each on a day
  // of its own.
  for (size_t k = 0; k < tree.directories.size(); ++k)
    settime(root + "/" + tree.directories[k], stamp(3000 + k));
}

// Takes one generator output per byte and keeps its low eight bits. The generator is passed by
// reference, so successive calls continue one sequence: with a fixed seed the contents repeat from
// run to run, but adding or reordering calls changes the bytes that follow.
std::string randombytes(std::mt19937 &rng, size_t length) {
  std::string bytes(length, '\0');
  for (char &c : bytes) c = static_cast<char>(rng() & 0xff);
  return bytes;
}

// A few directories and the sizes that matter to the chunk and block
// arithmetic, a dot file and a read-only file.
SourceTree smalltree() {
  std::mt19937 rng(7);
  SourceTree tree;
  // The directory "empty" receives no file, so it can come back only through its own entry.
  tree.directories = {"a", "a/b", "a/b/c", "empty", ".hidden"};
  // 4095, 4096 and 4097 lie around one chunk, and 8192 and 8193 around two; 12289 is three chunks
  // and one byte. The sizes 0, 1 and 5 leave the first chunk empty or nearly so.
  const size_t sizes[] = {0, 1, 5, 4095, 4096, 4097, 5000, 8192, 8193, 12289};
  int n = 0;
  for (size_t size : sizes) {
    // Deals the files out in turn to the root, a and a/b/c: size0 goes to the root, size1 to a,
    // size5 to a/b/c, size4095 to the root again.
    const char *dir = n % 3 == 0 ? "" : n % 3 == 1 ? "a/" : "a/b/c/";
    tree.files.push_back({std::string(dir) + "size" + std::to_string(size),
                          randombytes(rng, size)});
    ++n;
  }
  tree.files.push_back({".dotfile", "dot\n"});
  tree.files.push_back({".hidden/inside", randombytes(rng, 300)});
  tree.files.push_back({"a/b/readonly.txt", "keep me as I am\n", true});
  return tree;
}

// Some hundreds of entries: nested directories, files of sizes around the
// chunk boundaries and larger, random contents, dot files, a read-only file.
SourceTree bigtree() {
  std::mt19937 rng(20240601);
  SourceTree tree;
  // The list has ten sizes and a directory takes eight files, so each directory starts at another
  // place in the list: dir0/sub0 gets the sizes 0 to 17, and dir0/sub1 begins with 300 and 2048.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 5000, 100000, 17, 300, 2048};
  // Counts files across all the subdirectories and is not reset for each one. It ends at 6 * 5 * 8
  // = 240, so each size is used 24 times.
  size_t n = 0;
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "dir" + std::to_string(d);
    tree.directories.push_back(dir);
    tree.files.push_back({dir + "/.profile", randombytes(rng, 40 + d)});
    for (int s = 0; s < 5; ++s) {
      // The fifth subdirectory gets a dotted name, so hidden directories with files in them are
      // covered as well.
      const std::string sub =
          dir + "/" + (s == 4 ? std::string(".sub") : "sub" + std::to_string(s));
      tree.directories.push_back(sub);
      for (int f = 0; f < 8; ++f, ++n)
        tree.files.push_back({sub + "/file" + std::to_string(f) + ".bin",
                              randombytes(rng, sizes[n % 10])});
    }
  }
  // The parent goes in ahead of its child, the order SourceTree asks for.
  tree.directories.push_back("dir0/sub0/deeper");
  tree.directories.push_back("dir0/sub0/deeper/deepest");
  tree.files.push_back({"dir0/sub0/deeper/deepest/leaf.txt", "leaf\n"});
  tree.files.push_back({"top.txt", "top level\n"});
  // Index 0 is dir0/.profile and the files of dir0/sub0 follow, so index 3 is dir0/sub0/file2.bin
  // with 4095 bytes. Inserting files earlier in the loop would move the flag to another file.
  tree.files[3].readonly = true;
  return tree;
}

// Results of both runs, kept apart because a pack that skipped entries ends with a nonzero status
// while the restore of the rest is still expected to succeed.
struct Packed {
  RunResult pack;
  RunResult restore;
};

RunResult pack(const std::string &cipher, const std::string &key,
               const std::string &rounds, const std::string &source,
               const std::string &crypted, const testutil::RunOptions &options = {}) {
  // The five arguments stand in the order the usage text gives. The options let a caller redirect
  // the report or add to the environment without building the argument list again.
  return testutil::run(kVaultpack, "vaultpack", {cipher, key, rounds, source, crypted},
                       options);
}

// Packs source into s/crypted (with --no-manifest when nomanifest) and
// restores it into s/restored.
Packed packandrestore(const ScratchDir &s, const std::string &cipher,
                      const std::string &keytext, const std::string &rounds,
                      bool nomanifest = false) {
  testutil::writefile(s.sub("key"), keytext);
  Packed result;
  if (nomanifest)
    result.pack = testutil::run(kVaultpack, "vaultpack",
                                {"--no-manifest", cipher, s.sub("key"), rounds, s.sub("source"),
                                 s.sub("crypted")});
  else
    result.pack = pack(cipher, s.sub("key"), rounds, s.sub("source"), s.sub("crypted"));
  testutil::makedirs(s.sub("restored"));
  result.restore = testutil::run(
      kUnvault, {cipher, s.sub("key"), rounds, s.sub("crypted"), s.sub("restored")});
  return result;
}

struct stat statof(const std::string &path) {
  struct stat st;
  // Zeroes the structure so that a failed stat returns defined values. EXPECT is used because the
  // ASSERT macros cannot appear in a function that returns a value.
  memset(&st, 0, sizeof st);
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// The restored tree holds the source's paths, contents, last-write times and
// read-only bits.
void expectsametree(const std::string &source, const std::string &restored,
                    const SourceTree &tree) {
  // Comparing whole listings also catches surplus paths in the restored tree, which the loops
  // below would miss, as they visit only the paths named in the tree.
  EXPECT_EQ(testutil::listtree(restored), testutil::listtree(source));
  for (const SourceFile &f : tree.files) {
    const std::string from = source + "/" + f.relative;
    const std::string to = restored + "/" + f.relative;
    // A missing file ends the whole comparison here, since reading it and taking its status could
    // only add further failures.
    ASSERT_TRUE(testutil::exists(to)) << f.relative;
    // The comparison is made inside EXPECT_TRUE so that a mismatch prints the path alone and not
    // up to 100000 random bytes.
    EXPECT_TRUE(testutil::readfile(to) == f.bytes) << f.relative;
    struct stat a = statof(from), b = statof(to);
    EXPECT_EQ(b.st_mtime, a.st_mtime) << f.relative;
    EXPECT_EQ(b.st_mode & S_IWUSR, a.st_mode & S_IWUSR) << f.relative;
    // Checks against the flag in the tree as well. Comparing only the two files would also pass if
    // the source had never been made read-only.
    EXPECT_EQ((b.st_mode & S_IWUSR) == 0, f.readonly) << f.relative;
  }
  // Directories keep their recorded last-write dates although files were
  // restored into them after their own entry. (Their access dates are what
  // vaultpack's own listing left, to two seconds: not compared here.)
  for (const std::string &d : tree.directories) {
    struct stat a = statof(source + "/" + d), b = statof(restored + "/" + d);
    EXPECT_EQ(b.st_mtime, a.st_mtime) << d;
  }
}

// The crypted entries of a crypted data directory: its hidden files (the
// manifest beside them is not one).
std::vector<std::string> entrynames(const std::string &crypted) {
  std::vector<std::string> names;
  for (const std::string &name : testutil::listdir(crypted))
    if (!name.empty() && name[0] == '.') names.push_back(name);
  return names;
}

// Every file line of a restore ends in "done.".
void expectrestoreclean(const RunResult &restore, size_t entries) {
  EXPECT_EQ(restore.status, 0);
  size_t seen = 0;
  for (const std::string &line : linesof(restore.output)) {
    if (line.empty()) continue;
    ++seen;
    if (line.rfind("Restoring file ", 0) == 0)
      EXPECT_TRUE(line.size() >= 5 && line.compare(line.size() - 5, 5, "done.") == 0)
          << line;
    else
      EXPECT_EQ(line.rfind("Restoring directory ", 0), 0u) << line;
  }
  EXPECT_EQ(seen, entries);
}

// Builds the closing lines of a vaultpack report, for example "Packed 2 directories and 3 files
// into" the path, "0 failed." Skipped entries count as failed. A run that clamped dates has a
// longer ending, which this function does not produce.
std::string summary(size_t directories, size_t files, const std::string &crypted,
                    size_t failed) {
  return "\nPacked " + std::to_string(directories) + " directories and " +
         std::to_string(files) + " files into " + crypted + ", " +
         std::to_string(failed) + " failed.\n";
}

// ------------------------------------------------------------- refusals

const std::string kUsage = testutil::vaultpackusage();

// The line on standard error of a wrong count of arguments.
std::string CountRefused(size_t given) {
  return "vaultpack: " + std::to_string(given) + " argument" + (given == 1 ? "" : "s") +
         " given, 5 wanted (<cipher> <key> <round> <source dir> <crypted data path>); "
         "vaultpack --help says more\n";
}

TEST(VaultpackRefusals, WrongArgumentCountGivesOnlyTheUsage) {
  const std::vector<std::vector<std::string>> counts = {
      {}, {"a", "b", "c", "d"}, {"a", "b", "c", "d", "e", "f"}};
  for (const auto &args : counts) {
    RunResult r = testutil::run(kVaultpack, "/some/where/vaultpack", args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.output, kUsage) << args.size();
    EXPECT_EQ(r.errors, CountRefused(args.size()));
  }
}

// --help, -h and --version answer alone or among options; the help text
// opens with the usage line and says more on each argument.
TEST(VaultpackRefusals, HelpAndVersionAloneSucceed) {
  RunResult help = testutil::run(kVaultpack, "/some/where/vaultpack", {"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string usage = kUsage;
  const std::string head = usage.substr(0, usage.find("Where:\n\n") + 8);
  EXPECT_EQ(help.output.rfind(head, 0), 0u) << help.output;
  for (const char *said : {"vaultmods/ciphers", "source dir        - ",
                           "crypted data path - ", "-h, --help", "--version"}) {
    EXPECT_NE(help.output.find(said), std::string::npos) << said;
  }
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int status;
    std::string errors;
  };
  const Case cases[] = {
      {{"--help"}, help.output, 0, ""},
      {{"-h"}, help.output, 0, ""},
      {{"--version"}, std::string("vaultpack ") + VAULT_VERSION + "\n", 0, ""},
      {{"-help"}, help.output, 0, ""},
      {{"-x"}, kUsage, 1, "vaultpack: unknown option -x; vaultpack --help lists the options "
                          "(-- ends them)\n"},
      {{"--version", "x"}, std::string("vaultpack ") + VAULT_VERSION + "\n", 0, ""},
      {{"x", "--help"}, help.output, 0, ""},
      {{"--help", "k", "2", "nosuchsource", "out"},
       std::string("\nWrong path to source data was entered : nosuchsource\n") +
           kUsage,
       1, "vaultpack: source data path nosuchsource does not exist; give the directory tree "
          "to pack\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScratchDir s;
    testutil::RunOptions options;
    options.cwd = s.path();
    RunResult r = testutil::run(kVaultpack, "/some/where/vaultpack", c.args, options);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(VaultpackRefusals, EachBadArgumentIsReportedAndNothingIsWritten) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/d"));
  testutil::writefile(s.sub("source/d/f"), "contents");
  testutil::writefile(s.sub("key"), kAesKey);
  testutil::writefile(s.sub("shortkey"), "0123456789abcdef0123456789abcdef\n");
  testutil::writefile(s.sub("plainfile"), "x");
  testutil::makedirs(s.sub("full1"));
  testutil::writefile(s.sub("full1/file"), "x");
  testutil::makedirs(s.sub("full2"));
  testutil::writefile(s.sub("full2/.hidden"), "x");
  testutil::makedirs(s.sub("full3/sub"));
  const std::string aes = plugin("aes");
  const std::string missing = s.sub("missing/target");

  // Every refusal says why on standard error, one line ahead of the
  // refusal on standard output.
  const auto round = [](const std::string &value) {
    return "vaultpack: round value " + value +
           " is not a whole number from 1 to 10; give the rounds the vault was packed with\n";
  };
  const std::string notempty = " is not empty; give an empty or missing directory, "
                               "or the one an interrupted pack of this tree left\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string errors = "";
  } cases[] = {
      {{aes, s.sub("key"), "3", s.sub("nosource"), missing},
       "\nWrong path to source data was entered : " + s.sub("nosource") + "\n",
       "vaultpack: source data path " + s.sub("nosource") +
           " does not exist; give the directory tree to pack\n"},
      {{aes, s.sub("key"), "3", s.sub("plainfile"), missing},
       "\nWrong path to source data was entered : " + s.sub("plainfile") + "\n",
       "vaultpack: source data path " + s.sub("plainfile") +
           " is not a directory; give a directory\n"},
      {{aes, s.sub("key"), "3", s.sub("source"), s.sub("plainfile")},
       "\nCrypted data path is not a directory : " + s.sub("plainfile") + "\n",
       "vaultpack: crypted data path " + s.sub("plainfile") +
           " is not a directory; give an empty or missing directory\n"},
      {{aes, s.sub("key"), "3", s.sub("source"), s.sub("full1")},
       "\nCrypted data path is not empty : " + s.sub("full1") + "\n",
       "vaultpack: crypted data path " + s.sub("full1") + notempty},
      {{aes, s.sub("key"), "3", s.sub("source"), s.sub("full2")},
       "\nCrypted data path is not empty : " + s.sub("full2") + "\n",
       "vaultpack: crypted data path " + s.sub("full2") + notempty},
      {{aes, s.sub("key"), "3", s.sub("source"), s.sub("full3")},
       "\nCrypted data path is not empty : " + s.sub("full3") + "\n",
       "vaultpack: crypted data path " + s.sub("full3") + notempty},
      {{aes, s.sub("key"), "0", s.sub("source"), missing},
       "\nWrong round value 0 was entered\n", round("0")},
      {{aes, s.sub("key"), "11", s.sub("source"), missing},
       "\nWrong round value 11 was entered\n", round("11")},
      {{aes, s.sub("key"), "abc", s.sub("source"), missing},
       "\nWrong round value abc was entered\n", round("abc")},
      {{aes, s.sub("key"), "-1", s.sub("source"), missing},
       "\nWrong round value -1 was entered\n", round("-1")},
      {{s.sub("nocipher.dll"), s.sub("key"), "3", s.sub("source"), missing},
       "\nCan't mount cipher " + s.sub("nocipher.dll") + "\n",
       "vaultpack: cipher module " + s.sub("nocipher.dll") + " cannot be loaded: " +
           s.sub("nocipher.dll") +
           ": No such file or directory; check that the path names a plug-in module built "
           "for this system (vaultcheck " + s.sub("nocipher.dll") + " tests it)\n"},
      {{plugin("noencrypt"), s.sub("key"), "3", s.sub("source"), missing},
       "\nCan't mount cipher " + plugin("noencrypt") + "\n",
       "vaultpack: cipher module " + plugin("noencrypt") +
           " has no entry point encrypt; the plug-in breaks its contract with the host; "
           "vaultcheck " + plugin("noencrypt") + " says where\n"},
      {{aes, s.sub("nokey"), "3", s.sub("source"), missing},
       "\nWrong key was specified " + s.sub("nokey") + "\n",
       "vaultpack: key file " + s.sub("nokey") +
           " cannot be opened: no such file; check the path; a new key is made with vaultgen "
           "--random 32 --output my.key\n"},
      {{aes, s.sub("shortkey"), "3", s.sub("source"), missing},
       "\nWrong key was specified " + s.sub("shortkey") + "\n",
       "vaultpack: key file " + s.sub("shortkey") +
           " holds 33 of the 64 characters the cipher needs; give the whole key, 64 "
           "characters, as vaultgen --random 32 --output my.key writes it\n"},
  };
  const std::vector<std::string> before = testutil::listtree(s.path());
  for (const Case &c : cases) {
    RunResult r = testutil::run(kVaultpack, "vaultpack", c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.output, c.message + kUsage);
    EXPECT_EQ(r.errors, c.errors) << c.message;
    EXPECT_EQ(testutil::listtree(s.path()), before) << c.message;
  }
}

// ---------------------------------------------------------------- report

TEST(VaultpackReport, OneLinePerEntryDirectoriesFirstThenASummary) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/a/b"));
  testutil::writefile(s.sub("source/a/b/.y"), "hidden");
  testutil::writefile(s.sub("source/a/x.txt"), "x");
  testutil::writefile(s.sub("source/z.txt"), "");
  testutil::writefile(s.sub("key"), kTestKey);
  // A crypted data path that does not exist yet, two levels deep.
  const std::string crypted = s.sub("out/crypted");
  RunResult r = pack(plugin("testcipher"), s.sub("key"), "2", s.sub("source"), crypted);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output,
            "Packing directory a ... done.\n"
            "Packing directory a\\b ... done.\n"
            "Packing file a\\b\\.y ... done.\n"
            "Packing file a\\x.txt ... done.\n"
            "Packing file z.txt ... done.\n" +
                summary(2, 3, crypted, 0));
  EXPECT_EQ(testutil::listtree(crypted),
            (std::vector<std::string>{".v000001", ".v000002", ".v000003",
                                      ".v000004", ".v000005", "vault.manifest"}));
}

TEST(VaultpackReport, EmptySourceWritesOnlyTheManifestAndSucceeds) {
  ScratchDir s;
  testutil::makedirs(s.sub("source"));
  testutil::makedirs(s.sub("crypted"));
  testutil::writefile(s.sub("key"), kTestKey);
  RunResult r = pack(plugin("testcipher"), s.sub("key"), "1", s.sub("source"),
                     s.sub("crypted"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, summary(0, 0, s.sub("crypted"), 0));
  EXPECT_EQ(testutil::listtree(s.sub("crypted")), std::vector<std::string>{"vault.manifest"});
}

TEST(VaultpackReport, DatesOutside1980To2107AreClampedAndSaidSo) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/ancient"));
  testutil::writefile(s.sub("source/ancient/future.txt"), "from the future\n");
  testutil::writefile(s.sub("source/old.txt"), "from the past\n");
  testutil::writefile(s.sub("source/plain.txt"), "from now\n");
  testutil::writefile(s.sub("key"), kTestKey);
  const time_t future = testutil::localtimeof(2200, 1, 1, 12, 0, 0);
  const time_t plain = stamp(3);
  settime(s.sub("source/old.txt"), 0);  // both dates in 1970 (or 1969)
  settime(s.sub("source/plain.txt"), plain);
  // Only the last write of these two lies outside; the access stays now,
  // which the listing of the directory does not move.
  struct timespec futuretimes[2] = {{0, UTIME_NOW}, {future, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, s.sub("source/ancient/future.txt").c_str(), futuretimes, 0),
            0);
  struct timespec ancienttimes[2] = {{0, UTIME_NOW}, {86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, s.sub("source/ancient").c_str(), ancienttimes, 0), 0);

  RunResult r = pack(plugin("testcipher"), s.sub("key"), "2", s.sub("source"),
                     s.sub("crypted"));
  EXPECT_EQ(r.status, 0);  // a clamped date is no failure
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.output,
            "Packing directory ancient ... done. (clamped to 1980-2107: last write "
            "1980-01-01 00:00:00)\n"
            "Packing file ancient\\future.txt ... done. (clamped to 1980-2107: last write "
            "2107-12-31 23:59:58)\n"
            "Packing file old.txt ... done. (clamped to 1980-2107: last write 1980-01-01 "
            "00:00:00, last access 1980-01-01 00:00:00)\n"
            "Packing file plain.txt ... done.\n"
            "\nPacked 1 directories and 3 files into " +
                s.sub("crypted") + ", 0 failed, 3 with dates clamped.\n");

  // What the entries hold is the clamped date (a restore of the entries
  // alone, without the manifest's record of the tree).
  testutil::makedirs(s.sub("restored"));
  RunResult u = testutil::run(kUnvault, {"--no-manifest", plugin("testcipher"), s.sub("key"),
                                         "2", s.sub("crypted"), s.sub("restored")});
  expectrestoreclean(u, 4);
  EXPECT_EQ(statof(s.sub("restored/old.txt")).st_mtime, testutil::localtimeof(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(statof(s.sub("restored/old.txt")).st_atime, testutil::localtimeof(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(statof(s.sub("restored/ancient/future.txt")).st_mtime,
            testutil::localtimeof(2107, 12, 31, 23, 59, 58));
  EXPECT_EQ(statof(s.sub("restored/plain.txt")).st_mtime, plain);

  // With the manifest the tree's own dates come back, unclamped.
  testutil::makedirs(s.sub("whole"));
  RunResult w = testutil::run(kUnvault, {plugin("testcipher"), s.sub("key"), "2",
                                         s.sub("crypted"), s.sub("whole")});
  expectrestoreclean(w, 4);
  EXPECT_EQ(statof(s.sub("whole/old.txt")).st_mtime, 0);
  EXPECT_EQ(statof(s.sub("whole/ancient/future.txt")).st_mtime, future);
  EXPECT_EQ(statof(s.sub("whole/ancient")).st_mtime, 86400);
  EXPECT_EQ(statof(s.sub("whole/plain.txt")).st_mtime, plain);
}

// A report that cannot be written: every entry is written all the same, and
// the run ends with status 1 and says why. The report of this tree is far
// larger than an output buffer, so writes fail while the packing goes on.
TEST(VaultpackReport, LostReportFailsTheRunAfterEveryEntryIsWritten) {
  const SourceTree tree = bigtree();
  const size_t entries = tree.directories.size() + tree.files.size();
  ScratchDir s;
  writetree(s.sub("source"), tree);
  testutil::writefile(s.sub("key"), kTestKey);
  testutil::RunOptions options;
  options.outputfile = "/dev/full";
  RunResult r = pack(plugin("testcipher"), s.sub("key"), "3", s.sub("source"),
                     s.sub("crypted"), options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors, "vaultpack: write error: No space left on device\n");
  EXPECT_EQ(entrynames(s.sub("crypted")).size(), entries);
  testutil::makedirs(s.sub("restored"));
  RunResult u = testutil::run(kUnvault, {plugin("testcipher"), s.sub("key"), "3",
                                         s.sub("crypted"), s.sub("restored")});
  expectrestoreclean(u, entries);
  expectsametree(s.sub("source"), s.sub("restored"), tree);

  // A refused run whose usage text is lost says both.
  RunResult refused = pack(plugin("testcipher"), s.sub("nokey"), "3", s.sub("source"),
                           s.sub("other"), options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.errors, "vaultpack: key file " + s.sub("nokey") +
                                " cannot be opened: no such file; check the path; a new key "
                                "is made with vaultgen --random 16 --output my.key\n"
                                "vaultpack: write error: No space left on device\n");
}

// A plug-in whose encrypt ends the process (exit(0)) as the first entry is
// written: the entry was never whole, so nothing is named, neither the
// entry nor a temporary. The status is the dying process's own (0 from
// exit(0)): what the crypted directory holds is what tells.
TEST(VaultpackReport, PlugInEndingTheProcessInEncryptLeavesNoEntry) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/sub"));
  testutil::writefile(s.sub("source/a.txt"), "first");
  testutil::writefile(s.sub("key"), kTestKey);
  testutil::makedirs(s.sub("crypted"));
  RunResult r = pack(plugin("encryptexit"), s.sub("key"), "1", s.sub("source"),
                     s.sub("crypted"));
  EXPECT_EQ(r.status, 0) << r.output;
  // An early refusal would also leave the crypted directory empty. The report starting with an
  // entry line proves that the run got as far as packing one.
  EXPECT_EQ(r.output.rfind("Packing ", 0), 0u) << "never reached an entry: " << r.output;
  EXPECT_EQ(r.output.find("done."), std::string::npos) << r.output;
  EXPECT_TRUE(testutil::listdir(s.sub("crypted")).empty());
}

// ------------------------------------------------------- entry contents

uint16_t le16(const std::string &b, size_t at) {
  // Low byte first: the bytes 04 and 10 (hexadecimal) give 0x1004, or 4100. The casts to unsigned
  // char are needed because a plain char may be signed, and a byte of 0x80 or more would then
  // spill ones into the high half. Nothing checks the range, so callers assert the size of the
  // entry first.
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(const std::string &b, size_t at) {
  // The upper half is widened to 32 unsigned bits before the shift; left as a 16-bit value it
  // would be promoted to int and could overflow.
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

TEST(VaultpackEntries, HeaderAndDataAreaFollowTheFormat) {
  // Under the identity cipher (block size 16) the entries are plain.
  ScratchDir s;
  testutil::makedirs(s.sub("source/dir"));
  std::mt19937 rng(3);
  const std::string contents = randombytes(rng, 4100);
  testutil::writefile(s.sub("source/dir/file"), contents);
  const time_t when = stamp(40);
  settime(s.sub("source/dir/file"), when);
  ASSERT_EQ(chmod(s.sub("source/dir/file").c_str(), 0444), 0);
  testutil::writefile(s.sub("key"), "anything\n");
  RunResult r = pack(plugin("identity"), s.sub("key"), "1", s.sub("source"),
                     s.sub("crypted"));
  ASSERT_EQ(r.status, 0) << r.output;

  const std::string directory = testutil::readfile(s.sub("crypted/.v000001"));
  const std::string file = testutil::readfile(s.sub("crypted/.v000002"));
  // A 260-byte path field and a 24-byte record, each rounded up to whole 16-byte blocks: 17 * 16 =
  // 272 and 2 * 16 = 32. Offsets written as 272 + n below are offsets into the record.
  const size_t header = 272 + 32;
  // Sizes are asserted before any field is read, since le16 and le32 index without a check. A
  // directory entry is a header with no data after it.
  ASSERT_EQ(directory.size(), header);
  ASSERT_EQ(file.size(), header + 4112);  // 4100 rounded up to whole blocks

  // The path is padded with zero bytes to the full field: 3 + 269 = 272.
  EXPECT_EQ(directory.substr(0, 272), std::string("dir") + std::string(269, '\0'));
  EXPECT_NE(le32(directory, 272 + 20) & 0x10, 0u);  // FILE_DIRECTORY

  EXPECT_EQ(file.substr(0, 272), std::string("dir\\file") + std::string(264, '\0'));
  EXPECT_EQ(le32(file, 272 + 12), 4100u);           // cbFile
  const uint32_t attributes = le32(file, 272 + 20);
  EXPECT_EQ(attributes & 0x10, 0u);
  EXPECT_NE(attributes & 0x01, 0u);                 // FILE_READONLY
  // The record proper takes 24 bytes; the other 8 only fill its second block and must be zero.
  EXPECT_EQ(file.substr(272 + 24, 8), std::string(8, '\0'));
  // Last write, as local date and time.
  struct tm local;
  // The entry holds local time, so the comparison relies on this test and vaultpack using the same
  // time zone.
  ASSERT_NE(localtime_r(&when, &local), nullptr);
  // The date packs the day in 5 bits, the month in 4 and the year since 1980 in 7; the time packs
  // half the seconds in 5 bits, the minutes in 6 and the hours in 5. The additions below make up
  // for tm counting months from 0 and years from 1900.
  const uint16_t date = le16(file, 272 + 8), clock = le16(file, 272 + 10);
  EXPECT_EQ(date & 31, local.tm_mday);
  EXPECT_EQ((date >> 5) & 15, local.tm_mon + 1);
  EXPECT_EQ((date >> 9) + 1980, local.tm_year + 1900);
  EXPECT_EQ((clock & 31) * 2, local.tm_sec);
  EXPECT_EQ((clock >> 5) & 63, local.tm_min);
  EXPECT_EQ(clock >> 11, local.tm_hour);
  EXPECT_TRUE(file.substr(header, 4100) == contents);
  // 4100 bytes fill 256 blocks and 4 bytes of the next, so 12 zero bytes complete the data area.
  EXPECT_EQ(file.substr(header + 4100), std::string(12, '\0'));
}

// The lengths of the encrypt calls vaultpack makes and of the decrypt calls
// unvault makes for one file, read from the test cipher's call log.
std::vector<long> calllengths(const std::string &log, const std::string &what) {
  std::vector<long> result;
  for (const std::string &line : linesof(log)) {
    std::istringstream in(line);
    std::string word;
    long length = 0;
    if (in >> word >> length && word == what) result.push_back(length);
  }
  return result;
}

TEST(VaultpackEntries, DataIsEncipheredInTheRunsTheRestoreDeciphers) {
  // File data is handled in chunks of 4096 bytes, and a run is a chunk widened to the block
  // boundaries around it. Since the ciphers work on whole blocks, both programs have to choose the
  // same runs for the contents to come back.
  struct Case {
    int blocksize;
    size_t size;
    // The first two lengths are the path field and the record rounded up to the block size: 260
    // and 24 become 264 and 24 for blocks of 12. There the first chunk widens to 4104 bytes. The
    // second starts at 4096, inside the block at 4092, and 5000 rounds up to 5004, so its run is
    // 5004 - 4092 = 912.
    std::vector<long> encrypts;  // header blocks, then data runs
    // Longer than the list above when a chunk lies within a block already covered. With blocks of
    // 5, byte 8192 falls in the block from 8190 to 8195 that the second run wrote, yet reading it
    // back takes another call of 5. With blocks of 8192 the single data block is deciphered once
    // for each of its two chunks.
    std::vector<long> decrypts;
  } cases[] = {
      // Blocks that divide 4096: one run a chunk.
      {16, 4097, {272, 32, 4096, 16}, {272, 32, 4096, 16}},
      {1, 0, {260, 24}, {260, 24}},
      // Runs overlapping by one block; each written block enciphered once.
      {12, 5000, {264, 24, 4104, 912}, {264, 24, 4104, 912}},
      // The last chunk lies inside a block already written: no new run.
      {5, 8193, {260, 25, 4100, 4100}, {260, 25, 4100, 4100, 5}},
      // A block larger than the chunk holds two chunks.
      {8192, 5000, {8192, 8192, 8192}, {8192, 8192, 8192, 8192}},
  };
  for (const Case &c : cases) {
    ScratchDir s;
    std::mt19937 rng(c.blocksize);
    testutil::makedirs(s.sub("source"));
    const std::string contents = randombytes(rng, c.size);
    testutil::writefile(s.sub("source/f"), contents);
    testutil::writefile(s.sub("key"), kTestKey);
    const std::string cipher = plugin("testcipher" + std::to_string(c.blocksize));
    // Each program gets a log of its own, so the calls of the pack and of the restore cannot mix.
    testutil::RunOptions packlog{"", {"VAULTTEST_LOG=" + s.sub("pack.log")}, "", ""};
    RunResult r = pack(cipher, s.sub("key"), "4", s.sub("source"), s.sub("crypted"),
                       packlog);
    ASSERT_EQ(r.status, 0) << r.output;
    testutil::makedirs(s.sub("restored"));
    testutil::RunOptions restorelog{"", {"VAULTTEST_LOG=" + s.sub("restore.log")}, "", ""};
    RunResult u = testutil::run(kUnvault, {cipher, s.sub("key"), "4", s.sub("crypted"),
                                           s.sub("restored")}, restorelog);
    EXPECT_EQ(u.output, "Restoring file f ... done.\n") << c.blocksize;
    EXPECT_TRUE(testutil::readfile(s.sub("restored/f")) == contents) << c.blocksize;
    EXPECT_EQ(calllengths(testutil::readfile(s.sub("pack.log")), "encrypt"), c.encrypts)
        << "block size " << c.blocksize;
    EXPECT_EQ(calllengths(testutil::readfile(s.sub("restore.log")), "decrypt"),
              c.decrypts)
        << "block size " << c.blocksize;
  }
}

// ----------------------------------------------------- skipped entries
// Without a manifest nothing can record what the entry format cannot
// carry: it is reported and skipped.

TEST(VaultpackSkips, PathsLongerThan259BytesAreReportedAndSkipped) {
  ScratchDir s;
  // Four directories of 51 bytes: 207 bytes with their separators.
  const std::string d50(50, 'd');
  const std::string dirs = d50 + "1/" + d50 + "2/" + d50 + "3/" + d50 + "4";
  ASSERT_EQ(dirs.size(), 207u);
  testutil::makedirs(s.sub("source/" + dirs));
  const std::string fits = std::string(259 - 208, 'f');     // 259 bytes in all
  const std::string toolong = std::string(260 - 208, 'g');  // 260 bytes
  testutil::writefile(s.sub("source/" + dirs + "/" + fits), "fits");
  testutil::writefile(s.sub("source/" + dirs + "/" + toolong), "too long");
  // A directory whose path is too long is not entered.
  const std::string longdir = dirs + "/" + std::string(60, 'h');
  testutil::makedirs(s.sub("source/" + longdir));
  testutil::writefile(s.sub("source/" + longdir + "/inside"), "unseen");
  testutil::writefile(s.sub("source/ok.txt"), "ok");

  Packed p = packandrestore(s, plugin("testcipher"), kTestKey, "2", true);
  EXPECT_EQ(p.pack.status, 2);
  auto backslashed = [](std::string path) {
    for (char &c : path)
      if (c == '/') c = '\\';
    return path;
  };
  const std::string out = p.pack.output;
  EXPECT_NE(out.find("Skipping file " + backslashed(dirs + "/" + toolong) +
                     " ... path longer than 259 bytes\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Skipping directory " + backslashed(longdir) +
                     " ... path longer than 259 bytes\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("inside"), std::string::npos) << out;
  EXPECT_NE(out.find("Packing file " + backslashed(dirs + "/" + fits) + " ... done.\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find(summary(4, 2, s.sub("crypted"), 2)), std::string::npos) << out;

  expectrestoreclean(p.restore, 6);
  EXPECT_EQ(testutil::readfile(s.sub("restored/" + dirs + "/" + fits)), "fits");
  EXPECT_EQ(testutil::readfile(s.sub("restored/ok.txt")), "ok");
  EXPECT_FALSE(testutil::exists(s.sub("restored/" + dirs + "/" + toolong)));
  EXPECT_FALSE(testutil::exists(s.sub("restored/" + longdir)));
}

TEST(VaultpackSkips, NamesHoldingABackslashAndHugeFilesAreSkipped) {
  ScratchDir s;
  testutil::makedirs(s.sub("source"));
  testutil::writefile(s.sub("source/back\\slash"), "would land elsewhere");
  testutil::writefile(s.sub("source/normal"), "normal");
  // 4 GiB, sparse: too large for the 32-bit size of the format.
  const std::string huge = s.sub("source/huge");
  int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0);
  close(fd);

  Packed p = packandrestore(s, plugin("testcipher"), kTestKey, "1", true);
  EXPECT_EQ(p.pack.status, 2);
  const std::string out = p.pack.output;
  EXPECT_NE(out.find("Skipping file back\\slash ... its name holds a backslash\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Packing file huge ... skipped: 4 GiB or larger\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Packing file normal ... done.\n"), std::string::npos) << out;
  EXPECT_NE(out.find(summary(0, 1, s.sub("crypted"), 2)), std::string::npos) << out;
  // Only the one good entry is in the crypted data directory.
  EXPECT_EQ(entrynames(s.sub("crypted")).size(), 1u);
  expectrestoreclean(p.restore, 1);
  EXPECT_EQ(testutil::listtree(s.sub("restored")), std::vector<std::string>{"normal"});
}

// ------------------------------------------------------------- manifest

// The key text as the cipher receives it: the key file's first 2 * keylen
// characters (the line end behind them is never read).
std::string keytextof(const char *keyfile) {
  std::string text = keyfile;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Opens crypted's manifest under keytext; NULL and a failure when it does
// not open.
manifest *openmanifest(const std::string &crypted, const std::string &keytext) {
  manifest *m = NULL;
  EXPECT_EQ(manifestopen(&m, crypted.c_str(),
                         reinterpret_cast<const unsigned char *>(keytext.data()), keytext.size()),
            MANIFEST_OPENED);
  return m;
}

// The manifest of crypted lists every entry on disk, with its size, and
// tags that the entry file's bytes as read back match piece by piece; a
// byte of an entry's data changed no longer matches.
void expectmanifestofentries(const std::string &crypted, const std::string &keytext) {
  manifest *m = openmanifest(crypted, keytext);
  ASSERT_NE(m, nullptr);
  const std::vector<std::string> names = entrynames(crypted);
  EXPECT_EQ(manifestcount(m), names.size());
  uint64_t total = 0;
  for (const std::string &name : names) {
    const std::string bytes = testutil::readfile(crypted + "/" + name);
    size_t position = 0;
    ASSERT_EQ(manifestfind(m, name.data(), name.size(), &position), 0) << name;
    manifestentry e;
    manifestentryat(m, position, &e);
    EXPECT_EQ(e.storedsize, bytes.size()) << name;
    total += bytes.size();
    piececheck check;
    ASSERT_EQ(piececheckbegin(&check, m, position), PIECE_MATCHES);
    EXPECT_EQ(piececheckfeed(&check, bytes.data(), bytes.size()), PIECE_MATCHES) << name;
    EXPECT_EQ(piececheckend(&check), PIECE_MATCHES) << name;
    piececheckfree(&check);
    std::string changed = bytes;
    changed[changed.size() - 1] ^= 1;
    ASSERT_EQ(piececheckbegin(&check, m, position), PIECE_MATCHES);
    piececheckfeed(&check, changed.data(), changed.size());
    EXPECT_EQ(piececheckend(&check), PIECE_MISMATCH) << name;
    piececheckfree(&check);
  }
  EXPECT_EQ(manifeststoredbytes(m), total);
  manifestclose(m);
}

// A tree with files of no piece boundary, one whole piece and several.
SourceTree piecetree() {
  std::mt19937 rng(29);
  SourceTree tree;
  tree.directories = {"d", "d/e"};
  tree.files = {{"empty", ""},
                {"d/one", randombytes(rng, 1)},
                {"d/piece", randombytes(rng, 65536 - 600)},
                {"d/e/pieces", randombytes(rng, 3 * 65536 + 5)},
                {"d/e/more", randombytes(rng, 300000)}};
  return tree;
}

// The manifest vaultpack writes lists every entry on disk, with its size,
// and tags that the entry file's bytes as read back match piece by piece.
TEST(VaultpackManifest, ListsEveryEntryWithTagsOfItsBytes) {
  const SourceTree tree = piecetree();
  struct Cipher {
    std::string name;
    const char *key;
    std::string rounds;
  } ciphers[] = {{"aes", kAesKey, "2"}, {"testcipher", kTestKey, "5"},
                 {"testcipher7", kTestKey, "3"}};
  for (const Cipher &c : ciphers) {
    SCOPED_TRACE(c.name);
    ScratchDir s;
    writetree(s.sub("source"), tree);
    Packed p = packandrestore(s, plugin(c.name), c.key, c.rounds);
    ASSERT_EQ(p.pack.status, 0) << p.pack.output;
    expectrestoreclean(p.restore, tree.directories.size() + tree.files.size());
    ASSERT_NO_FATAL_FAILURE(expectmanifestofentries(s.sub("crypted"), keytextof(c.key)));
    // Another key does not open it.
    std::string other = keytextof(c.key);
    other[0] = other[0] == '0' ? '1' : '0';
    manifest *wrong = NULL;
    EXPECT_EQ(manifestopen(&wrong, s.sub("crypted").c_str(),
                           reinterpret_cast<const unsigned char *>(other.data()), other.size()),
              MANIFEST_UNOPENED);
  }
}

// Two packs of one tree with one key are two vaults: each has its own id.
TEST(VaultpackManifest, EachPackIsAVaultOfItsOwn) {
  ScratchDir s;
  writetree(s.sub("source"), smalltree());
  testutil::writefile(s.sub("key"), kTestKey);
  for (const char *out : {"one", "two"})
    ASSERT_EQ(pack(plugin("testcipher"), s.sub("key"), "1", s.sub("source"), s.sub(out)).status,
              0);
  manifest *one = openmanifest(s.sub("one"), keytextof(kTestKey));
  manifest *two = openmanifest(s.sub("two"), keytextof(kTestKey));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(0, memcmp(manifestid(one), manifestid(two), MANIFESTIDSIZE));
  manifestclose(one);
  manifestclose(two);
}

// --no-manifest: the entries alone, the same report and the same restore;
// an unknown option is refused before anything is written.
TEST(VaultpackManifest, NoManifestWritesTheEntriesAlone) {
  ScratchDir s;
  const SourceTree tree = smalltree();
  writetree(s.sub("source"), tree);
  testutil::writefile(s.sub("key"), kTestKey);
  RunResult with = pack(plugin("testcipher"), s.sub("key"), "2", s.sub("source"),
                        s.sub("with"));
  RunResult without = testutil::run(
      kVaultpack, "vaultpack",
      {"--no-manifest", plugin("testcipher"), s.sub("key"), "2", s.sub("source"),
       s.sub("without")});
  EXPECT_EQ(without.status, 0) << without.output;
  EXPECT_EQ(with.status, 0) << with.output;
  std::string expected = with.output;
  expected.replace(expected.find(s.sub("with")), s.sub("with").size(), s.sub("without"));
  EXPECT_EQ(without.output, expected);
  EXPECT_EQ(testutil::listdir(s.sub("without")), entrynames(s.sub("with")));
  EXPECT_FALSE(testutil::exists(s.sub("without/vault.manifest")));
  testutil::makedirs(s.sub("restored"));
  RunResult u = testutil::run(kUnvault, {plugin("testcipher"), s.sub("key"), "2",
                                         s.sub("without"), s.sub("restored")});
  expectrestoreclean(u, tree.directories.size() + tree.files.size());
  expectsametree(s.sub("source"), s.sub("restored"), tree);

  RunResult bogus = testutil::run(
      kVaultpack, "vaultpack",
      {"--no-manifests", plugin("testcipher"), s.sub("key"), "2", s.sub("source"),
       s.sub("bogus")});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.errors,
            "vaultpack: unknown option --no-manifests; vaultpack --help lists the options (-- "
            "ends them)\n");
  EXPECT_EQ(bogus.output, kUsage);
  EXPECT_FALSE(testutil::exists(s.sub("bogus")));
}

// Files large enough for their tags to be made beside the enciphering, of
// sizes at and around the tagging thread's bounds, among files tagged on
// the writing thread: the manifest is that of the bytes written, under a
// block size that divides the chunk and one that does not (where a block
// shared by two runs is written once).
TEST(VaultpackManifest, LargeFilesAreTaggedAsTheyWereWritten) {
  std::mt19937 rng(31);
  const size_t ring = TAGGERBUFFERS * TAGGERBUFFERSIZE;
  SourceTree tree;
  tree.directories = {"d"};
  tree.files = {{"below", randombytes(rng, TAGGERLEAST - 1)},
                {"d/least", randombytes(rng, TAGGERLEAST)},
                {"d/wraps", randombytes(rng, 2 * ring + TAGGERBUFFERSIZE / 2 + 4097)},
                {"d/whole", randombytes(rng, 2 * ring)},
                {"small", randombytes(rng, 70000)}};
  struct Cipher {
    std::string name;
    const char *key;
    std::string rounds;
  } ciphers[] = {{"aes", kAesKey, "1"}, {"testcipher7", kTestKey, "2"}};
  for (const Cipher &c : ciphers) {
    SCOPED_TRACE(c.name);
    ScratchDir s;
    writetree(s.sub("source"), tree);
    Packed p = packandrestore(s, plugin(c.name), c.key, c.rounds);
    ASSERT_EQ(p.pack.status, 0) << p.pack.output;
    expectrestoreclean(p.restore, tree.directories.size() + tree.files.size());
    expectsametree(s.sub("source"), s.sub("restored"), tree);
    ASSERT_NO_FATAL_FAILURE(expectmanifestofentries(s.sub("crypted"), keytextof(c.key)));
  }
}

// A large file whose entry is dropped part way (the plug-in fails a run of
// its data) while its tags are being made beside it: nothing of it is in
// the manifest, and the entries packed after it, a large one among them,
// are tagged whole and right. The run fails at the file's first data run
// (no buffer handed over yet), a few buffers in, and after the ring of
// buffers has gone round.
TEST(VaultpackManifest, ALargeEntryDroppedPartWayLeavesNoTagsBehind) {
  std::mt19937 rng(37);
  SourceTree tree;
  tree.files = {{"a.bin", randombytes(rng, 4u << 20)},
                {"b.bin", randombytes(rng, (2u << 20) + 300)},
                {"c.txt", "after the dropped one\n"}};
  const size_t chunks = TAGGERBUFFERS * TAGGERBUFFERSIZE / 4096;
  for (size_t after : {size_t(1), chunks / 2, 2 * chunks + 5}) {
    SCOPED_TRACE("failed " + std::to_string(after) + " runs into its data");
    ScratchDir s;
    writetree(s.sub("source"), tree);
    testutil::writefile(s.sub("key"), kTestKey);
    testutil::RunOptions failing{
        "", {"FAULTHOOK_NAME=a.bin", "FAULTHOOK_AFTER=" + std::to_string(after),
             "FAULTHOOK_ACTION=sleep:0"}, "", ""};
    RunResult r = pack(FAULTHOOK_PLUGIN, s.sub("key"), "1", s.sub("source"), s.sub("crypted"),
                       failing);
    EXPECT_EQ(r.status, 2) << r.output << r.errors;
    EXPECT_NE(r.output.find("Packing file a.bin ... cipher failed\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Packing file b.bin ... done.\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(summary(0, 2, s.sub("crypted"), 1)), std::string::npos)
        << r.output;
    EXPECT_EQ(entrynames(s.sub("crypted")).size(), 2u);
    ASSERT_NO_FATAL_FAILURE(expectmanifestofentries(s.sub("crypted"), keytextof(kTestKey)));
    // The restore checks the two against the manifest as it goes.
    testutil::makedirs(s.sub("restored"));
    RunResult u = testutil::run(
        kUnvault, {FAULTHOOK_PLUGIN, s.sub("key"), "1", s.sub("crypted"), s.sub("restored")});
    expectrestoreclean(u, 2);
    EXPECT_TRUE(testutil::readfile(s.sub("restored/b.bin")) == tree.files[1].bytes);
    EXPECT_EQ(testutil::readfile(s.sub("restored/c.txt")), tree.files[2].bytes);
  }
}

// ------------------------------------------------------------ round trips

TEST(VaultpackRoundTrip, BigTreeUnderAesAndTheTestCipher) {
  const SourceTree tree = bigtree();
  const size_t entries = tree.directories.size() + tree.files.size();
  ASSERT_GT(entries, 200u);
  struct Cipher {
    std::string name, key, rounds;
  } ciphers[] = {{"aes", kAesKey, "2"}, {"testcipher", kTestKey, "5"}};
  for (const Cipher &c : ciphers) {
    ScratchDir s;
    writetree(s.sub("source"), tree);
    Packed p = packandrestore(s, plugin(c.name), c.key, c.rounds);
    EXPECT_EQ(p.pack.status, 0) << c.name;
    EXPECT_NE(p.pack.output.find(summary(tree.directories.size(), tree.files.size(),
                                         s.sub("crypted"), 0)),
              std::string::npos)
        << c.name;
    EXPECT_EQ(entrynames(s.sub("crypted")).size(), entries) << c.name;
    expectrestoreclean(p.restore, entries);
    expectsametree(s.sub("source"), s.sub("restored"), tree);
  }
}

// Directory dates hold whatever order the file system lists the entries
// in: a directory listed before the files restored into it, after them, or
// in between. The entries are renamed at random to shuffle the listing.
TEST(VaultpackRoundTrip, DirectoryDatesHoldInAnyListingOrder) {
  SourceTree five;
  for (int d = 0; d < 5; ++d) {
    five.directories.push_back("d" + std::to_string(d));
    five.files.push_back({"d" + std::to_string(d) + "/file", "one file"});
  }
  SourceTree deep;
  std::string path;
  for (int level = 0; level < 12; ++level) {
    path += (level != 0 ? "/" : "") + std::string("l") + std::to_string(level);
    deep.directories.push_back(path);
    deep.directories.push_back(path + "-side");
    deep.files.push_back({path + "/f", "level " + std::to_string(level)});
    deep.files.push_back({path + "-side/g", "side " + std::to_string(level)});
  }
  std::mt19937 rng(99);
  for (const SourceTree *tree : {&five, &deep}) {
    for (int shuffle = 0; shuffle < 3; ++shuffle) {
      SCOPED_TRACE("tree of " + std::to_string(tree->directories.size()) +
                   " directories, shuffle " + std::to_string(shuffle));
      ScratchDir s;
      writetree(s.sub("source"), *tree);
      testutil::writefile(s.sub("key"), kTestKey);
      ASSERT_EQ(pack(plugin("testcipher"), s.sub("key"), "4", s.sub("source"),
                     s.sub("crypted")).status, 0);
      std::vector<std::string> names = entrynames(s.sub("crypted"));
      // Renamed, the entries are none that the manifest lists: the vault
      // is restored as one without a manifest.
      ASSERT_EQ(0, unlink(s.sub("crypted/vault.manifest").c_str()));
      std::vector<std::string> renamed;
      for (size_t i = 0; i < names.size(); ++i)
        renamed.push_back(".r" + std::to_string(rng()) + "-" + std::to_string(i));
      for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(0, rename(s.sub("crypted/" + names[i]).c_str(),
                            s.sub("crypted/" + renamed[i]).c_str()));
      testutil::makedirs(s.sub("restored"));
      RunResult u = testutil::run(kUnvault, {plugin("testcipher"), s.sub("key"), "4",
                                             s.sub("crypted"), s.sub("restored")});
      expectrestoreclean(u, names.size());
      expectsametree(s.sub("source"), s.sub("restored"), *tree);
    }
  }
}

TEST(VaultpackRoundTrip, SmallTreeUnderEveryBlockSize) {
  const SourceTree tree = smalltree();
  const size_t entries = tree.directories.size() + tree.files.size();
  for (int blocksize : testblocksizes) {
    SCOPED_TRACE("block size " + std::to_string(blocksize));
    ScratchDir s;
    writetree(s.sub("source"), tree);
    // The rounds vary with the block size and stay within the permitted 1 to 10: 16 gives 7, 8192
    // gives 3, and a size ending in 9 gives 10.
    Packed p = packandrestore(s, plugin("testcipher" + std::to_string(blocksize)),
                              kTestKey, std::to_string(blocksize % 10 + 1));
    EXPECT_EQ(p.pack.status, 0) << p.pack.output;
    expectrestoreclean(p.restore, entries);
    expectsametree(s.sub("source"), s.sub("restored"), tree);
  }
}

TEST(VaultpackRoundTrip, OtherRoundsDoNotRestoreTheContents) {
  const SourceTree tree = smalltree();
  ScratchDir s;
  writetree(s.sub("source"), tree);
  testutil::writefile(s.sub("key"), kAesKey);
  ASSERT_EQ(pack(plugin("aes"), s.sub("key"), "3", s.sub("source"), s.sub("crypted"))
                .status,
            0);
  // The same key under other rounds: no header deciphers to a usable path.
  testutil::makedirs(s.sub("restored"));
  // Two rounds are a permitted value and the key file is unchanged, so the arguments themselves
  // give no cause for refusal and the run gets as far as the entries.
  RunResult u = testutil::run(kUnvault, {plugin("aes"), s.sub("key"), "2",
                                         s.sub("crypted"), s.sub("restored")});
  // A wrong number of rounds must not pass for a successful restore; the loop then checks that
  // none of the source's file paths appeared.
  EXPECT_EQ(u.status, 3);
  for (const SourceFile &f : tree.files)
    EXPECT_FALSE(testutil::exists(s.sub("restored/" + f.relative))) << f.relative;
}

// ---------------------------------------------------------------- options

// A source of docs/a.txt, docs/sub/s.txt, docs/sub/s.o, build/x.o and
// top.txt, and a key; each case packs it with options into a fresh
// crypted data path.
struct OptionRun {
  OptionRun() {
    testutil::makedirs(s.sub("source/docs/sub"));
    testutil::makedirs(s.sub("source/build"));
    testutil::writefile(s.sub("source/docs/a.txt"), "a");
    testutil::writefile(s.sub("source/docs/sub/s.txt"), "s");
    testutil::writefile(s.sub("source/docs/sub/s.o"), "o");
    testutil::writefile(s.sub("source/build/x.o"), "x");
    testutil::writefile(s.sub("source/top.txt"), "t");
    testutil::writefile(s.sub("key"), kTestKey);
  }
  // Run inside the scratch directory: a relative crypted data path lands
  // there.
  RunResult run(const std::vector<std::string> &args) {
    testutil::RunOptions options;
    options.cwd = s.path();
    return testutil::run(kVaultpack, "vaultpack", args, options);
  }
  ScratchDir s;
};

// Where options stand, their = and short forms, and what they take:
// --only and --exclude choose what is packed (what a restore then gives
// back), --dry-run writes nothing, --quiet keeps only the lines of what
// was not packed.
TEST(VaultpackOptions, WhatEachCommandLinePacks) {
  const std::string p = plugin("testcipher");
  struct Case {
    std::vector<std::string> options;  // around the five: "@" stands for them
    std::vector<std::string> restored; // the tree unvault gives back
    size_t lines;                      // lines of entries printed
    std::string errors;
    int status;
  };
  const std::vector<std::string> all = {"build/", "build/x.o", "docs/", "docs/a.txt",
                                        "docs/sub/", "docs/sub/s.o", "docs/sub/s.txt",
                                        "top.txt"};
  const Case cases[] = {
      {{"@"}, all, 8, "", 0},
      {{"@", "--quiet"}, all, 0, "", 0},
      {{"-q", "@"}, all, 0, "", 0},
      {{"--exclude", "*.o", "@"},
       {"build/", "docs/", "docs/a.txt", "docs/sub/", "docs/sub/s.txt", "top.txt"}, 6, "", 0},
      {{"@", "--exclude=build", "--exclude", "docs/sub"}, {"docs/", "docs/a.txt", "top.txt"}, 3,
       "", 0},
      {{"--only", "docs/**/*.txt", "@"}, {"docs/", "docs/a.txt", "docs/sub/", "docs/sub/s.txt"},
       4, "", 0},
      {{"--only=top.txt", "-q", "@"}, {"top.txt"}, 0, "", 0},
      // The whole source is listed first: a level that could lie above a
      // match but has none below it is not packed (build/ here).
      {{"--only", "**/s.txt", "@"}, {"docs/", "docs/sub/", "docs/sub/s.txt"}, 3, "", 0},
      {{"--only", "*/*.o", "@"}, {"build/", "build/x.o"}, 2, "", 0},
      {{"--only", "docs", "--exclude", "s.*", "@"}, {"docs/", "docs/a.txt", "docs/sub/"}, 3, "",
       0},
      {{"--only", "nothing*", "@"}, {}, 0, "vaultpack: --only nothing* matches no entry\n", 2},
      // A pattern whose every match is excluded chose nothing either.
      {{"--only", "*/*.o", "--exclude", "*.o", "@"}, {}, 0,
       "vaultpack: --only */*.o matches only entries --exclude leaves out\n", 2},
      {{"--only", "top.txt", "--only", "build", "--exclude", "x.o", "@"}, {"build/", "top.txt"},
       2, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    OptionRun r;
    const std::string crypted = r.s.sub("crypted");
    std::vector<std::string> args;
    for (const std::string &a : c.options) {
      if (a != "@") {
        args.push_back(a);
        continue;
      }
      for (const std::string &b : {p, r.s.sub("key"), std::string("1"), r.s.sub("source"), crypted})
        args.push_back(b);
    }
    RunResult packed = r.run(args);
    EXPECT_EQ(packed.status, c.status) << packed.output << packed.errors;
    EXPECT_EQ(packed.errors, c.errors);
    std::vector<std::string> printed = linesof(packed.output);
    EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                            [](const std::string &l) { return l.rfind("Packing ", 0) == 0; }),
              static_cast<long>(c.lines))
        << packed.output;
    EXPECT_NE(packed.output.find(summary(0, 0, crypted, 0).substr(0, 8)), std::string::npos);
    testutil::makedirs(r.s.sub("restored"));
    RunResult restored =
        testutil::run(kUnvault, {p, r.s.sub("key"), "1", crypted, r.s.sub("restored")});
    EXPECT_EQ(testutil::listtree(r.s.sub("restored")), c.restored) << restored.output;
  }
}

// --dry-run prints each entry a run would write and makes nothing: a
// missing crypted data path stays missing, an empty one empty. A failed
// entry of the listing makes the status 2 as in a run.
TEST(VaultpackOptions, DryRunWritesNothing) {
  OptionRun r;
  const std::string p = plugin("testcipher");
  const std::string missing = r.s.sub("out/crypted");
  testutil::makedirs(r.s.sub("empty"));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--dry-run", p, r.s.sub("key"), "1", r.s.sub("source"), missing},
        std::vector<std::string>{p, r.s.sub("key"), "1", r.s.sub("source"), r.s.sub("empty"),
                                 "-n", "--exclude", "build"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult dry = r.run(args);
    EXPECT_EQ(dry.status, 0) << dry.errors;
    EXPECT_EQ(dry.errors, "");
    EXPECT_NE(dry.output.find("Packing file docs\\sub\\s.txt ... would be packed.\n"),
              std::string::npos)
        << dry.output;
    EXPECT_EQ(dry.output.find("done."), std::string::npos) << dry.output;
  }
  EXPECT_FALSE(testutil::exists(r.s.sub("out")));
  EXPECT_TRUE(testutil::listtree(r.s.sub("empty")).empty());
  RunResult dry = r.run({"-n", p, r.s.sub("key"), "1", r.s.sub("source"), missing});
  EXPECT_EQ(linesof(dry.output).back(),
            "Would pack 3 directories and 5 files into " + missing + ", 0 failed.");
  // A link in the source is recorded, a FIFO is a failed entry, in a dry
  // run too.
  ASSERT_EQ(0, symlink("top.txt", r.s.sub("source/link").c_str()));
  ASSERT_EQ(0, mkfifo(r.s.sub("source/fifo").c_str(), 0600));
  RunResult failed = r.run({"-n", p, r.s.sub("key"), "1", r.s.sub("source"), missing});
  EXPECT_EQ(failed.status, 2);
  EXPECT_NE(failed.output.find("Recording link link -> top.txt ... would be recorded.\n"),
            std::string::npos)
      << failed.output;
  EXPECT_NE(failed.output.find("Skipping fifo ... not a regular file or directory\n"),
            std::string::npos)
      << failed.output;
  EXPECT_EQ(linesof(failed.output).back(), "Would pack 3 directories and 5 files into " + missing +
                                             ", 1 failed, 1 links recorded.");
  EXPECT_FALSE(testutil::exists(r.s.sub("out")));
}

// The command line as the reader takes it: exactly five arguments are the
// five whatever they start with; other counts take options anywhere, and
// an unknown one or a missing value is a refusal named on standard error.
TEST(VaultpackOptions, CommandLinesTakenOrRefused) {
  OptionRun r;
  const std::string p = plugin("testcipher"), k = r.s.sub("key"), src = r.s.sub("source");
  const std::string out = r.s.sub("out");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // start of standard output
    std::string errors;
  };
  const Case cases[] = {
      {{p, k, "1", src, "--quiet"}, 0, "Packing directory build ... done.\n", ""},
      {{"--dry-run", k, "1", src, out}, 1, "\nCan't mount cipher --dry-run\n",
       "vaultpack: cipher module --dry-run.dll"},
      {{"--bogus", p, k, "1", src, out}, 1, kUsage,
       "vaultpack: unknown option --bogus; vaultpack --help lists the options (-- ends them)\n"},
      {{p, k, "1", src, out, "-x"}, 1, kUsage,
       "vaultpack: unknown option -x; vaultpack --help lists the options (-- ends them)\n"},
      {{p, k, "1", src, out, "--exclude"}, 1, kUsage,
       "vaultpack: --exclude needs a value; give it as --exclude PATTERN\n"},
      {{"--quiet=1", p, k, "1", src, out}, 1, kUsage,
       "vaultpack: --quiet=1 takes no value; give --quiet alone\n"},
      {{"-nq", p, k, "1", src, out}, 0, "\nWould pack 3 directories and 5 files", ""},
      {{"--", p, k, "1", src, out}, 0, "Packing directory build ... done.\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::filesystem::remove_all(out);
    std::filesystem::remove_all(r.s.sub("--quiet"));  // the crypted data path of a case
    RunResult got = r.run(c.args);
    EXPECT_EQ(got.status, c.status) << got.output << got.errors;
    EXPECT_EQ(got.output.rfind(c.output, 0), 0u) << got.output;
    EXPECT_EQ(got.errors.rfind(c.errors, 0), 0u) << got.errors;
    EXPECT_EQ(std::count(got.errors.begin(), got.errors.end(), '\n'), c.errors.empty() ? 0 : 1)
        << got.errors;
  }
}

}  // namespace
