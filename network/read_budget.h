// The bytes that connections' read buffers may hold, all together, beyond
// the small share each connection has of its own. The service keeps no
// time-outs, so a client that sends most of a long request head and then
// stops holds what it sent for as long as it likes; without a shared bound,
// enough such connections would take all the memory there is.
#pragma once

#include <atomic>
#include <cstddef>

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

}  // namespace network
