// Making a directory and its missing ancestors, and joining paths.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "os2/hostcalls.h"
#include "tests/support/testutil.h"

using testutil::listtree;
using testutil::readfile;
using testutil::writefile;

// Checks createpath by its return code and by the tree left on disk, and joinpath by the string it
// returns. Code 0 means the path was made, 1 covers both an existing path and a blocked one.
TEST(CreatePath, CreatesMissingAncestorsOutermostFirst) {
  testutil::ScratchDir scratch;
  // Both separators are mixed here, and each must split a level: a, b, c and d.
  std::string deep = scratch.path() + "\\a\\b/c\\d";
  EXPECT_EQ(0, createpath(deep.c_str()));
  EXPECT_EQ((std::vector<std::string>{"a/", "a/b/", "a/b/c/", "a/b/c/d/"}),
            listtree(scratch.path()));
  EXPECT_EQ(1, createpath(deep.c_str()));  // exists already

  writefile(scratch.sub("plain"), "x");
  // A regular file stands where a directory is needed, so no level below it can be made.
  std::string blocked = scratch.path() + "\\plain\\sub\\deeper";
  EXPECT_EQ(1, createpath(blocked.c_str()));
  EXPECT_EQ("x", readfile(scratch.sub("plain")));
}


// A link on the way is told apart from every other failure, where the tree
// is confined; nothing is made behind it.
TEST(CreatePath, ALinkOnTheWayIsToldApart) {
  testutil::ScratchDir scratch;
  testutil::ScratchDir outside;
  testutil::makedirs(scratch.sub("tree"));
  ASSERT_EQ(0, symlink(outside.path().c_str(), scratch.sub("tree/link").c_str()));
  HCONFINE tree = 0;
  ASSERT_EQ(NO_ERROR, DosConfineTree(scratch.sub("tree").c_str(), &tree));
  EXPECT_EQ(PATH_LINKED, createpath((scratch.sub("tree") + "\\link\\a\\b").c_str()));
  // The link as the last component counts too, even though it points to an existing directory.
  EXPECT_EQ(PATH_LINKED, createpath((scratch.sub("tree") + "\\link").c_str()));
  // A path without a link still succeeds under the same confinement.
  EXPECT_EQ(0, createpath((scratch.sub("tree") + "\\real\\a").c_str()));
  DosReleaseTree(tree);
  EXPECT_TRUE(listtree(outside.path()).empty());
}

TEST(JoinPath, JoinsWithABackslash) {
  // The result is heap memory that the caller must free.
  char *joined = joinpath("dir/sub", "name");
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "dir/sub\\name");
  free(joined);
  // With a NULL directory no separator is put in front of the name.
  joined = joinpath(NULL, "alone");
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "alone");
  free(joined);
}
