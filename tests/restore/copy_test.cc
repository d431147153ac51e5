// The ranged read and the decrypting copy, driven in-process with the model
// cipher; files of many chunks are held against a chunk-by-chunk model of
// the copy: each chunk read on its own, deciphered by one decrypt call over
// the whole blocks that were read, and written before the next one.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/copy.h"
#include "tests/support/blocksizes.h"
#include "tests/support/walkfixture.h"

using entrybuilder::entry;
using testutil::readfile;
using testutil::writefile;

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

    modelcipher::reset(t.b);
    FILESTATUS3 status = e.status;
    EXPECT_EQ(want.result, copyentry(&f.ctx, path, f.output, &status));
    EXPECT_EQ(want.decrypts, modelcipher::decryptlog());
    // A copy cut short leaves nothing under the name; a whole one is the
    // plain file.
    if (want.result != COPY_DONE) {
      EXPECT_FALSE(testutil::exists(f.output));
      EXPECT_EQ(std::vector<std::string>{}, testutil::listdir(f.decoded));
      continue;
    }
    std::string got = readfile(f.output);
    EXPECT_EQ(want.output.size(), got.size());
    EXPECT_TRUE(want.output == got) << "contents differ";
    EXPECT_TRUE(plain == got) << "not the plain file";
  }
}

// The file system takes only part of a later batch: the copy fails and
// nothing of it stays.
TEST(DecryptCopyBatches, ShortWriteInALaterBatchLeavesNothing) {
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
    EXPECT_EQ(std::vector<std::string>{}, testutil::listdir(f.decoded));
  }
}

}  // namespace

// ------------------------------------------------ ranged read and whole copy

// Block size 12 does not divide 4096: the block that straddles 4096 is read
// and deciphered by both chunks.
TEST(ReadData, StraddlingBlockIsReadTwice) {
  walkfixture f(12);
  std::string plain = entrybuilder::pattern(5000, 1);
  std::string path = f.put(".e", entrybuilder::file("f", plain));
  HFILE h = openentry(path);
  std::string got(4096, '\0');
  ULONG count = 0;

  modelcipher::reset(12);
  EXPECT_EQ(0, readdata(h, &got[0], 0, 4096, &f.ctx, &count));
  EXPECT_EQ(4096u, count);
  EXPECT_EQ(plain.substr(0, 4096), got);
  EXPECT_EQ(0, readdata(h, &got[0], 4096, 904, &f.ctx, &count));
  EXPECT_EQ(904u, count);
  EXPECT_EQ(plain.substr(4096), got.substr(0, 904));
  EXPECT_EQ((std::vector<int32_t>{4104, 912}), modelcipher::decryptlog());

  // Past the end of the data area: nothing to hand back.
  EXPECT_EQ(0, readdata(h, &got[0], 6000, 10, &f.ctx, &count));
  EXPECT_EQ(0u, count);
  DosClose(h);
}

// Offsets into the data area are 64-bit: a range around 4 GiB in a sparse
// entry.
TEST(ReadData, ReachesBeyondFourGiB) {
  walkfixture f(16);
  std::string plain = entrybuilder::pattern(64, 2);
  std::string block = plain;
  modelcipher::encrypt(&block[0], f.ctx.cipherctx, f.ctx.rounds, (int32_t)block.size());
  const uint64_t at = 0xFFFFFFE0u;  // data offset of the 64 bytes
  std::string path = f.crypted + "/.big";
  FILE *out = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(0, fseeko(out, (off_t)(f.ctx.headersize + at), SEEK_SET));
  ASSERT_EQ(block.size(), fwrite(block.data(), 1, block.size(), out));
  ASSERT_EQ(0, fclose(out));

  HFILE h = openentry(path);
  char got[40];
  ULONG count = 0;
  modelcipher::reset(16);
  EXPECT_EQ(0, readdata(h, got, at + 20, sizeof got, &f.ctx, &count));
  EXPECT_EQ(sizeof got, count);
  EXPECT_EQ(plain.substr(20, sizeof got), std::string(got, sizeof got));
  EXPECT_EQ((std::vector<int32_t>{48}), modelcipher::decryptlog());
  DosClose(h);
}

namespace {

struct copyfixture : walkfixture {
  std::string output = decoded + "/out";
  explicit copyfixture(int blocksize) : walkfixture(blocksize) {}
  int copy(const std::string &entrypath, FILESTATUS3 status) {
    return copyentry(&ctx, entrypath, output, &status);
  }
};

}  // namespace

TEST(DecryptCopy, RestoresContentsAndStampsForSizesAndBlockSizes) {
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8193, 12289};
  for (int b : testblocksizes) {
    for (size_t n : sizes) {
      SCOPED_TRACE("block size " + std::to_string(b) + ", " + std::to_string(n) + " bytes");
      copyfixture f(b);
      std::string plain = entrybuilder::pattern(n, (unsigned)(b + n));
      entry e = entrybuilder::file("f", plain);
      std::string path = f.put(".e", e);
      modelcipher::reset(b);
      ASSERT_EQ(COPY_DONE, f.copy(path, e.status));
      // Stamps first: reading the file may move its access time.
      struct stat st = statof(f.output);
      EXPECT_EQ(entrybuilder::localseconds(entrybuilder::written), (long long)st.st_mtime);
      EXPECT_EQ(entrybuilder::localseconds(entrybuilder::accessed), (long long)st.st_atime);
      EXPECT_EQ(plain, readfile(f.output));
      // One decrypt run a chunk, each of whole blocks covering the chunk.
      size_t chunks = (n + 4095) / 4096;
      ASSERT_EQ(chunks, modelcipher::decryptlog().size());
      for (size_t c = 0; c < chunks; c++) {
        size_t first = c * 4096 / b * b;
        size_t end = ((std::min(n, c * 4096 + 4096)) + b - 1) / b * b;
        EXPECT_EQ((int32_t)(end - first), modelcipher::decryptlog()[c]) << "chunk " << c;
      }
    }
  }
}

TEST(DecryptCopy, EmptyFileNeedsNoDataArea) {
  copyfixture f(16);
  entry e = entrybuilder::file("f", "");
  std::string path = f.put(".e", e);
  writefile(path, readfile(path) + std::string(100, 'z'));  // never read
  EXPECT_EQ(COPY_DONE, f.copy(path, e.status));
  EXPECT_EQ("", readfile(f.output));
  EXPECT_TRUE(modelcipher::decryptlog().empty());
}

TEST(DecryptCopy, IncompleteLastBlockIsWrittenAsStored) {
  copyfixture f(16);
  std::string plain = entrybuilder::pattern(5000, 3);
  entry e = entrybuilder::file("f", plain);
  e.stored = 5003;  // the last block, data bytes 4992..5007, is cut short
  std::string path = f.put(".e", e);
  std::string stored = readfile(path).substr((size_t)f.ctx.headersize);
  ASSERT_EQ(5003u, stored.size());
  EXPECT_EQ(COPY_DONE, f.copy(path, e.status));
  // Only the whole blocks that were read are deciphered.
  EXPECT_EQ((std::vector<int32_t>{4096, 896}), modelcipher::decryptlog());
  std::string got = readfile(f.output);
  ASSERT_EQ(5000u, got.size());
  EXPECT_EQ(plain.substr(0, 4992), got.substr(0, 4992));
  EXPECT_EQ(stored.substr(4992, 8), got.substr(4992));
}

TEST(DecryptCopy, DataAreaEndingEarlyLeavesNothing) {
  copyfixture f(16);
  std::string plain = entrybuilder::pattern(9000, 4);
  entry e = entrybuilder::file("f", plain);
  e.stored = 8999;  // byte cbFile - 1 is missing
  std::string path = f.put(".e", e);
  EXPECT_EQ(COPY_READFAILED, f.copy(path, e.status));
  // Nothing of a file cut short stays, neither under its name nor under
  // another one.
  EXPECT_EQ(std::vector<std::string>{}, testutil::listdir(f.decoded));
}

TEST(DecryptCopy, FailedDataRunDoesNotStopTheCopy) {
  copyfixture f(8);
  std::string plain = entrybuilder::pattern(5000, 5);
  entry e = entrybuilder::file("f", plain);
  std::string path = f.put(".e", e);
  modelcipher::failcall(0, 3);
  EXPECT_EQ(COPY_DONE, f.copy(path, e.status));
  EXPECT_EQ(plain, readfile(f.output));
}

TEST(DecryptCopy, ExistingOutputIsLeftAlone) {
  copyfixture f(16);
  entry e = entrybuilder::file("f", "new contents");
  std::string path = f.put(".e", e);
  writefile(f.output, "old");
  settimes(f.output, 1000000000);
  EXPECT_EQ(COPY_CREATEFAILED, f.copy(path, e.status));
  EXPECT_EQ("old", readfile(f.output));
  EXPECT_EQ(1000000000, (long long)statof(f.output).st_mtime);

  // A missing parent directory is told apart, for the walk to make it.
  FILESTATUS3 status = e.status;
  std::string deeper = f.decoded + "/missing/out";
  EXPECT_EQ(COPY_NOPARENT, copyentry(&f.ctx, path, deeper, &status));
  EXPECT_FALSE(testutil::exists(f.decoded + "/missing"));
}

// An output path that meets a symbolic link below the decoded data
// directory makes nothing, neither where the link points nor beside it.
TEST(DecryptCopy, OutputThroughALinkCreatesNothing) {
  copyfixture f(16);
  testutil::ScratchDir outside;
  entry e = entrybuilder::file("f", "abc");
  std::string path = f.put(".e", e);
  ASSERT_EQ(0, symlink(outside.path().c_str(), (f.decoded + "/link").c_str()));
  ASSERT_EQ(0, symlink(outside.sub("target").c_str(), (f.decoded + "/out").c_str()));
  FILESTATUS3 status = e.status;
  EXPECT_EQ(COPY_UNSAFEPATH, copyentry(&f.ctx, path, f.decoded + "/link/new", &status));
  EXPECT_EQ(COPY_UNSAFEPATH, f.copy(path, e.status));
  EXPECT_TRUE(testutil::listtree(outside.path()).empty());
}

// The entry is only read, so one without write permission restores.
TEST(DecryptCopy, ReadOnlyEntryRestores) {
  copyfixture f(16);
  std::string plain = entrybuilder::pattern(300, 6);
  entry e = entrybuilder::file("f", plain);
  std::string path = f.put(".e", e);
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  EXPECT_EQ(COPY_DONE, f.copy(path, e.status));
  EXPECT_EQ(plain, readfile(f.output));
}

TEST(DecryptCopy, ReadOnlyAttributeLeavesNoWriteBits) {
  copyfixture f(5);
  std::string plain = entrybuilder::pattern(4500, 7);
  entry e = entrybuilder::file("f", plain, FILE_READONLY | FILE_ARCHIVED);
  std::string path = f.put(".e", e);
  EXPECT_EQ(COPY_DONE, f.copy(path, e.status));
  EXPECT_EQ(plain, readfile(f.output));
  EXPECT_EQ(0u, statof(f.output).st_mode & 0222);
}

TEST(DecryptCopy, ShortWriteIsReported) {
  copyfixture f(16);
  std::string plain = entrybuilder::pattern(10000, 8);
  entry e = entrybuilder::file("f", plain);
  std::string path = f.put(".e", e);

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 5000;
  void (*oldhandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  int rc = f.copy(path, e.status);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  signal(SIGXFSZ, oldhandler);

  EXPECT_EQ(COPY_WRITEFAILED, rc);
  EXPECT_EQ(std::vector<std::string>{}, testutil::listdir(f.decoded));
}

TEST(DecryptCopy, RefusedStampsAreReported) {
  copyfixture f(16);
  std::string plain = entrybuilder::pattern(100, 9);
  entry e = entrybuilder::file("f", plain);
  e.status.fdateLastWrite.month = 13;
  std::string path = f.put(".e", e);
  EXPECT_EQ(COPY_INFOFAILED, f.copy(path, e.status));
  EXPECT_EQ(plain, readfile(f.output));
}
