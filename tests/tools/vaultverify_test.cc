// vaultverify through the built programs: a vault packed by vaultpack and
// the tree unvault restored from it, then changed in the tree or tampered
// with in the vault, against the lines, the JSON lines and the exit status;
// and neither directory changes in any way, to the nanosecond.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "format/treeitem.h"
#include "tests/support/jsonlines.h"
#include "tests/support/testutil.h"
#include "tests/support/treevault.h"

namespace {

using testutil::RunResult;
using testutil::ScratchDir;

const std::string kVaultverify = VAULT_BIN_DIR "/vaultverify";
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kAes = VAULT_PLUGIN_DIR "/aes.dll";
const char kKey[] = "8f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n";
const char kOtherKey[] = "0f1e0c2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100\n";
const std::string kRounds = "2";
// aes: a 272-byte name block and a 32-byte info block ahead of the data.
const size_t kAesHeader = 304;
// Two files of several pieces: one the verifier reads in batches, one it
// reads whole.
const size_t kDeepSize = 300000;
const size_t kTopSize = 70000;

// A name that is not UTF-8 (Latin-1 "café").
const std::string kLatin1 = "caf\xe9";

std::string pseudorandom(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (char)(seed >> 23);
  }
  return bytes;
}

// The source tree: files and directories, one read-only, one empty, one
// of several pieces, one whose name is not UTF-8.
void makesource(const std::string &root) {
  testutil::makedirs(root + "/docs/sub");
  testutil::writefile(root + "/a.txt", "alpha");
  testutil::writefile(root + "/" + kLatin1, "latin");
  testutil::writefile(root + "/docs/letter.txt", pseudorandom(5000, 1));
  ASSERT_EQ(0, chmod((root + "/docs/letter.txt").c_str(), 0444));
  testutil::writefile(root + "/docs/notes.txt", "notes");
  testutil::writefile(root + "/docs/sub/deep.bin", pseudorandom(kDeepSize, 2));
  testutil::writefile(root + "/empty.txt", "");
  testutil::writefile(root + "/top.bin", pseudorandom(kTopSize, 3));
}

// A vault of the source tree (s/crypted) and its restore (s/restored).
void packandrestore(const ScratchDir &s) {
  makesource(s.sub("source"));
  testutil::writefile(s.sub("key"), kKey);
  RunResult p = testutil::run(kVaultpack, {kAes, s.sub("key"), kRounds, s.sub("source"),
                                           s.sub("crypted")});
  ASSERT_EQ(p.status, 0) << p.output << p.errors;
  testutil::makedirs(s.sub("restored"));
  RunResult u = testutil::run(kUnvault, {kAes, s.sub("key"), kRounds, s.sub("crypted"),
                                         s.sub("restored")});
  ASSERT_EQ(u.status, 0) << u.output << u.errors;
}

RunResult verify(const ScratchDir &s, std::vector<std::string> options,
                 const std::string &crypted, const std::string &tree = "") {
  options.insert(options.end(), {kAes, s.sub("key"), kRounds, s.sub(crypted)});
  if (!tree.empty()) options.push_back(s.sub(tree));
  return testutil::run(kVaultverify, "vaultverify", options);
}

// Everything stat says of every path below root and of root itself, the
// three times to the nanosecond.
struct seen {
  mode_t mode;
  off_t size;
  ino_t inode;
  struct timespec atime, mtime, ctime;
};

bool operator==(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The names in a directory, read so that its access time stays.
std::vector<std::string> untouchedlisting(const std::string &path) {
  std::vector<std::string> names;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  EXPECT_GE(fd, 0) << path;
  DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (struct dirent *d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void snapshotinto(const std::string &root, const std::string &relative,
                  std::map<std::string, seen> *into) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
  (*into)[relative] = {st.st_mode, st.st_size, st.st_ino, st.st_atim, st.st_mtim, st.st_ctim};
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string &name : untouchedlisting(path)) {
    snapshotinto(root, relative.empty() ? name : relative + "/" + name, into);
  }
}

std::map<std::string, seen> snapshot(const std::string &root) {
  std::map<std::string, seen> all;
  snapshotinto(root, "", &all);
  return all;
}

// Every access time set back before the last write, so that a read that
// moved one would show (however the file system's mount keeps them).
void agetimes(const std::string &root) {
  for (const auto &[relative, st] : snapshot(root)) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct timespec times[2] = {{st.mtime.tv_sec - 86400, 123456789}, {0, UTIME_OMIT}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
  }
}

void expectunchanged(const std::map<std::string, seen> &before, const std::string &root) {
  std::map<std::string, seen> after = snapshot(root);
  std::vector<std::string> beforenames, afternames;
  for (const auto &entry : before) beforenames.push_back(entry.first);
  for (const auto &entry : after) afternames.push_back(entry.first);
  ASSERT_EQ(beforenames, afternames) << root;
  for (const auto &[relative, was] : before) {
    const seen &now = after[relative];
    SCOPED_TRACE(root + "/" + relative);
    EXPECT_EQ(was.mode, now.mode);
    EXPECT_EQ(was.size, now.size);
    EXPECT_EQ(was.inode, now.inode);
    EXPECT_TRUE(was.atime == now.atime) << was.atime.tv_sec << "." << was.atime.tv_nsec
                                        << " now " << now.atime.tv_sec << "."
                                        << now.atime.tv_nsec;
    EXPECT_TRUE(was.mtime == now.mtime);
    EXPECT_TRUE(was.ctime == now.ctime);
  }
}

using testjson::jsonvalue;
using testjson::number;

// Every line one JSON object of vaultverify's types (see jsonlines).
std::vector<jsonvalue> jsonlines(const std::string &output) {
  static const std::set<std::string> known = {"start", "same",  "differs", "missing",
                                               "extra", "failed", "summary"};
  return testjson::jsonlines(output, known);
}

// A path event as "type path [what...]".
std::string described(const jsonvalue &v) {
  std::string text = v.string("type") + " " +
                     (v.field("path") != nullptr ? v.string("path") : v.string("stored"));
  if (const jsonvalue *what = v.field("what")) {
    for (const jsonvalue &w : what->values) text += " " + w.text;
  }
  return text;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

// The entry file of the vault of this size.
std::string entrysized(const std::string &crypted, size_t size) {
  for (const std::string &name : testutil::listdir(crypted)) {
    struct stat st;
    if (name[0] == '.' && stat((crypted + "/" + name).c_str(), &st) == 0 &&
        (size_t)st.st_size == size) {
      return name;
    }
  }
  return "";
}

const std::vector<std::string> kAllSame = {
    "= a.txt", "= " + kLatin1, "= docs", "= docs/letter.txt", "= docs/notes.txt",
    "= docs/sub", "= docs/sub/deep.bin", "= empty.txt", "= top.bin"};

}  // namespace

TEST(Vaultverify, AVaultAndItsRestoredTreeMatchAndNothingInEitherChanges) {
  ScratchDir s;
  ASSERT_NO_FATAL_FAILURE(packandrestore(s));
  agetimes(s.sub("crypted"));
  agetimes(s.sub("restored"));
  const auto crypted = snapshot(s.sub("crypted"));
  const auto restored = snapshot(s.sub("restored"));

  const std::string summary = "9 entries: 9 same, 0 differ, 0 missing, 0 extra, 0 failed.\n";
  RunResult alone = verify(s, {}, "crypted");
  EXPECT_EQ(alone.status, 0) << alone.output << alone.errors;
  EXPECT_EQ(alone.output, joined(kAllSame) + summary);
  RunResult tree = verify(s, {}, "crypted", "restored");
  EXPECT_EQ(tree.status, 0) << tree.output << tree.errors;
  EXPECT_EQ(tree.output, joined(kAllSame) + summary);
  RunResult changed = verify(s, {"--changed"}, "crypted", "restored");
  EXPECT_EQ(changed.status, 0);
  EXPECT_EQ(changed.output, summary);

  RunResult json = verify(s, {"--json"}, "crypted", "restored");
  EXPECT_EQ(json.status, 0) << json.errors;
  std::vector<jsonvalue> lines = jsonlines(json.output);
  ASSERT_EQ(lines.size(), kAllSame.size() + 2) << json.output;
  for (size_t i = 0; i < kAllSame.size(); i++) {
    std::string path = kAllSame[i].substr(2);
    if (path == kLatin1) path = "caf\xef\xbf\xbd";
    EXPECT_EQ(described(lines[i + 1]), "same " + path);
  }
  // The name that is not UTF-8: U+FFFD in the text, its bytes beside.
  EXPECT_EQ(lines[2].string("path"), "caf\xef\xbf\xbd");
  EXPECT_EQ(lines[2].string("path_bytes"), "636166e9");
  EXPECT_EQ(lines[1].field("path_bytes"), nullptr);
  EXPECT_EQ(lines[4].string("kind"), "file");
  EXPECT_EQ(lines[3].string("kind"), "directory");
  const jsonvalue &end = lines.back();
  EXPECT_EQ(number(end, "entries"), "9");
  EXPECT_EQ(number(end, "same"), "9");
  EXPECT_EQ(number(end, "status"), "0");
  EXPECT_EQ(end.string("manifest"), "checked");

  expectunchanged(crypted, s.sub("crypted"));
  expectunchanged(restored, s.sub("restored"));
}

TEST(Vaultverify, EachChangeInTheTreeIsReportedWithItsSignAndReason) {
  ScratchDir s;
  ASSERT_NO_FATAL_FAILURE(packandrestore(s));
  const std::string r = s.sub("restored");
  struct stat docs, a;
  ASSERT_EQ(0, stat((r + "/docs").c_str(), &docs));
  ASSERT_EQ(0, stat((r + "/a.txt").c_str(), &a));
  // Content changed, size and time kept.
  testutil::writefile(r + "/a.txt", "alphA");
  struct timespec atimes[2] = {a.st_atim, a.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "/a.txt").c_str(), atimes, 0));
  // Touched: an hour later (a touch within the two seconds a record holds
  // a time to is not seen).
  struct stat notes;
  ASSERT_EQ(0, stat((r + "/docs/notes.txt").c_str(), &notes));
  struct timespec later[2] = {notes.st_atim, {notes.st_mtim.tv_sec + 3600, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "/docs/notes.txt").c_str(), later, 0));
  // Removed, and one added (docs keeps its time: only the file is new).
  ASSERT_EQ(0, unlink((r + "/top.bin").c_str()));
  testutil::writefile(r + "/docs/added.txt", "new");
  struct timespec docstimes[2] = {docs.st_atim, docs.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "/docs").c_str(), docstimes, 0));
  // Made writable.
  ASSERT_EQ(0, chmod((r + "/docs/letter.txt").c_str(), 0644));
  // A directory re-dated.
  struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "/docs/sub").c_str(), old, 0));
  // Grown (the last write's time put back), and a file become a directory.
  struct stat deep;
  ASSERT_EQ(0, stat((r + "/docs/sub/deep.bin").c_str(), &deep));
  int fd = open((r + "/docs/sub/deep.bin").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, write(fd, "+", 1));
  close(fd);
  struct timespec deeptimes[2] = {deep.st_atim, deep.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "/docs/sub/deep.bin").c_str(), deeptimes, 0));
  ASSERT_EQ(0, unlink((r + "/empty.txt").c_str()));
  ASSERT_EQ(0, mkdir((r + "/empty.txt").c_str(), 0755));
  agetimes(s.sub("crypted"));
  agetimes(r);
  const auto crypted = snapshot(s.sub("crypted"));
  const auto restored = snapshot(r);

  const std::vector<std::string> lines = {
      "* a.txt  (content)",    "= " + kLatin1,           "= docs",
      "+ docs/added.txt",      "* docs/letter.txt  (mode)", "* docs/notes.txt  (time)",
      "* docs/sub  (time)",    "* docs/sub/deep.bin  (size)", "* empty.txt  (kind)",
      "- top.bin"};
  const std::string summary = "9 entries: 2 same, 6 differ, 1 missing, 1 extra, 0 failed.\n";
  RunResult text = verify(s, {}, "crypted", "restored");
  EXPECT_EQ(text.status, 2) << text.errors;
  EXPECT_EQ(text.output, joined(lines) + summary);

  RunResult changed = verify(s, {"--changed"}, "crypted", "restored");
  EXPECT_EQ(changed.status, 2);
  std::vector<std::string> notsame;
  for (const std::string &line : lines) {
    if (line[0] != '=') notsame.push_back(line);
  }
  EXPECT_EQ(changed.output, joined(notsame) + summary);

  // --only as unvault takes it: the entries at or below the path and the
  // directory entries above it; the tree's extras below it alone.
  RunResult only = verify(s, {"--only", "docs/sub", "--changed"}, "crypted", "restored");
  EXPECT_EQ(only.status, 2);
  EXPECT_EQ(only.output,
            "* docs/sub  (time)\n* docs/sub/deep.bin  (size)\n"
            "3 entries: 1 same, 2 differ, 0 missing, 0 extra, 0 failed.\n");
  RunResult onlyadded = verify(s, {"--only", "docs/added.txt"}, "crypted", "restored");
  EXPECT_EQ(onlyadded.status, 2);
  EXPECT_EQ(onlyadded.output,
            "= docs\n+ docs/added.txt\n"
            "1 entries: 1 same, 0 differ, 0 missing, 1 extra, 0 failed.\n");
  EXPECT_NE(onlyadded.errors.find("docs/added.txt"), std::string::npos) << onlyadded.errors;

  // --exclude as unvault takes it: a name at any depth or a path from the
  // top, what lies below it left out too, and the tree's extras there not
  // listed; it wins over --only.
  struct excludecase {
    std::vector<std::string> options;
    std::vector<std::string> lines;
    std::string summary;
  };
  const excludecase excludes[] = {
      {{"--exclude", "docs"},
       {"* a.txt  (content)", "= " + kLatin1, "* empty.txt  (kind)", "- top.bin"},
       "4 entries: 1 same, 2 differ, 1 missing, 0 extra, 0 failed.\n"},
      {{"--exclude=*.bin"},
       {"* a.txt  (content)", "= " + kLatin1, "= docs", "+ docs/added.txt",
        "* docs/letter.txt  (mode)", "* docs/notes.txt  (time)", "* docs/sub  (time)",
        "* empty.txt  (kind)"},
       "7 entries: 2 same, 5 differ, 0 missing, 1 extra, 0 failed.\n"},
      {{"--only", "docs", "--exclude", "sub", "--exclude", "docs/added.txt"},
       {"= docs", "* docs/letter.txt  (mode)", "* docs/notes.txt  (time)"},
       "3 entries: 1 same, 2 differ, 0 missing, 0 extra, 0 failed.\n"},
  };
  for (const excludecase &c : excludes) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    RunResult excluded = verify(s, c.options, "crypted", "restored");
    EXPECT_EQ(excluded.status, 2) << excluded.errors;
    EXPECT_EQ(excluded.output, joined(c.lines) + c.summary);
  }
  // Everything that differs left out: the rest matches.
  RunResult clean = verify(s, {"--exclude", "a.txt", "--exclude", "docs", "--exclude", "empty.txt",
                               "--exclude", "top.bin"},
                           "crypted", "restored");
  EXPECT_EQ(clean.status, 0) << clean.output << clean.errors;
  EXPECT_EQ(clean.output, "= " + kLatin1 + "\n1 entries: 1 same, 0 differ, 0 missing, 0 extra, 0 failed.\n");

  RunResult json = verify(s, {"--json"}, "crypted", "restored");
  EXPECT_EQ(json.status, 2);
  std::vector<jsonvalue> events = jsonlines(json.output);
  std::vector<std::string> got;
  for (size_t i = 1; i + 1 < events.size(); i++) got.push_back(described(events[i]));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "differs a.txt content", "same caf\xef\xbf\xbd", "same docs",
                     "extra docs/added.txt", "differs docs/letter.txt mode",
                     "differs docs/notes.txt time", "differs docs/sub time",
                     "differs docs/sub/deep.bin size", "differs empty.txt kind",
                     "missing top.bin"}));
  if (!events.empty()) {
    EXPECT_EQ(number(events.back(), "differs"), "6");
    EXPECT_EQ(number(events.back(), "missing"), "1");
    EXPECT_EQ(number(events.back(), "extra"), "1");
    EXPECT_EQ(number(events.back(), "status"), "2");
  }

  expectunchanged(crypted, s.sub("crypted"));
  expectunchanged(restored, r);
}

// The tree is reached through its directory alone: a link in it is
// reported, never followed.
TEST(Vaultverify, ALinkInTheTreeIsNotFollowed) {
  ScratchDir s;
  ASSERT_NO_FATAL_FAILURE(packandrestore(s));
  const std::string r = s.sub("restored");
  // docs moved away and a link to it in its place: every byte the same
  // through the link.
  ASSERT_EQ(0, rename((r + "/docs").c_str(), s.sub("elsewhere").c_str()));
  ASSERT_EQ(0, symlink(s.sub("elsewhere").c_str(), (r + "/docs").c_str()));
  RunResult run = verify(s, {"--changed"}, "crypted", "restored");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output,
            "* docs  (kind)\n* docs/letter.txt  (kind)\n* docs/notes.txt  (kind)\n"
            "* docs/sub  (kind)\n* docs/sub/deep.bin  (kind)\n"
            "9 entries: 4 same, 5 differ, 0 missing, 0 extra, 0 failed.\n");
}

// A name in the tree may hold anything: as JSON its control characters, C1
// ones too, are escapes, and the line stays one valid object.
TEST(Vaultverify, ANameInTheTreeReachesNoOutputRaw) {
  ScratchDir s;
  ASSERT_NO_FATAL_FAILURE(packandrestore(s));
  const std::string name = "evil\x1b]0;title\x07\xc2\x9b" "2J\"q\\";
  struct stat docs;
  ASSERT_EQ(0, stat(s.sub("restored/docs").c_str(), &docs));
  testutil::writefile(s.sub("restored/docs/" + name), "x");
  struct timespec times[2] = {docs.st_atim, docs.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, s.sub("restored/docs").c_str(), times, 0));
  RunResult json = verify(s, {"--json", "--changed"}, "crypted", "restored");
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.output.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.output.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(json.output.find("\"docs/evil\\u001b]0;title\\u0007\\u009b2J\\\"q\\\\\""),
            std::string::npos)
      << json.output;
  std::vector<jsonvalue> events = jsonlines(json.output);
  std::vector<std::string> got;
  for (size_t i = 1; i + 1 < events.size(); i++) got.push_back(described(events[i]));
  EXPECT_EQ(got, (std::vector<std::string>{"extra docs/" + name}));
}

// The tampering of a sealed vault, each on a large entry (read in batches)
// and on a small one (read whole): found without a tree, and without the
// manifest what can still be found.
TEST(Vaultverify, TamperingWithTheVaultIsFoundWithoutATree) {
  enum { FLIP, CUT, CUTBARE, FLIPBARE, REMOVE, FOREIGN };
  const struct {
    const char *what;
    int change;
    bool tree;
  } cases[] = {
      {"a flipped byte in the data, with the manifest", FLIP, false},
      {"an entry cut short, with the manifest", CUT, false},
      {"an entry cut short, without the manifest", CUTBARE, false},
      {"a flipped byte without the manifest, against the tree", FLIPBARE, true},
      {"an entry removed", REMOVE, false},
      {"a hidden file that is no entry", FOREIGN, false},
  };
  const struct {
    std::string path;
    size_t size;  // of its data
  } targets[] = {{"docs/sub/deep.bin", kDeepSize}, {"top.bin", kTopSize}};
  const std::string none = "No vault.manifest: the entries' pieces are not checked.\n";
  for (const auto &target : targets) {
    for (const auto &c : cases) {
      SCOPED_TRACE(target.path + ": " + c.what);
      ScratchDir s;
      ASSERT_NO_FATAL_FAILURE(packandrestore(s));
      const size_t stored = target.size + kAesHeader;
      const std::string entry = entrysized(s.sub("crypted"), stored);
      ASSERT_FALSE(entry.empty());
      const std::string entrypath = s.sub("crypted/" + entry);
      const size_t flipped = stored * 3 / 4, cut = stored / 2;
      std::vector<std::string> lines = kAllSame;
      auto self = std::find(lines.begin(), lines.end(), "= " + target.path);
      ASSERT_NE(self, lines.end());
      std::string summary;
      if (c.change == FLIP || c.change == FLIPBARE) {
        // Without the manifest, in the last of a large entry's batches.
        std::string bytes = testutil::readfile(entrypath);
        bytes[c.change == FLIP ? flipped : stored - 10] ^= 0x01;
        testutil::writefile(entrypath, bytes);
      }
      if (c.change == CUT || c.change == CUTBARE) {
        ASSERT_EQ(0, truncate(entrypath.c_str(), (off_t)cut));
      }
      if (c.change == CUTBARE || c.change == FLIPBARE) {
        ASSERT_EQ(0, unlink(s.sub("crypted/vault.manifest").c_str()));
      }
      const std::string nine = "9 entries: 8 same, ";
      switch (c.change) {
        case FLIP:
          *self = "! " + target.path + "  (corrupt: piece " + std::to_string(flipped / 65536) +
                  " is not as vault.manifest records it)";
          summary = nine + "0 differ, 0 missing, 0 extra, 1 failed.\n";
          break;
        case CUT:
          *self = "! " + target.path + "  (truncated: " + std::to_string(cut) +
                  " bytes of the " + std::to_string(stored) + " vault.manifest records)";
          summary = nine + "0 differ, 0 missing, 0 extra, 1 failed.\n";
          break;
        case CUTBARE:
          *self = "! " + target.path + "  (truncated: " + std::to_string(cut - kAesHeader) +
                  " of the " + std::to_string(target.size) + " data bytes recorded)";
          summary = nine + "0 differ, 0 missing, 0 extra, 1 failed.\n" + none;
          break;
        case FLIPBARE:
          *self = "* " + target.path + "  (content)";
          summary = nine + "1 differ, 0 missing, 0 extra, 0 failed.\n" + none;
          break;
        case REMOVE:
          ASSERT_EQ(0, unlink(entrypath.c_str()));
          lines.erase(self);
          lines.insert(lines.begin(),
                       "- " + entry + "  (listed in vault.manifest, not in the directory)");
          summary = "8 entries: 8 same, 0 differ, 1 missing, 0 extra, 0 failed.\n";
          break;
        case FOREIGN:
          testutil::writefile(s.sub("crypted/.zzforeign"), pseudorandom(1000, 9));
          lines.insert(lines.begin(),
                       {"! .zzforeign  (its header does not decipher: no entry under this key)",
                        "+ .zzforeign  (not listed in vault.manifest)"});
          summary = "9 entries: 9 same, 0 differ, 0 missing, 1 extra, 1 failed.\n";
          break;
      }
      agetimes(s.sub("crypted"));
      agetimes(s.sub("restored"));
      const auto crypted = snapshot(s.sub("crypted"));
      const auto restored = snapshot(s.sub("restored"));
      RunResult run = verify(s, {}, "crypted", c.tree ? "restored" : "");
      EXPECT_EQ(run.status, 2) << run.errors;
      EXPECT_EQ(run.output, joined(lines) + summary);
      RunResult json = verify(s, {"--json"}, "crypted", c.tree ? "restored" : "");
      EXPECT_EQ(json.status, 2);
      std::vector<jsonvalue> events = jsonlines(json.output);
      EXPECT_EQ(events.size(), lines.size() + 2) << json.output;
      expectunchanged(crypted, s.sub("crypted"));
      expectunchanged(restored, s.sub("restored"));
    }
  }
}

TEST(Vaultverify, NothingDecipheredUnderAnotherKeyIsStatusThree) {
  ScratchDir s;
  ASSERT_NO_FATAL_FAILURE(packandrestore(s));
  testutil::writefile(s.sub("key"), kOtherKey);
  RunResult run = verify(s, {}, "crypted", "restored");
  EXPECT_EQ(run.status, 3) << run.output << run.errors;
  EXPECT_NE(run.output.find("No crypted entry could be deciphered in " + s.sub("crypted")),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("\n+ "), std::string::npos) << run.output;
  RunResult json = verify(s, {"--json"}, "crypted", "restored");
  EXPECT_EQ(json.status, 3);
  std::vector<jsonvalue> events = jsonlines(json.output);
  ASSERT_EQ(events.size(), 2u) << json.output;
  EXPECT_EQ(number(events.back(), "status"), "3");
  EXPECT_EQ(events.back().string("manifest"), "unopened");
}

TEST(Vaultverify, RefusesWhatIsNotARunAndReadsItsCommandLineAsTheOthers) {
  ScratchDir s;
  testutil::makedirs(s.sub("crypted"));
  testutil::writefile(s.sub("key"), kKey);
  const std::string k = s.sub("key"), c = s.sub("crypted");
  struct usecase {
    std::vector<std::string> args;
    int status;
    std::string error;  // held by standard error
    std::string output;  // held by standard output
  } cases[] = {
      {{}, 1, "", ""},
      {{kAes, k, kRounds}, 1, "", ""},
      {{kAes, k, kRounds, c, c, c}, 1, "", ""},
      {{"--bogus", kAes, k, kRounds, c, c}, 1, "vaultverify: unknown option --bogus", ""},
      {{"--bogus", kAes, k, kRounds, c}, 1, "vaultverify: unknown option --bogus", ""},
      // Exactly four arguments: every one an argument, whatever it starts with.
      {{"--json", k, kRounds, c}, 1, "", "Can't mount cipher --json"},
      // Options anywhere among the arguments.
      {{kAes, k, kRounds, c, c, "--changed"}, 0, "", "entries: 0 same"},
      {{"--json", kAes, k, kRounds, c}, 0, "", "{\"type\": \"summary\""},
      {{kAes, k, kRounds, s.sub("nothing")},
       1,
       "vaultverify: crypted data path " + s.sub("nothing") + " does not exist",
       "Wrong path to crypted data was entered : " + s.sub("nothing")},
      {{kAes, k, kRounds, c, s.sub("nothing")},
       1,
       "vaultverify: tree " + s.sub("nothing") + " does not exist",
       "Wrong path to the tree was entered : " + s.sub("nothing")},
      {{kAes, k, kRounds, c, k}, 1, "vaultverify: tree " + k + " is not a directory", ""},
      {{"--only"}, 1, "", ""},
      // An empty vault against an empty tree: nothing to differ.
      {{kAes, k, kRounds, c}, 0, "", ""},
      {{"--json", "--changed", kAes, k, kRounds, c, c}, 0, "", ""},
      {{"--", kAes, k, kRounds, c}, 0, "", ""},
  };
  for (const usecase &u : cases) {
    std::string line;
    for (const std::string &a : u.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = testutil::run(kVaultverify, "vaultverify", u.args);
    EXPECT_EQ(r.status, u.status) << r.output << r.errors;
    if (u.status == 1) {
      // A refusal: why in one line on standard error, then the usage text.
      EXPECT_NE(r.output.find("Usage:"), std::string::npos) << r.output;
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    }
    EXPECT_NE(r.errors.find(u.error), std::string::npos) << r.errors;
    EXPECT_NE(r.output.find(u.output), std::string::npos) << r.output;
  }
  RunResult help = testutil::run(kVaultverify, "vaultverify", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--changed"), std::string::npos);
  RunResult version = testutil::run(kVaultverify, "vaultverify", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("vaultverify ", 0), 0u) << version.output;
}

// A vault whose manifest records the tree as items, against a tree made as
// the items say: every item is compared at its real path (stand-ins and
// parts included) with its kind, mode, exact time and a link's target,
// links looked at and never followed; then a mode changed, a link
// retargeted, a file re-timed by a nanosecond, a hard link broken and a
// link become a directory are each told with their sign and reason, and a
// byte changed in a part of a file in several (one compared in memory, one
// streamed) as its file's content.
TEST(VaultverifyTree, ComparesWhatTheItemsRecord) {
  ScratchDir s;
  const char key[] = "0123456789abcdef0123456789abcdef\n";
  testutil::writefile(s.sub("key"), key);
  std::vector<treevault::node> tree = treevault::sampletree();
  // A first part the verifier streams, then a short last one.
  treevault::node huge = tree[7];
  ASSERT_EQ(huge.path, "big.bin");
  huge.path = "huge.bin";
  huge.parts = {300000, 5};
  huge.data = pseudorandom(300005, 9);
  tree.push_back(huge);
  treevault::write(s.sub("crypted"), tree, std::string(key, 32));
  const std::string r = s.sub("tree") + "/";
  testutil::makedirs(r);
  for (const treevault::node &n : tree) {
    const std::string path = r + n.path;
    if (n.kind == TREE_DIRECTORY) {
      testutil::makedirs(path);
    } else if (n.kind == TREE_FILE) {
      testutil::writefile(path, n.data);
    } else if (n.kind == TREE_SYMLINK) {
      ASSERT_EQ(0, symlink(n.target.c_str(), path.c_str())) << n.path;
    } else {
      ASSERT_EQ(0, link((r + n.target).c_str(), path.c_str())) << n.path;
    }
  }
  // Modes after owners (a change of owner drops the set-user-ID bit), and
  // times last, the directories' after their contents'.
  for (auto n = tree.rbegin(); n != tree.rend(); ++n) {
    if (n->kind == TREE_SYMLINK || n->kind == TREE_HARDLINK) continue;
    const std::string path = r + n->path;
    ASSERT_EQ(0, chown(path.c_str(), n->uid, n->gid)) << n->path;
    ASSERT_EQ(0, chmod(path.c_str(), n->mode)) << n->path;
    struct timespec times[2] = {{n->mtime - 1000, 7}, {n->mtime, (long)n->mtimens}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << n->path;
  }
  auto run = [&] {
    return testutil::run(kVaultverify, "vaultverify",
                         {VAULT_PLUGIN_DIR "/identity.dll", s.sub("key"), "1", s.sub("crypted"),
                          s.sub("tree")});
  };
  std::vector<std::string> lines;
  for (const treevault::node &n : tree) lines.push_back("= " + n.path);
  std::sort(lines.begin(), lines.end());
  RunResult same = run();
  EXPECT_EQ(same.status, 0) << same.errors;
  EXPECT_EQ(same.output,
            joined(lines) + "17 entries: 18 same, 0 differ, 0 missing, 0 extra, 0 failed.\n");

  // The changes, each kept to the one thing it changes.
  struct stat st;
  ASSERT_EQ(0, stat((r + "suid").c_str(), &st));
  ASSERT_EQ(0, chmod((r + "suid").c_str(), 0755));
  ASSERT_EQ(0, unlink((r + "rel").c_str()));
  ASSERT_EQ(0, symlink("docs/other.txt", (r + "rel").c_str()));
  ASSERT_EQ(0, stat((r + "run.sh").c_str(), &st));
  struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec + 1}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "run.sh").c_str(), later, 0));
  // The hard link replaced by a copy of its file, attributes and all.
  ASSERT_EQ(0, stat((r + "docs/hard").c_str(), &st));
  ASSERT_EQ(0, unlink((r + "docs/hard").c_str()));
  testutil::writefile(r + "docs/hard", tree[1].data);
  ASSERT_EQ(0, chown((r + "docs/hard").c_str(), st.st_uid, st.st_gid));
  ASSERT_EQ(0, chmod((r + "docs/hard").c_str(), st.st_mode & 07777));
  struct timespec hardtimes[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "docs/hard").c_str(), hardtimes, 0));
  // A link become a directory, and a file become a link to a copy of it.
  ASSERT_EQ(0, unlink((r + "dirlink").c_str()));
  ASSERT_EQ(0, mkdir((r + "dirlink").c_str(), 0777));
  ASSERT_EQ(0, rename((r + "secret").c_str(), s.sub("secret").c_str()));
  ASSERT_EQ(0, symlink(s.sub("secret").c_str(), (r + "secret").c_str()));
  // One byte in the second part of big.bin, one in the first of huge.bin,
  // their times put back.
  for (const auto &[name, offset] : {std::pair<std::string, off_t>{"big.bin", 141000},
                                     {"huge.bin", 299999}}) {
    const std::string path = r + name;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(1, pread(fd, &byte, 1, offset));
    byte ^= 1;
    ASSERT_EQ(1, pwrite(fd, &byte, 1, offset));
    close(fd);
    struct timespec back[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), back, 0));
  }
  // docs re-dated by the changes in it: put back.
  const treevault::node &docs = tree[0];
  struct timespec docstimes[2] = {{docs.mtime, 0}, {docs.mtime, (long)docs.mtimens}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "docs").c_str(), docstimes, 0));
  struct timespec roottimes[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, r.c_str(), roottimes, 0));
  const std::map<std::string, std::string> changed = {
      {"big.bin", "* big.bin  (content)"},
      {"huge.bin", "* huge.bin  (content)"},
      {"dirlink", "* dirlink  (kind)"},
      {"docs/hard", "* docs/hard  (target)"},
      {"rel", "* rel  (target)"},
      {"run.sh", "* run.sh  (time)"},
      {"secret", "* secret  (kind)"},
      {"suid", "* suid  (mode)"},
  };
  std::vector<std::string> want;
  for (const treevault::node &n : tree) {
    auto c = changed.find(n.path);
    want.push_back(c != changed.end() ? c->second : "= " + n.path);
  }
  std::sort(want.begin(), want.end(), [](const std::string &a, const std::string &b) {
    return a.substr(2) < b.substr(2);
  });
  RunResult differs = run();
  EXPECT_EQ(differs.status, 2) << differs.errors;
  EXPECT_EQ(differs.output,
            joined(want) + "17 entries: 10 same, 8 differ, 0 missing, 0 extra, 0 failed.\n");
}

// The same vault and tree, with several entries tampered with and several
// files changed in the tree, checked on one thread and on several: the
// readers that decipher with contexts of their own give the report the one
// thread gives, line for line and in the same order, text and JSON alike.
TEST(VaultverifyThreads, SeveralThreadsReportAsOneDoes) {
  ScratchDir s;
  const std::string source = s.sub("source");
  // Enough entries that readers run ahead of each other, small ones read
  // whole and two streamed.
  for (int d = 0; d < 4; d++) {
    testutil::makedirs(source + "/d" + std::to_string(d));
    for (int f = 0; f < 40; f++) {
      testutil::writefile(source + "/d" + std::to_string(d) + "/f" + std::to_string(f),
                          pseudorandom((size_t)(f * 97 % 3000), (uint32_t)(d * 100 + f)));
    }
  }
  testutil::writefile(source + "/big1.bin", pseudorandom(kDeepSize, 71));
  testutil::writefile(source + "/big2.bin", pseudorandom(kDeepSize + 1024, 72));
  // Hashed by several threads at once, a batch or two each.
  const size_t kLongSize = 1600000;
  testutil::writefile(source + "/big3.bin", pseudorandom(kLongSize, 73));
  testutil::writefile(s.sub("key"), kKey);
  RunResult p = testutil::run(kVaultpack, {kAes, s.sub("key"), kRounds, source,
                                           s.sub("crypted")});
  ASSERT_EQ(p.status, 0) << p.output << p.errors;
  testutil::makedirs(s.sub("restored"));
  RunResult u = testutil::run(kUnvault, {kAes, s.sub("key"), kRounds, s.sub("crypted"),
                                         s.sub("restored")});
  ASSERT_EQ(u.status, 0) << u.output << u.errors;

  // In the vault: a flipped byte in a small entry and in a streamed one,
  // one cut short, one removed, a hidden file that is no entry.
  const std::string crypted = s.sub("crypted");
  auto flip = [](const std::string &path, size_t at) {
    std::string bytes = testutil::readfile(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x01;
    testutil::writefile(path, bytes);
  };
  const std::string bigentry = entrysized(crypted, kDeepSize + kAesHeader);
  ASSERT_FALSE(bigentry.empty());
  ASSERT_NO_FATAL_FAILURE(flip(s.sub("crypted/" + bigentry), kDeepSize / 2));
  // A byte more than packed; in the longest, a flipped byte past its
  // third batch.
  const std::string longer = entrysized(crypted, kDeepSize + 1024 + kAesHeader);
  const std::string longest = entrysized(crypted, kLongSize + kAesHeader);
  ASSERT_FALSE(longer.empty());
  ASSERT_FALSE(longest.empty());
  testutil::writefile(crypted + "/" + longer,
                      testutil::readfile(crypted + "/" + longer) + "x");
  const size_t late = 3 * 262144 + 5 * 65536 + 17;
  ASSERT_NO_FATAL_FAILURE(flip(crypted + "/" + longest, late));
  std::vector<std::string> entries;
  for (const std::string &name : testutil::listdir(crypted)) {
    if (name[0] == '.' && name != bigentry && name != longer && name != longest) {
      entries.push_back(name);
    }
  }
  std::sort(entries.begin(), entries.end());
  ASSERT_GE(entries.size(), 150u);
  struct stat st;
  for (size_t i : {10u, 40u, 70u}) {
    ASSERT_EQ(0, stat((crypted + "/" + entries[i]).c_str(), &st));
    if ((size_t)st.st_size > kAesHeader + 16) {
      ASSERT_NO_FATAL_FAILURE(flip(crypted + "/" + entries[i], (size_t)st.st_size - 5));
    }
  }
  ASSERT_EQ(0, truncate((crypted + "/" + entries[90]).c_str(), (off_t)kAesHeader + 3));
  ASSERT_EQ(0, unlink((crypted + "/" + entries[120]).c_str()));
  testutil::writefile(crypted + "/.zzforeign", pseudorandom(1000, 9));
  // In the tree: a changed byte, another size, a file gone, one extra.
  const std::string r = s.sub("restored");
  // A changed byte under the time it was restored with: the content
  // alone differs.
  ASSERT_EQ(0, stat((r + "/d1/f7").c_str(), &st));
  ASSERT_NO_FATAL_FAILURE(flip(r + "/d1/f7", 3));
  const struct timespec was[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (r + "/d1/f7").c_str(), was, 0));
  testutil::writefile(r + "/d2/f9", "another size");
  ASSERT_EQ(0, unlink((r + "/d3/f30").c_str()));
  testutil::writefile(r + "/d0/extra", "x");

  auto withthreads = [&](const char *threads, std::vector<std::string> options) {
    options.insert(options.end(), {kAes, s.sub("key"), kRounds, crypted, r});
    testutil::RunOptions run;
    run.env = {std::string("UNVAULT_THREADS=") + threads};
    return testutil::run(kVaultverify, "vaultverify", options, run);
  };
  RunResult one = withthreads("1", {});
  ASSERT_EQ(one.status, 2) << one.errors;
  // What was done shows: the failures, the differences, the missing and
  // the extra, in a report long enough to have been read by many readers.
  EXPECT_NE(one.output.find("! big1.bin  (corrupt: piece"), std::string::npos) << one.output;
  EXPECT_NE(one.output.find("! big2.bin  (corrupt: longer than the " +
                            std::to_string(kDeepSize + 1024 + kAesHeader) +
                            " bytes vault.manifest records)"),
            std::string::npos)
      << one.output;
  EXPECT_NE(one.output.find("! big3.bin  (corrupt: piece " + std::to_string(late / 65536) +
                            " is not as vault.manifest records it)"),
            std::string::npos)
      << one.output;
  EXPECT_NE(one.output.find("* d1/f7  (content)"), std::string::npos) << one.output;
  EXPECT_NE(one.output.find("* d2/f9  (size"), std::string::npos) << one.output;
  EXPECT_NE(one.output.find("- d3/f30\n"), std::string::npos) << one.output;
  EXPECT_NE(one.output.find("+ d0/extra\n"), std::string::npos) << one.output;
  EXPECT_NE(one.output.find("+ .zzforeign  (not listed in vault.manifest)"),
            std::string::npos);
  EXPECT_NE(one.output.find("  (listed in vault.manifest, not in the directory)"),
            std::string::npos);
  const size_t failures = (size_t)std::count(one.output.begin(), one.output.end(), '!');
  EXPECT_GE(failures, 4u) << one.output;
  EXPECT_GT(std::count(one.output.begin(), one.output.end(), '\n'), 150);
  for (const char *threads : {"2", "8"}) {
    SCOPED_TRACE(std::string("UNVAULT_THREADS=") + threads);
    RunResult several = withthreads(threads, {});
    EXPECT_EQ(several.status, one.status);
    EXPECT_EQ(several.output, one.output);
    EXPECT_EQ(several.errors, one.errors);
  }
  // The JSON events, but for the status lines a slow run adds.
  RunResult jsonone = withthreads("1", {"--json"});
  RunResult jsonseveral = withthreads("8", {"--json"});
  EXPECT_EQ(jsonone.status, 2);
  EXPECT_EQ(jsonseveral.status, 2);
  std::vector<jsonvalue> a = jsonlines(jsonone.output), b = jsonlines(jsonseveral.output);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 150u);
  for (size_t i = 1; i < a.size(); i++) {
    EXPECT_EQ(described(a[i]), described(b[i])) << i;
    if (a[i].field("reason") != nullptr) {
      ASSERT_NE(b[i].field("reason"), nullptr) << i;
      EXPECT_EQ(a[i].string("reason"), b[i].string("reason")) << i;
    }
  }
}
