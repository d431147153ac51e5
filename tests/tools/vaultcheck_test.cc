// vaultcheck through the built program: the verdict of every check for the
// bundled plug-ins and for each deliberately faulty one, plug-ins that end
// or outlive its checks, key files, the plug-in search and the refusals.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::linesof;

const std::string kVaultcheck = VAULT_BIN_DIR "/vaultcheck";

// No check of these runs may run out of time on a loaded machine: every
// vaultcheck started here gets an hour for all its checks. The tests of a
// hang end it on an event (VAULTCHECK_TIMEUP_FD) or allow for the time
// running out in any check.
const bool kTimeSet = setenv("VAULTCHECK_TIME_LIMIT", "3600", 1) == 0;

std::string plugin(const std::string &name) {
  return std::string(VAULT_PLUGIN_DIR) + "/" + name + ".dll";
}

// The checks, in the order they are printed, of a plug-in of contract
// version 1; one of version 2 has the threads check besides.
const std::vector<std::string> kChecks = {"initcrypt",   "setkey", "inverse", "independence",
                                          "determinism", "length 0", "bounds"};
const std::vector<std::string> kChecks2 = {"initcrypt",   "setkey",  "inverse",  "independence",
                                           "determinism", "threads", "length 0", "bounds"};
// The plug-ins that claim contract version 2.
const std::set<std::string> kVersion2 = {"aes", "testcipher2", "testcipher2b12",
                                         "sharedscratch"};

const std::vector<std::string> &checksof(const std::string &name) {
  return kVersion2.count(name) != 0 ? kChecks2 : kChecks;
}

// A run's lines by kind: check name -> "PASS"/"FAIL"/"SKIP" and its text.
struct Report {
  std::vector<std::string> order;              // check names as printed
  std::map<std::string, std::string> status;   // check -> PASS, FAIL, SKIP
  std::map<std::string, std::string> text;     // check -> the whole line
  std::vector<std::string> warnings;           // WARN lines
  std::vector<std::string> figures;            // INFO lines
  std::string verdict;                         // the last line
  std::vector<std::string> pluginoutput;       // the lines under the heading
                                               // of the plug-in's output
  std::vector<std::string> other;              // anything else
};

const char kOutputHeading[] =
    "Output of the plug-in, not part of the report (bytes that are not printable shown as "
    "\\xNN):";

Report parse(const std::string &output) {
  Report r;
  std::vector<std::string> all = linesof(output);
  bool inoutput = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string &line = all[i];
    if (i + 1 == all.size() && line.rfind("Verdict: ", 0) == 0) {
      r.verdict = line;
      continue;
    }
    if (line == kOutputHeading && r.pluginoutput.empty() && !inoutput) {
      inoutput = true;
      continue;
    }
    if (inoutput && line.rfind("  ", 0) == 0) {
      r.pluginoutput.push_back(line);
      continue;
    }
    const std::string kind = line.substr(0, 5);
    const size_t colon = line.find(':');
    if ((kind == "PASS " || kind == "FAIL " || kind == "SKIP ") && colon != std::string::npos) {
      const std::string name = line.substr(5, colon - 5);
      r.order.push_back(name);
      r.status[name] = kind.substr(0, 4);
      r.text[name] = line;
    } else if (kind == "WARN ") {
      r.warnings.push_back(line);
    } else if (kind == "INFO ") {
      r.figures.push_back(line);
    } else {
      r.other.push_back(line);
    }
  }
  return r;
}

struct Case {
  const char *plugin;
  int status;                          // vaultcheck's exit status
  std::set<std::string> failing;       // the checks that must fail
  const char *reason;                  // in the first failing check's line
  bool skipsrest;                      // the checks after the failing one are skipped
  bool unchangedwarning;               // warns that encrypt changes nothing
};

// Every check but the failing (and skipped) ones passes; each faulty
// plug-in fails exactly the check it breaks.
const Case kCases[] = {
    {"testcipher", 0, {}, "", false, false},
    {"testcipher12", 0, {}, "", false, false},
    {"aes", 0, {}, "", false, false},
    {"testcipher2", 0, {}, "", false, false},
    {"testcipher2b12", 0, {}, "", false, false},
    // Claims independent contexts, but calls on several threads at once
    // share one scratch buffer.
    {"sharedscratch", 1, {"threads"}, "encrypt of 16 bytes gave other bytes (from byte 0) on 4 "
                                      "threads at once, each with a context of its own, than on "
                                      "one thread (rounds 1): the contexts are not independent, "
                                      "as contract version 2 claims", false, false},
    // Keyed, but changes nothing: passes, with the warning.
    {"keyedidentity", 0, {}, "", false, true},
    // Takes any key, the empty one too.
    {"identity", 1, {"setkey"}, "accepts an empty key text", false, true},
    // One byte behind the buffer: the guard page behind it faults.
    {"overrun", 1, {"bounds"}, "killed by SIGSEGV during decrypt of 16 bytes, the buffer's end "
                               "against a guard page", false, false},
    // One byte before the buffer: found in the canary around it.
    {"underrun", 1, {"bounds"}, "encrypt of 16 bytes wrote outside the buffer, at offset -1 from "
                                "its start", false, false},
    {"positional", 1, {"independence"}, "block 1 of a run of 2 blocks deciphers differently",
     false, false},
    {"noinvert", 1, {"inverse"}, "decrypt(encrypt(x)) differs from x at byte 0", false, false},
    {"datafail", 1, {"inverse", "length 0"}, "decrypt returned 11 for 16 bytes", false, false},
    {"keyrefuse", 1, {"setkey"}, "refused a random key of 16 bytes, 32 hexadecimal digits "
                                 "(returned 9)", true, false},
    {"keylen0", 1, {"setkey"}, "key length 0", true, false},
    {"block0", 1, {"initcrypt"}, "reported block size 0, outside 1 to 16383", true, false},
    {"noencrypt", 1, {"initcrypt"}, "has no entry point encrypt", true, false},
};

TEST(VaultcheckVerdicts, EachPluginPassesOrFailsTheChecksItShould) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.plugin);
    RunResult r = testutil::run(kVaultcheck, {plugin(c.plugin)});
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.errors, "");
    Report report = parse(r.output);
    const std::vector<std::string> &checks = checksof(c.plugin);
    EXPECT_EQ(report.order, checks) << r.output;
    EXPECT_TRUE(report.other.empty()) << r.output;
    // The initcrypt line says which contract the plug-in keeps.
    if (report.status["initcrypt"] == "PASS") {
      const std::string contract =
          kVersion2.count(c.plugin) != 0
              ? "; contract version 2 (cipherversion): contexts independent, usable on several "
                "threads at once"
              : "; contract version 1 (no cipherversion): one context, on one thread";
      const std::string &line = report.text["initcrypt"];
      EXPECT_TRUE(line.size() > contract.size() &&
                  line.compare(line.size() - contract.size(), contract.size(), contract) == 0)
          << line;
    }
    bool failedyet = false;
    std::string firstfailing;
    for (const std::string &check : checks) {
      std::string want = "PASS";
      if (c.failing.count(check) != 0) {
        want = "FAIL";
        if (!failedyet) firstfailing = check;
        failedyet = true;
      } else if (failedyet && c.skipsrest) {
        want = "SKIP";
      }
      EXPECT_EQ(report.status[check], want) << report.text[check];
    }
    if (!firstfailing.empty()) {
      EXPECT_NE(report.text[firstfailing].find(c.reason), std::string::npos)
          << report.text[firstfailing];
    }
    EXPECT_EQ(report.warnings.size(), c.unchangedwarning ? 1u : 0u) << r.output;
    if (c.unchangedwarning && !report.warnings.empty()) {
      EXPECT_EQ(report.warnings[0].rfind("WARN unchanged: encrypt left the data unchanged", 0), 0u);
    }
    EXPECT_EQ(report.verdict.rfind(c.status == 0 ? "Verdict: PASS" : "Verdict: FAIL", 0), 0u)
        << report.verdict;
    // The throughput figure, whenever the plug-in could be keyed.
    if (!c.skipsrest) {
      ASSERT_EQ(report.figures.size(), 1u) << r.output;
      EXPECT_EQ(report.figures[0].rfind("INFO throughput: decrypt ", 0), 0u);
      EXPECT_NE(report.figures[0].find(" MiB/s at 10 rounds, in runs of 4"), std::string::npos)
          << report.figures[0];
    }
  }
}

// A plug-in whose keying differs from one process to the next deciphers in
// unvault what vaultpack enciphered to noise, though every context of one
// process agrees with every other. The verdict rests on results compared
// across processes, so it fails; before, each check ran in one process and
// it passed them all.
TEST(VaultcheckVerdicts, ResultsAreComparedAcrossProcesses) {
  RunResult r = testutil::run(kVaultcheck, {plugin("perprocess")});
  EXPECT_EQ(r.status, 1) << r.output;
  Report report = parse(r.output);
  EXPECT_EQ(report.order, kChecks) << r.output;
  EXPECT_EQ(report.text["inverse"].rfind("FAIL inverse: decrypt(encrypt(x)) differs from x at "
                                         "byte ", 0), 0u) << report.text["inverse"];
  EXPECT_EQ(report.text["independence"].rfind("FAIL independence: block ", 0), 0u)
      << report.text["independence"];
  EXPECT_EQ(report.text["determinism"].rfind("FAIL determinism: encrypt of the same 16 bytes "
                                             "gave other bytes (from byte ", 0), 0u)
      << report.text["determinism"];
  EXPECT_NE(report.text["determinism"].find("on a context keyed alike in another process, "
                                            "rounds 1"), std::string::npos)
      << report.text["determinism"];
  for (const char *check : {"initcrypt", "setkey", "length 0", "bounds"})
    EXPECT_EQ(report.status[check], "PASS") << report.text[check];
}

// The runs the checks use follow the block size: the longest run is the
// chunk spread over whole blocks (4096 + 2 * (B - 1) at most) or the
// 260-byte header field rounded up.
TEST(VaultcheckVerdicts, RunLengthsFollowTheFormat) {
  const struct {
    const char *plugin;
    const char *inverse;
    const char *bounds;
  } cases[] = {
      {"testcipher1", "runs of 1 to 4096 blocks", "runs of 1 to 4096 bytes"},
      {"testcipher12", "runs of 1 to 342 blocks", "runs of 12 to 4104 bytes"},
      {"testcipher7", "runs of 1 to 586 blocks", "runs of 7 to 4102 bytes"},
      {"testcipher512", "runs of 1 to 8 blocks", "runs of 512 to 4096 bytes"},
      {"testcipher8192", "runs of 1 to 1 block", "runs of 8192 to 8192 bytes"},
      {"testcipher16383", "runs of 1 to 2 blocks", "runs of 16383 to 32766 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plugin);
    RunResult r = testutil::run(kVaultcheck, {plugin(c.plugin)});
    EXPECT_EQ(r.status, 0) << r.output;
    Report report = parse(r.output);
    EXPECT_NE(report.text["inverse"].find(c.inverse), std::string::npos) << report.text["inverse"];
    EXPECT_NE(report.text["bounds"].find(c.bounds), std::string::npos) << report.text["bounds"];
  }
  // Where the block size does not divide 4096, neighbouring runs share a
  // block, and it is checked.
  Report shared = parse(testutil::run(kVaultcheck, {plugin("testcipher12")}).output);
  EXPECT_NE(shared.text["independence"].find("blocks shared by two runs decipher alike"),
            std::string::npos);
  Report apart = parse(testutil::run(kVaultcheck, {plugin("testcipher16")}).output);
  EXPECT_NE(apart.text["independence"].find("no block is shared"), std::string::npos);
}

// ------------------------------------------------ plug-ins that fool a run

// vaultcheck started with its output on pipes, to be waited for with a
// bound: a checker that waits for a pipe a plug-in's helper holds open, or
// leaves the helper holding its output, must fail the test, not hang it.
struct Started {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// The descriptor number vaultcheck gets the time-up pipe as.
const int kTimeupFd = 9;

// timeup: the reading end of a pipe handed to vaultcheck as its time-up
// descriptor (VAULTCHECK_TIMEUP_FD), or -1.
Started start(const std::vector<std::string> &args, const std::vector<std::string> &env,
              int timeup = -1) {
  Started s;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return s;
  }
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (timeup >= 0) {
      if (timeup == kTimeupFd)
        fcntl(timeup, F_SETFD, 0);
      else
        dup2(timeup, kTimeupFd);
      putenv(strdup(("VAULTCHECK_TIMEUP_FD=" + std::to_string(kTimeupFd)).c_str()));
    }
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(kVaultcheck.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(kVaultcheck.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  s.out = out[0];
  s.err = err[0];
  return s;
}

long long nowms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Collects the output until vaultcheck has ended and both pipes are at
// their end, for at most seconds; past that vaultcheck is killed and
// *finished is false.
RunResult finish(Started &s, int seconds, bool *finished) {
  RunResult r;
  *finished = false;
  long long deadline = nowms() + seconds * 1000LL;
  struct pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  std::string *sinks[2] = {&r.output, &r.errors};
  bool reaped = false;
  int status = 0;
  while (nowms() < deadline) {
    if (!reaped && waitpid(s.pid, &status, WNOHANG) == s.pid) reaped = true;
    if (reaped && fds[0].fd < 0 && fds[1].fd < 0) {
      *finished = true;
      break;
    }
    if (poll(fds, 2, 100) <= 0) continue;
    testutil::drainready(fds, sinks);
  }
  if (!reaped) {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, &status, 0);
  }
  for (const pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The process ids the plug-in wrote down: each must be gone, not running
// on after vaultcheck. One still there is killed after it is reported.
void expectallgone(const std::string &pidfile, size_t atleast) {
  std::vector<pid_t> pids;
  std::istringstream in(testutil::readfile(pidfile));
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  EXPECT_GE(pids.size(), atleast);
  for (pid_t pid : pids) {
    errno = 0;
    EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " still runs";
    if (errno != ESRCH) kill(pid, SIGKILL);
  }
}

// A bound far above what the checks of these plug-ins take on a loaded
// machine, and far below the hour a plug-in's helper sleeps, that a checker
// which waits for a helper's pipes would take.
const int kBound = 300;

// Waits until the file holds a line, for at most kBound seconds.
bool waitforline(const std::string &path) {
  long long deadline = nowms() + kBound * 1000LL;
  while (testutil::readfile(path).find('\n') == std::string::npos) {
    if (nowms() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

struct RogueCase {
  const char *plugin;
  std::set<std::string> failing;       // the checks that fail
  std::string reason;                  // each failing check's line starts
                                       // "FAIL <check>: " and this
  std::string skipped;                 // the SKIP reason of the checks after
                                       // the first failing one; "" when they run
  size_t helpers;                      // processes the plug-in writes down
  std::string shown;                   // a line of the plug-in's output
                                       // shown apart; "" when it writes none
};

// Each plug-in keeps the contract in its calls, or breaks it, and tries to
// hide that by how it ends a check: ending the process from inside the
// plug-in, writing a report of its own into the check's channel, leaving a
// process running (in its session or in one of its own). None may pass,
// none may keep vaultcheck waiting once its child has ended, and none may
// leave a process behind.
TEST(VaultcheckRoguePlugins, EndingOrOutlivingACheckFailsIt) {
  const std::string initexit = plugin("initexit"), ctorexit = plugin("ctorexit"),
                    dtorexit = plugin("dtorexit");
  const std::string strayed =
      "the plug-in started a process that was still running when the check ended; it was killed";
  const std::set<std::string> keyed = {"setkey", "inverse", "independence", "determinism",
                                       "length 0", "bounds"};
  const std::set<std::string> deciphering = {"inverse", "independence", "determinism",
                                             "length 0", "bounds"};
  const RogueCase cases[] = {
      // The same cipher without a trick passes every check.
      {"rogue", {}, "", "", 0, ""},
      // Before the fix each of these printed nothing and exited 0.
      {"initexit", {"initcrypt"},
       "ended with exit status 0 without a report during the loading of cipher module " +
           initexit + " or its initcrypt",
       "the plug-in was not mounted", 0, ""},
      {"ctorexit", {"initcrypt"},
       "ended with exit status 0 without a report during the loading of cipher module " +
           ctorexit + " or its initcrypt",
       "the plug-in was not mounted", 0, ""},
      // Every call succeeds; the unloading ends the process.
      {"dtorexit", {"initcrypt"},
       "ended with exit status 0 without a report during the unloading of cipher module " +
           dtorexit,
       "the plug-in was not mounted", 0, ""},
      // Deciphers nothing, and writes an end record and a PASS line into
      // every descriptor it has before it ends the process: before the fix
      // every check passed on its word.
      {"forgeend", deciphering, "the plug-in wrote into the check's report channel during decrypt",
       "", 0, "  inverse, standard output: PASS forged: written by the plug-in"},
      // A helper started in setkey runs in every check; one started in
      // decrypt in every check that deciphers.
      {"keyhelper", keyed, strayed, "", 6, ""},
      {"decrypthelper", deciphering, strayed, "", 5, ""},
      // A helper in a session of its own, with a process of its own: before
      // the fix both passed unseen and outlived vaultcheck.
      {"setsidhelper", keyed, strayed, "", 12, ""},
  };
  for (const RogueCase &c : cases) {
    SCOPED_TRACE(c.plugin);
    ScratchDir s;
    const std::string pidfile = s.sub("pids");
    testutil::writefile(pidfile, "");
    Started started = start({plugin(c.plugin)}, {"VAULTTEST_HELPERS=" + pidfile});
    ASSERT_GT(started.pid, 0);
    bool finished = false;
    RunResult r = finish(started, kBound, &finished);
    EXPECT_TRUE(finished) << "vaultcheck or a process it left held on for " << kBound << " s";
    expectallgone(pidfile, c.helpers);

    EXPECT_EQ(r.status, c.failing.empty() ? 0 : 1) << r.output;
    EXPECT_EQ(r.errors, "");
    Report report = parse(r.output);
    EXPECT_EQ(report.order, kChecks) << r.output;
    EXPECT_TRUE(report.other.empty()) << r.output;
    bool failedyet = false;
    for (const std::string &check : kChecks) {
      SCOPED_TRACE(check);
      const std::string &line = report.text[check];
      if (c.failing.count(check) != 0) {
        failedyet = true;
        EXPECT_EQ(report.status[check], "FAIL");
        EXPECT_EQ(line.rfind("FAIL " + check + ": " + c.reason, 0), 0u) << line;
      } else if (failedyet && !c.skipped.empty()) {
        EXPECT_EQ(line, "SKIP " + check + ": " + c.skipped);
      } else {
        EXPECT_EQ(report.status[check], "PASS") << line;
      }
    }
    EXPECT_EQ(report.verdict.rfind(c.failing.empty() ? "Verdict: PASS" : "Verdict: FAIL", 0), 0u)
        << report.verdict;
    if (c.shown.empty()) {
      EXPECT_TRUE(report.pluginoutput.empty()) << r.output;
    } else {
      EXPECT_NE(std::find(report.pluginoutput.begin(), report.pluginoutput.end(), c.shown),
                report.pluginoutput.end())
          << r.output;
    }
  }
}

// What the plug-in writes on standard output and error never passes for a
// line of the report: it comes after the checks, under a heading of its
// own, each line labelled with the check and the stream, and every byte
// that is not printable escaped. Before the fix its escape sequences and
// fake lines came out raw among the checks' lines.
TEST(VaultcheckRoguePlugins, PluginOutputIsShownEscapedApartFromTheReport) {
  Started started = start({plugin("noisy")}, {});
  ASSERT_GT(started.pid, 0);
  bool finished = false;
  RunResult r = finish(started, kBound, &finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.errors, "");
  for (unsigned char c : r.output)
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "a raw byte " << static_cast<int>(c);
  Report report = parse(r.output);
  EXPECT_EQ(report.order, kChecks) << r.output;
  for (const std::string &check : kChecks) EXPECT_EQ(report.status[check], "PASS") << check;
  EXPECT_TRUE(report.other.empty()) << r.output;
  EXPECT_EQ(report.verdict, "Verdict: PASS, all 7 checks passed");
  // The setkey check's process wrote these, once each.
  const std::vector<std::string> setkeylines = {
      "  setkey, standard output: \\x1b[2J\\x1b[1;1HPASS bounds: forged by the plug-in",
      "  setkey, standard output: Verdict: PASS, all 7 checks passed",
      "  setkey, standard error: \\x1b[31mFAIL inverse: fake\\x0d",
      "  setkey, standard error: \\x07\\xff\\x5cend",
  };
  std::vector<std::string> fromsetkey;
  for (const std::string &line : report.pluginoutput) {
    if (line.rfind("  setkey, ", 0) == 0) fromsetkey.push_back(line);
    bool labelled = false;
    for (const char *check : {"setkey", "inverse", "independence", "determinism", "length 0",
                              "bounds", "throughput"}) {
      for (const char *stream : {"standard output", "standard error"}) {
        labelled = labelled ||
                   line.rfind(std::string("  ") + check + ", " + stream + ": ", 0) == 0;
      }
    }
    EXPECT_TRUE(labelled) << line;
  }
  EXPECT_EQ(fromsetkey, setkeylines) << r.output;
}

// A check that never returns fails as timed out, with what it was doing,
// when the time of all checks runs out; the checks after it are skipped
// and its process is gone. The time runs out here when the test says so,
// once the hang has begun, so that no machine is too slow for it.
TEST(VaultcheckRoguePlugins, HangingCheckFailsWhenTheTimeRunsOut) {
  ScratchDir s;
  const std::string pidfile = s.sub("pids");
  testutil::writefile(pidfile, "");
  int timeup[2];
  ASSERT_EQ(pipe2(timeup, O_CLOEXEC), 0);
  Started started = start({plugin("hangzero")}, {"VAULTTEST_HELPERS=" + pidfile}, timeup[0]);
  close(timeup[0]);
  ASSERT_GT(started.pid, 0);
  bool hanging = waitforline(pidfile);
  EXPECT_TRUE(hanging) << "the hanging check never started";
  if (!hanging) kill(started.pid, SIGKILL);
  EXPECT_EQ(write(timeup[1], "t", 1), 1);
  close(timeup[1]);
  bool finished = false;
  RunResult r = finish(started, kBound, &finished);
  EXPECT_TRUE(finished);
  expectallgone(pidfile, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "");
  Report report = parse(r.output);
  EXPECT_EQ(report.order, kChecks) << r.output;
  for (const char *check : {"initcrypt", "setkey", "inverse", "independence", "determinism"})
    EXPECT_EQ(report.status[check], "PASS") << report.text[check];
  EXPECT_EQ(report.text["length 0"],
            "FAIL length 0: timed out (the 3600 s for all checks ran out) during encrypt with "
            "len 0, rounds 1");
  EXPECT_EQ(report.text["bounds"],
            "SKIP bounds: no time left, the 3600 s for all checks ran out in length 0");
  EXPECT_TRUE(report.figures.empty()) << r.output;
  EXPECT_EQ(report.verdict, "Verdict: FAIL, 1 of 7 checks failed: length 0; 1 skipped");
}

// The clock itself: with one second for all checks, whichever check runs
// when it runs out (the hang, at the latest) fails as timed out, every
// check after it is skipped, and nothing is left running; the outcome
// holds however loaded the machine is.
TEST(VaultcheckRoguePlugins, TimeLimitEndsAHangWhereverItRunsOut) {
  ScratchDir s;
  const std::string pidfile = s.sub("pids");
  testutil::writefile(pidfile, "");
  Started started =
      start({plugin("hangzero")}, {"VAULTTEST_HELPERS=" + pidfile, "VAULTCHECK_TIME_LIMIT=1"});
  ASSERT_GT(started.pid, 0);
  bool finished = false;
  RunResult r = finish(started, kBound, &finished);
  EXPECT_TRUE(finished);
  expectallgone(pidfile, 0);
  EXPECT_EQ(r.status, 1);
  Report report = parse(r.output);
  ASSERT_EQ(report.order, kChecks) << r.output;
  const std::string timedout = "timed out (the 1 s for all checks ran out)";
  std::string ranout;
  for (const std::string &check : kChecks) {
    SCOPED_TRACE(check);
    const std::string &line = report.text[check];
    if (!ranout.empty()) {
      EXPECT_EQ(line, "SKIP " + check + ": no time left, the 1 s for all checks ran out in " +
                          ranout);
    } else if (report.status[check] == "FAIL") {
      EXPECT_EQ(line.rfind("FAIL " + check + ": " + timedout, 0), 0u) << line;
      ranout = check;
    } else {
      EXPECT_EQ(report.status[check], "PASS") << line;
      // The hang cannot pass: the time runs out in it at the latest.
      EXPECT_NE(check, "length 0");
    }
  }
  EXPECT_FALSE(ranout.empty()) << r.output;
}

// A vaultcheck that is itself stopped (Ctrl-C, a kill) ends the check's
// process group and every process it left, in a session of its own or
// not, first: a hanging plug-in does not spin on without it.
TEST(VaultcheckRoguePlugins, StoppedCheckerLeavesNoCheckRunning) {
  for (const char *name : {"hangzero", "setsidhang"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(sig));
      ScratchDir s;
      const std::string hangfile = s.sub("hang"), pidfile = s.sub("pids");
      testutil::writefile(hangfile, "");
      testutil::writefile(pidfile, "");
      Started started = start({plugin(name)},
                              {"VAULTTEST_HANG=" + hangfile, "VAULTTEST_HELPERS=" + pidfile});
      ASSERT_GT(started.pid, 0);
      // The hanging check writes down its process as it starts to hang.
      bool hanging = waitforline(hangfile);
      EXPECT_TRUE(hanging) << "the hanging check never started";
      kill(started.pid, hanging ? sig : SIGKILL);
      bool finished = false;
      RunResult r = finish(started, kBound, &finished);
      EXPECT_TRUE(finished);
      if (hanging) {
        EXPECT_EQ(r.status, 128 + sig);
      }
      expectallgone(hangfile, 1);
      expectallgone(pidfile, std::string(name) == "setsidhang" ? 2 : 0);
    }
  }
}

// ------------------------------------------------------------- key files

TEST(VaultcheckKey, KeyFileIsReadAsUnvaultReadsIt) {
  ScratchDir s;
  testutil::writefile(s.sub("aes.key"),
                      "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n");
  testutil::writefile(s.sub("short.key"), "0123");
  testutil::writefile(s.sub("nothex.key"), "zz23456789abcdef00112233445566ff\n");

  RunResult good = testutil::run(kVaultcheck, {plugin("aes"), s.sub("aes.key")});
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_NE(parse(good.output).text["setkey"].find("PASS setkey: accepts the key of key file " +
                                                   s.sub("aes.key")),
            std::string::npos)
      << good.output;

  // - reads it from standard input, once, as unvault does: the checks
  // that key the plug-in in processes of their own get the same text.
  testutil::RunOptions fed;
  fed.input = testutil::readfile(s.sub("aes.key"));
  RunResult piped = testutil::run(kVaultcheck, {plugin("aes"), "-"}, fed);
  EXPECT_EQ(piped.status, 0) << piped.output << piped.errors;
  EXPECT_NE(parse(piped.output).text["setkey"].find("PASS setkey: accepts the key of key file -"),
            std::string::npos)
      << piped.output;

  const struct {
    std::string key;
    std::string input;  // standard input, for the key -
    std::string reason;
  } refused[] = {
      {s.sub("short.key"), "", "FAIL setkey: key file " + s.sub("short.key") +
                                   " holds 4 of the 32 characters the cipher needs"},
      {s.sub("nothex.key"), "", "FAIL setkey: the plug-in refused the key in key file " +
                                    s.sub("nothex.key") + " (setkey returned 3)"},
      {"-", "0123", "FAIL setkey: key file - holds 4 of the 32 characters the cipher needs"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.key);
    testutil::RunOptions options;
    options.input = c.input;
    RunResult r = testutil::run(kVaultcheck, {plugin("testcipher"), c.key}, options);
    EXPECT_EQ(r.status, 1);
    Report report = parse(r.output);
    EXPECT_EQ(report.text["setkey"], c.reason);
    EXPECT_EQ(report.status["inverse"], "SKIP");
  }
}

const std::string kUsage = testutil::vaultcheckusage();

// A key file that cannot be read is refused like unvault refuses it, with
// the reason and what to do on standard error and no check run.
TEST(VaultcheckKey, UnreadableKeyFileIsRefused) {
  ScratchDir s;
  testutil::writefile(s.sub("empty.key"), "");
  const std::string wholekey = "give the whole key, 32 characters, as vaultgen --random 16 "
                               "--output my.key writes it";
  const struct {
    std::string key;
    std::string why;
  } cases[] = {
      {s.sub("missing.key"), "key file " + s.sub("missing.key") +
                                 " cannot be opened: no such file; check the path; a new key "
                                 "is made with vaultgen --random 16 --output my.key"},
      {s.sub("empty.key"), "key file " + s.sub("empty.key") +
                               " holds 0 of the 32 characters the cipher needs; " + wholekey},
      {s.path(), "key file " + s.path() + " is a directory; give the key file itself, not its "
                                          "directory"},
      // Nothing on standard input.
      {"-", "key file - holds 0 of the 32 characters the cipher needs; send the whole key, 32 "
            "characters, to standard input (as with < my.key)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    RunResult r = testutil::run(kVaultcheck, "vaultcheck", {plugin("testcipher"), c.key});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "vaultcheck: " + c.why + "\n");
    EXPECT_EQ(r.output, "\nWrong key was specified " + c.key + "\n" + kUsage);
  }
}

// --------------------------------------------------- search and refusals

// A bare name is found where unvault finds it.
TEST(VaultcheckSearch, BareNameIsFoundBelowTheCurrentDirectory) {
  ScratchDir s;
  testutil::makedirs(s.sub("vaultmods/ciphers"));
  testutil::writefile(s.sub("vaultmods/ciphers/mine.dll"),
                      testutil::readfile(plugin("positional")));
  testutil::RunOptions options;
  options.cwd = s.path();
  RunResult r = testutil::run(kVaultcheck, {"mine"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parse(r.output).status["independence"], "FAIL") << r.output;

  RunResult missing = testutil::run(kVaultcheck, "vaultcheck", {"nosuch"}, options);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "\nCan't mount cipher nosuch\n" + std::string(kUsage));
  EXPECT_EQ(missing.errors.rfind("vaultcheck: cipher module nosuch.dll is neither in "
                                 "./vaultmods/ciphers, nor in ", 0),
            0u)
      << missing.errors;
  // What to do, but not with vaultcheck itself.
  const std::string todo = "; check the name, or give the path of the plug-in's module\n";
  ASSERT_GT(missing.errors.size(), todo.size());
  EXPECT_EQ(missing.errors.substr(missing.errors.size() - todo.size()), todo) << missing.errors;
}

TEST(VaultcheckRefusals, WrongArgumentCountGivesOnlyTheUsage) {
  const std::vector<std::vector<std::string>> counts = {{}, {"a", "b", "c"}};
  for (const auto &args : counts) {
    RunResult r = testutil::run(kVaultcheck, "/some/where/vaultcheck", args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.output, kUsage) << args.size();
    EXPECT_EQ(r.errors, "vaultcheck: " + std::to_string(args.size()) +
                            " arguments given, 1 to 2 wanted (<cipher> [<key>]); vaultcheck "
                            "--help says more\n");
  }
  RunResult empty = testutil::run(kVaultcheck, "vaultcheck", {""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.output, "\nCan't mount cipher \n" + std::string(kUsage));
  EXPECT_EQ(empty.errors, "vaultcheck: the cipher argument is empty; give the plug-in's name "
                          "(aes) or the path of its module\n");
}

// A verdict that cannot be written is no verdict.
TEST(VaultcheckRefusals, LostReportFailsTheRun) {
  testutil::RunOptions options;
  options.outputfile = "/dev/full";
  RunResult r = testutil::run(kVaultcheck, {plugin("testcipher")}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "vaultcheck: write error: No space left on device\n");
}

}  // namespace
