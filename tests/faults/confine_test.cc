// Hostile vaults and racing users, through the built programs: whatever the
// crypted data directory holds and whoever changes the decoded tree while
// a restore runs, nothing outside the two directories is read, written,
// created, re-dated or re-moded.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "os2/doscalls.h"
#include "tests/faults/faultfixture.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

using namespace faults;
using testutil::exists;
using testutil::readfile;
using testutil::writefile;

namespace {

// A crypted entry as the identity plug-in stores it, dated
// 2001-02-03 04:05:06.
std::string identityentry(const std::string &relative, const std::string &data,
                          bool directory = false) {
  return identityvault::make(relative, data, directory ? FILE_DIRECTORY : FILE_ARCHIVED,
                             identityvault::date(), identityvault::time(), true);
}

// What a path outside looks like to someone who checks whether it was
// touched: its kind and mode, size, times and bytes.
using pathstate = std::tuple<mode_t, off_t, long long, long long, std::string>;

// The bytes of a file, read without moving its access time.
std::string contentof(const std::string &path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, (size_t)n);
  close(fd);
  return bytes;
}

std::map<std::string, pathstate> stateoftree(const std::string &root) {
  std::map<std::string, pathstate> out;
  std::error_code ec;
  std::vector<std::string> paths = {root};
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    paths.push_back(it->path().string());
  }
  for (const std::string &p : paths) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    std::string bytes = S_ISREG(st.st_mode) ? contentof(p) : "";
    out[p] = {st.st_mode, st.st_size, (long long)st.st_atim.tv_sec,
              (long long)st.st_mtim.tv_sec, bytes};
  }
  return out;
}

// Gives every path below root (and root) an access time before its
// modification time, so that a read anywhere would move it.
void primeatimes(const std::string &root) {
  std::vector<std::string> paths = {root};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    paths.push_back(it->path().string());
  }
  for (const std::string &p : paths) {
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// A vault of hand-made identity entries, and a directory outside of it with
// a victim file in it that looks like a crypted entry itself.
struct hostile : vault {
  testutil::ScratchDir elsewhere;
  std::string outside = elsewhere.sub("outside");
  std::string victim = elsewhere.sub("outside/victim");
  std::map<std::string, pathstate> before;

  hostile() {
    testutil::makedirs(crypted);
    testutil::makedirs(decoded);
    testutil::makedirs(outside);
    writefile(victim, identityentry("stolen.txt", "the victim's data"));
    EXPECT_EQ(0, chmod(victim.c_str(), 0464));
  }
  void entry(const std::string &name, const std::string &bytes) {
    writefile(crypted + "/" + name, bytes);
  }
  // Takes the state of everything outside just before the run.
  void seal() {
    primeatimes(elsewhere.path());
    before = stateoftree(elsewhere.path());
  }
  testutil::RunResult run() {
    seal();
    return restore(plugin("identity"));
  }
  void expectoutsideuntouched() {
    EXPECT_EQ(before, stateoftree(elsewhere.path()));
  }
};

// The attacks a crafted vault can make without racing anyone.
TEST(HostileVault, LinksAndCraftedNamesReachNothingOutside) {
  struct attack {
    const char *what;
    void (*prepare)(hostile &);
    std::vector<std::string> report;
  };
  const std::vector<attack> attacks = {
      {"a hidden link to a file elsewhere is no entry",
       [](hostile &h) {
         ASSERT_EQ(0, symlink(h.victim.c_str(), (h.crypted + "/.v1").c_str()));
         ASSERT_EQ(0, symlink(h.outside.c_str(), (h.crypted + "/.v2").c_str()));
         ASSERT_EQ(0, symlink("nowhere", (h.crypted + "/.v3").c_str()));
         ASSERT_EQ(0, symlink(".v4", (h.crypted + "/.v4").c_str()));
       },
       {}},
      {"a name that climbs out through backslashes is not listed",
       [](hostile &h) {
         writefile(h.crypted + "/.\\..\\..\\outside\\victim",
                   identityentry("climbed.txt", "x"));
       },
       {}},
      {"a link in the decoded directory is not followed",
       [](hostile &h) {
         ASSERT_EQ(0, symlink(h.outside.c_str(), (h.decoded + "/link").c_str()));
         h.entry(".a", identityentry("link\\evil.txt", "evil"));
         h.entry(".b", identityentry("link/sub\\deep.txt", "deep"));
         h.entry(".c", identityentry("link", "", true));
         h.entry(".d", identityentry("link\\newdir", "", true));
       },
       {"Skipping unsafe path link\\evil.txt\n", "Skipping unsafe path link/sub\\deep.txt\n",
        "Skipping unsafe path link\n", "Skipping unsafe path link\\newdir\n"}},
      {"a link as the output file itself is not written through",
       [](hostile &h) {
         ASSERT_EQ(0, symlink(h.victim.c_str(), (h.decoded + "/out.txt").c_str()));
         h.entry(".a", identityentry("out.txt", "overwrite"));
       },
       {"Skipping unsafe path out.txt\n"}},
  };
  for (const attack &a : attacks) {
    SCOPED_TRACE(a.what);
    hostile h;
    ASSERT_NO_FATAL_FAILURE(a.prepare(h));
    // One honest entry beside the attack, to show the walk ran.
    h.entry(".ok", identityentry("ok.txt", "fine"));
    std::vector<std::string> report = a.report;
    report.push_back("Restoring file ok.txt ... done.\n");
    testutil::RunResult r = h.run();
    // What the attack left in the report is a refusal: then not every
    // entry is in the tree. An attack that is never listed leaves none.
    EXPECT_EQ(r.status, a.report.empty() ? 0 : 2) << r.errors;
    expectreport(r.output, report);
    EXPECT_EQ(readfile(h.decoded + "/ok.txt"), "fine");
    EXPECT_FALSE(exists(h.decoded + "/stolen.txt"));
    EXPECT_FALSE(exists(h.decoded + "/climbed.txt"));
    h.expectoutsideuntouched();
  }
}

// A device or a FIFO in the vault is neither read nor waited on.
TEST(HostileVault, DevicesAndFifosAreNoEntries) {
  hostile h;
  ASSERT_EQ(0, mkfifo((h.crypted + "/.fifo").c_str(), 0600));
  if (mknod((h.crypted + "/.random").c_str(), S_IFCHR | 0644, makedev(1, 8)) != 0) {
    // Without the privilege to make a device node, a link to one.
    ASSERT_EQ(0, symlink("/dev/urandom", (h.crypted + "/.random").c_str()));
  }
  h.entry(".ok", identityentry("ok.txt", "fine"));
  testutil::RunResult r = h.run();
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "Restoring file ok.txt ... done.\n");
  EXPECT_EQ(testutil::listtree(h.decoded), std::vector<std::string>{"ok.txt"});
}

// A directory that is no vault (dot files of a home directory) under a key
// and cipher that never made it: nothing is restored, nothing re-dated, and
// the run says why.
TEST(HostileVault, NotAVaultRestoresNothingAndSaysSo) {
  hostile h;
  std::mt19937 random(20261222);
  for (int i = 0; i < 60; ++i) {
    std::string bytes(64 + random() % 3000, '\0');
    for (char &c : bytes) c = (char)random();
    writefile(h.crypted + "/.dot" + std::to_string(i), bytes);
  }
  std::error_code ec;
  for (const auto &skel : std::filesystem::directory_iterator("/etc/skel", ec)) {
    if (skel.is_regular_file()) {
      std::filesystem::copy_file(skel.path(), h.crypted + "/" + skel.path().filename().string(), ec);
    }
  }
  for (const std::string &name : listing(h.crypted)) setmtime(h.crypted + "/" + name, entrytime());
  const auto entries = snapshot(h.crypted);
  std::map<std::string, time_t> dates;
  for (const std::string &name : listing(h.crypted)) dates[name] = stateof(h.crypted + "/" + name).mtime;

  writefile(h.key, std::string(64, 'a') + "\n");
  testutil::RunResult r = h.restore(plugin("aes"));
  EXPECT_EQ(r.status, 3) << r.errors;
  EXPECT_EQ(r.output, "No crypted entry could be deciphered in " + h.crypted +
                          ": check the cipher, the key and the rounds.\n");
  EXPECT_TRUE(testutil::listtree(h.decoded).empty());
  EXPECT_EQ(entries, snapshot(h.crypted));
  for (const auto &[name, mtime] : dates) {
    EXPECT_EQ(stateof(h.crypted + "/" + name).mtime, mtime) << name;
  }
}

// A restore into its own crypted data directory, however it is named, is
// refused before anything is read.
TEST(HostileVault, RestoreIntoItsOwnVaultIsRefused) {
  hostile h;
  h.entry(".ok", identityentry("ok.txt", "fine"));
  ASSERT_EQ(0, symlink(h.crypted.c_str(), h.scratch.sub("alias").c_str()));
  for (const std::string &to : {h.crypted, h.scratch.sub("alias"), h.crypted + "/."}) {
    SCOPED_TRACE(to);
    testutil::RunResult r = h.restore(plugin("identity"), h.crypted, to);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "\nWrong path to decoded data was entered : " + to + "\n" + usage());
    EXPECT_EQ(r.errors, "unvault: decoded data path " + to +
                            " is the crypted data directory itself; restore into another "
                            "directory\n");
    EXPECT_FALSE(exists(h.crypted + "/ok.txt"));
  }
}

// Another user keeps exchanging a directory of the decoded tree with a link
// to a directory elsewhere while thousands of files restore into it. The
// race starts on an event, so that every run is raced whatever the
// scheduling: the fault hook, at a chosen entry's header, tells the racer
// through a FIFO and waits; the racer, once a file of the directory is
// there (the walk has been restoring into it), puts the link in the
// directory's place and lets the run go on, then keeps exchanging the two
// back and forth until the run ends.
class Racer {
 public:
  Racer(const std::string &dir, const std::string &target, const std::string &fifos)
      : dir_(dir), link_(dir + ".swap"), target_(target), tell_(fifos + ".tell"),
        go_(fifos + ".go") {
    // Held open both ways, the hook's opens never wait for the racer.
    if (mkfifo(tell_.c_str(), 0600) == 0 && mkfifo(go_.c_str(), 0600) == 0) {
      tellfd_ = open(tell_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      gofd_ = open(go_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    EXPECT_GE(tellfd_, 0);
    EXPECT_GE(gofd_, 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~Racer() {
    stop();
    if (tellfd_ >= 0) close(tellfd_);
    if (gofd_ >= 0) close(gofd_);
  }
  // The fault hook's settings that let the racer in at the header of the
  // entry whose path is name.
  std::vector<std::string> env(const std::string &name) const {
    return {"FAULTHOOK_NAME=" + name, "FAULTHOOK_ACTION=handshake", "FAULTHOOK_PATH=" + tell_,
            "FAULTHOOK_TARGET=" + go_};
  }
  // Stops and leaves the real directory in place; returns the swaps made.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }
  // Why the race did not start as it should, or "".
  const std::string &failure() const { return failure_; }

 private:
  bool exchange() {
    if (renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0) {
      return false;
    }
    swapped_ = !swapped_;
    return true;
  }
  // Waits for what holds, up to two minutes or until stopped.
  template <typename Test>
  bool until(Test holds) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!stop_ && !holds()) {
      if (std::chrono::steady_clock::now() > bound) return false;
      usleep(100);
    }
    return !stop_;
  }
  bool holdsafile() const {
    struct stat st;
    if (lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir_, ec)) {
      if (e.path().filename().string()[0] == 'f' && e.is_regular_file()) return true;
    }
    return false;
  }
  void loop() {
    char byte = 0;
    if (!until([this, &byte] { return read(tellfd_, &byte, 1) == 1; })) {
      if (!stop_) failure_ = "the hook never told the racer in";
      return;
    }
    if (!until([this] { return holdsafile(); })) {
      if (!stop_) failure_ = "no file came into the raced directory";
    } else if (symlink(target_.c_str(), link_.c_str()) != 0 || !exchange()) {
      failure_ = std::string("the first exchange failed: ") + strerror(errno);
    } else {
      ++swaps_;
    }
    // The run goes on, raced or not; a run that stops before now is no
    // longer waited for.
    if (write(gofd_, "!", 1) != 1) failure_ = "the hook could not be let go";
    while (!stop_ && failure_.empty()) {
      usleep(150);
      if (swapped_) {
        exchange();
      } else if (exchange()) {
        ++swaps_;
      }
    }
    if (swapped_) exchange();
    unlink(link_.c_str());
  }
  std::string dir_, link_, target_, tell_, go_;
  int tellfd_ = -1, gofd_ = -1;
  bool swapped_ = false;  // the racer's thread's own
  std::string failure_;   // set by the racer's thread, read after stop()
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

TEST(RacingUser, ExchangingADecodedDirectoryWithALinkReachesNothingOutside) {
  const int kFiles = 2500;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    hostile h;
    // The directory entry comes first, then its files, then a second entry
    // for it whose status is applied at the end of the walk (raced too).
    h.entry(".d0", identityentry("d", "", true));
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      snprintf(name, sizeof name, ".f%05d", i);
      h.entry(name, identityentry("d\\f" + std::to_string(i), "data " + std::to_string(i)));
    }
    h.entry(".d1", identityentry("d\\e", "", true));
    // The race starts at a file entry listed part way, a different one
    // each round.
    const std::vector<std::string> listed = listing(h.crypted);
    std::string armed;
    for (size_t k = listed.size() * (round + 2) / 8; k < listed.size() && armed.empty(); ++k) {
      if (listed[k].rfind(".f", 0) == 0) {
        armed = "d\\f" + std::to_string(std::stoi(listed[k].substr(2)));
      }
    }
    ASSERT_FALSE(armed.empty());
    h.seal();
    Racer racer(h.decoded + "/d", h.outside, h.scratch.sub("race"));
    testutil::RunResult r = h.restore(FAULTHOOK_PLUGIN, h.crypted, h.decoded, "-",
                                      racer.env(armed));
    long swaps = racer.stop();
    EXPECT_EQ("", racer.failure());
    EXPECT_GT(swaps, 0) << "the race never ran";
    h.expectoutsideuntouched();
    // Every file reported done is where it belongs; every other line is a
    // refusal, never a write elsewhere, and the exit status says whether
    // there was one.
    int done = 0;
    int refused = 0;
    for (const std::string &line : lines(r.output)) {
      const std::string prefix = "Restoring file d\\f";
      const std::string ending = " ... done.\n";
      if (line.rfind(prefix, 0) == 0 && line.size() > ending.size() &&
          line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
        std::string number = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
        EXPECT_EQ(readfile(h.decoded + "/d/f" + number), "data " + number);
        ++done;
      } else {
        EXPECT_TRUE(line.rfind("Skipping unsafe path d", 0) == 0 ||
                    line.rfind("Restoring directory d", 0) == 0 ||
                    line.find("can't create output file") != std::string::npos)
            << line;
        if (line.rfind("Restoring directory d", 0) != 0) ++refused;
      }
    }
    EXPECT_GT(done, 0);
    if (refused > 0) {
      EXPECT_EQ(r.status, 2) << r.errors;
    } else {
      EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << r.errors;
    }
  }
}

// The decoded data directory renamed away and replaced by a link to a
// directory outside, right as an entry's header is read: the rest of the
// run, the directories' deferred status included, goes on in the directory
// that was confined; an entry whose path is empty or only separators and
// "." (the decoded directory itself) is refused and sets nothing.
TEST(RacingUser, DecodedDirectorySwappedForALinkMidRunReachesNothingOutside) {
  hostile h;
  h.entry(".a", identityentry("a", "", true));
  h.entry(".b", identityentry("a\\f", "in a"));
  h.entry(".c", identityentry("g", "top"));
  h.entry(".d", identityentry("", "", true));
  h.entry(".e", identityentry(".\\", "", true));
  h.entry(".f", identityentry("x\\y\\z", "deep"));
  h.seal();
  // Armed on the first entry listed: everything else runs after the swap.
  const std::string first = listing(h.crypted).front();
  testutil::RunOptions options;
  std::string firstpath = first == ".a" ? "a" : first == ".b" ? "a\\f" : first == ".c" ? "g"
                        : first == ".d" ? "" : first == ".e" ? ".\\" : "x\\y\\z";
  ASSERT_FALSE(firstpath.empty() && first != ".d");
  std::vector<std::string> env = {"FAULTHOOK_NAME=" + firstpath, "FAULTHOOK_PATH=" + h.decoded,
                                  "FAULTHOOK_ACTION=swap", "FAULTHOOK_TARGET=" + h.outside};
  testutil::RunResult r = h.restore(FAULTHOOK_PLUGIN, h.crypted, h.decoded, "-", env);
  EXPECT_EQ(r.status, 2) << r.errors;
  struct stat st;
  ASSERT_EQ(0, lstat(h.decoded.c_str(), &st)) << "the hook never fired";
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the hook never fired";
  // The outside directory is neither written nor re-dated.
  unlink(h.decoded.c_str());
  h.expectoutsideuntouched();
  const std::string away = h.decoded + ".away";
  EXPECT_EQ("in a", readfile(away + "/a/f"));
  EXPECT_EQ("top", readfile(away + "/g"));
  EXPECT_EQ("deep", readfile(away + "/x/y/z"));
  for (const char *line : {"Skipping unsafe path \n", "Skipping unsafe path .\\\n",
                           "Restoring file a\\f ... done.\n", "Restoring directory a ... \n"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  }
  // The directory entry's date reached the directory confined.
  struct tm recorded = {};
  recorded.tm_year = 2001 - 1900;
  recorded.tm_mon = 1;
  recorded.tm_mday = 3;
  recorded.tm_hour = 4;
  recorded.tm_min = 5;
  recorded.tm_sec = 6;
  recorded.tm_isdst = -1;
  ASSERT_EQ(0, lstat((away + "/a").c_str(), &st));
  EXPECT_EQ((long long)mktime(&recorded), (long long)st.st_mtime);
}

// The decoded data directory removed and the directory above it replaced
// by a link meanwhile: the missing levels of the entries after it are not
// made, and the decoded directory is never made again, there or anywhere.
TEST(RacingUser, DecodedDirectoryRemovedAndItsParentLinkedMakesNothing) {
  hostile h;
  const std::string parent = h.scratch.sub("P");
  const std::string decoded = parent + "/dec";
  testutil::makedirs(decoded);
  h.entry(".1", identityentry("first", "1"));
  h.entry(".2", identityentry("x\\y\\f", "2"));
  h.entry(".3", identityentry("d\\e", "", true));
  h.seal();
  const std::string first = listing(h.crypted).front();
  const std::string armed = first == ".1" ? "first" : first == ".2" ? "x\\y\\f" : "d\\e";
  std::vector<std::string> env = {"FAULTHOOK_NAME=" + armed, "FAULTHOOK_PATH=" + decoded,
                                  "FAULTHOOK_ACTION=dropswap", "FAULTHOOK_TARGET=" + h.outside};
  testutil::RunResult r = h.restore(FAULTHOOK_PLUGIN, h.crypted, decoded, "-", env);
  EXPECT_EQ(r.status, 2) << r.errors;
  struct stat st;
  ASSERT_EQ(0, lstat(parent.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the hook never fired";
  unlink(parent.c_str());
  h.expectoutsideuntouched();
  EXPECT_FALSE(exists(h.outside + "/dec"));
  EXPECT_TRUE(testutil::listtree(parent + ".away").empty());
}

// vaultpack names an entry only once it is whole: a failed one leaves
// nothing, and a link put under its name meanwhile is neither followed nor
// replaced.
TEST(HostilePack, FailedEntryLeavesNothingAndNeverTouchesALink) {
  hostile h;
  h.put("a.txt", "first");
  h.put("b.txt", "second");
  h.seal();
  // The second entry written is b.txt's (a.txt sorts first).
  testutil::RunOptions options;
  options.env = {"FAULTHOOK_NAME=b.txt", "FAULTHOOK_PATH=" + h.crypted + "/.v000002",
                 "FAULTHOOK_ACTION=link", "FAULTHOOK_TARGET=" + h.victim};
  testutil::RunResult r = testutil::run(std::string(VAULT_BIN_DIR) + "/vaultpack",
                                        {FAULTHOOK_PLUGIN, h.key, "1", h.source, h.crypted},
                                        options);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("Packing file b.txt ... cipher failed\n"), std::string::npos)
      << r.output;
  h.expectoutsideuntouched();
  // The first entry, and the attacker's link as it was put: no temporary;
  // the manifest records the one entry written.
  EXPECT_EQ((std::vector<std::string>{".v000001", ".v000002", "vault.manifest"}),
            testutil::listdir(h.crypted));
  struct stat st;
  ASSERT_EQ(0, lstat((h.crypted + "/.v000002").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// vault.manifest is named last of all and never replaces what is there: a
// link put under its name while the pack runs is neither followed nor
// replaced, and the run fails (status 1) saying the manifest was not
// written. The entry that was written stays.
TEST(HostilePack, ManifestNeverReplacesALinkThatTookItsName) {
  hostile h;
  h.put("a.txt", "first");
  h.put("b.txt", "second");
  h.seal();
  const std::string manifest = h.crypted + "/vault.manifest";
  testutil::RunOptions options;
  options.env = {"FAULTHOOK_NAME=b.txt", "FAULTHOOK_PATH=" + manifest, "FAULTHOOK_ACTION=link",
                 "FAULTHOOK_TARGET=" + h.victim};
  testutil::RunResult r = testutil::run(std::string(VAULT_BIN_DIR) + "/vaultpack",
                                        {FAULTHOOK_PLUGIN, h.key, "1", h.source, h.crypted},
                                        options);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("\nCan't write vault.manifest in " + h.crypted +
                          ": its name is taken\n"),
            std::string::npos)
      << r.output;
  h.expectoutsideuntouched();
  struct stat st;
  ASSERT_EQ(0, lstat(manifest.c_str(), &st)) << "the hook never fired";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ((std::vector<std::string>{".v000001", "vault.manifest"}),
            testutil::listdir(h.crypted));
}

// Links are recorded in the manifest, never followed; FIFOs are reported
// and skipped; without a manifest links and names no restore would take
// are reported and skipped too. Nothing is packed as what a link points to.
TEST(HostilePack, LinksAndSpecialFilesInTheSourceAreSkipped) {
  struct Case {
    bool nomanifest;
    std::vector<std::string> lines;
    size_t entries;
  };
  hostile h;
  h.put("plain.txt", "plain");
  h.makedir("sub");
  ASSERT_EQ(0, symlink(h.victim.c_str(), (h.source + "/tofile").c_str()));
  ASSERT_EQ(0, symlink(h.outside.c_str(), (h.source + "/sub/todir").c_str()));
  ASSERT_EQ(0, mkfifo((h.source + "/fifo").c_str(), 0600));
  writefile(h.source + "/bell\a", "x");
  h.seal();
  const Case cases[] = {
      {false,
       {"Recording link tofile -> " + h.victim + " ... done.\n",
        "Recording link sub\\todir -> " + h.outside + " ... done.\n",
        "Skipping fifo ... not a regular file or directory\n",
        "Packing file bell\\x07 (as vault-standins\\000001) ... done.\n",
        "Packing file plain.txt ... done.\n", "Packing directory sub ... done.\n"},
       5},
      {true,
       {"Skipping tofile ... not a regular file or directory\n",
        "Skipping sub\\todir ... not a regular file or directory\n",
        "Skipping fifo ... not a regular file or directory\n",
        "Skipping file bell\\x07 ... its name holds a control character\n",
        "Packing file plain.txt ... done.\n", "Packing directory sub ... done.\n"},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nomanifest ? "--no-manifest" : "with a manifest");
    const std::string crypted = h.crypted + (c.nomanifest ? ".bare" : "");
    std::vector<std::string> args = {plugin("identity"), h.key, "1", h.source, crypted};
    if (c.nomanifest) args.insert(args.begin(), "--no-manifest");
    testutil::RunResult r = testutil::run(std::string(VAULT_BIN_DIR) + "/vaultpack", args);
    EXPECT_EQ(r.status, 2) << r.output;
    for (const std::string &line : c.lines)
      EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    size_t entries = 0;
    for (const std::string &name : listing(crypted)) entries += isentryname(name);
    EXPECT_EQ(entries, c.entries);
    h.expectoutsideuntouched();
  }
}

}  // namespace
