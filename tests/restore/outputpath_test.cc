// The making of a file's missing directories below the decoded data
// directory, within a run whose trees are confined.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "restore/outputpath.h"
#include "tests/support/walkfixture.h"

using testutil::exists;

namespace {

// createparent on the output path the walk would join for relativepath.
int parentof(walkfixture &f, const char *relativepath) {
  char *outputpath = joinpath(f.decoded.c_str(), relativepath);
  EXPECT_NE(nullptr, outputpath);
  if (outputpath == nullptr) return -1;
  int made = createparent(relativepath, outputpath);
  free(outputpath);
  return made;
}

bool isdirectoryat(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(OutputPath, MakesEveryMissingLevelAndNotTheFile) {
  struct {
    const char *relative;
    int answer;
    const char *made;  // below decoded, with '/'
  } cases[] = {
      {"a\\b\\c\\f", 0, "a/b/c"},
      {"x/y/f", 0, "x/y"},
      {"m\\n/f", 0, "m/n"},
      {"a\\b\\g", 1, "a/b"},  // there already
  };
  walkfixture f(16);
  for (const auto &t : cases) {
    SCOPED_TRACE(t.relative);
    EXPECT_EQ(t.answer, parentof(f, t.relative));
    EXPECT_TRUE(isdirectoryat(f.decoded + "/" + t.made));
  }
  EXPECT_FALSE(exists(f.decoded + "/a/b/c/f"));
  EXPECT_FALSE(exists(f.decoded + "/x/y/f"));
}

TEST(OutputPath, FileInTheDecodedDirectoryNeedsNothing) {
  walkfixture f(16);
  EXPECT_EQ(1, parentof(f, "f"));
  EXPECT_TRUE(testutil::listtree(f.decoded).empty());
}

// A level replaced by a link to a directory outside: nothing is made
// through it, and the answer says so.
TEST(OutputPath, LinkedLevelMakesNothingBehindIt) {
  walkfixture f(16);
  std::string outside = f.scratch.sub("outside");
  testutil::makedirs(outside);
  testutil::makedirs(f.decoded + "/a");
  ASSERT_EQ(0, symlink(outside.c_str(), (f.decoded + "/a/l").c_str()));
  EXPECT_EQ(PATH_LINKED, parentof(f, "a\\l\\b\\f"));
  EXPECT_FALSE(exists(outside + "/b"));
  EXPECT_EQ(PATH_LINKED, parentof(f, "a/l/f"));
  EXPECT_TRUE(testutil::listtree(outside).empty());
}
