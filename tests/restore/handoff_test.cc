// The parallel restore's hand-off on its own, without a restore around it:
// watermarks that pass only what passed in order, marks of an earlier round
// of the ring, sleepers woken exactly when what they wait for is there, and
// the read budget. In debug builds the broken hand-offs a stage could make
// are caught by the invariants.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "restore/handoff.h"

namespace {

// Spins until n sleepers are counted on g: they looked, found nothing ready
// and went to sleep (or are about to, with the lock held). Fails the test
// if they are not within a minute (the test goes on to wake and join them).
void untilasleep(const gate &g, int n) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (g.waiting.load() != n) {
    if (std::chrono::steady_clock::now() > bound) {
      ADD_FAILURE() << g.waiting.load() << " asleep after a minute, not " << n;
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace

TEST(ParallelRestoreHandoff, WatermarkPassesOnlyWhatPassedInOrder) {
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  watermark made(&stagemarks::made);
  handon(&h, 6);
  for (size_t index : {1, 2, 4}) publish(&h, index, &stagemarks::made);
  EXPECT_EQ(0u, advance(&h, &made));  // entry 0 has not passed
  // Another stage's mark counts for nothing here.
  publish(&h, 0, &stagemarks::written);
  EXPECT_EQ(0u, advance(&h, &made));
  publish(&h, 0, &stagemarks::made);
  EXPECT_EQ(3u, advance(&h, &made));
  publish(&h, 3, &stagemarks::made);
  publish(&h, 5, &stagemarks::made);
  EXPECT_EQ(6u, advance(&h, &made));
  EXPECT_EQ(6u, made.upto.load());
  // Read past what was handed on: the watermark stops at the hand-off.
  publish(&h, 6, &stagemarks::read);
  EXPECT_TRUE(passed(&h, 6, &stagemarks::read));
  EXPECT_FALSE(passed(&h, 6, &stagemarks::made));
}

TEST(ParallelRestoreHandoff, MarksOfAnEarlierRoundNeverPassForTheEntryNow) {
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 4, 100));
  watermark finished(&stagemarks::finished);
  handon(&h, 4);
  for (size_t index = 0; index < 4; index++) publish(&h, index, &stagemarks::finished);
  EXPECT_EQ(4u, advance(&h, &finished));
  retire(&h, 4);
  handon(&h, 8);
  // Entries 4 to 7 take the slots of 0 to 3, whose marks are still there.
  for (size_t index = 4; index < 8; index++) {
    EXPECT_FALSE(passed(&h, index, &stagemarks::finished)) << index;
  }
  EXPECT_EQ(4u, advance(&h, &finished));
  publish(&h, 5, &stagemarks::finished);
  EXPECT_EQ(4u, advance(&h, &finished));
  publish(&h, 4, &stagemarks::finished);
  EXPECT_EQ(6u, advance(&h, &finished));
}

TEST(ParallelRestoreHandoff, RetiredEntriesCountAsPassedForEveryWatermark) {
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  watermark written(&stagemarks::written);
  handon(&h, 5);
  // A stage that no entry went through (copied entries skip the writers'
  // stages) does not hold the watermark below the retired entries.
  for (size_t index = 0; index < 3; index++) publish(&h, index, &stagemarks::finished);
  retire(&h, 3);
  EXPECT_EQ(3u, advance(&h, &written));
  publish(&h, 3, &stagemarks::written);
  EXPECT_EQ(4u, advance(&h, &written));
}

// Two sleepers wait for different watermarks: each wakes when what it
// waits for passed, not before, however the marks come.
TEST(ParallelRestoreHandoff, SleepersWakeWhenTheWatermarkReachesThem) {
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  watermark made(&stagemarks::made);
  handon(&h, 4);
  publish(&h, 1, &stagemarks::made);
  publish(&h, 3, &stagemarks::made);
  std::atomic<int> low{0};
  std::atomic<int> high{0};
  std::thread waitlow([&] {
    awaitbelow(&h, &made, 2);
    low.store(1);
  });
  std::thread waithigh([&] {
    awaitbelow(&h, &made, 4);
    high.store(1);
  });
  untilasleep(made.waiters, 2);
  wakebelow(&h, &made);  // nothing passed yet: no one wakes for good
  EXPECT_EQ(0, low.load());
  EXPECT_EQ(0, high.load());

  publish(&h, 0, &stagemarks::made);
  wakebelow(&h, &made);
  waitlow.join();
  EXPECT_EQ(1, low.load());
  EXPECT_EQ(0, high.load());
  EXPECT_EQ(2u, made.upto.load());

  publish(&h, 2, &stagemarks::made);
  wakebelow(&h, &made);
  waithigh.join();
  EXPECT_EQ(1, high.load());
  EXPECT_EQ(4u, made.upto.load());
}

TEST(ParallelRestoreHandoff, GateSleeperSeesTheChangeItWasWokenFor) {
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  gate g;
  std::atomic<int> ready{0};
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> hold(h.lock);
    await(hold, g, [&] { return ready.load() != 0; });
    woke.store(1);
  });
  untilasleep(g, 1);
  EXPECT_EQ(0, woke.load());
  ready.store(1);
  wake(&h, g);
  sleeper.join();
  EXPECT_EQ(1, woke.load());
  EXPECT_EQ(0, g.waiting.load());
}

TEST(ParallelRestoreHandoff, ReadBudgetHoldsReadersBackUntilThereIsRoom) {
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  handon(&h, 1);
  // The first bytes charged never wait, even past the budget.
  charge(&h, 2, 150);
  EXPECT_EQ(150u, h.charged.load());
  refund(&h, 150);
  charge(&h, 2, 60);
  charge(&h, 3, 40);  // exactly the budget
  EXPECT_EQ(100u, h.charged.load());

  std::atomic<int> got{0};
  std::thread reader([&] {
    charge(&h, 4, 10);
    got.store(1);
  });
  untilasleep(h.budgetgate, 1);
  // The entry the deciphering thread waits for is read whatever it costs.
  charge(&h, 1, 500);
  EXPECT_EQ(600u, h.charged.load());
  refund(&h, 500);
  EXPECT_EQ(0, got.load());  // 100 + 10 is still beyond the budget
  refund(&h, 60);
  reader.join();
  EXPECT_EQ(1, got.load());
  EXPECT_EQ(50u, h.charged.load());
}

TEST(ParallelRestoreHandoff, ReaderOfTheEntryHandedOnNextStopsWaiting) {
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  charge(&h, 1, 100);
  std::atomic<int> got{0};
  std::thread reader([&] {
    charge(&h, 3, 10);
    got.store(1);
  });
  untilasleep(h.budgetgate, 1);
  EXPECT_EQ(0, got.load());
  // The deciphering thread now waits for entry 3: its reader must not wait
  // for a budget that only the deciphering thread's progress frees.
  handon(&h, 3);
  wake(&h, h.budgetgate);
  reader.join();
  EXPECT_EQ(1, got.load());
  EXPECT_EQ(110u, h.charged.load());
}

#ifndef NDEBUG
// The invariants of the hand-off, asserted in debug builds: each shows a
// stage's mistake that would otherwise hang the restore or let an entry
// pass for another.
TEST(HandoffDeathTest, WaitingForAnEntryNotHandedOnIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  watermark made(&stagemarks::made);
  handon(&h, 2);
  EXPECT_DEATH(awaitbelow(&h, &made, 3), "upto <= ");
}

TEST(HandoffDeathTest, AStagePassedTwiceIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  publish(&h, 1, &stagemarks::read);
  EXPECT_DEATH(publish(&h, 1, &stagemarks::read), "mark.load");
}

TEST(HandoffDeathTest, AnEntryBeyondTheRingIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 4, 100));
  // Entry 4 would take entry 0's slot before entry 0 is retired.
  EXPECT_DEATH(publish(&h, 4, &stagemarks::read), "ringmask");
}

TEST(HandoffDeathTest, MakingAnEntryNotHandedOnIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  handon(&h, 1);
  EXPECT_DEATH(publish(&h, 2, &stagemarks::made), "handedon");
}

TEST(HandoffDeathTest, RefundBeyondTheChargeIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  charge(&h, 1, 10);
  EXPECT_DEATH(refund(&h, 11), "before >= bytes");
}

TEST(HandoffDeathTest, HandOnGoesOnlyForward) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  handoff h;
  ASSERT_EQ(0, beginhandoff(&h, 8, 100));
  handon(&h, 5);
  EXPECT_DEATH(handon(&h, 4), "before <= upto");
}
#endif
