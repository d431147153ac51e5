// The vaultgen command, run as a user runs it.
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keygen/keydraw.h"
#include "keygen/mwc.h"
#include "tests/support/testutil.h"

namespace {

const std::string kProgram = VAULT_BIN_DIR "/vaultgen";
const std::string kUsage = testutil::vaultgenusage();

// True when text is exactly 2 * bytes lowercase hex digits and one "\n".
::testing::AssertionResult IsKeyText(const std::string &text, size_t bytes) {
  if (text.size() != 2 * bytes + 1) {
    return ::testing::AssertionFailure()
           << "length " << text.size() << ", want " << 2 * bytes + 1 << ": \"" << text << "\"";
  }
  for (size_t i = 0; i < 2 * bytes; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return ::testing::AssertionFailure() << "character " << i << " is '" << c << "'";
    }
  }
  if (text.back() != '\n') return ::testing::AssertionFailure() << "no line end";
  return ::testing::AssertionSuccess();
}

TEST(Vaultgen, RefusedLengthsGiveTheUsageTextAndStatusOne) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"16", "16"},
      {"1", "1000"},
      {"16", "abc", "3"},
      {""},
      {"0"},
      {"-0"},
      {"abc"},
      {"0x10"},
      {"1001"},
      {"2147483647"},
      {"-5"},
      {"-1000"},
      {"2147483648"},  // wraps to -2147483648
      {"3000000000"},  // wraps to -1294967296
      {"4294967295"},  // wraps to -1
      {"4294967296"},  // wraps to 0
  };
  for (const auto &args : refused) {
    std::string shown;
    for (const auto &a : args) shown += "[" + a + "]";
    SCOPED_TRACE("arguments " + shown);
    testutil::RunResult r = testutil::run(kProgram, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kUsage);
    EXPECT_EQ(r.errors, "");
  }
}

// --random LENGTH: key text of the same form from getrandom; its length is
// read and refused as the plain form's.
TEST(VaultgenRandom, KeyTextOfThatManyBytesFromTheSystem) {
  struct Case {
    const char *arg;
    size_t bytes;
  } cases[] = {{"1", 1}, {"32", 32}, {" +16x", 16}, {"1000", 1000}, {"4294967297", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("argument [") + c.arg + "]");
    testutil::RunResult r = testutil::run(kProgram, {"--random", c.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(IsKeyText(r.output, c.bytes));
    EXPECT_EQ(r.errors, "");
  }
  // Ten keys made in a row are ten keys, and their bytes are not all of a
  // few values (a clock-seeded or zero-filled source would fail both).
  std::set<std::string> keys;
  std::set<std::string> pairs;
  for (int i = 0; i < 10; ++i) {
    testutil::RunResult r = testutil::run(kProgram, {"--random", "32"});
    ASSERT_EQ(r.status, 0);
    keys.insert(r.output);
    for (size_t k = 0; k + 1 < 64; k += 2) pairs.insert(r.output.substr(k, 2));
  }
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_GT(pairs.size(), 100u);
}

TEST(VaultgenRandom, RefusedFormsGiveTheUsageText) {
  const std::vector<std::vector<std::string>> refused = {
      {"--random"},       {"--random", "0"},    {"--random", "1001"},
      {"--random", ""},   {"--random", "abc"},  {"--random", "-5"},
      {"32", "--random"}, {"--Random", "32"},   {"--random", "16", "16"},
      {"-r", "32"},       {"--random=32"},
  };
  for (const auto &args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    testutil::RunResult r = testutil::run(kProgram, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kUsage);
    EXPECT_EQ(r.errors, "");
  }
}

#if defined(VAULT_FAILALLOC) || defined(VAULT_FAKERANDOM)
// A shim preloaded from a path the loader cannot misread: LD_PRELOAD is
// split at spaces and colons, so a build tree whose path holds one would
// name other files. The copy lives in the scratch directory.
std::string PreloadableCopy(const testutil::ScratchDir &scratch, const std::string &shim) {
  const std::string copy = scratch.sub("shim.so");
  testutil::writefile(copy, testutil::readfile(shim));
  EXPECT_EQ(copy.find_first_of(" \t:"), std::string::npos)
      << "the scratch directory " << scratch.path() << " cannot be preloaded from";
  return copy;
}
#endif

TEST(VaultgenRandom, SourceThatFailsGivesNoKeyAndSaysWhy) {
#ifndef VAULT_FAKERANDOM
  GTEST_SKIP() << "the getrandom shim is not built in sanitizer builds";
#else
  testutil::ScratchDir scratch;
  testutil::RunOptions options;
  options.env = {"LD_PRELOAD=" + PreloadableCopy(scratch, VAULT_FAKERANDOM),
                 "VAULT_FAKERANDOM=fail"};
  testutil::RunResult r = testutil::run(kProgram, {"--random", "32"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors,
            "vaultgen: cannot read the system's random source (getrandom): "
            "Function not implemented\n");
  // The plain form does not use the source and still works.
  r = testutil::run(kProgram, {"32"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(IsKeyText(r.output, 32));

  // An interrupted call and short answers still give the whole key.
  options.env[1] = "VAULT_FAKERANDOM=short";
  r = testutil::run(kProgram, {"--random", "1000"}, options);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_TRUE(IsKeyText(r.output, 1000));
  EXPECT_EQ(r.errors, "");
  std::set<std::string> pairs;
  for (size_t k = 0; k + 1 < 2000; k += 2) pairs.insert(r.output.substr(k, 2));
  EXPECT_GT(pairs.size(), 200u) << "the short answers were not put together";
#endif
}

// A source that answers with nothing, and no error, gives no key: the
// loop around it gives up at the first empty answer instead of asking for
// ever (the shim answers for real after a thousand empty ones, so a loop
// without that guard ends with a key it should not have).
TEST(VaultgenRandom, SourceThatAnswersNothingGivesNoKey) {
#ifndef VAULT_FAKERANDOM
  GTEST_SKIP() << "the getrandom shim is not built in sanitizer builds";
#else
  testutil::ScratchDir scratch;
  testutil::RunOptions options;
  options.env = {"LD_PRELOAD=" + PreloadableCopy(scratch, VAULT_FAKERANDOM),
                 "VAULT_FAKERANDOM=zero"};
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string errors;
  };
  const Case cases[] = {
      {kProgram, {"--random", "32"},
       "vaultgen: cannot read the system's random source (getrandom): "
       "Input/output error\n"},
      {VAULT_BIN_DIR "/vaultcheck", {VAULT_PLUGIN_DIR "/aes.dll"},
       "vaultcheck: no random bytes to be had for the key and data\n"},
  };
  for (const Case &c : cases) {
    testutil::RunResult r = testutil::run(c.program, c.args, options);
    EXPECT_EQ(r.status, 1) << c.program;
    EXPECT_NE(r.errors.find(c.errors), std::string::npos) << c.program << ": " << r.errors;
    if (c.program == kProgram) {
      EXPECT_EQ(r.output, "") << "no key text at all";
    }
  }
#endif
}

// The plain form tells a person at a terminal, on standard error, that its
// key is weak; standard output holds the key text alone all the same.
TEST(Vaultgen, WeakKeyLineGoesToATerminalOnly) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  auto runwith = [&](const std::vector<const char *> &args) {
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      close(master);
      close(slave);
      std::vector<char *> argv = {const_cast<char *>(kProgram.c_str())};
      for (const char *a : args) argv.push_back(const_cast<char *>(a));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto drain = [](int fd) {
    std::string text;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  };
  EXPECT_EQ(runwith({"32"}), 0);
  std::string key = drain(out[0]);
  std::string said = drain(master);
  EXPECT_TRUE(IsKeyText(key, 32));
  // The terminal turns the line end into "\r\n".
  EXPECT_EQ(said,
            "vaultgen: this key follows the time of day; use vaultgen --random 32 for a "
            "strong key\r\n");

  EXPECT_EQ(runwith({"--random", "32"}), 0);
  EXPECT_TRUE(IsKeyText(drain(out[0]), 32));
  EXPECT_EQ(drain(master), "");
  close(out[0]);
  close(out[1]);
  close(master);
  close(slave);
}

TEST(Vaultgen, AcceptedLengthsGiveKeyTextOfThatManyBytes) {
  struct Case {
    const char *arg;
    size_t bytes;
  } cases[] = {
      {"1000", 1000}, {"1", 1},         {"16", 16},   {" 16", 16},
      {"\t\n16", 16}, {"+16", 16},      {"016", 16},  {"16abc", 16},
      {"1e3", 1},     {"4294967297", 1}, {"999", 999}, {"4294968296", 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("argument [") + c.arg + "]");
    testutil::RunResult r = testutil::run(kProgram, {c.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(IsKeyText(r.output, c.bytes));
    EXPECT_EQ(r.errors, "");
  }
}

// --- runs under a frozen clock ------------------------------------------

std::string FindFaketime() {
  for (const char *p : {"/usr/bin/faketime", "/usr/local/bin/faketime"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// vaultgen with the clock frozen at stamp ("YYYY-MM-DD hh:mm:ss.fff", local
// time). The -f form freezes the clock; the plain form would let it run on
// from the stamp. faketime reads the fraction as a floating-point number, so
// ".10" may come out as .0999999: the stamps below sit half a hundredth in
// (".105") so that the hundredths are what they say. The sanitizer option
// lets a sanitized build run with libfaketime preloaded.
testutil::RunResult RunFrozen(const std::string &faketime, const std::string &stamp,
                              const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"-f", stamp, kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::RunOptions options;
  options.env = {"TZ=UTC", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
  return testutil::run(faketime, argv, options);
}

// The key text that the generator gives for a time value, computed here.
std::string ExpectedKey(ULONG time, ULONG bytes) {
  static mwcgenerator gen;
  mwcfresh(&gen);
  mwcseed(&gen, time);
  warmup(mwcdraw, &gen);
  std::vector<UCHAR> key(bytes);
  drawkey(mwcdraw, &gen, key.data(), bytes);
  std::string text;
  char pair[3];
  for (UCHAR b : key) {
    snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text + "\n";
}

#define REQUIRE_FAKETIME(var)                                                   \
  const std::string var = FindFaketime();                                       \
  if (var.empty()) GTEST_SKIP() << "faketime is not installed; cannot freeze " \
                                   "the clock for vaultgen"

TEST(VaultgenFrozenClock, KeyIsTheGeneratorsKeyForTheTimeOfDay) {
  REQUIRE_FAKETIME(faketime);
  struct Case {
    const char *stamp;
    ULONG time;
  } cases[] = {
      {"2026-03-04 12:34:56.785", 4529678},
      {"2026-03-04 12:34:56.795", 4529679},
      {"2026-03-04 00:00:00.005", 0},
      {"2026-03-04 23:59:59.995", 8639999},
      {"1999-12-31 07:08:09.105", 2568910},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stamp);
    testutil::RunResult r = RunFrozen(faketime, c.stamp, {"1000"});
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(IsKeyText(r.output, 1000));
    EXPECT_EQ(r.output, ExpectedKey(c.time, 1000));
  }
  // One hundredth apart already gives another key.
  EXPECT_NE(ExpectedKey(4529678, 16), ExpectedKey(4529679, 16));
}

TEST(VaultgenFrozenClock, SameTimeOfDayGivesTheSameKeyAndShorterIsAPrefix) {
  REQUIRE_FAKETIME(faketime);
  testutil::RunResult first = RunFrozen(faketime, "2026-03-04 12:34:56.785", {"1000"});
  testutil::RunResult again = RunFrozen(faketime, "2026-03-04 12:34:56.785", {"1000"});
  testutil::RunResult otherday = RunFrozen(faketime, "2031-11-22 12:34:56.785", {"1000"});
  ASSERT_EQ(first.status, 0) << first.errors;
  ASSERT_TRUE(IsKeyText(first.output, 1000));
  EXPECT_EQ(again.output, first.output);
  EXPECT_EQ(otherday.output, first.output);

  const std::string digits = first.output.substr(0, 2000);
  struct Shorter {
    const char *arg;
    size_t bytes;
  } shorter[] = {{"1", 1}, {"16", 16}, {"999", 999}};
  for (const Shorter &c : shorter) {
    SCOPED_TRACE(std::string("length ") + c.arg);
    testutil::RunResult r = RunFrozen(faketime, "2026-03-04 12:34:56.785", {c.arg});
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(IsKeyText(r.output, c.bytes));
    EXPECT_EQ(r.output, digits.substr(0, 2 * c.bytes) + "\n");
  }
}

// --- a key buffer that cannot be allocated ------------------------------

TEST(Vaultgen, FailedKeyAllocationPrintsNothingAndFails) {
#ifndef VAULT_FAILALLOC
  GTEST_SKIP() << "the allocation-failure shim is not built in sanitizer builds";
#else
  // The shim makes malloc fail for a request of exactly 777 bytes.
  testutil::ScratchDir scratch;
  testutil::RunOptions options;
  options.env = {"LD_PRELOAD=" + PreloadableCopy(scratch, VAULT_FAILALLOC)};
  testutil::RunResult r = testutil::run(kProgram, {"777"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors, "");
  // Other lengths are untouched by the shim.
  testutil::RunResult ok = testutil::run(kProgram, {"776"}, options);
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(IsKeyText(ok.output, 776));
#endif
}

// A key or usage text that cannot be written: status 1 and the reason on
// standard error, never a silent success with an empty key file.
TEST(Vaultgen, OutputThatCannotBeWrittenFailsTheRun) {
  const std::vector<std::string> lengths[] = {{"32"}, {"1"}, {"1000"}, {"0"}, {}};
  testutil::RunOptions options;
  options.outputfile = "/dev/full";
  for (const auto &args : lengths) {
    SCOPED_TRACE(args.empty() ? std::string("no argument") : args[0]);
    testutil::RunResult r = testutil::run(kProgram, args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "vaultgen: write error: No space left on device\n");
  }
}

}  // namespace
