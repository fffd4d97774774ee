// The bytes that connections may hold, all together, beyond the small share
// each connection has of its own: the read buffer of a long request head,
// and the router's reply to one (a redirect repeats the path it cleans).
// The service keeps no time-outs, so a client that sends most of a long
// head and then stops, or asks for a long redirect and never reads it,
// holds those bytes for as long as it likes; without a shared bound, enough
// such connections would take all the memory there is.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace network {

// 64 MiB: sixty-odd heads near the 1 MiB limit at once.
inline constexpr size_t kReadBudgetBytes = size_t{64} << 20;

class ReadBudget {
 public:
  explicit ReadBudget(size_t bytes) : left_(bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Takes `bytes` if that many are left: all of them or none.
  bool TryTake(size_t bytes) {
    size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }

  void Give(size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

  size_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  // A count and nothing else: no other memory is handed over through it.
  std::atomic<size_t> left_;
};

// What one holder has borrowed from a ReadBudget, given back by Repay or,
// at the latest, when the loan is destroyed: a holder that ends for any
// reason cannot keep bytes out of the budget.
class BudgetLoan {
 public:
  explicit BudgetLoan(ReadBudget& budget) : budget_(budget) {}
  ~BudgetLoan() { Repay(); }
  BudgetLoan(const BudgetLoan&) = delete;
  BudgetLoan& operator=(const BudgetLoan&) = delete;

  // Borrows `more` bytes if the budget has them: all of them or none.
  bool TryGrow(size_t more) {
    if (!budget_.TryTake(more)) return false;
    bytes_ += more;
    return true;
  }

  // Nothing to repay touches nothing: the budget is shared by every thread.
  void Repay() {
    if (bytes_ != 0) budget_.Give(std::exchange(bytes_, 0));
  }

  size_t bytes() const { return bytes_; }

 private:
  ReadBudget& budget_;
  size_t bytes_ = 0;
};

}  // namespace network
