// Threads for work that blocks (database and file I/O), kept off the
// network threads. A task never waits for another: when no thread is idle,
// a new one starts. A thread that finds no work for kIdleLifetime ends, so
// a burst of requests does not leave its threads behind for good.
//
// Submit may be called from any thread. The destructor runs what is queued,
// then waits until every thread has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace network {

class BlockingPool {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{30};

  BlockingPool() = default;
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace network
