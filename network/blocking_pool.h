// Threads for work that blocks (database and file I/O), kept off the
// network threads, together with the connections that bring such work.
//
// The pool is an io_context run by a few threads, usually as many as the
// machine has cores: the first starts with the pool, the others as Submit
// posts tasks for them. A connection whose request needs the pool is
// adopted (Adopt): its socket moves to the pool's io_context, and from then
// on the pool's threads read, answer and write for it: its next lookups
// need no hand-off from one thread to another, and a thread that finishes
// one reply finds the next request itself. Which thread may touch a
// session, and when, is said in session.h.
//
// Work that blocks runs under a Blocking mark (Submit's tasks get one), and
// the marks are what the pool watches. Busy threads do not mean more
// threads: other work waits for the next free one. Only when every thread
// has been under a mark for kStallLimit (each is stuck in a long task) do
// more threads start: one for each submitted task that waits, and at least
// as many as are stuck (work on adopted connections waits unseen), a few at
// a time, and again after each kStallLimit while they stay stuck, so a long
// task never holds up a short one for long. Such an extra thread ends after
// its work once the others move again. The threads never number more than
// MaxThreads(): each stuck one holds its lookup's memory and descriptors,
// so a flood of long lookups must not start a thread for each, and a
// process with few descriptors to spare can lower the limit further;
// beyond it, work waits for the next free thread. When the system refuses
// a thread, the refusal is logged and the work waits for the next free one.
// The first thread starts with the pool. A thread that finds nothing to do
// for its idle lifetime ends, except the last one, which stays for the
// adopted connections; it then hands the memory the work freed back to the
// system.
//
// Why a supervisor thread watches for stalls, rather than the threads
// themselves or Submit: the work that gets stuck is mostly not a submitted
// task but a lookup answered on an adopted connection, on the thread that
// read it. Every later request on that connection, and on every other
// adopted connection, waits on the pool's io_context, where Submit's count
// of waiting tasks does not see it, and when every thread is stuck there is
// no thread left to notice. Only a thread outside the work
// can tell, after kStallLimit, that none has moved, and start another;
// without it a long scan would hold up the short lookups queued behind it
// until it ends: the long-scan figure in bench/README.md (a row-1 lookup
// beside eight scans of a million rows) rests on it.
// The supervisor starts with the first stall and sleeps while any thread
// is free.
//
// Submit may be called from any thread; Adopt from the thread that serves
// the socket; a Blocking mark only on the pool's own threads. The destructor runs what is queued, then stops
// and joins every thread; adopted connections still open end with the pool.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace network {

class BlockingPool {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{30};
  static constexpr std::chrono::milliseconds kStallLimit{5};
  // The most threads the pool runs, unless twice the usual number is more.
  static constexpr size_t kMaxThreads = 16;
  static constexpr size_t kNoThreadLimit = std::numeric_limits<size_t>::max();

  // `workers`: the usual number of threads, which Submit starts as work
  // comes without waiting for a stall; 0 means one per core.
  // `thread_limit`: the most threads the pool may run, whatever the rest
  // allows (workers included); at least one.
  explicit BlockingPool(std::chrono::milliseconds idle_lifetime = kIdleLifetime,
                        size_t workers = 0, size_t thread_limit = kNoThreadLimit);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a pool thread, under a Blocking mark.
  void Submit(std::function<void()> task);

  size_t MaxThreads() const { return max_threads_; }

  // False when the system refused even the pool's first thread: work
  // submitted then would wait for a later Submit to start one.
  bool HasThread();

  // Moves the connection `socket` to the pool's io_context, where the
  // pool's threads serve it from then on, and returns true. Call it while
  // nothing is pending on the socket: a pending operation would be lost.
  // Returns false when the socket cannot move: one whose address cannot be
  // read, or whose descriptor its io_context will not give up, stays where
  // it is; one the pool's io_context cannot take (the system refused to
  // watch it) is closed, and what is then written to it fails as it does
  // for a peer that went away.
  bool Adopt(boost::asio::ip::tcp::socket& socket);

  // The io_context of the adopted connections. At least one pool thread
  // runs it from the start, unless the system refused even that one (see
  // HasThread).
  boost::asio::io_context& Context() { return context_; }

  // Marks the pool thread it lives on as stuck in work that may block.
  class Blocking {
   public:
    explicit Blocking(BlockingPool& pool) : Blocking(pool, false) {}
    ~Blocking() { pool_.leaveBlocking(); }
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    friend class BlockingPool;
    // `submitted`: the work is a task that Submit counted as waiting.
    Blocking(BlockingPool& pool, bool submitted) : pool_(pool) { pool_.enterBlocking(submitted); }
    BlockingPool& pool_;
  };

 private:
  using Clock = std::chrono::steady_clock;
  using ThreadList = std::list<std::thread>;

  void enterBlocking(bool submitted);
  void leaveBlocking();
  // Has the supervisor look at the threads: called with mutex_ held when
  // every thread may be stuck.
  void watchStalls();
  void work(ThreadList::iterator self);
  // Runs one handler, or waits idle_lifetime_ for one; returns how many ran.
  size_t runOne();
  // The supervisor thread: starts more threads whenever every thread has
  // been stuck for kStallLimit.
  void superviseStalls();
  // True when no thread is free or on its way to take new work. Called with
  // mutex_ held.
  bool allStuck() const {
    return busy_ >= running_ && starting_ == 0 && (running_ > 0 || waiting_ > 0);
  }
  // Starts a thread; logs a refusal and returns false. Called with mutex_
  // held.
  bool startThread();
  // Logs why a thread could not start and delays the next try; returns
  // false. Called with mutex_ held.
  bool refused(const char* reason);
  // Joins the threads that ended after idling. Called with mutex_ held.
  void joinEnded();

  const std::chrono::milliseconds idle_lifetime_;
  const size_t max_threads_;
  const size_t workers_;  // never more than max_threads_
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::mutex mutex_;
  std::condition_variable supervise_;  // supervisor: every thread may be stuck
  bool stopping_ = false;
  size_t waiting_ = 0;   // submitted tasks not yet started
  size_t busy_ = 0;      // threads under a Blocking mark
  // When a thread last took or finished blocking work, or the pool last
  // tried to start one; refused() moves it later still, so that the
  // supervisor does not ask the system again at once.
  Clock::time_point last_progress_;
  ThreadList threads_;   // every thread started; one that ended stays until joined
  size_t running_ = 0;   // threads that have not ended
  size_t starting_ = 0;  // threads started that have not yet run anything
  std::vector<ThreadList::iterator> ended_;  // room for every thread in threads_
  std::thread supervisor_;
};

}  // namespace network
