// unvault --json and vaultpack --json through the built programs: every
// line of standard output a JSON object with its type and version, one
// event for each entry's line (restored or packed, kept, failed with why,
// skipped), a summary whose counts are those of the events and whose
// status is the run's; with -q no restored or kept events, the counts
// still whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/identityentry.h"
#include "tests/support/jsonlines.h"
#include "tests/support/testutil.h"

namespace {

using testjson::jsonvalue;
using testjson::number;
using testutil::RunResult;
using testutil::ScratchDir;

const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kIdentity = VAULT_PLUGIN_DIR "/identity.dll";
const std::string kAes = VAULT_PLUGIN_DIR "/aes.dll";
const char kIdentityKey[] = "0123456789abcdef0123456789abcdef\n";
const char kAesKey[] = "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n";

// A name that is not UTF-8 (Latin-1 "café"), and what its JSON string holds.
const std::string kLatin1 = "caf\xe9";
const std::string kLatin1Json = "caf\xef\xbf\xbd";

const std::set<std::string> kUnvaultTypes = {"start",   "restored", "kept",   "failed",
                                              "skipped", "missing",  "summary"};
const std::set<std::string> kVaultpackTypes = {"start",   "packed",  "kept",   "failed",
                                               "skipped", "removed", "summary"};

// "type path" of each entry event, in order (the start and summary left
// out), and "reason" after a failed or skipped one.
std::vector<std::string> described(const std::vector<jsonvalue> &lines) {
  std::vector<std::string> got;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    const jsonvalue &v = lines[i];
    std::string text = v.string("type") + " " + v.string("path");
    if (v.field("reason") != nullptr) text += " (" + v.string("reason") + ")";
    got.push_back(text);
  }
  return got;
}

// The summary's count of each entry type is the number of its events.
void expectcountsofevents(const std::vector<jsonvalue> &lines,
                          const std::vector<std::string> &types) {
  ASSERT_FALSE(lines.empty());
  for (const std::string &type : types) {
    EXPECT_EQ(number(lines.back(), type),
              std::to_string(testjson::oftype(lines, type).size()))
        << type;
  }
}

// A vault of hand-made identity entries: a file, a directory and one in it,
// a file whose name is not UTF-8, one whose path climbs out.
void makevault(const ScratchDir &s) {
  testutil::makedirs(s.sub("crypted"));
  testutil::makedirs(s.sub("out"));
  testutil::writefile(s.sub("key"), kIdentityKey);
  testutil::writefile(s.sub("crypted/.v1"), identityvault::make("a.txt", "alpha"));
  testutil::writefile(s.sub("crypted/.v2"), identityvault::make("docs", "", FILE_DIRECTORY));
  testutil::writefile(s.sub("crypted/.v3"), identityvault::make("docs\\b.txt", "bravo"));
  testutil::writefile(s.sub("crypted/.v4"), identityvault::make(kLatin1, "latin"));
  testutil::writefile(s.sub("crypted/.v5"), identityvault::make("..\\evil", "evil"));
}

RunResult unvault(const ScratchDir &s, std::vector<std::string> options) {
  options.insert(options.end(), {kIdentity, s.sub("key"), "1", s.sub("crypted"), s.sub("out")});
  return testutil::run(kUnvault, options);
}

}  // namespace

TEST(JsonEvents, UnvaultWritesOneEventAnEntryAndASummaryOfThem) {
  ScratchDir s;
  ASSERT_NO_FATAL_FAILURE(makevault(s));
  RunResult first = unvault(s, {"--json"});
  EXPECT_EQ(first.status, 2) << first.output << first.errors;
  std::vector<jsonvalue> lines = testjson::jsonlines(first.output, kUnvaultTypes);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().string("program"), "unvault");
  EXPECT_EQ(lines.front().string("decoded"), s.sub("out"));
  // The listing's order is the directory's: compare as sets of lines.
  std::multiset<std::string> got;
  for (const std::string &line : described(lines)) got.insert(line);
  EXPECT_EQ(got, (std::multiset<std::string>{"restored a.txt", "restored docs",
                                             "restored docs/b.txt", "restored " + kLatin1Json,
                                             "skipped ../evil (unsafe path)"}));
  for (const jsonvalue &v : lines) {
    if (v.string("path") == kLatin1Json) {
      EXPECT_EQ(v.string("path_bytes"), "636166e9");
    }
    if (v.string("path") == "a.txt") {
      EXPECT_EQ(v.string("kind"), "file");
      EXPECT_EQ(number(v, "size"), "5");
      EXPECT_EQ(v.field("path_bytes"), nullptr);
    }
    if (v.string("path") == "docs") {
      EXPECT_EQ(v.string("kind"), "directory");
    }
  }
  const jsonvalue &end = lines.back();
  EXPECT_EQ(number(end, "entries"), "5");
  EXPECT_EQ(number(end, "restored"), "4");
  EXPECT_EQ(number(end, "files"), "3");
  EXPECT_EQ(number(end, "directories"), "1");
  EXPECT_EQ(number(end, "bytes"), "15");
  // The unsafe entry is not in the tree as recorded: failed, and skipped.
  EXPECT_EQ(number(end, "failed"), "1");
  EXPECT_EQ(number(end, "skipped"), "1");
  EXPECT_EQ(end.string("manifest"), "absent");
  EXPECT_EQ(number(end, "status"), "2");
  EXPECT_FALSE(testutil::exists(s.sub("evil")));

  // Again over the restored tree, one file gone and one grown: restored
  // again, kept, and failed with what has its name.
  ASSERT_EQ(0, unlink(s.sub("out/a.txt").c_str()));
  testutil::writefile(s.sub("out/docs/b.txt"), "bravo, longer");
  RunResult again = unvault(s, {"--json"});
  EXPECT_EQ(again.status, 2) << again.output << again.errors;
  lines = testjson::jsonlines(again.output, kUnvaultTypes);
  got.clear();
  for (const std::string &line : described(lines)) got.insert(line);
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "restored a.txt", "restored docs",
                     "failed docs/b.txt (a file of another size has its name)",
                     "kept " + kLatin1Json, "skipped ../evil (unsafe path)"}));
  ASSERT_NO_FATAL_FAILURE(expectcountsofevents(lines, {"kept"}));
  EXPECT_EQ(number(lines.back(), "restored"), "2");
  EXPECT_EQ(number(lines.back(), "failed"), "2");
  EXPECT_EQ(number(lines.back(), "status"), "2");
  // The line on standard error about what has the name stays.
  EXPECT_NE(again.errors.find("docs\\b.txt not restored: the file there has 13 bytes"),
            std::string::npos)
      << again.errors;

  // -q leaves out the restored and kept events, as it leaves out their
  // lines; the summary counts them all the same.
  ASSERT_EQ(0, unlink(s.sub("out/a.txt").c_str()));
  RunResult quiet = unvault(s, {"--json", "-q"});
  EXPECT_EQ(quiet.status, 2);
  lines = testjson::jsonlines(quiet.output, kUnvaultTypes);
  got.clear();
  for (const std::string &line : described(lines)) got.insert(line);
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "failed docs/b.txt (a file of another size has its name)",
                     "skipped ../evil (unsafe path)"}));
  EXPECT_EQ(number(lines.back(), "restored"), "2");
  EXPECT_EQ(number(lines.back(), "kept"), "1");

  // A dry run says so in every object; nothing is made.
  ASSERT_EQ(0, unlink(s.sub("out/a.txt").c_str()));
  RunResult dry = unvault(s, {"--dry-run", "--json"});
  EXPECT_EQ(dry.status, 2);
  lines = testjson::jsonlines(dry.output, kUnvaultTypes);
  for (const jsonvalue &v : lines) {
    const jsonvalue *flag = v.field("dry_run");
    EXPECT_TRUE(flag != nullptr && flag->truth) << v.string("type") << " " << v.string("path");
  }
  EXPECT_EQ(testjson::oftype(lines, "restored").size(), 2u);
  EXPECT_FALSE(testutil::exists(s.sub("out/a.txt")));
}

// With no entry deciphered the summary's status says so, and no text line
// is mixed in with the objects.
TEST(JsonEvents, UnvaultUnderAnotherKeyEndsWithStatusThreeInItsSummary) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/d"));
  testutil::writefile(s.sub("source/d/f.txt"), "text");
  testutil::writefile(s.sub("key"), kAesKey);
  testutil::writefile(s.sub("other"), std::string("0") + (kAesKey + 1));
  ASSERT_EQ(testutil::run(kVaultpack, {kAes, s.sub("key"), "2", s.sub("source"), s.sub("crypted")})
                .status,
            0);
  testutil::makedirs(s.sub("out"));
  RunResult r = testutil::run(
      kUnvault, {"--json", kAes, s.sub("other"), "2", s.sub("crypted"), s.sub("out")});
  EXPECT_EQ(r.status, 3) << r.output << r.errors;
  std::vector<jsonvalue> lines = testjson::jsonlines(r.output, kUnvaultTypes);
  ASSERT_EQ(lines.size(), 2u) << r.output;
  EXPECT_EQ(number(lines.back(), "status"), "3");
  EXPECT_EQ(number(lines.back(), "entries"), "2");
  EXPECT_EQ(lines.back().string("manifest"), "unopened");
}

// A vault.manifest that lists an entry no longer there, and a hidden file
// it does not list: an event for each, by stored name.
TEST(JsonEvents, UnvaultNamesWhatTheManifestAndTheDirectoryDisagreeOn) {
  ScratchDir s;
  testutil::makedirs(s.sub("source"));
  testutil::writefile(s.sub("source/a.txt"), "alpha");
  testutil::writefile(s.sub("source/b.txt"), "bravo");
  testutil::writefile(s.sub("key"), kAesKey);
  ASSERT_EQ(testutil::run(kVaultpack, {kAes, s.sub("key"), "2", s.sub("source"), s.sub("crypted")})
                .status,
            0);
  ASSERT_EQ(0, rename(s.sub("crypted/.v000002").c_str(), s.sub("crypted/.v000009").c_str()));
  testutil::makedirs(s.sub("out"));
  RunResult r = testutil::run(kUnvault,
                              {"--json", kAes, s.sub("key"), "2", s.sub("crypted"), s.sub("out")});
  EXPECT_EQ(r.status, 2) << r.output << r.errors;
  std::vector<jsonvalue> lines = testjson::jsonlines(r.output, kUnvaultTypes);
  std::vector<std::string> stored;
  for (const jsonvalue &v : lines) {
    if (v.field("stored") != nullptr) stored.push_back(v.string("type") + " " + v.string("stored"));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"skipped .v000009", "missing .v000002"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(number(lines.back(), "unlisted"), "1");
  EXPECT_EQ(number(lines.back(), "missing"), "1");
  EXPECT_EQ(lines.back().string("manifest"), "checked");
}

TEST(JsonEvents, VaultpackWritesOneEventAnItemAndASummaryOfThem) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/d"));
  testutil::writefile(s.sub("source/a.txt"), "alpha");
  testutil::writefile(s.sub("source/d/b.txt"), "bravo");
  testutil::writefile(s.sub("source/" + kLatin1), "latin");
  // A FIFO is left out with or without a manifest.
  ASSERT_EQ(0, mkfifo(s.sub("source/fifo").c_str(), 0600));
  testutil::writefile(s.sub("key"), kAesKey);
  std::vector<std::string> args = {kAes, s.sub("key"), "2", s.sub("source"), s.sub("crypted")};
  std::vector<std::string> json = {"--json"};
  json.insert(json.end(), args.begin(), args.end());

  RunResult dry = testutil::run(kVaultpack, {"--json", "-n", kAes, s.sub("key"), "2",
                                             s.sub("source"), s.sub("crypted")});
  EXPECT_EQ(dry.status, 2) << dry.output << dry.errors;
  std::vector<jsonvalue> lines = testjson::jsonlines(dry.output, kVaultpackTypes);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(testjson::oftype(lines, "packed").size(), 4u);
  EXPECT_EQ(number(lines.back(), "packed"), "4");
  EXPECT_EQ(lines.back().string("manifest"), "none");
  EXPECT_FALSE(testutil::exists(s.sub("crypted")));

  RunResult r = testutil::run(kVaultpack, json);
  EXPECT_EQ(r.status, 2) << r.output << r.errors;
  lines = testjson::jsonlines(r.output, kVaultpackTypes);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().string("program"), "vaultpack");
  EXPECT_EQ(described(lines),
            (std::vector<std::string>{"skipped fifo (not a regular file or directory)",
                                      "packed a.txt", "packed " + kLatin1Json, "packed d",
                                      "packed d/b.txt"}));
  for (const jsonvalue &v : lines) {
    if (v.string("path") == "fifo") {
      EXPECT_EQ(v.string("kind"), "other");
    }
    if (v.string("path") == "d") {
      EXPECT_EQ(v.string("kind"), "directory");
    }
    if (v.string("path") == kLatin1Json) {
      EXPECT_EQ(v.string("path_bytes"), "636166e9");
    }
  }
  ASSERT_NO_FATAL_FAILURE(expectcountsofevents(lines, {"packed", "skipped"}));
  const jsonvalue &end = lines.back();
  EXPECT_EQ(number(end, "files"), "3");
  EXPECT_EQ(number(end, "directories"), "1");
  EXPECT_EQ(number(end, "failed"), "1");
  EXPECT_EQ(end.string("manifest"), "written");
  EXPECT_EQ(number(end, "status"), "2");
  EXPECT_TRUE(testutil::exists(s.sub("crypted/vault.manifest")));

  // An interrupted pack's entries (no manifest yet) are kept by a rerun,
  // and one whose source changed since is packed again, its old entry
  // removed.
  ASSERT_EQ(0, unlink(s.sub("crypted/vault.manifest").c_str()));
  testutil::writefile(s.sub("source/a.txt"), "alpha, changed");
  RunResult rerun = testutil::run(kVaultpack, json);
  EXPECT_EQ(rerun.status, 2) << rerun.output << rerun.errors;
  lines = testjson::jsonlines(rerun.output, kVaultpackTypes);
  ASSERT_NO_FATAL_FAILURE(expectcountsofevents(lines, {"kept", "skipped"}));
  EXPECT_EQ(testjson::oftype(lines, "kept").size(), 3u) << rerun.output;
  std::vector<jsonvalue> packed = testjson::oftype(lines, "packed");
  ASSERT_EQ(packed.size(), 1u) << rerun.output;
  EXPECT_EQ(packed[0].string("path"), "a.txt");
  std::vector<jsonvalue> removed = testjson::oftype(lines, "removed");
  ASSERT_EQ(removed.size(), 1u) << rerun.output;
  EXPECT_EQ(removed[0].string("stored"), ".v000001");

  // -q: no packed or kept events; the summary counts them.
  RunResult quiet = testutil::run(kVaultpack, {"--json", "-q", kAes, s.sub("key"), "2",
                                               s.sub("source"), s.sub("crypted2")});
  EXPECT_EQ(quiet.status, 2);
  lines = testjson::jsonlines(quiet.output, kVaultpackTypes);
  EXPECT_EQ(testjson::oftype(lines, "packed").size(), 0u);
  EXPECT_EQ(testjson::oftype(lines, "skipped").size(), 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(number(lines.back(), "packed"), "4");

  // With the manifest a link is recorded and a name the entry format
  // cannot carry packed under a stand-in path: status 0.
  testutil::makedirs(s.sub("tree"));
  testutil::writefile(s.sub("tree/tab\there"), "control");
  ASSERT_EQ(0, symlink("tab\there", s.sub("tree/link").c_str()));
  RunResult whole = testutil::run(
      kVaultpack, {"--json", kAes, s.sub("key"), "2", s.sub("tree"), s.sub("crypted3")});
  EXPECT_EQ(whole.status, 0) << whole.output << whole.errors;
  std::set<std::string> types = kVaultpackTypes;
  types.insert("recorded");
  lines = testjson::jsonlines(whole.output, types);
  std::vector<jsonvalue> recorded = testjson::oftype(lines, "recorded");
  ASSERT_EQ(recorded.size(), 1u) << whole.output;
  EXPECT_EQ(recorded[0].string("path"), "link");
  EXPECT_EQ(recorded[0].string("kind"), "link");
  bool standin = false;
  for (const jsonvalue &v : testjson::oftype(lines, "packed"))
    if (v.string("path").rfind("vault-standins/0", 0) == 0) standin = true;
  EXPECT_TRUE(standin) << whole.output;
}

// A crypted data path that holds a pack under another key is refused once
// the run has begun: its summary says why and ends with 1, and no usage
// text follows the objects.
TEST(JsonEvents, VaultpackRefusedOverAnotherPackEndsWithItsSummary) {
  ScratchDir s;
  testutil::makedirs(s.sub("source"));
  testutil::writefile(s.sub("source/a.txt"), "alpha");
  testutil::writefile(s.sub("key"), kAesKey);
  testutil::writefile(s.sub("other"), std::string("0") + (kAesKey + 1));
  ASSERT_EQ(testutil::run(kVaultpack, {"--no-manifest", kAes, s.sub("other"), "2", s.sub("source"),
                                       s.sub("crypted")})
                .status,
            0);
  RunResult r = testutil::run(
      kVaultpack, {"--json", kAes, s.sub("key"), "2", s.sub("source"), s.sub("crypted")});
  EXPECT_EQ(r.status, 1) << r.output << r.errors;
  std::vector<jsonvalue> lines = testjson::jsonlines(r.output, kVaultpackTypes);
  ASSERT_EQ(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines.back().string("reason"),
            "Crypted data path was packed with another key or rounds : " + s.sub("crypted"));
  EXPECT_EQ(number(lines.back(), "status"), "1");
  EXPECT_NE(r.errors.find("does not decipher with this key and rounds"), std::string::npos)
      << r.errors;
}

// A date the entry cannot hold is clamped, and the packed event names the
// stamps, as the line does; the summary counts them.
TEST(JsonEvents, VaultpackNamesTheClampedStamps) {
  ScratchDir s;
  testutil::makedirs(s.sub("source"));
  testutil::writefile(s.sub("source/old.txt"), "from the past");
  testutil::writefile(s.sub("source/new.txt"), "from now");
  struct timespec both[2] = {{0, 0}, {0, 0}};  // 1970 (or 1969): both outside
  ASSERT_EQ(utimensat(AT_FDCWD, s.sub("source/old.txt").c_str(), both, 0), 0);
  testutil::writefile(s.sub("key"), kAesKey);
  RunResult r = testutil::run(
      kVaultpack, {"--json", kAes, s.sub("key"), "2", s.sub("source"), s.sub("crypted")});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  std::vector<jsonvalue> lines = testjson::jsonlines(r.output, kVaultpackTypes);
  std::map<std::string, std::vector<std::string>> clamped;
  for (const jsonvalue &v : testjson::oftype(lines, "packed")) {
    std::vector<std::string> names;
    if (const jsonvalue *c = v.field("clamped")) {
      for (const jsonvalue &name : c->values) names.push_back(name.text);
    }
    clamped[v.string("path")] = names;
  }
  EXPECT_EQ(clamped, (std::map<std::string, std::vector<std::string>>{
                         {"new.txt", {}}, {"old.txt", {"last write", "last access"}}}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(number(lines.back(), "clamped"), "1");
}

// Without --json not one line changes: the text lines of the same run
// hold no object, and --json holds no text line (every line parses above).
TEST(JsonEvents, TheTextLinesStayWithoutJson) {
  ScratchDir s;
  testutil::makedirs(s.sub("source"));
  testutil::writefile(s.sub("source/a.txt"), "alpha");
  testutil::writefile(s.sub("key"), kAesKey);
  RunResult pack = testutil::run(kVaultpack,
                                 {kAes, s.sub("key"), "2", s.sub("source"), s.sub("crypted")});
  EXPECT_EQ(pack.status, 0);
  EXPECT_EQ(pack.output, "Packing file a.txt ... done.\n\nPacked 0 directories and 1 files into " +
                             s.sub("crypted") + ", 0 failed.\n");
  testutil::makedirs(s.sub("out"));
  RunResult restore =
      testutil::run(kUnvault, {kAes, s.sub("key"), "2", s.sub("crypted"), s.sub("out")});
  EXPECT_EQ(restore.status, 0);
  EXPECT_EQ(restore.output, "Restoring file a.txt ... done.\n");
}
