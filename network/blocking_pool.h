// Threads for work that blocks (database and file I/O), kept off the
// network threads. A task never waits for another: when no thread is idle,
// a new one starts. Threads that finish wait for more work, so the pool
// grows to the peak number of tasks in flight and stays there.
//
// Submit may be called from any thread. The destructor runs what is queued,
// then joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace network {

class BlockingPool {
 public:
  BlockingPool() = default;
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace network
