// Tasks on the blocking pool never wait for one another.

#include "network/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace network {
namespace {

// Every task blocks until all of them have started: a pool that ran them on
// fewer threads than tasks would leave some waiting and the latch unreleased.
TEST(BlockingPoolTest, BlockedTasksDoNotHoldUpNewOnes) {
  constexpr int kTasks = 16;
  struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int released = 0;
  };
  auto latch = std::make_shared<Latch>();
  {
    BlockingPool pool;
    for (int round = 0; round < 2; ++round) {  // the second round also meets idle threads
      const int target = (round + 1) * kTasks;
      for (int i = 0; i < kTasks; ++i) {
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
      ASSERT_TRUE(latch->changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return latch->started == target; }));
    }
  }  // the destructor waits for every task
  EXPECT_EQ(latch->released, 2 * kTasks);
}

}  // namespace
}  // namespace network
