// vaultls through the built program: a table of vaults against its lines,
// its summary and its exit status; it changes nothing it reads.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/treeitem.h"
#include "os2/doscalls.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"
#include "tests/support/treevault.h"

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::writefile;

namespace {

const std::string kVaultls = VAULT_BIN_DIR "/vaultls";
const std::string kIdentity = VAULT_PLUGIN_DIR "/identity.dll";
const char kKey[] = "0123456789abcdef0123456789abcdef\n";

const size_t kHeader = identityvault::HEADER;

// The last line of a listing of a directory without a vault.manifest.
const std::string kNoManifest =
    "No vault.manifest: the pack may not have finished (or was made without one); nothing "
    "is verified.\n";

std::string identityentry(const std::string &relative, const std::string &data,
                          ULONG attributes = FILE_ARCHIVED) {
  return identityvault::make(relative, data, attributes);
}

struct vaultcase {
  const char *what;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  std::vector<std::string> lines;                         // the whole output
  int status;
};

}  // namespace

TEST(Vaultls, ListsSortedEntriesAndCountsWhatIsWrong) {
  const std::string good = identityentry("docs\\letter.txt", "Dear reader", FILE_READONLY);
  const std::string stamp = " 2001-02-03 04:05:06 ";
  const std::vector<vaultcase> cases = {
      {"a good vault, listed by path",
       {{".v3", identityentry("docs", "", FILE_DIRECTORY)},
        {".v1", good},
        {".v2", identityentry("a.txt", std::string(5000, 'x'))}},
       {"f" + stamp + "        5000 - a.txt\n",
        "d" + stamp + "           0 - docs\n",
        "f" + stamp + "          11 r docs/letter.txt\n",
        "1 directories, 2 files, 5011 bytes; 0 of 3 hidden files not deciphered, "
        "0 truncated, 0 with an unsafe path\n"},
       0},
      {"a truncated entry and an unsafe path",
       {{".v1", identityentry("short.bin", std::string(100, 'y')).substr(0, kHeader + 99)},
        {".v2", identityentry("..\\escape", "x")},
        {".v3", identityentry("whole.bin", std::string(100, 'z')).substr(0, kHeader + 100)}},
       {"f" + stamp + "           1 - ../escape  (unsafe path)\n",
        "f" + stamp + "         100 - short.bin  (truncated)\n",
        "f" + stamp + "         100 - whole.bin\n",
        "0 directories, 3 files, 201 bytes; 0 of 3 hidden files not deciphered, "
        "1 truncated, 1 with an unsafe path\n"},
       2},
      {"paths that name the restore's directory itself",
       {{".v1", identityentry("", "", FILE_DIRECTORY)},
        {".v2", identityentry(".\\.", "", FILE_DIRECTORY)},
        {".v3", identityentry("a\\.\\", "", FILE_DIRECTORY)}},
       {"d" + stamp + "           0 -   (unsafe path)\n",
        "d" + stamp + "           0 - ./.  (unsafe path)\n",
        "d" + stamp + "           0 - a/./\n",
        "3 directories, 0 files, 0 bytes; 0 of 3 hidden files not deciphered, "
        "0 truncated, 2 with an unsafe path\n"},
       2},
      {"hidden files that are no entries",
       {{".v1", good},
        {".noise", std::string(400, '\x07')},
        {".short", "tiny"},
        {"visible", good}},
       {"f" + stamp + "          11 r docs/letter.txt\n",
        "0 directories, 1 files, 11 bytes; 2 of 3 hidden files not deciphered, "
        "0 truncated, 0 with an unsafe path\n"},
       0},
  };
  for (const vaultcase &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    testutil::makedirs(s.sub("crypt"));
    for (const auto &[name, bytes] : c.files) writefile(s.sub("crypt/" + name), bytes);
    writefile(s.sub("key"), kKey);
    // Accessed before written: a read that moved the access time would show.
    std::vector<struct stat> before;
    for (const auto &[name, bytes] : c.files) {
      struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, s.sub("crypt/" + name).c_str(), times, 0));
      struct stat st;
      ASSERT_EQ(0, stat(s.sub("crypt/" + name).c_str(), &st));
      before.push_back(st);
    }
    RunResult r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1", s.sub("crypt")});
    EXPECT_EQ(r.status, c.status) << r.output << r.errors;
    std::string expected;
    for (const std::string &line : c.lines) expected += line;
    expected += kNoManifest;
    EXPECT_EQ(r.output, expected);
    for (size_t i = 0; i < c.files.size(); ++i) {
      struct stat st;
      ASSERT_EQ(0, stat(s.sub("crypt/" + c.files[i].first).c_str(), &st));
      EXPECT_EQ(st.st_atim.tv_sec, before[i].st_atim.tv_sec) << c.files[i].first;
      EXPECT_EQ(st.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << c.files[i].first;
      EXPECT_EQ(st.st_size, before[i].st_size) << c.files[i].first;
    }
  }
}

// Vaults larger than one batch of the listing's readers, and larger than
// all the batches in flight at once (exactly filled batches and a last one
// of a single entry among them): every entry is listed once, sorted, with
// the unreadable, truncated and unsafe ones counted where they lie, and of
// two entries of one path the one listed first comes first.
TEST(Vaultls, ManyEntriesAreListedOnceInOrder) {
  const std::string stamp = " 2001-02-03 04:05:06 ";
  // With the identity plug-in's header a batch holds 1024 entries; the two
  // entries of one path below come on top of count.
  for (size_t count : {1021u, 1022u, 2046u, 2047u, 9 * 1024u - 1}) {
    SCOPED_TRACE(count);
    ScratchDir s;
    testutil::makedirs(s.sub("crypt"));
    writefile(s.sub("key"), kKey);
    std::vector<std::pair<std::string, std::string>> lines;  // path, line
    unsigned long files = 0, bytes = 0, undeciphered = 0, truncated = 0, unsafe = 0;
    for (size_t i = 0; i < count; i++) {
      const std::string hidden = s.sub("crypt/.e" + std::to_string(i));
      if (i % 97 == 5) {
        writefile(hidden, std::string(50, '\x07'));  // no entry
        undeciphered++;
        continue;
      }
      // Paths that do not sort as they are numbered.
      std::string path = "d" + std::to_string(i % 13) + "\\" + std::to_string(count - i);
      if (i % 211 == 7) path = "..\\" + path;
      const std::string data(i % 40, 'x');
      std::string entry = identityentry(path, data);
      bool cut = i % 101 == 3 && !data.empty();
      if (cut) entry.resize(kHeader + data.size() - 1);
      writefile(hidden, entry);
      std::string shown = path;
      for (char &c : shown) c = c == '\\' ? '/' : c;
      char size[16];
      snprintf(size, sizeof size, "%12zu", data.size());
      std::string line = "f" + stamp + size + " - " + shown;
      if (cut) line += "  (truncated)";
      if (path[0] == '.') line += "  (unsafe path)";
      lines.push_back({shown, line + "\n"});
      files++;
      bytes += data.size();
      truncated += cut;
      unsafe += path[0] == '.';
    }
    // Two entries of one path: the listing order (that of the directory)
    // decides which comes first.
    writefile(s.sub("crypt/.twin1"), identityentry("twin", "1"));
    writefile(s.sub("crypt/.twin2"), identityentry("twin", "22"));
    std::vector<std::string> twins;
    DIR *dir = opendir(s.sub("crypt").c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *d = readdir(dir)) {
      std::string name = d->d_name;
      if (name == ".twin1") twins.push_back("f" + stamp + "           1 - twin\n");
      if (name == ".twin2") twins.push_back("f" + stamp + "           2 - twin\n");
    }
    closedir(dir);
    ASSERT_EQ(twins.size(), 2u);
    for (const std::string &twin : twins) lines.push_back({"twin", twin});
    files += 2;
    bytes += 3;
    std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) {
      return strcmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    std::string expected;
    for (const auto &line : lines) expected += line.second;
    expected += "0 directories, " + std::to_string(files) + " files, " +
                std::to_string(bytes) + " bytes; " + std::to_string(undeciphered) +
                " of " + std::to_string(count + 2) + " hidden files not deciphered, " +
                std::to_string(truncated) + " truncated, " + std::to_string(unsafe) +
                " with an unsafe path\n" + kNoManifest;
    RunResult r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1", s.sub("crypt")});
    EXPECT_EQ(r.status, 2) << r.errors;
    EXPECT_EQ(r.output, expected);
  }
}

// Under a key the vault was not made with, nothing deciphers, and the run
// says what to check.
TEST(Vaultls, WrongKeyDeciphersNothingAndSaysSo) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/sub"));
  writefile(s.sub("source/sub/file.txt"), "contents");
  writefile(s.sub("key"), "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n");
  writefile(s.sub("other"), "00000000000000000000000000000000000000000000000000000000000000aa\n");
  const std::string aes = VAULT_PLUGIN_DIR "/aes.dll";
  ASSERT_EQ(testutil::run(VAULT_BIN_DIR "/vaultpack",
                          {aes, s.sub("key"), "3", s.sub("source"), s.sub("crypt")})
                .status,
            0);
  RunResult right = testutil::run(kVaultls, {aes, s.sub("key"), "3", s.sub("crypt")});
  EXPECT_EQ(right.status, 0) << right.output;
  RunResult wrong = testutil::run(kVaultls, {aes, s.sub("other"), "3", s.sub("crypt")});
  EXPECT_EQ(wrong.status, 3);
  EXPECT_EQ(wrong.output,
            "0 directories, 0 files, 0 bytes; 2 of 2 hidden files not deciphered, 0 "
            "truncated, 0 with an unsafe path\nNo crypted entry could be deciphered in " +
                s.sub("crypt") +
                ": check the cipher, the key and the rounds.\n"
                "vault.manifest does not open with this key (another vault's, or changed): "
                "nothing is verified.\n");
}

// --json: the same listing as one document, paths escaped to stay valid.
TEST(Vaultls, JsonHoldsTheEntriesAndTheSummary) {
  ScratchDir s;
  testutil::makedirs(s.sub("crypt"));
  writefile(s.sub("crypt/.v1"), identityentry("say \"hi\"\\back", "q"));
  writefile(s.sub("crypt/.v2"), identityentry("bad\xff" "byte", ""));
  writefile(s.sub("key"), kKey);
  // The times carry the zone's offset at that time: one without summer
  // time, so that the line holds whatever zone the machine has.
  RunResult r = testutil::run(kVaultls, {"--json", kIdentity, s.sub("key"), "1", s.sub("crypt")},
                              {"", {"TZ=UTC-3"}, "", ""});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "{\"version\": 1, \"entries\": [\n"
            "  {\"kind\": \"f\", \"modified\": \"2001-02-03T04:05:06+03:00\", \"size\": 0, "
            "\"readonly\": false, \"path\": \"bad\\ufffdbyte\", \"path_bytes\": "
            "\"626164ff62797465\", \"truncated\": false, \"unsafe\": false},\n"
            "  {\"kind\": \"f\", \"modified\": \"2001-02-03T04:05:06+03:00\", \"size\": 1, "
            "\"readonly\": false, \"path\": \"say \\\"hi\\\"/back\", \"truncated\": false, "
            "\"unsafe\": false}\n"
            "],\n"
            " \"summary\": {\"directories\": 0, \"files\": 2, \"bytes\": 1, \"hidden\": 2, "
            "\"undeciphered\": 0, \"truncated\": 0, \"unsafe\": 0},\n"
            " \"manifest\": {\"state\": \"absent\", \"entries\": 0, \"missing\": [], "
            "\"unlisted\": [], \"resized\": []}}\n");
}

// --json times are ISO 8601 with the offset the zone has at that local
// time (summer and winter apart, west and east of UTC, offsets that are no
// whole hours); a time the zone skips lands where the host puts it, and a
// stamp that is no day at all keeps its fields, with no offset to claim.
TEST(Vaultls, JsonTimesCarryTheirZoneOffset) {
  struct Case {
    const char *zone;
    FDATE date;
    FTIME time;
    const char *modified;
  };
  using identityvault::date;
  using identityvault::time;
  const char *const berlin = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
  const char *const newyork = "TZ=EST5EDT,M3.2.0,M11.1.0";
  const Case cases[] = {
      {berlin, date(2026, 1, 15), time(12, 0, 0), "2026-01-15T12:00:00+01:00"},
      {berlin, date(2026, 5, 1), time(12, 0, 0), "2026-05-01T12:00:00+02:00"},
      {newyork, date(2026, 7, 4), time(23, 59, 58), "2026-07-04T23:59:58-04:00"},
      {newyork, date(1980, 1, 1), time(0, 0, 0), "1980-01-01T00:00:00-05:00"},
      {"TZ=IST-5:30", date(2000, 2, 29), time(6, 30, 2), "2000-02-29T06:30:02+05:30"},
      {"TZ=UTC0", date(2107, 12, 31), time(23, 59, 58), "2107-12-31T23:59:58+00:00"},
      // 02:30 on the day the clocks go from 02:00 to 03:00 is no local time.
      {berlin, date(2026, 3, 29), time(2, 30, 0), "2026-03-29T03:30:00+02:00"},
      // A day no month has, from a hand-made header.
      {berlin, date(2026, 2, 30), time(1, 2, 4), "2026-02-30T01:02:04"},
      {berlin, date(2026, 13, 1), time(1, 2, 4), "2026-13-01T01:02:04"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.modified);
    ScratchDir s;
    testutil::makedirs(s.sub("crypt"));
    writefile(s.sub("crypt/.v1"), identityvault::make("a.txt", "x", FILE_ARCHIVED, c.date, c.time));
    writefile(s.sub("key"), kKey);
    RunResult r = testutil::run(kVaultls, {"--json", kIdentity, s.sub("key"), "1", s.sub("crypt")},
                                {"", {c.zone}, "", ""});
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_NE(r.output.find(std::string("\"modified\": \"") + c.modified + "\","),
              std::string::npos)
        << r.output;
  }
}

// A byte that is not UTF-8 and the character it would be as a code point
// give different JSON; a well-formed name is given as it is, with no
// path_bytes. Overlong forms, surrogates, code points past U+10FFFF and cut
// sequences are not well-formed.
TEST(Vaultls, JsonPathsThatAreNotUtf8KeepTheirBytes) {
  struct Case {
    const char *name;  // as stored, '\\' between components
    const char *path;  // the JSON string's contents
    const char *bytes; // path_bytes, or nullptr for none
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9", nullptr},
      {"\xc3\xbf", "\xc3\xbf", nullptr},                      // a real U+00FF
      {"\xff", "\\ufffd", "ff"},                                // the byte 0xFF
      {"\xe2\x82\xac euro", "\xe2\x82\xac euro", nullptr},
      {"\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91", nullptr},
      {"cut\xe2\x82", "cut\\ufffd\\ufffd", "637574e282"},
      {"\xc0\xaf", "\\ufffd\\ufffd", "c0af"},                  // overlong '/'
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd", "e080af"},     // overlong '/'
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "eda080"},     // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "f4908080"},  // past U+10FFFF
      {"d\\\xfe", "d/\\ufffd", "642ffe"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
    ScratchDir s;
    testutil::makedirs(s.sub("crypt"));
    writefile(s.sub("crypt/.v1"), identityentry(c.name, ""));
    writefile(s.sub("key"), kKey);
    RunResult r =
        testutil::run(kVaultls, {"--json", kIdentity, s.sub("key"), "1", s.sub("crypt")});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string want = std::string("\"path\": \"") + c.path + "\", ";
    if (c.bytes != nullptr) want += std::string("\"path_bytes\": \"") + c.bytes + "\", ";
    want += "\"truncated\"";
    EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("path_bytes") != std::string::npos, c.bytes != nullptr);
  }
}

// Refusals end with status 1 and unvault's texts; --help and --version.
TEST(Vaultls, RefusalsAndTheOneArgumentForms) {
  ScratchDir s;
  writefile(s.sub("key"), kKey);
  testutil::makedirs(s.sub("crypt"));
  RunResult r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Cipher plugin list utility"), std::string::npos);
  r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "11", s.sub("crypt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("\nWrong round value 11 was entered\n", 0), 0u) << r.output;
  r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1", s.sub("nothere")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("\nWrong path to crypted data was entered : " + s.sub("nothere"), 0),
            0u);
  r = testutil::run(kVaultls, {"nosuchcipher", s.sub("key"), "1", s.sub("crypt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("\nCan't mount cipher nosuchcipher\n", 0), 0u) << r.output;
  EXPECT_EQ(r.errors.rfind("vaultls: cipher module nosuchcipher.dll", 0), 0u) << r.errors;
  r = testutil::run(kVaultls, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string("vaultls ") + VAULT_VERSION + "\n");
  r = testutil::run(kVaultls, "vaultls", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("\nCipher plugin list utility\n\nUsage:\n\nvaultls [--json] [--only PATH] "
                           "<cipher> <key> <round> <crypted data path>\n\nWhere:\n\n",
                           0),
            0u)
      << r.output;
  for (const char *said :
       {"path_bytes", "vaultmods/ciphers", "-h, --help", "Exit status", "--only PATH"}) {
    EXPECT_NE(r.output.find(said), std::string::npos) << said;
  }
  RunResult shorthelp = testutil::run(kVaultls, "vaultls", {"-h"});
  EXPECT_EQ(shorthelp.status, 0);
  EXPECT_EQ(shorthelp.output, r.output);
}

// --only lists what unvault --only restores: the entries at or below the
// paths, compared by components, and the directory entries above them;
// the summary counts those alone; a path that matches nothing says so.
TEST(Vaultls, OnlyListsTheChosenEntries) {
  ScratchDir s;
  testutil::makedirs(s.sub("crypt"));
  writefile(s.sub("key"), kKey);
  writefile(s.sub("crypt/.v1"), identityentry("docs", "", FILE_DIRECTORY));
  writefile(s.sub("crypt/.v2"), identityentry("docs\\a.txt", "alpha"));
  writefile(s.sub("crypt/.v3"), identityentry("docs\\sub", "", FILE_DIRECTORY));
  writefile(s.sub("crypt/.v4"), identityentry("docs\\sub\\s.txt", "sub"));
  writefile(s.sub("crypt/.v5"), identityentry("docs2\\b.txt", "beta"));
  const std::string stamp = " 2001-02-03 04:05:06 ";
  const std::string docs = "d" + stamp + "           0 - docs\n";
  const std::string sub = "d" + stamp + "           0 - docs/sub\n";
  const std::string file = "f" + stamp + "           3 - docs/sub/s.txt\n";
  struct Case {
    std::vector<std::string> options;
    std::string output;
    std::string errors;
    int status;
  };
  const Case cases[] = {
      {{"--only", "docs\\sub"},
       docs + sub + file +
           "2 directories, 1 files, 3 bytes; 0 of 5 hidden files not deciphered, "
           "0 truncated, 0 with an unsafe path\n" + kNoManifest,
       "", 0},
      {{"--only", "./docs/sub/s.txt", "--only", "docs/sub"},
       docs + sub + file +
           "2 directories, 1 files, 3 bytes; 0 of 5 hidden files not deciphered, "
           "0 truncated, 0 with an unsafe path\n" + kNoManifest,
       "", 0},
      {{"--only", "doc", "--"},
       "0 directories, 0 files, 0 bytes; 0 of 5 hidden files not deciphered, "
       "0 truncated, 0 with an unsafe path\n" + kNoManifest,
       "vaultls: --only doc matches no entry\n", 2},
      // Glob patterns and exclusions, as unvault takes them.
      {{"--only", "docs/**/*.txt", "--exclude", "a.*"},
       docs + sub + file +
           "2 directories, 1 files, 3 bytes; 0 of 5 hidden files not deciphered, "
           "0 truncated, 0 with an unsafe path\n" + kNoManifest,
       "", 0},
      {{"--exclude=docs2", "--exclude", "*.txt"},
       docs + sub +
           "2 directories, 0 files, 0 bytes; 0 of 5 hidden files not deciphered, "
           "0 truncated, 0 with an unsafe path\n" + kNoManifest,
       "", 0},
      // A pattern whose every match is excluded is told like one that
      // matches nothing.
      {{"--exclude", "docs/a.txt", "--exclude", "docs2/b.txt", "--only", "docs?/*"},
       "0 directories, 0 files, 0 bytes; 0 of 5 hidden files not deciphered, "
       "0 truncated, 0 with an unsafe path\n" + kNoManifest,
       "vaultls: --only docs?/* matches only entries --exclude leaves out\n", 2},
      // --only takes the next word for its path whatever it is: three
      // arguments are left, a wrong count.
      {{"--only"}, "", "vaultls: 3 arguments given, 4 wanted (<cipher> <key> <round> "
                       "<crypted data path>); vaultls --help says more\n", 1},
      {{"--all"}, "", "vaultls: unknown option --all; vaultls --help lists the options (-- "
                      "ends them)\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    for (const std::string &a : {kIdentity, s.sub("key"), std::string("1"), s.sub("crypt")}) {
      args.push_back(a);
    }
    RunResult r = testutil::run(kVaultls, "vaultls", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.errors, c.errors);
    if (c.status != 1) {
      EXPECT_EQ(r.output, c.output);
    } else {
      EXPECT_EQ(r.output.rfind("\nCipher plugin list utility\n", 0), 0u) << r.output;
    }
  }
  RunResult json = testutil::run(kVaultls, {"--json", "--only", "docs2", kIdentity,
                                            s.sub("key"), "1", s.sub("crypt")});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.output.find("\"path\": \"docs2/b.txt\""), std::string::npos) << json.output;
  EXPECT_EQ(json.output.find("\"path\": \"docs\""), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"files\": 1, \"bytes\": 4"), std::string::npos) << json.output;
}

// The directory against its vault.manifest, on a vault vaultpack made:
// whole, without its manifest, with an entry taken away, added from
// another vault of the same key, cut or grown, and with its manifest
// changed or replaced by another vault's. Each is said by name, and all
// but the vault without a manifest make the status 2.
TEST(Vaultls, SaysWhetherTheDirectoryMatchesItsManifest) {
  ScratchDir s;
  writefile(s.sub("key"), kKey);
  for (const char *tree : {"source", "other"}) {
    testutil::makedirs(s.sub(std::string(tree) + "/d"));
    writefile(s.sub(std::string(tree) + "/d/a.txt"), std::string(tree) + " alpha");
    writefile(s.sub(std::string(tree) + "/b.txt"), std::string(5000, tree[0]));
  }
  writefile(s.sub("other/c.txt"), "only in the other vault");
  // The source's entries: .v000001 b.txt, .v000002 d, .v000003 d/a.txt; the
  // other vault's: b.txt, c.txt, d, d/a.txt.
  for (const char *tree : {"source", "other"})
    ASSERT_EQ(testutil::run(VAULT_BIN_DIR "/vaultpack",
                            {kIdentity, s.sub("key"), "1", s.sub(tree),
                             s.sub(std::string(tree) + "vault")})
                  .status,
              0);
  auto sizeat = [&](const std::string &path) {
    struct stat st;
    EXPECT_EQ(0, stat(s.sub(path).c_str(), &st)) << path;
    return std::to_string(st.st_size);
  };
  const std::string b = sizeat("sourcevault/.v000001"), d = sizeat("sourcevault/.v000002"),
                    a = sizeat("sourcevault/.v000003"), oc = sizeat("othervault/.v000002"),
                    od = sizeat("othervault/.v000003");
  const std::string bcut = std::to_string(std::stoul(b) - 1);
  const std::string dgrown = std::to_string(std::stoul(d) + 1);
  auto summary = [](int listed, int missing, int unlisted, int resized) {
    return "vault.manifest opens: " + std::to_string(listed) + " entries listed, " +
           std::to_string(missing) + " missing, " + std::to_string(unlisted) + " unlisted, " +
           std::to_string(resized) + " truncated or of another size\n";
  };
  auto sized = [](const std::string &name, const std::string &now, const std::string &packed) {
    return std::stoul(now) < std::stoul(packed)
               ? "truncated: " + name + "  (" + now + " of " + packed + " bytes)\n"
               : "changed size: " + name + "  (" + now + " bytes, packed " + packed + ")\n";
  };
  struct Case {
    const char *what;
    std::function<void(const std::string &crypt)> change;
    std::vector<std::string> lines;  // after the listing's summary
    int status;
  };
  const std::vector<Case> cases = {
      {"as packed", [](const std::string &) {}, {summary(3, 0, 0, 0)}, 0},
      {"without its manifest",
       [](const std::string &crypt) {
         ASSERT_EQ(0, unlink((crypt + "/vault.manifest").c_str()));
       },
       {kNoManifest}, 0},
      {"an entry taken away",
       [](const std::string &crypt) { ASSERT_EQ(0, unlink((crypt + "/.v000002").c_str())); },
       {"missing: .v000002  (listed in vault.manifest)\n", summary(3, 1, 0, 0)}, 2},
      {"an entry of another vault of the same key added",
       [&](const std::string &crypt) {
         writefile(crypt + "/.v000099", testutil::readfile(s.sub("othervault/.v000002")));
       },
       {"unlisted: .v000099  (not in vault.manifest)\n", summary(3, 0, 1, 0)}, 2},
      {"an entry cut and another grown",
       [&](const std::string &crypt) {
         ASSERT_EQ(0, truncate((crypt + "/.v000001").c_str(), std::stol(bcut)));
         writefile(crypt + "/.v000002", testutil::readfile(crypt + "/.v000002") + "x");
       },
       {sized(".v000001", bcut, b), sized(".v000002", dgrown, d), summary(3, 0, 0, 2)}, 2},
      {"its manifest changed",
       [](const std::string &crypt) {
         std::string bytes = testutil::readfile(crypt + "/vault.manifest");
         bytes[bytes.size() / 2] ^= 1;
         writefile(crypt + "/vault.manifest", bytes);
       },
       {"vault.manifest does not open with this key (another vault's, or changed): nothing "
        "is verified.\n"},
       2},
      {"its manifest replaced by another vault's",
       [&](const std::string &crypt) {
         writefile(crypt + "/vault.manifest",
                   testutil::readfile(s.sub("othervault/vault.manifest")));
       },
       {sized(".v000002", d, oc), sized(".v000003", a, od),
        "missing: .v000004  (listed in vault.manifest)\n", summary(4, 1, 0, 2)},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir v;
    const std::string crypt = v.sub("crypt");
    ASSERT_EQ(testutil::run(VAULT_BIN_DIR "/vaultpack",
                            {kIdentity, s.sub("key"), "1", s.sub("source"), crypt})
                  .status,
              0);
    c.change(crypt);
    RunResult r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1", crypt});
    EXPECT_EQ(r.status, c.status) << r.output << r.errors;
    size_t at = r.output.find("hidden files not deciphered");
    ASSERT_NE(at, std::string::npos) << r.output;
    at = r.output.find('\n', at) + 1;
    std::vector<std::string> tail;
    for (size_t from = at; from < r.output.size();) {
      size_t end = r.output.find('\n', from);
      tail.push_back(r.output.substr(from, end + 1 - from));
      from = end + 1;
    }
    // The lines of the names come in the directory's order, then the
    // missing ones; the manifest's own line is last.
    std::vector<std::string> want = c.lines;
    std::sort(want.begin(), want.end() - 1);
    if (!tail.empty()) std::sort(tail.begin(), tail.end() - 1);
    EXPECT_EQ(tail, want) << r.output;

    RunResult j = testutil::run(kVaultls, {"--json", kIdentity, s.sub("key"), "1", crypt});
    EXPECT_EQ(j.status, c.status);
    EXPECT_NE(j.output.find(" \"manifest\": {\"state\": \""), std::string::npos) << j.output;
  }
  // In JSON, a missing entry by its name.
  ScratchDir v;
  const std::string crypt = v.sub("crypt");
  ASSERT_EQ(testutil::run(VAULT_BIN_DIR "/vaultpack",
                          {kIdentity, s.sub("key"), "1", s.sub("source"), crypt})
                .status,
            0);
  ASSERT_EQ(0, unlink((crypt + "/.v000003").c_str()));
  RunResult j = testutil::run(kVaultls, {"--json", kIdentity, s.sub("key"), "1", crypt});
  // The vault id closes the object: the 16 bytes the manifest's clear
  // header holds at offset 12.
  const std::string header = testutil::readfile(crypt + "/vault.manifest").substr(12, 16);
  std::string id;
  for (unsigned char b : header) {
    static const char digits[] = "0123456789abcdef";
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  EXPECT_NE(j.output.find(" \"manifest\": {\"state\": \"opens\", \"entries\": 3, "
                          "\"missing\": [\".v000003\"], \"unlisted\": [], \"resized\": [], "
                          "\"id\": \"" + id + "\"}}\n"),
            std::string::npos)
      << j.output;
}

// A vault whose manifest records the tree as items: every kind of thing is
// listed at its real path with its mode, exact time, owner and parts, and
// the stand-ins' directory, its index and the parts' entries are not listed
// as such; the JSON holds the same. A part taken away shows the file
// truncated; --only chooses by real path.
TEST(VaultlsTree, ListsTheTreeTheItemsRecord) {
  ScratchDir s;
  writefile(s.sub("key"), kKey);
  const std::string crypt = s.sub("crypt");
  treevault::write(crypt, treevault::sampletree(), std::string(kKey, 32));
  const testutil::RunOptions utc{"", {"TZ=UTC"}, "", ""};
  const std::string owner = " alice(1000):users(100) ";
  const std::string deep = "long/" + std::string(200, 'x');
  const std::string longfile = deep + "/" + std::string(94, 'y');
  const std::vector<std::string> lines = {
      "l 2023-11-14 22:13:41.000000020           11 - 0777" + owner + "abs -> /etc/passwd",
      "f 2023-11-14 22:13:29.000000009           23 - 0644" + owner + "back\\slash",
      "f 2023-11-14 22:13:28.000000008       175001 - 0600" + owner + "big.bin  (3 parts)",
      "l 2023-11-14 22:13:42.000000020           14 - 0777" + owner +
          "dangling -> nowhere/at/all",
      "l 2023-11-14 22:13:43.000000020            4 - 0777" + owner + "dirlink -> docs",
      "d 2023-11-14 22:13:21.000000100            0 - 0755" + owner + "docs",
      "f 2023-11-14 22:13:22.123456789           11 - 0644" + owner + "docs/a.txt",
      "h 2023-11-14 22:13:22.123456789            0 - 0644" + owner +
          "docs/hard  (hard link to docs/a.txt)",
      "d 2023-11-14 22:13:30.000000010            0 - 0755" + owner + "long",
      "d 2023-11-14 22:13:31.000000011            0 - 0755" + owner + deep,
      "f 2023-11-14 22:13:32.000000012           25 - 0640" + owner + longfile,
      "d 2023-11-14 22:13:26.000000006            0 - 0700" + owner + "private",
      "f 2023-11-14 22:13:27.000000007           12 r 0444" + owner + "private/readonly",
      "l 2023-11-14 22:13:40.000000020           10 - 0777" + owner + "rel -> docs/a.txt",
      "f 2023-11-14 22:13:23.000000001           18 - 0755" + owner + "run.sh",
      "f 2023-11-14 22:13:24.999999999            4 - 0700 0:0 secret",
      "f 2023-11-14 22:13:25.000000000           14 - 4755" + owner + "suid",
  };
  auto summary = [](const std::string &counts, int truncated) {
    return counts + " hidden files not deciphered, " + std::to_string(truncated) +
           " truncated, 0 with an unsafe path";
  };
  {
    RunResult r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1", crypt}, utc);
    EXPECT_EQ(r.status, 0) << r.errors;
    std::string want;
    for (const std::string &line : lines) want += line + "\n";
    want += summary("4 directories, 8 files, 4 links, 1 hard links, 175108 bytes; 0 of 15", 0) +
            "\nvault.manifest opens: 15 entries listed, 0 missing, 0 unlisted, 0 truncated or "
            "of another size\n";
    EXPECT_EQ(r.output, want);
  }
  {
    RunResult j =
        testutil::run(kVaultls, {"--json", kIdentity, s.sub("key"), "1", crypt}, utc);
    EXPECT_EQ(j.status, 0) << j.errors;
    const std::string common = "\"uid\": 1000, \"gid\": 100, \"owner\": \"alice\", "
                               "\"group\": \"users\"";
    for (const std::string &want : std::vector<std::string>{
             "{\"kind\": \"l\", \"modified\": \"2023-11-14T22:13:41.000000020+00:00\", "
             "\"size\": 11, "
             "\"readonly\": false, \"path\": \"abs\", \"truncated\": false, \"unsafe\": false, "
             "\"mode\": \"0777\", \"mtime_sec\": 1700000021, \"mtime_nsec\": 20, " +
                 common + ", \"target\": \"/etc/passwd\"}",
             "\"path\": \"back\\\\slash\", ",
             "\"size\": 175001, \"readonly\": false, \"path\": \"big.bin\", \"truncated\": "
             "false, \"unsafe\": false, \"mode\": \"0600\", \"mtime_sec\": 1700000008, "
             "\"mtime_nsec\": 8, " + common + ", \"parts\": 3}",
             "{\"kind\": \"h\", \"modified\": \"2023-11-14T22:13:22.123456789+00:00\", "
             "\"size\": 0, "
             "\"readonly\": false, \"path\": \"docs/hard\", \"truncated\": false, \"unsafe\": "
             "false, \"mode\": \"0644\", \"mtime_sec\": 1700000002, \"mtime_nsec\": 123456789, " +
                 common + ", \"links_to\": \"docs/a.txt\"}",
             "\"path\": \"" + longfile + "\"",
             "\"path\": \"secret\", \"truncated\": false, \"unsafe\": false, \"mode\": "
             "\"0700\", \"mtime_sec\": 1700000004, \"mtime_nsec\": 999999999, \"uid\": 0, "
             "\"gid\": 0, \"owner\": \"\", \"group\": \"\", \"parts\": 1}",
             "\"mode\": \"4755\"",
             "\"summary\": {\"directories\": 4, \"files\": 8, \"links\": 4, \"hardlinks\": 1, "
             "\"bytes\": 175108, \"hidden\": 15,"}) {
      EXPECT_NE(j.output.find(want), std::string::npos) << want << "\n" << j.output;
    }
    // Nothing of the stand-ins is listed: not their directory, index or paths.
    EXPECT_EQ(j.output.find(treevault::kStandins), std::string::npos) << j.output;
  }
  {
    RunResult r = testutil::run(kVaultls, {"--only", "docs", kIdentity, s.sub("key"), "1", crypt},
                                utc);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, lines[5] + "\n" + lines[6] + "\n" + lines[7] + "\n" +
                            summary("1 directories, 1 files, 0 links, 1 hard links, 11 bytes; "
                                    "0 of 15", 0) +
                            "\nvault.manifest opens: 15 entries listed, 0 missing, 0 "
                            "unlisted, 0 truncated or of another size\n");
  }
  // The middle part of big.bin (the ninth entry written) taken away.
  ASSERT_EQ(0, unlink((crypt + "/.t0009").c_str()));
  RunResult r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1", crypt}, utc);
  EXPECT_EQ(r.status, 2) << r.errors;
  EXPECT_NE(r.output.find("\n" + lines[2] + "  (truncated)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(summary("4 directories, 8 files, 4 links, 1 hard links, 175108 bytes; "
                                  "0 of 14", 1)),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("missing: .t0009  (listed in vault.manifest)\n"), std::string::npos)
      << r.output;
}

// Unsound items are listed for what they are, never as sound: a path that
// climbs out, a mode beyond 07777, a hard link out of the tree; the status
// is 2.
TEST(VaultlsTree, UnsoundItemsAreTold) {
  ScratchDir s;
  writefile(s.sub("key"), kKey);
  std::vector<treevault::node> tree = treevault::sampletree();
  treevault::node climb = tree[12];  // a symbolic link
  ASSERT_EQ(climb.kind, TREE_SYMLINK);
  climb.path = "docs/../../escape";
  treevault::node mode = tree[2];  // a file
  mode.path = "odd";
  mode.mode = 010755;
  treevault::node hard = tree.back();
  ASSERT_EQ(hard.kind, TREE_HARDLINK);
  hard.path = "outhard";
  hard.target = "/etc/passwd";
  tree.insert(tree.end(), {climb, mode, hard});
  treevault::write(s.sub("crypt"), tree, std::string(kKey, 32));
  const testutil::RunOptions utc{"", {"TZ=UTC"}, "", ""};
  RunResult r = testutil::run(kVaultls, {kIdentity, s.sub("key"), "1", s.sub("crypt")}, utc);
  EXPECT_EQ(r.status, 2) << r.errors;
  const std::string owner = " alice(1000):users(100) ";
  for (const std::string &want : {
           "l 2023-11-14 22:13:40.000000020           10 - 0777" + owner +
               "docs/../../escape -> docs/a.txt  (unsafe path)\n",
           "f 2023-11-14 22:13:23.000000001           18 - 10755" + owner +
               "odd  (unsound: its mode has bits beyond 07777)\n",
           "h 2023-11-14 22:13:22.123456789            0 - 0644" + owner +
               "outhard  (hard link to /etc/passwd)  (unsound: its link target is empty or "
               "not a path below the tree)\n",
           std::string("0 truncated, 3 with an unsafe path\n")}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << want << r.output;
  }
}
