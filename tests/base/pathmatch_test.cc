// The patterns of --only and --exclude against recorded paths: known
// answers for each wildcard, for the places a matcher goes wrong (a star
// that must give back characters, "**" at either end or standing for
// nothing, a wildcard that must not cross a separator), and for the three
// ways a pattern is used (a match or below it, above a match, an
// exclusion).
#include <gtest/gtest.h>

#include "base/pathmatch.h"

namespace {

struct Case {
  const char *pattern;
  const char *path;
  int within;    // the path is a match or lies below one
  int above;     // the path may lie above a match (a match itself does)
  int excludes;  // an exclusion of pattern leaves the path out
};

TEST(PathMatch, KnownAnswers) {
  const Case cases[] = {
      // Plain paths, compared by components.
      {"docs", "docs", 1, 1, 1},
      {"docs", "docs/a.txt", 1, 0, 1},
      {"docs", "docs2/a.txt", 0, 0, 0},
      {"docs/sub", "docs", 0, 1, 0},
      {"./docs//sub/", "docs\\sub\\s.txt", 1, 0, 1},
      {"", "anything/at/all", 1, 0, 0},
      // '*' and '?' within one component, never across a separator.
      {"*.txt", "a.txt", 1, 1, 1},
      {"*.txt", "docs/a.txt", 0, 0, 1},
      {"docs/*.txt", "docs/a.txt", 1, 1, 1},
      {"docs/*.txt", "docs/sub/a.txt", 0, 0, 0},
      {"docs/*", "docs", 0, 1, 0},
      {"d*s", "docs", 1, 1, 1},
      {"d*s", "d/s", 0, 0, 0},
      {"a*b*c", "aXbYbZc", 1, 1, 1},
      {"a*b*c", "aXbYbZcd", 0, 0, 0},
      {"*a", "aaaa", 1, 1, 1},
      {"**a", "ba", 1, 1, 1},  // "**" within a name is a star like "*"
      {"doc?", "docs", 1, 1, 1},
      {"doc?", "doc", 0, 0, 0},
      {"?", "", 0, 1, 0},
      {"*", "", 0, 1, 0},
      // "**" for any number of components, none included.
      {"**", "a/b/c", 1, 1, 1},
      {"docs/**/*.txt", "docs/a.txt", 1, 1, 1},
      {"docs/**/*.txt", "docs/x/y/z/a.txt", 1, 1, 1},
      {"docs/**/*.txt", "docs/x/y", 0, 1, 0},
      {"docs/**/*.txt", "src/a.txt", 0, 0, 0},
      {"**/README", "README", 1, 1, 1},
      {"**/README", "a/b/README", 1, 1, 1},
      {"**/README", "a/b/README.md", 0, 1, 0},
      {"docs/**", "docs", 1, 1, 1},
      {"a/**/b/**/c", "a/x/b/y/z/c", 1, 1, 1},
      {"a/**/b/**/c", "a/x/c", 0, 1, 0},
      // An exclusion without a separator is a name at any depth.
      {"build", "src/build/x.o", 0, 0, 1},
      {"*.o", "src/build/x.o", 0, 0, 1},
      {"*.o", "src/x.of", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("pattern [") + c.pattern + "] path [" + c.path + "]");
    EXPECT_EQ(patternwithin(c.path, c.pattern), c.within);
    EXPECT_EQ(patternabove(c.path, c.pattern), c.above);
    EXPECT_EQ(patternexcludes(c.path, c.pattern), c.excludes);
  }
}

// A name of many stars against a long component answers without a blow
// up in the number of steps: the matcher gives back one star at a time.
TEST(PathMatch, ManyStarsAgainstALongName) {
  std::string pattern;
  for (int i = 0; i < 30; i++) pattern += "*a";
  pattern += "b";
  const std::string name(4000, 'a');
  EXPECT_EQ(patternwithin(name.c_str(), pattern.c_str()), 0);
  EXPECT_EQ(patternwithin((name + "b").c_str(), pattern.c_str()), 1);
}

}  // namespace
