// Which earlier entry an entry's output waits for: the latest one whose
// order could change the outcome (a file at its path or above it; for a
// file, also a directory at its path or anything below it), however the
// paths are written, and none that only shares a leading part of a name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore/overlaps.h"

namespace {

struct step {
  const char *path;
  int file;      // a file entry, else a directory entry
  size_t after;  // index + 1 of the entry waited for, 0 for none
};

void run(const std::vector<step> &steps, size_t window = 512) {
  overlapmap map;
  beginoverlaps(&map, window);
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(steps[i].after, overlapafter(&map, i, steps[i].path, steps[i].file))
        << "entry " << i << " (" << steps[i].path << ")";
  }
  endoverlaps(&map);
}

TEST(Overlaps, FilesWaitForWhatTheirOrderDecides) {
  run({
      {"a\\x", 1, 0},
      {"b\\x", 1, 0},        // another directory
      {"a\\x", 1, 1},        // the same path
      {"a/./x", 1, 3},         // the same, written otherwise
      {"a\\\\x\\", 1, 4},  // and again
      {"a", 1, 5},             // a file above the latest of them
      {"a\\x\\y", 1, 6},   // below a file: waits for it
      {"ab", 1, 0},            // a name that only begins alike
      {"a\\xy", 1, 6},       // below the file "a"
      {"b", 1, 2},             // a file above "b\\x"
      {"c\\d\\e\\f", 1, 0},
      {"c\\d", 1, 11},       // a file above an entry deeper down
      {"c\\d\\g", 1, 12},  // and below that file
  });
}

TEST(Overlaps, DirectoriesAndWhatLiesBelowThemGoInAnyOrder) {
  run({
      {"a\\b\\f", 1, 0},
      {"a", 0, 0},              // a directory above a file: no wait
      {"a\\b", 0, 0},
      {"a\\b\\g", 1, 0},    // a file below directories
      {"a\\b", 0, 0},         // the same directory again
      {"a\\b", 1, 5},         // a file where a directory was: waits, also
                                // for everything below it
      {"a\\b\\h", 1, 6},    // below that file
      {"a\\b", 0, 6},         // a directory where that file was
      {"q\\r", 0, 0},
      {"q", 1, 9},              // a file above a directory
  });
}

TEST(Overlaps, TheDecodedDirectoryItselfOverlapsEverything) {
  run({
      {"a", 1, 0},
      {"b", 0, 0},
      {".", 0, 2},     // waits for all before it
      {"c", 0, 3},     // and all after wait for it
      {"", 1, 4},
      {"d\\e", 1, 5},
  });
}

// What lies one window back is still known; what lies two windows back is
// done, and forgotten.
TEST(Overlaps, ForgetsWhatLiesTwoWindowsBack) {
  overlapmap map;
  beginoverlaps(&map, 4);
  EXPECT_EQ(0u, overlapafter(&map, 0, "x", 1));
  EXPECT_EQ(1u, overlapafter(&map, 5, "x", 1));  // the window before
  EXPECT_EQ(0u, overlapafter(&map, 9, "q", 1));
  EXPECT_EQ(0u, overlapafter(&map, 13, "r", 1));
  EXPECT_EQ(0u, overlapafter(&map, 14, "x\\z", 1));  // index 5's window is gone
  EXPECT_EQ(10u, overlapafter(&map, 15, "q\\z", 1));  // index 9's is not
  endoverlaps(&map);
}

// Many paths at once grow the tables without losing any.
TEST(Overlaps, KeepsEveryPathOfAFullWindow) {
  overlapmap map;
  beginoverlaps(&map, 4096);
  for (size_t i = 0; i < 4000; i++) {
    std::string path = "d" + std::to_string(i % 50) + "\\f" + std::to_string(i);
    ASSERT_EQ(0u, overlapafter(&map, i, path.c_str(), 1)) << path;
  }
  for (size_t i = 0; i < 50; i++) {
    std::string path = "d" + std::to_string(i) + "\\f" + std::to_string(3950 + i);
    ASSERT_EQ(3951 + i, overlapafter(&map, 4000 + i, path.c_str(), 1)) << path;
  }
  EXPECT_EQ(4001u, overlapafter(&map, 4050, "d0", 1));  // a file above them
  EXPECT_EQ(0u, overlapafter(&map, 4051, "d1", 0));     // a directory: no wait
  endoverlaps(&map);
}

// A window of very deep paths fills the tables to their bound: from the
// first path that finds no room, every entry waits for all before it.
TEST(Overlaps, DeepPathsBeyondTheBoundWaitForEverything) {
  overlapmap map;
  beginoverlaps(&map, 1u << 20);
  std::string deep;
  for (int level = 0; level < 120; level++) deep += "\\d";
  size_t first = 0;
  for (size_t i = 0; i < 3000 && first == 0; i++) {
    std::string path = "p" + std::to_string(i) + deep;
    size_t after = overlapafter(&map, i, path.c_str(), 1);
    if (after == i && i > 0) first = i;
    else ASSERT_EQ(0u, after) << i;
  }
  ASSERT_NE(0u, first) << "the tables never filled";
  EXPECT_EQ(first + 1, overlapafter(&map, first + 1, "q", 1));
  EXPECT_EQ(first + 2, overlapafter(&map, first + 2, "r\\s", 0));
  endoverlaps(&map);
}

}  // namespace
