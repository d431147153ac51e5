// The decrypting copy of files of many chunks, held against a chunk-by-chunk
// model of it: each chunk read on its own, deciphered by one decrypt call
// over the whole blocks that were read, and written before the next one.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/copy.h"
#include "tests/walk/walkfixture.h"

using entrybuilder::entry;
using testutil::readfile;

namespace {

struct modelcopy {
  int result = COPY_DONE;
  std::vector<int32_t> decrypts;  // length of each decrypt call
  std::string output;
};

// What the copy leaves for a file of total bytes whose data area holds only
// its first kept bytes (stored, enciphered): a byte whose block was read
// whole comes out deciphered, one of an incomplete block as stored.
modelcopy model(const std::string &plain, const std::string &stored, uint64_t total,
                uint64_t b) {
  modelcopy m;
  const uint64_t kept = stored.size();
  for (uint64_t p = 0; p < total; p += 4096) {
    uint64_t c = std::min<uint64_t>(4096, total - p);
    uint64_t s = p / b * b;
    uint64_t e = (p + c + b - 1) / b * b;
    uint64_t read = kept > s ? std::min(kept - s, e - s) : 0;
    m.decrypts.push_back((int32_t)(read / b * b));
    uint64_t placed = read > p - s ? std::min(read - (p - s), c) : 0;
    if (placed != c) {
      m.result = COPY_READFAILED;
      break;
    }
    for (uint64_t x = p; x < p + c; x++) {
      bool whole = x / b * b + b <= s + read;
      m.output += whole ? plain[x] : stored[x];
    }
  }
  return m;
}

struct batchfixture : walkfixture {
  std::string output = decoded + "/out";
  explicit batchfixture(int blocksize) : walkfixture(blocksize) {}
};

// Sizes around and past one batch of reads, block sizes that divide the
// chunk and ones that make neighbouring chunks share a block, and data areas
// cut short at a batch boundary, inside a later batch, and inside a block
// that a chunk still completes with.
TEST(DecryptCopyBatches, LongFilesMatchTheChunkByChunkCopy) {
  const uint64_t K = 4096;
  struct {
    int b;
    uint64_t total;
    long long kept;  // data area bytes kept; -1 all
  } cases[] = {
      {16, 32 * K, -1},           {16, 32 * K + 1, -1},
      {1, 33 * K, -1},            {12, 70 * K + 123, -1},
      {5, 64 * K, -1},            {8192, 40 * K + 5, -1},
      {4096, 65 * K - 1, -1},     {16, 40 * K, 32 * K},
      {16, 50 * K, 40 * K + 100}, {7, 40 * K, 40 * K - 3},
      {12, 50 * K, 34 * K + 2},   {8192, 64 * K, 63 * K},
      {12, 40 * K, 32 * K},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE("block size " + std::to_string(t.b) + ", " + std::to_string(t.total) +
                 " bytes, kept " + std::to_string(t.kept));
    batchfixture f(t.b);
    std::string plain = entrybuilder::pattern((size_t)t.total, (unsigned)t.b);
    entry e = entrybuilder::file("f", plain);
    e.stored = t.kept;
    std::string path = f.put(".e", e);
    std::string stored = readfile(path).substr((size_t)f.ctx.headersize);
    modelcopy want = model(plain, stored, t.total, (uint64_t)t.b);

    testcipher::reset(t.b);
    FILESTATUS3 status = e.status;
    EXPECT_EQ(want.result, copyentry(&f.ctx, path, f.output, &status));
    EXPECT_EQ(want.decrypts, testcipher::decryptlog());
    std::string got = readfile(f.output);
    EXPECT_EQ(want.output.size(), got.size());
    EXPECT_TRUE(want.output == got) << "contents differ";
    if (t.kept < 0) {
      EXPECT_TRUE(plain == got) << "not the plain file";
    }
  }
}

// The file system takes only part of a later batch: what it took stays,
// exactly the first bytes of the file.
TEST(DecryptCopyBatches, ShortWriteInALaterBatchKeepsWhatFit) {
  for (int b : {16, 12}) {
    SCOPED_TRACE("block size " + std::to_string(b));
    batchfixture f(b);
    std::string plain = entrybuilder::pattern(50 * 4096, 11);
    entry e = entrybuilder::file("f", plain);
    std::string path = f.put(".e", e);
    const rlim_t limit = 40 * 4096 + 1000;

    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = limit;
    void (*oldhandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    FILESTATUS3 status = e.status;
    int rc = copyentry(&f.ctx, path, f.output, &status);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    signal(SIGXFSZ, oldhandler);

    EXPECT_EQ(COPY_WRITEFAILED, rc);
    std::string got = readfile(f.output);
    EXPECT_EQ((size_t)limit, got.size());
    EXPECT_TRUE(plain.substr(0, (size_t)limit) == got) << "contents differ";
    // The recorded dates are not applied to a partial file.
    EXPECT_NE(entrybuilder::localseconds(entrybuilder::written),
              (long long)statof(f.output).st_mtime);
  }
}

}  // namespace
