// The vaultgen command, run as a user runs it.
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The line on standard error of a refused length, and of a wrong count.
std::string LengthRefused(const std::string &length) {
  return "vaultgen: key length " + length +
         " is not a whole number from 1 to 1000; for aes give 32 (vaultgen --random 32 "
         "--output my.key)\n";
}
std::string CountRefused(size_t given) {
  return "vaultgen: " + std::to_string(given) + " argument" + (given == 1 ? "" : "s") +
         " given, 1 wanted (LENGTH); vaultgen --help says more\n";
}
std::string UnknownRefused(const std::string &option) {
  return "vaultgen: unknown option " + option +
         "; vaultgen --help lists the options (-- ends them)\n";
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
    // One line on standard error: the count, or the length that is wrong.
    EXPECT_EQ(r.errors, args.size() == 1 ? LengthRefused(args[0]) : CountRefused(args.size()))
        << r.errors;
  }
}

// --help, -h, -help, --version and -version answer alone or among options. The help text
// names vaultgen's own forms and options, and what losing the key means.
TEST(Vaultgen, HelpAndVersionAloneSucceed) {
  const testutil::RunResult help = testutil::run(kProgram, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("Key generator for Cipher Plugin\n\nUsage:\n\nvaultgen LENGTH ", 0),
            0u)
      << help.output;
  for (const char *said : {"vaultgen LENGTH", "vaultgen --random LENGTH", "getrandom",
                           "time of day", "-o, --output FILE", "0600",
                           "vaultgen --random 32 --output my.key", "-h, --help", "--version",
                           "Keep the key and the rounds"}) {
    EXPECT_NE(help.output.find(said), std::string::npos) << said;
  }
  EXPECT_EQ(help.output.find("keygen"), std::string::npos) << help.output;
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int status;
    std::string errors;
  };
  const Case cases[] = {
      {{"--help"}, help.output, 0, ""},
      {{"-h"}, help.output, 0, ""},
      {{"--version"}, std::string("vaultgen ") + VAULT_VERSION + "\n", 0, ""},
      {{"--Version"}, kUsage, 1, LengthRefused("--Version")},
      // The long forms typed with one dash are the long forms, even as the
      // one argument that is otherwise always the length.
      {{"-help"}, help.output, 0, ""},
      {{"-version"}, std::string("vaultgen ") + VAULT_VERSION + "\n", 0, ""},
      {{"16", "-help"}, help.output, 0, ""},
      {{"-helpx"}, kUsage, 1, LengthRefused("-helpx")},
      {{"--help", "16"}, help.output, 0, ""},
      {{"-h", "16"}, help.output, 0, ""},
      {{"16", "--version"}, std::string("vaultgen ") + VAULT_VERSION + "\n", 0, ""},
      {{"16", "--bogus"}, kUsage, 1, UnknownRefused("--bogus")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testutil::RunResult r = testutil::run(kProgram, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.status, c.status);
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
  const struct {
    std::vector<std::string> args;
    std::string errors;
  } refused[] = {
      {{"--random"}, LengthRefused("--random")},
      {{"--random", "0"}, LengthRefused("0")},
      {{"--random", "1001"}, LengthRefused("1001")},
      {{"--random", ""}, LengthRefused("")},
      {{"--random", "abc"}, LengthRefused("abc")},
      {{"--random", "-5"}, UnknownRefused("-5")},
      {{"--random", "--", "-5"}, LengthRefused("-5")},
      {{"--Random", "32"}, UnknownRefused("--Random")},
      {{"--random", "16", "16"}, CountRefused(2)},
      {{"-r", "32"}, UnknownRefused("-r")},
      {{"--random=32"}, LengthRefused("--random=32")},
      {{"--random=32", "32"},
       "vaultgen: --random=32 takes no value; give --random alone\n"},
      {{"--random", "32", "--output"},
       "vaultgen: --output needs a value; give it as --output FILE\n"},
      {{"--random", "32", "-o", "a", "-o", "b"},
       "vaultgen: --output given more than 1 times; give it at most 1 times\n"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testutil::RunResult r = testutil::run(kProgram, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kUsage);
    EXPECT_EQ(r.errors, c.errors);
  }
  // Options stand anywhere: the length first is the same key of 32 bytes.
  testutil::RunResult after = testutil::run(kProgram, {"32", "--random"});
  EXPECT_EQ(after.status, 0);
  EXPECT_TRUE(IsKeyText(after.output, 32));
}

// --output FILE: the key text in a new file of mode 0600 (whatever the
// umask allows more), nothing on standard output; an existing file, of
// any kind, is refused and left as it was.
TEST(VaultgenOutput, WritesANewKeyFileOnlyItsOwnerReads) {
  testutil::ScratchDir scratch;
  struct Case {
    std::vector<std::string> args;
    std::string file;
    size_t bytes;
  };
  const Case cases[] = {
      {{"--random", "32", "--output", scratch.sub("a.key")}, scratch.sub("a.key"), 32},
      {{"--output=" + scratch.sub("b.key"), "--random", "16"}, scratch.sub("b.key"), 16},
      {{"-o", scratch.sub("c.key"), "8"}, scratch.sub("c.key"), 8},
      {{"--random", "-o" + scratch.sub("d.key"), "1000"}, scratch.sub("d.key"), 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> shell = {"-c", "umask 0 && exec \"$@\"", "sh", kProgram};
    shell.insert(shell.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = testutil::run("/bin/sh", shell);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "");
    struct stat st;
    ASSERT_EQ(0, lstat(c.file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(IsKeyText(testutil::readfile(c.file), c.bytes));
  }
  // "-" is standard output.
  testutil::RunResult out = testutil::run(kProgram, {"--random", "32", "-o", "-"});
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(IsKeyText(out.output, 32));
}

TEST(VaultgenOutput, RefusesToOverwriteAndLeavesNothingHalfWritten) {
  testutil::ScratchDir scratch;
  const std::string taken = scratch.sub("taken.key");
  testutil::writefile(taken, "the old key\n");
  ASSERT_EQ(0, symlink("nowhere", scratch.sub("dangling").c_str()));
  testutil::makedirs(scratch.sub("adir"));
  const std::string exists = "; give a new name (a key is never overwritten)\n";
  const struct {
    std::string path, errors;
  } cases[] = {
      {taken, "vaultgen: key file " + taken + " exists already" + exists},
      {scratch.sub("adir"), "vaultgen: key file " + scratch.sub("adir") + " exists already" +
                                exists},
      {scratch.sub("nodir/x.key"),
       "vaultgen: key file " + scratch.sub("nodir/x.key") +
           " cannot be made (error 3); check that its directory exists and is writable\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    testutil::RunResult r = testutil::run(kProgram, {"--random", "32", "--output", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, c.errors);
  }
  // The dangling link is not followed to make its target.
  testutil::RunResult r =
      testutil::run(kProgram, {"--random", "32", "--output", scratch.sub("dangling")});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(testutil::exists(scratch.sub("nowhere")));
  EXPECT_EQ(testutil::readfile(taken), "the old key\n");
  // Nothing else was left in the directory: no temporary, no part of a key.
  std::vector<std::string> left = testutil::listtree(scratch.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"adir/", "dangling", "taken.key"}));
}

// A key that cannot be written whole is not left behind: with the file
// size limit below the key text's size the write fails part way, and no
// file of that name, nor any other, appears.
TEST(VaultgenOutput, AKeyThatDoesNotFitLeavesNoFile) {
  testutil::ScratchDir scratch;
  const std::string file = scratch.sub("big.key");
  // 2001 bytes of key text against a limit of one 512-byte block; the
  // signal of the limit is ignored, so the write fails with EFBIG.
  testutil::RunResult r = testutil::run(
      "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 1 && exec \"$@\"", "sh", kProgram,
                  "--random", "1000", "--output", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors.rfind("vaultgen: key file " + file + " cannot be written", 0), 0u)
      << r.errors;
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
  EXPECT_TRUE(testutil::listtree(scratch.path()).empty());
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
    // A refused length says why first.
    std::string why = args.empty() ? CountRefused(0) : args[0] == "0" ? LengthRefused("0") : "";
    EXPECT_EQ(r.errors, why + "vaultgen: write error: No space left on device\n");
  }
}

}  // namespace
