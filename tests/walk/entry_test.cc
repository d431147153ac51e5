// The header reader, the status copy, the ranged read and the decrypting
// copy, driven in-process with the test cipher.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/copy.h"
#include "restore/entry.h"
#include "tests/walk/walkfixture.h"

using entrybuilder::entry;
using testutil::readfile;
using testutil::writefile;

namespace {

HFILE openentry(const std::string &path) {
  HFILE h = 0;
  ULONG action = 0;
  EXPECT_EQ(NO_ERROR,
            DosOpen(path.c_str(), &h, &action, 0, 0,
                    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                    OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, NULL))
      << path;
  return h;
}

struct headerresult {
  int rc;
  std::string name;  // all 261 bytes of the caller's buffer
  FILESTATUS3 status;
};

// readheader into buffers pre-filled with 0xEE, so that untouched outputs
// show.
headerresult readat(const std::string &path, const restorecontext &ctx) {
  headerresult r;
  char name[NAMEBUFSIZE];
  memset(name, 0xEE, sizeof name);
  memset(&r.status, 0xEE, sizeof r.status);
  HFILE h = openentry(path);
  r.rc = readheader(h, name, &r.status, &ctx);
  DosClose(h);
  r.name.assign(name, sizeof name);
  return r;
}

bool untouched(const headerresult &r) {
  FILESTATUS3 fill;
  memset(&fill, 0xEE, sizeof fill);
  return r.name == std::string(NAMEBUFSIZE, '\xEE') &&
         memcmp(&fill, &r.status, sizeof fill) == 0;
}

const int blocksizes[] = {1, 5, 7, 8, 12, 16, 64, 260, 512, 8192};

}  // namespace

// Geometry of the test context for every block size, and a header that is
// exactly H bytes long read back whole, with the name field zero-filled; one
// byte less and nothing is handed back.
TEST(ReadHeader, ReadsBothBlocksForEveryBlockSize) {
  struct { int b, n, i; } geometry[] = {
      {1, 260, 24},   {5, 260, 25},    {7, 266, 28},      {8, 264, 24},
      {12, 264, 24},  {16, 272, 32},   {64, 320, 64},     {260, 260, 260},
      {512, 512, 512}, {8192, 8192, 8192},
  };
  std::string longname = std::string(200, 'd') + "\\" + std::string(58, 'f');
  ASSERT_EQ(259u, longname.size());
  for (auto g : geometry) {
    SCOPED_TRACE("block size " + std::to_string(g.b));
    walkfixture f(g.b);
    ASSERT_EQ(g.n, f.ctx.nameblocksize);
    ASSERT_EQ(g.i, f.ctx.infoblocksize);
    for (const std::string &name : {std::string("a\\b.txt"), longname}) {
      entry e = entrybuilder::file(name, "");
      e.status.attrFile = 0x12340021;  // the high 16 bits are not looked at
      std::string path = f.put(".e", e);
      ASSERT_EQ((size_t)(g.n + g.i), readfile(path).size());

      testcipher::reset(g.b);
      headerresult r = readat(path, f.ctx);
      ASSERT_EQ(0, r.rc);
      EXPECT_EQ(name + std::string(260 - name.size(), '\0') + "\xEE", r.name);
      EXPECT_EQ(0, memcmp(&e.status, &r.status, sizeof r.status));
      EXPECT_EQ((std::vector<int32_t>{g.n, g.i}), testcipher::decryptlog());

      std::string bytes = readfile(path);
      writefile(path, bytes.substr(0, bytes.size() - 1));
      testcipher::reset(g.b);
      r = readat(path, f.ctx);
      EXPECT_EQ(1, r.rc);
      EXPECT_TRUE(untouched(r));
      EXPECT_TRUE(testcipher::decryptlog().empty());
    }
  }
}

TEST(ReadHeader, NameFieldWithoutTerminatorIsRefused) {
  walkfixture f(16);
  std::string path = f.put(".e", entrybuilder::file(std::string(260, 'n'), "x"));
  headerresult r = readat(path, f.ctx);
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(untouched(r));
}

TEST(ReadHeader, DecryptFailureIsHandedOn) {
  walkfixture f(8);
  std::string path = f.put(".e", entrybuilder::file("name", "abc"));

  testcipher::failcall(0, 7);  // the name block
  headerresult r = readat(path, f.ctx);
  EXPECT_EQ(7, r.rc);
  EXPECT_TRUE(untouched(r));
  EXPECT_EQ((std::vector<int32_t>{264}), testcipher::decryptlog());

  testcipher::reset(8);
  testcipher::failcall(1, 9);  // the info block
  r = readat(path, f.ctx);
  EXPECT_EQ(9, r.rc);
  EXPECT_TRUE(untouched(r));
}

TEST(CopyStatus, DropsAttributeBitsAboveFifteen) {
  FILESTATUS3 source = entrybuilder::makestatus(
      0xFFFF0000u | FILE_DIRECTORY | FILE_READONLY, 0xFEDCBA98u,
      entrybuilder::created, entrybuilder::accessed, entrybuilder::written);
  source.cbFileAlloc = 0x89ABCDEFu;
  FILESTATUS3 copy;
  memset(&copy, 0xEE, sizeof copy);
  copystatus(&source, &copy);
  EXPECT_EQ((ULONG)(FILE_DIRECTORY | FILE_READONLY), copy.attrFile);
  EXPECT_EQ(0, memcmp(&source, &copy, 20));  // stamps, cbFile, cbFileAlloc

  source.attrFile = 0xABCDFFFFu;
  copystatus(&source, &copy);
  EXPECT_EQ(0xFFFFu, copy.attrFile);
}

// Block size 12 does not divide 4096: the block that straddles 4096 is read
// and deciphered by both chunks.
TEST(ReadData, StraddlingBlockIsReadTwice) {
  walkfixture f(12);
  std::string plain = entrybuilder::pattern(5000, 1);
  std::string path = f.put(".e", entrybuilder::file("f", plain));
  HFILE h = openentry(path);
  std::string got(4096, '\0');
  ULONG count = 0;

  testcipher::reset(12);
  EXPECT_EQ(0, readdata(h, &got[0], 0, 4096, &f.ctx, &count));
  EXPECT_EQ(4096u, count);
  EXPECT_EQ(plain.substr(0, 4096), got);
  EXPECT_EQ(0, readdata(h, &got[0], 4096, 904, &f.ctx, &count));
  EXPECT_EQ(904u, count);
  EXPECT_EQ(plain.substr(4096), got.substr(0, 904));
  EXPECT_EQ((std::vector<int32_t>{4104, 912}), testcipher::decryptlog());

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
  testcipher::encrypt(&block[0], f.ctx.cipherctx, f.ctx.rounds, (int32_t)block.size());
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
  testcipher::reset(16);
  EXPECT_EQ(0, readdata(h, got, at + 20, sizeof got, &f.ctx, &count));
  EXPECT_EQ(sizeof got, count);
  EXPECT_EQ(plain.substr(20, sizeof got), std::string(got, sizeof got));
  EXPECT_EQ((std::vector<int32_t>{48}), testcipher::decryptlog());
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
  for (int b : blocksizes) {
    for (size_t n : sizes) {
      SCOPED_TRACE("block size " + std::to_string(b) + ", " + std::to_string(n) + " bytes");
      copyfixture f(b);
      std::string plain = entrybuilder::pattern(n, (unsigned)(b + n));
      entry e = entrybuilder::file("f", plain);
      std::string path = f.put(".e", e);
      testcipher::reset(b);
      ASSERT_EQ(COPY_DONE, f.copy(path, e.status));
      // Stamps first: reading the file may move its access time.
      struct stat st = statof(f.output);
      EXPECT_EQ(entrybuilder::localseconds(entrybuilder::written), (long long)st.st_mtime);
      EXPECT_EQ(entrybuilder::localseconds(entrybuilder::accessed), (long long)st.st_atime);
      EXPECT_EQ(plain, readfile(f.output));
      // One decrypt run a chunk, each of whole blocks covering the chunk.
      size_t chunks = (n + 4095) / 4096;
      ASSERT_EQ(chunks, testcipher::decryptlog().size());
      for (size_t c = 0; c < chunks; c++) {
        size_t first = c * 4096 / b * b;
        size_t end = ((std::min(n, c * 4096 + 4096)) + b - 1) / b * b;
        EXPECT_EQ((int32_t)(end - first), testcipher::decryptlog()[c]) << "chunk " << c;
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
  EXPECT_TRUE(testcipher::decryptlog().empty());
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
  EXPECT_EQ((std::vector<int32_t>{4096, 896}), testcipher::decryptlog());
  std::string got = readfile(f.output);
  ASSERT_EQ(5000u, got.size());
  EXPECT_EQ(plain.substr(0, 4992), got.substr(0, 4992));
  EXPECT_EQ(stored.substr(4992, 8), got.substr(4992));
}

TEST(DecryptCopy, DataAreaEndingEarlyKeepsWholeChunks) {
  copyfixture f(16);
  std::string plain = entrybuilder::pattern(9000, 4);
  entry e = entrybuilder::file("f", plain);
  e.stored = 8999;  // byte cbFile - 1 is missing
  std::string path = f.put(".e", e);
  EXPECT_EQ(COPY_READFAILED, f.copy(path, e.status));
  EXPECT_EQ(plain.substr(0, 8192), readfile(f.output));
}

TEST(DecryptCopy, FailedDataRunDoesNotStopTheCopy) {
  copyfixture f(8);
  std::string plain = entrybuilder::pattern(5000, 5);
  entry e = entrybuilder::file("f", plain);
  std::string path = f.put(".e", e);
  testcipher::failcall(0, 3);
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

// What a wrong key or a file that is no entry deciphers to is passed over:
// a name with a control character, or attribute bits nothing records.
TEST(ReadHeader, ImplausibleHeadersAreNoEntries) {
  struct {
    std::string name;
    ULONG attr;
    int rc;
  } cases[] = {
      {"plain.txt", FILE_ARCHIVED | FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM, 0},
      {"dir", FILE_DIRECTORY, 0},
      {"caf\xc3\xa9 \x7e", 0xFFFF0000u, 0},  // bytes 128 and up, high bits
      {"bell\x07", 0, 1},
      {"\x1b[2Jclear", 0, 1},
      {"cr\rlf", 0, 1},
      {"del\x7f", 0, 1},
      {"x", 0x0008, 1},
      {"x", 0x0040, 1},
      {"x", 0x8000, 1},
  };
  walkfixture f(16);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name) + " attr " + std::to_string(c.attr));
    entry e = entrybuilder::file(c.name, "");
    e.status.attrFile = c.attr;
    std::string path = f.put(".e", e);
    headerresult r = readat(path, f.ctx);
    EXPECT_EQ(c.rc, r.rc);
    if (c.rc != 0) {
      EXPECT_TRUE(untouched(r));
    }
  }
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
  std::string got = readfile(f.output);
  EXPECT_EQ(plain.substr(0, got.size()), got);
  EXPECT_GE(got.size(), 4096u);
  EXPECT_LT(got.size(), 8192u);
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
