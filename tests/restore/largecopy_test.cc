// The large-file copy called directly, held against decryptcopy on the
// same entry: the same output, the same result, the same stamps and the
// same decrypt runs in the same order, for files of many batches (a batch
// is 64 chunks of 4096 bytes), whole or cut short, and when the disk fills.
#include <signal.h>
#include <sys/resource.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/copy.h"
#include "restore/largecopy.h"
#include "tests/support/walkfixture.h"

using entrybuilder::entry;
using testutil::exists;
using testutil::readfile;
using testutil::writefile;

namespace {

const uint64_t K = 4096;
const uint64_t BATCH = 64 * K;

struct copied {
  int result = -1;
  std::vector<int32_t> decrypts;
  std::string output;
  bool made = false;
  long long written = 0;  // the output's last-write time
};

// Copies the entry at path into output with copy through binding, from a
// fresh model cipher log.
copied copythrough(int (*copy)(const cipherbinding *, HFILE, const char *, FILESTATUS3 *),
                   const cipherbinding *binding, int blocksize, const std::string &path,
                   const std::string &output, FILESTATUS3 status) {
  copied c;
  modelcipher::reset(blocksize);
  HFILE h = openentry(path);
  c.result = copy(binding, h, output.c_str(), &status);
  DosClose(h);
  c.decrypts = modelcipher::decryptlog();
  c.made = exists(output);
  if (c.made) {
    c.output = readfile(output);
    c.written = (long long)statof(output).st_mtime;
  }
  return c;
}

copied copywith(int (*copy)(const cipherbinding *, HFILE, const char *, FILESTATUS3 *),
                walkfixture &f, int blocksize, const std::string &path,
                const std::string &output, FILESTATUS3 status) {
  return copythrough(copy, &f.ctx, blocksize, path, output, status);
}

// The fixture's binding as one of a plug-in of contract version 2, with
// spare contexts keyed for helpers; released with freebinding.
cipherbinding *withspares(const walkfixture &f, int spares) {
  cipherbinding *b = createbinding();
  if (b == nullptr) return nullptr;
  *b = f.ctx;
  b->cipherctx = static_cast<unsigned char *>(calloc(1, 1));
  b->keytext = static_cast<unsigned char *>(malloc(1));
  if (b->keytext != nullptr) b->keytext[0] = 'k';
  b->keytextsize = 1;
  b->contract = 2;
  b->spares = nullptr;
  EXPECT_EQ(keyspares(b, spares), spares);
  return b;
}

// A file-size limit for the process (the writing thread's writes fail
// beyond it as on a full disk), lifted when it goes out of scope.
struct sizelimit {
  struct rlimit saved;
  void (*oldhandler)(int);
  explicit sizelimit(rlim_t limit) {
    EXPECT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = limit;
    oldhandler = signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  }
  ~sizelimit() {
    EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, oldhandler);
  }
};

}  // namespace

// Block sizes that divide the chunk and ones that make neighbouring chunks
// share a block; files of one batch (copied by decryptcopy itself), of
// whole batches and between them; data areas cut short at a batch
// boundary, inside a later batch, and inside a last block.
TEST(ParallelRestoreLargeCopy, MatchesDecryptCopy) {
  struct {
    int b;
    uint64_t total;
    long long kept;  // data area bytes kept; -1 all
  } cases[] = {
      {16, BATCH, -1},          {16, BATCH + 1, -1},
      {16, 3 * BATCH + 5, -1},  {12, 2 * BATCH + 7 * K + 3, -1},
      {1, 5 * BATCH, -1},       {8192, 4 * BATCH + 100, -1},
      {7, 6 * BATCH - 1, -1},   {16, 4 * BATCH, 2 * BATCH},
      {12, 5 * BATCH, 3 * BATCH + 1000}, {7, 3 * BATCH, 3 * BATCH - 3},
      {16, 9 * BATCH, BATCH / 2}, {4096, 3 * BATCH, 0},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE("block size " + std::to_string(t.b) + ", " + std::to_string(t.total) +
                 " bytes, kept " + std::to_string(t.kept));
    walkfixture f(t.b);
    std::string plain = entrybuilder::pattern((size_t)t.total, (unsigned)t.b + 3);
    entry e = entrybuilder::file("f", plain);
    e.stored = t.kept;
    std::string path = f.put(".e", e);

    copied serial = copywith(decryptcopy, f, t.b, path, f.decoded + "/serial", e.status);
    copied large = copywith(decryptcopylarge, f, t.b, path, f.decoded + "/large", e.status);
    EXPECT_EQ(t.kept < 0 ? COPY_DONE : COPY_READFAILED, serial.result);
    EXPECT_EQ(serial.result, large.result);
    EXPECT_EQ(serial.decrypts, large.decrypts);
    EXPECT_EQ(serial.output.size(), large.output.size());
    EXPECT_TRUE(serial.output == large.output) << "contents differ";
    EXPECT_EQ(serial.written, large.written);
    if (t.kept < 0) {
      EXPECT_TRUE(plain == large.output) << "not the plain file";
      EXPECT_EQ(entrybuilder::localseconds(entrybuilder::written), large.written);
    }
  }
}

// The disk fills in a later batch: the same bytes stay, the same failure
// is reported, no stamps are applied; the large copy may have deciphered
// up to three batches more, never fewer and never others.
TEST(ParallelRestoreLargeCopy, FullDiskLeavesNothingAsDecryptCopyDoes) {
  for (int b : {16, 12}) {
    for (uint64_t limit : {2 * BATCH + 1000, 5 * BATCH}) {
      SCOPED_TRACE("block size " + std::to_string(b) + ", limit " + std::to_string(limit));
      walkfixture f(b);
      std::string plain = entrybuilder::pattern((size_t)(8 * BATCH + 17), 5);
      entry e = entrybuilder::file("f", plain);
      std::string path = f.put(".e", e);
      copied serial;
      copied large;
      {
        sizelimit full((rlim_t)limit);
        serial = copywith(decryptcopy, f, b, path, f.decoded + "/serial", e.status);
        large = copywith(decryptcopylarge, f, b, path, f.decoded + "/large", e.status);
      }
      EXPECT_EQ(COPY_WRITEFAILED, serial.result);
      EXPECT_EQ(COPY_WRITEFAILED, large.result);
      // Neither leaves anything of the file that did not fit.
      EXPECT_FALSE(serial.made);
      EXPECT_FALSE(large.made);
      EXPECT_EQ(std::vector<std::string>{}, testutil::listdir(f.decoded));
      ASSERT_GE(large.decrypts.size(), serial.decrypts.size());
      EXPECT_LE(large.decrypts.size(), serial.decrypts.size() + 3 * 64);
      EXPECT_TRUE(std::equal(serial.decrypts.begin(), serial.decrypts.end(),
                             large.decrypts.begin()))
          << "other decrypt runs";
    }
  }
}

// An output that is there already is left as it is, and nothing is
// deciphered for it.
TEST(ParallelRestoreLargeCopy, ExistingOutputIsLeftAlone) {
  walkfixture f(16);
  entry e = entrybuilder::file("f", entrybuilder::pattern((size_t)(3 * BATCH), 2));
  std::string path = f.put(".e", e);
  std::string output = f.decoded + "/out";
  writefile(output, "mine");
  copied large = copywith(decryptcopylarge, f, 16, path, output, e.status);
  EXPECT_EQ(COPY_CREATEFAILED, large.result);
  EXPECT_EQ("mine", readfile(output));
  EXPECT_TRUE(large.decrypts.empty());
}

// With spare contexts the batches are deciphered on helper threads too:
// the file, the result and the stamps are decryptcopy's, the decrypt runs
// the same ones (in another order), and every spare is given back.
TEST(ParallelRestoreLargeCopy, HelpersGiveDecryptCopysFile) {
  struct {
    int b;
    uint64_t total;
    long long kept;  // data area bytes kept; -1 all
  } cases[] = {
      {16, 9 * BATCH + 5, -1},          {12, 7 * BATCH + 7 * K + 3, -1},
      {7, 6 * BATCH - 1, -1},           {1, 5 * BATCH, -1},
      {16, 8 * BATCH, 3 * BATCH},       {12, 9 * BATCH, 5 * BATCH + 1000},
      {8192, 4 * BATCH + 100, -1},      {16, 3 * BATCH, BATCH / 2},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE("block size " + std::to_string(t.b) + ", " + std::to_string(t.total) +
                 " bytes, kept " + std::to_string(t.kept));
    walkfixture f(t.b);
    std::string plain = entrybuilder::pattern((size_t)t.total, (unsigned)t.b + 5);
    entry e = entrybuilder::file("f", plain);
    e.stored = t.kept;
    std::string path = f.put(".e", e);
    cipherbinding *b = withspares(f, 7);
    ASSERT_NE(b, nullptr);
    copied serial = copywith(decryptcopy, f, t.b, path, f.decoded + "/serial", e.status);
    copied large = copythrough(decryptcopylarge, b, t.b, path, f.decoded + "/large", e.status);
    EXPECT_EQ(t.kept < 0 ? COPY_DONE : COPY_READFAILED, serial.result);
    EXPECT_EQ(serial.result, large.result);
    std::vector<int32_t> one = serial.decrypts, many = large.decrypts;
    std::sort(one.begin(), one.end());
    std::sort(many.begin(), many.end());
    EXPECT_EQ(one, many);
    EXPECT_EQ(serial.made, large.made);
    EXPECT_TRUE(serial.output == large.output) << "contents differ";
    EXPECT_EQ(serial.written, large.written);
    if (t.kept < 0) {
      EXPECT_TRUE(plain == large.output) << "not the plain file";
    }
    std::vector<unsigned char *> back;
    for (unsigned char *c; (c = takespare(b)) != nullptr;) back.push_back(c);
    EXPECT_EQ(back.size(), 7u);
    for (unsigned char *c : back) givespare(b, c);
    freebinding(b);
  }
}

// The disk fills in a later batch while helpers decipher: nothing of the
// file stays and the failure is decryptcopy's; the helpers may have
// deciphered up to a batch each beyond the buffers in flight, never fewer
// runs than the serial copy.
TEST(ParallelRestoreLargeCopy, HelpersStopAtAFullDiskAsDecryptCopyDoes) {
  for (int b : {16, 12}) {
    SCOPED_TRACE("block size " + std::to_string(b));
    walkfixture f(b);
    std::string plain = entrybuilder::pattern((size_t)(12 * BATCH + 17), 9);
    entry e = entrybuilder::file("f", plain);
    std::string path = f.put(".e", e);
    cipherbinding *binding = withspares(f, 7);
    ASSERT_NE(binding, nullptr);
    copied serial;
    copied large;
    {
      sizelimit full((rlim_t)(3 * BATCH + 1000));
      serial = copywith(decryptcopy, f, b, path, f.decoded + "/serial", e.status);
      large = copythrough(decryptcopylarge, binding, b, path, f.decoded + "/large", e.status);
    }
    EXPECT_EQ(COPY_WRITEFAILED, serial.result);
    EXPECT_EQ(COPY_WRITEFAILED, large.result);
    EXPECT_FALSE(large.made);
    EXPECT_EQ(std::vector<std::string>{}, testutil::listdir(f.decoded));
    EXPECT_GE(large.decrypts.size(), serial.decrypts.size());
    EXPECT_LE(large.decrypts.size(), serial.decrypts.size() + (4 + 7 + 7) * 64);
    freebinding(binding);
  }
}
