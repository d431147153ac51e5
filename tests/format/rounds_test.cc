// The round count conversion: what is accepted, as what, and what is refused.
#include <gtest/gtest.h>

#include "format/rounds.h"

namespace {

TEST(ConvertRound, AcceptsCountsFromOneToTen) {
  struct Case {
    const char *text;
    int16_t expected;
  };
  const Case cases[] = {
      {"1", 1},   {"10", 10}, {"7", 7},     {"3x", 3},     {" 5", 5},
      {"\t\n 7", 7}, {"+4", 4}, {"05", 5},  {"0010", 10},  {"2 3", 2},
      {"9.9", 9},
  };
  for (const Case &c : cases) {
    int16_t rounds = -99;
    EXPECT_EQ(convertround(c.text, &rounds), 0) << '"' << c.text << '"';
    EXPECT_EQ(rounds, c.expected) << '"' << c.text << '"';
  }
}

TEST(ConvertRound, RefusesEverythingElseAndLeavesTheFieldAlone) {
  const char *const cases[] = {
      "",            // no digits: 0
      "abc",         // letters only: 0
      "x3",          // digits must come first
      "- 3",         // the sign must be followed by digits
      "+-3",         // one sign only
      " ",           // white space only
      "0",  "-0", "11", "100",
      "-1", "-5", "-10",
      "65537",       // low 16 bits are 1
      "65546",       // low 16 bits are 10
      "-65535",      // low 16 bits are 1
      "4294967297",  // low 32 bits are 1
      "18446744073709551617",         // low 64 bits are 1
      "99999999999999999999999999999",
  };
  for (const char *text : cases) {
    int16_t rounds = 42;
    EXPECT_EQ(convertround(text, &rounds), 1) << '"' << text << '"';
    EXPECT_EQ(rounds, 42) << '"' << text << '"';
  }
}

}  // namespace
