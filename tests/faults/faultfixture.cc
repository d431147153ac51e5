/*
 * Backs the fault tests with a disposable vault and with checks on what a run leaves behind. A
 * test fills the source tree, packs it through the external vaultpack program, may then disturb
 * the crypted directory, and restores it through a limiting wrapper around unvault. Fixed times
 * stamped before and after packing let later checks tell restored, untouched and reset files
 * apart. Directory listings keep the file system's own order, which the placement helper relies
 * on. Problems are reported as test failures, except refused mounts, which the caller must query.
 */
#include "tests/faults/faultfixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace faults {

const char kKey[] = "00112233445566778899aabbccddeeff";
const int kRounds = 3;

time_t recordedtime() { return testutil::localtimeof(2003, 4, 5, 6, 7, 8); }
time_t entrytime() { return testutil::localtimeof(2005, 6, 7, 8, 9, 10); }
time_t resettime() { return testutil::localtimeof(1980, 1, 1, 0, 0, 0); }

std::string plugin(const std::string &name) {
  return std::string(VAULT_PLUGIN_DIR) + "/" + name + ".dll";
}

std::string unvaultpath() { return std::string(VAULT_BIN_DIR) + "/unvault"; }

std::string usage() { return testutil::unvaultusage("unvault"); }

// A linear congruential generator whose unsigned arithmetic wraps, so the same count and seed give
// the same bytes again. Bytes come from bits 16 to 23 because the lowest bits of such a generator
// repeat after very few steps.
std::string pattern(size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  unsigned x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  return bytes;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Steps past the newline so that it stays with its line: "a\nb" gives "a\n" and "b". Empty
    // text gives no lines.
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

void expectreport(const std::string &output,
                  std::vector<std::string> expected,
                  const std::string &notlast) {
  std::vector<std::string> seen = lines(output);
  // Sorts a copy, since the check of notlast needs the printed order. Comparing sorted lists also
  // counts duplicates: a line printed twice must be expected twice.
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected) << output;
  if (!notlast.empty()) {
    auto at = std::find(seen.begin(), seen.end(), notlast);
    ASSERT_NE(at, seen.end()) << output;
    EXPECT_NE(at + 1, seen.end()) << "nothing was restored after " << notlast;
  }
}

filestate stateof(const std::string &path) {
  filestate s;
  struct stat st;
  // Looks at a symbolic link itself, not its target. When the path cannot be read the defaults
  // remain, so size -1 means absent while 0 means an empty file.
  if (lstat(path.c_str(), &st) != 0) return s;
  s.mode = st.st_mode;
  s.size = st.st_size;
  s.mtime = st.st_mtime;
  return s;
}

void setmtime(const std::string &path, time_t t) {
  struct timespec both[2] = {{t, 0}, {t, 0}};
  EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW))
      << path << ": " << strerror(errno);
}

std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << dir;
    return names;
  }
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

bool isentryname(const std::string &name) { return !name.empty() && name[0] == '.'; }

std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const std::string &name : listing(dir)) {
    files[name] = testutil::readfile(dir + "/" + name);
  }
  return files;
}

std::string largest(const std::string &dir) {
  std::string best;
  // Starts below zero so that an empty file can still be chosen; among equal sizes the first
  // listed wins.
  off_t size = -1;
  for (const std::string &name : listing(dir)) {
    off_t s = stateof(dir + "/" + name).size;
    if (s > size) {
      size = s;
      best = name;
    }
  }
  return best;
}

std::string placenotlast(const std::string &dir, const std::string &name) {
  std::string current = name;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::vector<std::string> names = listing(dir);
    if (names.size() < 2) break;
    if (names.back() != current) return current;
    // Hash-ordered directories place a new name anywhere; ordered ones put
    // a renamed entry first or last: renaming this entry and then another
    // one covers both.
    std::string &victim = attempt % 2 == 0 ? current : names.front();
    std::string renamed = victim + "r";
    EXPECT_EQ(0, rename((dir + "/" + victim).c_str(), (dir + "/" + renamed).c_str()));
    // Being a reference, this updates current on even attempts, so "ab" is followed as "abr". On
    // odd attempts it changes just the local list, which is read afresh next time.
    victim = renamed;
  }
  ADD_FAILURE() << current << " stays last in " << dir;
  return current;
}

vault::vault() {
  testutil::makedirs(source);
  testutil::makedirs(decoded);
  testutil::writefile(key, std::string(kKey) + "\n");
}

void vault::put(const std::string &relative, const std::string &bytes,
                mode_t mode) {
  std::string path = source + "/" + relative;
  testutil::makedirs(std::filesystem::path(path).parent_path().string());
  testutil::writefile(path, bytes);
  // Sets the mode explicitly, so the process's umask has no say in it.
  EXPECT_EQ(0, chmod(path.c_str(), mode));
}

void vault::makedir(const std::string &relative) {
  testutil::makedirs(source + "/" + relative);
}

// A failed assertion leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop there too.
void vault::pack(const std::string &cipherpath) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(source, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    setmtime(it->path().string(), recordedtime());
  }
  testutil::RunResult r =
      testutil::run(std::string(VAULT_BIN_DIR) + "/vaultpack",
                    {cipherpath, key, std::to_string(kRounds), source, crypted});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  for (const std::string &name : listing(crypted)) {
    setmtime(crypted + "/" + name, entrytime());
  }
}

void vault::unseal() {
  ASSERT_EQ(0, unlink((crypted + "/vault.manifest").c_str())) << crypted;
}

testutil::RunResult vault::restore(const std::string &cipherpath,
                                   const std::string &from,
                                   const std::string &to,
                                   const std::string &fsize,
                                   const std::vector<std::string> &env) {
  testutil::RunOptions options;
  options.env = env;
  return testutil::run(LIMITRUN_BIN,
                       {std::to_string(seconds), fsize, unvaultpath(), cipherpath, key,
                        std::to_string(kRounds), from, to},
                       options);
}

std::string vault::printed(const std::string &relative) const {
  return decoded + "\\" + relative;
}

// Turns every backslash into a slash: "d0\f1" becomes d0/f1 under decoded.
std::string vault::hostpath(const std::string &relative) const {
  std::string path = decoded + "/" + relative;
  for (char &c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

mountpoint mountpoint::tmpfs(const std::string &where, const std::string &size) {
  mountpoint m;
  m.where_ = where;
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
    m.error_ = std::string("tmpfs mount refused: ") + strerror(errno);
    return m;
  }
  m.mounted_ = true;
  return m;
}

mountpoint mountpoint::readonlybind(const std::string &from,
                                    const std::string &where) {
  mountpoint m;
  m.where_ = where;
  if (mount(from.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m.error_ = std::string("bind mount refused: ") + strerror(errno);
    return m;
  }
  m.mounted_ = true;
  // Linux ignores the read-only flag on the first bind call, so it takes a second, remounting one.
  // If that is refused the writable bind is undone, after errno has been put into the message.
  if (mount(nullptr, where.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
            nullptr) != 0) {
    m.error_ = std::string("read-only remount refused: ") + strerror(errno);
    umount2(where.c_str(), MNT_DETACH);
    m.mounted_ = false;
  }
  return m;
}

mountpoint::mountpoint(mountpoint &&other) noexcept
    : where_(std::move(other.where_)),
      error_(std::move(other.error_)),
      mounted_(other.mounted_) {
  // Leaves the unmounting to the new object alone; otherwise both destructors would try it.
  other.mounted_ = false;
}

mountpoint::~mountpoint() {
  // A detaching unmount succeeds even while something still uses the mount.
  if (mounted_ && umount2(where_.c_str(), MNT_DETACH) != 0) {
    ADD_FAILURE() << "cannot unmount " << where_ << ": " << strerror(errno);
  }
}

int untilstopped(pid_t pid, int *status) {
  int seen = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < bound) {
    // Polls without blocking so the time bound holds; 0 means no change yet. A child that has
    // ended is reaped here, so its status cannot be waited for again.
    pid_t got = waitpid(pid, &seen, WUNTRACED | WNOHANG);
    if (status != nullptr) *status = seen;
    if (got == pid) return WIFSTOPPED(seen) ? 1 : 0;
    if (got < 0) return 0;
    usleep(1000);
  }
  return -1;
}

}  // namespace faults
