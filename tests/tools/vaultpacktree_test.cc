// What vaultpack records of a tree in its manifest, through the built
// program: every directory, file and link as lstat sees it, hard links,
// files packed as parts and paths packed under stand-ins, and what a
// restore that reads no manifest makes of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/manifestreader.h"
#include "format/treeitem.h"
#include "os2/doscalls.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

namespace {

using testutil::RunResult;
using testutil::ScratchDir;

const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kIdentity = std::string(VAULT_PLUGIN_DIR) + "/identity.dll";
// The identity plug-in takes any key: 16 bytes, 32 characters of text.
const std::string kKeyText(32, 'a');
const size_t kPartSize = 4096;

std::string bytesof(const unsigned char *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

std::string backslashed(std::string path) {
  for (char &c : path)
    if (c == '/') c = '\\';
  return path;
}

void settimes(const std::string &path, long long seconds, long nanoseconds) {
  // Access and modification times apart, both with nanoseconds.
  struct timespec times[2] = {{seconds - 1000, nanoseconds / 3}, {seconds, nanoseconds}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// The source tree: links of every sort, hard links, modes, a name with a
// backslash (a directory and a file), a path of 300 bytes and a file of
// several parts.
struct Fixture {
  ScratchDir s;
  std::string source = s.sub("source");
  std::string longdirs;  // 4 directories of 60 bytes below "long"
  std::string longfile;  // the 300-byte path below them
  std::string big;       // the bytes of the file packed in parts

  Fixture() {
    std::mt19937 rng(11);
    for (int i = 0; i < 10000; ++i) big.push_back(static_cast<char>(rng() & 0xff));
    const std::string n60(59, 'n');
    longdirs = "long/" + n60 + "1/" + n60 + "2/" + n60 + "3/" + n60 + "4";
    longfile = longdirs + "/" + std::string(300 - longdirs.size() - 1, 'f');
    testutil::makedirs(source + "/" + longdirs);
    testutil::makedirs(source + "/d/e");
    testutil::makedirs(source + "/odd\\dir");
    put("plain", "plain\n", 0755);
    put("setuid", "runs as its owner\n", 04755);
    put("d/private", "mine\n", 0700);
    put("d/e/big", big, 0644);
    put("back\\slash", "a backslash\n", 0640);
    put("odd\\dir/inner", "below a backslash\n", 0600);
    put(longfile, "a long way down\n", 0644);
    EXPECT_EQ(0, link((source + "/plain").c_str(), (source + "/hard").c_str()));
    EXPECT_EQ(0, link((source + "/plain").c_str(), (source + "/d/e/hard2").c_str()));
    EXPECT_EQ(0, symlink("plain", (source + "/relative").c_str()));
    EXPECT_EQ(0, symlink(s.sub("outside").c_str(), (source + "/absolute").c_str()));
    EXPECT_EQ(0, symlink("../nowhere", (source + "/d/dangling").c_str()));
    EXPECT_EQ(0, symlink("d/e", (source + "/todir").c_str()));
    testutil::writefile(s.sub("outside"), "never read\n");
    EXPECT_EQ(0, chmod((source + "/d").c_str(), 0700));
    EXPECT_EQ(0, chmod((source + "/d/e").c_str(), 0755));
    // Times last, deepest first, so that nothing made moves them again.
    long long when = 1600000000;
    for (const std::string &path :
         {std::string("plain"), std::string("setuid"), std::string("d/private"),
          std::string("d/e/big"), std::string("back\\slash"), std::string("odd\\dir/inner"),
          longfile, std::string("relative"), std::string("absolute"),
          std::string("d/dangling"), std::string("todir"), std::string("d/e"),
          std::string("d"), std::string("odd\\dir"), longdirs})
    {
      when += 3607;
      settimes(source + "/" + path, when, 123456789 + static_cast<long>(when % 1000));
    }
    testutil::writefile(s.sub("key"), kKeyText + "\n");
  }
  void put(const std::string &relative, const std::string &bytes, mode_t mode) {
    testutil::writefile(source + "/" + relative, bytes);
    EXPECT_EQ(0, chmod((source + "/" + relative).c_str(), mode));
  }
  RunResult pack(const std::string &crypted, bool nomanifest = false) {
    std::vector<std::string> args = {kIdentity, s.sub("key"), "1", source, crypted};
    if (nomanifest) args.insert(args.begin(), "--no-manifest");
    testutil::RunOptions options;
    options.env = {"VAULTPACK_PARTSIZE=" + std::to_string(kPartSize)};
    return testutil::run(kVaultpack, "vaultpack", args, options);
  }
};

// Every path below root as lstat sees it, never following a link, its
// times left as they were.
void statall(const std::string &root, const std::string &relative,
             std::map<std::string, struct stat> *out) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  for (const std::string &name : testutil::listdir(dir)) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    ASSERT_EQ(0, lstat((root + "/" + child).c_str(), &st)) << child;
    (*out)[child] = st;
    if (!S_ISDIR(st.st_mode)) continue;
    statall(root, child, out);
    // Listing it moved its access time: put back what was seen.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (root + "/" + child).c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
}

std::string ownername(uid_t uid) {
  struct passwd *p = getpwuid(uid);
  return p != nullptr ? p->pw_name : "";
}
std::string groupname(gid_t gid) {
  struct group *g = getgrgid(gid);
  return g != nullptr ? g->gr_name : "";
}

// An entry of the identity plug-in read back: its header's path and its data.
struct Entry {
  std::string path;
  std::string data;
  bool directory = false;
};

Entry readentry(const std::string &file) {
  const std::string bytes = testutil::readfile(file);
  Entry e;
  EXPECT_GE(bytes.size(), identityvault::HEADER) << file;
  if (bytes.size() < identityvault::HEADER) return e;
  e.path = std::string(bytes.c_str());
  FILESTATUS3 status;
  memcpy(&status, bytes.data() + identityvault::NAMEBLOCK, sizeof status);
  e.directory = (status.attrFile & FILE_DIRECTORY) != 0;
  e.data = bytes.substr(identityvault::HEADER, status.cbFile);
  return e;
}

// The manifest in crypted records every thing of the source as before
// shows it, and every entry there is named by an item, its bytes what the
// item says.
void expectrecorded(const Fixture &f, const std::string &crypted,
                    std::map<std::string, struct stat> &before) {
  manifest *m = nullptr;
  ASSERT_EQ(manifestopen(&m, crypted.c_str(),
                         reinterpret_cast<const unsigned char *>(kKeyText.data()), kKeyText.size()),
            MANIFEST_OPENED);
  std::set<std::string> recorded;
  std::set<std::string> entriesnamed;
  std::string standins;
  for (size_t i = 0; i < manifestitemcount(m); ++i) {
    treeitem item;
    manifestitemat(m, i, &item);
    EXPECT_EQ(treeitemcheck(&item), TREEITEM_SOUND) << i;
    const std::string path = bytesof(item.path, item.pathsize);
    SCOPED_TRACE(path);
    if (item.kind == TREE_STANDINS) {
      // The stand-ins' directory comes first, named after nothing of the tree.
      EXPECT_EQ(path, "vault-standins");
      EXPECT_TRUE(recorded.empty());
      EXPECT_EQ(before.count(path), 0u);
      standins = path;
      const std::string index = bytesof(item.indexname, item.indexnamesize);
      Entry e = readentry(crypted + "/" + index);
      EXPECT_EQ(e.path, "vault-standins\\INDEX.txt");
      entriesnamed.insert(index);
      entriesnamed.insert(bytesof(item.storedname, item.storednamesize));
      continue;
    }
    ASSERT_EQ(before.count(path), 1u) << "no such path in the source";
    EXPECT_TRUE(recorded.insert(path).second) << "recorded twice";
    // A directory before its contents.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_EQ(recorded.count(path.substr(0, slash)), 1u);
    }
    const struct stat &st = before[path];
    EXPECT_EQ(item.mode, st.st_mode & 07777);
    EXPECT_EQ(item.mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(item.mtimens, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    EXPECT_EQ(item.atime, st.st_atim.tv_sec);
    EXPECT_EQ(item.atimens, static_cast<uint32_t>(st.st_atim.tv_nsec));
    EXPECT_EQ(item.uid, st.st_uid);
    EXPECT_EQ(item.gid, st.st_gid);
    EXPECT_EQ(bytesof(item.owner, item.ownersize), ownername(st.st_uid));
    EXPECT_EQ(bytesof(item.group, item.groupsize), groupname(st.st_gid));
    const bool standin = path.size() > 259 || path.find('\\') != std::string::npos;
    switch (item.kind) {
      case TREE_DIRECTORY: {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        const std::string stored = bytesof(item.storedname, item.storednamesize);
        // One the entry format cannot name has no entry.
        EXPECT_EQ(stored.empty(), standin);
        if (!stored.empty()) {
          Entry e = readentry(crypted + "/" + stored);
          EXPECT_TRUE(e.directory);
          EXPECT_EQ(e.path, backslashed(path));
          entriesnamed.insert(stored);
        }
        break;
      }
      case TREE_SYMLINK: {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        char target[4096];
        ssize_t n = readlink((f.source + "/" + path).c_str(), target, sizeof target);
        ASSERT_GT(n, 0);
        EXPECT_EQ(bytesof(item.target, item.targetsize), std::string(target, (size_t)n));
        break;
      }
      case TREE_HARDLINK: {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        const std::string to = bytesof(item.target, item.targetsize);
        // Its file was recorded before it, and is the same file.
        EXPECT_EQ(recorded.count(to), 1u) << to;
        EXPECT_EQ(before[to].st_ino, st.st_ino);
        EXPECT_EQ(to, "d/e/hard2");
        break;
      }
      case TREE_FILE: {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(item.size, static_cast<uint64_t>(st.st_size));
        const std::string bytes = testutil::readfile(f.source + "/" + path);
        const bool inparts = bytes.size() >= kPartSize;
        EXPECT_EQ(item.parts, inparts ? (bytes.size() + kPartSize - 1) / kPartSize : 1u);
        std::string joined;
        for (uint32_t p = 0; p < item.parts; ++p) {
          treepart part;
          ASSERT_EQ(treepartat(&item, p, &part), 0);
          EXPECT_EQ(part.offset, joined.size());
          EXPECT_LE(part.size, kPartSize);
          const std::string stored = bytesof(part.name, part.namesize);
          size_t index = 0;
          uint32_t which = 0;
          ASSERT_EQ(manifestitemofentry(m, stored.data(), stored.size(), &index, &which), 0);
          EXPECT_EQ(index, i);
          EXPECT_EQ(which, p);
          Entry e = readentry(crypted + "/" + stored);
          EXPECT_EQ(e.data.size(), part.size);
          joined += e.data;
          // A stand-in's entry is packed under the stand-ins' directory.
          if (standin || inparts) {
            EXPECT_EQ(e.path.rfind(standins + "\\", 0), 0u) << e.path;
          } else {
            EXPECT_EQ(e.path, backslashed(path));
          }
          entriesnamed.insert(stored);
        }
        EXPECT_TRUE(joined == bytes);
        break;
      }
      default:
        ADD_FAILURE() << "kind " << item.kind;
    }
  }
  // Every thing of the source is recorded, and every entry named by an item.
  for (const auto &[path, st] : before) EXPECT_EQ(recorded.count(path), 1u) << path;
  for (const std::string &name : testutil::listdir(crypted))
    if (name[0] == '.') {
      EXPECT_EQ(entriesnamed.count(name), 1u) << name;
    }
  EXPECT_EQ(manifestcount(m), entriesnamed.size());
  manifestclose(m);
}

TEST(VaultpackTree, ManifestRecordsEveryThingAsLstatSeesIt) {
  Fixture f;
  std::map<std::string, struct stat> before;
  statall(f.source, "", &before);
  const std::string crypted = f.s.sub("crypted");
  RunResult r = f.pack(crypted);
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  // A line for each link, in the manner of an entry's.
  for (const std::string &line :
       {std::string("Recording link relative -> plain ... done.\n"),
        "Recording link absolute -> " + f.s.sub("outside") + " ... done.\n",
        std::string("Recording link d\\dangling -> ../nowhere ... done.\n"),
        std::string("Recording link todir -> d/e ... done.\n"),
        std::string("Recording hard link hard to d\\e\\hard2 ... done.\n"),
        std::string("Recording hard link plain to d\\e\\hard2 ... done.\n"),
        std::string("Packing file d\\e\\big (part 3 of 3, as vault-standins\\000002.part003) "
                    "... done.\n")})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;

  expectrecorded(f, crypted, before);
  // Nothing a link points to was packed or touched.
  EXPECT_EQ(testutil::readfile(f.s.sub("outside")), "never read\n");
}

// A pack cut short (its manifest not yet named, an entry not yet made) is
// finished by the same run again, the items all written by that run.
TEST(VaultpackTree, ResumedPackRecordsTheTreeWhole) {
  Fixture f;
  const std::string crypted = f.s.sub("crypted");
  ASSERT_EQ(f.pack(crypted).status, 0);
  ASSERT_EQ(0, unlink((crypted + "/vault.manifest").c_str()));
  std::vector<std::string> entries = testutil::listdir(crypted);
  ASSERT_FALSE(entries.empty());
  ASSERT_EQ(0, unlink((crypted + "/" + entries.back()).c_str()));
  std::map<std::string, struct stat> before;
  statall(f.source, "", &before);
  RunResult r = f.pack(crypted);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("kept (packed by an earlier run).\n"), std::string::npos) << r.output;
  expectrecorded(f, crypted, before);
}

// A restore that reads no manifest brings back the stand-ins and parts as
// plain files under the stand-ins' directory, and its index names the real
// path of each: nothing is lost. Without a manifest, vaultpack refuses
// what it could not record, as it always has.
TEST(VaultpackTree, WithoutTheManifestStandInsAreFilesAndTheIndexNamesThem) {
  Fixture f;
  const std::string crypted = f.s.sub("crypted");
  RunResult r = f.pack(crypted);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string restored = f.s.sub("restored");
  testutil::makedirs(restored);
  RunResult u = testutil::run(kUnvault, {"--no-manifest", kIdentity, f.s.sub("key"), "1",
                                         crypted, restored});
  EXPECT_EQ(u.status, 0) << u.output;
  const std::string index = testutil::readfile(restored + "/vault-standins/INDEX.txt");
  std::istringstream lines(index);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line[0], '#') << line;
  std::map<std::string, std::string> real;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    real[line.substr(0, tab)] = line.substr(tab + 1);
  }
  const std::map<std::string, std::string> expected = {
      {"000001", "back\\\\slash"},
      {"000002.part001", "d/e/big"},
      {"000002.part002", "d/e/big"},
      {"000002.part003", "d/e/big"},
      {"000003", f.longfile},
      {"000004", "odd\\\\dir/inner"},
  };
  EXPECT_EQ(real, expected);
  std::vector<std::string> names = testutil::listdir(restored + "/vault-standins");
  std::vector<std::string> wanted = {"000001", "000002.part001", "000002.part002",
                                     "000002.part003", "000003", "000004", "INDEX.txt"};
  EXPECT_EQ(names, wanted);
  EXPECT_EQ(testutil::readfile(restored + "/vault-standins/000001"), "a backslash\n");
  EXPECT_EQ(testutil::readfile(restored + "/vault-standins/000003"), "a long way down\n");
  EXPECT_EQ(testutil::readfile(restored + "/vault-standins/000004"), "below a backslash\n");
  const std::string joined = testutil::readfile(restored + "/vault-standins/000002.part001") +
                             testutil::readfile(restored + "/vault-standins/000002.part002") +
                             testutil::readfile(restored + "/vault-standins/000002.part003");
  EXPECT_TRUE(joined == f.big);
  // The first path of a file with hard links is its entry's.
  EXPECT_EQ(testutil::readfile(restored + "/d/e/hard2"), "plain\n");

  // --no-manifest: links, the backslash names and the long path refused.
  RunResult bare = f.pack(f.s.sub("bare"), true);
  EXPECT_EQ(bare.status, 2);
  for (const std::string &l :
       {std::string("Skipping relative ... not a regular file or directory\n"),
        std::string("Skipping d\\dangling ... not a regular file or directory\n"),
        std::string("Skipping file back\\slash ... its name holds a backslash\n"),
        std::string("Packing file d\\e\\big ... done.\n")})
    EXPECT_NE(bare.output.find(l), std::string::npos) << l << bare.output;
  EXPECT_EQ(bare.output.find("vault-standins"), std::string::npos) << bare.output;
  EXPECT_FALSE(testutil::exists(f.s.sub("bare/vault.manifest")));
}

// The stand-ins' directory takes a name the tree's top does not hold.
TEST(VaultpackTree, StandInsDirectoryNameIsNotTheTreesOwn) {
  ScratchDir s;
  testutil::makedirs(s.sub("source/vault-standins"));
  testutil::writefile(s.sub("source/vault-standins.1"), "taken too\n");
  testutil::writefile(s.sub("source/a\\b"), "stand-in\n");
  testutil::writefile(s.sub("key"), kKeyText + "\n");
  RunResult r = testutil::run(kVaultpack, "vaultpack",
                              {kIdentity, s.sub("key"), "1", s.sub("source"), s.sub("crypted")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Packing file a\\b (as vault-standins.2\\000001) ... done.\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Packing file vault-standins.1 ... done.\n"), std::string::npos)
      << r.output;
}

}  // namespace
