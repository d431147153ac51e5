// unvault with a manifest that holds tree items, through the built
// programs: a tree of links (relative, absolute, dangling, to a directory),
// a hard link, modes with and without set-user-id, owners, exact times, a
// name holding a backslash, a path longer than an entry can carry and a
// file of several parts comes back as it was packed; a table of hostile
// items with the vault's own key is refused item by item, nothing outside
// the decoded directory touched; --no-manifest restores the stand-ins and
// parts as plain files, and --dry-run makes nothing. The vault is packed by
// vaultpack (identity cipher: the headers stay readable, so the test finds
// each entry's path) and its manifest written again with the items.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/manifest.h"
#include "format/manifestwriter.h"
#include "format/treeitem.h"
#include "tests/support/testutil.h"

using testutil::RunResult;
using testutil::ScratchDir;
using testutil::seededbytes;

namespace {

const std::string kUnvault = VAULT_BIN_DIR "/unvault";
const std::string kVaultpack = VAULT_BIN_DIR "/vaultpack";
const std::string kPlugin = VAULT_PLUGIN_DIR "/identity.dll";
const std::string kKeyFile = "0123456789abcdef0123456789abcdef\n";
// What the cipher's setkey receives: twice its 16 key bytes in characters.
const std::string kKeyText = "0123456789abcdef0123456789abcdef";
const std::string kStandins = "_standins";

// One item of the packed tree and the entries it was packed into.
struct Node {
  int kind = 0;
  std::string path;  // the real path
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint32_t ns = 0;
  std::string data;  // a file's contents, a link's target, a hard link's file
  // Header paths ('/'-separated) of its entries: a file's parts in order; a
  // directory's own entry (none: the item alone makes it); the stand-ins'
  // directory and its index.
  std::vector<std::string> entries;
  uint32_t uid = 0xFFFFFFFFu;  // 0xFFFFFFFF: the test's own
  uint32_t gid = 0xFFFFFFFFu;
  std::string owner;
  std::string group;
  // Parts' (offset, size) as recorded, when not the even split of data.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
};

Node item(int kind, const std::string &path, uint32_t mode, int64_t mtime, uint32_t ns,
          const std::string &data, const std::vector<std::string> &entries) {
  Node node;
  node.kind = kind;
  node.path = path;
  node.mode = mode;
  node.mtime = mtime;
  node.ns = ns;
  node.data = data;
  node.entries = entries;
  return node;
}

const std::string kLongPath = "long/" + std::string(200, 'a') + "/" + std::string(100, 'b');
const std::string kLongDir = "long/" + std::string(200, 'a');

// The tree every test packs: 306 bytes of path, a backslash in a name, a
// file of three parts, links of each sort and modes from 0600 to 04755.
std::vector<Node> basetree() {
  const int64_t t = 1600000000;
  std::vector<Node> n = {
      item(TREE_DIRECTORY, "d", 0755, t + 1, 111, "", {"d"}),
      item(TREE_DIRECTORY, "d/sub", 0700, t + 2, 222, "", {"d/sub"}),
      item(TREE_STANDINS, kStandins, 0700, t + 3, 0, "", {kStandins, kStandins + "/index"}),
      item(TREE_FILE, "d/plain", 0644, t + 4, 123456789, seededbytes(5000, 1), {"d/plain"}),
      item(TREE_FILE, "d/exec", 0755, t + 5, 5, seededbytes(100, 2), {"d/exec"}),
      item(TREE_FILE, "d/sub/secret", 0700, t + 6, 999999999, seededbytes(10, 3), {"d/sub/secret"}),
      item(TREE_FILE, "d/suid", 04755, t + 7, 7, seededbytes(64, 4), {"d/suid"}),
      item(TREE_FILE, "d/back\\slash", 0640, t + 8, 8, seededbytes(300, 5), {kStandins + "/s1"}),
      item(TREE_DIRECTORY, "long", 0755, t + 9, 9, "", {}),
      item(TREE_DIRECTORY, kLongDir, 0750, t + 10, 10, "", {}),
      item(TREE_FILE, kLongPath, 0600, t + 11, 11, seededbytes(777, 6), {kStandins + "/s2"}),
      item(TREE_FILE, "d/big", 0644, t + 12, 12, seededbytes(3 * 70000 + 5, 7),
           {kStandins + "/p1", kStandins + "/p2", kStandins + "/p3"}),
      item(TREE_FILE, "numbered", 0644, t + 13, 13, "owned by number", {"numbered"}),
      item(TREE_FILE, "named", 0644, t + 14, 14, "owned by name", {"named"}),
      item(TREE_HARDLINK, "d/hard", 0644, t + 15, 0, "d/plain", {}),
      item(TREE_SYMLINK, "d/rel", 0777, t + 16, 16, "plain", {}),
      item(TREE_SYMLINK, "abs", 0777, t + 17, 17, "/nonexistent/absolute/target", {}),
      item(TREE_SYMLINK, "d/dangling", 0777, t + 18, 18, "missing-file", {}),
      item(TREE_SYMLINK, "dirlink", 0777, t + 19, 19, "d/sub", {}),
  };
  for (Node &node : n) {
    if (node.path == "numbered") node.uid = node.gid = 4321;
    // By name where the host knows it: root is 0 whatever the number says.
    if (node.path == "named") {
      node.uid = node.gid = 4322;
      node.owner = "root";
      node.group = "root";
    }
  }
  return n;
}

// The even split of a file's data into its parts.
std::vector<std::pair<uint64_t, uint64_t>> spansof(const Node &node) {
  if (!node.spans.empty()) return node.spans;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  const size_t parts = node.entries.size();
  const size_t each = node.data.size() / parts;
  for (size_t i = 0; i < parts; i++) {
    const size_t size = i + 1 == parts ? node.data.size() - each * i : each;
    spans.push_back({each * i, size});
  }
  return spans;
}

void writeat(const std::string &root, const std::string &path, const std::string &bytes) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) testutil::makedirs(root + "/" + path.substr(0, slash));
  testutil::writefile(root + "/" + path, bytes);
}

// The tree vaultpack packs: each node's entries as the files and
// directories they are (a part holds its span of the file).
void writepacktree(const std::string &root, const std::vector<Node> &nodes,
                   const std::vector<std::string> &extra) {
  testutil::makedirs(root);
  for (const Node &node : nodes) {
    if (node.kind == TREE_DIRECTORY && !node.entries.empty()) {
      testutil::makedirs(root + "/" + node.entries[0]);
    } else if (node.kind == TREE_STANDINS) {
      testutil::makedirs(root + "/" + node.entries[0]);
      writeat(root, node.entries[1], "index of the stand-ins\n");
    } else if (node.kind == TREE_FILE) {
      const auto spans = spansof(node);
      for (size_t i = 0; i < node.entries.size(); i++) {
        const uint64_t from = std::min<uint64_t>(spans[i].first, node.data.size());
        writeat(root, node.entries[i], node.data.substr(from, spans[i].second));
      }
    }
  }
  for (const std::string &path : extra) writeat(root, path, "no item names me");
}

// The packed vault: the crypted data directory, and each entry's stored
// name by its header path.
struct Vault {
  ScratchDir s;
  std::string crypt;
  std::string key;
  std::map<std::string, std::string> stored;  // header path ('/') -> stored name
};

// Packs nodes, then writes the manifest again: every entry, then the items.
void packvault(Vault *v, const std::vector<Node> &nodes,
               const std::vector<std::string> &extra = {}) {
  v->key = v->s.sub("key");
  testutil::writefile(v->key, kKeyFile);
  writepacktree(v->s.sub("pack"), nodes, extra);
  v->crypt = v->s.sub("crypt");
  RunResult r = testutil::run(kVaultpack, {kPlugin, v->key, "1", v->s.sub("pack"), v->crypt});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  ASSERT_EQ(0, unlink((v->crypt + "/" MANIFESTNAME).c_str()));
  manifestwriter *w = NULL;
  const unsigned char *key = reinterpret_cast<const unsigned char *>(kKeyText.data());
  ASSERT_EQ(manifestbegin(&w, v->crypt.c_str(), key, kKeyText.size(), NULL), MANIFESTW_DONE);
  for (const std::string &name : testutil::listdir(v->crypt)) {
    if (name.empty() || name[0] != '.') continue;
    const std::string bytes = testutil::readfile(v->crypt + "/" + name);
    // The identity cipher leaves the name block as it is: the header path.
    std::string header = bytes.substr(0, bytes.find('\0'));
    std::string path = header;
    std::replace(path.begin(), path.end(), '\\', '/');
    v->stored[path] = name;
    ASSERT_EQ(manifestentrybegin(w, name.c_str(), header.c_str()), MANIFESTW_DONE);
    ASSERT_EQ(manifestentryfeed(w, bytes.data(), bytes.size()), MANIFESTW_DONE);
    ASSERT_EQ(manifestentryend(w), MANIFESTW_DONE);
  }
  auto u = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
  for (const Node &node : nodes) {
    treeitem item{};
    item.kind = node.kind;
    item.path = u(node.path);
    item.pathsize = node.path.size();
    item.mode = node.mode;
    item.mtime = node.mtime;
    item.mtimens = node.ns;
    item.atime = node.mtime - 100;
    item.atimens = node.ns;
    item.uid = node.uid != 0xFFFFFFFFu ? node.uid : (uint32_t)geteuid();
    item.gid = node.gid != 0xFFFFFFFFu ? node.gid : (uint32_t)getegid();
    item.owner = u(node.owner);
    item.ownersize = node.owner.size();
    item.group = u(node.group);
    item.groupsize = node.group.size();
    std::vector<treepart> parts;
    if (node.kind == TREE_FILE) {
      item.size = node.data.size();
      const auto spans = spansof(node);
      for (size_t i = 0; i < node.entries.size(); i++) {
        const std::string &name = v->stored.at(node.entries[i]);
        parts.push_back({u(name), name.size(), spans[i].first, spans[i].second});
      }
      item.parts = (uint32_t)parts.size();
    } else if (node.kind == TREE_DIRECTORY && !node.entries.empty()) {
      const std::string &name = v->stored.at(node.entries[0]);
      item.storedname = u(name);
      item.storednamesize = name.size();
    } else if (node.kind == TREE_STANDINS) {
      const std::string &name = v->stored.at(node.entries[0]);
      const std::string &index = v->stored.at(node.entries[1]);
      item.storedname = u(name);
      item.storednamesize = name.size();
      item.indexname = u(index);
      item.indexnamesize = index.size();
    } else if (node.kind == TREE_SYMLINK || node.kind == TREE_HARDLINK) {
      item.target = u(node.data);
      item.targetsize = node.data.size();
    }
    ASSERT_EQ(manifestitem(w, &item, parts.empty() ? NULL : parts.data()), MANIFESTW_DONE)
        << node.path;
  }
  ASSERT_EQ(manifestfinish(w), MANIFESTW_DONE);
}

RunResult unvault(const Vault &v, const std::string &decoded,
                  const std::vector<std::string> &options = {}) {
  testutil::makedirs(decoded);
  std::vector<std::string> args = options;
  for (const std::string &a : {kPlugin, v.key, std::string("1"), v.crypt, decoded})
    args.push_back(a);
  return testutil::run(kUnvault, args);
}

// Everything below root as lstat and the contents show it, one line per
// path: kind, permission bits, owner, size, last-write time to the ns, and
// the contents or the link's target.
void describe(const std::string &root, const std::string &below,
              std::map<std::string, std::string> *out) {
  DIR *dir = opendir((root + (below.empty() ? "" : "/" + below)).c_str());
  ASSERT_NE(dir, nullptr) << below;
  std::vector<std::string> names;
  while (struct dirent *d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string &name : names) {
    const std::string rel = below.empty() ? name : below + "/" + name;
    const std::string full = root + "/" + rel;
    struct stat st;
    ASSERT_EQ(0, lstat(full.c_str(), &st)) << rel;
    std::string line;
    const char kind = S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : 'f';
    line += kind;
    char fields[160];
    snprintf(fields, sizeof fields, " %o %u:%u %lld %lld.%09ld ",
             kind == 'l' ? 0777u : (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid,
             (unsigned)st.st_gid, kind == 'd' ? 0LL : (long long)st.st_size,
             (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    line += fields;
    if (kind == 'l') {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      line += "-> " + std::string(target, n > 0 ? (size_t)n : 0);
    } else if (kind == 'f') {
      line += std::to_string(std::hash<std::string>()(testutil::readfile(full)));
      line += " links " + std::to_string(st.st_nlink);
    }
    (*out)[rel] = line;
    if (kind == 'd') describe(root, rel, out);
  }
}

std::map<std::string, std::string> describe(const std::string &root) {
  std::map<std::string, std::string> out;
  describe(root, "", &out);
  return out;
}

// The tree the items describe, made by the system's own calls: what a
// restore must leave. Set-user-id and owners only for a privileged run.
void writeexpected(const std::string &root, const std::vector<Node> &nodes) {
  const bool root_ = geteuid() == 0;
  testutil::makedirs(root);
  auto timesof = [](const Node &n, struct timespec ts[2]) {
    ts[0].tv_sec = n.mtime - 100;
    ts[0].tv_nsec = n.ns;
    ts[1].tv_sec = n.mtime;
    ts[1].tv_nsec = n.ns;
  };
  for (const Node &n : nodes) {
    const std::string full = root + "/" + n.path;
    if (n.kind == TREE_DIRECTORY) testutil::makedirs(full);
    if (n.kind == TREE_FILE) writeat(root, n.path, n.data);
  }
  for (const Node &n : nodes) {
    const std::string full = root + "/" + n.path;
    if (n.kind == TREE_HARDLINK) {
      ASSERT_EQ(0, link((root + "/" + n.data).c_str(), full.c_str()));
    }
    if (n.kind == TREE_SYMLINK) {
      ASSERT_EQ(0, symlink(n.data.c_str(), full.c_str()));
    }
  }
  std::vector<const Node *> dirs;
  for (const Node &n : nodes) {
    const std::string full = root + "/" + n.path;
    if (n.kind == TREE_DIRECTORY) {
      dirs.push_back(&n);
      continue;
    }
    if (n.kind != TREE_FILE && n.kind != TREE_SYMLINK) continue;
    if (root_) {
      uid_t uid = n.uid != 0xFFFFFFFFu ? n.uid : geteuid();
      gid_t gid = n.gid != 0xFFFFFFFFu ? n.gid : getegid();
      if (n.owner == "root") uid = gid = 0;
      ASSERT_EQ(0, lchown(full.c_str(), uid, gid));
    }
    if (n.kind == TREE_FILE) {
      ASSERT_EQ(0, chmod(full.c_str(), root_ ? n.mode : n.mode & 0777));
    }
    struct timespec ts[2];
    timesof(n, ts);
    ASSERT_EQ(0, utimensat(AT_FDCWD, full.c_str(), ts, AT_SYMLINK_NOFOLLOW));
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const Node *a, const Node *b) {
    return std::count(a->path.begin(), a->path.end(), '/') >
           std::count(b->path.begin(), b->path.end(), '/');
  });
  for (const Node *n : dirs) {
    const std::string full = root + "/" + n->path;
    ASSERT_EQ(0, chmod(full.c_str(), n->mode));
    struct timespec ts[2];
    timesof(*n, ts);
    ASSERT_EQ(0, utimensat(AT_FDCWD, full.c_str(), ts, 0));
  }
}

// The lines of the describe maps that differ, for a readable failure.
std::string differences(const std::map<std::string, std::string> &want,
                        const std::map<std::string, std::string> &got) {
  std::string text;
  for (const auto &[path, line] : want) {
    auto it = got.find(path);
    if (it == got.end()) text += "missing " + path + ": " + line + "\n";
    else if (it->second != line) text += "differs " + path + ": " + it->second + " want " + line + "\n";
  }
  for (const auto &[path, line] : got)
    if (want.count(path) == 0) text += "extra " + path + ": " + line + "\n";
  return text;
}

TEST(TreeItems, TheRestoredTreeIsTheTreeTheItemsDescribe) {
  Vault v;
  const std::vector<Node> nodes = basetree();
  packvault(&v, nodes);
  writeexpected(v.s.sub("expected"), nodes);
  RunResult r = unvault(v, v.s.sub("decoded"));
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.errors.find("unvault:"), std::string::npos) << r.errors;
  const auto want = describe(v.s.sub("expected"));
  const auto got = describe(v.s.sub("decoded"));
  EXPECT_EQ(differences(want, got), "");
  // The stand-ins' index is for a restore without the manifest; the
  // stand-ins' directory, made by this run and left empty, went.
  EXPECT_FALSE(testutil::exists(v.s.sub("decoded/" + kStandins)));
  EXPECT_NE(r.output.find("Restoring link d/rel ... done.\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Restoring file d/big ... done.\n"), std::string::npos) << r.output;

  // A second run finds everything there: nothing fails, nothing changes,
  // and the stand-ins and parts it restored again go.
  RunResult again = unvault(v, v.s.sub("decoded"));
  EXPECT_EQ(again.status, 0) << again.output << again.errors;
  EXPECT_EQ(differences(want, describe(v.s.sub("decoded"))), "");
}

// The round trip: a tree vaultpack packs, its file of several parts and
// its stand-ins included, comes back from unvault as lstat saw it.
TEST(TreeItems, APackedTreeComesBackWhole) {
  ScratchDir s;
  const std::string src = s.sub("source");
  testutil::makedirs(src + "/d/sub");
  testutil::makedirs(src + "/" + kLongDir);
  testutil::writefile(src + "/d/plain", seededbytes(5000, 1));
  testutil::writefile(src + "/d/parts", seededbytes(2500, 2));  // three parts of 1000
  testutil::writefile(src + "/d/back\\slash", seededbytes(10, 3));
  testutil::writefile(src + "/" + kLongPath, seededbytes(20, 4));
  testutil::writefile(src + "/d/sub/suid", "s");
  ASSERT_EQ(0, chmod((src + "/d/sub/suid").c_str(), geteuid() == 0 ? 04755 : 0755));
  ASSERT_EQ(0, chmod((src + "/d/plain").c_str(), 0700));
  ASSERT_EQ(0, link((src + "/d/plain").c_str(), (src + "/d/hard").c_str()));
  ASSERT_EQ(0, symlink("plain", (src + "/d/rel").c_str()));
  ASSERT_EQ(0, symlink("/nonexistent/target", (src + "/abs").c_str()));
  ASSERT_EQ(0, symlink("missing", (src + "/d/dangling").c_str()));
  ASSERT_EQ(0, symlink("d/sub", (src + "/dirlink").c_str()));
  struct timespec ts[2] = {{1500000000, 1}, {1500000001, 987654321}};
  for (const std::string &p : {std::string("d/plain"), std::string("d/rel"), kLongPath,
                               std::string("d/sub"), kLongDir}) {
    ASSERT_EQ(0, utimensat(AT_FDCWD, (src + "/" + p).c_str(), ts, AT_SYMLINK_NOFOLLOW)) << p;
  }
  ASSERT_EQ(0, chmod((src + "/d/sub").c_str(), 0750));
  const std::string key = s.sub("key");
  testutil::writefile(key, kKeyFile);
  testutil::RunOptions small;
  small.env = {"VAULTPACK_PARTSIZE=1000"};
  RunResult pack = testutil::run(kVaultpack, {kPlugin, key, "1", src, s.sub("crypt")}, small);
  ASSERT_EQ(pack.status, 0) << pack.output << pack.errors;
  ASSERT_NE(pack.output.find("Packing file d\\parts (part 3 of 3, as "), std::string::npos)
      << pack.output;
  const auto want = describe(src);
  testutil::makedirs(s.sub("decoded"));
  RunResult r = testutil::run(kUnvault, {kPlugin, key, "1", s.sub("crypt"), s.sub("decoded")});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(differences(want, describe(s.sub("decoded"))), "") << r.output << r.errors;
}

// A tree of many directories at several depths, their parents neither
// readable nor searchable by their own modes: every directory gets its
// exact mode and last-write time, however many threads share the work,
// and (run by another user, whom the modes bind) no parent takes its mode
// before the directories below it have theirs.
TEST(TreeItems, ManyDirectoriesGetTheirStatusesDeepestFirst) {
  ScratchDir s;
  const std::string src = s.sub("source");
  std::vector<std::string> dirs;
  for (int a = 0; a < 5; a++) {
    const std::string top = "t" + std::to_string(a);
    dirs.push_back(top);
    for (int b = 0; b < 6; b++) {
      const std::string mid = top + "/m" + std::to_string(b);
      dirs.push_back(mid);
      for (int c = 0; c < 4; c++) dirs.push_back(mid + "/l" + std::to_string(c));
    }
  }
  for (const std::string &d : dirs) testutil::makedirs(src + "/" + d);
  for (size_t i = 0; i < dirs.size(); i++) {
    testutil::writefile(src + "/" + dirs[i] + "/f", seededbytes(10 + i, (unsigned)i));
  }
  // Deepest first, as a tree is given its modes by hand.
  for (size_t i = dirs.size(); i-- > 0;) {
    const std::string full = src + "/" + dirs[i];
    const int depth = (int)std::count(dirs[i].begin(), dirs[i].end(), '/');
    const mode_t mode = depth == 2 ? 0750 : depth == 1 ? 0600 : 0300;
    struct timespec ts[2] = {{1400000000 + (time_t)i, 5}, {1450000000 + (time_t)i, (long)i * 7}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, full.c_str(), ts, 0)) << dirs[i];
    ASSERT_EQ(0, chmod(full.c_str(), mode)) << dirs[i];
  }
  const std::string key = s.sub("key");
  testutil::writefile(key, kKeyFile);
  RunResult pack = testutil::run(kVaultpack, {kPlugin, key, "1", src, s.sub("crypt")});
  ASSERT_EQ(pack.status, 0) << pack.output << pack.errors;
  auto expectsame = [&](const std::string &decoded) {
    for (const std::string &d : dirs) {
      SCOPED_TRACE(d);
      struct stat want;
      struct stat got;
      ASSERT_EQ(0, lstat((src + "/" + d).c_str(), &want));
      ASSERT_EQ(0, lstat((decoded + "/" + d).c_str(), &got));
      EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
      EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
      EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
    }
  };
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const std::string decoded = s.sub(std::string("decoded") + threads);
    testutil::makedirs(decoded);
    testutil::RunOptions options;
    options.env = {std::string("UNVAULT_THREADS=") + threads};
    RunResult r =
        testutil::run(kUnvault, {kPlugin, key, "1", s.sub("crypt"), decoded}, options);
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(r.errors.find("unvault:"), std::string::npos) << r.errors;
    expectsame(decoded);
  }
  const std::string setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || !testutil::exists(setpriv)) return;
  ASSERT_EQ(0, chmod(s.path().c_str(), 0755));
  const std::string decoded = s.sub("decodedbynobody");
  testutil::makedirs(decoded);
  ASSERT_EQ(0, chown(decoded.c_str(), 65534, 65534));
  testutil::RunOptions options;
  options.env = {"UNVAULT_THREADS=4"};
  RunResult r = testutil::run(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        kUnvault, kPlugin, key, "1", s.sub("crypt"), decoded},
                              options);
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.errors.find("unvault:"), std::string::npos) << r.errors;
  expectsame(decoded);
}

// Run by root the test above keeps set-user-id bits and owners; run by
// another user the same vault gives every item that user's own owner and
// no set-user-id bit, the rest as recorded.
TEST(TreeItems, AnUnprivilegedRunKeepsItsOwnOwnerAndNoSetUserId) {
  const std::string setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || !testutil::exists(setpriv)) {
    GTEST_SKIP() << "needs root to run unvault as another user";
  }
  Vault v;
  packvault(&v, basetree());
  ASSERT_EQ(0, chmod(v.s.path().c_str(), 0755));
  const std::string decoded = v.s.sub("decoded");
  testutil::makedirs(decoded);
  const uid_t nobody = 65534;
  ASSERT_EQ(0, chown(decoded.c_str(), nobody, nobody));
  RunResult r = testutil::run(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        kUnvault, kPlugin, v.key, "1", v.crypt, decoded});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  struct stat st;
  ASSERT_EQ(0, stat((decoded + "/d/suid").c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char *path : {"d/suid", "numbered", "named", "d/plain"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(0, lstat((decoded + "/" + path).c_str(), &st));
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
  }
  ASSERT_EQ(0, lstat((decoded + "/d/sub/secret").c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
}

TEST(TreeItems, WithoutTheManifestStandInsAndPartsArePlainFiles) {
  Vault v;
  const std::vector<Node> nodes = basetree();
  packvault(&v, nodes);
  RunResult r = unvault(v, v.s.sub("decoded"), {"--no-manifest"});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  const std::string standins = v.s.sub("decoded/" + kStandins);
  std::string joined;
  for (const char *p : {"/p1", "/p2", "/p3"}) joined += testutil::readfile(standins + p);
  for (const Node &n : nodes) {
    if (n.path == "d/big") {
      EXPECT_EQ(joined, n.data);
    } else if (n.path == "d/back\\slash") {
      EXPECT_EQ(testutil::readfile(standins + "/s1"), n.data);
    } else if (n.path == kLongPath) {
      EXPECT_EQ(testutil::readfile(standins + "/s2"), n.data);
    }
  }
  EXPECT_TRUE(testutil::exists(standins + "/index"));
  EXPECT_FALSE(testutil::exists(v.s.sub("decoded/d/big")));
}

TEST(TreeItems, ADryRunListsWhatItWouldMakeAndMakesNothing) {
  Vault v;
  packvault(&v, basetree());
  const std::string decoded = v.s.sub("decoded");
  RunResult r = unvault(v, decoded, {"--dry-run"});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  for (const std::string &line :
       {std::string("Restoring link d/rel -> plain ... would be made.\n"),
        std::string("Restoring hard link d/hard to d/plain ... would be made.\n"),
        std::string("Restoring file d/big ... would be restored (3 parts joined).\n"),
        std::string("Restoring file d/back\\slash ... would be restored.\n")}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  }
  EXPECT_TRUE(testutil::listdir(decoded).empty());
}

TEST(TreeItems, OnlyChoosesByTheRealPath) {
  Vault v;
  packvault(&v, basetree());
  const std::string decoded = v.s.sub("decoded");
  RunResult r = unvault(v, decoded, {"--only", "d/big", "--only", "long"});
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  std::map<std::string, std::string> got = describe(decoded);
  std::vector<std::string> paths;
  for (const auto &entry : got) paths.push_back(entry.first);
  // The directory entry above a match comes with it, as always.
  EXPECT_EQ(paths, (std::vector<std::string>{"d", "d/big", "long", kLongDir, kLongPath}));
}

// A hostile item, with the vault's own key: what it adds to the tree (or
// how it changes an item), the line it gets and what must not be there.
struct Hostile {
  const char *name;
  std::function<void(std::vector<Node> *, const std::string &outside)> change;
  std::string line;  // on standard error
  std::vector<std::string> extra = {};  // pack-tree files no item names
};

TEST(TreeItems, HostileItemsAreRefusedOneByOne) {
  const int64_t t = 1700000000;
  const std::vector<Hostile> table = {
      {"a link that climbs out",
       [&](std::vector<Node> *n, const std::string &) {
         n->push_back(item(TREE_SYMLINK, "../escape", 0777, t, 0, "sentinel", {}));
       },
       "unvault: item ../escape refused: "},
      {"a link over a directory later items need",
       [&](std::vector<Node> *n, const std::string &outside) {
         n->insert(n->begin(), item(TREE_SYMLINK, "e", 0777, t, 0, outside, {}));
         n->push_back(item(TREE_FILE, "e/victim", 0644, t, 0, "through the link", {kStandins + "/v"}));
       },
       "unvault: e: its name is taken\n"},
      {"parts that overlap",
       [&](std::vector<Node> *n, const std::string &) {
         Node f = item(TREE_FILE, "overlap", 0644, t, 0, seededbytes(100, 9),
                       {kStandins + "/o1", kStandins + "/o2"});
         f.spans = {{0, 60}, {50, 50}};
         n->push_back(f);
       },
       "unvault: item overlap refused: "},
      {"parts that leave a gap",
       [&](std::vector<Node> *n, const std::string &) {
         Node f = item(TREE_FILE, "gap", 0644, t, 0, seededbytes(100, 10),
                       {kStandins + "/g1", kStandins + "/g2"});
         f.spans = {{0, 40}, {50, 50}};
         n->push_back(f);
       },
       "unvault: item gap refused: "},
      {"a hard link to a path outside the tree",
       [&](std::vector<Node> *n, const std::string &) {
         n->push_back(item(TREE_HARDLINK, "h", 0644, t, 0, "../outside/sentinel", {}));
       },
       "unvault: item h refused: "},
      {"a mode beyond 07777",
       [&](std::vector<Node> *n, const std::string &) {
         n->push_back(item(TREE_FILE, "badmode", 010755, t, 0, "x", {"badmode"}));
       },
       "unvault: item badmode refused: "},
      {"an entry no item names",
       [&](std::vector<Node> *, const std::string &) {}, " is named by no item of vault.manifest; passed over\n",
       {"extra"}},
  };
  for (const Hostile &h : table) {
    SCOPED_TRACE(h.name);
    Vault v;
    const std::string outside = v.s.sub("outside");
    testutil::makedirs(outside);
    testutil::writefile(outside + "/sentinel", "outside the tree");
    std::vector<Node> nodes = basetree();
    h.change(&nodes, outside);
    packvault(&v, nodes, h.extra);
    // decoded sits beside outside, so that "../outside" and "../escape"
    // from its root name real places.
    const std::string decoded = v.s.sub("decoded");
    RunResult r = unvault(v, decoded);
    EXPECT_EQ(r.status, 2) << r.output << r.errors;
    EXPECT_NE(r.errors.find(h.line), std::string::npos) << r.errors;
    // Nothing outside touched: the sentinel alone, one link, as written.
    EXPECT_EQ(testutil::listdir(outside), std::vector<std::string>{"sentinel"});
    struct stat st;
    ASSERT_EQ(0, lstat((outside + "/sentinel").c_str(), &st));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(testutil::readfile(outside + "/sentinel"), "outside the tree");
    EXPECT_FALSE(testutil::exists(v.s.sub("escape")));
    EXPECT_FALSE(testutil::exists(v.s.sub("extra")));
    EXPECT_FALSE(testutil::exists(decoded + "/extra"));
    // The other items go on.
    EXPECT_EQ(testutil::readfile(decoded + "/d/big"), basetree()[11].data);
    struct stat link;
    EXPECT_EQ(0, lstat((decoded + "/d/rel").c_str(), &link));
    EXPECT_TRUE(S_ISLNK(link.st_mode));
  }
}

}  // namespace
