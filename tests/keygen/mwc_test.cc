// The multiply-with-carry generator and its seeding generator.
#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "keygen/mwc.h"

namespace {

// The known answers below were computed once with a model of the generator
// written apart from mwc.cc (in another language, from the rules mwc.h
// states); none is derived here from the code under test.

// A position-weighted sum of words, sum of (i + 1) * w[i] mod 2^64: a long
// run or a whole table pinned as one number, which a word changed, lost or
// moved changes.
uint64_t digest(const std::vector<ULONG> &words) {
  uint64_t sum = 0;
  for (size_t i = 0; i < words.size(); ++i) sum += (i + 1) * static_cast<uint64_t>(words[i]);
  return sum;
}

TEST(SeedGenerator, OutputsAreBits16To30OfTheNewWord) {
  // Bit 31 of a word never reaches an output, and neither does the seed's
  // own bit 31: the seeds of each pair differ in it alone and draw the same
  // outputs from different words.
  struct Case {
    ULONG seed;
    ULONG first[4];
    uint64_t digest5000;  // of the first 5000 outputs
    ULONG word5000;       // the seeding word after them
  } cases[] = {
      {1, {16838, 5758, 10113, 17515}, 205774384010u, 1425481401u},
      {0, {0, 21468, 9988, 22117}, 205887126801u, 703365528u},
      {0x80000000u, {0, 21468, 9988, 22117}, 205887126801u, 2850849176u},
      {0x7FFFFFFFu, {15929, 4409, 9862, 26718}, 202651364454u, 2128733303u},
      {0xFFFFFFFFu, {15929, 4409, 9862, 26718}, 202651364454u, 4276216951u},
      {4529678, {31082, 9509, 18122, 23865}, 204245911529u, 483391334u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seed);
    seedgenerator sg;
    mwcsrand(&sg, c.seed);
    std::vector<ULONG> outputs;
    for (int i = 0; i < 5000; ++i) outputs.push_back(mwcrand(&sg));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outputs[i], c.first[i]) << "output " << i;
    for (int i = 0; i < 5000; ++i) ASSERT_LE(outputs[i], 32767u) << "output " << i;
    EXPECT_EQ(digest(outputs), c.digest5000);
    EXPECT_EQ(sg.word, c.word5000);
  }
}

// Word i of the table is the XOR of seeding outputs i and 1019 + i: 2038
// outputs drawn, not one more or less (the seeding word after them), and
// no word above 32767.
TEST(MwcSeed, KnownTablesForChosenSeeds) {
  struct Case {
    ULONG seed;
    ULONG word0, word1, word509, word1018;
    ULONG largest;
    uint64_t digest;  // of the whole table
    ULONG seederword;
  } cases[] = {
      // The worked check: seed 4529678 (12:34:56.78).
      {4529678, 29310, 3150, 14067, 18695, 32728, 8118843521u, 1663212280u},
      {0, 29294, 23925, 27611, 21085, 32751, 8940556340u, 615096538u},
      {1, 6836, 29683, 25596, 26905, 32748, 8494343021u, 2719234195u},
      {8639999, 17170, 2108, 5583, 26027, 32754, 8512072699u, 1706995489u},
      {0xFFFFFFFFu, 14163, 9981, 29622, 1508, 32767, 8419912800u, 2805926177u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seed);
    mwcgenerator gen;
    mwcfresh(&gen);
    mwcseed(&gen, c.seed);
    EXPECT_EQ(gen.table[0], c.word0);
    EXPECT_EQ(gen.table[1], c.word1);
    EXPECT_EQ(gen.table[509], c.word509);
    EXPECT_EQ(gen.table[1018], c.word1018);
    const std::vector<ULONG> table(gen.table, gen.table + MWC_LAG);
    EXPECT_EQ(*std::max_element(table.begin(), table.end()), c.largest);
    EXPECT_EQ(digest(table), c.digest);
    EXPECT_EQ(gen.seeder.word, c.seederword);
  }
}

TEST(MwcSeed, FreshStateAndSeedLeavesIndexAndCarry) {
  mwcgenerator gen;
  gen.index = 3;
  gen.carry = 99;
  gen.table[7] = 1234;
  mwcfresh(&gen);
  EXPECT_EQ(gen.index, 1018u);
  EXPECT_EQ(gen.carry, MWC_INITIAL_CARRY);
  for (ULONG i = 0; i < MWC_LAG; ++i) ASSERT_EQ(gen.table[i], 0u);

  gen.index = 17;
  gen.carry = 4242;
  mwcseed(&gen, 4529678);
  EXPECT_EQ(gen.index, 17u);
  EXPECT_EQ(gen.carry, 4242u);
}

// From the worked seed, a fresh generator's outputs and carries at chosen
// steps, and the first 3 * 1019 + 5 outputs as one digest. Each step reads
// the position below the last one, wrapping from 0 to 1018, reads the word
// written there 1019 steps before (as seeded in the first 1019), and
// writes its output back in place.
TEST(MwcStep, KnownOutputsFromTheWorkedSeed) {
  mwcgenerator gen;
  mwcfresh(&gen);
  mwcseed(&gen, 4529678);
  struct Known {
    ULONG step, out, carry;
  } known[] = {
      {0, 3334602751u, 642},           {1, 3699572138u, 376},
      {2, 3489256384u, 687},           {1018, 3166019356u, 1007},
      {1019, 1786954055u, 114650394},  {1020, 4082350250u, 127198780},
      {2037, 4132256094u, 108854155},  {2038, 2684035107u, 61439098},
      {3061, 2250407559u, 108328834},
  };
  std::vector<ULONG> history(gen.table, gen.table + MWC_LAG);
  std::reverse(history.begin(), history.end());  // position 1018 is read first
  std::vector<ULONG> outputs;
  size_t next = 0;
  for (ULONG n = 0; n < 3 * MWC_LAG + 5; ++n) {
    const ULONG position = MWC_LAG - 1 - n % MWC_LAG;
    ASSERT_EQ(gen.index, position) << "before step " << n;
    ASSERT_EQ(gen.table[position], history[n])
        << "step " << n << " reads the word written 1019 steps ago";
    const ULONG out = mwcstep(&gen);
    ASSERT_EQ(gen.table[position], out) << "step " << n << " writes back in place";
    if (next < std::size(known) && known[next].step == n) {
      EXPECT_EQ(out, known[next].out) << "step " << n;
      EXPECT_EQ(gen.carry, known[next].carry) << "step " << n;
      ++next;
    }
    history.push_back(out);
    outputs.push_back(out);
  }
  EXPECT_EQ(digest(outputs), 10188628653174434u);
}

TEST(MwcStep, PositionZeroWrapsToTheTop) {
  mwcgenerator gen;
  mwcfresh(&gen);
  gen.index = 1;
  mwcstep(&gen);
  EXPECT_EQ(gen.index, 0u);
  mwcstep(&gen);
  EXPECT_EQ(gen.index, 1018u);
  mwcstep(&gen);
  EXPECT_EQ(gen.index, 1017u);
}

TEST(MwcStep, ExactOutputsAndCarryForChosenWords) {
  constexpr ULONG M = 147669672;
  struct Case {
    ULONG word, carry, out, newcarry;
  } cases[] = {
      // A word of 0 hands the carry out as the output and leaves carry 0.
      {0, 0, 0, 0},
      {0, 1, 1, 0},
      {0, MWC_INITIAL_CARRY, MWC_INITIAL_CARRY, 0},
      {0, M - 1, M - 1, 0},
      // 1 * M + c stays in the low word.
      {1, 0, M, 0},
      {1, 5, M + 5, 0},
      // The largest word and carry: t = 2^32 M - 1, so the carry reaches
      // M - 1 and never M.
      {0xFFFFFFFFu, M - 1, 0xFFFFFFFFu, M - 1},
      {0xFFFFFFFFu, 0, static_cast<ULONG>(0u - M), M - 1},
      // 2^31 * M = 2^32 * (M / 2): low word 0, carry M / 2 (M is even).
      {0x80000000u, 0, 0, M / 2},
      {0x80000000u, M - 1, M - 1, M / 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "word " << c.word << " carry " << c.carry);
    mwcgenerator gen;
    mwcfresh(&gen);
    gen.table[1018] = c.word;
    gen.carry = c.carry;
    EXPECT_EQ(mwcstep(&gen), c.out);
    EXPECT_EQ(gen.carry, c.newcarry);
    EXPECT_EQ(gen.table[1018], c.out);
  }
}

TEST(MwcStep, CarryStaysBelowTheMultiplier) {
  constexpr ULONG M = 147669672;
  const ULONG words[] = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu,
                         0xDEADBEEFu};
  const ULONG carries[] = {0, 1, M / 2, M - 2, M - 1};
  for (ULONG w : words) {
    for (ULONG c : carries) {
      mwcgenerator gen;
      mwcfresh(&gen);
      gen.table[1018] = w;
      gen.carry = c;
      mwcstep(&gen);
      EXPECT_LT(gen.carry, M) << "word " << w << " carry " << c;
    }
  }
  // And over a long run from a real seed.
  mwcgenerator gen;
  mwcfresh(&gen);
  mwcseed(&gen, 8639999);
  for (int i = 0; i < 500000; ++i) {
    mwcstep(&gen);
    ASSERT_LT(gen.carry, M) << "step " << i;
  }
}

TEST(MwcStep, DrawAdaptorStepsTheSameGenerator) {
  mwcgenerator a, b;
  mwcfresh(&a);
  mwcfresh(&b);
  mwcseed(&a, 77);
  mwcseed(&b, 77);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(mwcdraw(&a), mwcstep(&b)) << "step " << i;
}

}  // namespace
