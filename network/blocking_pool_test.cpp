// Tasks on the blocking pool: a task stuck behind busy workers gets a
// thread of its own soon, up to the pool's limit, and a pool refused threads
// still runs every task. A connection the pool adopts is served on its
// threads.

#include "network/blocking_pool.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "testing/process_stats.h"
#include "testing/loopback.h"
#include "testing/test_db.h"
#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

// Tasks that each block until all of them have started: a pool that ran
// them on fewer threads than tasks would leave the latch unreleased.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
};

// Submits `count` such tasks and waits (bounded) until all have started.
// Returns false when they did not all start.
bool RunTogether(BlockingPool& pool, const std::shared_ptr<Latch>& latch, int count) {
  int target;
  {
    std::lock_guard<std::mutex> lock(latch->mutex);
    target = latch->started + count;
  }
  for (int i = 0; i < count; ++i) {
    pool.Submit([latch, target] {
      std::unique_lock<std::mutex> lock(latch->mutex);
      ++latch->started;
      latch->changed.notify_all();
      if (latch->changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return latch->started >= target; })) {
        ++latch->released;
      }
    });
  }
  std::unique_lock<std::mutex> lock(latch->mutex);
  return latch->changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return latch->started == target; });
}

TEST(BlockingPoolTest, BlockedTasksDoNotHoldUpNewOnes) {
  auto latch = std::make_shared<Latch>();
  {
    BlockingPool pool;
    ASSERT_TRUE(RunTogether(pool, latch, 16));
    ASSERT_TRUE(RunTogether(pool, latch, 16));  // now with idle threads about
  }  // the destructor waits for every task
  EXPECT_EQ(latch->released, 32);
}

TEST(BlockingPoolTest, ThreadsThatEndedWhileIdleAreReplaced) {
  auto latch = std::make_shared<Latch>();
  {
    BlockingPool pool(std::chrono::milliseconds(5));
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(RunTogether(pool, latch, 8)) << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all idle ones end
    }
  }
  EXPECT_EQ(latch->released, 24);
}

// Work that arrives on the pool's io_context (a request on a connection
// that moved there) is counted nowhere until a thread runs it. With every
// thread stuck under a Blocking mark, the pool must still start one that
// finds it.
TEST(BlockingPoolTest, WorkOnTheContextIsNotHeldUpByStuckThreads) {
  constexpr int kStuck = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int stuck = 0;
  bool release = false;
  bool short_work_ran = false;
  {
    BlockingPool pool(BlockingPool::kIdleLifetime, 2);
    pool.Submit([] {});  // the workers beyond the first start with work
    for (int i = 0; i < kStuck; ++i) {
      boost::asio::post(pool.Context(), [&] {
        const BlockingPool::Blocking mark(pool);
        std::unique_lock<std::mutex> lock(mutex);
        ++stuck;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
      });
    }
    boost::asio::post(pool.Context(), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      short_work_ran = true;
      changed.notify_all();
    });
    // New threads may take the last stuck handler and the short one at
    // once, and run them in either order: wait for both.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return short_work_ran && stuck == kStuck; }))
        << "short work ran: " << short_work_ran << ", stuck: " << stuck;
    release = true;
    changed.notify_all();
  }
}

// A pool of one thread keeps it after its work: a connection that moved to
// Context() during a task (here, work the task posts there) is still served
// once the task is done.
TEST(BlockingPoolTest, TheLastThreadStaysForWorkOnTheContext) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  BlockingPool pool(BlockingPool::kIdleLifetime, 1);
  pool.Submit([&] {
    boost::asio::post(pool.Context(), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      ran = true;
      changed.notify_all();
    });
  });
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
}

// A flood of tasks that all stay stuck (long lookups, say) gets threads up
// to the pool's limit and no more; the rest wait for a free thread and still
// run once the stuck ones end. The limit is the pool's own, or a lower one
// it was given (0 counts as 1), which also holds the threads it starts
// without waiting.
TEST(BlockingPoolTest, StuckTasksStartThreadsOnlyUpToTheLimit) {
  struct Case {
    const char* name;
    size_t workers;
    size_t thread_limit;
    size_t want_limit;  // 0: the pool's own
  };
  for (const Case& c : {Case{"the pool's own limit", 0, BlockingPool::kNoThreadLimit, 0},
                        Case{"a limit below the usual threads", 4, 3, 3},
                        Case{"a limit of 0 counts as 1", 2, 0, 1}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0;
    size_t most_running = 0;
    size_t done = 0;
    bool release = false;
    size_t limit = 0;
    size_t tasks = 0;
    {
      BlockingPool pool(BlockingPool::kIdleLifetime, c.workers, c.thread_limit);
      limit = pool.MaxThreads();
      if (c.want_limit != 0) {
        EXPECT_EQ(limit, c.want_limit);
      }
      tasks = limit + 16;
      for (size_t i = 0; i < tasks; ++i) {
        pool.Submit([&] {
          std::unique_lock<std::mutex> lock(mutex);
          most_running = std::max(most_running, ++running);
          changed.notify_all();
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
          --running;
          ++done;
        });
      }
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(
          changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == limit; }))
          << "running: " << running;
      // Without the limit, every kStallLimit would start more threads.
      changed.wait_for(lock, 20 * BlockingPool::kStallLimit, [&] { return running > limit; });
      EXPECT_EQ(running, limit);
      release = true;
      changed.notify_all();
    }  // the destructor waits for every task
    EXPECT_EQ(most_running, limit);
    EXPECT_EQ(done, tasks);
  }
}

// The descriptors that the pool's io_context holds for good (its reactor's)
// are there once the pool is: a count taken at start-up includes them, and
// the first connection to move to the pool needs no new ones.
TEST(BlockingPoolTest, ItsContextHoldsItsDescriptorsFromTheStart) {
  BlockingPool pool;
  const size_t constructed = util::OpenDescriptorCount();
  { boost::asio::ip::tcp::socket unopened(pool.Context()); }
  EXPECT_EQ(util::OpenDescriptorCount(), constructed);
}

// Adopt moves a connected socket to the pool: its next read completes on a
// pool thread (the io_context it came from never runs here) with the bytes
// the peer sent. A socket that is not open is refused and stays where it is.
TEST(BlockingPoolTest, AnAdoptedConnectionIsServedOnThePoolsThreads) {
  using boost::asio::ip::tcp;
  auto read = std::make_shared<std::promise<std::pair<std::thread::id, std::string>>>();
  std::future<std::pair<std::thread::id, std::string>> done = read->get_future();
  auto bytes = std::make_shared<std::array<char, 4>>();
  BlockingPool pool;
  boost::asio::io_context network;
  tcp::acceptor acceptor(network, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  util::UniqueFd client(harness::ConnectToLoopback(acceptor.local_endpoint().port(), 10));
  ASSERT_GE(client.get(), 0);
  tcp::socket socket(network);
  acceptor.accept(socket);

  ASSERT_TRUE(pool.Adopt(socket));
  EXPECT_EQ(&socket.get_executor().context(), &pool.Context());
  ASSERT_TRUE(util::WriteAll(client.get(), "ping"));
  boost::asio::async_read(socket, boost::asio::buffer(*bytes),
                          [read, bytes](boost::system::error_code ec, size_t got) {
                            read->set_value({std::this_thread::get_id(),
                                             ec ? ec.message() : std::string(bytes->data(), got)});
                          });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [thread, text] = done.get();
  EXPECT_EQ(text, "ping");
  EXPECT_NE(thread, std::this_thread::get_id());

  tcp::socket unopened(network);
  EXPECT_FALSE(pool.Adopt(unopened));
  EXPECT_EQ(&unopened.get_executor().context(), &network);
}

// A task fills its thread's heap with 64 MiB of blocks and frees them all
// but one more above them, so the heap cannot shrink from its top and the
// allocator keeps the 64 MiB. Once the pool goes quiet, its last thread
// hands them back to the system.
TEST(BlockingPoolTest, MemoryTasksFreedIsGivenBackWhenThePoolGoesQuiet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
  constexpr size_t kBlocks = 2048;
  constexpr size_t kBlockBytes = 32 * 1024;
  constexpr long kHeapKb = kBlocks * kBlockBytes / 1024;
  void* pin = nullptr;
  const long before_kb = harness::ResidentKb(::getpid());
  {
    BlockingPool pool(std::chrono::milliseconds(100), 1);
    std::mutex mutex;
    std::condition_variable changed;
    bool freed = false;
    long held_after_free_kb = 0;
    pool.Submit([&] {
      std::vector<char*> blocks;
      blocks.reserve(kBlocks);  // no smaller free block for the pin to land in
      for (size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlockBytes)));
        std::memset(blocks.back(), 1, kBlockBytes);
      }
      pin = std::malloc(kBlockBytes);
      for (char* block : blocks) std::free(block);
      // Measured here, while the task still runs: the pool cannot have gone
      // quiet yet, however late the test's own thread gets to look.
      held_after_free_kb = harness::ResidentKb(::getpid()) - before_kb;
      std::lock_guard<std::mutex> lock(mutex);
      freed = true;
      changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return freed; }));
    }
    ASSERT_GT(held_after_free_kb, kHeapKb * 3 / 4)
        << "the allocator gave the blocks back by itself: this test shows nothing here";
    // The thread idles out after 100 ms; allow a slow machine far more.
    long held_kb = harness::ResidentKb(::getpid()) - before_kb;
    for (int wait = 0; wait < 500 && held_kb > kHeapKb / 4; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      held_kb = harness::ResidentKb(::getpid()) - before_kb;
    }
    EXPECT_LT(held_kb, kHeapKb / 4);
  }
  std::free(pin);
}

// Exit statuses of the child in the test below.
constexpr int kAllRan = 0;
constexpr int kSomeNeverRan = 1;
constexpr int kNoThreadWasRefused = 2;

constexpr const char* kRefused = "blocking pool: cannot start a thread:";

bool logContains(const std::string& log_path, const char* text) {
  std::ifstream log(log_path);
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return logged.find(text) != std::string::npos;
}

// Runs in a child process whose address space leaves room for a few thread
// stacks only, so most of the threads the pool asks for are refused.
int runWithFewThreads(const std::string& log_path) {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (40 << 20);
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return kNoThreadWasRefused;
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  util::SetLogOutputForTesting(log_fd);

  constexpr int kTasks = 16;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int done = 0;
  {
    BlockingPool pool;
    for (int i = 0; i < kTasks; ++i) {
      pool.Submit([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        ++done;
        changed.notify_all();
      });
    }
    // Hold every task until the pool has asked for more threads than the
    // system gives.
    for (int wait = 0; wait < 1000 && !logContains(log_path, kRefused); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_lock<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return done == kTasks; });
  }
  if (!logContains(log_path, kRefused)) return kNoThreadWasRefused;
  return done == kTasks ? kAllRan : kSomeNeverRan;
}

TEST(BlockingPoolTest, TasksWaitForAFreeThreadWhenNoneCanStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a small address space does not fit AddressSanitizer's shadow memory";
#endif
  harness::TempDir dir;
  const std::string log_path = dir.path() + "/pool.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(runWithFewThreads(log_path));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kAllRan);
}

}  // namespace
}  // namespace network
