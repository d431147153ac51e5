// Key length conversion, time value, warm-up and key bytes.
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keygen/keydraw.h"
#include "keygen/mwc.h"

namespace {

TEST(ParseKeylen, ConvertsLikeDecimalAtoiWithWrap) {
  struct Case {
    const char *arg;
    LONG value;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"-0", 0},
      {"abc", 0},
      {"0x10", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"16", 16},
      {" 16", 16},
      {" \t\n\v\f\r16", 16},
      {"+16", 16},
      {"016", 16},
      {"0000000000016", 16},
      {"16abc", 16},
      {"16 17", 16},
      {"1e3", 1},
      {"1000", 1000},
      {"1001", 1001},
      {"-5", -5},
      {"  -5x", -5},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MIN},
      {"-2147483648", INT_MIN},
      {"3000000000", -1294967296},
      {"4294967295", -1},
      {"4294967296", 0},
      {"4294967297", 1},
      {"-4294967297", -1},
      {"12884901893", 5},
      {"99999999999", 1215752191},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parsekeylen(c.arg), c.value) << "argument \"" << c.arg << "\"";
  }
}

TEST(TimeValue, HundredthsSinceMidnightIgnoringTheDate) {
  struct Case {
    UCHAR h, m, s, hs;
    ULONG value;
  } cases[] = {
      {12, 34, 56, 78, 4529678}, {0, 0, 0, 0, 0},       {23, 59, 59, 99, 8639999},
      {0, 0, 0, 1, 1},           {0, 0, 1, 0, 100},     {0, 1, 0, 0, 6000},
      {1, 0, 0, 0, 360000},
  };
  for (const Case &c : cases) {
    DATETIME dt = {};
    dt.hours = c.h;
    dt.minutes = c.m;
    dt.seconds = c.s;
    dt.hundredths = c.hs;
    EXPECT_EQ(timevalue(&dt), c.value);
    // Another date, zone and weekday give the same value.
    dt.day = 29;
    dt.month = 2;
    dt.year = 2024;
    dt.timezone = -120;
    dt.weekday = 4;
    EXPECT_EQ(timevalue(&dt), c.value);
  }
}

// A source that hands out a fixed list of outputs and records how many were
// drawn; drawing past the end fails the test.
struct Script {
  std::vector<ULONG> outputs;
  size_t drawn = 0;
};

ULONG scripted(void *source) {
  Script *s = static_cast<Script *>(source);
  if (s->drawn >= s->outputs.size()) {
    ADD_FAILURE() << "drew output " << s->drawn << " of a script of " << s->outputs.size();
    return 0;
  }
  return s->outputs[s->drawn++];
}

TEST(Warmup, TestsEveryOtherOutputAgainstTheIterationCount) {
  const ULONG big = 0xFFFFFFFFu;
  struct Case {
    const char *what;
    std::vector<ULONG> outputs;
    ULONG n;
  } cases[] = {
      {"first output 0 ends it at once", {0}, 0},
      {"0 >= 1 fails, then 1 >= 1 ends it", {1, big, 1}, 1},
      {"1 >= 0 ends the second iteration", {5, 999, 0}, 1},
      {"discarded outputs are never tested", {7, 0, 7, 0, 2}, 2},
      {"the test is n >= g, not n > g", {9, 9, 9, 9, 9, 9, 3}, 3},
      {"unsigned: 0x80000000 and up are large", {big, 0, 0x80000000u, 0, 2}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Script s{c.outputs};
    EXPECT_EQ(warmup(scripted, &s), c.n);
    EXPECT_EQ(s.drawn, 2 * c.n + 1);
    EXPECT_EQ(s.drawn, c.outputs.size());
  }
}

TEST(Warmup, StopsAtAnyIterationWhoseOutputIsAtMostN) {
  // The tested outputs are n + 1 until iteration k, which sees k itself.
  for (ULONG k : {0u, 1u, 2u, 10u, 1000u}) {
    Script s;
    for (ULONG n = 0; n < k; ++n) {
      s.outputs.push_back(n + 1);
      s.outputs.push_back(0);
    }
    s.outputs.push_back(k);
    EXPECT_EQ(warmup(scripted, &s), k);
    EXPECT_EQ(s.drawn, 2 * k + 1);
  }
}

TEST(DrawKey, TakesTheLowByteOfEachNextOutputInOrder) {
  // Warm-up uses the first three outputs; the key starts at the fourth.
  Script s{{3, 100, 0, 0x1234u, 0xABCDEFFFu, 0x100u, 0x0Fu, 0x80u}};
  ASSERT_EQ(warmup(scripted, &s), 1u);
  UCHAR key[5] = {};
  drawkey(scripted, &s, key, 5);
  const UCHAR want[5] = {0x34, 0xFF, 0x00, 0x0F, 0x80};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(key[k], want[k]) << "byte " << k;
  EXPECT_EQ(s.drawn, s.outputs.size());
}

TEST(Warmup, OnTheRealGeneratorDrawsTwoNPlusOneSteps) {
  for (ULONG seed : {0u, 4529678u, 8639999u}) {
    SCOPED_TRACE(seed);
    mwcgenerator a, b;
    mwcfresh(&a);
    mwcseed(&a, seed);
    mwcfresh(&b);
    mwcseed(&b, seed);
    ULONG n = warmup(mwcdraw, &a);
    for (ULONG i = 0; i < 2 * n + 1; ++i) mwcstep(&b);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.carry, b.carry);
    EXPECT_EQ(0, memcmp(a.table, b.table, sizeof a.table));
    // The iteration that ended the warm-up saw an output of at most n, and
    // the key comes from what follows.
    EXPECT_LE(b.table[(b.index + 1) % MWC_LAG], n);
    EXPECT_EQ(mwcstep(&a), mwcstep(&b));
  }
}

}  // namespace
