/*
 * Tests a fixed pool of patch slots. AcquireSlot returns the lowest free index, or -1 when every
 * slot is taken. AcquireSlotWithin does the same but can wait up to the given time for a release.
 * ReleaseSlot marks a slot free and empties its stream, but leaves its block fields as they were.
 * Slot gives range-checked access to each record, and a holder may touch its own slot without a
 * lock between acquire and release.
 */
#include "engine/TPatchsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fetchwell {
namespace {

// With both slots taken, freeing slot 0 makes it the next hand-out again, and right after that the
// pool is full once more.
TEST(PatchsManagerTest, HandsOutTheLowestFreeSlot) {
  TPatchsManager pool(2);
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_EQ(pool.AcquireSlot(), 0);
  EXPECT_EQ(pool.AcquireSlot(), 1);
  EXPECT_EQ(pool.AcquireSlot(), -1);
  pool.ReleaseSlot(0);
  EXPECT_FALSE(pool.Slot(0).InUse);
  EXPECT_TRUE(pool.Slot(1).InUse);
  EXPECT_EQ(pool.AcquireSlot(), 0);
  EXPECT_EQ(pool.AcquireSlot(), -1);
}

TEST(PatchsManagerTest, ANewSlotIsEmptyAndFree) {
  TPatchsManager pool(3);
  for (int32_t i = 0; i < pool.Count(); ++i) {
    const TPatchRec& slot = pool.Slot(i);
    EXPECT_EQ(slot.Stream.Size(), 0);
    EXPECT_EQ(slot.StartPos, 0);
    EXPECT_EQ(slot.EndPos, 0);
    EXPECT_EQ(slot.BlockNo, 0);
    EXPECT_FALSE(slot.InUse);
    // Filler starts at -1 rather than 0, unlike the other numeric fields.
    EXPECT_EQ(slot.Filler, -1);
  }
  // For a pool of 3, the indexes 3 and -1 lie outside 0..Count()-1 and throw std::out_of_range
  // rather than wrapping or clamping.
  EXPECT_THROW(pool.Slot(3), std::out_of_range);
  EXPECT_THROW(pool.Slot(-1), std::out_of_range);
}

TEST(PatchsManagerTest, ReleaseEmptiesTheStreamAndKeepsTheBlockFields) {
  TPatchsManager pool(2);
  const int32_t index = pool.AcquireSlot();
  TPatchRec& slot = pool.Slot(index);
  slot.BlockNo = 705;
  slot.StartPos = 738197504;
  slot.EndPos = 739053358;
  slot.Filler = 4;
  // The stream is grown to 855854 bytes with its position at 1000, so the release must reset both
  // size and position to zero.
  slot.Stream.SetSize(855854);
  slot.Stream.SetPosition(1000);

  for (int round = 0; round < 2; ++round) {  // a second release of a free slot changes nothing
    pool.ReleaseSlot(index);
    EXPECT_FALSE(slot.InUse);
    EXPECT_EQ(slot.Stream.Size(), 0);
    EXPECT_EQ(slot.Stream.Position(), 0);
    EXPECT_EQ(slot.BlockNo, 705);
    EXPECT_EQ(slot.StartPos, 738197504);
    EXPECT_EQ(slot.EndPos, 739053358);
    EXPECT_EQ(slot.Filler, 4);
  }
  EXPECT_GE(slot.Stream.Capacity(), 855854) << "the buffer is kept for the next block";
}

TEST(PatchsManagerTest, WaitingAcquireTakesTheSlotThatIsReleased) {
  TPatchsManager pool(2);
  // A zero wait still hands out a free slot at once, lowest index first.
  ASSERT_EQ(pool.AcquireSlotWithin(std::chrono::milliseconds(0)), 0);
  ASSERT_EQ(pool.AcquireSlotWithin(std::chrono::milliseconds(0)), 1);
  EXPECT_EQ(pool.AcquireSlotWithin(std::chrono::milliseconds(20)), -1) << "nothing was released";

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.ReleaseSlot(1);
  });
  // A wait that gave up before the release would give -1.
  EXPECT_EQ(pool.AcquireSlotWithin(std::chrono::seconds(30)), 1);
  releaser.join();
  // The waiting call, not the releasing thread, now holds slot 1.
  EXPECT_TRUE(pool.Slot(1).InUse);
}

// Threads outnumber slots; a holder mark per slot catches any slot handed out twice.
TEST(PatchsManagerTest, NoSlotIsEverHandedOutTwice) {
  constexpr int kSlots = 3;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  TPatchsManager pool(kSlots);
  std::vector<std::atomic<int>> holders(kSlots);
  std::atomic<int> doubleHandOuts{0};
  std::atomic<int> acquired{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        int32_t index;
        // Half the threads take the waiting path, which hands slots out too.
        while ((index = t % 2 ? pool.AcquireSlotWithin(std::chrono::milliseconds(1))
                              : pool.AcquireSlot()) < 0)
          std::this_thread::yield();
        // A nonzero value from fetch_add means another thread already holds this index, which
        // counts as a double hand-out.
        if (holders[index].fetch_add(1) != 0) ++doubleHandOuts;
        TPatchRec& slot = pool.Slot(index);  // the holder's own, without a lock
        slot.Filler = t;
        slot.Stream.SetSize(64);
        // The mark is cleared before ReleaseSlot, so the next holder of the slot never sees this
        // holder's mark.
        holders[index].fetch_sub(1);
        pool.ReleaseSlot(index);
        ++acquired;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(doubleHandOuts.load(), 0);
  // Every round ends in a release, so 6 threads times 20000 rounds gives 120000 acquisitions, and
  // all slots end up free.
  EXPECT_EQ(acquired.load(), kThreads * kRounds);
  for (int i = 0; i < kSlots; ++i)
    EXPECT_FALSE(pool.Slot(i).InUse);
}

}  // namespace
}  // namespace fetchwell
