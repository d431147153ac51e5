// Which deciphered relative paths the restore refuses.
#include <gtest/gtest.h>

#include "restore/outputpath.h"

TEST(UnsafePath, Table) {
  struct { const char *path; bool unsafe; } cases[] = {
      {"\\x", true},        {"/x", true},          {"C:x", true},
      {"c:\\x", true},      {"z:", true},          {"..", true},
      {"../x", true},       {"..\\x", true},       {"a\\..\\..\\x", true},
      {"a/../b", true},     {"x\\..", true},       {"a\\b/..", true},
      {"", false},          {"a..b", false},       {"..x", false},
      {"x..", false},       {"...", false},        {"a\\.\\b", false},
      {"1:x", false},       {"a:b", true},         {"ab:c", false},        {"dir\\file.txt", false},
  };
  for (auto c : cases) {
    EXPECT_EQ(c.unsafe, isunsafepath(c.path) != 0) << '"' << c.path << '"';
  }
}

