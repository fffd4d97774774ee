#include "network/read_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace network {
namespace {

TEST(ReadBudgetTest, TakesAllOrNothingAndTakesBackWhatIsGiven) {
  ReadBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));  // more than is left: nothing is taken
  EXPECT_EQ(budget.left(), 40u);
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(60);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_EQ(budget.left(), 0u);
}

TEST(ReadBudgetTest, ALoanGrowsAllOrNothingAndIsRepaidAtTheLatestWhenItEnds) {
  ReadBudget budget(100);
  {
    BudgetLoan loan(budget);
    EXPECT_TRUE(loan.TryGrow(30));
    EXPECT_TRUE(loan.TryGrow(50));
    EXPECT_FALSE(loan.TryGrow(21));  // more than is left: nothing is taken
    EXPECT_EQ(loan.bytes(), 80u);
    EXPECT_EQ(budget.left(), 20u);
    loan.Repay();
    EXPECT_EQ(loan.bytes(), 0u);
    EXPECT_EQ(budget.left(), 100u);
    EXPECT_TRUE(loan.TryGrow(70));
  }
  EXPECT_EQ(budget.left(), 100u);
}

// Threads that take and give back at once never hold more than the budget
// between them, and everything comes back.
TEST(ReadBudgetTest, ConcurrentTakersNeverHoldMoreThanTheBudget) {
  constexpr size_t kBytes = 1000;
  constexpr size_t kChunk = 300;  // at most three holders at a time
  ReadBudget budget(kBytes);
  std::atomic<size_t> holding{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!budget.TryTake(kChunk)) continue;
        const size_t now = holding.fetch_add(kChunk) + kChunk;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(kChunk);
        budget.Give(kChunk);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), kBytes);
  EXPECT_EQ(budget.left(), kBytes);
}

}  // namespace
}  // namespace network
