#include "network/blocking_pool.h"

#include <algorithm>
#include <system_error>

#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

// After the system refused a thread, the supervisor waits this long before
// it asks again, so a machine out of threads is not asked (and the refusal
// not logged) every few milliseconds.
constexpr std::chrono::milliseconds kRetryAfterRefusal{100};

// At most this many threads start at once when the queue stalls.
constexpr size_t kMaxStartsPerStall = 8;

size_t workersFor(size_t requested) {
  if (requested > 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_lifetime, size_t workers)
    : idle_lifetime_(idle_lifetime), workers_(workersFor(workers)), last_progress_(Clock::now()) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  supervise_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  // Every thread, ended or not, is joined while the pool is still whole;
  // the ones still running first finish what is queued.
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  joinEnded();
  queue_.push_back(Queued{std::move(task), Clock::now()});
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (starting_ + idle_ >= queue_.size()) return;  // a thread on its way takes it
  if (running_ < workers_) {
    startWorker();
    return;
  }
  // Every worker is busy: the task waits. The supervisor watches that the
  // queue keeps moving.
  if (!supervisor_.joinable()) {
    try {
      supervisor_ = std::thread(&BlockingPool::superviseStalls, this);
    } catch (const std::system_error& error) {
      util::Print({"blocking pool: cannot start a thread:", error.what()});
    }
  }
  supervise_.notify_one();
}

bool BlockingPool::startWorker() {
  last_progress_ = Clock::now();
  threads_.emplace_back();
  const ThreadList::iterator self = std::prev(threads_.end());
  try {
    // The new thread takes mutex_ before it looks at `self`, so the handle
    // is in place by then.
    *self = std::thread(&BlockingPool::work, this, self);
    ++running_;
    ++starting_;
    return true;
  } catch (const std::system_error& error) {
    // Out of threads: the task stays queued for the next thread that frees
    // up, or the next one that starts.
    threads_.erase(self);
    last_progress_ += kRetryAfterRefusal;
    util::Print({"blocking pool: cannot start a thread:", error.what()});
    return false;
  }
}

void BlockingPool::joinEnded() {
  for (const ThreadList::iterator ended : ended_) {
    ended->join();
    threads_.erase(ended);
  }
  ended_.clear();
}

void BlockingPool::superviseStalls() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queue_.size() <= idle_ + starting_) {
      // Nothing waits, or the threads on their way will take what does.
      if (starting_ == 0) {
        supervise_.wait(lock);
      } else {
        lock.unlock();
        std::this_thread::sleep_for(kStallLimit);
        lock.lock();
      }
      continue;
    }
    // Stalled: nothing was taken (and no thread started) since the oldest
    // task came in, for kStallLimit.
    const Clock::time_point stalled_at =
        std::max(last_progress_, queue_.front().queued_at) + kStallLimit;
    const Clock::time_point now = Clock::now();
    if (now < stalled_at) {
      // A plain sleep: the wait is short, and nothing but time can end it.
      lock.unlock();
      std::this_thread::sleep_for(stalled_at - now);
      lock.lock();
      continue;
    }
    // One thread for each task that waits, up to a few at a time: a short
    // task queued behind several long ones need not wait for each of them
    // to get a thread first.
    joinEnded();
    const size_t waiting = queue_.size() - idle_ - starting_;
    for (size_t started = 0; started < std::min(waiting, kMaxStartsPerStall); ++started) {
      if (!startWorker()) break;
    }
  }
}

void BlockingPool::work(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front().run);
      queue_.pop_front();
      last_progress_ = Clock::now();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting
      lock.lock();
      // A thread started for a stall is not kept once the others move
      // again: busy workers alone never add threads.
      if (running_ > workers_ && Clock::now() - last_progress_ < kStallLimit) break;
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_lifetime_) == std::cv_status::no_timeout;
    --idle_;
    if (woken || !queue_.empty() || stopping_) continue;
    if (running_ > 1) break;
    // The last thread is ending: the pool has gone quiet. What the tasks
    // freed (a long scan's page cache, say) stays in the allocator, so hand
    // it back to the system. A task that comes meanwhile is served first.
    lock.unlock();
    util::ReleaseFreedMemory();
    lock.lock();
    if (queue_.empty()) break;
  }
  --running_;
  ended_.push_back(self);  // joined by the next Submit, the supervisor or the destructor
}

}  // namespace network
