// Every program that lists a crypted data directory leaves the directory's
// access time as it was, to the nanosecond: unvault's restore and dry run
// by both walks, vaultls, vaultpack into an empty directory. The time is
// set to one long past, so that a plain listing would move it on this file
// system (relatime included; a first listing by the test shows that it
// does). Where the test runs as root it also runs the programs as nobody:
// the owner of the directory keeps its time too, and anyone else's listing
// still lists.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

using testutil::RunOptions;
using testutil::RunResult;
using testutil::ScratchDir;

namespace {

const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kVaultls = VAULT_BIN_DIR "/vaultls";
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kIdentity = VAULT_PLUGIN_DIR "/identity.dll";
const char kKey[] = "0123456789abcdef0123456789abcdef\n";
const uid_t kNobody = 65534;

// 3 February 2001, with nanoseconds: older than a day, so relatime would
// move it on the next read.
const struct timespec kOld = {981173106, 123456789};

void setatime(const std::string &path, const struct timespec &atime) {
  struct timespec times[2] = {atime, {0, UTIME_OMIT}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

struct timespec atimeof(const std::string &path) {
  struct stat st;
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_atim;
}

std::string shown(const struct timespec &t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// Whether a plain listing moves an old access time of a directory here.
bool listingmovesatime(const std::string &dir) {
  testutil::makedirs(dir);
  testutil::writefile(dir + "/x", "x");
  setatime(dir, kOld);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (readdir(d) != nullptr) {
  }
  closedir(d);
  return shown(atimeof(dir)) != shown(kOld);
}

// program with args run as uid (its group the same number), in cwd;
// standard output and error into files, as RunResult.
RunResult runas(uid_t uid, const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env, const std::string &scratch) {
  RunResult result;
  const std::string out = scratch + "/runas.out", err = scratch + "/runas.err";
  int outfd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(outfd, 0);
  EXPECT_GE(errfd, 0);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(outfd, 1) < 0 || dup2(errfd, 2) < 0) _exit(126);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(125);
    if (chdir(scratch.c_str()) != 0) _exit(124);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outfd);
  close(errfd);
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = testutil::readfile(out);
  result.errors = testutil::readfile(err);
  return result;
}

// One run of a program over the crypted directory crypt (or, for
// vaultpack, into the empty directory packed) of a scratch directory.
struct listingcase {
  const char *what;
  std::string program;
  std::vector<std::string> args;  // "@" + name: that name in the scratch directory
  std::vector<std::string> env;
  std::string listed;             // the directory whose access time is watched
  int status;
};

const std::vector<listingcase> &cases() {
  static const std::vector<listingcase> all = {
      {"unvault's restore, serial walk", kUnvault,
       {kIdentity, "@key", "1", "@crypt", "@dec1"}, {"UNVAULT_THREADS=1"}, "crypt", 0},
      {"unvault's restore, parallel walk", kUnvault,
       {kIdentity, "@key", "1", "@crypt", "@dec2"}, {"UNVAULT_THREADS=3"}, "crypt", 0},
      {"unvault's dry run, serial walk", kUnvault,
       {"--dry-run", kIdentity, "@key", "1", "@crypt", "@dec3"}, {"UNVAULT_THREADS=1"},
       "crypt", 0},
      {"unvault's dry run, parallel walk", kUnvault,
       {"--dry-run", kIdentity, "@key", "1", "@crypt", "@dec4"}, {"UNVAULT_THREADS=3"},
       "crypt", 0},
      {"vaultls", kVaultls, {kIdentity, "@key", "1", "@crypt"}, {}, "crypt", 0},
      {"vaultpack into an empty directory", kVaultpack,
       {kIdentity, "@key", "1", "@source", "@packed"}, {}, "packed", 0},
  };
  return all;
}

// A vault of a few entries, a source tree for vaultpack, an empty target
// and the decoded directories, all owned by owner.
void makefixture(const ScratchDir &s, uid_t owner) {
  testutil::writefile(s.sub("key"), kKey);
  testutil::makedirs(s.sub("crypt"));
  testutil::writefile(s.sub("crypt/.e1"), identityvault::make("docs", "", FILE_DIRECTORY));
  testutil::writefile(s.sub("crypt/.e2"), identityvault::make("docs\\a.txt", "alpha"));
  testutil::writefile(s.sub("crypt/.e3"), identityvault::make("top.txt", std::string(9000, 't')));
  testutil::makedirs(s.sub("source/sub"));
  testutil::writefile(s.sub("source/sub/s.txt"), "sub");
  testutil::writefile(s.sub("source/t.txt"), "top");
  testutil::makedirs(s.sub("packed"));
  for (const char *dec : {"dec1", "dec2", "dec3", "dec4"}) testutil::makedirs(s.sub(dec));
  ASSERT_EQ(0, chmod(s.path().c_str(), 0755));
  for (const std::string &relative : testutil::listtree(s.path())) {
    ASSERT_EQ(0, lchown(s.sub(relative).c_str(), owner, owner)) << relative;
  }
}

std::vector<std::string> argsof(const listingcase &c, const ScratchDir &s) {
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(a[0] == '@' ? s.sub(a.substr(1)) : a);
  return args;
}

std::vector<std::string> envof(const listingcase &c) {
  std::vector<std::string> env = c.env;
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("LC_ALL=C");
  return env;
}

}  // namespace

TEST(ListingAccessTime, EveryProgramLeavesTheCryptedDirectorysTime) {
  ScratchDir s;
  if (!listingmovesatime(s.sub("control"))) {
    GTEST_SKIP() << "a listing does not move access times on this file system";
  }
  makefixture(s, geteuid());
  for (const listingcase &c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string listed = s.sub(c.listed);
    setatime(listed, kOld);
    RunOptions options;
    options.env = c.env;
    RunResult r = testutil::run(c.program, argsof(c, s), options);
    EXPECT_EQ(c.status, r.status) << r.output << r.errors;
    EXPECT_FALSE(r.output.empty());
    EXPECT_EQ(shown(kOld), shown(atimeof(listed)));
  }
  // The restores restored.
  EXPECT_EQ("alpha", testutil::readfile(s.sub("dec1/docs/a.txt")));
  EXPECT_EQ("alpha", testutil::readfile(s.sub("dec2/docs/a.txt")));
  EXPECT_FALSE(testutil::exists(s.sub("dec3/docs")));
}

// As nobody, over directories nobody owns: O_NOATIME is the owner's, and
// the time holds as it does for root.
TEST(ListingAccessTime, TheOwnerKeepsTheTimeWithoutPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as nobody";
  ScratchDir s;
  if (!listingmovesatime(s.sub("control"))) {
    GTEST_SKIP() << "a listing does not move access times on this file system";
  }
  makefixture(s, kNobody);
  for (const listingcase &c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string listed = s.sub(c.listed);
    setatime(listed, kOld);
    RunResult r = runas(kNobody, c.program, argsof(c, s), envof(c), s.path());
    EXPECT_EQ(c.status, r.status) << r.output << r.errors;
    EXPECT_FALSE(r.output.empty());
    EXPECT_EQ(shown(kOld), shown(atimeof(listed)));
  }
  EXPECT_EQ("alpha", testutil::readfile(s.sub("dec1/docs/a.txt")));
}

// As nobody, over root's vault that nobody may read but does not own: the
// host refuses O_NOATIME and the putting back of the time, and the listing
// lists all the same, as it does for the owner.
TEST(ListingAccessTime, AnyoneElsesListingStillLists) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as nobody";
  ScratchDir s;
  makefixture(s, 0);
  ASSERT_EQ(0, chown(s.sub("dec3").c_str(), kNobody, kNobody));
  for (const listingcase &c : cases()) {
    // The restores write the entries' times, and vaultpack the target:
    // the owner's to do.
    if (c.program == kVaultpack || (c.args[0] != "--dry-run" && c.program == kUnvault)) {
      continue;
    }
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.env = c.env;
    RunResult owner = testutil::run(c.program, argsof(c, s), options);
    RunResult other = runas(kNobody, c.program, argsof(c, s), envof(c), s.path());
    EXPECT_EQ(c.status, other.status) << other.output << other.errors;
    EXPECT_EQ(owner.output, other.output);
    EXPECT_NE(std::string::npos, other.output.find("top.txt")) << other.output;
  }
}
