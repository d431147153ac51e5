// The header reader and the status copy, driven in-process with the model
// cipher.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/header.h"
#include "tests/support/entryfixture.h"

using entrybuilder::entry;
using testutil::readfile;
using testutil::writefile;

namespace {

struct headerresult {
  int rc;
  std::string name;  // all 261 bytes of the caller's buffer
  FILESTATUS3 status;
};

// readheader into buffers pre-filled with 0xEE, so that untouched outputs
// show.
headerresult readat(const std::string &path, const cipherbinding &ctx) {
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
    entryfixture f(g.b);
    ASSERT_EQ(g.n, f.ctx.nameblocksize);
    ASSERT_EQ(g.i, f.ctx.infoblocksize);
    for (const std::string &name : {std::string("a\\b.txt"), longname}) {
      entry e = entrybuilder::file(name, "");
      e.status.attrFile = 0x12340021;  // the high 16 bits are not looked at
      std::string path = f.put(".e", e);
      ASSERT_EQ((size_t)(g.n + g.i), readfile(path).size());

      modelcipher::reset(g.b);
      headerresult r = readat(path, f.ctx);
      ASSERT_EQ(0, r.rc);
      EXPECT_EQ(name + std::string(260 - name.size(), '\0') + "\xEE", r.name);
      EXPECT_EQ(0, memcmp(&e.status, &r.status, sizeof r.status));
      EXPECT_EQ((std::vector<int32_t>{g.n, g.i}), modelcipher::decryptlog());

      std::string bytes = readfile(path);
      writefile(path, bytes.substr(0, bytes.size() - 1));
      modelcipher::reset(g.b);
      r = readat(path, f.ctx);
      EXPECT_EQ(1, r.rc);
      EXPECT_TRUE(untouched(r));
      EXPECT_TRUE(modelcipher::decryptlog().empty());
    }
  }
}

TEST(ReadHeader, NameFieldWithoutTerminatorIsRefused) {
  entryfixture f(16);
  std::string path = f.put(".e", entrybuilder::file(std::string(260, 'n'), "x"));
  headerresult r = readat(path, f.ctx);
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(untouched(r));
}

TEST(ReadHeader, DecryptFailureIsHandedOn) {
  entryfixture f(8);
  std::string path = f.put(".e", entrybuilder::file("name", "abc"));

  modelcipher::failcall(0, 7);  // the name block
  headerresult r = readat(path, f.ctx);
  EXPECT_EQ(7, r.rc);
  EXPECT_TRUE(untouched(r));
  EXPECT_EQ((std::vector<int32_t>{264}), modelcipher::decryptlog());

  modelcipher::reset(8);
  modelcipher::failcall(1, 9);  // the info block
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
      // C1 controls as UTF-8 (CSI, NEL, the first and the last of them);
      // raw bytes 0x80 to 0x9F of an old code page, and U+00A0, are names.
      {"csi\xc2\x9b" "2J", 0, 1},
      {"nel\xc2\x85", 0, 1},
      {"\xc2\x80x", 0, 1},
      {"x\xc2\x9f", 0, 1},
      {"cp850 \x80\x9b\x9f", 0, 0},
      {"nbsp\xc2\xa0 \xc2", 0, 0},
      {"x", 0x0008, 1},
      {"x", 0x0040, 1},
      {"x", 0x8000, 1},
  };
  entryfixture f(16);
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

// Which deciphered relative paths a restore refuses.
TEST(UnsafePath, Table) {
  struct { const char *path; bool unsafe; } cases[] = {
      {"\\x", true},        {"/x", true},          {"C:x", true},
      {"c:\\x", true},      {"z:", true},          {"..", true},
      {"../x", true},       {"..\\x", true},       {"a\\..\\..\\x", true},
      {"a/../b", true},     {"x\\..", true},       {"a\\b/..", true},
      {"", true},           {".", true},           {"\\", true},
      {".\\.", true},       {"./", true},          {".\\\\.\\", true},
      {"a\\", false},        {"a\\.", false},       {".\\a", false},
      {"a..b", false},       {"..x", false},
      {"x..", false},       {"...", false},        {"a\\.\\b", false},
      {"1:x", false},       {"a:b", true},         {"ab:c", false},        {"dir\\file.txt", false},
  };
  for (auto c : cases) {
    EXPECT_EQ(c.unsafe, isunsafepath(c.path) != 0) << '"' << c.path << '"';
  }
}

