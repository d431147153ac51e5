// unvault's options as a user gives them: which command lines are taken,
// --only choosing entries by their path's components, --dry-run printing
// what a restore would do while both directories keep every byte and
// date, and --quiet keeping only the lines of what was not restored. Run
// by both walks (the serial copies of these tests).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

namespace {

using testutil::RunOptions;
using testutil::RunResult;

const std::string kUnvault = std::string(VAULT_BIN_DIR) + "/unvault";
const std::string kIdentity = std::string(VAULT_PLUGIN_DIR) + "/identity.dll";

std::string directoryentry(const std::string &relative, int year) {
  return identityvault::make(relative, "", FILE_DIRECTORY, identityvault::date(year));
}
std::string fileentry(const std::string &relative, const std::string &data) {
  return identityvault::make(relative, data);
}

// The vault the --only and --exclude tables choose from: two levels of
// directories with a file each, a second top directory and a top file.
void putchoices(const std::string &cdir) {
  testutil::writefile(cdir + "/.e1", directoryentry("docs", 2001));
  testutil::writefile(cdir + "/.e2", fileentry("docs\\a.txt", "alpha"));
  testutil::writefile(cdir + "/.e3", directoryentry("docs\\sub", 1999));
  testutil::writefile(cdir + "/.e4", fileentry("docs\\sub\\s.txt", "sub"));
  testutil::writefile(cdir + "/.e5", fileentry("docs2\\b.txt", "beta"));
  testutil::writefile(cdir + "/.e6", fileentry("top.txt", "top"));
}

std::string replaceall(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

time_t mtimeof(const std::string &path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_mtime;
}

// A file's bytes, read so that its access time stays as it is (the test's
// own files).
std::string untouchedread(const std::string &path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return bytes;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, (size_t)n);
  close(fd);
  return bytes;
}

// Root and the paths below it (relative; root itself as "").
std::vector<std::string> treeof(const std::string &root) {
  std::vector<std::string> paths = testutil::listtree(root);
  paths.push_back("");
  return paths;
}

// The paths' type, size, contents and three times to the nanosecond,
// looked at without reading a directory or moving an access time.
std::map<std::string, std::string> snapshot(const std::string &root,
                                            const std::vector<std::string> &paths) {
  std::map<std::string, std::string> seen;
  for (const std::string &relative : paths) {
    std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                        " a" + std::to_string(st.st_atim.tv_sec) + "." +
                        std::to_string(st.st_atim.tv_nsec) + " m" +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " c" +
                        std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) state += " " + untouchedread(path);
    seen[relative] = state;
  }
  return seen;
}

// Sets the access time of the paths two days back, so that any read of
// them, a listing of a directory included, would move it on a file system
// that records access times (relatime included).
void agetimes(const std::string &root, const std::vector<std::string> &paths) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 2 * 24 * 3600;
  times[1].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 0;
  for (const std::string &relative : paths) {
    std::string path = relative.empty() ? root : root + "/" + relative;
    EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
  }
}

// A crypt/ and dec/ directory and a key; the program runs inside.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::makedirs(crypt);
    testutil::makedirs(dec);
    testutil::writefile(key, "0123456789abcdef0123456789abcdef\n");
  }
  void put(const std::string &name, const std::string &bytes) {
    testutil::writefile(crypt + "/" + name, bytes);
  }
  // The vault of most tests: docs with a sub-directory, a name that starts
  // like docs, a file at the top.
  void standardvault() {
    put(".e1", directoryentry("docs", 2001));
    put(".e2", fileentry("docs\\a.txt", "alpha"));
    put(".e3", directoryentry("docs\\sub", 1999));
    put(".e4", fileentry("docs\\sub\\s.txt", "sub"));
    put(".e5", fileentry("docs2\\b.txt", "beta"));
    put(".e6", fileentry("top.txt", "top"));
  }
  // unvault with options ahead of the five arguments.
  RunResult unvault(const std::vector<std::string> &options) {
    std::vector<std::string> args = options;
    for (const std::string &a : {kIdentity, key, std::string("1"), crypt, dec}) {
      args.push_back(a);
    }
    return runargs(args);
  }
  RunResult runargs(const std::vector<std::string> &args) {
    RunOptions options;
    options.cwd = dir.path();
    return testutil::run(kUnvault, args, options);
  }

  testutil::ScratchDir dir;
  const std::string crypt = dir.sub("crypt");
  const std::string dec = dir.sub("dec");
  const std::string key = dir.sub("key");
};

TEST_F(Options, CommandLinesTakenOrRefused) {
  standardvault();
  const std::string usage = testutil::unvaultusage("unvault");
  const std::string k = key, c = crypt, d = dec, p = kIdentity;
  // How an accepted line ran: 'r' restored and said each "done.", 'q'
  // restored and said none (quiet), 'n' a dry run (nothing restored), 'Q'
  // a quiet dry run.
  struct Case {
    std::vector<std::string> args;
    char ran;            // 0: refused
    std::string output;  // the whole output of a refused line
    std::string errors;
  };
  const std::string nomount = "\nCan't mount cipher ";
  const auto unknown = [](const std::string &option) {
    return "unvault: unknown option " + option +
           "; unvault --help lists the options (-- ends them)\n";
  };
  const auto count = [](int given) {
    return "unvault: " + std::to_string(given) + " argument" + (given == 1 ? "" : "s") +
           " given, 5 wanted (<cipher> <key> <round> <crypted data path> <decoded data "
           "path>); unvault --help says more\n";
  };
  const Case cases[] = {
      // Options anywhere among the five, in any order and number.
      {{"--quiet", p, k, "1", c, d}, 'q', "", ""},
      {{p, k, "1", c, d, "--quiet"}, 'q', "", ""},
      {{p, k, "--quiet", "1", c, d}, 'q', "", ""},
      {{"--dry-run", "--quiet", "--only", "docs", "--only", "top.txt", p, k, "1", c, d},
       'Q', "", ""},
      {{p, "--only", "docs", k, "1", "--dry-run", c, d, "--only", "top.txt"}, 'n', "", ""},
      // --name=value; the short forms, alone and bundled.
      {{"--only=top.txt", p, k, "1", c, d}, 'r', "", ""},
      {{"--only=", p, k, "1", c, d}, 'r', "", ""},
      {{"-q", p, k, "1", c, d}, 'q', "", ""},
      {{"-n", p, k, "1", c, d}, 'n', "", ""},
      {{p, k, "1", c, d, "-nq"}, 'Q', "", ""},
      {{"-q", "-n", p, k, "1", c, d}, 'Q', "", ""},
      // "--" ends the options; "-" is an argument.
      {{"--", p, k, "1", c, d}, 'r', "", ""},
      {{"--quiet", "--", p, k, "1", c, d}, 'q', "", ""},
      {{"--only", "--quiet", p, k, "1", c, d}, 'r', "", "unvault: --only --quiet matches no entry\n"},
      // Refused with the usage text; standard error names why.
      {{"--bogus", p, k, "1", c, d}, 0, usage, unknown("--bogus")},
      {{p, k, "1", c, d, "--bogus=1"}, 0, usage, unknown("--bogus=1")},
      {{"--quiet", "--Quiet", p, k, "1", c, d}, 0, usage, unknown("--Quiet")},
      {{"-x", p, k, "1", c, d}, 0, usage, unknown("-x")},
      {{"-qx", p, k, "1", c, d}, 0, usage, unknown("-x")},
      {{"--dry-run=yes", p, k, "1", c, d}, 0, usage,
       "unvault: --dry-run=yes takes no value; give --dry-run alone\n"},
      {{"--only"}, 0, usage, "unvault: --only needs a value; give it as --only PATH\n"},
      {{p, k, "1", c, d, "--exclude"}, 0, usage,
       "unvault: --exclude needs a value; give it as --exclude PATTERN\n"},
      {{"--quiet", "--dry-run", p, k, "1", c}, 0, usage, count(4)},
      {{"--", "--quiet", p, k, "1", c, d}, 0, usage, count(6)},
      {{"--quiet"}, 0, usage, count(0)},
      {{"--quiet", p, k, "1", c, d, d}, 0, usage, count(6)},
      // Exactly five arguments are the five, whatever they start with: a
      // path named like an option is a path.
      {{"--dry-run", k, "1", c, d}, 0, nomount + "--dry-run\n" + usage, "*"},
      {{"--only", k, "1", c, d}, 0, nomount + "--only\n" + usage, "*"},
      {{"--", k, "1", c, d}, 0, nomount + "--\n" + usage, "*"},
      {{"-x", k, "1", c, d}, 0, nomount + "-x\n" + usage, "*"},
      {{"-q", k, "1", c, d}, 0, nomount + "-q\n" + usage, "*"},
      {{"--", "-x", k, "1", c, d}, 0, nomount + "-x\n" + usage, "*"},
      {{p, k, "1", c, "--quiet"}, 0,
       "\nWrong path to decoded data was entered : --quiet\n" + usage,
       "unvault: decoded data path --quiet does not exist; make it first (mkdir -- "
       "'--quiet')\n"},
      {{p, k, "1", c, "-"}, 0, "\nWrong path to decoded data was entered : -\n" + usage,
       "unvault: decoded data path - does not exist; make it first (mkdir -- '-')\n"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    std::filesystem::remove_all(dec);
    testutil::makedirs(dec);
    RunResult r = runargs(tc.args);
    if (tc.ran != 0) {
      EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
      EXPECT_EQ(r.status, tc.errors.empty() ? 0 : 2);
      const bool dry = tc.ran == 'n' || tc.ran == 'Q';
      const bool quiet = tc.ran == 'q' || tc.ran == 'Q';
      EXPECT_EQ(r.output.find("would be restored.") != std::string::npos, dry && !quiet)
          << r.output;
      EXPECT_EQ(r.output.find("... done.") != std::string::npos,
                !dry && !quiet && tc.errors.empty())
          << r.output;
      EXPECT_EQ(testutil::exists(dec + "/top.txt"), !dry && tc.errors.empty());
    } else {
      EXPECT_EQ(r.output, tc.output);
      EXPECT_EQ(r.status, 1);
    }
    // "*": the mounting's own reason, one line.
    if (tc.errors == "*") {
      EXPECT_EQ(r.errors.rfind("unvault: ", 0), 0u) << r.errors;
      EXPECT_EQ(r.errors.find('\n'), r.errors.size() - 1) << r.errors;
    } else {
      EXPECT_EQ(r.errors, tc.errors);
    }
  }
}

// A cipher whose name starts with '-' is found and used as before.
TEST_F(Options, FiveArgumentsWithADashedCipherRestore) {
  standardvault();
  testutil::makedirs(dir.sub("vaultmods/ciphers"));
  testutil::writefile(dir.sub("vaultmods/ciphers/--quiet.dll"), testutil::readfile(kIdentity));
  RunResult r = runargs({"--quiet", key, "1", crypt, dec});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_NE(r.output.find("Restoring file top.txt ... done.\n"), std::string::npos)
      << r.output;
  EXPECT_EQ(testutil::readfile(dec + "/docs/sub/s.txt"), "sub");
}

TEST_F(Options, OnlyChoosesEntriesByComponents) {
  struct Case {
    std::vector<std::string> only;
    std::vector<std::string> tree;   // the decoded tree afterwards
    std::vector<std::string> lines;  // sorted
    std::string errors;
    int status;
  };
  const std::string sdir = "Restoring directory docs\\sub ... ";
  const std::string ddir = "Restoring directory docs ... ";
  const std::string a = "Restoring file docs\\a.txt ... done.";
  const std::string s = "Restoring file docs\\sub\\s.txt ... done.";
  const std::vector<std::string> alldocs = {"docs/", "docs/a.txt", "docs/sub/",
                                            "docs/sub/s.txt"};
  const Case cases[] = {
      {{"docs"}, alldocs, {ddir, sdir, a, s}, "", 0},
      {{"./docs/"}, alldocs, {ddir, sdir, a, s}, "", 0},
      {{"docs", "docs/sub"}, alldocs, {ddir, sdir, a, s}, "", 0},
      {{"docs\\sub"}, {"docs/", "docs/sub/", "docs/sub/s.txt"}, {ddir, sdir, s}, "", 0},
      {{"docs//sub/s.txt"}, {"docs/", "docs/sub/", "docs/sub/s.txt"}, {ddir, sdir, s}, "", 0},
      {{"docs/a.txt", "top.txt"},
       {"docs/", "docs/a.txt", "top.txt"},
       {ddir, a, "Restoring file top.txt ... done."},
       "",
       0},
      {{"doc"}, {}, {}, "unvault: --only doc matches no entry\n", 2},
      {{"docs/sub", "nothere"},
       {"docs/", "docs/sub/", "docs/sub/s.txt"},
       {ddir, sdir, s},
       "unvault: --only nothere matches no entry\n",
       2},
      {{"top.txt/x"}, {}, {}, "unvault: --only top.txt/x matches no entry\n", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.only));
    testutil::ScratchDir d;
    testutil::ScratchDir cr;
    const std::string cdir = cr.path();
    putchoices(cdir);
    std::map<std::string, time_t> before;
    for (const std::string &name : testutil::listdir(cdir)) before[name] = mtimeof(cdir + "/" + name);
    std::vector<std::string> args;
    for (const std::string &path : c.only) {
      args.push_back("--only");
      args.push_back(path);
    }
    for (const std::string &arg : {kIdentity, key, std::string("1"), cdir, d.path()}) {
      args.push_back(arg);
    }
    RunResult r = runargs(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errors, c.errors);
    std::vector<std::string> lines = testutil::sortedlines(r.output);
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want) << r.output;
    EXPECT_EQ(testutil::listtree(d.path()), c.tree);
    // The levels above keep their entries' dates; a level made without an
    // entry of its own would carry today's.
    if (testutil::exists(d.path() + "/docs/sub")) {
      EXPECT_EQ(mtimeof(d.path() + "/docs"), testutil::localtimeof(2001, 2, 3, 4, 5, 6));
      EXPECT_EQ(mtimeof(d.path() + "/docs/sub"), testutil::localtimeof(1999, 2, 3, 4, 5, 6));
    }
    // Entries restored are reset to 1980; the others keep their dates.
    const std::map<std::string, std::string> paths = {
        {".e1", "docs"},         {".e2", "docs/a.txt"}, {".e3", "docs/sub/"},
        {".e4", "docs/sub/s.txt"}, {".e5", "docs2/b.txt"}, {".e6", "top.txt"}};
    for (const auto &[name, path] : paths) {
      SCOPED_TRACE(name);
      bool restored = false;
      for (const std::string &t : c.tree) restored = restored || t == path || t + "/" == path || t == path + "/";
      time_t now = mtimeof(cdir + "/" + name);
      if (restored) {
        EXPECT_EQ(now, testutil::localtimeof(1980, 1, 1, 0, 0, 0));
      } else {
        EXPECT_EQ(now, before[name]);
      }
    }
  }
}

// The dry run against the restore that follows it on the same vault and a
// copy of the decoded directory as the dry run saw it: the same lines in
// the same order but for "would be restored.", the same exit status; and
// the dry run changed nothing in either directory, not even an access
// time.
class DryRun : public Options {
 protected:
  void foretellingvault() {
    ASSERT_EQ(0, system(("rm -rf " + crypt + " && mkdir " + crypt).c_str()));
    standardvault();
    put(".e7", fileentry("..\\evil.txt", "out"));
    put(".e8", fileentry("blocker\\x.txt", "below a file"));
    put(".e9", fileentry("docs\\sub\\kept.txt", "kept"));
    put(".ea", directoryentry("top.txt\\level", 2001));
    put(".noise", "tiny");
  }
  // The dry run's output, after the checks above.
  std::string foretell(const std::vector<std::string> &only, int status) {
    const std::vector<std::string> cryptpaths = treeof(crypt);
    const std::vector<std::string> decpaths = treeof(dec);
    agetimes(crypt, cryptpaths);
    agetimes(dec, decpaths);
    const auto cryptbefore = snapshot(crypt, cryptpaths);
    const auto decbefore = snapshot(dec, decpaths);
    std::vector<std::string> options = only;
    options.push_back("--dry-run");
    RunResult dry = unvault(options);
    EXPECT_EQ(snapshot(crypt, cryptpaths), cryptbefore);
    EXPECT_EQ(snapshot(dec, decpaths), decbefore);
    EXPECT_EQ(treeof(crypt), cryptpaths);
    EXPECT_EQ(treeof(dec), decpaths);
    EXPECT_EQ(dry.status, status);
    EXPECT_EQ(dry.output.find(" ... done."), std::string::npos) << dry.output;

    testutil::ScratchDir copy;
    EXPECT_EQ(0, system(("cp -a " + dec + "/. " + copy.path()).c_str()));
    std::vector<std::string> args = only;
    for (const std::string &a : {kIdentity, key, std::string("1"), crypt, copy.path()}) {
      args.push_back(a);
    }
    RunResult real = runargs(args);
    EXPECT_EQ(real.status, status);
    // What differs in a file that has an entry's name is foretold too.
    EXPECT_EQ(dry.errors, real.errors);
    EXPECT_EQ(dry.output,
              replaceall(replaceall(real.output, " ... done.\n", " ... would be restored.\n"),
                         copy.path(), dec));
    return dry.output;
  }
};

// Glob patterns in --only and --exclude, per component: '*' and '?' in a
// name, "**" for any number of levels; an exclusion without a separator
// is a name at any depth, one with a separator matches from the top, and
// what lies below an excluded directory is left out with it.
TEST_F(Options, GlobOnlyAndExcludeChooseEntries) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> tree;   // the decoded tree afterwards
    std::vector<std::string> lines;  // sorted
    std::string errors;
    int status;
  };
  const std::string sdir = "Restoring directory docs\\sub ... ";
  const std::string ddir = "Restoring directory docs ... ";
  const std::string a = "Restoring file docs\\a.txt ... done.";
  const std::string s = "Restoring file docs\\sub\\s.txt ... done.";
  const std::string b = "Restoring file docs2\\b.txt ... done.";
  const std::string t = "Restoring file top.txt ... done.";
  const std::string m = "Restoring file docs\\sub\\s.md ... done.";
  const Case cases[] = {
      // --only with wildcards.
      {{"--only", "docs/*.txt"}, {"docs/", "docs/a.txt"}, {ddir, a}, "", 0},
      {{"--only", "docs/**/*.txt"},
       {"docs/", "docs/a.txt", "docs/sub/", "docs/sub/s.txt"}, {ddir, sdir, a, s}, "", 0},
      {{"--only", "**/s.*"},
       {"docs/", "docs/sub/", "docs/sub/s.md", "docs/sub/s.txt"}, {ddir, sdir, m, s}, "", 0},
      {{"--only", "doc?"}, {"docs/", "docs/a.txt", "docs/sub/", "docs/sub/s.md", "docs/sub/s.txt"},
       {ddir, sdir, a, s, m}, "", 0},
      {{"--only", "t*"}, {"top.txt"}, {t}, "", 0},
      {{"--only", "*.md"}, {}, {}, "unvault: --only *.md matches no entry\n", 2},
      // --exclude: a name at any depth, or a path from the top.
      {{"--exclude", "*.txt"}, {"docs/", "docs/sub/", "docs/sub/s.md"}, {ddir, sdir, m}, "", 0},
      {{"--exclude=sub"}, {"docs/", "docs/a.txt", "docs2/", "docs2/b.txt", "top.txt"},
       {ddir, a, b, t}, "", 0},
      {{"--exclude", "docs"}, {"docs2/", "docs2/b.txt", "top.txt"}, {b, t}, "", 0},
      {{"--exclude", "docs/sub/*.md", "--exclude", "docs2/"},
       {"docs/", "docs/a.txt", "docs/sub/", "docs/sub/s.txt", "top.txt"}, {ddir, sdir, a, s, t},
       "", 0},
      {{"--exclude", "**/s.*", "--exclude", "top.txt"},
       {"docs/", "docs/a.txt", "docs/sub/", "docs2/", "docs2/b.txt"}, {ddir, sdir, a, b}, "", 0},
      // Both: --only chooses, --exclude leaves out of what it chose.
      {{"--only", "docs", "--exclude", "*.md"},
       {"docs/", "docs/a.txt", "docs/sub/", "docs/sub/s.txt"}, {ddir, sdir, a, s}, "", 0},
      // A pattern whose every match is excluded chose nothing, and is told
      // like one that matched nothing; the level above it is still
      // restored. One excluded match of several is no such pattern.
      {{"--only", "docs/sub", "--exclude", "sub"}, {"docs/"}, {ddir},
       "unvault: --only docs/sub matches only entries --exclude leaves out\n", 2},
      {{"--only", "docs/a.txt", "--only", "top.txt", "--exclude", "top.txt"},
       {"docs/", "docs/a.txt"}, {ddir, a},
       "unvault: --only top.txt matches only entries --exclude leaves out\n", 2},
      {{"--only", "**/s.*", "--exclude", "*.md"}, {"docs/", "docs/sub/", "docs/sub/s.txt"},
       {ddir, sdir, s}, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    testutil::ScratchDir d;
    testutil::ScratchDir cr;
    const std::string cdir = cr.path();
    putchoices(cdir);
    testutil::writefile(cdir + "/.e7", fileentry("docs\\sub\\s.md", "md"));
    std::vector<std::string> args = c.options;
    for (const std::string &arg : {kIdentity, key, std::string("1"), cdir, d.path()}) {
      args.push_back(arg);
    }
    RunResult r = runargs(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errors, c.errors);
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testutil::sortedlines(r.output), want) << r.output;
    EXPECT_EQ(testutil::listtree(d.path()), c.tree);
  }
}

TEST_F(DryRun, ForetellsTheRestoreAndTouchesNothing) {
  foretellingvault();
  testutil::writefile(dec + "/top.txt", "there already");
  testutil::writefile(dec + "/blocker", "a file where a level would go");
  // An earlier restore of docs\sub\kept.txt, as recorded.
  testutil::makedirs(dec + "/docs/sub");
  testutil::writefile(dec + "/docs/sub/kept.txt", "kept");
  struct timespec recorded[2];
  recorded[0].tv_sec = recorded[1].tv_sec = testutil::localtimeof(2001, 2, 3, 4, 5, 6);
  recorded[0].tv_nsec = recorded[1].tv_nsec = 0;
  ASSERT_EQ(0, utimensat(AT_FDCWD, (dec + "/docs/sub/kept.txt").c_str(), recorded, 0));

  // The name taken, the level that is a file, the unsafe path: status 2;
  // the file there as recorded is kept, not failed.
  std::string output = foretell({}, 2);
  for (const std::string &line :
       {"Restoring file top.txt ... can't create output file " + dec + "\\top.txt\n",
        "Restoring file blocker\\x.txt ... can't create output file " + dec +
            "\\blocker\\x.txt\n",
        std::string("Skipping unsafe path ..\\evil.txt\n"),
        "Restoring file docs\\sub\\kept.txt ... can't create output file " + dec +
            "\\docs\\sub\\kept.txt\n",
        std::string("Restoring directory top.txt\\level ... \n"),
        std::string("Restoring file docs\\a.txt ... would be restored.\n")}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
  // Chosen entries only, none of them failing: status 0.
  foretellingvault();
  output = foretell({"--only", "docs"}, 0);
  EXPECT_EQ(output.find("top.txt"), std::string::npos) << output;
  EXPECT_NE(output.find("Restoring file docs\\sub\\s.txt ... would be restored.\n"),
            std::string::npos)
      << output;
}

// Faults inside an entry itself, foretold as the restore then meets them:
// a data area that ends before the recorded size (the copy's read error),
// a recorded size no entry here holds, a file path that ends as a
// directory; and, beside them, what the restore takes: a last block cut
// short behind every recorded byte, a directory path that ends in a
// separator, a short entry whose name is taken (the name fails it first).
TEST_F(DryRun, ForetellsTheFaultsOfTheEntryItself) {
  const std::string hundred(100, 'h');
  auto withsize = [](std::string entry, ULONG size) {
    memcpy(&entry[identityvault::NAMEBLOCK + offsetof(FILESTATUS3, cbFile)], &size, sizeof size);
    return entry;
  };
  const size_t header = identityvault::HEADER;
  struct Case {
    const char *what;
    std::string entry;
    const char *there;  // a file already at the entry's path, or nullptr
    std::string line;   // the dry run's line, the decoded path as <dec>
    int status;
  } cases[] = {
      {"data area short by one byte", fileentry("short.txt", hundred).substr(0, header + 99),
       nullptr, "Restoring file short.txt ... error reading input file\n", 2},
      {"no data area at all", fileentry("none.txt", hundred).substr(0, header), nullptr,
       "Restoring file none.txt ... error reading input file\n", 2},
      {"recorded size 0xFFFFFFFF", withsize(fileentry("huge.txt", hundred), 0xFFFFFFFFul),
       nullptr, "Restoring file huge.txt ... error reading input file\n", 2},
      {"path ending in a separator", fileentry("d\\", "x"), nullptr,
       "Restoring file d\\ ... can't create output file <dec>\\d\\\n", 2},
      {"path ending in \\.", fileentry("d\\.", "x"), nullptr,
       "Restoring file d\\. ... can't create output file <dec>\\d\\.\n", 2},
      {"path ending in /.", fileentry("d/.", "x"), nullptr,
       "Restoring file d/. ... can't create output file <dec>\\d/.\n", 2},
      {"last block cut short behind every recorded byte",
       fileentry("cut.txt", std::string(20, 'c')).substr(0, header + 20), nullptr,
       "Restoring file cut.txt ... would be restored.\n", 0},
      {"directory path ending in a separator", directoryentry("sub\\", 2001), nullptr,
       "Restoring directory sub\\ ... \n", 0},
      {"short data area, name taken", fileentry("short.txt", hundred).substr(0, header + 99),
       "short.txt", "Restoring file short.txt ... can't create output file <dec>\\short.txt\n",
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, system(("rm -rf " + crypt + " " + dec + " && mkdir " + crypt + " " + dec)
                            .c_str()));
    put(".e1", c.entry);
    put(".e2", fileentry("other.txt", "other"));
    if (c.there != nullptr) testutil::writefile(dec + "/" + c.there, "a file of the user's");
    std::string output = foretell({}, c.status);
    EXPECT_NE(output.find(replaceall(c.line, "<dec>", dec)), std::string::npos) << output;
    EXPECT_NE(output.find("Restoring file other.txt ... would be restored.\n"), std::string::npos)
        << output;
  }
}

// Nothing deciphers: the closing line and status 3, in a dry run too.
TEST_F(Options, DryRunOfAVaultNothingDeciphersIn) {
  put(".a", "tiny");
  put(".b", std::string(400, '\x07'));
  const std::string closing = "No crypted entry could be deciphered in " + crypt +
                              ": check the cipher, the key and the rounds.\n";
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{"--dry-run", "--quiet"},
        std::vector<std::string>{"--quiet"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    RunResult r = unvault(options);
    EXPECT_EQ(r.output, closing);
    EXPECT_EQ(r.status, 3);
  }
}

// --quiet keeps the lines of the entries not restored, alone, in a
// restore and in a dry run.
TEST_F(Options, QuietPrintsOnlyWhatWasNotRestored) {
  standardvault();
  put(".e7", fileentry("..\\evil.txt", "out"));
  testutil::writefile(dec + "/top.txt", "there already");
  const std::vector<std::string> want = {
      "Restoring file top.txt ... can't create output file " + dec + "\\top.txt",
      "Skipping unsafe path ..\\evil.txt"};
  RunResult dry = unvault({"--quiet", "--dry-run"});
  EXPECT_EQ(testutil::sortedlines(dry.output), want) << dry.output;
  EXPECT_EQ(dry.status, 2);
  EXPECT_FALSE(testutil::exists(dec + "/docs"));
  RunResult r = unvault({"--quiet"});
  EXPECT_EQ(testutil::sortedlines(r.output), want) << r.output;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(testutil::readfile(dec + "/docs/sub/s.txt"), "sub");
  EXPECT_EQ(testutil::readfile(dec + "/top.txt"), "there already");
}

// A rerun over a finished restore where one file was changed since: every
// file's line is the fixed "can't create output file" one, kept or not; with
// --quiet the kept files print nothing, so the one file that differs is the
// only line, and standard error says, once, what differs in it. The dry
// run foretells the same.
TEST_F(Options, QuietRerunLeavesOutKeptFilesAndTellsTheOneThatDiffers) {
  standardvault();
  const int many = 40;
  for (int i = 0; i < many; i++) {
    put(".m" + std::to_string(i), fileentry("docs\\m" + std::to_string(i) + ".txt", "many"));
  }
  const int files = many + 4;
  RunResult first = unvault({});
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  testutil::writefile(dec + "/docs/m17.txt", "changed since");
  const std::string line =
      "Restoring file docs\\m17.txt ... can't create output file " + dec + "\\docs\\m17.txt\n";
  const std::string why =
      "unvault: docs\\m17.txt not restored: the file there has 13 bytes, the entry holds 4; "
      "move it away and run again to restore it\n";

  RunResult all = unvault({});
  EXPECT_EQ(all.status, 2);
  EXPECT_EQ(all.errors, why);
  std::vector<std::string> lines = testutil::sortedlines(all.output);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.find(" ... can't create output file ") != std::string::npos;
                          }),
            files)
      << all.output;
  EXPECT_NE(all.output.find(line), std::string::npos) << all.output;

  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"--quiet"}, std::vector<std::string>{"--quiet", "--dry-run"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    RunResult quiet = unvault(options);
    EXPECT_EQ(quiet.output, line);
    EXPECT_EQ(quiet.errors, why);
    EXPECT_EQ(quiet.status, 2);
  }
  EXPECT_EQ(testutil::readfile(dec + "/docs/m17.txt"), "changed since");
}

}  // namespace
