// The manifest's tree items: every kind written and read back through the
// manifest, the entries they name found again, records cut anywhere refused,
// and a table of items that are well formed but unsound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/manifest.h"
#include "format/manifestreader.h"
#include "format/manifestwriter.h"
#include "format/treeitem.h"
#include "tests/support/testutil.h"

namespace {

// Builds tree items in memory and checks what comes back after they pass through the manifest or
// through the payload encoding alone. The first three tests go through writeall, which fills a
// scratch manifest with the same four entries and then the given items, and opens it again with
// this key. The last two encode and decode single items with no manifest at all. treeitem and
// treepart hold bare pointers with lengths, so the strings and part arrays behind them have to
// stay alive until the write or encode call is done.
const std::string kKey = "00112233445566778899aabbccddeeff";

// The pointer is into s's own buffer, so it holds only while s lives unchanged. The length travels
// apart from it, which lets a zero byte inside s count.
const unsigned char *u(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

std::string str(const unsigned char *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// An item of kind at path with fixed attributes; the strings it points at
// are the caller's, and must outlive it.
treeitem itemof(int kind, const unsigned char *path, size_t pathsize) {
  // The empty braces zero every field, so a kind's own fields (target, storedname, parts) and the
  // group start out absent; the reading test relies on this when it expects groupsize 0.
  treeitem item{};
  item.kind = kind;
  item.path = path;
  item.pathsize = pathsize;
  item.mode = 04755;
  // Negative and too large for 32 bits, so a narrowed or unsigned time would come back different.
  item.mtime = -12345678901LL;
  // The largest count short of a full second; 1000000000 is refused in the table below.
  item.mtimens = 999999999;
  item.atime = 1700000000;
  item.atimens = 1;
  item.uid = 1000;
  // The largest unsigned 32-bit value, which a signed field would turn negative.
  item.gid = 4294967295u;
  item.owner = u("alice");
  item.ownersize = 5;
  return item;
}

// Keeps a pointer into path, so pass a named string and not a temporary. A path with a zero byte
// needs this form, since strlen in the next one would stop there.
treeitem itemof(int kind, const std::string &path) { return itemof(kind, u(path), path.size()); }
treeitem itemof(int kind, const char *path) { return itemof(kind, u(path), strlen(path)); }

// The destructor's body runs before the members are destroyed, so the manifest is closed while its
// directory object still exists. rc stays -1 when writeall stops early: a failed ASSERT there
// returns from writeall only, so callers have to look at rc themselves.
struct Written {
  testutil::ScratchDir dir;
  manifest *m = NULL;
  int rc = -1;
  ~Written() { manifestclose(m); }
};

// Entries .v1 to .v4 of three bytes each, then items, then the manifest
// opened.
struct Item {
  treeitem item;
  // Kept beside the item because treeitem carries only the count. Nothing here sets item.parts
  // from this vector; the caller has to make the two agree.
  std::vector<treepart> parts;
};

void writeall(Written *w, const std::vector<Item> &items) {
  manifestwriter *writer = NULL;
  ASSERT_EQ(manifestbegin(&writer, w->dir.path().c_str(), u(kKey), kKey.size(), NULL), MANIFESTW_DONE);
  for (const char *name : {".v1", ".v2", ".v3", ".v4"}) {
    ASSERT_EQ(manifestentrybegin(writer, name, "x"), MANIFESTW_DONE);
    ASSERT_EQ(manifestentryfeed(writer, "abc", 3), MANIFESTW_DONE);
    ASSERT_EQ(manifestentryend(writer), MANIFESTW_DONE);
  }
  for (const Item &i : items)
    ASSERT_EQ(manifestitem(writer, &i.item, i.parts.empty() ? NULL : i.parts.data()),
              MANIFESTW_DONE);
  ASSERT_EQ(manifestfinish(writer), MANIFESTW_DONE);
  // Recorded and not asserted, because some tests want the opening to be refused.
  w->rc = manifestopen(&w->m, w->dir.path().c_str(), u(kKey), kKey.size());
}

TEST(TreeItem, EveryKindReadsBackInOrderAndItsEntriesAreFound) {
  // 306 bytes, more than a one-byte length could hold, with a backslash that has to come back
  // unchanged.
  const std::string big = "a/b\\c/" + std::string(300, 'x');
  treeitem file = itemof(TREE_FILE, big);
  file.size = 10;
  std::vector<treepart> parts;
  // The fields are name, name length, offset and size: bytes 0 to 5 here and 6 to 9 in the next
  // part, together the file's 10. Each entry was fed only three bytes, yet the manifest is
  // expected to open, so part sizes are not held to that.
  parts.push_back({u(".v1"), 3, 0, 6});
  parts.push_back({u(".v2"), 3, 6, 4});
  file.parts = 2;
  treeitem dir = itemof(TREE_DIRECTORY, "a");
  dir.storedname = u(".v3");
  dir.storednamesize = 3;
  treeitem bare = itemof(TREE_DIRECTORY, "a/b\\c");
  treeitem link = itemof(TREE_SYMLINK, "a/l");
  // A symlink's target may climb out of the tree; it is stored as text and has to come back as
  // given.
  link.target = u("../../etc/passwd");
  link.targetsize = 16;
  treeitem hard = itemof(TREE_HARDLINK, "a/h");
  hard.target = u(big);
  hard.targetsize = big.size();
  treeitem standins = itemof(TREE_STANDINS, "vault-standins");
  standins.indexname = u(".v4");
  standins.indexnamesize = 3;

  Written w;
  writeall(&w, {{dir, {}}, {bare, {}}, {file, parts}, {link, {}}, {hard, {}}, {standins, {}}});
  ASSERT_EQ(w.rc, MANIFEST_OPENED);
  ASSERT_EQ(manifestitemcount(w.m), 6u);
  EXPECT_EQ(manifestskipped(w.m), 0u);
  size_t firststandins = 0;
  ASSERT_EQ(manifeststandins(w.m, &firststandins), 0);
  EXPECT_EQ(firststandins, 5u);

  const int kinds[] = {TREE_DIRECTORY, TREE_DIRECTORY, TREE_FILE,
                       TREE_SYMLINK,   TREE_HARDLINK,  TREE_STANDINS};
  for (size_t i = 0; i < 6; ++i) {
    treeitem got;
    manifestitemat(w.m, i, &got);
    EXPECT_EQ(got.kind, kinds[i]);
    EXPECT_EQ(manifestitemkind(w.m, i), kinds[i]);
    EXPECT_EQ(got.mode, 04755u);
    EXPECT_EQ(got.mtime, -12345678901LL);
    EXPECT_EQ(got.mtimens, 999999999u);
    EXPECT_EQ(got.atime, 1700000000);
    EXPECT_EQ(got.gid, 4294967295u);
    EXPECT_EQ(str(got.owner, got.ownersize), "alice");
    EXPECT_EQ(got.groupsize, 0u);
    EXPECT_EQ(treeitemcheck(&got), TREEITEM_SOUND) << i;
  }
  treeitem got;
  manifestitemat(w.m, 2, &got);
  EXPECT_EQ(str(got.path, got.pathsize), big);
  EXPECT_EQ(got.size, 10u);
  treepart part;
  ASSERT_EQ(treepartat(&got, 1, &part), 0);
  EXPECT_EQ(str(part.name, part.namesize), ".v2");
  EXPECT_EQ(part.offset, 6u);
  EXPECT_EQ(part.size, 4u);
  // Parts count from 0, so index 2 of two parts is past the end and gives 1.
  EXPECT_EQ(treepartat(&got, 2, &part), 1);
  manifestitemat(w.m, 3, &got);
  EXPECT_EQ(str(got.target, got.targetsize), "../../etc/passwd");

  // Which item names each entry.
  struct {
    const char *name;
    // 0 when some item names the entry, 1 when none does. ".v" begins every listed name but equals
    // none, so a match by prefix would show here.
    int found;
    size_t item;
    uint32_t part;
  } refs[] = {{".v1", 0, 2, 0}, {".v2", 0, 2, 1}, {".v3", 0, 0, 0},
              {".v4", 0, 5, 0}, {".v5", 1, 0, 0}, {".v", 1, 0, 0}};
  for (const auto &r : refs) {
    // 99 is no right answer for either value, so a call that reports success without filling them
    // in is caught.
    size_t item = 99;
    uint32_t partindex = 99;
    ASSERT_EQ(manifestitemofentry(w.m, r.name, strlen(r.name), &item, &partindex), r.found)
        << r.name;
    if (r.found == 0) {
      EXPECT_EQ(item, r.item) << r.name;
      EXPECT_EQ(partindex, r.part) << r.name;
      // The same answer by the entry's position, as the listing asks.
      size_t position = 0;
      ASSERT_EQ(manifestfind(w.m, r.name, strlen(r.name), &position), 0) << r.name;
      // Reset so that the lookup by position cannot pass on what the lookup by name left behind.
      item = partindex = 99;
      ASSERT_EQ(manifestitematposition(w.m, position, &item, &partindex), 0) << r.name;
      EXPECT_EQ(item, r.item) << r.name;
      EXPECT_EQ(partindex, r.part) << r.name;
    }
  }
}

TEST(TreeItem, AnEntryNoItemNamesHasNoItemByItsPosition) {
  treeitem a = itemof(TREE_DIRECTORY, "d");
  a.storedname = u(".v3");
  a.storednamesize = 3;
  Written w;
  writeall(&w, {{a, {}}});
  ASSERT_EQ(w.rc, MANIFEST_OPENED);
  size_t standins = 0;
  EXPECT_EQ(manifeststandins(w.m, &standins), 1);  // none among its items
  for (size_t position = 0; position < manifestcount(w.m); ++position) {
    manifestentry e;
    manifestentryat(w.m, position, &e);
    size_t item = 99;
    uint32_t part = 99;
    const int named = str(e.name, e.namesize) == ".v3";
    EXPECT_EQ(manifestitematposition(w.m, position, &item, &part), named ? 0 : 1) << position;
    if (named) {
      EXPECT_EQ(item, 0u);
    }
  }
  size_t item = 0;
  uint32_t part = 0;
  // The count itself is one past the last position, and is answered like an entry without an item.
  EXPECT_EQ(manifestitematposition(w.m, manifestcount(w.m), &item, &part), 1);
}

TEST(TreeItem, ItemsNamingAnUnlistedOrATakenEntryMakeTheManifestMalformed) {
  // An unlisted name before, between and after the listed ones (.v1 to
  // .v4), beside listed ones named in stored-name order and out of it.
  for (const char *name : {".v0", ".v25", ".v9", ".v", ".v10"}) {
    for (int sorted = 0; sorted < 2; ++sorted) {
      treeitem unlisted = itemof(TREE_DIRECTORY, "d");
      unlisted.storedname = u(name);
      unlisted.storednamesize = strlen(name);
      treeitem low = itemof(TREE_DIRECTORY, "l");
      low.storedname = u(".v1");
      low.storednamesize = 3;
      treeitem high = itemof(TREE_DIRECTORY, "h");
      high.storedname = u(".v4");
      high.storednamesize = 3;
      // Made anew in each round, so every manifest is written into its own directory.
      Written w;
      if (sorted)
        writeall(&w, {{low, {}}, {unlisted, {}}, {high, {}}});
      else
        writeall(&w, {{high, {}}, {unlisted, {}}, {low, {}}});
      EXPECT_EQ(w.rc, MANIFEST_MALFORMED) << name << " sorted " << sorted;
    }
  }

  // Each of these two is well formed alone, and the file's one part covers its 3 bytes. The
  // refusal comes from both naming .v1, which would leave manifestitemofentry with two answers.
  treeitem a = itemof(TREE_DIRECTORY, "d");
  a.storedname = u(".v1");
  a.storednamesize = 3;
  treeitem b = itemof(TREE_FILE, "f");
  b.size = 3;
  b.parts = 1;
  Written twice;
  writeall(&twice, {{a, {}}, {b, {{u(".v1"), 3, 0, 3}}}});
  EXPECT_EQ(twice.rc, MANIFEST_MALFORMED);
}

TEST(TreeItem, AnyCutOrGrownPayloadIsRefused) {
  treeitem file = itemof(TREE_FILE, "dir/file");
  file.size = 5;
  file.parts = 1;
  treepart part = {u(".v1"), 3, 0, 5};
  // One byte more than the encoding needs, to serve as the grown payload below.
  std::vector<unsigned char> payload(treeitemsize(&file, &part) + 1);
  size_t size = treeitemencode(&file, &part, payload.data(), payload.size());
  ASSERT_EQ(size + 1, payload.size());
  treeitem got;
  ASSERT_EQ(treeitemdecode(payload.data(), size, &got), 0);
  // Starts at 0, so the empty payload is tried too, and stops one short of the whole.
  for (size_t cut = 0; cut < size; ++cut)
    EXPECT_EQ(treeitemdecode(payload.data(), cut, &got), 1) << cut;
  EXPECT_EQ(treeitemdecode(payload.data(), size + 1, &got), 1);
  // The first byte holds the kind. The size is the right one again, so only the kind can cause the
  // refusal.
  payload[0] = 9;  // no such kind
  EXPECT_EQ(treeitemdecode(payload.data(), size, &got), 1);
  // A buffer one byte short gives 0, not the length of a partial encoding.
  EXPECT_EQ(treeitemencode(&file, &part, payload.data(), size - 1), 0u);
}

TEST(TreeItem, UnsoundItemsAreToldApart) {
  struct Case {
    const char *what;
    int kind;
    std::string path;
    uint32_t mode;
    // Goes into atimens only; mtimens keeps itemof's value, which is in range.
    uint32_t ns;
    std::vector<std::pair<uint64_t, uint64_t>> parts;  // offset, size; size 10
    std::string target;
    int want;
  };
  // The length is given because a string built from the literal alone would end at "a".
  const std::string zero("a\0b", 3);
  // The parts have to run from 0 to 10 without a break. In "gap" the first ends at 4 and the next
  // starts at 5, in "overlap" 6 meets 4, "short" ends at 8 and "past the size" at 4 + 7 = 11.
  const Case cases[] = {
      {"plain file", TREE_FILE, "a/b", 0644, 0, {{0, 10}}, "", TREEITEM_SOUND},
      {"three parts", TREE_FILE, "a", 0644, 0, {{0, 4}, {4, 4}, {8, 2}}, "", TREEITEM_SOUND},
      {"climbs out", TREE_SYMLINK, "../x", 0777, 0, {}, "t", TREEITEM_BADPATH},
      {"climbs inside", TREE_FILE, "a/../../x", 0644, 0, {{0, 10}}, "", TREEITEM_BADPATH},
      {"absolute", TREE_DIRECTORY, "/etc", 0755, 0, {}, "", TREEITEM_BADPATH},
      {"empty component", TREE_DIRECTORY, "a//b", 0755, 0, {}, "", TREEITEM_BADPATH},
      {"dot", TREE_DIRECTORY, "a/.", 0755, 0, {}, "", TREEITEM_BADPATH},
      {"trailing slash", TREE_DIRECTORY, "a/", 0755, 0, {}, "", TREEITEM_BADPATH},
      {"zero byte", TREE_DIRECTORY, zero, 0755, 0, {}, "", TREEITEM_BADPATH},
      {"empty", TREE_DIRECTORY, "", 0755, 0, {}, "", TREEITEM_BADPATH},
      {"mode beyond", TREE_FILE, "a", 010644, 0, {{0, 10}}, "", TREEITEM_BADMODE},
      {"a second of ns", TREE_FILE, "a", 0644, 1000000000, {{0, 10}}, "", TREEITEM_BADTIME},
      {"gap", TREE_FILE, "a", 0644, 0, {{0, 4}, {5, 5}}, "", TREEITEM_BADPARTS},
      {"overlap", TREE_FILE, "a", 0644, 0, {{0, 6}, {4, 6}}, "", TREEITEM_BADPARTS},
      {"short", TREE_FILE, "a", 0644, 0, {{0, 4}, {4, 4}}, "", TREEITEM_BADPARTS},
      {"past the size", TREE_FILE, "a", 0644, 0, {{0, 4}, {4, 7}}, "", TREEITEM_BADPARTS},
      {"not from 0", TREE_FILE, "a", 0644, 0, {{2, 10}}, "", TREEITEM_BADPARTS},
      {"empty target", TREE_SYMLINK, "l", 0777, 0, {}, "", TREEITEM_BADTARGET},
      {"target zero", TREE_SYMLINK, "l", 0777, 0, {}, zero, TREEITEM_BADTARGET},
      {"absolute target", TREE_SYMLINK, "l", 0777, 0, {}, "/etc/passwd", TREEITEM_SOUND},
      {"hard link out", TREE_HARDLINK, "h", 0644, 0, {}, "../outside", TREEITEM_BADTARGET},
      {"hard link abs", TREE_HARDLINK, "h", 0644, 0, {}, "/etc/passwd", TREEITEM_BADTARGET},
      {"hard link in", TREE_HARDLINK, "h", 0644, 0, {}, "a/b", TREEITEM_SOUND},
  };
  for (const Case &c : cases) {
    treeitem item = itemof(c.kind, c.path);
    item.mode = c.mode;
    item.atimens = c.ns;
    item.target = u(c.target);
    item.targetsize = c.target.size();
    std::vector<treepart> parts;
    // Every part names .v1, and "three parts" is still expected to be sound, so treeitemcheck does
    // not object to a repeated entry name.
    for (const auto &[offset, size] : c.parts) parts.push_back({u(".v1"), 3, offset, size});
    // Set for every kind; links with this size and no parts still count as sound.
    item.size = 10;
    item.parts = static_cast<uint32_t>(parts.size());
    // Through the encoding, as a reader meets it.
    std::vector<unsigned char> payload(treeitemsize(&item, parts.data()));
    ASSERT_FALSE(payload.empty()) << c.what;
    ASSERT_EQ(treeitemencode(&item, parts.data(), payload.data(), payload.size()),
              payload.size());
    treeitem got;
    // Unsound items have to decode as well: treeitemdecode judges the form of the payload, and
    // treeitemcheck then judges what it says.
    ASSERT_EQ(treeitemdecode(payload.data(), payload.size(), &got), 0) << c.what;
    EXPECT_EQ(treeitemcheck(&got), c.want) << c.what << ": " << treeitemreason(treeitemcheck(&got));
  }
}

}  // namespace
