// Log line form, both ways of forming a message, and whole lines under
// concurrency and on a pipe that is slow to take them.

#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/process_stats.h"
#include "testing/log_capture.h"
#include "testing/test_db.h"

namespace util {
namespace {

TEST(LogLineTest, LocalTimeThenMessageAndOneNewline) {
  // 2024-03-05 06:07:08 UTC, shown in a fixed zone eight hours ahead.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", "XXX-8", 1);
  tzset();
  const std::time_t when = 1709618828;
  // Format-style: a newline only when the text does not end in one.
  EXPECT_EQ(FormatPrintfLine(when, "hello", {}), "2024/03/05 14:07:08 hello\n");
  EXPECT_EQ(FormatPrintfLine(when, "hello\n", {}), "2024/03/05 14:07:08 hello\n");
  EXPECT_EQ(FormatPrintfLine(when, "two\n\n", {}), "2024/03/05 14:07:08 two\n\n");
  EXPECT_EQ(FormatPrintfLine(when, "", {}), "2024/03/05 14:07:08 \n");
  EXPECT_EQ(FormatPrintfLine(when, "%s", {"ends\n"}), "2024/03/05 14:07:08 ends\n");
  // Print-style: always a newline, even after one.
  EXPECT_EQ(FormatPrintLine(when, {"abc", int64_t{7}}), "2024/03/05 14:07:08 abc 7\n");
  EXPECT_EQ(FormatPrintLine(when, {"print", "ends\n"}), "2024/03/05 14:07:08 print ends\n\n");
  EXPECT_EQ(FormatPrintLine(when, {}), "2024/03/05 14:07:08 \n");
  // Years before 1000 keep four digits: 0999-03-05 06:07:08 UTC.
  EXPECT_EQ(FormatPrintLine(-30636294772, {"old"}), "0999/03/05 14:07:08 old\n");
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LogMessageTest, PrintAndPrintfForms) {
  harness::TempDir dir;
  harness::LogCapture log(dir.path());
  Print({"abc", "查询数据"});
  Print({"", "no file"});
  Print({"panic:", "x\ty"});
  Printf("Listen On Port:%d pwd:%s\n", {int64_t{10000}, "/srv/app"});
  Printf("[%v] caught panic: %v", {"127.0.0.1:5000", "boom"});
  Printf("100%% %d %s", {int64_t{-3}});
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "abc 查询数据",
                                " no file",
                                "panic: x\ty",
                                "Listen On Port:10000 pwd:/srv/app",
                                "[127.0.0.1:5000] caught panic: boom",
                                "100% -3 %!s(MISSING)",
                            }));
}

// The lines that report an allocation failure are logged while the system
// has no memory left: neither way of logging may need any, or throw. In a
// forked child that holds every byte its address space allows.
TEST(LogMessageTest, LinesAreWrittenWhenTheSystemHasNoMemoryLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime does not fit in a limited address space";
#endif
  harness::TempDir dir;
  harness::LogCapture log(dir.path());
  const std::string long_operand(3000, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t mapped = static_cast<rlim_t>(harness::StatusField(::getpid(), "VmSize")) * 1024;
    const rlimit limit{mapped, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    // Every block, large to small, until the allocator has none of any size.
    void* held = nullptr;
    for (size_t size = size_t{1} << 20; size >= sizeof held; size /= 2) {
      while (void* block = std::malloc(size)) {
        *static_cast<void**>(block) = held;
        held = block;
      }
    }
    if (std::malloc(129) != nullptr) ::_exit(3);  // the usual line buffer
    try {
      Print({"http: a connection ended:", "std::bad_alloc"});
      Printf("http: cannot send the reply to %v: %v", {"127.0.0.1:5000", "std::bad_alloc"});
      Print({"cut:", long_operand});
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: a line threw; 2 or 3: no shortage was made";
  const std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "http: a connection ended: std::bad_alloc");
  EXPECT_EQ(messages[1], "http: cannot send the reply to 127.0.0.1:5000: std::bad_alloc");
  // Too long for the stack: cut at 1 KiB with the timestamp, newline kept.
  EXPECT_EQ(messages[2], "cut: " + long_operand.substr(0, 1024 - 20 - 5));
}

TEST(LogMessageTest, ConcurrentLinesNeverMix) {
  harness::TempDir dir;
  harness::LogCapture log(dir.path());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) Print({std::to_string(t), payload});
    });
  }
  for (auto& thread : threads) thread.join();

  const std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), size_t{kThreads * kLines});
  std::set<std::string> allowed;
  for (int t = 0; t < kThreads; ++t) allowed.insert(std::to_string(t) + " " + payload);
  for (const std::string& message : messages) {
    EXPECT_EQ(allowed.count(message), 1u) << "a mixed or cut line: " << message.substr(0, 60);
  }
}

// Standard error may be a pipe that another process has put in
// non-blocking mode (the mode belongs to the pipe, not to one process), with
// a reader that falls behind. Lines still arrive whole and apart, long ones
// too, which the pipe takes in parts.
TEST(LogMessageTest, LinesStayWholeOnANonBlockingPipeWithASlowReader) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, ::fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&received, read_fd = pipe_fds[0]] {
    char chunk[4096];
    for (ssize_t got; (got = ::read(read_fd, chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<size_t>(got));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  SetLogOutputForTesting(pipe_fds[1]);
  constexpr int kThreads = 4;
  constexpr int kLines = 5;
  std::set<std::string> allowed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Guids of 200,000 bytes from odd threads, of 10 from even ones.
    const std::string guid(t % 2 == 1 ? 200000 : 10, static_cast<char>('a' + t));
    allowed.insert(guid + " 查询数据");
    threads.emplace_back([guid] {
      for (int i = 0; i < kLines; ++i) Print({guid, "查询数据"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  SetLogOutputForTesting(2);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);

  std::istringstream lines(received);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(harness::LogCapture::HasTimestampPrefix(line)) << line.substr(0, 60);
    EXPECT_EQ(allowed.count(line.substr(20)), 1u)
        << "a cut or mixed line of " << line.size() << " bytes: " << line.substr(0, 60);
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace util
