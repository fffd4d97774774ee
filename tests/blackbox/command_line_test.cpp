// The command line of the built binary: port spellings, usage and parse
// errors, and the ways listening can fail, with their exact output and exit
// statuses.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service_process.h"
#include "testing/test_db.h"

namespace blackbox {
using namespace harness;
namespace {

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -p int\n    \tSet The Http Port (default 10000)\n";
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_.path() + "/sqlite-test").c_str(), 0700), 0);
    ASSERT_EQ(harness::ExecSql(dir_.path() + "/sqlite-test/data.db",
                                   harness::kAccountTableSql),
              "");
    canonical_dir_ = std::filesystem::canonical(dir_.path()).string();
  }

  std::string StartLine(const std::string& port) const {
    return "Listen On Port:" + port + " pwd:" + canonical_dir_;
  }

  harness::TempDir dir_;
  std::string canonical_dir_;
};

TEST_F(CommandLineTest, WithoutArgumentsUsesPort10000) {
  // Port 10000 may be taken on this machine; both outcomes are checked
  // exactly.
  bool busy;
  {
    PortBlocker probe(10000);
    busy = !probe.ok();
  }
  ServiceProcess service(dir_.path(), {});
  ASSERT_TRUE(service.started());
  if (!busy) {
    EXPECT_EQ(service.WaitUntilServing(10000), "");
    EXPECT_EQ(service.LogMessages(), std::vector<std::string>{StartLine("10000")});
  } else {
    const std::optional<ExitInfo> exit = service.WaitForExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ(service.LogMessages(),
              (std::vector<std::string>{
                  StartLine("10000"),
                  "Get Dir Err listen tcp :10000: bind: address already in use"}));
  }
  EXPECT_EQ(service.Stdout(), "");
}

TEST_F(CommandLineTest, PortSpellings) {
  using Arguments = std::vector<std::string>;
  struct Spelling {
    std::string shown;
    std::function<Arguments(uint16_t)> arguments;
  };
  const auto decimal = [](uint16_t port) { return std::to_string(port); };
  const std::vector<Spelling> spellings = {
      {"-p N", [&](uint16_t port) { return Arguments{"-p", decimal(port)}; }},
      {"-p=N", [&](uint16_t port) { return Arguments{"-p=" + decimal(port)}; }},
      {"--p N", [&](uint16_t port) { return Arguments{"--p", decimal(port)}; }},
      {"--p=N", [&](uint16_t port) { return Arguments{"--p=" + decimal(port)}; }},
      {"-p 1 -p N (the last one counts)",
       [&](uint16_t port) { return Arguments{"-p", "1", "-p", decimal(port)}; }},
      {"-p 0xN",
       [](uint16_t port) {
         char hex[16];
         std::snprintf(hex, sizeof hex, "0x%x", port);
         return Arguments{"-p", hex};
       }},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE("arguments: " + spelling.shown);
    const StartedService started = StartOnFreePort(dir_.path(), spelling.arguments);
    ASSERT_EQ(started.error, "");
    ServiceProcess& service = *started.process;
    EXPECT_EQ(service.LogMessages(), std::vector<std::string>{StartLine(decimal(started.port))});
    const std::optional<ExitInfo> stopped = service.Stop();
    EXPECT_TRUE(stopped.has_value()) << "did not end after SIGTERM";
    EXPECT_EQ(service.Stdout(), "");
  }
}

TEST_F(CommandLineTest, UsageAndParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string argv0;
    std::string first_line;  // before the usage text; empty for help
    int status;
  };
  const std::string binary = LOOKUPD_BINARY;
  const std::vector<Case> cases = {
      {{"-p", "08"}, binary, "invalid value \"08\" for flag -p: parse error\n", 2},
      {{"-p", "08"}, "svc", "invalid value \"08\" for flag -p: parse error\n", 2},
      {{"-x"}, binary, "flag provided but not defined: -x\n", 2},
      {{"-p"}, "./renamed", "flag needs an argument: -p\n", 2},
      {{"-h"}, binary, "", 0},
      {{"--help"}, "svc", "", 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE("argv0 " + c.argv0 + ", arguments: " + shown);
    const FinishedRun run = RunToExit(dir_.path(), c.args, c.argv0);
    ASSERT_TRUE(run.ended) << "still running; standard error:\n" << run.err;
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.code, c.status);
    EXPECT_EQ(run.err, c.first_line + Usage(c.argv0));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CommandLineTest, ListenFailuresEndWithStatus1) {
  PortBlocker blocker(0);
  ASSERT_TRUE(blocker.ok());
  const uint16_t taken = blocker.port();
  ASSERT_NE(taken, 0);
  const std::string taken_text = std::to_string(taken);
  struct Case {
    std::string port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {taken_text, "listen tcp :" + taken_text + ": bind: address already in use"},
      {"70000", "listen tcp: address 70000: invalid port"},
      {"-1", "listen tcp: address -1: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-p " + c.port);
    const FinishedRun run = RunToExit(dir_.path(), {"-p", c.port});
    ASSERT_TRUE(run.ended) << "still running; standard error:\n" << run.err;
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.out, "");
    // The start line comes first, before the attempt to listen.
    EXPECT_EQ(LogMessagesOf(run.err),
              (std::vector<std::string>{StartLine(c.port), "Get Dir Err " + c.error}));
  }
}

// The start line comes before the bind, so a wait that only connected to
// the port would take another process listening there (a test beside this
// one that drew the same free port) for the service, and talk to it.
TEST_F(CommandLineTest, AnotherListenerOnThePortIsNotTakenForTheService) {
  PortBlocker blocker(0);
  ASSERT_TRUE(blocker.ok());
  const uint16_t taken = blocker.port();
  ASSERT_NE(taken, 0);
  ServiceProcess service(dir_.path(), {"-p", std::to_string(taken)});
  ASSERT_TRUE(service.started());
  const std::string error = service.WaitUntilServing(taken);
  EXPECT_NE(error.find("bind: address already in use"), std::string::npos) << error;
}

// And when the port drawn for a service is taken before it binds, another
// is drawn: here the first start is sent to a port that is busy.
TEST_F(CommandLineTest, AServiceWhosePortWasTakenStartsOnAnother) {
  PortBlocker blocker(0);
  ASSERT_TRUE(blocker.ok());
  const uint16_t taken = blocker.port();
  ASSERT_NE(taken, 0);
  int starts = 0;
  const StartedService started = StartOnFreePort(dir_.path(), [&](uint16_t port) {
    return PortArguments(++starts == 1 ? taken : port);
  });
  ASSERT_EQ(started.error, "");
  EXPECT_EQ(starts, 2);
  EXPECT_NE(started.port, taken);
  const std::optional<HttpReply> reply =
      Exchange(started.port, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// Starts the service on a free port, after `prepare` has set up its
// standard descriptors in the child, and waits until it answers (trying up
// to three ports); -1 when it did not.
pid_t startPrepared(const std::string& dir, const std::function<bool()>& prepare,
                    uint16_t& port) {
  for (int start = 0; start < 3; ++start) {
    {
      PortBlocker probe(0);
      if (!probe.ok()) return -1;
      port = probe.port();
    }
    const std::string port_text = std::to_string(port);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      if (::chdir(dir.c_str()) != 0 || !prepare()) ::_exit(126);
      ::execl(LOOKUPD_BINARY, LOOKUPD_BINARY, "-p", port_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      int status;
      if (::waitpid(child, &status, WNOHANG) != 0) break;
      if (Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value()) return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(child, SIGKILL);  // no harm if it has ended already: it is not reaped yet
    ::waitpid(child, nullptr, 0);
  }
  return -1;
}

// Ends a service started above; the text of how it had ended if it was not
// running any more.
std::string stopStarted(pid_t service) {
  int status = 0;
  const pid_t ended = ::waitpid(service, &status, WNOHANG);
  if (ended == 0) {
    ::kill(service, SIGTERM);
    ::waitpid(service, &status, 0);
    return "";
  }
  return WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "ended";
}

// Once the reader of its standard error has gone, the service's log lines
// fail to be written, but the service goes on answering: whether the reader
// went while it served, or before it wrote its start line.
TEST_F(CommandLineTest, ALogReaderThatGoesAwayDoesNotEndTheService) {
  for (const bool reader_gone_at_start : {false, true}) {
    SCOPED_TRACE(reader_gone_at_start ? "reader gone before the start line"
                                      : "reader gone while serving");
    int log_pipe[2];
    ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
    if (reader_gone_at_start) ::close(log_pipe[0]);
    uint16_t port = 0;
    const pid_t service =
        startPrepared(dir_.path(), [&] { return ::dup2(log_pipe[1], 2) == 2; }, port);
    ::close(log_pipe[1]);
    if (!reader_gone_at_start) ::close(log_pipe[0]);  // every log line now meets a closed pipe
    ASSERT_GT(service, 0) << "the service did not start";
    for (int i = 0; i < 2; ++i) {
      const std::optional<HttpReply> reply =
          Exchange(port, "GET /id=abc HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(reply.has_value()) << "lookup " << i;
    }
    EXPECT_EQ(stopStarted(service), "");
  }
}

// Started without some of its standard descriptors, the service has
// /dev/null in their place: the descriptors it opens itself (its event
// loop's, its clients' sockets) never take their numbers, so no log line
// is written to one of them.
TEST_F(CommandLineTest, StandardDescriptorsItWasStartedWithoutAreDevNull) {
  for (const std::vector<int>& closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE("started without " + std::to_string(closed.size()) + " of them");
    uint16_t port = 0;
    const pid_t service = startPrepared(
        dir_.path(),
        [&] {
          for (const int fd : closed) ::close(fd);
          return true;
        },
        port);
    ASSERT_GT(service, 0) << "the service did not start";
    const std::optional<HttpReply> reply =
        Exchange(port, "GET /id=abc HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.has_value());
    for (const int fd : closed) {
      const std::string link = "/proc/" + std::to_string(service) + "/fd/" + std::to_string(fd);
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), "/dev/null") << fd;
    }
    EXPECT_EQ(stopStarted(service), "");
  }
}

TEST_F(CommandLineTest, LogLinesCarryLocalTime) {
  const StartedService started = StartOnFreePort(dir_.path());
  ASSERT_EQ(started.error, "");
  const std::string err = started.process->Stderr();
  std::tm parts{};
  ASSERT_NE(::strptime(err.c_str(), "%Y/%m/%d %H:%M:%S ", &parts), nullptr) << err;
  // The service runs eight hours east of UTC.
  const time_t logged_utc = ::timegm(&parts) - kServiceUtcOffsetSeconds;
  const time_t now = std::time(nullptr);
  EXPECT_LE(logged_utc, now + 1);
  EXPECT_GE(logged_utc, now - 60);
}

}  // namespace
}  // namespace blackbox
