#include "network/blocking_pool.h"

#include <system_error>

#include "util/log.h"

namespace network {

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Every thread, ended or not, is joined while the pool is still whole.
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  joinEnded();
  queue_.push_back(std::move(task));
  // One idle thread per queued task, or a new thread for this one.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  threads_.emplace_back();
  const ThreadList::iterator self = std::prev(threads_.end());
  try {
    // The new thread takes mutex_ before it looks at `self`, so the handle
    // is in place by then.
    *self = std::thread(&BlockingPool::work, this, self);
  } catch (const std::system_error& error) {
    // Out of threads: the task stays queued for the next thread that frees
    // up, or the next one that starts.
    threads_.erase(self);
    util::Print({"blocking pool: cannot start a thread:", error.what()});
  }
}

void BlockingPool::joinEnded() {
  for (const ThreadList::iterator ended : ended_) {
    ended->join();
    threads_.erase(ended);
  }
  ended_.clear();
}

void BlockingPool::work(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_lifetime_) == std::cv_status::no_timeout;
    --idle_;
    if (!woken && queue_.empty() && !stopping_) {
      ended_.push_back(self);  // joined by the next Submit or the destructor
      return;
    }
  }
}

}  // namespace network
