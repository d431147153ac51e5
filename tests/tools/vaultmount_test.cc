// vaultmount through the built program, mounted for real: the tree it shows
// against the source and against a restore (bytes, dates, read-only bit),
// ranged reads against the source, a truncated entry, a hostile vault,
// readers side by side, the ways a mount ends, and a vault checked against
// its manifest (tampered entries not shown or read as EIO). Where this machine
// cannot mount a FUSE file system the tests say so and are skipped.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "format/treeitem.h"
#include "os2/doscalls.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"
#include "tests/support/treevault.h"

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::writefile;

namespace {

const std::string kVaultmount = VAULT_BIN_DIR "/vaultmount";
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kAes = VAULT_PLUGIN_DIR "/aes.dll";
const std::string kIdentity = VAULT_PLUGIN_DIR "/identity.dll";
const std::string kTestcipher260 = VAULT_PLUGIN_DIR "/testcipher260.dll";
const char kAesKey[] = "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n";
const char kTestKey[] = "0123456789abcdef00112233445566ff\n";

// True when path is a mount point of this process's mount namespace.
bool mounted(const std::string &path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == path) return true;
  }
  return false;
}

// Waits up to a minute for the mount point to come or go.
bool waitmounted(const std::string &path, bool want) {
  for (int i = 0; i < 6000; i++) {
    if (mounted(path) == want) return true;
    usleep(10000);
  }
  return mounted(path) == want;
}

// Why this machine cannot mount a FUSE file system, or "".
std::string cannotmount() {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
  close(fd);
  if (access("/bin/fusermount3", X_OK) != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
    return "fusermount3 is not installed";
  }
  return "";
}

// Skips the test, saying why, where mounting cannot work here.
#define SKIP_WITHOUT_FUSE()                                              \
  do {                                                                   \
    std::string why = cannotmount();                                     \
    if (!why.empty()) GTEST_SKIP() << "no FUSE mount possible: " << why; \
  } while (0)

// Unmounts whatever happens to the test: fusermount3 -u, then a lazy
// unmount if that did not do it.
void unmount(const std::string &path) {
  if (!mounted(path)) return;
  testutil::run("/bin/sh", {"-c", "fusermount3 -u '" + path + "' 2>/dev/null"});
  if (!waitmounted(path, false)) {
    testutil::run("/bin/sh", {"-c", "umount -l '" + path + "' 2>/dev/null"});
    waitmounted(path, false);
  }
}

// A mount in the background made by vaultmount, unmounted when it goes.
class Mount {
 public:
  Mount(const std::string &cipher, const std::string &key, const std::string &crypted,
        const std::string &point, const std::vector<std::string> &extra = {})
      : point_(point) {
    std::vector<std::string> args = extra;
    for (const std::string &a : {cipher, key, std::string("3"), crypted, point}) {
      args.push_back(a);
    }
    result_ = testutil::run(kVaultmount, args);
  }
  ~Mount() { unmount(point_); }
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;
  const RunResult &result() const { return result_; }
  bool ok() const { return result_.status == 0 && mounted(point_); }

 private:
  std::string point_;
  RunResult result_;
};

// A vaultmount -f run as a child of the test, its output in files.
struct Foreground {
  pid_t pid = -1;
  std::string point;
  ~Foreground() {
    unmount(point);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The exit status within a minute, or -1.
  int wait() {
    for (int i = 0; i < 6000 && pid > 0; i++) {
      int status = 0;
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }
};

void startforeground(Foreground *f, const std::vector<std::string> &args,
                     const std::string &point) {
  f->point = point;
  f->pid = fork();
  if (f->pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(kVaultmount.c_str()));
    argv.push_back(const_cast<char *>("-f"));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(kVaultmount.c_str(), argv.data());
    _exit(127);
  }
}

std::string pack(const std::string &cipher, const std::string &key,
                 const std::string &source, const std::string &crypted) {
  RunResult r = testutil::run(kVaultpack, {cipher, key, "3", source, crypted});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  return r.output;
}

// Every file below root (relative), with what a restore gives it.
struct shown {
  std::string path;
  bool directory;
  long long size;
  time_t written, accessed;
  bool ownerwrite;
};

std::vector<shown> describe(const std::string &root) {
  std::vector<shown> all;
  for (const std::string &relative : testutil::listtree(root)) {
    struct stat st;
    EXPECT_EQ(0, lstat((root + "/" + relative).c_str(), &st)) << relative;
    bool directory = S_ISDIR(st.st_mode);
    all.push_back({relative, directory, directory ? 0 : (long long)st.st_size,
                   st.st_mtim.tv_sec, st.st_atim.tv_sec, (st.st_mode & S_IWUSR) != 0});
  }
  return all;
}

// A source tree of many files in nested directories: sizes from empty to
// several chunks, some read-only, dates of their own.
void maketree(const std::string &root, int files, unsigned seed) {
  std::mt19937 random(seed);
  testutil::makedirs(root);
  for (int i = 0; i < files; i++) {
    std::string dir = root + "/d" + std::to_string(i % 37) + "/e" + std::to_string(i % 5);
    testutil::makedirs(dir);
    size_t size = random() % 5 == 0 ? random() % 70000 : random() % 3000;
    std::string bytes(size, '\0');
    for (char &c : bytes) c = (char)(random() & 0xff);
    std::string path = dir + "/f" + std::to_string(i) + ".bin";
    writefile(path, bytes);
    time_t base = 1300000000 + (time_t)(random() % 300000000);
    struct timespec times[2] = {{base - (base % 2), 0}, {base + 86400 - (base % 2), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    if (i % 11 == 0) chmod(path.c_str(), 0444);
  }
}

// The status of every file of the crypted directory, and the last write
// of the directory itself.
std::vector<std::string> cryptedstatus(const std::string &crypted) {
  std::vector<std::string> all;
  DIR *dir = opendir(crypted.c_str());
  if (dir == nullptr) return all;
  while (dirent *e = readdir(dir)) {
    struct stat st;
    std::string path = crypted + "/" + e->d_name;
    if (strcmp(e->d_name, "..") == 0 || lstat(path.c_str(), &st) != 0) continue;
    if (strcmp(e->d_name, ".") == 0) {
      // The directory itself: listing it may move its access time.
      all.push_back(". " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec));
      continue;
    }
    all.push_back(std::string(e->d_name) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                  " " + std::to_string(st.st_atim.tv_sec) + "." +
                  std::to_string(st.st_atim.tv_nsec) + " " + std::to_string(st.st_mode));
  }
  closedir(dir);
  std::sort(all.begin(), all.end());
  return all;
}

// Sets every file of the crypted directory to old access and write times,
// so that a read that moved the access time, or a write, shows.
void agecrypted(const std::string &crypted) {
  DIR *dir = opendir(crypted.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.' || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
      continue;
    }
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    utimensat(AT_FDCWD, (crypted + "/" + e->d_name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  closedir(dir);
}

std::string readall(const std::string &path, int *error) {
  *error = 0;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = errno;
    return "";
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, (size_t)n);
  }
  close(fd);
  return bytes;
}

}  // namespace

// The demo's sample tree and a generated tree of a few thousand files,
// each packed, mounted and compared: the same bytes as the source (diff
// -r), and what a restore of the same vault gives every file and directory
// (kind, size, last write, last access, read-only bit). Reading every file
// changes nothing in the crypted directory, not even an access time.
TEST(VaultmountTree, ShowsWhatARestoreMakes) {
  SKIP_WITHOUT_FUSE();
  struct treecase {
    const char *what;
    std::function<void(const std::string &)> make;
    std::string cipher, key;
  };
  const std::vector<treecase> cases = {
      {"the demo's sample tree",
       [](const std::string &source) {
         testutil::run("/bin/cp", {"-R", VAULT_SOURCE_DIR "/demo/sample", source});
         chmod((source + "/docs/letter.txt").c_str(), 0444);
         struct timespec times[2] = {{1600000000, 0}, {1500000000, 0}};
         utimensat(AT_FDCWD, (source + "/data/table.csv").c_str(), times, 0);
         testutil::makedirs(source + "/empty-dir");
       },
       kAes, kAesKey},
      {"a generated tree of 3000 files, block size 260",
       [](const std::string &source) { maketree(source, 3000, 7); }, kTestcipher260,
       kTestKey},
  };
  for (const treecase &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    writefile(s.sub("key"), c.key);
    c.make(s.sub("source"));
    pack(c.cipher, s.sub("key"), s.sub("source"), s.sub("crypted"));
    testutil::makedirs(s.sub("restored"));
    // The mount shows the tree the manifest records, as a restore makes it.
    RunResult restored = testutil::run(
        kUnvault, {c.cipher, s.sub("key"), "3", s.sub("crypted"), s.sub("restored")});
    ASSERT_EQ(restored.status, 0) << restored.output;
    agecrypted(s.sub("crypted"));
    std::vector<std::string> before = cryptedstatus(s.sub("crypted"));
    // The crypted directory's access time, set long past so that a listing
    // would move it (relatime too): vaultmount's listing leaves it.
    const struct timespec old = {981173106, 123456789};
    struct timespec times[2] = {old, {0, UTIME_OMIT}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, s.sub("crypted").c_str(), times, 0));
    testutil::makedirs(s.sub("mnt"));
    {
      Mount m(c.cipher, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
      ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
      RunResult diff = testutil::run("/usr/bin/diff", {"-r", s.sub("source"), s.sub("mnt")});
      EXPECT_EQ(diff.status, 0) << diff.output << diff.errors;
      std::vector<shown> want = describe(s.sub("restored"));
      std::vector<shown> got = describe(s.sub("mnt"));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(got[i].path, want[i].path);
        EXPECT_EQ(got[i].directory, want[i].directory);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].ownerwrite, want[i].ownerwrite);
        EXPECT_EQ(got[i].written, want[i].written);
        // Listing a restored directory moves its access time again.
        if (!want[i].directory) {
          EXPECT_EQ(got[i].accessed, want[i].accessed);
        }
      }
    }
    struct stat crypted;
    ASSERT_EQ(0, stat(s.sub("crypted").c_str(), &crypted));
    EXPECT_EQ(old.tv_sec, crypted.st_atim.tv_sec);
    EXPECT_EQ(old.tv_nsec, crypted.st_atim.tv_nsec);
    EXPECT_EQ(cryptedstatus(s.sub("crypted")), before);
    EXPECT_FALSE(mounted(s.sub("mnt")));
  }
}

// Reads at chosen and random offsets of a large file, against the source:
// the start, the middle, across a block, a chunk and a cached piece, the
// last bytes, at and past the end. Block size 260 shares blocks between
// chunks; aes's 16 does not.
TEST(VaultmountRead, RangesMatchTheSource) {
  SKIP_WITHOUT_FUSE();
  for (const auto &[cipher, key] : {std::pair<std::string, std::string>{kTestcipher260, kTestKey},
                                    {kAes, kAesKey}}) {
    SCOPED_TRACE(cipher);
    ScratchDir s;
    writefile(s.sub("key"), key);
    testutil::makedirs(s.sub("source"));
    const std::string data = [] {
      std::mt19937 random(3);
      std::string bytes(3 * 1024 * 1024 + 1237, '\0');
      for (char &c : bytes) c = (char)(random() & 0xff);
      return bytes;
    }();
    writefile(s.sub("source/large.bin"), data);
    pack(cipher, s.sub("key"), s.sub("source"), s.sub("crypted"));
    testutil::makedirs(s.sub("mnt"));
    Mount m(cipher, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
    ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
    int fd = open(s.sub("mnt/large.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const long long size = (long long)data.size();
    std::vector<std::pair<long long, size_t>> ranges = {
        {0, 1},           {0, 100},          {size / 2, 5000},   {259, 2},
        {260 * 31 - 3, 7}, {4095, 2},        {65535, 3},         {65536 - 1000, 70000},
        {size - 1, 1},    {size - 300, 300}, {size - 10, 100},   {size, 10},
        {size + 5000, 10}};
    std::mt19937 random(11);
    for (int i = 0; i < 200; i++) {
      ranges.push_back({(long long)(random() % (size + 1000)), (size_t)(random() % 200000)});
    }
    for (const auto &[offset, length] : ranges) {
      std::string got(length, '\0');
      ssize_t n = pread(fd, &got[0], length, offset);
      long long expected = std::max(0LL, std::min((long long)length, size - offset));
      ASSERT_EQ(n, expected) << "offset " << offset << " length " << length;
      got.resize((size_t)n);
      if (n > 0) {
        EXPECT_TRUE(got == data.substr((size_t)offset, (size_t)n))
            << "offset " << offset << " length " << length;
      }
    }
    close(fd);
  }
}

// An entry shorter than its header says reads the bytes its whole blocks
// hold, then fails with EIO, both going on from there and at any offset
// beyond; the bytes of a block cut short never come back. An entry whose
// data area ends inside its last block, but after its recorded size,
// reads whole.
TEST(VaultmountRead, TruncatedEntryReadsWhatItHasThenFails) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), "any\n");
  testutil::makedirs(s.sub("crypted"));
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + i % 23);
  const size_t kept = 5007;  // 312 whole blocks of 16 and 15 bytes
  writefile(s.sub("crypted/.short"),
            identityvault::make("short.bin", data).substr(0, identityvault::HEADER + kept));
  writefile(s.sub("crypted/.tail"),
            identityvault::make("tail.bin", data.substr(0, 10))
                .substr(0, identityvault::HEADER + 10));
  testutil::makedirs(s.sub("mnt"));
  Mount m(kIdentity, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
  ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;

  struct stat st;
  ASSERT_EQ(0, stat(s.sub("mnt/short.bin").c_str(), &st));
  EXPECT_EQ(st.st_size, 10000);  // the recorded size
  int error = 0;
  std::string got = readall(s.sub("mnt/short.bin"), &error);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(got.size(), 312u * 16u);
  EXPECT_TRUE(got == data.substr(0, got.size()));

  int fd = open(s.sub("mnt/short.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[100];
  for (off_t offset : {(off_t)(312 * 16), (off_t)5006, (off_t)8000, (off_t)9999}) {
    errno = 0;
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, offset), -1) << offset;
    EXPECT_EQ(errno, EIO) << offset;
  }
  // A range that begins in what it has gives that much.
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 312 * 16 - 40), 40);
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 20000), 0);
  close(fd);

  EXPECT_EQ(readall(s.sub("mnt/tail.bin"), &error), data.substr(0, 10));
  EXPECT_EQ(error, 0);
}

// The kernel keeps the pages of a whole entry, and a small one is handed
// over whole when first opened. Once the entry is cut short (changed under
// the mount), the next open reads it straight through again: the bytes its
// whole blocks still hold, then EIO, never a cached byte beyond them. A
// file read through the pages and one handed over at open, each read once
// whole before the cut.
TEST(VaultmountRead, CachedPagesNeverOutliveACutEntry) {
  SKIP_WITHOUT_FUSE();
  struct cutcase {
    const char *what;
    size_t size;
    size_t kept;  // data-area bytes left: whole blocks of 16, and 7 more
  };
  const std::vector<cutcase> cases = {
      {"a small file, handed over at open", 10000, 5007},
      {"a large file, read in pages", 600000, 300007},
  };
  for (const cutcase &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    writefile(s.sub("key"), "any\n");
    testutil::makedirs(s.sub("crypted"));
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + (i * 7 + i / 4096) % 23);
    const std::string entry = identityvault::make("file.bin", data);
    writefile(s.sub("crypted/.f"), entry);
    testutil::makedirs(s.sub("mnt"));
    Mount m(kIdentity, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
    ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
    int error = 0;
    EXPECT_TRUE(readall(s.sub("mnt/file.bin"), &error) == data);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(0, truncate(s.sub("crypted/.f").c_str(),
                          (off_t)(identityvault::HEADER + c.kept)));
    const size_t whole = c.kept / 16 * 16;
    for (int pass = 0; pass < 2; pass++) {
      SCOPED_TRACE(pass);
      std::string got = readall(s.sub("mnt/file.bin"), &error);
      EXPECT_EQ(error, EIO);
      EXPECT_EQ(got.size(), whole);
      EXPECT_TRUE(got == data.substr(0, got.size()));
      int fd = open(s.sub("mnt/file.bin").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      char buffer[64];
      errno = 0;
      EXPECT_EQ(pread(fd, buffer, sizeof buffer, (off_t)whole), -1);
      EXPECT_EQ(errno, EIO);
      errno = 0;
      EXPECT_EQ(pread(fd, buffer, sizeof buffer, (off_t)c.size - 10), -1);
      EXPECT_EQ(errno, EIO);
      close(fd);
    }
    struct stat st;
    ASSERT_EQ(0, stat(s.sub("mnt/file.bin").c_str(), &st));
    EXPECT_EQ(st.st_size, (off_t)c.size);  // the recorded size, still
  }
}

// A vault made to attack whoever mounts it: links and special files in the
// crypted directory, paths that climb out or start at a root, empty paths,
// control characters in a name, two entries of one path, a file where a
// directory must be. None of them appears; of two entries of one path the
// first listed is shown. An entry swapped for a link after the mount is
// not followed.
TEST(VaultmountHostile, ShowsNoneOfTheAttacks) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), "any\n");
  const std::string c = s.sub("crypted");
  testutil::makedirs(c);
  testutil::makedirs(s.sub("outside"));
  writefile(s.sub("outside/.secret"), identityvault::make("secret.txt", "outside the vault"));
  writefile(c + "/.ok", identityvault::make("ok.txt", "fine"));
  writefile(c + "/.other", identityvault::make("other.txt", "another entry"));
  writefile(c + "/.nested", identityvault::make("a\\.\\b\\\\c.txt", "nested"));
  ASSERT_EQ(0, symlink(s.sub("outside/.secret").c_str(), (c + "/.link").c_str()));
  ASSERT_EQ(0, mkfifo((c + "/.fifo").c_str(), 0600));
  testutil::makedirs(c + "/.subdir");
  writefile(c + "/.subdir/.inside", identityvault::make("inside.txt", "below"));
  const std::vector<std::string> attacks = {
      "..\\escape.txt", "a\\..\\..\\up.txt", "\\rooted.txt", "/rooted2.txt", "C:drive.txt",
      "",               ".",                 ".\\.\\",       "ctrl\x01name.txt",
      "esc\x1b[2Jname.txt", "del\x7fname.txt", std::string(259, 'n')};
  for (size_t i = 0; i < attacks.size(); i++) {
    writefile(c + "/.attack" + std::to_string(i), identityvault::make(attacks[i], "bad"));
  }
  writefile(c + "/.dupA", identityvault::make("dup.txt", "first"));
  writefile(c + "/.dupB", identityvault::make("dup.txt", "second"));
  writefile(c + "/.fileA", identityvault::make("clash", "a file"));
  writefile(c + "/.fileB", identityvault::make("clash\\below.txt", "under a file"));
  // Which of each pair comes first is the directory's own order.
  std::vector<std::string> order;
  DIR *dir = opendir(c.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent *e = readdir(dir)) order.push_back(e->d_name);
  closedir(dir);
  auto before = [&](const std::string &x, const std::string &y) {
    return std::find(order.begin(), order.end(), x) < std::find(order.begin(), order.end(), y);
  };

  testutil::makedirs(s.sub("mnt"));
  Mount m(kIdentity, s.sub("key"), c, s.sub("mnt"));
  ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
  std::vector<std::string> want = {"a/", "a/b/", "a/b/c.txt", "dup.txt", "ok.txt",
                                   "other.txt"};
  want.push_back(before(".fileA", ".fileB") ? "clash" : "clash/");
  if (!before(".fileA", ".fileB")) want.push_back("clash/below.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testutil::listtree(s.sub("mnt")), want);
  int error = 0;
  EXPECT_EQ(readall(s.sub("mnt/dup.txt"), &error), before(".dupA", ".dupB") ? "first" : "second");
  EXPECT_EQ(readall(s.sub("mnt/a/b/c.txt"), &error), "nested");
  for (const char *missing : {"escape.txt", "up.txt", "rooted.txt", "secret.txt", "inside.txt"}) {
    struct stat st;
    EXPECT_NE(0, lstat(s.sub(std::string("mnt/") + missing).c_str(), &st)) << missing;
  }
  // The entry of ok.txt becomes a link to another entry: the mount opens
  // entries without following links.
  ASSERT_EQ(0, rename((c + "/.ok").c_str(), (c + "/.ok-moved").c_str()));
  ASSERT_EQ(0, symlink((c + "/.other").c_str(), (c + "/.ok").c_str()));
  std::string got = readall(s.sub("mnt/ok.txt"), &error);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(got, "");
  // What was left out is counted, never printed.
  EXPECT_NE(m.result().errors.find("vaultmount: "), std::string::npos) << m.result().errors;
  EXPECT_EQ(m.result().errors.find("escape"), std::string::npos);
}

// Every call that would change something fails with EROFS, and the
// crypted directory stays as it was.
TEST(VaultmountReadOnly, EveryChangeFailsWithErofs) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), "any\n");
  testutil::makedirs(s.sub("crypted"));
  writefile(s.sub("crypted/.f"), identityvault::make("file.txt", "contents"));
  writefile(s.sub("crypted/.d"), identityvault::make("dir", "", FILE_DIRECTORY));
  agecrypted(s.sub("crypted"));
  std::vector<std::string> before = cryptedstatus(s.sub("crypted"));
  testutil::makedirs(s.sub("mnt"));
  {
    Mount m(kIdentity, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
    ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
    const std::string f = s.sub("mnt/file.txt");
    const std::string d = s.sub("mnt/dir");
    struct change {
      const char *what;
      std::function<int()> call;
    };
    const std::vector<change> changes = {
        {"open for writing", [&] { return open(f.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return open(f.c_str(), O_RDWR); }},
        {"open to truncate", [&] { return open(f.c_str(), O_RDONLY | O_TRUNC); }},
        {"create", [&] { return open((d + "/new").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return mkdir((d + "/sub").c_str(), 0755); }},
        {"unlink", [&] { return unlink(f.c_str()); }},
        {"rmdir", [&] { return rmdir(d.c_str()); }},
        {"rename", [&] { return rename(f.c_str(), (d + "/moved").c_str()); }},
        {"link", [&] { return link(f.c_str(), (d + "/hard").c_str()); }},
        {"symlink", [&] { return symlink("file.txt", (d + "/soft").c_str()); }},
        {"mknod", [&] { return mknod((d + "/fifo").c_str(), S_IFIFO | 0600, 0); }},
        {"chmod", [&] { return chmod(f.c_str(), 0600); }},
        {"chown", [&] { return chown(f.c_str(), 1, 1); }},
        {"truncate", [&] { return truncate(f.c_str(), 0); }},
        {"utimensat", [&] { return utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }},
        {"setxattr", [&] { return setxattr(f.c_str(), "user.x", "1", 1, 0); }},
        {"removexattr", [&] { return removexattr(f.c_str(), "user.x"); }},
    };
    for (const change &ch : changes) {
      errno = 0;
      int result = ch.call();
      EXPECT_EQ(result, -1) << ch.what;
      EXPECT_EQ(errno, EROFS) << ch.what << ": " << strerror(errno);
      if (result >= 0 && strcmp(ch.what, "mkdir") != 0) close(result);
    }
    int error = 0;
    EXPECT_EQ(readall(f, &error), "contents");
  }
  EXPECT_EQ(cryptedstatus(s.sub("crypted")), before);
}

// Readers side by side, each its own files and ranges, all deciphered by
// the one thread: every byte as in the source.
TEST(VaultmountRead, ConcurrentReadersGetTheirOwnBytes) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), kTestKey);
  maketree(s.sub("source"), 400, 5);
  pack(kTestcipher260, s.sub("key"), s.sub("source"), s.sub("crypted"));
  testutil::makedirs(s.sub("mnt"));
  Mount m(kTestcipher260, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
  ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
  std::vector<std::string> files;
  for (const std::string &p : testutil::listtree(s.sub("source"))) {
    if (p.back() != '/') files.push_back(p);
  }
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&, t] {
      std::mt19937 random(t);
      for (size_t i = (size_t)t; i < files.size(); i += 3) {
        std::string want = testutil::readfile(s.sub("source/" + files[i]));
        int fd = open(s.sub("mnt/" + files[i]).c_str(), O_RDONLY);
        if (fd < 0) {
          wrong++;
          continue;
        }
        off_t offset = want.empty() ? 0 : (off_t)(random() % want.size());
        std::string got(want.size(), '\0');
        ssize_t n = pread(fd, &got[0], got.size(), offset);
        if (n != (ssize_t)(want.size() - offset) ||
            got.compare(0, (size_t)n, want, (size_t)offset, (size_t)n) != 0) {
          wrong++;
        }
        n = pread(fd, &got[0], got.size(), 0);
        if (n != (ssize_t)want.size() || got != want) wrong++;
        close(fd);
        done++;
      }
    });
  }
  for (std::thread &r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(done.load(), (int)files.size());
}

// -f: the mount ends with SIGINT or SIGTERM, unmounted, status 0.
TEST(VaultmountForeground, SignalUnmountsCleanly) {
  SKIP_WITHOUT_FUSE();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ScratchDir s;
    writefile(s.sub("key"), "any\n");
    testutil::makedirs(s.sub("crypted"));
    writefile(s.sub("crypted/.f"), identityvault::make("file.txt", "contents"));
    testutil::makedirs(s.sub("mnt"));
    Foreground f;
    startforeground(&f, {kIdentity, s.sub("key"), "1", s.sub("crypted"), s.sub("mnt")},
                    s.sub("mnt"));
    ASSERT_TRUE(waitmounted(s.sub("mnt"), true));
    int error = 0;
    EXPECT_EQ(readall(s.sub("mnt/file.txt"), &error), "contents");
    ASSERT_EQ(0, kill(f.pid, sig));
    EXPECT_EQ(f.wait(), 0);
    EXPECT_FALSE(mounted(s.sub("mnt")));
  }
}

// A reader keeps its file open across the unmount: a plain unmount is
// refused while it reads, a lazy one detaches the mount at once, the
// reader reads on to the end, and the program ends when it lets go.
TEST(VaultmountForeground, UnmountWhileAReaderIsOpen) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), kTestKey);
  testutil::makedirs(s.sub("source"));
  std::string data(600000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 1000);
  writefile(s.sub("source/big.bin"), data);
  pack(kTestcipher260, s.sub("key"), s.sub("source"), s.sub("crypted"));
  testutil::makedirs(s.sub("mnt"));
  Foreground f;
  startforeground(&f, {kTestcipher260, s.sub("key"), "3", s.sub("crypted"), s.sub("mnt")},
                  s.sub("mnt"));
  ASSERT_TRUE(waitmounted(s.sub("mnt"), true));
  int fd = open(s.sub("mnt/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got(data.size(), '\0');
  ASSERT_EQ(read(fd, &got[0], 1000), 1000);
  RunResult plain = testutil::run("/bin/sh", {"-c", "fusermount3 -u '" + s.sub("mnt") + "'"});
  EXPECT_NE(plain.status, 0);
  EXPECT_TRUE(mounted(s.sub("mnt")));
  RunResult lazy = testutil::run("/bin/sh", {"-c", "fusermount3 -u -z '" + s.sub("mnt") + "'"});
  EXPECT_EQ(lazy.status, 0) << lazy.errors;
  EXPECT_FALSE(mounted(s.sub("mnt")));
  size_t at = 1000;
  for (ssize_t n; (n = read(fd, &got[at], got.size() - at)) > 0;) at += (size_t)n;
  EXPECT_EQ(at, data.size());
  EXPECT_TRUE(got == data);
  close(fd);
  EXPECT_EQ(f.wait(), 0);
}

// The refusals: the driver's texts and status 1, nothing deciphered is
// status 3 with the restore's closing line, an option FUSE does not know
// is status 2; none of them leaves anything mounted.
TEST(VaultmountRefusal, NothingIsMounted) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), kAesKey);
  writefile(s.sub("other"), "00000000000000000000000000000000000000000000000000000000000000aa\n");
  testutil::makedirs(s.sub("source"));
  writefile(s.sub("source/file.txt"), "contents");
  pack(kAes, s.sub("key"), s.sub("source"), s.sub("crypted"));
  testutil::makedirs(s.sub("mnt"));
  const std::string c = s.sub("crypted"), p = s.sub("mnt");
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::string output;  // the start of standard output
  };
  const std::vector<refusal> cases = {
      {{kAes, s.sub("other"), "3", c, p}, 3,
       "No crypted entry could be deciphered in " + c +
           ": check the cipher, the key and the rounds.\n"},
      {{kAes, s.sub("key"), "11", c, p}, 1, "\nWrong round value 11 was entered\n"},
      {{kAes, s.sub("nokey"), "3", c, p}, 1, "\nWrong key was specified " + s.sub("nokey")},
      {{s.sub("none.dll"), s.sub("key"), "3", c, p}, 1, "\nCan't mount cipher "},
      {{kAes, s.sub("key"), "3", s.sub("nowhere"), p}, 1,
       "\nWrong path to crypted data was entered : " + s.sub("nowhere")},
      {{kAes, s.sub("key"), "3", c, s.sub("nowhere")}, 1, "\nWrong mount point was entered"},
      {{kAes, s.sub("key"), "3", c}, 1, "\nCipher plugin mount utility\n"},
      {{"-o", "no_such_option", kAes, s.sub("key"), "3", c, p}, 2, ""},
  };
  for (const refusal &r : cases) {
    RunResult got = testutil::run(kVaultmount, r.args);
    SCOPED_TRACE(r.args.size() > 1 ? r.args[1] : r.args[0]);
    EXPECT_EQ(got.status, r.status) << got.output << got.errors;
    EXPECT_EQ(got.output.substr(0, r.output.size()), r.output);
    EXPECT_FALSE(mounted(p));
    unmount(p);
  }
  RunResult version = testutil::run(kVaultmount, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "vaultmount " VAULT_VERSION "\n");
}

namespace {

const size_t kPiece = 65536;  // a manifest piece of an entry file's stored bytes

// The stored name of the entry of relative ('/' between components) in a
// vault packed with the identity plug-in, whose headers are stored plain.
std::string storedname(const std::string &crypted, const std::string &relative) {
  std::string recorded = relative;
  std::replace(recorded.begin(), recorded.end(), '/', '\\');
  DIR *dir = opendir(crypted.c_str());
  std::string found;
  while (dir != nullptr && found.empty()) {
    dirent *e = readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] != '.' || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
      continue;
    }
    std::string head = testutil::readfile(crypted + "/" + e->d_name).substr(0, 260);
    if (strcmp(head.c_str(), recorded.c_str()) == 0) found = e->d_name;
  }
  if (dir != nullptr) closedir(dir);
  EXPECT_FALSE(found.empty()) << relative;
  return found;
}

void flipbyte(const std::string &path, size_t offset) {
  std::string bytes = testutil::readfile(path);
  ASSERT_LT(offset, bytes.size()) << path;
  bytes[offset] ^= 0x20;
  writefile(path, bytes);
}

// pread of the range: its bytes, or "" with *error set.
std::string readrange(const std::string &path, size_t offset, size_t length, int *error,
                      bool random = false) {
  *error = 0;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = errno;
    return "";
  }
  // No read-ahead: the kernel asks for the pages of the range alone.
  if (random) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  std::string got(length, '\0');
  ssize_t n = pread(fd, &got[0], length, (off_t)offset);
  if (n < 0) {
    *error = errno;
    got.clear();
  } else {
    got.resize((size_t)n);
  }
  close(fd);
  return got;
}

std::string bytesof(unsigned seed, size_t size) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = (char)(random() & 0xff);
  return bytes;
}

}  // namespace

// A vault packed by vaultpack (a few hundred files and one of 25 pieces),
// tampered with in each way below on a fresh copy, then mounted: a piece
// that does not match reads as EIO while the other ranges and files read as
// packed, an entry that is not exactly the one listed (changed header,
// other size, swapped, added, replaced) is not shown, and a manifest that
// does not open is said on stderr and the mount goes on unverified; one of
// another vault of the same key is refused. --no-manifest mounts as
// without one.
TEST(VaultmountSealed, TamperedEntriesReadAsEioOrAreNotShown) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), "any\n");
  writefile(s.sub("otherkey"), "another\n");
  maketree(s.sub("source"), 300, 17);
  const std::string big = bytesof(23, 24 * kPiece + 5000);
  testutil::makedirs(s.sub("source/big"));
  writefile(s.sub("source/big/big.bin"), big);
  testutil::makedirs(s.sub("source/keep"));
  writefile(s.sub("source/keep/small.txt"), "a small file of its own");
  writefile(s.sub("source/keep/other.txt"), "another small file, somewhat longer");
  pack(kIdentity, s.sub("key"), s.sub("source"), s.sub("packed"));
  // Another vault of the same key, and this one's tree under another key.
  testutil::makedirs(s.sub("stranger"));
  writefile(s.sub("stranger/stranger.txt"), "from another vault");
  pack(kIdentity, s.sub("key"), s.sub("stranger"), s.sub("strangerpacked"));
  pack(kIdentity, s.sub("otherkey"), s.sub("source"), s.sub("otherkeypacked"));
  const std::string packed = s.sub("packed");
  const std::string bigentry = storedname(packed, "big/big.bin");
  const std::string smallentry = storedname(packed, "keep/small.txt");
  const std::string otherentry = storedname(packed, "keep/other.txt");
  const std::string strangerentry = storedname(s.sub("strangerpacked"), "stranger.txt");
  const size_t header = identityvault::HEADER;
  const std::vector<std::string> everything = testutil::listtree(s.sub("source"));

  struct tampercase {
    const char *what;
    std::function<void(const std::string &crypted)> tamper;
    std::vector<std::string> options;
    int status;                          // vaultmount's exit status
    std::string errors;                  // a line standard error holds ("" none)
    std::vector<std::string> notshown;   // source paths the mount leaves out
    std::vector<std::string> extra;      // paths shown beyond the source's
    // Ranges of big.bin: offset, length, and whether the read fails with EIO.
    std::vector<std::tuple<size_t, size_t, bool>> ranges;
    bool bigwhole;                       // big.bin reads whole as packed
  };
  // A byte of big.bin's data in its stored piece 10, and one in its last.
  const size_t middle = 10 * kPiece + 100;
  const size_t last = header + big.size() - 5;
  const std::vector<std::tuple<size_t, size_t, bool>> middlebad = {
      {0, kPiece, false},            {10 * kPiece - header + 50, 100, true},
      {5 * kPiece, 2 * kPiece, false}, {20 * kPiece, kPiece, false},
      {big.size() - 300, 300, false}};
  const std::string sealwarning = "vaultmount: vault.manifest does not open with this key";
  const std::vector<tampercase> cases = {
      {"untouched", [](const std::string &) {}, {}, 0, "", {}, {}, {}, true},
      {"a byte of big.bin's data flipped in piece 10",
       [&](const std::string &c) { flipbyte(c + "/" + bigentry, middle); }, {}, 0, "", {}, {},
       middlebad, false},
      {"a byte of big.bin's last piece flipped",
       [&](const std::string &c) { flipbyte(c + "/" + bigentry, last); }, {}, 0, "", {}, {},
       {{0, 3 * kPiece, false}, {big.size() - 100, 100, true}, {big.size() - 3, 1, true}},
       false},
      {"a byte of small.txt's recorded path flipped",
       [&](const std::string &c) { flipbyte(c + "/" + smallentry, 2); }, {}, 0,
       "1 not as listed", {"keep/small.txt"}, {}, {}, true},
      {"a byte of big.bin's recorded size flipped",
       [&](const std::string &c) { flipbyte(c + "/" + bigentry, identityvault::NAMEBLOCK + 13); },
       {}, 0, "1 not as listed", {"big/big.bin"}, {}, {}, true},
      {"small.txt's entry removed",
       [&](const std::string &c) { unlink((c + "/" + smallentry).c_str()); }, {}, 0,
       "1 listed entries are missing", {"keep/small.txt"}, {}, {}, true},
      {"small.txt's entry one byte longer",
       [&](const std::string &c) {
         writefile(c + "/" + smallentry, testutil::readfile(c + "/" + smallentry) + "x");
       },
       {}, 0, "1 not as listed", {"keep/small.txt"}, {}, {}, true},
      {"the stored names of small.txt and other.txt swapped",
       [&](const std::string &c) {
         rename((c + "/" + smallentry).c_str(), (c + "/.swap").c_str());
         rename((c + "/" + otherentry).c_str(), (c + "/" + smallentry).c_str());
         rename((c + "/.swap").c_str(), (c + "/" + otherentry).c_str());
       },
       {}, 0, "2 not as listed", {"keep/small.txt", "keep/other.txt"}, {}, {}, true},
      {"an entry of another vault of the same key added",
       [&](const std::string &c) {
         writefile(c + "/.added",
                   testutil::readfile(s.sub("strangerpacked/" + strangerentry)));
       },
       {}, 0, "1 entries not listed", {}, {}, {}, true},
      {"small.txt's entry replaced by another vault's of the same stored name",
       [&](const std::string &c) {
         writefile(c + "/" + smallentry,
                   testutil::readfile(s.sub("strangerpacked/" + strangerentry)));
       },
       {}, 0, "1 not as listed", {"keep/small.txt"}, {}, {}, true},
      {"the manifest replaced by another vault's of the same key",
       [&](const std::string &c) {
         writefile(c + "/vault.manifest",
                   testutil::readfile(s.sub("strangerpacked/vault.manifest")));
       },
       {}, 4, "vault.manifest matches none of the entries", {}, {}, {}, true},
      {"the manifest replaced by the same tree's under another key, a data byte flipped",
       [&](const std::string &c) {
         writefile(c + "/vault.manifest",
                   testutil::readfile(s.sub("otherkeypacked/vault.manifest")));
         flipbyte(c + "/" + bigentry, middle);
       },
       {}, 0, sealwarning, {}, {}, {}, false},
      {"a byte of the manifest's body flipped",
       [&](const std::string &c) { flipbyte(c + "/vault.manifest", 40); }, {}, 0, sealwarning,
       {}, {}, {}, true},
      {"the manifest cut short, an entry of another vault added",
       [&](const std::string &c) {
         std::string m = testutil::readfile(c + "/vault.manifest");
         writefile(c + "/vault.manifest", m.substr(0, m.size() - 20));
         writefile(c + "/.added",
                   testutil::readfile(s.sub("strangerpacked/" + strangerentry)));
       },
       {}, 0, sealwarning, {}, {"stranger.txt"}, {}, true},
      {"--no-manifest: a data byte flipped, an entry of another vault added",
       [&](const std::string &c) {
         flipbyte(c + "/" + bigentry, middle);
         writefile(c + "/.added",
                   testutil::readfile(s.sub("strangerpacked/" + strangerentry)));
       },
       {"--no-manifest"}, 0, "", {}, {"stranger.txt"}, {}, false},
  };
  for (size_t n = 0; n < cases.size(); n++) {
    const tampercase &c = cases[n];
    SCOPED_TRACE(c.what);
    const std::string crypted = s.sub("case" + std::to_string(n));
    const std::string point = s.sub("mnt" + std::to_string(n));
    ASSERT_EQ(testutil::run("/bin/cp", {"-a", packed, crypted}).status, 0);
    c.tamper(crypted);
    testutil::makedirs(point);
    Mount m(kIdentity, s.sub("key"), crypted, point, c.options);
    EXPECT_EQ(m.result().status, c.status) << m.result().output << m.result().errors;
    if (c.errors.empty()) {
      EXPECT_EQ(m.result().errors, "");
    } else {
      EXPECT_NE(m.result().errors.find(c.errors), std::string::npos) << m.result().errors;
      // One line for the manifest, whatever else is said.
      EXPECT_LE(std::count(m.result().errors.begin(), m.result().errors.end(), '\n'), 1)
          << m.result().errors;
    }
    if (c.status != 0) {
      EXPECT_FALSE(mounted(point));
      continue;
    }
    ASSERT_TRUE(m.ok());
    std::vector<std::string> want;
    for (const std::string &p : everything) {
      if (std::find(c.notshown.begin(), c.notshown.end(), p) == c.notshown.end()) {
        want.push_back(p);
      }
    }
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(testutil::listtree(point), want);
    // Every file shown but big.bin reads as packed.
    for (const std::string &p : want) {
      if (p.back() == '/' || p == "big/big.bin" || p == "stranger.txt") continue;
      int error = 0;
      std::string got = readall(point + "/" + p, &error);
      EXPECT_EQ(error, 0) << p;
      EXPECT_TRUE(got == testutil::readfile(s.sub("source/" + p))) << p;
    }
    if (std::find(want.begin(), want.end(), "big/big.bin") == want.end()) continue;
    for (const auto &[offset, length, fails] : c.ranges) {
      int error = 0;
      std::string got = readrange(point + "/big/big.bin", offset, length, &error);
      if (fails) {
        EXPECT_EQ(error, EIO) << "offset " << offset;
      } else {
        EXPECT_EQ(error, 0) << "offset " << offset;
        EXPECT_TRUE(got == big.substr(offset, length)) << "offset " << offset;
      }
    }
    int error = 0;
    std::string got = readall(point + "/big/big.bin", &error);
    if (c.bigwhole) {
      EXPECT_EQ(error, 0);
      EXPECT_TRUE(got == big);
    } else if (c.ranges.empty()) {
      // Unverified: the flipped byte is read as it is stored.
      EXPECT_EQ(error, 0);
      ASSERT_EQ(got.size(), big.size());
      EXPECT_NE(got, big);
      EXPECT_EQ(got.compare(0, middle - header, big, 0, middle - header), 0);
    } else {
      // Checked: the bytes before the piece that fails, then EIO, never a
      // wrong byte.
      EXPECT_EQ(error, EIO);
      EXPECT_LT(got.size(), big.size());
      EXPECT_TRUE(got == big.substr(0, got.size()));
    }
  }
}

// A read in the middle of a file of many pieces checks the pieces it
// covers and no others: with every other stored piece spoilt, a read of the
// pages that lie in pieces 8 to 10 gives the packed bytes, and one that
// reaches a page into a spoilt piece fails.
TEST(VaultmountSealed, ARangedReadChecksOnlyThePiecesItCovers) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), "any\n");
  testutil::makedirs(s.sub("source"));
  const std::string data = bytesof(29, 20 * kPiece + 777);
  writefile(s.sub("source/large.bin"), data);
  pack(kIdentity, s.sub("key"), s.sub("source"), s.sub("crypted"));
  const std::string entry = s.sub("crypted/" + storedname(s.sub("crypted"), "large.bin"));
  std::string stored = testutil::readfile(entry);
  for (size_t piece = 1; piece * kPiece < stored.size(); piece++) {
    if (piece < 8 || piece > 10) stored[piece * kPiece + 7] ^= 1;
  }
  writefile(entry, stored);
  testutil::makedirs(s.sub("mnt"));
  Mount m(kIdentity, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
  ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
  const std::string file = s.sub("mnt/large.bin");
  // Stored piece 8 begins at data byte 8 * kPiece - 304 (the identity
  // plug-in's header): the pages from
  // 8 * kPiece on lie in pieces 8 to 10 up to 11 * kPiece - 304.
  // A read whose first page is good but a later one is not gives the good
  // pages and stops (the kernel reads the pages one by one after the
  // failed request); one whose first page is bad fails with EIO.
  enum { WHOLE, STOPS, FAILS };
  struct rangecase {
    size_t offset, length;
    int outcome;
    size_t good;  // STOPS: the bytes given, at most
  };
  const std::vector<rangecase> ranges = {
      {8 * kPiece, 2 * kPiece, WHOLE, 0},
      {9 * kPiece + 1000, 3000, WHOLE, 0},
      {10 * kPiece, kPiece, STOPS, kPiece - 4096},  // its last page reaches piece 11
      {10 * kPiece, kPiece - 4096, WHOLE, 0},
      {8 * kPiece - 4096, 100, FAILS, 0},             // a page in piece 7
      {11 * kPiece - 4096, 10, FAILS, 0},
      {0, 100, WHOLE, 0},                              // piece 0 is whole too
      {15 * kPiece, 100, FAILS, 0},
  };
  for (const rangecase &r : ranges) {
    SCOPED_TRACE("offset " + std::to_string(r.offset));
    int error = 0;
    std::string got = readrange(file, r.offset, r.length, &error, true);
    if (r.outcome == FAILS) {
      EXPECT_EQ(error, EIO);
    } else if (r.outcome == WHOLE) {
      EXPECT_EQ(error, 0);
      EXPECT_TRUE(got == data.substr(r.offset, r.length));
    } else {
      // EIO at once, or the good pages alone: never a byte of piece 11.
      EXPECT_TRUE(error == EIO || (error == 0 && got.size() <= r.good)) << got.size();
      EXPECT_TRUE(got == data.substr(r.offset, got.size()));
    }
  }
  // The entry file grown under the mount is no longer the one listed:
  // opening it fails, the bytes read before notwithstanding.
  writefile(entry, stored + "x");
  int error = 0;
  EXPECT_EQ(readrange(file, 8 * kPiece, 100, &error, true), "");
  EXPECT_EQ(error, EIO);
}

// Reads of one open file made at once, each running on into the ranges the
// mount reads ahead: with two stored pieces spoilt, eight threads sweep a
// file of many pieces through one descriptor, from different offsets, in
// reads of no page's size. No read ever gives a byte that is not the
// packed one; a read whose pages lie in good pieces only gives all it
// asked, and one whose first page lies in a spoilt piece fails with EIO.
TEST(VaultmountSealed, ReadsOfOneFileAtOnceAreEachChecked) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  writefile(s.sub("key"), "any\n");
  testutil::makedirs(s.sub("source"));
  const std::string data = bytesof(31, 40 * kPiece + 1234);
  writefile(s.sub("source/large.bin"), data);
  pack(kIdentity, s.sub("key"), s.sub("source"), s.sub("crypted"));
  const std::string entry = s.sub("crypted/" + storedname(s.sub("crypted"), "large.bin"));
  const size_t header = identityvault::HEADER;
  const std::set<size_t> spoilt = {13, 27};
  for (size_t piece : spoilt) flipbyte(entry, piece * kPiece + 4000);
  testutil::makedirs(s.sub("mnt"));
  Mount m(kIdentity, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
  ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
  // Whether the stored bytes of the data's pages from .. to - 1 (whole
  // pages of 4096) lie in good pieces only.
  auto good = [&](size_t from, size_t to) {
    const size_t first = header + from / 4096 * 4096;
    size_t last = header + (to + 4095) / 4096 * 4096;
    if (last > header + data.size()) last = header + data.size();
    for (size_t piece = first / kPiece; piece <= (last - 1) / kPiece; piece++)
      if (spoilt.count(piece) != 0) return false;
    return true;
  };
  int fd = open(s.sub("mnt/large.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::atomic<int> wrongbytes{0}, shortreads{0}, noteio{0}, failed{0}, given{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&, t] {
      const size_t step = 100000;
      std::string got(step, '\0');
      for (size_t at = (size_t)t * 13001; at < data.size(); at += step) {
        const size_t want = std::min(step, data.size() - at);
        ssize_t n = pread(fd, &got[0], want, (off_t)at);
        if (n < 0) {
          failed++;
          if (errno != EIO || good(at, at + want)) noteio++;
          continue;
        }
        given++;
        if (got.compare(0, (size_t)n, data, at, (size_t)n) != 0) wrongbytes++;
        if (!good(at, at + 1)) noteio++;
        if ((size_t)n != want && good(at, at + want)) shortreads++;
      }
    });
  }
  for (std::thread &r : readers) r.join();
  close(fd);
  EXPECT_EQ(wrongbytes.load(), 0);
  EXPECT_EQ(shortreads.load(), 0);
  EXPECT_EQ(noteio.load(), 0);
  // Both outcomes were seen.
  EXPECT_GT(failed.load(), 0);
  EXPECT_GT(given.load(), 0);
  // Descriptors closed as soon as their read is answered, while the mount
  // may still be reading on behind it: the mount goes on, and every read
  // gives the packed bytes.
  int wrong = 0;
  std::string got(131072, '\0');
  for (int n = 0; n < 200; n++) {
    const size_t at = (size_t)(n % 5) * got.size();  // pieces 0 to 10
    int one = open(s.sub("mnt/large.bin").c_str(), O_RDONLY);
    if (one < 0) {
      wrong++;
      continue;
    }
    // The pages read before are let go: each read goes to the mount.
    posix_fadvise(one, 0, 0, POSIX_FADV_DONTNEED);
    if (pread(one, &got[0], got.size(), (off_t)at) != (ssize_t)got.size() ||
        got.compare(0, got.size(), data, at, got.size()) != 0)
      wrong++;
    close(one);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(mounted(s.sub("mnt")));
}

// Every path below root, relative, sorted, directories with a trailing
// '/': read with lstat, so that no link is followed.
static void walk(const std::string &root, const std::string &relative,
                 std::vector<std::string> *out) {
  DIR *dir = opendir((root + "/" + relative).c_str());
  ASSERT_NE(dir, nullptr) << relative;
  while (dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = relative.empty() ? e->d_name : relative + "/" + e->d_name;
    struct stat st;
    EXPECT_EQ(0, lstat((root + "/" + path).c_str(), &st)) << path;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(path + "/");
      walk(root, path, out);
    } else {
      out->push_back(path);
    }
  }
  closedir(dir);
}

// A vault whose manifest records the tree as items, mounted: every path of
// the tree and no other (no stand-in, no index, no part's entry), each with
// the kind, mode, exact times and owner the item records; links read back
// their targets and are never followed; the hard link is the file's own
// inode; the file in three parts reads as one, across its part boundaries
// and at random offsets, and a spoilt piece of one part still reads as EIO.
TEST(VaultmountItems, ShowsTheTreeTheManifestRecords) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  const char key[] = "0123456789abcdef0123456789abcdef\n";
  writefile(s.sub("key"), key);
  const std::vector<treevault::node> tree = treevault::sampletree();
  treevault::write(s.sub("crypted"), tree, std::string(key, 32));
  // The second piece of big.bin's first part (.t0008: 140000 bytes after a
  // 304-byte header) spoilt: file bytes 65232 .. 130767.
  const std::string firstpart = s.sub("crypted/.t0008");
  std::string stored = testutil::readfile(firstpart);
  ASSERT_EQ(stored.size(), 304u + 140000u);
  stored[kPiece + 500] ^= 1;
  writefile(firstpart, stored);
  testutil::makedirs(s.sub("mnt"));
  Mount m(kIdentity, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
  ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
  // Every entry is some item's: none is left out or missing.
  EXPECT_EQ(m.result().errors, "");
  const std::string root = s.sub("mnt/");

  std::vector<std::string> want;
  for (const treevault::node &n : tree)
    want.push_back(n.path + (n.kind == TREE_DIRECTORY ? "/" : ""));
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  walk(s.sub("mnt"), "", &got);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  struct stat file;
  ASSERT_EQ(0, lstat((root + "docs/a.txt").c_str(), &file));
  for (const treevault::node &n : tree) {
    SCOPED_TRACE(n.path);
    struct stat st;
    ASSERT_EQ(0, lstat((root + n.path).c_str(), &st));
    // A hard link shows the file it names, attributes and all.
    const treevault::node *is = &n;
    if (n.kind == TREE_HARDLINK) {
      for (const treevault::node &f : tree)
        if (f.path == n.target) is = &f;
      EXPECT_EQ(st.st_ino, file.st_ino);
      EXPECT_EQ(st.st_nlink, 2u);
    }
    const mode_t type = is->kind == TREE_DIRECTORY ? S_IFDIR
                        : is->kind == TREE_SYMLINK ? S_IFLNK
                                                   : S_IFREG;
    EXPECT_EQ(st.st_mode & S_IFMT, type);
    EXPECT_EQ(st.st_mode & 07777, is->mode);
    EXPECT_EQ(st.st_mtim.tv_sec, is->mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, (long)is->mtimens);
    EXPECT_EQ(st.st_uid, is->uid);
    EXPECT_EQ(st.st_gid, is->gid);
    if (is->kind == TREE_SYMLINK) {
      char target[4096];
      ssize_t got = readlink((root + n.path).c_str(), target, sizeof target);
      ASSERT_GT(got, 0);
      EXPECT_EQ(std::string(target, (size_t)got), n.target);
    } else if (is->kind == TREE_FILE) {
      EXPECT_EQ(st.st_size, (off_t)is->data.size());
      if (is->parts.empty()) {
        int error = 0;
        EXPECT_TRUE(readall(root + n.path, &error) == is->data);
        EXPECT_EQ(error, 0);
      }
    }
  }
  // Nothing below the mount follows a link: the dangling one stays so, the
  // one to a directory is a link, the absolute one is the stored text.
  struct stat st;
  EXPECT_NE(0, stat((root + "dangling").c_str(), &st));
  EXPECT_EQ(0, stat((root + "dirlink/a.txt").c_str(), &st));

  // big.bin: 0 .. 139999 in the first part (the pages from 61440 to
  // 131071 touch its spoilt piece), 140000 .. 144999 in the second, 145000
  // .. 175000 in the third.
  const std::string &big = tree[7].data;
  ASSERT_EQ(tree[7].path, "big.bin");
  const std::string bigpath = root + "big.bin";
  struct rangecase {
    size_t offset, length;
    bool good;
  };
  std::vector<rangecase> ranges = {
      {0, 61440, true},       {65536, 100, false},     {131072 - 4096, 10, false},
      {139990, 20, true},     {144990, 20, true},      // across each boundary
      {131072, 20000, true},  {139264, 8192, true},    // pages across them
      {174000, 5000, true},   {175001, 10, true},      // the end, past it
  };
  std::mt19937 random(5);
  for (int i = 0; i < 40; i++) {
    size_t offset = 131072 + random() % (175001 - 131072);
    ranges.push_back({offset, 1 + random() % 20000, true});
  }
  for (const rangecase &r : ranges) {
    SCOPED_TRACE("offset " + std::to_string(r.offset) + " length " + std::to_string(r.length));
    int error = 0;
    std::string got = readrange(bigpath, r.offset, r.length, &error, true);
    if (!r.good) {
      EXPECT_EQ(error, EIO);
      continue;
    }
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(got == big.substr(std::min(r.offset, big.size()), r.length)) << got.size();
  }
}

// Unsound items are not shown at all, the sound ones as ever: a link whose
// path climbs out, a file whose mode has bits beyond 07777, a hard link to
// a path outside the tree.
TEST(VaultmountItems, UnsoundItemsAreNotShown) {
  SKIP_WITHOUT_FUSE();
  ScratchDir s;
  const char key[] = "0123456789abcdef0123456789abcdef\n";
  writefile(s.sub("key"), key);
  std::vector<treevault::node> tree = treevault::sampletree();
  std::vector<std::string> want;
  for (const treevault::node &n : tree)
    want.push_back(n.path + (n.kind == TREE_DIRECTORY ? "/" : ""));
  std::sort(want.begin(), want.end());
  treevault::node climb = tree[12];
  ASSERT_EQ(climb.kind, TREE_SYMLINK);
  climb.path = "docs/../../escape";
  treevault::node mode = tree[2];
  mode.path = "odd";
  mode.mode = 010755;
  treevault::node hard = tree.back();
  ASSERT_EQ(hard.kind, TREE_HARDLINK);
  hard.path = "outhard";
  hard.target = "/etc/passwd";
  tree.insert(tree.end(), {climb, mode, hard});
  treevault::write(s.sub("crypted"), tree, std::string(key, 32));
  testutil::makedirs(s.sub("mnt"));
  Mount m(kIdentity, s.sub("key"), s.sub("crypted"), s.sub("mnt"));
  ASSERT_TRUE(m.ok()) << m.result().output << m.result().errors;
  std::vector<std::string> got;
  walk(s.sub("mnt"), "", &got);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(testutil::exists(s.sub("escape")));
}
