// A vault whose manifest records the packed tree as items, made by hand for
// the tests of the programs that show it: identity entries (plain headers
// and data) for the files and directories, and a vault.manifest written
// through the writer with one item for each thing of the tree, stand-ins
// and a file's parts included.
#ifndef TESTS_SUPPORT_TREEVAULT_H
#define TESTS_SUPPORT_TREEVAULT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace treevault {

// The directory the stand-ins are packed under.
extern const char kStandins[];

// One thing of the intended tree.
struct node {
  int kind;              // TREE_FILE, TREE_DIRECTORY, TREE_SYMLINK, TREE_HARDLINK
  std::string path;      // its real path
  uint32_t mode;
  int64_t mtime;         // seconds since 1970
  uint32_t mtimens;
  uint32_t uid, gid;
  std::string owner, group;
  std::string data;            // a file's bytes
  std::string target;          // a link's target; a hard link's file
  std::vector<size_t> parts;   // a file's part sizes (empty: one part)
  bool standin = false;        // a file packed under a stand-in path
  bool entry = true;           // a directory with an entry of its own
};

// The tree the tests show: links relative, absolute, dangling and to a
// directory, a hard link, modes 0755, 0700 and 04755, a name holding a
// backslash and a 300-byte path (both stand-ins), a file in three parts
// (the first of three 64 KiB pieces) and a directory without an entry.
std::vector<node> sampletree();

// Writes crypteddir (made): an identity entry for each file part, stand-in
// and directory with an entry, the stand-ins' directory and index entries,
// and vault.manifest under keytext (the key text the cipher receives) with
// an item for each node, then the stand-ins' item. Fails the test on an
// error.
void write(const std::string &crypteddir, const std::vector<node> &tree,
           const std::string &keytext);

}  // namespace treevault

#endif  // TESTS_SUPPORT_TREEVAULT_H
