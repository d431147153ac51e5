// The multiply-with-carry generator and its seeding generator.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "keygen/mwc.h"

namespace {

// The seeding word after k steps from s, stepped here on its own.
ULONG lcgword(ULONG s, int k) {
  for (int i = 0; i < k; ++i) s = s * 1103515245u + 12345u;
  return s;
}

TEST(SeedGenerator, OutputsAreBits16To30OfTheNewWord) {
  // Seed 1: the new words are 1103527590, ... whose bits 16..30 give these.
  seedgenerator sg;
  mwcsrand(&sg, 1);
  EXPECT_EQ(mwcrand(&sg), 16838u);
  EXPECT_EQ(mwcrand(&sg), 5758u);
  EXPECT_EQ(mwcrand(&sg), 10113u);
  EXPECT_EQ(sg.word, lcgword(1, 3));

  // Seed 0 gives 12345 as the first word: bits 16..30 are 0.
  mwcsrand(&sg, 0);
  EXPECT_EQ(mwcrand(&sg), 0u);
  EXPECT_EQ(mwcrand(&sg), 21468u);

  // A word with bit 31 set must not leak into the output.
  for (ULONG s : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 4529678u}) {
    mwcsrand(&sg, s);
    for (int i = 0; i < 5000; ++i) {
      ULONG before = sg.word;
      ULONG out = mwcrand(&sg);
      ULONG after = before * 1103515245u + 12345u;
      ASSERT_EQ(sg.word, after);
      ASSERT_EQ(out, (after >> 16) & 0x7FFFu);
      ASSERT_LE(out, 32767u);
    }
  }
}

TEST(MwcSeed, WorkedCheckForTwelveThirtyFourFiftySixSeventyEight) {
  mwcgenerator gen;
  mwcfresh(&gen);
  mwcseed(&gen, 4529678);
  EXPECT_EQ(gen.table[0], 29310u);
  EXPECT_EQ(gen.table[1], 3150u);
  EXPECT_EQ(gen.table[1018], 18695u);
}

TEST(MwcSeed, EachWordIsTheXorOfOutputsIAndLagPlusI) {
  for (ULONG seed : {0u, 1u, 4529678u, 8639999u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    mwcgenerator gen;
    mwcfresh(&gen);
    mwcseed(&gen, seed);

    seedgenerator ref;
    mwcsrand(&ref, seed);
    std::vector<ULONG> outputs;
    for (ULONG i = 0; i < 2 * MWC_LAG; ++i) outputs.push_back(mwcrand(&ref));
    for (ULONG i = 0; i < MWC_LAG; ++i) {
      ASSERT_EQ(gen.table[i], outputs[i] ^ outputs[MWC_LAG + i]) << "word " << i;
      ASSERT_LE(gen.table[i], 32767u) << "word " << i;
    }
    // Exactly 2038 seeding outputs were drawn: not one more, not one less.
    EXPECT_EQ(gen.seeder.word, lcgword(seed, 2038));
    EXPECT_NE(gen.seeder.word, lcgword(seed, 2037));
    EXPECT_NE(gen.seeder.word, lcgword(seed, 2039));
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
  EXPECT_LT(MWC_INITIAL_CARRY, MWC_MULTIPLIER);
  for (ULONG i = 0; i < MWC_LAG; ++i) ASSERT_EQ(gen.table[i], 0u);

  gen.index = 17;
  gen.carry = 4242;
  mwcseed(&gen, 4529678);
  EXPECT_EQ(gen.index, 17u);
  EXPECT_EQ(gen.carry, 4242u);
}

// The outputs follow x(n) = (M x(n-1019) + c(n-1)) mod 2^32, the seeded words
// being x(-1019) .. x(-1) from position 1018 down to position 0; each step
// writes its output back where it read and moves the index down, wrapping
// from 0 to 1018.
TEST(MwcStep, UsesPositionsDownwardWrapsAndFollowsTheRecurrence) {
  mwcgenerator gen;
  mwcfresh(&gen);
  mwcseed(&gen, 4529678);

  // history[j] is x(j - 1019): position 1018 is read first, so it is x(-1019).
  std::vector<ULONG> history;
  for (ULONG i = 0; i < MWC_LAG; ++i) history.push_back(gen.table[MWC_LAG - 1 - i]);
  uint64_t carry = MWC_INITIAL_CARRY;

  for (ULONG n = 0; n < 3 * MWC_LAG + 5; ++n) {
    ULONG position = MWC_LAG - 1 - n % MWC_LAG;
    ASSERT_EQ(gen.index, position) << "before step " << n;
    ULONG old = gen.table[position];
    ASSERT_EQ(old, history[n]) << "step " << n << " reads the word written 1019 steps ago";

    uint64_t t = static_cast<uint64_t>(history[n]) * 147669672u + carry;
    ULONG out = mwcstep(&gen);
    ASSERT_EQ(out, static_cast<ULONG>(t)) << "step " << n;
    carry = t >> 32;
    ASSERT_EQ(gen.carry, carry) << "step " << n;
    ASSERT_EQ(gen.table[position], out) << "step " << n << " writes back in place";
    history.push_back(out);
  }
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
