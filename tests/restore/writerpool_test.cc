// The writer pool's decision from the writers' own claims: one more writer
// only while entries wait at half the claims and no writer waits, one less
// only while writers wait at three claims in four and no entry waits, never
// outside 1 and the writers started, nothing before a window of claims is
// complete; and a pool whose sizes are fixed never changes.
#include <gtest/gtest.h>

#include "restore/writerpool.h"

TEST(WriterPool, StepFromTheCountsOfAWindow) {
  const struct {
    unsigned claims, idle, behind;
    int active, most;
    int step;
  } cases[] = {
      // Output holds the run back: every claim left entries behind.
      {8, 0, 8, 4, 12, 1},
      {8, 0, 4, 4, 12, 1},    // half of them
      {8, 0, 3, 4, 12, 0},    // fewer than half: no telling
      {24, 0, 24, 12, 12, 0}, // already all the writers started
      {8, 1, 8, 4, 12, 0},    // one writer waited all the same
      // Writers wait for the deciphering thread.
      {8, 8, 0, 4, 12, -1},
      {8, 6, 0, 4, 12, -1},   // three claims in four
      {8, 5, 0, 4, 12, 0},    // fewer
      {4, 4, 0, 1, 12, 0},    // one writer is the least
      {8, 8, 1, 4, 12, 0},    // an entry waited all the same
      // Both, or neither: stays.
      {8, 4, 4, 4, 12, 0},
      {8, 0, 0, 4, 12, 0},
      // The window: two claims of each writer claiming, four at least.
      {7, 0, 7, 4, 12, 0},
      {3, 3, 0, 1, 12, 0},
      {3, 0, 3, 1, 12, 0},
      {4, 0, 4, 1, 12, 1},
      {23, 23, 0, 12, 12, 0},
      {24, 18, 0, 12, 12, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.claims << " claims, " << c.idle << " idle, "
                                    << c.behind << " behind, " << c.active << " of "
                                    << c.most);
    poolcounts counts;
    counts.claims = c.claims;
    counts.idle = c.idle;
    counts.behind = c.behind;
    EXPECT_EQ(poolstep(&counts, c.active, c.most), c.step);
  }
}

// Claim by claim: a pool of 6 shrinks to 1 while its writers wait and no
// further, grows back to 6 while entries wait and no further, and says when
// it grew (a parked writer to wake); each window of 2 claims a writer
// starts its counts afresh.
TEST(WriterPool, ClaimsMoveThePoolWithinItsBounds) {
  writerpool pool;
  beginpool(&pool, 6, 1);
  EXPECT_EQ(pool.active, 6);
  EXPECT_FALSE(parkedout(&pool, 5));
  int grew = 0;
  for (int claim = 0; claim < 400; claim++) grew += countclaim(&pool, 1, 0);
  EXPECT_EQ(pool.active, 1);
  EXPECT_EQ(grew, 0);
  EXPECT_TRUE(parkedout(&pool, 1));
  EXPECT_FALSE(parkedout(&pool, 0));
  for (int claim = 0; claim < 400; claim++) grew += countclaim(&pool, 0, 1);
  EXPECT_EQ(pool.active, 6);
  EXPECT_EQ(grew, 5);
  // A window whose first half waited for entries and second half left
  // entries behind moves nothing: neither count is clean.
  beginpool(&pool, 6, 1);
  for (int claim = 0; claim < 6; claim++) countclaim(&pool, 1, 0);
  for (int claim = 0; claim < 6; claim++) countclaim(&pool, 0, 1);
  EXPECT_EQ(pool.active, 6);
  // The next window is counted from nothing: 12 waiting claims shrink it.
  for (int claim = 0; claim < 11; claim++) countclaim(&pool, 1, 0);
  EXPECT_EQ(pool.active, 6);
  countclaim(&pool, 1, 0);
  EXPECT_EQ(pool.active, 5);
}

TEST(WriterPool, FixedSizesNeverChange) {
  writerpool pool;
  beginpool(&pool, 6, 0);
  for (int claim = 0; claim < 400; claim++) EXPECT_EQ(countclaim(&pool, 1, 0), 0);
  EXPECT_EQ(pool.active, 6);
  for (int claim = 0; claim < 400; claim++) EXPECT_EQ(countclaim(&pool, 0, 1), 0);
  EXPECT_EQ(pool.active, 6);
}
