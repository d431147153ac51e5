// Which earlier entry an entry's output waits for: the latest one whose
// path is its own, lies above it or lies below it, however the paths are
// written, and none that only shares a leading part of a name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/overlaps.h"

namespace {

struct step {
  const char *path;
  size_t after;  // index + 1 of the entry waited for, 0 for none
};

void run(const std::vector<step> &steps, size_t window = 512) {
  overlapmap map;
  beginoverlaps(&map, window);
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(steps[i].after, overlapafter(&map, i, steps[i].path))
        << "entry " << i << " (" << steps[i].path << ")";
  }
  endoverlaps(&map);
}

TEST(Overlaps, WaitsForTheSamePathAboveAndBelow) {
  run({
      {"a\\x", 0},
      {"b\\x", 0},        // another directory
      {"a\\x", 1},        // the same path
      {"a/./x", 3},       // the same, written otherwise
      {"a\\\\x\\", 4},    // and again
      {"a", 5},           // above the latest of them
      {"a\\x\\y", 6},     // below a file's path: waits for "a" too
      {"ab", 0},          // a name that only begins alike
      {"a\\xy", 6},       // waits for "a", not for "a\\x"
      {"b", 2},           // above "b\\x"
      {"c\\d\\e\\f", 0},
      {"c\\d", 11},       // above an entry deeper down
      {"c\\d\\g", 12},
  });
}

TEST(Overlaps, TheDecodedDirectoryItselfOverlapsEverything) {
  run({
      {"a", 0},
      {"b", 0},
      {".", 2},     // waits for all before it
      {"c", 3},     // and all after wait for it
      {"", 4},
      {"d\\e", 5},
  });
}

// What lies one window back is still known; what lies two windows back is
// done, and forgotten.
TEST(Overlaps, ForgetsWhatLiesTwoWindowsBack) {
  overlapmap map;
  beginoverlaps(&map, 4);
  EXPECT_EQ(0u, overlapafter(&map, 0, "x"));
  EXPECT_EQ(1u, overlapafter(&map, 5, "x"));  // the window before
  EXPECT_EQ(0u, overlapafter(&map, 9, "q"));
  EXPECT_EQ(0u, overlapafter(&map, 13, "r"));
  EXPECT_EQ(0u, overlapafter(&map, 14, "x\\z"));  // index 5's window is gone
  EXPECT_EQ(10u, overlapafter(&map, 15, "q\\z"));  // index 9's is not
  endoverlaps(&map);
}

// Many paths at once grow the tables without losing any.
TEST(Overlaps, KeepsEveryPathOfAFullWindow) {
  overlapmap map;
  beginoverlaps(&map, 4096);
  for (size_t i = 0; i < 4000; i++) {
    std::string path = "d" + std::to_string(i % 50) + "\\f" + std::to_string(i);
    ASSERT_EQ(0u, overlapafter(&map, i, path.c_str())) << path;
  }
  for (size_t i = 0; i < 50; i++) {
    std::string path = "d" + std::to_string(i) + "\\f" + std::to_string(3950 + i);
    ASSERT_EQ(3951 + i, overlapafter(&map, 4000 + i, path.c_str())) << path;
  }
  EXPECT_EQ(4001u, overlapafter(&map, 4050, "d0"));  // its latest file
  endoverlaps(&map);
}

}  // namespace
