// The temporaries of whole files (made where the file system cannot make a
// file without a name) are removed by a later run only when they provably
// came from a killed run of ours: the run recorded its token in the
// directory before it made them there. A file that merely has such a name, a user's own, is
// never removed: it is named once on standard error and the run's status
// is what it would be without it. The same for vaultpack in the crypted
// data directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/faultfixture.h"
#include "tests/faults/handshake.h"

namespace {

using namespace faults;
using testutil::exists;
using testutil::readfile;

#ifdef NOTMPFILE_SHIM
// The shim is preloaded from the scratch directory: LD_PRELOAD is split at
// spaces and colons, which a build tree's path may hold.
std::string preloadable(const testutil::ScratchDir &scratch) {
  const std::string copy = scratch.sub("notmpfile.so");
  testutil::writefile(copy, readfile(NOTMPFILE_SHIM));
  return copy;
}
#endif

bool istemporary(const std::string &name) {
  return name.rfind(".\x01vault.", 0) == 0 || name.rfind(".\xc2\x9fvault.", 0) == 0;
}

// Every file of a temporary's form below root.
std::vector<std::string> temporaries(const std::string &root) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
    if (istemporary(entry.path().filename().string())) found.push_back(entry.path().string());
  }
  return found;
}

// The line a program prints for a file it leaves in place, its control
// characters shown as \xNN.
std::string strayline(const std::string &program, const std::string &path) {
  std::string shown;
  for (unsigned char c : path) {
    if (c < 32 || c == 127 || c == 0xc2 || (c >= 0x80 && c <= 0x9f)) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return program + ": left in place: " + shown +
         " has the name of a temporary of ours, but nothing proves that a run of ours left it\n";
}

size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string vaultpackpath() { return std::string(VAULT_BIN_DIR) + "/vaultpack"; }

// A user's own files named like our temporaries, in the decoded tree, of a
// process that is gone: both walks restore around them, leave them as they
// are, name each once on standard error and end with the status of the run
// (0: every entry restored).
TEST(Leftovers, AUsersFilesWithATemporarysNameStayAndAreNamed) {
#ifndef NOTMPFILE_SHIM
  GTEST_SKIP() << "the O_TMPFILE shim is not built in sanitizer builds";
#else
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("UNVAULT_THREADS=") + threads);
    testutil::ScratchDir shimdir;
    const std::vector<std::string> env = {"LD_PRELOAD=" + preloadable(shimdir),
                                          std::string("UNVAULT_THREADS=") + threads};
    vault v;
    v.put("a/one.txt", pattern(5000, 1));
    v.put("two.txt", pattern(300, 2));
    ASSERT_NO_FATAL_FAILURE(v.pack(plugin("testcipher")));
    testutil::makedirs(v.decoded + "/a");
    const std::vector<std::string> users = {v.decoded + "/a/.\x01vault.999999.1",
                                            v.decoded + "/a/.\xc2\x9fvault.999999.1",
                                            v.decoded + "/.\x01vault.999999.1"};
    for (const std::string &path : users) testutil::writefile(path, "the user's own " + path);

    testutil::RunResult r = v.restore(plugin("testcipher"), v.crypted, v.decoded, "-", env);
    EXPECT_EQ(0, r.status) << r.output << r.errors;
    EXPECT_EQ(readfile(v.hostpath("a/one.txt")), pattern(5000, 1));
    for (const std::string &path : users) {
      EXPECT_EQ("the user's own " + path, readfile(path));
      EXPECT_EQ(1u, count(r.errors, strayline("unvault", path))) << r.errors;
    }
    EXPECT_EQ(users.size(), count(r.errors, "\n")) << r.errors;
    EXPECT_EQ(std::string::npos, r.errors.find('\x01')) << "shown raw";
  }
#endif
}

// A run killed while it writes a file (at an event: the hook's handshake
// in the file's data) leaves its temporary; the rerun removes it and says
// nothing of it. Where the run's record could not be set (a file system
// without user extended attributes), the leftover is not proved ours: the
// rerun leaves it and names it. Both walks.
TEST(Leftovers, AKilledRunsTemporaryGoesOnlyWhenProvedOurs) {
#ifndef NOTMPFILE_SHIM
  GTEST_SKIP() << "the O_TMPFILE shim is not built in sanitizer builds";
#else
  for (const char *threads : {"1", "4"}) {
    for (bool records : {true, false}) {
      SCOPED_TRACE(std::string("UNVAULT_THREADS=") + threads +
                   (records ? "" : ", no extended attributes"));
      testutil::ScratchDir shimdir;
      std::vector<std::string> env = {"LD_PRELOAD=" + preloadable(shimdir),
                                      std::string("UNVAULT_THREADS=") + threads};
      if (!records) env.push_back("NOTMPFILE_NOXATTR=1");
      vault v;
      v.put("a/big", pattern(2 << 20, 3));
      v.put("a/small.txt", pattern(100, 4));
      ASSERT_NO_FATAL_FAILURE(v.pack(FAULTHOOK_PLUGIN));
      handshake hook;
      ASSERT_TRUE(hook.ok());
      std::vector<std::string> hooked = env;
      for (const std::string &e : hook.env("a\\big")) hooked.push_back(e);
      auto run = std::async(std::launch::async, [&] {
        return v.restore(FAULTHOOK_PLUGIN, v.crypted, v.decoded, "-", hooked);
      });
      const pid_t writer = hook.reached(v.seconds);
      if (writer > 0) {
        EXPECT_EQ(0, kill(writer, SIGKILL));
      }
      hook.resume();
      testutil::RunResult killed = run.get();
      ASSERT_GT(writer, 0) << "the hook never fired\n" << killed.output << killed.errors;
      EXPECT_EQ(128 + SIGKILL, killed.status) << killed.output << killed.errors;
      const std::vector<std::string> left = temporaries(v.decoded);
      ASSERT_EQ(1u, left.size()) << "the killed run's temporary of a\\big";
      EXPECT_EQ(0u, left[0].find(v.decoded + "/a/.\x01vault." + std::to_string(writer) + "."));

      testutil::RunResult again = v.restore(FAULTHOOK_PLUGIN, v.crypted, v.decoded, "-", env);
      EXPECT_EQ(0, again.status) << again.output << again.errors;
      EXPECT_EQ(readfile(v.hostpath("a/big")), pattern(2 << 20, 3));
      EXPECT_EQ(readfile(v.hostpath("a/small.txt")), pattern(100, 4));
      if (records) {
        EXPECT_EQ(std::vector<std::string>{}, temporaries(v.decoded));
        EXPECT_EQ("", again.errors);
      } else {
        EXPECT_EQ(left, temporaries(v.decoded));
        EXPECT_EQ(strayline("unvault", left[0]), again.errors);
      }
    }
  }
#endif
}

// vaultpack: a user's file with a temporary's name in the crypted data
// directory stays and is named; the packing goes on and ends with 0. With
// O_TMPFILE and without it (when vaultpack makes temporaries there itself).
TEST(Leftovers, VaultpackLeavesAUsersFileAndNamesIt) {
  for (bool shimmed : {false, true}) {
    SCOPED_TRACE(shimmed ? "without O_TMPFILE" : "with O_TMPFILE");
    testutil::ScratchDir shimdir;
    testutil::RunOptions options;
#ifdef NOTMPFILE_SHIM
    if (shimmed) options.env = {"LD_PRELOAD=" + preloadable(shimdir)};
#else
    if (shimmed) continue;
#endif
    vault v;
    v.put("f.txt", pattern(100, 1));
    testutil::makedirs(v.crypted);
    const std::string users = v.crypted + "/.\x01vault.999999.1";
    testutil::writefile(users, "the user's own");
    testutil::RunResult r =
        testutil::run(vaultpackpath(), {plugin("testcipher"), v.key, std::to_string(kRounds),
                                        v.source, v.crypted},
                      options);
    EXPECT_EQ(0, r.status) << r.output << r.errors;
    EXPECT_EQ("the user's own", readfile(users));
    EXPECT_EQ(strayline("vaultpack", users), r.errors);
    EXPECT_TRUE(exists(v.crypted + "/.v000001"));
  }
}

// vaultpack killed while it writes an entry (at an event: the hook's
// handshake in the entry's data) leaves the entries before it and the
// temporaries of that one and of the manifest. The rerun here is of another
// plug-in (the same one would finish the pack among the entries), so the
// user first empties the directory of the entries; the rerun packs into it
// and removes the temporary (it carries its run's record), whether or not
// it needs temporaries itself.
TEST(Leftovers, VaultpackRerunRemovesAKilledRunsTemporary) {
#ifndef NOTMPFILE_SHIM
  GTEST_SKIP() << "the O_TMPFILE shim is not built in sanitizer builds";
#else
  for (bool shimmedrerun : {false, true}) {
    SCOPED_TRACE(shimmedrerun ? "rerun without O_TMPFILE" : "rerun with O_TMPFILE");
    testutil::ScratchDir shimdir;
    const std::string preload = "LD_PRELOAD=" + preloadable(shimdir);
    vault v;
    v.put("a.txt", pattern(100, 1));
    v.put("b.bin", pattern(50000, 2));
    v.put("c.txt", pattern(100, 3));
    testutil::makedirs(v.crypted);
    handshake hook;
    ASSERT_TRUE(hook.ok());
    testutil::RunOptions options;
    options.env = hook.env("b.bin");
    options.env.push_back(preload);
    auto run = std::async(std::launch::async, [&] {
      return testutil::run(vaultpackpath(), {FAULTHOOK_PLUGIN, v.key, std::to_string(kRounds),
                                             v.source, v.crypted},
                           options);
    });
    const pid_t writer = hook.reached(v.seconds);
    if (writer > 0) {
      EXPECT_EQ(0, kill(writer, SIGKILL));
    }
    hook.resume();
    testutil::RunResult killed = run.get();
    ASSERT_GT(writer, 0) << "the hook never fired\n" << killed.output << killed.errors;
    const std::vector<std::string> left = temporaries(v.crypted);
    // b.bin's entry and the manifest, which is made before the first entry.
    ASSERT_EQ(2u, left.size()) << "the temporaries of b.bin's entry and of the manifest";
    for (const std::string &name : testutil::listdir(v.crypted)) {
      if (!istemporary(name)) {
        ASSERT_EQ(0, unlink((v.crypted + "/" + name).c_str()));
      }
    }

    testutil::RunOptions rerun;
    if (shimmedrerun) rerun.env = {preload};
    testutil::RunResult again =
        testutil::run(vaultpackpath(), {plugin("testcipher"), v.key, std::to_string(kRounds),
                                        v.source, v.crypted},
                      rerun);
    EXPECT_EQ(0, again.status) << again.output << again.errors;
    EXPECT_EQ(std::vector<std::string>{}, temporaries(v.crypted));
    EXPECT_EQ("", again.errors);
    EXPECT_EQ(4u, testutil::listdir(v.crypted).size()) << "three entries and the manifest";
  }
#endif
}

}  // namespace
