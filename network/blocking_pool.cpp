#include "network/blocking_pool.h"

#include <thread>

namespace network {

BlockingPool::~BlockingPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  // One idle thread per queued task, or a new thread for this one.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread(&BlockingPool::work, this).detach();
}

void BlockingPool::work() {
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
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, kIdleLifetime) == std::cv_status::no_timeout;
    --idle_;
    if (!woken && queue_.empty()) break;
  }
  --threads_;
  // Notifies only once this thread is completely done with the pool.
  std::notify_all_at_thread_exit(all_ended_, std::move(lock));
}

}  // namespace network
