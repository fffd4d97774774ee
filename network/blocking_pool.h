// Threads for work that blocks (database and file I/O), kept off the
// network threads.
//
// A few workers, as many as the machine has cores, take tasks in the order
// they came. Busy workers do not mean more threads: a task waits in the
// queue for the next free worker. Only when no worker has taken a task for
// kStallLimit (every one is stuck in a long task) do more threads start,
// one for each waiting task (a few at a time), and again after each
// kStallLimit while the queue stays stuck, so a long task never holds up a
// short one for long. Such an extra thread ends after its task once the
// queue moves again. When the system refuses a thread, the refusal is
// logged and the task waits for the next free one. A thread that finds no
// work for its idle lifetime ends, so a burst does not leave its threads
// behind for good; the last one to end hands the memory the tasks freed
// back to the system.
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
  static constexpr std::chrono::milliseconds kStallLimit{5};

  // `workers`: the threads started without waiting; 0 means one per core.
  explicit BlockingPool(std::chrono::milliseconds idle_lifetime = kIdleLifetime,
                        size_t workers = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  using Clock = std::chrono::steady_clock;
  using ThreadList = std::list<std::thread>;
  struct Queued {
    std::function<void()> run;
    Clock::time_point queued_at;
  };

  void work(ThreadList::iterator self);
  // The supervisor thread: starts one more worker whenever the queue has
  // not moved for kStallLimit.
  void superviseStalls();
  // Starts a worker thread; logs a refusal and returns false. Called with
  // mutex_ held.
  bool startWorker();
  // Joins the threads that ended after idling. Called with mutex_ held.
  void joinEnded();

  const std::chrono::milliseconds idle_lifetime_;
  const size_t workers_;
  std::mutex mutex_;
  std::condition_variable wake_;        // workers: a task is queued
  std::condition_variable supervise_;   // supervisor: tasks wait with no idle worker
  std::deque<Queued> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  // When a worker last took a task or a thread was last started.
  Clock::time_point last_progress_;
  ThreadList threads_;  // workers, the ended ones until they are joined
  size_t running_ = 0;   // workers that have not ended
  size_t starting_ = 0;  // workers started that have not yet looked at the queue
  std::vector<ThreadList::iterator> ended_;
  std::thread supervisor_;
};

}  // namespace network
