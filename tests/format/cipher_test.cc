// mountcipher and loadkey in-process, against the test plug-ins.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "format/cipher.h"
#include "format/binding.h"
#include "tests/support/testutil.h"

namespace {

std::string plugin(const std::string &name) {
  return std::string(VAULT_PLUGIN_DIR) + "/" + name + ".dll";
}

const char kKey[] = "0123456789abcdef0123456789ABCDEF";

// Points the test plug-ins' call log at a fresh file for one test.
class CallLog {
 public:
  CallLog() : path_(dir_.sub("calls.log")) {
    setenv("VAULTTEST_LOG", path_.c_str(), 1);
  }
  ~CallLog() { unsetenv("VAULTTEST_LOG"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!testutil::exists(path_)) return out;
    std::string text = testutil::readfile(path_);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  std::string dir(const std::string &name) const { return dir_.sub(name); }

 private:
  testutil::ScratchDir dir_;
  std::string path_;
};

bool contains(const std::vector<std::string> &lines, const std::string &l) {
  for (const std::string &x : lines) {
    if (x == l) return true;
  }
  return false;
}

bool anystarts(const std::vector<std::string> &lines, const std::string &p) {
  for (const std::string &x : lines) {
    if (x.rfind(p, 0) == 0) return true;
  }
  return false;
}

// A restore context that releases its module and itself at the end.
struct Context {
  cipherbinding *ctx = createbinding();
  ~Context() {
    if (ctx != nullptr && ctx->hmodule != 0) DosFreeModule(ctx->hmodule);
    freebinding(ctx);
  }
};

TEST(MountCipher, DerivesTheHeaderGeometryFromTheBlockSize) {
  struct Case {
    int blocksize, nameblock, infoblock, header;
  };
  const Case cases[] = {
      {1, 260, 24, 284},      {5, 260, 25, 285},      {7, 266, 28, 294},
      {8, 264, 24, 288},      {12, 264, 24, 288},     {16, 272, 32, 304},
      {64, 320, 64, 384},     {260, 260, 260, 520},   {512, 512, 512, 1024},
      {8192, 8192, 8192, 16384}, {16383, 16383, 16383, 32766},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.blocksize);
    Context m;
    ASSERT_NE(m.ctx, nullptr);
    m.ctx->rounds = 4;
    ASSERT_EQ(mountcipher(m.ctx, plugin("testcipher" + std::to_string(c.blocksize)).c_str()), 0);
    EXPECT_EQ(m.ctx->blocksize, c.blocksize);
    EXPECT_EQ(m.ctx->nameblocksize, c.nameblock);
    EXPECT_EQ(m.ctx->infoblocksize, c.infoblock);
    EXPECT_EQ(m.ctx->headersize, c.header);
    EXPECT_EQ(m.ctx->keylen, 16);
    EXPECT_EQ(m.ctx->ctxsize, 32);
    EXPECT_EQ(m.ctx->rounds, 4);  // the driver's field is left alone
    EXPECT_EQ(m.ctx->cipherctx, nullptr);  // loadkey's job
    EXPECT_NE(m.ctx->hmodule, 0u);
    EXPECT_NE(cipherfn.initcrypt, nullptr);
    EXPECT_NE(cipherfn.setkey, nullptr);
    EXPECT_NE(cipherfn.encrypt, nullptr);
    EXPECT_NE(cipherfn.decrypt, nullptr);
  }
}

TEST(MountCipher, RefusesPluginsItCannotWorkWith) {
  struct Case {
    const char *name;
    bool initcryptcalled;
  };
  const Case cases[] = {
      {"noencrypt", false},  // an entry point is missing: initcrypt not called
      {"initfail", true},    // initcrypt returns nonzero
      {"block0", true},      // no block
      {"bigblock", true},    // 16384: the header size overflows 16 bits
      {"negblock", true},    // negative block size
      {"negkeylen", true},   // negative key length
      {"negsize", true},     // negative context size
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    Context m;
    EXPECT_EQ(mountcipher(m.ctx, plugin(c.name).c_str()), 1);
    // The module stays loaded and in the context for the driver to release;
    // the entry table holds nothing that could be called afterwards.
    EXPECT_NE(m.ctx->hmodule, 0u);
    EXPECT_EQ(cipherfn.initcrypt, nullptr);
    EXPECT_EQ(cipherfn.setkey, nullptr);
    EXPECT_EQ(cipherfn.encrypt, nullptr);
    EXPECT_EQ(cipherfn.decrypt, nullptr);
    EXPECT_EQ(contains(log.lines(), "initcrypt"), c.initcryptcalled);
  }
}

TEST(MountCipher, FailsWithoutLoadingForAnEmptyOrUnloadableArgument) {
  testutil::ScratchDir dir;
  testutil::writefile(dir.sub("damaged.dll"), "this is not a shared object\n");
  Context m;
  EXPECT_EQ(mountcipher(m.ctx, ""), 87);
  EXPECT_EQ(mountcipher(m.ctx, dir.sub("missing.dll").c_str()), 1);
  EXPECT_EQ(mountcipher(m.ctx, dir.sub("nodir/missing.dll").c_str()), 1);
  EXPECT_EQ(mountcipher(m.ctx, dir.sub("damaged.dll").c_str()), 1);
  // A path is taken as it is: no extension is added to it.
  EXPECT_EQ(mountcipher(m.ctx, (std::string(VAULT_PLUGIN_DIR) + "/testcipher").c_str()), 1);
  EXPECT_EQ(m.ctx->hmodule, 0u);
}

// loadkey against the mounted keyed test cipher (key length 16).
class LoadKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(m.ctx, nullptr);
    m.ctx->rounds = 3;
    ASSERT_EQ(mountcipher(m.ctx, plugin("testcipher").c_str()), 0);
  }
  std::string keyfile(const std::string &text) {
    std::string path = log.dir("key");
    testutil::writefile(path, text);
    return path;
  }
  CallLog log;
  Context m;
};

TEST_F(LoadKey, HandsTheFirstTwiceKeyLengthCharactersToSetkey) {
  struct Case {
    std::string text;
    int result;
    std::string setkeysaw;
  };
  const std::string k = kKey;
  const Case cases[] = {
      {k + "\n", 0, k},                       // key text with its line end
      {k, 0, k},                              // without one
      {k + "0123456789\n", 0, k},             // longer: the rest is not read
      {"abcd\n", 3, "abcd\\x0a"},             // short: setkey refuses it
      {"0123 567" + k, 3, "0123\\x20567" + k.substr(0, 24)},  // not hex
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    CallLog caselog;
    Context n;
    ASSERT_EQ(mountcipher(n.ctx, plugin("testcipher").c_str()), 0);
    std::string path = caselog.dir("key");
    testutil::writefile(path, c.text);
    EXPECT_EQ(loadkey(n.ctx, path.c_str()), c.result);
    EXPECT_NE(n.ctx->cipherctx, nullptr);
    std::vector<std::string> lines = caselog.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "initcrypt");
    EXPECT_EQ(lines[1], "setkey " + c.setkeysaw);
    // The binding keeps the same characters for the manifest's keys.
    const std::string handed =
        c.text.substr(0, std::min<size_t>(c.text.size(), 2 * n.ctx->keylen));
    ASSERT_NE(n.ctx->keytext, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(n.ctx->keytext), n.ctx->keytextsize),
              handed);
  }
}

TEST_F(LoadKey, RefusesWithoutCallingSetkeyWhenThereIsNoKeyText) {
  const std::string dir = log.dir("adir");
  testutil::makedirs(dir);
  const std::string empty = keyfile("");
  const std::string missing = log.dir("nokey");
  const std::string nodir = log.dir("nodir/key");
  for (const std::string &path : {empty, missing, nodir, dir, std::string()}) {
    SCOPED_TRACE(path);
    Context n;
    ASSERT_EQ(mountcipher(n.ctx, plugin("testcipher").c_str()), 0);
    EXPECT_EQ(loadkey(n.ctx, path.c_str()), 1);
    // The cipher context exists even after a refusal; the context owns it.
    EXPECT_NE(n.ctx->cipherctx, nullptr);
  }
  EXPECT_FALSE(anystarts(log.lines(), "setkey"));
}

// What failed, for the refusal's advice: each way a key file is refused
// is told apart, and a key that was read is none of them.
TEST_F(LoadKey, TellsWhatKindOfFailureRefusedTheKey) {
  const std::string dir = log.dir("adir");
  testutil::makedirs(dir);
  const auto file = [this](const std::string &name, const std::string &text) {
    testutil::writefile(log.dir(name), text);
    return log.dir(name);
  };
  struct Case {
    std::string path;
    int failed;
  };
  const Case cases[] = {
      {"", BIND_NOKEYARG},
      {log.dir("nokey"), BIND_NOKEYFILE},
      {log.dir("nodir/key"), BIND_NOKEYFILE},
      {dir, BIND_KEYDIRECTORY},
      {file("empty", ""), BIND_KEYSHORT},
      {file("short", "abcd\n"), BIND_KEYSHORT},
      {file("whole", std::string(kKey) + "\n"), BIND_DONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Context n;
    ASSERT_EQ(mountcipher(n.ctx, plugin("testcipher").c_str()), 0);
    char *reason = nullptr;
    int failed = -1;
    loadkey(n.ctx, c.path.c_str(), &reason, &failed);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(reason == nullptr, c.failed == BIND_DONE);
    free(reason);
  }
  Context refusing;
  ASSERT_EQ(mountcipher(refusing.ctx, plugin("keyrefuse").c_str()), 0);
  int failed = -1;
  EXPECT_EQ(loadkey(refusing.ctx, keyfile(std::string(kKey) + "\n").c_str(), nullptr, &failed),
            9);
  EXPECT_EQ(failed, BIND_KEYREFUSED);
}

// Key text read once (readkeyfile) and handed over later (setkeytext) is
// keyed as loadkey keys it: setkey gets the same characters, the binding
// keeps them, and the caller's text is left as it was.
TEST_F(LoadKey, KeyReadOnceIsHandedOverAsLoadkeyHandsIt) {
  char *text = nullptr;
  unsigned long got = 0;
  ASSERT_EQ(readkeyfile(keyfile(std::string(kKey) + "tail\n").c_str(), 32, &text, &got), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(got, 32u);
  EXPECT_EQ(std::string(text), kKey);
  Context n;
  ASSERT_EQ(mountcipher(n.ctx, plugin("testcipher").c_str()), 0);
  EXPECT_EQ(setkeytext(n.ctx, text, "k"), 0);
  EXPECT_TRUE(contains(log.lines(), "setkey " + std::string(kKey)));
  EXPECT_EQ(std::string(text), kKey);
  ASSERT_NE(n.ctx->keytext, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(n.ctx->keytext), n.ctx->keytextsize),
            kKey);
  free(text);
  // A short text is refused with loadkey's reason.
  Context s;
  ASSERT_EQ(mountcipher(s.ctx, plugin("testcipher").c_str()), 0);
  char *reason = nullptr;
  int failed = BIND_DONE;
  EXPECT_NE(setkeytext(s.ctx, "abcd\n", "-", &reason, &failed), 0);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(reason), "key file - holds 5 of the 32 characters the cipher needs");
  EXPECT_EQ(failed, BIND_KEYSHORT);
  free(reason);
}

TEST_F(LoadKey, PassesSetkeysOwnRefusalOn) {
  Context n;
  ASSERT_EQ(mountcipher(n.ctx, plugin("keyrefuse").c_str()), 0);
  EXPECT_EQ(loadkey(n.ctx, keyfile(std::string(kKey) + "\n").c_str()), 9);
  EXPECT_TRUE(contains(log.lines(), "setkey " + std::string(kKey)));
}

TEST_F(LoadKey, KeyLengthZeroRefusesEveryKeyWithoutSetkey) {
  Context n;
  ASSERT_EQ(mountcipher(n.ctx, plugin("keylen0").c_str()), 0);
  EXPECT_EQ(n.ctx->keylen, 0);
  EXPECT_EQ(loadkey(n.ctx, keyfile(std::string(kKey) + "\n").c_str()), 1);
  EXPECT_FALSE(anystarts(log.lines(), "setkey"));
}

TEST_F(LoadKey, ReadsTheKeyFromAPipe) {
  const std::string fifo = log.dir("keypipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The writer end is held open before the key is loaded, as a shell's
  // process substitution holds it; its text arrives only later, so the read
  // must wait for it.
  int held = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  const pid_t reader = (pid_t)syscall(SYS_gettid);
  std::thread writer([&] {
    // The text comes once the load waits in its read.
    EXPECT_NE(0, testutil::untilinread(getpid(), reader)) << "the key's read never waited";
    std::string text = std::string(kKey) + "\n";
    ssize_t ignored = write(held, text.data(), text.size());
    (void)ignored;
  });
  int result = loadkey(m.ctx, fifo.c_str());
  writer.join();
  close(held);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(contains(log.lines(), "setkey " + std::string(kKey)));
}

// A FIFO that nobody writes to must not hold the run: it reads as empty.
TEST_F(LoadKey, FifoWithoutWriterIsAnEmptyKey) {
  const std::string fifo = log.dir("deadpipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(loadkey(m.ctx, fifo.c_str()), 1);
  EXPECT_FALSE(anystarts(log.lines(), "setkey"));
}

// The test cipher must make every fault of geometry, key or rounds visible,
// or the restore tests that rely on it prove nothing.
TEST_F(LoadKey, KeyedTestCipherGarblesUnderAnyWrongParameter) {
  ASSERT_EQ(loadkey(m.ctx, keyfile(std::string(kKey) + "\n").c_str()), 0);
  std::vector<unsigned char> plain(64);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + 1);
  std::vector<unsigned char> crypted = plain;
  ASSERT_EQ(cipherfn.encrypt(crypted.data(), m.ctx->cipherctx, 3, 64), 0);
  EXPECT_NE(crypted, plain);

  std::vector<unsigned char> b = crypted;
  ASSERT_EQ(cipherfn.decrypt(b.data(), m.ctx->cipherctx, 3, 64), 0);
  EXPECT_EQ(b, plain);

  // Rounds matter.
  b = crypted;
  ASSERT_EQ(cipherfn.decrypt(b.data(), m.ctx->cipherctx, 2, 64), 0);
  EXPECT_NE(b, plain);

  // A run that starts off a block boundary comes out wrong.
  b = crypted;
  ASSERT_EQ(cipherfn.decrypt(b.data() + 8, m.ctx->cipherctx, 3, 48), 0);
  EXPECT_NE(std::vector<unsigned char>(b.begin() + 8, b.end()),
            std::vector<unsigned char>(plain.begin() + 8, plain.end()));

  // Each block stands alone: the last block deciphered by itself is right.
  b = crypted;
  ASSERT_EQ(cipherfn.decrypt(b.data() + 48, m.ctx->cipherctx, 3, 16), 0);
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 48, b.end()),
            std::vector<unsigned char>(plain.begin() + 48, plain.end()));

  // Lengths off the block size and rounds outside 1 to 10 are refused.
  EXPECT_NE(cipherfn.decrypt(b.data(), m.ctx->cipherctx, 3, 20), 0);
  EXPECT_NE(cipherfn.decrypt(b.data(), m.ctx->cipherctx, 0, 16), 0);
  EXPECT_NE(cipherfn.decrypt(b.data(), m.ctx->cipherctx, 11, 16), 0);

  // Another key, same everything else: wrong plaintext.
  std::vector<unsigned char> other(m.ctx->ctxsize, 0);
  std::string otherkey = "f123456789abcdef0123456789abcdef";
  ASSERT_EQ(cipherfn.setkey(otherkey.data(), other.data()), 0);
  b = crypted;
  ASSERT_EQ(cipherfn.decrypt(b.data(), other.data(), 3, 64), 0);
  EXPECT_NE(b, plain);
}

// The plug-ins that later tests use to inject faults into a restore.
TEST_F(LoadKey, FaultInjectionPluginsFailWhereTheyClaimTo) {
  const std::string k = keyfile(std::string(kKey) + "\n");
  std::vector<unsigned char> plain(272);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);
  {
    // datafail deciphers everything, but only header-sized runs succeed.
    Context n;
    ASSERT_EQ(mountcipher(n.ctx, plugin("datafail").c_str()), 0);
    ASSERT_EQ(loadkey(n.ctx, k.c_str()), 0);
    for (int len : {272, 32, 16, 64, 4096}) {
      SCOPED_TRACE(len);
      std::vector<unsigned char> b(static_cast<size_t>(len));
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i);
      std::vector<unsigned char> orig = b;
      ASSERT_EQ(cipherfn.encrypt(b.data(), n.ctx->cipherctx, 2, len), 0);
      int rc = cipherfn.decrypt(b.data(), n.ctx->cipherctx, 2, len);
      EXPECT_EQ(rc, (len == 272 || len == 32) ? 0 : 11);
      EXPECT_EQ(b, orig);
    }
  }
  {
    Context n;
    ASSERT_EQ(mountcipher(n.ctx, plugin("headerfail").c_str()), 0);
    ASSERT_EQ(loadkey(n.ctx, k.c_str()), 0);
    std::vector<unsigned char> b = plain;
    EXPECT_EQ(cipherfn.decrypt(b.data(), n.ctx->cipherctx, 2, 272), 7);
    EXPECT_EQ(cipherfn.decrypt(b.data(), n.ctx->cipherctx, 2, 32), 7);
  }
  {
    // identity takes any key and changes no byte.
    Context n;
    ASSERT_EQ(mountcipher(n.ctx, plugin("identity").c_str()), 0);
    ASSERT_EQ(loadkey(n.ctx, keyfile("not hex at all").c_str()), 0);
    std::vector<unsigned char> b = plain;
    EXPECT_EQ(cipherfn.encrypt(b.data(), n.ctx->cipherctx, 10, 272), 0);
    EXPECT_EQ(cipherfn.decrypt(b.data(), n.ctx->cipherctx, 1, 272), 0);
    EXPECT_EQ(b, plain);
  }
}

}  // namespace
