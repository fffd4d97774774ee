// Log line form, both ways of forming a message, and whole lines under
// concurrency.

#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "tests/log_capture.h"
#include "tests/test_db.h"

namespace util {
namespace {

TEST(LogLineTest, LocalTimeThenMessageAndOneNewline) {
  // 2024-03-05 06:07:08 UTC, shown in a fixed zone eight hours ahead.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", "XXX-8", 1);
  tzset();
  const std::time_t when = 1709618828;
  EXPECT_EQ(FormatLogLine(when, "hello"), "2024/03/05 14:07:08 hello\n");
  EXPECT_EQ(FormatLogLine(when, "hello\n"), "2024/03/05 14:07:08 hello\n");
  EXPECT_EQ(FormatLogLine(when, "two\n\n"), "2024/03/05 14:07:08 two\n\n");
  EXPECT_EQ(FormatLogLine(when, ""), "2024/03/05 14:07:08 \n");
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LogMessageTest, PrintAndPrintfForms) {
  testsupport::TempDir dir;
  testsupport::LogCapture log(dir.path());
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

TEST(LogMessageTest, ConcurrentLinesNeverMix) {
  testsupport::TempDir dir;
  testsupport::LogCapture log(dir.path());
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

}  // namespace
}  // namespace util
