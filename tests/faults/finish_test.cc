// A restore a user can trust to finish: a run killed at any moment leaves
// only whole files under their names and a run again completes the job;
// the exit status tells the end state; without O_TMPFILE the outcomes are
// the same; a person watching gets a progress line and a summary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/support/identityentry.h"

extern char **environ;

namespace {

using namespace faults;
using testutil::exists;
using testutil::listtree;
using testutil::readfile;

// Whether a name is of the form of the host layer's temporaries: a control
// character (C0, or C1 as UTF-8) right after the leading dot.
bool istemporary(const std::string &name) {
  return name.size() > 2 && name[0] == '.' &&
         ((unsigned char)name[1] < 0x20 || name.compare(1, 2, "\xc2\x9f") == 0);
}

// Every temporary below root.
std::vector<std::string> temporaries(const std::string &root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (istemporary(it->path().filename().string())) found.push_back(it->path().string());
  }
  return found;
}

// Every file below decoded equals the source file of its name; *files
// counts them.
void expectonlywholefiles(const vault &v, const std::string &decoded, size_t *files) {
  *files = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(decoded, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // A killed run's temporary is under no entry's name.
    if (istemporary(it->path().filename().string())) continue;
    std::string relative = std::filesystem::relative(it->path(), decoded).string();
    std::string source = v.source + "/" + relative;
    ASSERT_TRUE(exists(source)) << "no such source file: " << relative;
    EXPECT_TRUE(readfile(it->path().string()) == readfile(source)) << "torn: " << relative;
    ++*files;
  }
}

// The decoded tree holds every source file, equal, with its recorded date.
void expectsametree(const vault &v, const std::string &decoded) {
  EXPECT_EQ(listtree(v.source), listtree(decoded));
  for (const std::string &p : listtree(v.source)) {
    if (p.back() == '/') continue;
    EXPECT_TRUE(readfile(v.source + "/" + p) == readfile(decoded + "/" + p)) << p;
    EXPECT_EQ(stateof(decoded + "/" + p).mtime, recordedtime()) << p;
  }
}

// Starts unvault with the plug-in at cipher over v into decoded with
// standard output and error thrown away; the child's pid.
pid_t startrestore(const vault &v, const std::string &cipher, const std::string &decoded,
                   const std::vector<std::string> &env = {}) {
  std::vector<std::string> args = {unvaultpath(), cipher, v.key,
                                   std::to_string(kRounds), v.crypted, decoded};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envstrings;
  for (char **e = environ; *e != nullptr; ++e) envstrings.push_back(*e);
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

// Many small files in a few directories, and a few large ones.
void filltree(vault &v) {
  for (int i = 0; i < 600; ++i) {
    v.put("d" + std::to_string(i % 7) + "/f" + std::to_string(i),
          pattern((size_t)(i * 37 % 3000), (unsigned)i));
  }
  for (int i = 0; i < 4; ++i) {
    v.put("big" + std::to_string(i) + ".bin", pattern((size_t)(6 << 20) + (size_t)i * 4099,
                                                      (unsigned)(1000 + i)));
  }
}

// Kills restores at moments drawn at random among its plug-in's decrypt
// calls (every other round among the entries' headers, for the large
// files' data not to take most of the draws): the hook stops the run
// inside the chosen call, so that the entry of that call is being read or
// copied while others may be anywhere, and the test kills it there. After each kill every file
// under its name is whole, and a run again ends with 0, the whole tree and
// no temporary left. envextra may take O_TMPFILE away.
void killandrerun(const std::vector<std::string> &envextra) {
  const std::string hook = FAULTHOOK_PLUGIN;
  vault v;
  filltree(v);
  ASSERT_NO_FATAL_FAILURE(v.pack(hook));

  // How many decrypt calls a whole restore makes, to stop within them.
  std::vector<std::string> counting = envextra;
  const std::string countfile = v.scratch.sub("calls");
  counting.push_back("FAULTHOOK_COUNT=" + countfile);
  testutil::RunResult whole = v.restore(hook, v.crypted, v.decoded, "-", counting);
  ASSERT_EQ(0, whole.status) << whole.errors;
  expectsametree(v, v.decoded);
  long calls = 0, headers = 0;
  ASSERT_EQ(2, sscanf(readfile(countfile).c_str(), "%ld %ld", &calls, &headers));
  ASSERT_GE(headers, 604) << "the hook counted no entries";

  std::mt19937 rng(20261224);
  for (int round = 0; round < 10; ++round) {
    const bool byheader = round % 2 == 1;
    const long stopat = std::uniform_int_distribution<long>(1, byheader ? headers : calls)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", stopped at " +
                 (byheader ? "header " : "call ") + std::to_string(stopat) + " of " +
                 std::to_string(byheader ? headers : calls));
    const std::string decoded = v.scratch.sub("killed" + std::to_string(round));
    testutil::makedirs(decoded);
    std::vector<std::string> env = envextra;
    env.push_back((byheader ? "FAULTHOOK_STOPATHEADER=" : "FAULTHOOK_STOPAT=") +
                  std::to_string(stopat));
    pid_t pid = startrestore(v, hook, decoded, env);
    ASSERT_GT(pid, 0);
    int status = 0;
    const int stopped = untilstopped(pid, &status);
    kill(pid, SIGKILL);
    if (stopped != 0) waitpid(pid, &status, 0);
    ASSERT_EQ(1, stopped) << (stopped < 0 ? "the run never stopped: hung"
                                          : "the run ended before the chosen call");
    // Stopped inside a decrypt call: the run was part way.

    size_t files = 0;
    ASSERT_NO_FATAL_FAILURE(expectonlywholefiles(v, decoded, &files));
    testutil::RunResult again = v.restore(hook, v.crypted, decoded, "-", envextra);
    EXPECT_EQ(0, again.status) << again.output << again.errors;
    expectsametree(v, decoded);
    EXPECT_EQ(std::vector<std::string>{}, temporaries(decoded));
  }
}

TEST(Interrupted, KilledAtRandomMomentsLeavesOnlyWholeFilesAndARerunFinishes) {
  killandrerun({});
}

#ifdef NOTMPFILE_SHIM
// The shim is preloaded from the scratch directory: LD_PRELOAD is split at
// spaces and colons, which a build tree's path may hold.
std::string preloadable(const testutil::ScratchDir &scratch) {
  const std::string copy = scratch.sub("notmpfile.so");
  testutil::writefile(copy, readfile(NOTMPFILE_SHIM));
  return copy;
}
#endif

// Where files cannot be made without a name, the temporaries under names
// no entry can have give the same outcomes; the temporary of a killed run
// is removed by the next run in its directory.
TEST(WithoutTmpfile, SameOutcomesAndKilledRunsTemporariesGo) {
#ifndef NOTMPFILE_SHIM
  GTEST_SKIP() << "the O_TMPFILE shim is not built in sanitizer builds";
#else
  testutil::ScratchDir shimdir;
  const std::vector<std::string> env = {"LD_PRELOAD=" + preloadable(shimdir)};
  vault v;
  v.put("a/one.txt", pattern(5000, 1));
  v.put("a/two.txt", pattern(3, 2), 0444);
  v.put("cut.bin", pattern(20000, 3));
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  // The entry of cut.bin loses its last bytes.
  std::string cut;
  for (const std::string &name : listing(v.crypted)) {
    if (stateof(v.crypted + "/" + name).size > 20000) cut = v.crypted + "/" + name;
  }
  ASSERT_FALSE(cut.empty());
  ASSERT_EQ(0, truncate(cut.c_str(), stateof(cut).size - 100));
  // A file of the user's that merely has a temporary's name, of a process
  // that is gone (a child that ended and was reaped): not a leftover of
  // ours, so it stays (the leftovers of killed runs are below).
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(gone, waitpid(gone, &status, 0));
  testutil::makedirs(v.decoded + "/a");
  const std::string users = v.decoded + "/a/.\x01vault." + std::to_string(gone) + ".1";
  testutil::writefile(users, "the user's own");

  testutil::RunResult shimmed = v.restore(plugin("testcipher"), v.crypted, v.decoded, "-", env);
  EXPECT_EQ(2, shimmed.status) << shimmed.errors;
  const std::string failed = "Restoring file cut.bin ... error reading input file\n";
  expectreport(shimmed.output,
               {"Restoring file a\\one.txt ... done.\n", "Restoring file a\\two.txt ... done.\n",
                failed, "Restoring directory a ... \n"});
  EXPECT_EQ(readfile(v.hostpath("a/one.txt")), pattern(5000, 1));
  EXPECT_EQ(stateof(v.hostpath("a/two.txt")).mode & 0222, 0u);
  EXPECT_EQ(stateof(v.hostpath("a/two.txt")).mtime, recordedtime());
  EXPECT_FALSE(exists(v.hostpath("cut.bin")));
  EXPECT_EQ(std::vector<std::string>{users}, temporaries(v.decoded));
  EXPECT_EQ(readfile(users), "the user's own");

  // Killed and run again without O_TMPFILE: the same promise.
  killandrerun(env);
#endif
}

// A last-write time as the restore says it, in local time.
std::string localstamp(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The exit status tells the end state, in both walks; standard error holds
// only the line that says what differs in a file that has an entry's name.
TEST(ExitStatus, TellsTheEndState) {
  const std::string rerun = "; move it away and run again to restore it\n";
  struct Case {
    const char *what;
    std::function<void(vault &)> before;  // after packing, before the run
    int status;
    const char *line;  // a line the run prints, or nullptr
    std::string errors;
  } cases[] = {
      {"every entry restored", [](vault &) {}, 0, "Restoring file f.txt ... done.\n", ""},
      {"run again over a whole restore: every file is there as recorded",
       [](vault &v) {
         testutil::RunResult first = v.restore(plugin("testcipher"));
         ASSERT_EQ(0, first.status);
       },
       0, "can't create output file", ""},
      {"a file that is there but differs",
       [](vault &v) {
         testutil::makedirs(v.decoded + "/d");
         testutil::writefile(v.decoded + "/d/g.txt", "not the recorded file");
       },
       2, "can't create output file",
       "unvault: d\\g.txt not restored: the file there has 21 bytes, the entry holds 7000" +
           rerun},
      {"a file there of the recorded size but another date",
       [](vault &v) {
         testutil::RunResult first = v.restore(plugin("testcipher"));
         ASSERT_EQ(0, first.status);
         setmtime(v.decoded + "/f.txt", recordedtime() + 3600);
       },
       2, "can't create output file",
       "unvault: f.txt not restored: the file there was last written " +
           localstamp(recordedtime() + 3600) + ", the entry records " +
           localstamp(recordedtime()) + rerun},
      {"a directory entry whose path is a file",
       [](vault &v) { testutil::writefile(v.decoded + "/d", "a file"); }, 2, nullptr, ""},
      {"nothing deciphers", [](vault &) {}, 3, "No crypted entry could be deciphered", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vault v;
    v.put("f.txt", pattern(100, 1));
    v.put("d/g.txt", pattern(7000, 2));
    ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
    // A vault without a manifest: the end states of the entries alone.
    ASSERT_NO_FATAL_FAILURE(v.unseal());
    ASSERT_NO_FATAL_FAILURE(c.before(v));
    // A plug-in whose every header fails stands for a wrong key or rounds
    // (under which noise may also pass for a header, and then fail).
    testutil::RunResult r = v.restore(plugin(c.status == 3 ? "headerfail" : "testcipher"));
    EXPECT_EQ(c.status, r.status) << r.output << r.errors;
    if (c.line != nullptr) {
      EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    }
    // No progress and no summary where no person watches.
    EXPECT_EQ(c.errors, r.errors);
  }
}

// Runs unvault (options, then the five arguments over v) with standard
// error on a pseudo-terminal and standard output into a file; what the
// terminal showed. Once the terminal shows a progress line, one byte is
// written to release (a descriptor, or -1 for none). The exit status goes
// to *status; without status it must be 0. Fails the test if the run has
// not ended within two minutes.
std::string onterminal(const vault &v, const std::string &cipher,
                       const std::string &outputfile, const std::vector<std::string> &env,
                       int release = -1, const std::vector<std::string> &options = {},
                       int *status = nullptr) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  if (master < 0) return "";
  EXPECT_EQ(0, grantpt(master));
  EXPECT_EQ(0, unlockpt(master));
  std::string slave = ptsname(master);
  const std::string rounds = std::to_string(kRounds);
  std::vector<std::string> args = {"unvault"};
  args.insert(args.end(), options.begin(), options.end());
  for (const std::string &a : {cipher, v.key, rounds, v.crypted, v.decoded}) args.push_back(a);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
    int out = open(outputfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (s < 0 || out < 0) _exit(120);
    struct termios t;
    if (tcgetattr(s, &t) == 0) {
      cfmakeraw(&t);  // the bytes as written, no line-end translation
      tcsetattr(s, TCSANOW, &t);
    }
    dup2(out, 1);
    dup2(s, 2);
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    execv(unvaultpath().c_str(), argv.data());
    _exit(121);
  }
  std::string shown;
  char buf[4096];
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool released = release < 0;
  for (;;) {
    struct pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() < bound) continue;
      ADD_FAILURE() << "unvault has not ended within two minutes: " << shown;
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is closed
    shown.append(buf, (size_t)n);
    if (!released && shown.find("\r\033[Kunvault: ") != std::string::npos) {
      EXPECT_EQ(1, write(release, "!", 1));
      released = true;
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(master);
  if (status != nullptr) {
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  } else {
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus << shown;
  }
  return shown;
}

// With standard error on a terminal and the lines going to a file, the
// terminal shows a progress line, erased at the end, then one summary
// line; standard output is the same as without a terminal.
TEST(Progress, ShownOnATerminalOnlyAndErasedBeforeTheSummary) {
  vault v;
  for (int i = 0; i < 20; ++i) v.put("f" + std::to_string(i), pattern(1000, (unsigned)i));
  v.put("slow.bin", pattern(300000, 99));
  ASSERT_NO_FATAL_FAILURE(v.pack(FAULTHOOK_PLUGIN));
  // The hook holds the run on slow.bin until the terminal shows a
  // progress line.
  const std::string release = v.scratch.sub("release");
  ASSERT_EQ(0, mkfifo(release.c_str(), 0600));
  const int held = open(release.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::vector<std::string> env = {"FAULTHOOK_NAME=slow.bin", "FAULTHOOK_ACTION=handshake",
                                        "FAULTHOOK_TARGET=" + release};
  const std::string lines = v.scratch.sub("lines");
  std::string shown = onterminal(v, FAULTHOOK_PLUGIN, lines, env, held);
  close(held);

  const std::string summary =
      "unvault: 21 files and 0 directories restored, 0 kept (already there), 0 failed, ";
  size_t at = shown.find(summary);
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 3), " s\n") << shown;
  // Before the summary only progress lines, each redrawn in place, and the
  // erasure of the last.
  const std::string before = shown.substr(0, at);
  ASSERT_GE(before.size(), 6u) << "no progress line shown: " << shown;
  EXPECT_EQ(before.substr(before.size() - 4), "\r\033[K") << before;
  EXPECT_EQ(before.rfind("\r\033[Kunvault: ", 0), 0u) << before;
  // "N of M entries" once the listing is complete, "N of M+" before.
  EXPECT_TRUE(std::regex_search(before, std::regex(" of [0-9]+\\+? entries, "))) << before;
  EXPECT_EQ(before.find('\n'), std::string::npos) << before;

  // The lines themselves: as a run without a terminal prints them.
  std::string output = readfile(lines);
  EXPECT_EQ(21u, testutil::sortedlines(output).size()) << output;
  EXPECT_EQ(output.find("\033"), std::string::npos);

  // Standard error that is no terminal gets nothing.
  vault quiet;
  quiet.put("x", "y");
  ASSERT_NO_FATAL_FAILURE(quiet.pack(plugin("testcipher")));
  testutil::RunResult r = quiet.restore(plugin("testcipher"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.errors);
}

// The progress frames a terminal showed: the done and total counts, and
// the frame's text.
struct frame {
  unsigned long done;
  unsigned long total;
  bool open;  // "M+": the total not yet known
  std::string text;
};
std::vector<frame> framesof(const std::string &shown) {
  std::vector<frame> frames;
  const std::regex drawn("\r\033\\[Kunvault: ([0-9]+) of ([0-9]+)(\\+?) entries, [^\r\n]*");
  for (std::sregex_iterator at(shown.begin(), shown.end(), drawn), end; at != end; ++at) {
    frames.push_back({std::stoul((*at)[1]), std::stoul((*at)[2]), (*at)[3].length() > 0,
                      at->str()});
  }
  return frames;
}

// A vault of count entries of empty files, made directly (an identity
// entry is its header alone).
void emptyentries(vault &v, int count) {
  testutil::makedirs(v.crypted);
  testutil::makedirs(v.decoded);
  std::string entry = identityvault::make("f0000000", "");
  for (int i = 0; i < count; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%07d", i);
    memcpy(&entry[0], name, 8);
    const std::string path = v.crypted + "/.e" + (name + 1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ((ssize_t)entry.size(), write(fd, entry.data(), entry.size()));
    close(fd);
  }
}

// On a large vault the line's total is known early: the entries are
// counted ahead of the listing (which runs only as far ahead as the walk
// has room), so that "N of M entries" without "+" shows before a tenth of
// them is done, and from then on every frame with entries left to do
// tells the time left. Both walks, over one vault made once: the parallel
// one restores it, the serial one runs again over what it restored (every
// file kept). The test runs them itself, and is left out of the serial
// copies.
TEST(Progress, TotalKnownEarlyOnALargeVault) {
  const char *threads = getenv("UNVAULT_THREADS");
  if (threads != nullptr && strcmp(threads, "1") == 0) {
    GTEST_SKIP() << "runs the serial walk itself";
  }
  const unsigned long count = 200000;
  // In memory where the host has a tmpfs for it: on a disk, writing back
  // and then discarding the blocks of so many small entries costs more than
  // the runs themselves.
  std::string base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  vault v;
  if (base.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", base.c_str(), 1);
  }
  ASSERT_NO_FATAL_FAILURE(emptyentries(v, (int)count));
  const struct {
    const char *walk;
    const char *summary;
  } runs[] = {
      {"UNVAULT_THREADS=4", "unvault: 200000 files and 0 directories restored, 0 kept (already "
                            "there), 0 failed, "},
      {"UNVAULT_THREADS=1", "unvault: 0 files and 0 directories restored, 200000 kept (already "
                            "there), 0 failed, "},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(run.walk);
    const std::string lines = v.scratch.sub("lines");
    std::string shown = onterminal(v, plugin("identity"), lines, {run.walk});
    std::vector<frame> frames = framesof(shown);
    ASSERT_FALSE(frames.empty()) << shown.substr(0, 2000);
    size_t first = 0;
    while (first < frames.size() && frames[first].open) first++;
    ASSERT_LT(first, frames.size()) << "no frame showed the total";
    EXPECT_EQ(frames[first].total, count) << frames[first].text;
    EXPECT_LT(frames[first].done, count / 10) << frames[first].text;
    for (size_t i = first; i < frames.size(); i++) {
      SCOPED_TRACE(frames[i].text);
      EXPECT_FALSE(frames[i].open);
      EXPECT_EQ(frames[i].total, count);
      if (frames[i].done > 0 && frames[i].done < count) {
        EXPECT_NE(frames[i].text.find(" left"), std::string::npos);
      }
    }
    EXPECT_NE(shown.find(run.summary), std::string::npos) << shown.substr(shown.size() - 300);
  }
  // Removed here, without the scratch directory's look at every file.
  std::filesystem::remove_all(v.decoded);
  std::filesystem::remove_all(v.crypted);
}

// A rerun over a finished restore where one file was changed since, with
// --quiet and standard error on a terminal: the lines hold that one file's
// alone, and the terminal what differs in it and the closing summary, which
// counts the files kept and the one failed.
TEST(Progress, QuietRerunOnATerminalShowsTheOneFileThatDiffers) {
  vault v;
  for (int i = 0; i < 30; ++i) v.put("d/f" + std::to_string(i), pattern(100, (unsigned)i));
  ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
  ASSERT_EQ(0, v.restore(plugin("testcipher")).status);
  testutil::writefile(v.hostpath("d\\f7"), "changed");
  const std::string lines = v.scratch.sub("lines");
  int status = -1;
  std::string shown = onterminal(v, plugin("testcipher"), lines, {}, -1, {"--quiet"}, &status);
  EXPECT_EQ(2, status);
  EXPECT_EQ("Restoring file d\\f7 ... can't create output file " + v.printed("d\\f7") + "\n",
            readfile(lines));
  // What the terminal showed, but for any progress frames and their erasure.
  std::string said = std::regex_replace(
      shown, std::regex("\r\033\\[Kunvault: [0-9]+ of [0-9]+\\+? entries, [^\r\n]*"), "");
  said = std::regex_replace(said, std::regex("\r\033\\[K"), "");
  const std::string want =
      "unvault: d\\f7 not restored: the file there has 7 bytes, the entry holds 100; move it "
      "away and run again to restore it\n"
      "unvault: 0 files and 1 directories restored, 29 kept (already there), 1 failed, ";
  EXPECT_EQ(said.rfind(want, 0), 0u) << said;
  EXPECT_EQ(said.substr(said.size() - 3), " s\n") << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

}  // namespace
