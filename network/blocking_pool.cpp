// The blocking pool: adopting connections, starting threads, watching for
// stalls, and ending idle threads, as blocking_pool.h describes.
#include "network/blocking_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

// After the system refused a thread, the supervisor waits this long before
// it asks again, so a machine out of threads is not asked (and the refusal
// not logged) every few milliseconds.
constexpr std::chrono::milliseconds kRetryAfterRefusal{100};

// At most this many threads start at once when every thread is stuck.
constexpr size_t kMaxStartsPerStall = 8;

size_t workersFor(size_t requested) {
  if (requested > 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_lifetime, size_t workers,
                           size_t thread_limit)
    : idle_lifetime_(idle_lifetime),
      max_threads_(std::min(std::max(kMaxThreads, 2 * workersFor(workers)),
                            std::max<size_t>(thread_limit, 1))),
      workers_(std::min(workersFor(workers), max_threads_)),
      keep_running_(boost::asio::make_work_guard(context_)),
      last_progress_(Clock::now()) {
  // The io_context makes its reactor, and the descriptors that it holds for
  // good, with the first timer or socket on it. A timer made now makes them
  // now, so that a count of the process's descriptors taken at start-up
  // includes them, and the first connection to move here cannot fail for
  // want of them.
  boost::asio::steady_timer make_reactor_now(context_);
  // One thread from the start, and it stays: work queued while the system
  // refuses new threads (for want of memory, say) then always has a thread
  // that will run it, where a first thread started by the first Submit
  // might never start, and the work would wait for the next Submit.
  std::lock_guard<std::mutex> lock(mutex_);
  startThread();
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  supervise_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  // The stop is queued behind every task already queued, so those still run.
  boost::asio::post(context_, [this] { context_.stop(); });
  keep_running_.reset();
  bool any_running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    any_running = running_ > 0;
  }
  if (!any_running) context_.run();  // every thread was refused: run the queue here
  // Every thread, ended or not, is joined while the pool is still whole.
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joinEnded();
    ++waiting_;
    // Threads start as work comes, up to the usual number; beyond that the
    // task waits, and the supervisor watches that the threads keep moving.
    // (busy_ exceeds running_ only while the destructor runs the queue itself.)
    const size_t free_threads = running_ > busy_ ? running_ - busy_ : 0;
    if (running_ < workers_ && waiting_ > starting_ + free_threads) startThread();
    if (allStuck()) watchStalls();
  }
  try {
    boost::asio::post(context_, [this, task = std::move(task)] {
      const Blocking mark(*this, true);
      task();
    });
  } catch (const std::bad_alloc&) {
    // Not queued: it is not waiting either, or the pool would keep
    // starting threads for it.
    std::lock_guard<std::mutex> lock(mutex_);
    --waiting_;
    throw;
  }
}

bool BlockingPool::Adopt(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  boost::asio::ip::tcp::socket adopted(context_);
  // Released but not yet adopted, the descriptor is ours to close.
  util::UniqueFd fd(socket.release(ec));
  if (ec) return false;
  adopted.assign(local.protocol(), fd.get(), ec);
  if (ec) return false;
  fd.release();
  adopted.non_blocking(true, ec);
  socket = std::move(adopted);
  return true;
}

bool BlockingPool::HasThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ > 0;
}

void BlockingPool::enterBlocking(bool submitted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (submitted) --waiting_;
  ++busy_;
  last_progress_ = Clock::now();
  if (allStuck()) watchStalls();
}

void BlockingPool::watchStalls() {
  // Once stopping, the destructor joins the supervisor without the lock:
  // its handle is not looked at any more.
  if (!stopping_ && !supervisor_.joinable()) {
    try {
      supervisor_ = std::thread(&BlockingPool::superviseStalls, this);
    } catch (const std::exception& error) {  // refused, or no memory for its state
      util::Print({"blocking pool: cannot start a thread:", error.what()});
    }
  }
  supervise_.notify_one();
}

void BlockingPool::leaveBlocking() {
  std::lock_guard<std::mutex> lock(mutex_);
  --busy_;
  last_progress_ = Clock::now();
}

bool BlockingPool::startThread() {
  last_progress_ = Clock::now();
  // The handle's place first, then the thread. A step that fails for want
  // of memory is undone and logged like a thread the system refused.
  try {
    threads_.emplace_back();
  } catch (const std::bad_alloc& error) {
    return refused(error.what());
  }
  const ThreadList::iterator self = std::prev(threads_.end());
  try {
    // A thread that ends lists itself here, where it could not handle a
    // failure: the room is made now.
    ended_.reserve(threads_.size());
  } catch (const std::bad_alloc& error) {
    threads_.erase(self);
    return refused(error.what());
  }
  try {
    // The new thread takes mutex_ before it looks at `self`, so the handle
    // is in place by then.
    *self = std::thread(&BlockingPool::work, this, self);
  } catch (const std::exception& error) {  // refused, or no memory for its state
    threads_.erase(self);
    return refused(error.what());
  }
  ++running_;
  ++starting_;
  return true;
}

bool BlockingPool::refused(const char* reason) {
  // Out of threads: the work waits for the next thread that frees up, or
  // the next one that starts.
  last_progress_ += kRetryAfterRefusal;
  util::Print({"blocking pool: cannot start a thread:", reason});
  return false;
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
    if (!allStuck()) {
      supervise_.wait(lock);
      continue;
    }
    // At the limit, the work waits for a thread to move again or to end;
    // both wake the supervisor when every thread is still stuck.
    if (running_ >= max_threads_) {
      supervise_.wait(lock);
      continue;
    }
    // Stuck: no thread took or finished blocking work (and none started)
    // for kStallLimit.
    const Clock::time_point stalled_at = last_progress_ + kStallLimit;
    const Clock::time_point now = Clock::now();
    if (now < stalled_at) {
      // A plain sleep: the wait is short, and nothing but time can end it.
      lock.unlock();
      std::this_thread::sleep_for(stalled_at - now);
      lock.lock();
      continue;
    }
    // A thread for each submitted task that waits, up to a few at a time,
    // so a short task queued behind several long ones need not wait for
    // each of them to get a thread first. Work on the connections that moved
    // here waits unseen: for it, as many threads as are stuck, so that the
    // threads double while they stay stuck.
    joinEnded();
    const size_t wanted = std::min(
        std::clamp<size_t>(std::max(waiting_, running_), 1, kMaxStartsPerStall),
        max_threads_ - running_);
    for (size_t started = 0; started < wanted; ++started) {
      if (!startThread()) break;
    }
  }
}

size_t BlockingPool::runOne() {
  try {
    return context_.run_one_for(idle_lifetime_);
  } catch (const std::bad_alloc& failure) {
    // The work that found no memory is dropped (a connection's session with
    // it, which closes the socket); the thread goes on with the rest.
    util::Print({"blocking pool: a task ended:", failure.what()});
    return 1;
  }
}

void BlockingPool::work(ThreadList::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    lock.unlock();
    const size_t ran = runOne();
    lock.lock();
    if (context_.stopped()) break;
    if (ran > 0) {
      // A thread started for a stall is not kept once the others move
      // again: busy threads alone never add threads.
      if (running_ > workers_ && Clock::now() - last_progress_ < kStallLimit) break;
      continue;
    }
    if (running_ > 1) break;
    // The last thread stays for the connections that moved here, and the
    // pool has gone quiet: what the work freed (a long scan's page cache,
    // say) stays in the allocator, so hand it back to the system.
    lock.unlock();
    util::ReleaseFreedMemory();
    lock.lock();
  }
  --running_;
  // Joined by the next Submit, the supervisor or the destructor. There is
  // room for every thread already (see startThread): this cannot fail.
  ended_.push_back(self);
  // One thread fewer may leave every other one stuck, with work waiting.
  if (allStuck()) watchStalls();
}

}  // namespace network
