// The status lines of a --json run: a run held at an entry by the hook's
// handshake goes on writing them, about once a second, from the progress
// clock; the test reads the run's standard output as it comes and lets the
// run go on once one has arrived (an event, with a bound that fails the
// test). For unvault (both walks), vaultpack and vaultverify.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/faults/handshake.h"
#include "tests/support/jsonlines.h"

namespace {

using namespace faults;
using testjson::jsonvalue;
using testjson::number;

// A program started with its standard output on a pipe read as it comes.
struct streamed {
  pid_t pid = -1;
  int out = -1;
  std::string output;
};

bool start(streamed *s, const std::vector<std::string> &args, const std::vector<std::string> &env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  s->pid = fork();
  if (s->pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  s->out = fds[0];
  return s->pid > 0;
}

// Reads until the output holds text (true) or ends, or the bound passes.
bool readuntil(streamed *s, const std::string &text, int seconds) {
  while (s->output.find(text) == std::string::npos) {
    struct pollfd p = {s->out, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) != 1) return false;
    char buf[4096];
    ssize_t n = read(s->out, buf, sizeof buf);
    if (n <= 0) return false;
    s->output.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reads to the end and reaps the program: its exit status.
int finish(streamed *s, int seconds) {
  readuntil(s, std::string(1, '\0'), seconds);  // no NUL comes: to the end
  close(s->out);
  int status = 0;
  if (untilstopped(s->pid, &status) != 0) {
    kill(s->pid, SIGKILL);
    waitpid(s->pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(StatusLines, AHeldRunWritesThemBetweenItsStartAndItsSummary) {
  struct Case {
    const char *what;
    const char *program;
    const char *threads;
    std::set<std::string> types;
  };
  const Case cases[] = {
      {"unvault, serial", "unvault", "1", {"start", "restored", "summary"}},
      {"unvault, parallel", "unvault", "4", {"start", "restored", "summary"}},
      {"vaultpack", "vaultpack", "1", {"start", "packed", "summary"}},
      {"vaultverify", "vaultverify", "1", {"start", "same", "summary"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vault v;
    v.put("big", pattern(1 << 20, 5));
    v.put("small.txt", pattern(100, 6));
    const std::string program = std::string(VAULT_BIN_DIR) + "/" + c.program;
    std::vector<std::string> args = {program, "--json", FAULTHOOK_PLUGIN, v.key,
                                     std::to_string(kRounds)};
    if (std::string(c.program) == "vaultpack") {
      args.insert(args.end(), {v.source, v.crypted});
    } else {
      ASSERT_NO_FATAL_FAILURE(v.pack(FAULTHOOK_PLUGIN));
      testutil::makedirs(v.decoded);
      args.insert(args.end(), {v.crypted});
      if (std::string(c.program) == "unvault") args.push_back(v.decoded);
    }
    handshake hook;
    ASSERT_TRUE(hook.ok());
    std::vector<std::string> env = hook.env("big");
    env.push_back(std::string("UNVAULT_THREADS=") + c.threads);
    streamed run;
    ASSERT_TRUE(start(&run, args, env));
    // Held at the entry's data, the run still writes its status lines.
    const bool held = hook.reached(v.seconds) != 0;
    const bool status = held && readuntil(&run, "{\"type\": \"status\"", v.seconds);
    hook.resume();
    const int exitstatus = finish(&run, v.seconds);
    ASSERT_TRUE(held) << "the hook never fired\n" << run.output;
    EXPECT_TRUE(status) << "no status line while the run was held\n" << run.output;
    EXPECT_EQ(exitstatus, 0) << run.output;
    std::vector<jsonvalue> statuses;
    std::vector<jsonvalue> lines = testjson::jsonlines(run.output, c.types, &statuses);
    ASSERT_FALSE(statuses.empty()) << run.output;
    // Between the start and the summary, and never more done than there is.
    EXPECT_EQ(run.output.find("{\"type\": \"start\""), 0u) << run.output;
    EXPECT_LT(run.output.find("{\"type\": \"status\""), run.output.find("{\"type\": \"summary\""));
    for (const jsonvalue &s : statuses) {
      EXPECT_LE(std::stoull(number(s, "entries_done")), 2u);
      if (number(s, "entries") != "?") {
        EXPECT_EQ(number(s, "entries"), "2");
      }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(number(lines.back(), "status"), "0");
  }
}
