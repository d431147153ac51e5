// unvault as a user runs it: every way out of the driver with its exact
// output and exit status, the plug-in search, and key files of every kind.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/cipherplugin.h"
#include "os2/doscalls.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

namespace {

using testutil::RunOptions;
using testutil::RunResult;

// The program and the test plug-ins are found through macros the build defines. The tests start
// the built program as a separate process, so they see just its output, exit status and files.
const std::string kUnvault = std::string(VAULT_BIN_DIR) + "/unvault";
// 32 characters, the key length testcipher asks for, with both letter cases, so a comparison with
// the logged setkey line also catches a change of case.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// The result has a directory part, so unvault loads it as given. Tests of the plug-in search pass
// bare names instead.
std::string plugin(const std::string &name) {
  return std::string(VAULT_PLUGIN_DIR) + "/" + name + ".dll";
}

std::string usage(const std::string &name) { return testutil::unvaultusage(name); }

// The whole standard output of a refused run: the message first, then the usage text under the
// name "unvault". Tests compare for equality, so any additional output fails them.
std::string refusal(const std::string &message) {
  return message + usage("unvault");
}

// Enciphers crypted entries with a test plug-in, loaded here directly as a
// writer of crypted entries would load it.
class Writer {
 public:
  // Order matters: initcrypt reports the sizes, the context is allocated from them, and setkey
  // then fills that context. A failure at any step is recorded as a test failure and leaves
  // encrypt_ null, which crypt() checks.
  Writer(const std::string &module, const std::string &keytext) {
    // RTLD_LOCAL keeps the module's general names, such as encrypt and setkey, from serving symbol
    // lookups of libraries loaded later. The lookups below go through the handle instead.
    handle_ = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    auto init = reinterpret_cast<initcrypt_fn *>(dlsym(handle_, "initcrypt"));
    auto set = reinterpret_cast<setkey_fn *>(dlsym(handle_, "setkey"));
    encrypt_ = reinterpret_cast<encrypt_fn *>(dlsym(handle_, "encrypt"));
    // The short-circuit keeps initcrypt from being called through a null pointer. A block size of
    // 0 or less is turned down because fileentry divides by it.
    if (init == nullptr || set == nullptr || encrypt_ == nullptr ||
        init(&blocksize_, &keylen_, &ctxsize_) != 0 || blocksize_ <= 0) {
      ADD_FAILURE() << "unusable plug-in " << module;
      encrypt_ = nullptr;
      return;
    }
    // setkey writes into this buffer and every later encrypt call gets the same one, so it has to
    // have its final size before setkey runs.
    ctx_.assign(static_cast<size_t>(ctxsize_), 0);
    // A local copy gives setkey a writable buffer while the caller's text stays const.
    std::string text = keytext;
    if (set(text.data(), ctx_.data()) != 0) {
      ADD_FAILURE() << "key refused";
      encrypt_ = nullptr;
    }
  }
  ~Writer() {
    // Unloading the module makes encrypt_ invalid, so the handle is kept for the whole life of the
    // writer and released here.
    if (handle_ != nullptr) dlclose(handle_);
  }

  // One file entry: name block, info block and data area, each a run.
  std::string fileentry(const std::string &relpath, const std::string &data,
                        int rounds) {
    int b = blocksize_;
    // Rounds 260 up to a whole number of cipher blocks: with a block size of 16, 275 / 16 is 17,
    // and 17 * 16 gives 272. The next line does the same for 24: 39 / 16 is 2, giving 32.
    // DecryptSeesTheRoundsAsConverted expects exactly these two sizes in the call log.
    size_t n = static_cast<size_t>((b + 259) / b * b);
    size_t i = static_cast<size_t>((b + 23) / b * b);
    std::string name(n, '\0');
    // The rest of the block stays NUL and so ends the name. The path has to be shorter than the
    // block; nothing here checks that.
    memcpy(name.data(), relpath.data(), relpath.size());
    FILESTATUS3 status;
    // Clears padding and unset fields too, so the enciphered info block has the same contents on
    // each run.
    memset(&status, 0, sizeof status);
    // All three dates get the same valid value, and so do the times below, where twosecs counts
    // steps of two seconds: 4 means second 8.
    for (FDATE *d : {&status.fdateCreation, &status.fdateLastAccess,
                     &status.fdateLastWrite}) {
      d->day = 4;
      d->month = 3;
      d->year = 41;
    }
    for (FTIME *t : {&status.ftimeCreation, &status.ftimeLastAccess,
                     &status.ftimeLastWrite}) {
      t->hours = 5;
      t->minutes = 6;
      t->twosecs = 4;
    }
    // The length before padding. The entry records it nowhere else, so a reader needs it to cut
    // the zero bytes that fill the last block of the data area.
    status.cbFile = static_cast<ULONG>(data.size());
    status.cbFileAlloc = status.cbFile;
    status.attrFile = FILE_NORMAL;
    std::string info(i, '\0');
    memcpy(info.data(), &status, sizeof status);
    std::string body = data;
    // Pads with NUL to a whole number of blocks: 28 bytes with a block size of 16 become 32, and a
    // length that is already a multiple stays as it is. Empty data gives an empty area.
    body.resize((data.size() + b - 1) / b * b, '\0');
    // Each part is enciphered by a call of its own, so it can be deciphered without the others.
    // The name and info blocks have fixed sizes for a given cipher, which tells a reader where the
    // data area begins.
    return crypt(name, rounds) + crypt(info, rounds) + crypt(body, rounds);
  }

 private:
  // Works in place on its own copy of the bytes and returns it. The length must be a multiple of
  // the block size, which fileentry sees to. After a failure the test is marked failed but goes on
  // with whatever the buffer holds.
  std::string crypt(std::string bytes, int rounds) {
    if (encrypt_ == nullptr ||
        encrypt_(bytes.data(), ctx_.data(), rounds,
                 static_cast<int32_t>(bytes.size())) != 0) {
      ADD_FAILURE() << "encrypt failed";
    }
    return bytes;
  }

  void *handle_ = nullptr;
  // Null marks a writer whose set-up failed.
  encrypt_fn *encrypt_ = nullptr;
  int16_t blocksize_ = 0, keylen_ = 0, ctxsize_ = 0;
  std::vector<unsigned char> ctx_;
};

// Splits at line ends and drops them. An empty line gives an empty string, and text after the last
// line end is left out: "a\nb" gives just "a".
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A working tree for one run: crypt/ and dec/ directories, a good key file,
// and a call log for the test plug-ins. The program runs inside it.
class UnvaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::makedirs(crypt);
    testutil::makedirs(dec);
    testutil::writefile(key, kKey + "\n");
  }
  RunResult run(const std::vector<std::string> &args,
                std::vector<std::string> env = {}) {
    RunOptions options;
    options.cwd = dir.path();
    options.env = std::move(env);
    options.env.push_back("VAULTTEST_LOG=" + log);
    RunResult r = testutil::run(kUnvault, args, options);
    // Standard error holds nothing but, on a refused run, the one line that
    // says why.
    if (r.status == 0) {
      EXPECT_EQ(r.errors, "");
    } else if (r.output.find("Usage:") != std::string::npos || !r.errors.empty()) {
      EXPECT_EQ(r.errors.rfind("unvault: ", 0), 0u) << r.errors;
      EXPECT_EQ(r.errors.find('\n'), r.errors.size() - 1) << r.errors;
    }
    return r;
  }
  std::vector<std::string> calls() {
    return testutil::exists(log) ? lines(testutil::readfile(log))
                                 : std::vector<std::string>{};
  }
  void copyplugin(const std::string &from, const std::string &to) {
    testutil::makedirs(dir.sub("vaultmods/ciphers"));
    testutil::writefile(dir.sub("vaultmods/ciphers/" + to),
                        testutil::readfile(plugin(from)));
  }

  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  testutil::ScratchDir dir;
  const std::string crypt = dir.sub("crypt");
  const std::string dec = dir.sub("dec");
  const std::string key = dir.sub("key");
  const std::string log = dir.sub("calls.log");
  // No test creates this path; it stands for a file or directory that does not exist.
  const std::string missing = dir.sub("missing");
};

// Standard output gets the usage text alone; standard error one line with
// the count given and the arguments wanted.
TEST(UnvaultUsage, AnyOtherArgumentCountPrintsOnlyTheUsage) {
  const std::vector<std::vector<std::string>> counts = {
      {},
      {"a"},
      {"a", "b", "c", "d"},
      {"a", "b", "c", "d", "e", "f"},
      {"a", "b", "c", "d", "e", "f", "g"},
  };
  for (const auto &args : counts) {
    SCOPED_TRACE(args.size());
    RunResult r = testutil::run(kUnvault, args);
    EXPECT_EQ(r.output, usage("unvault"));
    EXPECT_EQ(r.errors, "unvault: " + std::to_string(args.size()) + " argument" +
                            (args.size() == 1 ? "" : "s") +
                            " given, 5 wanted (<cipher> <key> <round> <crypted data path> "
                            "<decoded data path>); unvault --help says more\n");
    EXPECT_EQ(r.status, 1);
  }
}

// Both '/' and '\' separate, and the last of either kind decides: "a\b/c\d" and "a/b\c/d" both
// give "d". With nothing behind the last separator, as in "tools/", the name is empty.
TEST(UnvaultUsage, NamesTheProgramAfterItsLastSeparator) {
  struct Case {
    const char *argv0, *name;
  };
  const Case cases[] = {
      {"C:\\tools\\unvault.exe", "unvault.exe"},
      {"/x/y/unvault", "unvault"},
      {"unvault", "unvault"},
      {"a\\b/c\\d", "d"},
      {"a/b\\c/d", "d"},
      {"tools/", ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv0);
    // The second argument is what the program sees as argv[0]; the file that is started stays the
    // same.
    RunResult r = testutil::run(kUnvault, c.argv0, {});
    EXPECT_EQ(r.output, usage(c.name));
    EXPECT_EQ(r.status, 1);
  }
}

// --help, -h and --version answer alone or among options; among exactly
// five arguments they are arguments, and any other spelling is an unknown
// option. The help text opens with the usage text's banner and usage line,
// then says more on each argument.
TEST(UnvaultUsage, HelpAndVersionAloneSucceed) {
  RunResult help = testutil::run(kUnvault, "/opt/x/unvault", {"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string refusal = usage("unvault");
  const std::string head = refusal.substr(0, refusal.find("Where:\n\n") + 8);
  EXPECT_EQ(help.output.rfind(head, 0), 0u) << help.output;
  EXPECT_NE(help.output, refusal);
  for (const char *said : {"vaultmods/ciphers", "vaultgen --random", "1 to 10",
                           "decoded data path - ", "-h, --help", "--version",
                           "UNVAULT_THREADS", "--only PATH", "--dry-run", "--quiet"}) {
    EXPECT_NE(help.output.find(said), std::string::npos) << said;
  }
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int status;
    std::string errors;  // a spelling that is no option of unvault's is named
  };
  const auto unknown = [](const std::string &option) {
    return "unvault: unknown option " + option +
           "; unvault --help lists the options (-- ends them)\n";
  };
  const std::string nocrypt =
      "unvault: crypted data path c does not exist; give the directory of crypted entries "
      "vaultpack wrote\n";
  const Case cases[] = {
      {{"--help"}, help.output, 0, ""},
      {{"-h"}, help.output, 0, ""},
      {{"--version"}, std::string("unvault ") + VAULT_VERSION + "\n", 0, ""},
      {{"-H"}, usage("unvault"), 1, unknown("-H")},
      {{"-h", "k", "2", "c", "d"},
       "\nWrong path to crypted data was entered : c\n" + usage("unvault"), 1, nocrypt},
      {{"--HELP"}, usage("unvault"), 1, unknown("--HELP")},
      {{"--help="}, usage("unvault"), 1, unknown("--help=")},
      {{"--version", "x"}, std::string("unvault ") + VAULT_VERSION + "\n", 0, ""},
      {{"--help", "--version"}, help.output, 0, ""},
      {{"-q", "-h"}, help.output, 0, ""},
      {{"--help", "k", "2", "c", "d"},
       "\nWrong path to crypted data was entered : c\n" + usage("unvault"), 1, nocrypt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = testutil::run(kUnvault, "/opt/x/unvault", c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(UnvaultRun, CryptedPathIsCheckedFirst) {
  const std::string file = dir.sub("afile");
  testutil::writefile(file, "x");
  // The other arguments are all wrong too: only the first check speaks.
  // Standard error says which of the three it is, and what to do.
  const std::string nopath = "; give the directory of crypted entries vaultpack wrote\n";
  const std::string path = "unvault: crypted data path ";
  const struct {
    std::string crypted, decoded, why;
  } cases[] = {
      {missing, dec, path + missing + " does not exist" + nopath},
      {file, dec, path + file + " is not a directory; give a directory\n"},
      {missing, missing, path + missing + " does not exist" + nopath},
      {file, file, path + file + " is not a directory; give a directory\n"},
      {"", "", "unvault: the crypted data path argument is empty; give a directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.crypted + " | " + c.decoded);
    RunResult r = run({"nosuch", missing, "0", c.crypted, c.decoded});
    EXPECT_EQ(r.output, refusal("\nWrong path to crypted data was entered : " +
                                c.crypted + "\n"));
    EXPECT_EQ(r.errors, c.why);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(UnvaultRun, DecodedPathIsCheckedSecond) {
  const std::string file = dir.sub("afile");
  testutil::writefile(file, "x");
  // A missing one is to be made first; the line says how.
  const std::string spaced = dir.sub("no dir");
  const std::string path = "unvault: decoded data path ";
  const struct {
    std::string decoded, why;
  } cases[] = {
      {missing, path + missing + " does not exist; make it first (mkdir " + missing + ")\n"},
      {spaced, path + spaced + " does not exist; make it first (mkdir -- '" + spaced + "')\n"},
      {file, path + file + " is not a directory; give a directory\n"},
      {"", "unvault: the decoded data path argument is empty; give a directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.decoded);
    RunResult r = run({plugin("testcipher"), key, "0", crypt, c.decoded});
    EXPECT_EQ(r.output, refusal("\nWrong path to decoded data was entered : " +
                                c.decoded + "\n"));
    EXPECT_EQ(r.errors, c.why);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(UnvaultRun, RefusedRoundStopsBeforeAnyPluginIsMounted) {
  for (const char *round : {"abc", "", "0", "11", "-1", "65537", "-65535",
                            "4294967297", " ", "x3"}) {
    SCOPED_TRACE(round);
    for (const std::string &cipher : {plugin("testcipher"), std::string("nosuch")}) {
      RunResult r = run({cipher, missing, round, crypt, dec});
      EXPECT_EQ(r.output, refusal(std::string("\nWrong round value ") + round +
                                  " was entered\n"));
      EXPECT_EQ(r.errors, std::string("unvault: round value ") + round +
                              " is not a whole number from 1 to 10; give the rounds the "
                              "vault was packed with\n");
      EXPECT_EQ(r.status, 1);
    }
  }
  EXPECT_TRUE(calls().empty());  // not even initcrypt was called
}

TEST_F(UnvaultRun, AcceptedRoundGoesOnToMounting) {
  // Leading white space, a plus sign and text behind the digits are all allowed. The cipher does
  // not exist, so the mount message is the proof that the rounds were accepted.
  for (const char *round : {"1", "10", "3x", " 5", "+2", "\t7"}) {
    SCOPED_TRACE(round);
    RunResult r = run({"nosuch", key, round, crypt, dec});
    EXPECT_EQ(r.output, refusal("\nCan't mount cipher nosuch\n"));
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(UnvaultRun, DecryptSeesTheRoundsAsConverted) {
  struct Case {
    const char *round;
    int rounds;
  };
  const Case cases[] = {{"3x", 3}, {" 5", 5}, {"1", 1}, {"10", 10}};
  Writer writer(plugin("testcipher"), kKey);
  const std::string data = "restored through the driver\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.round);
    // New directories for each case, so a hello.txt restored in an earlier round cannot pass for
    // this one's.
    testutil::ScratchDir cd, dd;
    testutil::writefile(cd.sub(".entry"), writer.fileentry("hello.txt", data, c.rounds));
    // The positions in seen below count from the start of this run, so the calls of the previous
    // case have to go first.
    unlink(log.c_str());
    RunResult r = run({plugin("testcipher"), key, c.round, cd.path(), dd.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
    ASSERT_TRUE(testutil::exists(dd.sub("hello.txt"))) << r.output;
    EXPECT_EQ(testutil::readfile(dd.sub("hello.txt")), data);
    std::vector<std::string> seen = calls();
    // Has to stop the test, since the next lines index up to 3.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "initcrypt");
    EXPECT_EQ(seen[1], "setkey " + kKey);
    // The leading space makes the comparison cover the whole number: " 3" does not match a line
    // that ends in " 13".
    const std::string suffix = " " + std::to_string(c.rounds);
    EXPECT_EQ(seen[2], "decrypt 272" + suffix);  // name block
    EXPECT_EQ(seen[3], "decrypt 32" + suffix);   // info block
    // From the name block on, every logged call must be a decrypt with the same rounds. The number
    // of calls for the data area is left open.
    for (size_t i = 2; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].rfind("decrypt ", 0), 0u) << seen[i];
      EXPECT_EQ(seen[i].substr(seen[i].size() - suffix.size()), suffix) << seen[i];
    }
  }
}

TEST_F(UnvaultRun, CompletedWalkEndsWithItsEndStateAndNoUsage) {
  // The crypted directory is still empty, so this run covers a walk that finds nothing: it counts
  // as a success.
  RunResult r = run({plugin("testcipher"), key, "4", crypt, dec});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
  // Hidden files of which none deciphers: a walk, no usage, but status 3.
  Writer writer(plugin("testcipher"), kKey);
  testutil::writefile(crypt + "/.entry", writer.fileentry("x.txt", "data", 4));
  r = run({plugin("headerfail"), key, "4", crypt, dec});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
  EXPECT_FALSE(testutil::exists(dec + "/x.txt"));
}

// A FIFO the test keeps open for writing, holding text: opening it never
// blocks, and what is left in it afterwards shows what a reader took.
class HeldFifo {
 public:
  HeldFifo(const std::string &path, const std::string &text) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening for both reading and writing keeps a writer on the FIFO, so unvault's own open for
    // reading does not wait for one. It also means a reader gets no end of file while this object
    // lives: asking for more than the text would block it.
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd_, 0);
    // A short write fails the test, so the text has to fit into the pipe's buffer.
    EXPECT_EQ(write(fd_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  ~HeldFifo() {
    if (fd_ >= 0) close(fd_);
  }
  int unread() const {
    // FIONREAD counts the waiting bytes without taking them. The start value of -1 keeps a failed
    // call from looking like an empty pipe.
    int n = -1;
    EXPECT_EQ(ioctl(fd_, FIONREAD, &n), 0);
    return n;
  }

 private:
  int fd_ = -1;
};

TEST_F(UnvaultRun, FailedMountingNeverTouchesTheKeyFile) {
  const std::string fifo = dir.sub("keypipe");
  HeldFifo held(fifo, kKey + "\n");
  // Two names that cannot be loaded, then modules that are turned down after loading: an entry
  // point is absent, initcrypt fails, or a size it reports is out of range.
  for (const std::string &cipher :
       {std::string("nosuch"), std::string(""), plugin("noencrypt"),
        plugin("initfail"), plugin("block0"), plugin("bigblock"),
        plugin("negsize"), plugin("negblock"), plugin("negkeylen")}) {
    SCOPED_TRACE(cipher);
    // The missing key file would bring a key message if the key were looked at first; the FIFO
    // shows whether any of it was read.
    for (const std::string &keypath : {fifo, missing}) {
      RunResult r = run({cipher, keypath, "2", crypt, dec});
      EXPECT_EQ(r.output, refusal("\nCan't mount cipher " + cipher + "\n"));
      EXPECT_EQ(r.status, 1);
    }
  }
  // All 33 bytes, the key and its line end, are still there after all of the runs.
  EXPECT_EQ(held.unread(), static_cast<int>(kKey.size() + 1));
  // The log need not be empty, since initcrypt may have been called before the refusal. A setkey
  // call is what must not appear.
  for (const std::string &line : calls()) {
    EXPECT_EQ(line.rfind("setkey", 0), std::string::npos) << line;
  }
}

TEST_F(UnvaultRun, RefusedKeyPrintsTheKeyMessage) {
  const std::string empty = dir.sub("empty");
  const std::string shortkey = dir.sub("short");
  testutil::writefile(empty, "");
  testutil::writefile(shortkey, "abcd\n");
  struct Case {
    std::string cipher, keypath;
  };
  // The first five cases fail over the key file itself; the last two have a good file and a
  // plug-in that turns the key down. Standard output is the same for both kinds and repeats the
  // path as typed, even when empty.
  const Case cases[] = {
      {plugin("testcipher"), missing},
      {plugin("testcipher"), empty},
      {plugin("testcipher"), ""},
      {plugin("testcipher"), shortkey},
      {plugin("testcipher"), crypt},  // a directory
      {plugin("keyrefuse"), key},
      {plugin("keylen0"), key},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cipher + " | " + c.keypath);
    RunResult r = run({c.cipher, c.keypath, "2", crypt, dec});
    EXPECT_EQ(r.output, refusal("\nWrong key was specified " + c.keypath + "\n"));
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(UnvaultRun, ReadsOnlyTheKeyTextFromAPipe) {
  const std::string fifo = dir.sub("keypipe");
  HeldFifo held(fifo, kKey + "\n");
  RunResult r = run({plugin("testcipher"), fifo, "2", crypt, dec});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
  // 33 bytes went in and 32 were taken. A buffered read would have drained the pipe and left 0
  // here.
  EXPECT_EQ(held.unread(), 1);  // the line end stays behind
  std::vector<std::string> seen = calls();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1], "setkey " + kKey);
}

TEST_F(UnvaultRun, AcceptsAKeyFromProcessSubstitution) {
  RunOptions options;
  options.cwd = dir.path();
  // Bash is named because process substitution is not part of the plain POSIX shell. The first
  // string behind the script becomes $0, here the program, and exec replaces the shell with it, so
  // the status checked below is unvault's own.
  RunResult r = testutil::run(
      "/bin/bash", "bash",
      {"-c", "exec \"$0\" \"$1\" <(printf '%s\\n' \"$2\") 2 \"$3\" \"$4\"",
       kUnvault, plugin("testcipher"), kKey, crypt, dec},
      options);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
}

// The search for a plug-in named without a directory part.
TEST_F(UnvaultRun, SearchDirectoryComesFirstUnderTheBaseName) {
  // A module there that refuses every key tells which module was loaded.
  copyplugin("keyrefuse", "testcipher.dll");
  // Together with my.testcipher.x below, this shows that just the last extension is dropped: the
  // base name is my.testcipher, not my.
  copyplugin("keyrefuse", "my.testcipher.dll");
  // A working testcipher.dll lies on the library path. Were that searched first, the run would
  // succeed instead of refusing the key.
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" +
                                        std::string(VAULT_PLUGIN_DIR)};
  for (const char *cipher :
       {"testcipher", "testcipher.dll", "testcipher.txt", "my.testcipher.dll",
        "my.testcipher.x"}) {
    SCOPED_TRACE(cipher);
    RunResult r = run({cipher, key, "2", crypt, dec}, env);
    EXPECT_EQ(r.output, refusal("\nWrong key was specified " + key + "\n"));
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(UnvaultRun, FallsBackOnTheSystemSearchWhenNotInTheSearchDirectory) {
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" +
                                        std::string(VAULT_PLUGIN_DIR)};
  // First with no search directory at all, then with an empty one.
  for (bool withdir : {false, true}) {
    SCOPED_TRACE(withdir);
    if (withdir) testutil::makedirs(dir.sub("vaultmods/ciphers"));
    for (const char *cipher : {"testcipher", "testcipher.dll", "testcipher.txt"}) {
      SCOPED_TRACE(cipher);
      RunResult r = run({cipher, key, "2", crypt, dec}, env);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
      // Without the library path the module is nowhere to be found.
      r = run({cipher, key, "2", crypt, dec});
      EXPECT_EQ(r.output, refusal(std::string("\nCan't mount cipher ") + cipher + "\n"));
      EXPECT_EQ(r.status, 1);
    }
    // The base name of my.testcipher.dll is my.testcipher: no such module.
    RunResult r = run({"my.testcipher.dll", key, "2", crypt, dec}, env);
    // The library path is set here, so the refusal comes from the name and not from a lack of
    // places to look.
    EXPECT_EQ(r.output, refusal("\nCan't mount cipher my.testcipher.dll\n"));
  }
}

// A good module of the same name is on the library path. A file that is present but cannot be
// loaded must not be passed over in its favour, as a user would then get another module than the
// one put there.
TEST_F(UnvaultRun, DamagedModuleInTheSearchDirectoryEndsTheSearch) {
  testutil::makedirs(dir.sub("vaultmods/ciphers"));
  testutil::writefile(dir.sub("vaultmods/ciphers/testcipher.dll"),
                      "not a module at all\n");
  RunResult r = run({"testcipher", key, "2", crypt, dec},
                    {"LD_LIBRARY_PATH=" + std::string(VAULT_PLUGIN_DIR)});
  EXPECT_EQ(r.output, refusal("\nCan't mount cipher testcipher\n"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(UnvaultRun, PathIsLoadedAsGivenWithoutSearchOrExtension) {
  copyplugin("testcipher", "good.dll");
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" +
                                        std::string(VAULT_PLUGIN_DIR)};
  // A backslash counts as a separator too, even mixed with '/', and relative paths start from the
  // working directory, which is the scratch directory.
  for (const std::string &cipher :
       {plugin("testcipher"), std::string(".\\vaultmods\\ciphers\\good.dll"),
        std::string("vaultmods/ciphers/good.dll"),
        dir.sub("vaultmods\\ciphers/good.dll")}) {
    SCOPED_TRACE(cipher);
    RunResult r = run({cipher, key, "2", crypt, dec}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
  }
  // No ".dll" is added, and a missing path is not looked for elsewhere.
  for (const std::string &cipher :
       {std::string(VAULT_PLUGIN_DIR) + "/testcipher",
        std::string("vaultmods/ciphers/good"), std::string("nodir/testcipher.dll"),
        std::string(".\\testcipher")}) {
    // A loadable testcipher.dll is within reach through the library path for each of these, so any
    // added extension or further search would turn the refusal into a success.
    SCOPED_TRACE(cipher);
    RunResult r = run({cipher, key, "2", crypt, dec}, env);
    EXPECT_EQ(r.output, refusal("\nCan't mount cipher " + cipher + "\n"));
    EXPECT_EQ(r.status, 1);
  }
}

// Every refusal of the cipher or the key: standard output exactly as ever,
// and one line on standard error ahead of it that says which check failed
// and what to do about it. Where the loader's own words are part of the
// line, they are held to what they must name rather than to the C
// library's wording.
TEST_F(UnvaultRun, RefusalsSayWhyOnStandardError) {
  const std::string empty = dir.sub("empty");
  const std::string shortkey = dir.sub("short");
  const std::string damaged = dir.sub("damaged.dll");
  const std::string libdir = dir.sub("lib");
  testutil::writefile(empty, "");
  testutil::writefile(shortkey, "abcd\n");
  testutil::writefile(damaged, "not a module at all\n");
  testutil::makedirs(libdir);
  testutil::writefile(libdir + "/broken.dll", "not a module either\n");
  testutil::makedirs(dir.sub("vaultmods/ciphers"));
  testutil::writefile(dir.sub("vaultmods/ciphers/damaged.dll"), "no module\n");
  copyplugin("initfail", "initfail.dll");
  const std::string plugins = "LD_LIBRARY_PATH=" + std::string(VAULT_PLUGIN_DIR);
  const std::string libpath = "LD_LIBRARY_PATH=" + libdir;

  struct Case {
    std::string cipher, keypath, env;
    bool keyrefused;       // else the cipher was refused
    std::string reason;    // the line without "unvault: " and its line end
    std::string loadersays;  // when set: the loader's text behind reason,
                             // which must name this
    std::string todo;      // what to do, behind the reason and "; "
  };
  const std::string tc = plugin("testcipher");
  // The test ciphers' keys are 16 bytes, 32 characters of key text.
  const std::string newkey = "vaultgen --random 16 --output my.key";
  const std::string wholekey = "give the whole key, 32 characters, as " + newkey + " writes it";
  const auto broken = [](const std::string &cipher) {
    return "the plug-in breaks its contract with the host; vaultcheck " + cipher + " says where";
  };
  const auto notloaded = [](const std::string &cipher) {
    return "check that the path names a plug-in module built for this system (vaultcheck " +
           cipher + " tests it)";
  };
  const Case cases[] = {
      // The key file.
      {tc, missing, "", true, "key file " + missing + " cannot be opened: no such file", "",
       "check the path; a new key is made with " + newkey},
      {tc, dir.sub("nodir/key"), "", true,
       "key file " + dir.sub("nodir/key") + " cannot be opened: no such directory on its path",
       "", "check the path; a new key is made with " + newkey},
      {tc, crypt, "", true, "key file " + crypt + " is a directory", "",
       "give the key file itself, not its directory"},
      {tc, empty, "", true,
       "key file " + empty + " holds 0 of the 32 characters the cipher needs", "", wholekey},
      {tc, shortkey, "", true,
       "key file " + shortkey + " holds 5 of the 32 characters the cipher needs", "", wholekey},
      {tc, "", "", true, "the key file argument is empty", "",
       "give the key file the vault was packed with, or make one (" + newkey + ")"},
      {plugin("keyrefuse"), key, "", true,
       "the plug-in refused the key in key file " + key + " (setkey returned 9)", "",
       "give the key the vault was packed with, as vaultgen writes it (" + newkey + ")"},
      {plugin("keylen0"), key, "", true,
       "the cipher asks for a key of 0 characters: there is no key text to read from key "
       "file " + key,
       "", broken(plugin("keylen0"))},
      // Where the module was looked for and what the loader said.
      {"", key, "", false, "the cipher argument is empty", "",
       "give the plug-in's name (aes) or the path of its module"},
      {plugin("nosuch"), key, "", false,
       "cipher module " + plugin("nosuch") + " cannot be loaded: " + plugin("nosuch") +
           ": No such file or directory",
       "", notloaded(plugin("nosuch"))},
      {damaged, key, "", false, "cipher module " + damaged + " cannot be loaded: ", damaged,
       notloaded(damaged)},
      {"damaged", key, plugins, false,
       "cipher module ./vaultmods/ciphers/damaged.dll cannot be loaded: ",
       "vaultmods/ciphers/damaged.dll", notloaded("damaged")},
      {"nosuch.dll", key, plugins, false,
       "cipher module nosuch.dll is neither in ./vaultmods/ciphers, nor in " +
           std::string(VAULT_BIN_DIR) + "/" + VAULT_PLUGIN_RELDIR +
           "/, nor on the library search path: ",
       "nosuch.dll",
       "check the name, or give the path of the plug-in's module (vaultcheck PATH tests a "
       "plug-in)"},
      {"broken", key, libpath, false,
       "cipher module broken.dll from the library search path cannot be loaded: ",
       libdir + "/broken.dll", notloaded("broken")},
      // What the loaded module lacks or reports, named by where it came from.
      {plugin("noencrypt"), key, "", false,
       "cipher module " + plugin("noencrypt") + " has no entry point encrypt", "",
       broken(plugin("noencrypt"))},
      {plugin("initfail"), key, "", false,
       "initcrypt of cipher module " + plugin("initfail") + " failed (returned 5)", "",
       broken(plugin("initfail"))},
      {"initfail", key, plugins, false,
       "initcrypt of cipher module ./vaultmods/ciphers/initfail.dll failed (returned 5)", "",
       broken("initfail")},
      {"negsize.x", key, plugins, false,
       "initcrypt of cipher module negsize.dll from the library search path reported "
       "context size -32, below 0",
       "", broken("negsize.x")},
      {plugin("block0"), key, "", false,
       "initcrypt of cipher module " + plugin("block0") +
           " reported block size 0, outside 1 to 16383",
       "", broken(plugin("block0"))},
      {plugin("bigblock"), key, "", false,
       "initcrypt of cipher module " + plugin("bigblock") +
           " reported block size 16384, outside 1 to 16383",
       "", broken(plugin("bigblock"))},
      {plugin("negblock"), key, "", false,
       "initcrypt of cipher module " + plugin("negblock") +
           " reported block size -16, outside 1 to 16383",
       "", broken(plugin("negblock"))},
      {plugin("negkeylen"), key, "", false,
       "initcrypt of cipher module " + plugin("negkeylen") +
           " reported key length -16, below 0",
       "", broken(plugin("negkeylen"))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cipher + " | " + c.keypath);
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    RunResult r = run({c.cipher, c.keypath, "2", crypt, dec}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, refusal(c.keyrefused
                                    ? "\nWrong key was specified " + c.keypath + "\n"
                                    : "\nCan't mount cipher " + c.cipher + "\n"));
    const std::string line = "unvault: " + c.reason;
    const std::string todo = "; " + c.todo + "\n";
    if (c.loadersays.empty()) {
      EXPECT_EQ(r.errors, line + todo);
    } else {
      ASSERT_EQ(r.errors.rfind(line, 0), 0u) << r.errors;
      ASSERT_GE(r.errors.size(), line.size() + todo.size()) << r.errors;
      const std::string said = r.errors.substr(line.size(), r.errors.size() - line.size() -
                                                                todo.size());
      EXPECT_NE(said.find(c.loadersays), std::string::npos) << r.errors;
      EXPECT_EQ(r.errors.substr(r.errors.size() - todo.size()), todo) << r.errors;
      EXPECT_EQ(said.find('\n'), std::string::npos) << r.errors;
    }
  }
}

// The report of a walk that cannot be written: every entry is restored all
// the same, and the run ends with status 1 and says why. A report larger
// than any output buffer fails while the walk is still going.
TEST_F(UnvaultRun, LostReportIsAFailureAfterTheWholeWalk) {
  Writer writer(plugin("testcipher"), kKey);
  const size_t count = 80;
  for (size_t k = 0; k < count; ++k) {
    const std::string name = "file" + std::to_string(k) + std::string(100, 'n');
    testutil::writefile(crypt + "/.e" + std::to_string(k),
                        writer.fileentry(name, "data " + std::to_string(k), 2));
  }
  RunOptions options;
  options.cwd = dir.path();
  options.outputfile = "/dev/full";
  RunResult r = testutil::run(kUnvault, {plugin("testcipher"), key, "2", crypt, dec},
                              options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors, "unvault: write error: No space left on device\n");
  for (size_t k = 0; k < count; ++k) {
    const std::string name = "file" + std::to_string(k) + std::string(100, 'n');
    ASSERT_TRUE(testutil::exists(dec + "/" + name)) << name;
    EXPECT_EQ(testutil::readfile(dec + "/" + name), "data " + std::to_string(k));
  }

  // A short report, held in the buffer until the end, and a refusal.
  testutil::ScratchDir one;
  testutil::writefile(crypt + "/.e0", writer.fileentry("only.txt", "only", 2));
  for (const auto &[keypath, errors] :
       {std::pair<std::string, std::string>{key, ""},
        {missing, "unvault: key file " + missing +
                      " cannot be opened: no such file; check the path; a new key is made "
                      "with vaultgen --random 16 --output my.key\n"}}) {
    SCOPED_TRACE(keypath);
    RunResult s = testutil::run(kUnvault, {plugin("testcipher"), keypath, "2", crypt,
                                           one.path()}, options);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.errors, errors + "unvault: write error: No space left on device\n");
  }
  EXPECT_EQ(testutil::readfile(one.sub("only.txt")), "only");
}

// What is at a file entry's path already counts as kept (status 0) only
// when it is a regular file of the recorded size and of the last-write time
// a restore of the entry leaves: the recorded one, or any at all when the
// entry records none (the restore leaves the time of the run then). A FIFO,
// a socket or a device with the recorded time and size fails the entry,
// and is never opened: a FIFO would hold the run, which runs under a bound
// that fails the test. Each one that fails says in one line on standard
// error what differs (a kept one says nothing there). The dry run
// foretells the same. A rerun over a finished restore ends with the status
// of the run that finished it.
TEST_F(UnvaultRun, KeptIsARegularFileAsARestoreWouldLeaveIt) {
  const FDATE nodate = {0, 0, 0};
  const FTIME notime = {0, 0, 0};
  const time_t recorded = testutil::localtimeof(2001, 2, 3, 4, 5, 6);
  const time_t other = testutil::localtimeof(1999, 7, 8, 9, 10, 12);
  enum What { NOTHING, REGULAR, FIFO, SOCKET, DEVICE, DIRECTORY };
  const char *special = "a FIFO, socket or device has its name";
  struct Case {
    const char *what;
    bool dated;        // the entry records its last-write time
    std::string data;  // the entry's contents
    What there;        // what is at the path before the run
    std::string bytes; // a regular file's contents
    time_t mtime;      // what is there has this last-write time
    int status;
    std::string why;   // what differs, said on standard error; "" for none
  } cases[] = {
      {"regular file as recorded", true, "", REGULAR, "", recorded, 0, ""},
      {"FIFO with the recorded time", true, "", FIFO, "", recorded, 2, special},
      {"socket with the recorded time", true, "", SOCKET, "", recorded, 2, special},
      {"device with the recorded time", true, "", DEVICE, "", recorded, 2, special},
      {"regular file of another time", true, "", REGULAR, "", other, 2,
       "the file there was last written 1999-07-08 09:10:12, the entry records "
       "2001-02-03 04:05:06"},
      {"no date recorded: a file of the size, any time", false, "data", REGULAR, "data",
       other, 0, ""},
      {"no date recorded: a file of another size", false, "data", REGULAR, "dat", other, 2,
       "the file there has 3 bytes, the entry holds 4"},
      {"no date recorded: a FIFO", false, "", FIFO, "", other, 2, special},
      {"no date recorded: a socket", false, "", SOCKET, "", other, 2, special},
      {"a directory", true, "", DIRECTORY, "", recorded, 2, "a directory has its name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ScratchDir cr;
    testutil::ScratchDir de;
    const std::string path = de.sub("e.txt");
    testutil::writefile(cr.sub(".e1"), c.dated ? identityvault::make("e.txt", c.data)
                                               : identityvault::make("e.txt", c.data,
                                                                     FILE_ARCHIVED, nodate,
                                                                     notime));
    testutil::writefile(cr.sub(".e2"), identityvault::make("f.txt", "f"));
    switch (c.there) {
      case REGULAR:
        testutil::writefile(path, c.bytes);
        break;
      case FIFO:
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        break;
      case SOCKET: {
        struct sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.data(), path.size());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address));
        close(fd);
        break;
      }
      case DEVICE:
        // A character device of /dev/null's numbers, where this user may
        // make one.
        if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
          std::printf("no device made (%s): case left out\n", strerror(errno));
          continue;
        }
        break;
      case DIRECTORY:
        testutil::makedirs(path);
        break;
      case NOTHING:
        break;
    }
    struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
    struct stat before;
    ASSERT_EQ(0, lstat(path.c_str(), &before));
    // The dry run foretells the same, and the restore meets it.
    RunResult dry = testutil::run("/usr/bin/timeout",
                                  {"-s", "KILL", "120", kUnvault, "--dry-run", plugin("identity"),
                                   key, "1", cr.path(), de.path()});
    ASSERT_NE(dry.status, 128 + SIGKILL) << "the dry run hung at e.txt";
    EXPECT_EQ(dry.status, c.status) << dry.output;
    // What differs is said in one line, a file kept says nothing.
    const std::string errors =
        c.why.empty() ? ""
                      : "unvault: e.txt not restored: " + c.why +
                            "; move it away and run again to restore it\n";
    EXPECT_EQ(dry.errors, errors);
    RunResult r = testutil::run("/usr/bin/timeout",
                                {"-s", "KILL", "120", kUnvault, plugin("identity"), key, "1",
                                 cr.path(), de.path()});
    ASSERT_NE(r.status, 128 + SIGKILL) << "unvault hung at e.txt";
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.errors, errors);
    EXPECT_NE(r.output.find("Restoring file e.txt ... can't create output file " + de.path() +
                            "\\e.txt\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Restoring file f.txt ... done.\n"), std::string::npos) << r.output;
    // What was there is left as it was.
    struct stat after;
    ASSERT_EQ(0, lstat(path.c_str(), &after));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }

  // A restore run again: 0 after 0, and again after a file whose entry
  // records no date was given another time. In a zone whose clock goes
  // forward, a recorded time the clock skips is left where the host puts
  // it: the rerun compares with that.
  testutil::ScratchDir cr;
  testutil::ScratchDir de;
  testutil::writefile(cr.sub(".e1"),
                      identityvault::make("n.txt", "undated", FILE_ARCHIVED, nodate, notime));
  testutil::writefile(cr.sub(".e2"), identityvault::make("d.txt", "dated"));
  testutil::writefile(cr.sub(".e3"),
                      identityvault::make("g.txt", "in the gap", FILE_ARCHIVED,
                                          identityvault::date(2001, 3, 25),
                                          identityvault::time(2, 30, 0)));
  const std::vector<std::string> args = {plugin("identity"), key, "1", cr.path(), de.path()};
  RunOptions zoned;
  zoned.env = {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"};
  RunResult first = testutil::run(kUnvault, args, zoned);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(testutil::readfile(de.sub("n.txt")), "undated");
  EXPECT_EQ(testutil::readfile(de.sub("g.txt")), "in the gap");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    RunResult again = testutil::run(kUnvault, args, zoned);
    EXPECT_EQ(again.status, 0) << again.output;
    for (const char *name : {"n.txt", "d.txt", "g.txt"}) {
      EXPECT_NE(again.output.find(std::string("Restoring file ") + name +
                                  " ... can't create output file"),
                std::string::npos)
          << again.output;
    }
    struct timespec moved[2] = {{other, 0}, {other, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, de.sub("n.txt").c_str(), moved, 0));
  }
  // The file in the gap given another time is not the one restored.
  struct timespec moved[2] = {{other, 0}, {other, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, de.sub("g.txt").c_str(), moved, 0));
  EXPECT_EQ(testutil::run(kUnvault, args, zoned).status, 2);
}

// After ./vaultmods/ciphers, a bare name is looked for in the installed
// plug-in directory, taken relative to the program's own file: here a copy
// of unvault in a made-up install tree, and a symbolic link to that copy
// from elsewhere.
class InstalledUnvault : public UnvaultRun {
 protected:
  void SetUp() override {
    // The base class makes the trees and the key file that runinstalled passes on, so its set-up
    // has to run as well.
    UnvaultRun::SetUp();
    testutil::makedirs(dir.sub("prefix/bin"));
    testutil::writefile(program, testutil::readfile(kUnvault));
    // The copy is written as plain data, so it is made executable here; without that no test of
    // this class could start it.
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    // Left empty: a test that installs nothing gets the behaviour of a plug-in directory without
    // the wanted module.
    testutil::makedirs(plugindir);
  }
  // "which" is the file to start, while argv[0] is a plain "unvault", so the program cannot learn
  // its place from that name. No call log is set up, so calls() has nothing to report for these
  // runs.
  RunResult runinstalled(const std::string &which, const std::string &cipher,
                         std::vector<std::string> env = {}) {
    RunOptions options;
    options.cwd = dir.path();
    options.env = std::move(env);
    RunResult r = testutil::run(which, "unvault", {cipher, key, "2", crypt, dec},
                                options);
    // A refusal says why in one line on standard error; a run says nothing.
    if (r.status == 0) {
      EXPECT_EQ(r.errors, "");
    } else {
      // Stricter than UnvaultRun::run: here every run that fails has to give its reason, so an
      // empty standard error is a failure too.
      EXPECT_EQ(r.errors.rfind("unvault: ", 0), 0u) << r.errors;
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    }
    return r;
  }
  // Writes over a module already there, which lets a test swap the plug-in behind a name between
  // two runs.
  void install(const std::string &from, const std::string &to) {
    testutil::writefile(plugindir + "/" + to, testutil::readfile(plugin(from)));
  }

  const std::string program = dir.sub("prefix/bin/unvault");
  const std::string plugindir =
      dir.sub("prefix/bin/" + std::string(VAULT_PLUGIN_RELDIR));
  const std::vector<std::string> librarypath = {"LD_LIBRARY_PATH=" +
                                                std::string(VAULT_PLUGIN_DIR)};
};

TEST_F(InstalledUnvault, FindsABareNameInThePluginDirectoryBesideIt) {
  install("testcipher", "testcipher.dll");
  ASSERT_EQ(0, symlink(program.c_str(), dir.sub("linked").c_str()));
  // The link lies outside the install tree with no plug-in directory beside it. Finding the module
  // through it shows that the link is followed to the real file first.
  for (const std::string &which : {program, dir.sub("linked")}) {
    for (const char *cipher : {"testcipher", "testcipher.dll", "testcipher.txt"}) {
      SCOPED_TRACE(which + " " + cipher);
      RunResult r = runinstalled(which, cipher);
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output.find("Usage:"), std::string::npos) << r.output;
    }
  }
  // The build tree's own unvault has no such directory beside it.
  RunResult r = run({"testcipher", key, "2", crypt, dec});
  EXPECT_EQ(r.output, refusal("\nCan't mount cipher testcipher\n"));
}

// Two steps settle the order of three places. In each, the module that refuses keys lies in the
// place that should win and a working one in the place that should lose, so the key message
// confirms the winner.
TEST_F(InstalledUnvault, ComesAfterTheSearchDirectoryAndBeforeTheLibrarySearch) {
  const std::string wrongkey = refusal("\nWrong key was specified " + key + "\n");
  // A module that refuses every key tells which one was loaded.
  install("keyrefuse", "testcipher.dll");
  RunResult r = runinstalled(program, "testcipher", librarypath);
  EXPECT_EQ(r.output, wrongkey);
  EXPECT_EQ(r.status, 1);

  // The working module takes the place of the refusing one, which now moves to
  // ./vaultmods/ciphers.
  install("testcipher", "testcipher.dll");
  copyplugin("keyrefuse", "testcipher.dll");
  r = runinstalled(program, "testcipher", librarypath);
  EXPECT_EQ(r.output, wrongkey);
  EXPECT_EQ(r.status, 1);
}

TEST_F(InstalledUnvault, DamagedModuleThereEndsTheSearch) {
  testutil::writefile(plugindir + "/testcipher.dll", "not a module at all\n");
  RunResult r = runinstalled(program, "testcipher", librarypath);
  EXPECT_EQ(r.output, refusal("\nCan't mount cipher testcipher\n"));
  EXPECT_EQ(r.status, 1);
  // The message must name the file beside the program, so the user learns which of the possible
  // places held the damaged module.
  EXPECT_EQ(r.errors.rfind("unvault: cipher module " + plugindir + "/testcipher.dll cannot be "
                           "loaded: ", 0), 0u) << r.errors;
  // Not there at all: the library search still finds it.
  ASSERT_EQ(0, unlink((plugindir + "/testcipher.dll").c_str()));
  // The same command as before, with the damaged file gone: its presence alone was what ended the
  // search.
  r = runinstalled(program, "testcipher", librarypath);
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
