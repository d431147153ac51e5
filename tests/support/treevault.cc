#include "tests/support/treevault.h"

#include <gtest/gtest.h>

#include "format/manifestwriter.h"
#include "format/treeitem.h"
#include "os2/doscalls.h"
#include "tests/support/entrybuilder.h"
#include "tests/support/identityentry.h"
#include "tests/support/testutil.h"

namespace treevault {

const char kStandins[] = "vault-standins";

namespace {

// The result points into s and carries no length, so s must outlive it and its size is passed
// separately.
const unsigned char *u(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// Gives the node a common owner and group; callers overwrite the fields that should differ.
node make(int kind, const std::string &path, uint32_t mode, int64_t mtime, uint32_t ns) {
  node n;
  n.kind = kind;
  n.path = path;
  n.mode = mode;
  n.mtime = mtime;
  n.mtimens = ns;
  n.uid = 1000;
  n.gid = 100;
  n.owner = "alice";
  n.group = "users";
  return n;
}

std::string backslashed(const std::string &path) {
  std::string s = path;
  for (char &c : s)
    if (c == '/') c = '\\';
  return s;
}

// Fills in what the kinds have in common. Stored name, size, parts and target stay zero or null
// until write sets them for the kind at hand.
treeitem itemof(const node &n) {
  treeitem item{};
  item.kind = n.kind;
  item.path = u(n.path);
  item.pathsize = n.path.size();
  item.mode = n.mode;
  item.mtime = n.mtime;
  item.mtimens = n.mtimens;
  // The access time differs from the modification time, so a reader that mixes up the two shows a
  // wrong value.
  item.atime = n.mtime - 1000;
  item.atimens = 7;
  item.uid = n.uid;
  item.gid = n.gid;
  item.owner = u(n.owner);
  item.ownersize = n.owner.size();
  item.group = u(n.group);
  item.groupsize = n.group.size();
  return item;
}

struct writing {
  std::string crypteddir;
  manifestwriter *writer = NULL;
  // Number of the next stored name; it grows with each entry, so names within one vault do not
  // repeat.
  int next = 1;
};

// One entry of the vault: its stored name.
std::string addentry(writing *w, const std::string &headerpath, const std::string &data,
                     ULONG attributes) {
  char name[16];
  // The first entry becomes .t0001. Four digits are a minimum: entry 10000 would be .t10000, which
  // still fits the buffer.
  snprintf(name, sizeof name, ".t%04d", w->next++);
  const std::string bytes = identityvault::make(headerpath, data, attributes);
  testutil::writefile(w->crypteddir + "/" + name, bytes);
  // The manifest is fed the same bytes that went into the file, so its record agrees with what is
  // stored. EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a value.
  EXPECT_EQ(manifestentrybegin(w->writer, name, headerpath.c_str()), MANIFESTW_DONE);
  EXPECT_EQ(manifestentryfeed(w->writer, bytes.data(), bytes.size()), MANIFESTW_DONE);
  EXPECT_EQ(manifestentryend(w->writer), MANIFESTW_DONE);
  return name;
}

}  // namespace

std::vector<node> sampletree() {
  const int64_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  std::vector<node> tree;
  tree.push_back(make(TREE_DIRECTORY, "docs", 0755, t + 1, 100));
  node a = make(TREE_FILE, "docs/a.txt", 0644, t + 2, 123456789);
  a.data = "alpha text\n";
  tree.push_back(a);
  node run = make(TREE_FILE, "run.sh", 0755, t + 3, 1);
  run.data = "#!/bin/sh\necho hi\n";
  tree.push_back(run);
  node secret = make(TREE_FILE, "secret", 0700, t + 4, 999999999);
  secret.data = "hush";
  secret.uid = 0;
  secret.gid = 0;
  // Numeric ids without names, to cover items whose owner and group are empty.
  secret.owner = secret.group = "";
  tree.push_back(secret);
  node suid = make(TREE_FILE, "suid", 04755, t + 5, 0);
  suid.data = "setuid program";
  tree.push_back(suid);
  node priv = make(TREE_DIRECTORY, "private", 0700, t + 6, 6);
  // The directory gets an item but no stored entry, so its item carries no stored name.
  priv.entry = false;
  tree.push_back(priv);
  node ro = make(TREE_FILE, "private/readonly", 0444, t + 7, 7);
  ro.data = "read me only";
  tree.push_back(ro);
  node big = make(TREE_FILE, "big.bin", 0600, t + 8, 8);
  // The sizes must add up to the data, as write cuts by them: 140000 + 5000 + 30001 = 175001.
  big.parts = {140000, 5000, 30001};
  big.data = entrybuilder::pattern(175001, 11);
  tree.push_back(big);
  node back = make(TREE_FILE, "back\\slash", 0644, t + 9, 9);
  back.data = "a name with a backslash";
  back.standin = true;
  tree.push_back(back);
  const std::string deep = "long/" + std::string(200, 'x');
  tree.push_back(make(TREE_DIRECTORY, "long", 0755, t + 10, 10));
  tree.push_back(make(TREE_DIRECTORY, deep, 0755, t + 11, 11));
  // deep has 5 + 200 = 205 bytes; the slash and 300 - 205 - 1 = 94 letters bring the path to
  // exactly 300.
  node longfile = make(TREE_FILE, deep + "/" + std::string(300 - deep.size() - 1, 'y'), 0640,
                       t + 12, 12);
  longfile.data = "at the end of a long path";
  longfile.standin = true;
  tree.push_back(longfile);
  const struct {
    const char *path, *target;
  } links[] = {{"rel", "docs/a.txt"},
               {"abs", "/etc/passwd"},
               {"dangling", "nowhere/at/all"},
               {"dirlink", "docs"}};
  int64_t when = t + 20;
  for (const auto &l : links) {
    node n = make(TREE_SYMLINK, l.path, 0777, when++, 20);
    n.target = l.target;
    tree.push_back(n);
  }
  // Mode and times repeat those of docs/a.txt, since a hard link is the same file under a second
  // name.
  node hard = make(TREE_HARDLINK, "docs/hard", 0644, t + 2, 123456789);
  hard.target = "docs/a.txt";
  tree.push_back(hard);
  return tree;
}

void write(const std::string &crypteddir, const std::vector<node> &tree,
           const std::string &keytext) {
  // The directory must exist before the manifest is begun and entries are written into it.
  testutil::makedirs(crypteddir);
  writing w;
  w.crypteddir = crypteddir;
  ASSERT_EQ(manifestbegin(&w.writer, crypteddir.c_str(), u(keytext), keytext.size(), NULL),
            MANIFESTW_DONE);
  // The entries first, each node's stored names kept for its item.
  std::vector<std::vector<std::string>> stored(tree.size());
  std::string index;
  int standins = 0;
  const std::string standinsdir = addentry(&w, kStandins, "", FILE_DIRECTORY);
  for (size_t i = 0; i < tree.size(); i++) {
    const node &n = tree[i];
    if (n.kind == TREE_DIRECTORY && n.entry) {
      stored[i].push_back(addentry(&w, backslashed(n.path), "", FILE_DIRECTORY));
    } else if (n.kind == TREE_FILE) {
      std::vector<size_t> sizes = n.parts;
      // An empty list means one part holding the whole file; even an empty file thus gets an
      // entry.
      if (sizes.empty()) sizes.push_back(n.data.size());
      size_t offset = 0;
      for (size_t k = 0; k < sizes.size(); k++) {
        // The first part of an ordinary file stands at its path; the
        // others, and every part of a stand-in, under a stand-in path.
        std::string headerpath = backslashed(n.path);
        // Numbers run on across files. In the sample tree big.bin keeps its path for part one, its
        // other parts become vault-standins\1 and \2, back\slash becomes 3 and the long path 4.
        // The index line for the first is "1", a tab and "big.bin".
        if (n.standin || k > 0) {
          headerpath = std::string(kStandins) + "\\" + std::to_string(++standins);
          index += std::to_string(standins) + "\t" + n.path + "\n";
        }
        // Read-only means that no write bit is set for anyone, as with 0444.
        const ULONG attributes = (n.mode & 0222) == 0 ? FILE_READONLY : FILE_ARCHIVED;
        stored[i].push_back(
            addentry(&w, headerpath, n.data.substr(offset, sizes[k]), attributes));
        offset += sizes[k];
      }
    }
  }
  const std::string indexentry =
      addentry(&w, std::string(kStandins) + "\\index.txt", index, FILE_ARCHIVED);
  for (size_t i = 0; i < tree.size(); i++) {
    const node &n = tree[i];
    treeitem item = itemof(n);
    // Made anew for each node, and kept alive until manifestitem has been called with its data.
    std::vector<treepart> parts;
    if (n.kind == TREE_DIRECTORY && !stored[i].empty()) {
      item.storedname = u(stored[i][0]);
      item.storednamesize = stored[i][0].size();
    } else if (n.kind == TREE_FILE) {
      // The sizes must be derived exactly as in the first pass, since stored[i][k] is the name of
      // part k.
      std::vector<size_t> sizes = n.parts;
      if (sizes.empty()) sizes.push_back(n.data.size());
      uint64_t offset = 0;
      for (size_t k = 0; k < sizes.size(); k++) {
        // The offset is the part's place in the whole file: 0, 140000 and 145000 for big.bin.
        parts.push_back({u(stored[i][k]), stored[i][k].size(), offset, sizes[k]});
        offset += sizes[k];
      }
      item.size = n.data.size();
      item.parts = static_cast<uint32_t>(parts.size());
    } else if (n.kind == TREE_SYMLINK || n.kind == TREE_HARDLINK) {
      item.target = u(n.target);
      item.targetsize = n.target.size();
    }
    ASSERT_EQ(manifestitem(w.writer, &item, parts.empty() ? NULL : parts.data()),
              MANIFESTW_DONE)
        << n.path;
  }
  // This node is not in the tree. It needs a variable of its own because the item points into its
  // strings.
  node standinsnode = make(TREE_STANDINS, kStandins, 0700, 1700000000, 0);
  treeitem item = itemof(standinsnode);
  item.storedname = u(standinsdir);
  item.storednamesize = standinsdir.size();
  item.indexname = u(indexentry);
  item.indexnamesize = indexentry.size();
  ASSERT_EQ(manifestitem(w.writer, &item, NULL), MANIFESTW_DONE);
  ASSERT_EQ(manifestfinish(w.writer), MANIFESTW_DONE);
}

}  // namespace treevault
