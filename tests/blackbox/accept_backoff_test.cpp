// Running out of file descriptors: the service logs the failed accepts,
// backs off instead of spinning, and serves again once descriptors are free.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service_process.h"
#include "testing/test_db.h"

namespace blackbox {
using namespace harness;
namespace {

TEST(AcceptBackoffTest, OutOfDescriptorsIsLoggedRetriedAndSurvived) {
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "needs " << kPrlimit;
#ifdef LOOKUPD_SANITIZED
  // The sanitizer runtime opens descriptors to check memory (a pipe for the
  // vptr check of an error category, for one) and reports a false error
  // when the service has none left. The plain build runs this test.
  GTEST_SKIP() << "needs a service without a sanitizer runtime";
#endif
  harness::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/sqlite-test");
  ASSERT_EQ(harness::ExecSql(dir.path() + "/sqlite-test/data.db",
                                 std::string(harness::kAccountTableSql) +
                                     ";INSERT INTO account VALUES(1,'n','abc',1,0,0,'t','',"
                                     "'f',0,'w')"),
            "");
  // A hard limit of 32 descriptors: the service holds about a dozen of its
  // own and keeps a quarter of the limit for lookups, so two dozen idle
  // clients take all that is left for connections, and more.
  const StartedService started = StartOnFreePortWithDescriptorLimit(dir.path(), "32:32");
  ASSERT_EQ(started.error, "");
  ServiceProcess& service = *started.process;
  const uint16_t port = started.port;

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->ok());
  }
  const std::string first_failure = "http: Accept error: accept tcp [::]:" +
                                    std::to_string(port) +
                                    ": too many open files; retrying in 5ms";
  ASSERT_TRUE(service.WaitForLogMessage(first_failure)) << service.Stderr();
  // Let the back-off run until it has waited its longest twice: the delay
  // doubles from 5 ms and stops at 1 s, so few lines come (about 3.3 s).
  const std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(port) +
                             ": too many open files; retrying in ";
  const std::string at_cap = prefix + "1s";
  std::vector<std::string> while_full;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while_full = service.LogMessages();
  } while (std::count(while_full.begin(), while_full.end(), at_cap) < 2 &&
           std::chrono::steady_clock::now() < give_up);
  ASSERT_GE(std::count(while_full.begin(), while_full.end(), at_cap), 2)
      << ::testing::PrintToString(while_full);
  ASSERT_TRUE(service.running());

  idle.clear();  // the service sees the ends and frees its descriptors
  const std::optional<HttpReply> reply =
      Exchange(port, "GET /id=abc HTTP/1.1\r\nHost: x\r\n\r\n", false, "127.0.0.1");
  ASSERT_TRUE(reply.has_value()) << service.Stderr();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.rfind("{\"id\":1,", 0), 0u) << reply->body;

  // An accept that succeeds starts the back-off over: full again, the
  // service waits 5 ms first, not where the delay had got to.
  const size_t mark = service.LogMessages().size();
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->ok());
  }
  EXPECT_TRUE(service.WaitForLogMessage(first_failure, mark)) << service.Stderr();

  std::vector<std::string> failures;
  for (const std::string& message : while_full) {
    if (message.rfind("http: Accept error: ", 0) == 0) failures.push_back(message);
  }
  // The delay doubles from 5 ms (a descriptor freed on the way may start it
  // over), so a few dozen lines at most fit in the wait; a loop that did not
  // back off would write thousands.
  ASSERT_GE(failures.size(), 3u);
  EXPECT_LE(failures.size(), 20u);
  EXPECT_EQ(failures[0], first_failure);
  bool doubled = false;
  for (size_t i = 1; i < failures.size(); ++i) {
    doubled = doubled || (failures[i - 1] == prefix + "10ms" && failures[i] == prefix + "20ms");
  }
  EXPECT_TRUE(doubled) << ::testing::PrintToString(failures);
  // ...and stops doubling at 1 s.
  const std::set<std::string> delays = {"5ms",  "10ms",  "20ms",  "40ms", "80ms",
                                        "160ms", "320ms", "640ms", "1s"};
  for (const std::string& failure : failures) {
    EXPECT_EQ(delays.count(failure.substr(prefix.size())), 1u) << failure;
  }
}

}  // namespace
}  // namespace blackbox
