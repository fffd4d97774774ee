// Threads for work that blocks (database and file I/O), kept off the
// network threads. A task never waits for another: when no thread is idle,
// a new one starts (when the system refuses one, the task waits for the next
// free thread and the refusal is logged). A thread that finds no work for kIdleLifetime ends, so
// a burst of requests does not leave its threads behind for good.
//
// Submit may be called from any thread. The destructor runs what is queued,
// then joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace network {

class BlockingPool {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{30};

  explicit BlockingPool(std::chrono::milliseconds idle_lifetime = kIdleLifetime)
      : idle_lifetime_(idle_lifetime) {}
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  using ThreadList = std::list<std::thread>;

  void work(ThreadList::iterator self);
  // Joins the threads that ended after idling. Called with mutex_ held.
  void joinEnded();

  const std::chrono::milliseconds idle_lifetime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  ThreadList threads_;
  std::vector<ThreadList::iterator> ended_;
};

}  // namespace network
