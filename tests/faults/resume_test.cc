// An interrupted pack finishes: vaultpack killed at moments drawn among its
// plug-in's encrypt calls leaves only whole entries and no manifest; the
// same vaultpack run again into that directory keeps the entries still
// whole and current, packs the rest and writes the manifest, and the vault
// then restores the tree exactly and vaultls finds it complete. A rerun
// with another key or rounds, into a directory that has its manifest, or
// of another tree, is refused and changes nothing; an entry whose source
// changed between the runs, or that was cut, is packed again and the old
// one removed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/faults/handshake.h"

extern char **environ;

using namespace faults;
using testutil::readfile;

namespace {

std::string vaultpackpath() { return std::string(VAULT_BIN_DIR) + "/vaultpack"; }
std::string vaultlspath() { return std::string(VAULT_BIN_DIR) + "/vaultls"; }

// The test cipher, keyed, with the fixture's rounds: what every run of
// these tests packs with, the killed ones through the hook that stops it.
std::string testcipher() { return plugin("testcipher"); }

testutil::RunResult pack(const vault &v, const std::string &crypted,
                         const std::string &key, int rounds,
                         const std::vector<std::string> &env = {}) {
  testutil::RunOptions options;
  options.env = env;
  return testutil::run(vaultpackpath(),
                       {FAULTHOOK_PLUGIN, key, std::to_string(rounds), v.source, crypted},
                       options);
}

// vaultpack through the hook around the test cipher, stopped (SIGSTOP) in
// its stopat-th encrypt call.
pid_t startpack(const vault &v, const std::string &crypted, long stopat,
                const std::vector<std::string> &env = {}) {
  std::vector<std::string> args = {vaultpackpath(), FAULTHOOK_PLUGIN, v.key,
                                   std::to_string(kRounds), v.source, crypted};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envstrings;
  for (char **e = environ; *e != nullptr; ++e) envstrings.push_back(*e);
  envstrings.push_back("FAULTHOOK_CIPHER=" + testcipher());
  envstrings.push_back("FAULTHOOK_STOPATENCRYPT=" + std::to_string(stopat));
  for (const std::string &e : env) envstrings.push_back(e);
  std::vector<char *> envp;
  for (std::string &e : envstrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(0, rc);
  return rc == 0 ? pid : -1;
}

// Many small files in a few directories and a few larger ones, so that a
// stop falls between entries as often as inside one's data.
void filltree(vault &v) {
  for (int i = 0; i < 300; ++i) {
    v.put("d" + std::to_string(i % 5) + "/s" + std::to_string(i % 3) + "/f" +
              std::to_string(i),
          pattern((size_t)(i * 53 % 9000), (unsigned)i));
  }
  for (int i = 0; i < 3; ++i)
    v.put("big" + std::to_string(i) + ".bin",
          pattern((size_t)(300 << 10) + (size_t)i * 4099, (unsigned)(1000 + i)));
}

// Gives every path of the source a last-write time of its own (even
// seconds), directories last, as they are once nothing is made in them.
void stamptree(const vault &v) {
  std::vector<std::string> directories;
  time_t t = recordedtime();
  for (const auto &e : std::filesystem::recursive_directory_iterator(v.source)) {
    if (e.is_directory())
      directories.push_back(e.path().string());
    else
      setmtime(e.path().string(), t += 2);
  }
  for (const std::string &d : directories) setmtime(d, t += 2);
}

// The restored tree holds the source's paths, bytes and last-write times.
void expectsametree(const vault &v, const std::string &restored) {
  EXPECT_EQ(testutil::listtree(v.source), testutil::listtree(restored));
  for (const auto &e : std::filesystem::recursive_directory_iterator(v.source)) {
    const std::string relative = std::filesystem::relative(e.path(), v.source).string();
    const std::string there = restored + "/" + relative;
    if (!e.is_directory()) {
      EXPECT_TRUE(readfile(e.path().string()) == readfile(there)) << relative;
    }
    EXPECT_EQ(stateof(e.path().string()).mtime, stateof(there).mtime) << relative;
  }
}

// Restores crypted into a fresh directory and checks it against the source;
// vaultls finds the directory whole and matching its manifest.
void expectcompletevault(vault &v, const std::string &crypted, const std::string &tag) {
  const std::string restored = v.scratch.sub("restored" + tag);
  testutil::makedirs(restored);
  testutil::RunResult r = v.restore(testcipher(), crypted, restored);
  EXPECT_EQ(0, r.status) << r.output << r.errors;
  EXPECT_EQ("", r.errors);
  expectsametree(v, restored);
  testutil::RunResult ls = testutil::run(
      vaultlspath(), {testcipher(), v.key, std::to_string(kRounds), crypted});
  EXPECT_EQ(0, ls.status) << ls.output << ls.errors;
  EXPECT_TRUE(std::regex_search(
      ls.output, std::regex("vault.manifest opens: [0-9]+ entries listed, 0 missing, "
                            "0 unlisted, 0 truncated or of another size\n")))
      << ls.output;
}

// The entries of crypted (its hidden files).
std::vector<std::string> entries(const std::string &crypted) {
  std::vector<std::string> names;
  for (const std::string &name : testutil::listdir(crypted))
    if (isentryname(name)) names.push_back(name);
  return names;
}

size_t countlines(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (const std::string &line : lines(text))
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// Every name of a directory with its bytes, size, mode and times: what a
// refused run must leave exactly as it was.
std::map<std::string, std::string> exactly(const std::string &dir) {
  std::map<std::string, std::string> seen;
  for (const std::string &name : testutil::listdir(dir)) {
    struct stat st;
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    seen[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                 " " + (S_ISREG(st.st_mode) ? readfile(path) : std::string());
  }
  return seen;
}

const std::regex kEntryName("\\.v[0-9]{6,}");

// Twenty runs killed at moments drawn among a whole run's encrypt calls
// (the hook stops the run inside the chosen call: between entries, in a
// header or part way into an entry's data), each run again in the same
// directory with the same cipher, key and rounds: status 0, and the vault
// restores the tree and matches its manifest. Every other time the rerun
// is stopped too, at a call drawn among as many, and run once more.
TEST(Resume, KilledAtRandomMomentsTheRerunFinishesThePack) {
  vault v;
  filltree(v);
  stamptree(v);
  // How many encrypt calls a whole pack makes, to stop within them.
  const std::string countfile = v.scratch.sub("calls");
  testutil::RunResult whole =
      pack(v, v.scratch.sub("whole"), v.key, kRounds,
           {"FAULTHOOK_CIPHER=" + testcipher(), "FAULTHOOK_COUNT=" + countfile});
  ASSERT_EQ(0, whole.status) << whole.output << whole.errors;
  long calls = 0, headers = 0, encrypts = 0;
  ASSERT_EQ(3, sscanf(readfile(countfile).c_str(), "%ld %ld %ld", &calls, &headers, &encrypts));
  const size_t items = lines(whole.output).size() - 2;  // the summary and its blank line
  ASSERT_GE(encrypts, 2 * (long)items) << "the hook counted no encrypt calls";
  // The whole pack through the hook is the test cipher's own.
  expectcompletevault(v, v.scratch.sub("whole"), "whole");

  std::mt19937 rng(20270102);
  for (int round = 0; round < 20; ++round) {
    const long stopat = std::uniform_int_distribution<long>(1, encrypts)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", stopped at encrypt call " +
                 std::to_string(stopat) + " of " + std::to_string(encrypts));
    const std::string crypted = v.scratch.sub("killed" + std::to_string(round));
    pid_t pid = startpack(v, crypted, stopat);
    ASSERT_GT(pid, 0);
    const int stopped = untilstopped(pid, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    if (stopped != 0) waitpid(pid, &status, 0);
    ASSERT_EQ(1, stopped) << (stopped < 0 ? "the run never stopped: hung"
                                          : "the run ended before the chosen call");
    // Only whole entries, under entry names, and no manifest.
    EXPECT_FALSE(testutil::exists(crypted + "/vault.manifest"));
    for (const std::string &name : testutil::listdir(crypted))
      EXPECT_TRUE(std::regex_match(name, kEntryName)) << name;
    const size_t left = entries(crypted).size();

    if (round % 2 == 1) {
      // The rerun killed as well, wherever it has got to (it may finish
      // first: then it is simply done).
      const long again = std::uniform_int_distribution<long>(1, encrypts)(rng);
      pid_t second = startpack(v, crypted, again);
      ASSERT_GT(second, 0);
      const int secondstopped = untilstopped(second, nullptr);
      kill(second, SIGKILL);
      if (secondstopped != 0) waitpid(second, &status, 0);
      ASSERT_NE(-1, secondstopped) << "the rerun never stopped: hung";
      if (secondstopped == 1) {
        EXPECT_FALSE(testutil::exists(crypted + "/vault.manifest"));
      }
    }
    const size_t before = entries(crypted).size();
    const bool finished = testutil::exists(crypted + "/vault.manifest");
    testutil::RunResult rerun =
        testutil::run(vaultpackpath(), {testcipher(), v.key, std::to_string(kRounds),
                                        v.source, crypted});
    if (finished) {
      // The stopped rerun finished its pack: a third run is refused.
      EXPECT_EQ(1, rerun.status) << rerun.output;
    } else {
      EXPECT_EQ(0, rerun.status) << rerun.output << rerun.errors;
      EXPECT_EQ("", rerun.errors);
      // Each entry found is kept: the source did not change.
      EXPECT_EQ(before, countlines(rerun.output, " ... kept (packed by an earlier run)."))
          << rerun.output;
      EXPECT_EQ(items - before, countlines(rerun.output, " ... done.")) << rerun.output;
      EXPECT_EQ(0u, countlines(rerun.output, "Removing entry"));
      if (round % 2 == 0) {
        EXPECT_EQ(left, before);
      }
    }
    EXPECT_EQ(items, entries(crypted).size());
    expectcompletevault(v, crypted, std::to_string(round));
  }
}

// A pack that did not finish (its entries and no manifest) with another
// key, other rounds, or of another tree is refused before anything is
// written: one line on standard error naming the entry, the refusal and
// the usage on standard output, status 1, the directory exactly as it was.
// A directory with its manifest is refused as not empty; so is one holding
// a hidden file too short for an entry.
TEST(Resume, AnotherKeyRoundsOrTreeAndAFinishedPackAreRefusedAndNothingChanges) {
  vault v;
  filltree(v);
  stamptree(v);
  const std::string finished = v.scratch.sub("finished");
  ASSERT_EQ(0, pack(v, finished, v.key, kRounds, {"FAULTHOOK_CIPHER=" + testcipher()}).status);
  // An interrupted pack: stopped part way.
  const std::string crypted = v.scratch.sub("crypted");
  pid_t pid = startpack(v, crypted, 200);
  ASSERT_GT(pid, 0);
  const int stopped = untilstopped(pid, nullptr);
  kill(pid, SIGKILL);
  int status = 0;
  if (stopped != 0) waitpid(pid, &status, 0);
  ASSERT_EQ(1, stopped);
  ASSERT_FALSE(entries(crypted).empty());
  ASSERT_FALSE(testutil::exists(crypted + "/vault.manifest"));
  // Another tree: the source's first file is gone, its entry is there.
  vault other;
  filltree(other);
  std::filesystem::remove(other.source + "/big0.bin");
  const std::string otherkey = v.scratch.sub("otherkey");
  testutil::writefile(otherkey, "ffeeddccbbaa99887766554433221100\n");
  const std::string shortone = v.scratch.sub("short");
  testutil::makedirs(shortone);
  testutil::writefile(shortone + "/.v000001", "x");

  // The one line that says why a directory that is not empty is refused,
  // as a regular expression.
  const auto notempty = [](const std::string &dir) {
    return "vaultpack: crypted data path " + std::regex_replace(dir, std::regex("[.]"), "[.]") +
           " is not empty; give an empty or missing directory, or the one an interrupted "
           "pack of this tree left\n";
  };
  struct refusal {
    std::string name;
    std::string source;
    std::string crypted;
    std::string key;
    int rounds;
    std::string message;
    std::string errors;  // a regular expression
  } cases[] = {
      {"another key", v.source, crypted, otherkey, kRounds,
       "\nCrypted data path was packed with another key or rounds : " + crypted + "\n",
       "vaultpack: entry \\.v[0-9]{6} does not decipher with this key and rounds: the "
       "directory holds a pack made with another key or rounds, or a file of its own; "
       "nothing written\n"},
      {"other rounds", v.source, crypted, v.key, kRounds + 1,
       "\nCrypted data path was packed with another key or rounds : " + crypted + "\n",
       "vaultpack: entry \\.v[0-9]{6} does not decipher with this key and rounds: the "
       "directory holds a pack made with another key or rounds, or a file of its own; "
       "nothing written\n"},
      {"another tree", other.source, crypted, v.key, kRounds,
       "\nCrypted data path holds a pack of another tree : " + crypted + "\n",
       "vaultpack: entry \\.v[0-9]{6} records a path the source tree does not hold: the "
       "directory holds a pack of another tree; nothing written\n"},
      {"a finished pack", v.source, finished, v.key, kRounds,
       "\nCrypted data path is not empty : " + finished + "\n", notempty(finished)},
      {"a file too short for an entry", v.source, shortone, v.key, kRounds,
       "\nCrypted data path is not empty : " + shortone + "\n", notempty(shortone)},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> before = exactly(c.crypted);
    testutil::RunResult r = testutil::run(
        vaultpackpath(), "vaultpack",
        {testcipher(), c.key, std::to_string(c.rounds), c.source, c.crypted});
    EXPECT_EQ(1, r.status) << r.output << r.errors;
    EXPECT_EQ(0u, r.output.find(c.message)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("\nUsage:\n")) << r.output;
    EXPECT_TRUE(std::regex_match(r.errors, std::regex(c.errors))) << r.errors;
    EXPECT_TRUE(before == exactly(c.crypted)) << "the directory changed";
  }
  // The same cipher, key and rounds then finish it.
  testutil::RunResult rerun = testutil::run(
      vaultpackpath(), {testcipher(), v.key, std::to_string(kRounds), v.source, crypted});
  EXPECT_EQ(0, rerun.status) << rerun.output << rerun.errors;
  expectcompletevault(v, crypted, "after");
}

// Between the runs a file was rewritten (new bytes and time, same size),
// one grew, one was made read-only, and an entry was cut short: each is
// packed again under a fresh name and its old entry removed; the rest are
// kept. The vault restores the tree as it is now and matches its manifest.
TEST(Resume, AnEntryWhoseSourceChangedOrThatWasCutIsPackedAgain) {
  vault v;
  filltree(v);
  stamptree(v);
  // An interrupted pack that had written every entry: packed without the
  // manifest, which it never reached.
  const std::string crypted = v.scratch.sub("crypted");
  testutil::RunResult first =
      testutil::run(vaultpackpath(), {"--no-manifest", testcipher(), v.key,
                                      std::to_string(kRounds), v.source, crypted});
  ASSERT_EQ(0, first.status) << first.output;
  const size_t items = entries(crypted).size();
  const std::string rewritten = "d1/s1/f1";
  const std::string grown = "d2/s2/f2";
  const std::string readonly = "d3/s0/f3";
  const std::string cut = "big1.bin";
  const time_t was = stateof(v.source + "/" + rewritten).mtime;
  std::string bytes = readfile(v.source + "/" + rewritten);
  for (char &c : bytes) c = static_cast<char>(c ^ 0x5a);
  testutil::writefile(v.source + "/" + rewritten, bytes);
  setmtime(v.source + "/" + rewritten, was + 10);
  const time_t grownwas = stateof(v.source + "/" + grown).mtime;
  testutil::writefile(v.source + "/" + grown, readfile(v.source + "/" + grown) + "more");
  setmtime(v.source + "/" + grown, grownwas);
  ASSERT_EQ(0, chmod((v.source + "/" + readonly).c_str(), 0444));
  // Which entries hold which paths: the lines of the first run, in order.
  std::map<std::string, std::string> storedof;
  {
    size_t k = 0;
    for (const std::string &line : lines(first.output)) {
      std::smatch m;
      if (!std::regex_match(line, m, std::regex("Packing (file|directory) (.*) \\.\\.\\. done\\.\n")))
        continue;
      char name[32];
      snprintf(name, sizeof name, ".v%06zu", ++k);
      std::string path = m[2];
      for (char &c : path)
        if (c == '\\') c = '/';
      storedof[path] = name;
    }
  }
  ASSERT_EQ(items, storedof.size());
  const std::string cutentry = crypted + "/" + storedof[cut];
  ASSERT_EQ(0, truncate(cutentry.c_str(), stateof(cutentry).size - 16));

  testutil::RunResult rerun = testutil::run(
      vaultpackpath(), {testcipher(), v.key, std::to_string(kRounds), v.source, crypted});
  EXPECT_EQ(0, rerun.status) << rerun.output << rerun.errors;
  EXPECT_EQ("", rerun.errors);
  std::vector<std::string> repacked = {rewritten, grown, readonly, cut};
  for (const std::string &path : repacked) {
    std::string shown = path;
    for (char &c : shown)
      if (c == '/') c = '\\';
    EXPECT_EQ(1u, countlines(rerun.output, "Packing file " + shown + " ... done.\n"))
        << path << "\n" << rerun.output;
    EXPECT_EQ(1u, countlines(rerun.output,
                             "Removing entry " + storedof[path] + " of an earlier run ... done.\n"))
        << path;
    EXPECT_FALSE(testutil::exists(crypted + "/" + storedof[path])) << path;
  }
  EXPECT_EQ(items - repacked.size(),
            countlines(rerun.output, " ... kept (packed by an earlier run).\n"))
      << rerun.output;
  EXPECT_NE(std::string::npos,
            rerun.output.find(", 0 failed, " + std::to_string(items - repacked.size()) +
                              " kept from an earlier run.\n"))
      << rerun.output;
  EXPECT_EQ(items, entries(crypted).size());
  expectcompletevault(v, crypted, "changed");
  EXPECT_EQ(0, stateof(v.scratch.sub("restoredchanged/" + readonly)).mode & S_IWUSR);
}

// Where the file system cannot make a file without a name, the killed run
// leaves the temporaries of the entry it was writing and of its manifest;
// the rerun removes them (they carry that run's record) and finishes.
TEST(Resume, WithoutTmpfileTheKilledRunsTemporariesGoAndThePackFinishes) {
#ifndef NOTMPFILE_SHIM
  GTEST_SKIP() << "the O_TMPFILE shim is not built in sanitizer builds";
#else
  vault v;
  filltree(v);
  stamptree(v);
  // The shim is preloaded from the scratch directory: LD_PRELOAD is split
  // at spaces and colons, which a build tree's path may hold.
  const std::string shim = v.scratch.sub("notmpfile.so");
  testutil::writefile(shim, readfile(NOTMPFILE_SHIM));
  const std::vector<std::string> env = {"LD_PRELOAD=" + shim};
  const std::string crypted = v.scratch.sub("crypted");
  // Part way into the data of the second large file.
  pid_t pid = startpack(v, crypted, 120, env);
  ASSERT_GT(pid, 0);
  const int stopped = untilstopped(pid, nullptr);
  kill(pid, SIGKILL);
  int status = 0;
  if (stopped != 0) waitpid(pid, &status, 0);
  ASSERT_EQ(1, stopped);
  size_t temporaries = 0;
  for (const std::string &name : testutil::listdir(crypted))
    if (!std::regex_match(name, kEntryName)) ++temporaries;
  EXPECT_EQ(2u, temporaries) << "the entry's and the manifest's";

  testutil::RunOptions options;
  options.env = env;
  testutil::RunResult rerun = testutil::run(
      vaultpackpath(), {testcipher(), v.key, std::to_string(kRounds), v.source, crypted},
      options);
  EXPECT_EQ(0, rerun.status) << rerun.output << rerun.errors;
  EXPECT_EQ("", rerun.errors);
  for (const std::string &name : testutil::listdir(crypted))
    EXPECT_TRUE(name == "vault.manifest" || std::regex_match(name, kEntryName)) << name;
  expectcompletevault(v, crypted, "shimmed");
#endif
}

// A crypted data directory inside the source tree: the earlier run listed
// the tree before it wrote an entry, so its entries were never packed; the
// rerun, which lists them there, leaves them out the same way.
TEST(Resume, EntriesInsideTheSourceTreeAreNotPackedByTheRerun) {
  vault v;
  v.put("a/one.txt", pattern(5000, 1));
  v.put("a/two.txt", pattern(300, 2));
  const std::string crypted = v.source + "/inner";
  testutil::makedirs(crypted);
  testutil::RunResult first =
      testutil::run(vaultpackpath(), {"--no-manifest", testcipher(), v.key,
                                      std::to_string(kRounds), v.source, crypted});
  ASSERT_EQ(0, first.status) << first.output;
  ASSERT_EQ(4u, entries(crypted).size()) << first.output;  // a, its two files, inner
  testutil::RunResult rerun = testutil::run(
      vaultpackpath(), {testcipher(), v.key, std::to_string(kRounds), v.source, crypted});
  EXPECT_EQ(0, rerun.status) << rerun.output << rerun.errors;
  EXPECT_EQ(0u, countlines(rerun.output, "inner\\")) << rerun.output;
  // a and its files are kept; inner's own entry too, unless the entries
  // written into it after it was packed moved its time past the two
  // seconds it holds.
  EXPECT_LE(3u, countlines(rerun.output, " ... kept (packed by an earlier run).\n"))
      << rerun.output;
  EXPECT_EQ(4u, countlines(rerun.output, "Packing ")) << rerun.output;
  EXPECT_EQ(4u, entries(crypted).size());
}

// The entries a rerun removes are the files whose headers it read, and no
// other: a stale entry that another file replaced while the rerun packed
// (a user's own file put under its name) stays, and the run says so and
// does not end with 0.
TEST(Resume, AFileThatTookAStaleEntrysNameMeanwhileIsLeftAlone) {
  vault v;
  v.put("a.txt", pattern(100, 1));
  v.put("b.bin", pattern(50000, 2));
  v.put("c.txt", pattern(100, 3));
  testutil::RunResult first =
      testutil::run(vaultpackpath(), {"--no-manifest", FAULTHOOK_PLUGIN, v.key,
                                      std::to_string(kRounds), v.source, v.crypted});
  ASSERT_EQ(0, first.status) << first.output << first.errors;
  // b.bin's entry: the one whose name its line holds, in the order packed.
  std::string stale;
  {
    size_t k = 0;
    for (const std::string &line : lines(first.output)) {
      if (line.rfind("Packing ", 0) != 0) continue;
      ++k;
      if (line.find(" b.bin ") == std::string::npos) continue;
      char name[32];
      snprintf(name, sizeof name, ".v%06zu", k);
      stale = name;
    }
  }
  ASSERT_TRUE(testutil::exists(v.crypted + "/" + stale)) << first.output;
  const time_t was = stateof(v.source + "/b.bin").mtime;
  testutil::writefile(v.source + "/b.bin", pattern(50000, 9));
  setmtime(v.source + "/b.bin", was + 10);

  handshake hook;
  ASSERT_TRUE(hook.ok());
  testutil::RunOptions options;
  options.env = hook.env("b.bin");
  auto run = std::async(std::launch::async, [&] {
    return testutil::run(vaultpackpath(), {FAULTHOOK_PLUGIN, v.key, std::to_string(kRounds),
                                           v.source, v.crypted},
                         options);
  });
  const pid_t writer = hook.reached(v.seconds);
  const std::string users = "a file of the user's, not an entry\n";
  if (writer > 0) {
    // The rerun has read the stale entry and packs b.bin again: the entry
    // goes and the user's file takes its name.
    EXPECT_EQ(0, unlink((v.crypted + "/" + stale).c_str()));
    testutil::writefile(v.crypted + "/" + stale, users);
  }
  hook.resume();
  testutil::RunResult rerun = run.get();
  ASSERT_GT(writer, 0) << "the hook never fired\n" << rerun.output << rerun.errors;
  EXPECT_EQ(users, readfile(v.crypted + "/" + stale)) << rerun.output;
  EXPECT_EQ(1u, countlines(rerun.output, "Removing entry " + stale +
                                             " of an earlier run ... another file has its "
                                             "name now: left alone\n"))
      << rerun.output;
  EXPECT_NE(0, rerun.status) << rerun.output;
}

}  // namespace
