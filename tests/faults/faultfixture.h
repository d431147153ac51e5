// A source tree, its crypted data directory and a decoded data directory in
// one scratch directory, with helpers to pack the tree with the built
// vaultpack, restore it with the built unvault under a time limit (and
// optionally a file-size limit), and look at what the run left behind.
#ifndef TESTS_FAULTS_FAULTFIXTURE_H
#define TESTS_FAULTS_FAULTFIXTURE_H

#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace faults {

// Key text that the keyed test cipher accepts, and the rounds used.
extern const char kKey[];
extern const int kRounds;

// Last-write time given to every source path before packing (so the entries
// record it), and a time given to crypted entries to see whether they are
// touched. Both are local times with an even second.
time_t recordedtime();
time_t entrytime();
// 1 January 1980, 00:00:00 local time: what a reset entry reads.
time_t resettime();

std::string plugin(const std::string &name);  // VAULT_PLUGIN_DIR/NAME.dll
std::string unvaultpath();
// The usage text that follows every refusal of unvault.
std::string usage();

// count bytes that differ from seed to seed and along the file.
std::string pattern(size_t count, unsigned seed);

// Splits text into lines, each keeping its "\n".
std::vector<std::string> lines(const std::string &text);

// Checks that output holds exactly the expected lines, in any order (the
// walk follows the file system's listing order), and, when notlast is given,
// that this line is among them and is followed by at least one other.
void expectreport(const std::string &output,
                  std::vector<std::string> expected,
                  const std::string &notlast = "");

struct filestate {
  mode_t mode = 0;
  off_t size = -1;
  time_t mtime = 0;
};
filestate stateof(const std::string &path);
void setmtime(const std::string &path, time_t t);

// The entries of dir in the order the file system lists them ("." and ".."
// left out): the order in which the walk meets them.
std::vector<std::string> listing(const std::string &dir);
// Whether a name of a crypted data directory is a crypted entry's (a hidden
// file's): vault.manifest beside them is not one.
bool isentryname(const std::string &name);
// Name and bytes of every file in dir.
std::map<std::string, std::string> snapshot(const std::string &dir);
// The name of the largest file in dir.
std::string largest(const std::string &dir);
// Renames entries of dir until name (or what it was renamed to) is not the
// last one listed, so that the walk meets other entries after it. Returns
// its final name. Entry names carry nothing of the entry format.
std::string placenotlast(const std::string &dir, const std::string &name);

struct vault {
  testutil::ScratchDir scratch;
  std::string source = scratch.sub("source");
  std::string crypted = scratch.sub("crypted");
  std::string decoded = scratch.sub("decoded");
  std::string key = scratch.sub("key");
  // How long a restore may take before it is killed as hung.
  int seconds = 60;

  vault();
  // A file of the source tree (relative path with '/'), with mode.
  void put(const std::string &relative, const std::string &bytes,
           mode_t mode = 0644);
  void makedir(const std::string &relative);
  // Stamps every source path with recordedtime(), packs the tree into
  // crypted with the plug-in at cipherpath and gives every entry
  // entrytime().
  void pack(const std::string &cipherpath);
  // Removes the vault.manifest pack wrote: the vault as a program that
  // writes none makes it, restored without any check.
  void unseal();
  // unvault cipherpath key rounds from to, killed after seconds; fsize is a
  // file-size limit in bytes or "-" for none.
  testutil::RunResult restore(const std::string &cipherpath,
                              const std::string &from, const std::string &to,
                              const std::string &fsize = "-",
                              const std::vector<std::string> &env = {});
  testutil::RunResult restore(const std::string &cipherpath) {
    return restore(cipherpath, crypted, decoded);
  }
  // The output path of a relative path ('\\'-separated) as unvault prints it.
  std::string printed(const std::string &relative) const;
  // Where that output lies on this host.
  std::string hostpath(const std::string &relative) const;
};

// A mount that is undone when the object goes away. ok() is false (and
// error() says why) when the mount was refused, as it is without the
// privilege to mount.
class mountpoint {
 public:
  // A tmpfs of the given size option ("size=12k") on where.
  static mountpoint tmpfs(const std::string &where, const std::string &size);
  // A read-only view of from on where.
  static mountpoint readonlybind(const std::string &from,
                                 const std::string &where);
  mountpoint(mountpoint &&other) noexcept;
  mountpoint(const mountpoint &) = delete;
  mountpoint &operator=(const mountpoint &) = delete;
  ~mountpoint();
  bool ok() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  mountpoint() = default;
  std::string where_;
  std::string error_;
  bool mounted_ = false;
};

// Waits for the child pid to stop (or end), up to two minutes: 1 when it
// stopped, 0 when it ended (its status in *status, when status is not
// NULL), -1 when neither came.
int untilstopped(pid_t pid, int *status);

}  // namespace faults

#endif  // TESTS_FAULTS_FAULTFIXTURE_H
