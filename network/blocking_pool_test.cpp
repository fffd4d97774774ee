// Tasks on the blocking pool never wait for one another.

#include "network/blocking_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <chrono>
#include <memory>

namespace network {
namespace {

// Tasks that each block until all of them have started: a pool that ran
// them on fewer threads than tasks would leave the latch unreleased.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
};

// Submits `count` such tasks and waits (bounded) until all have started.
// Returns false when they did not all start.
bool RunTogether(BlockingPool& pool, const std::shared_ptr<Latch>& latch, int count) {
  int target;
  {
    std::lock_guard<std::mutex> lock(latch->mutex);
    target = latch->started + count;
  }
  for (int i = 0; i < count; ++i) {
    pool.Submit([latch, target] {
      std::unique_lock<std::mutex> lock(latch->mutex);
      ++latch->started;
      latch->changed.notify_all();
      if (latch->changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return latch->started >= target; })) {
        ++latch->released;
      }
    });
  }
  std::unique_lock<std::mutex> lock(latch->mutex);
  return latch->changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return latch->started == target; });
}

TEST(BlockingPoolTest, BlockedTasksDoNotHoldUpNewOnes) {
  auto latch = std::make_shared<Latch>();
  {
    BlockingPool pool;
    ASSERT_TRUE(RunTogether(pool, latch, 16));
    ASSERT_TRUE(RunTogether(pool, latch, 16));  // now with idle threads about
  }  // the destructor waits for every task
  EXPECT_EQ(latch->released, 32);
}

TEST(BlockingPoolTest, ThreadsThatEndedWhileIdleAreReplaced) {
  auto latch = std::make_shared<Latch>();
  {
    BlockingPool pool(std::chrono::milliseconds(5));
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(RunTogether(pool, latch, 8)) << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all idle ones end
    }
  }
  EXPECT_EQ(latch->released, 24);
}

}  // namespace
}  // namespace network
