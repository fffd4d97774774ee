// The server when the system has no memory for what one connection needs:
// that connection is answered or ends, and once memory is back the server
// accepts and answers as before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/http_server.h"
#include "network/httpacess.h"
#include "testing/failing_allocations.h"
#include "testing/loopback.h"
#include "testing/test_db.h"
#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

constexpr std::string_view kKeepAliveRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kClosingRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// A reply too large for one send.
constexpr size_t kBigBodyBytes = 8 << 20;

// A connection to 127.0.0.1:`port` whose reads give up after 5 s; -1 when
// none could be made.
int connectTo(uint16_t port) { return harness::ConnectToLoopback(port, 5); }

struct Received {
  std::string bytes;
  bool silent = false;  // 5 s passed with nothing more and no close
};

// Reads what comes until `enough` bytes, the peer's close, or 5 s of silence.
Received readReply(int fd, size_t enough) {
  Received received;
  char chunk[4096];
  while (received.bytes.size() < enough) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) received.silent = true;
    if (got <= 0) break;
    received.bytes.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

// Sends `request` on a new connection and reads until the server closes it.
Received exchange(uint16_t port, std::string_view request) {
  util::UniqueFd fd(connectTo(port));
  if (fd.get() < 0 || !util::WriteAll(fd.get(), request)) return {"(no connection)", false};
  return readReply(fd.get(), SIZE_MAX);
}

bool isWholeReply(const std::string& bytes) {
  return bytes.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && bytes.ends_with("\r\n\r\nok");
}

// Answers "ok", and kBigBodyBytes to /big.
void answerOk(ReplyWriter& writer, const Request& request) {
  writer.Write(request.path == "/big" ? std::string(kBigBodyBytes, 'b') : "ok");
}

// A server serving on a thread of its own and logging to a file, until
// destruction.
class ServerOnThread {
 public:
  explicit ServerOnThread(MayBlock may_block, Handler handler = answerOk)
      : log_path_(dir_.path() + "/log"),
        log_fd_(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        server_(std::move(handler), may_block) {
    util::SetLogOutputForTesting(log_fd_.get());
    listen_error_ = server_.Listen(0);
    if (listen_error_.empty()) {
      serving_ = std::thread([this] {
        server_.Serve();
        const std::lock_guard<std::mutex> lock(mutex_);
        served_ = true;
        serve_returned_.notify_all();
      });
    }
  }

  ~ServerOnThread() {
    harness::StopFailingAllocations();
    server_.Stop();
    if (serving_.joinable()) serving_.join();
    util::SetLogOutputForTesting(2);
  }

  const std::string& listen_error() const { return listen_error_; }
  // Stops the server, allocations still failing as they were; true when
  // Serve returned within `limit`.
  bool StopWithin(std::chrono::milliseconds limit) {
    server_.Stop();
    std::unique_lock<std::mutex> lock(mutex_);
    return serve_returned_.wait_for(lock, limit, [this] { return served_; });
  }
  uint16_t port() const { return server_.BoundPort(); }
  // The thread that accepts, and the only network thread on up to three
  // cores (the first of them on more).
  std::thread::id accepting_thread() const { return serving_.get_id(); }

  std::string Log() const {
    std::ifstream file(log_path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  harness::TempDir dir_;
  const std::string log_path_;
  util::UniqueFd log_fd_;
  HttpServer server_;
  std::string listen_error_;
  std::mutex mutex_;
  std::condition_variable serve_returned_;
  bool served_ = false;
  std::thread serving_;
};

TEST(AllocationFaultTest, AConnectionWithoutMemoryEndsAndAcceptingGoesOn) {
  // Every request is answered on the network thread, so every connection
  // stays where it was accepted.
  ServerOnThread server([](const Request&) { return false; });
  ASSERT_EQ(server.listen_error(), "");

  // Connections that stay open: the next one then needs memory of its own
  // on the server's side, where closed ones would have left some behind.
  std::deque<util::UniqueFd> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back(connectTo(server.port()));
    ASSERT_GE(open.back().get(), 0);
    ASSERT_TRUE(util::WriteAll(open.back().get(), kKeepAliveRequest));
    const Received reply = readReply(open.back().get(), 1);
    EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.bytes;
  }

  harness::FailAllocationsOn(server.accepting_thread());
  const Received refused = exchange(server.port(), kKeepAliveRequest);
  EXPECT_EQ(refused.bytes, "") << "the connection that had no memory";
  EXPECT_FALSE(refused.silent) << "the connection that had no memory was left open";
  harness::StopFailingAllocations();

  const Received next = exchange(server.port(), kClosingRequest);
  EXPECT_TRUE(isWholeReply(next.bytes)) << "accepting stopped: " << next.bytes;
  const int first = open.front().get();
  ASSERT_TRUE(util::WriteAll(first, kKeepAliveRequest));
  const Received again = readReply(first, 1);
  EXPECT_EQ(again.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again.bytes;

  EXPECT_NE(server.Log().find(": std::bad_alloc; retrying in 5ms\n"), std::string::npos)
      << server.Log();
}

// With no memory even for the retry's timer, the accepting thread waits
// the back-off out itself; a Stop then still ends Serve, memory or not.
TEST(AllocationFaultTest, StopEndsServeWhileAcceptingWaitsForMemory) {
  ServerOnThread server([](const Request&) { return false; });
  ASSERT_EQ(server.listen_error(), "");
  harness::FailAllocationsOn(server.accepting_thread());
  const Received refused = exchange(server.port(), kKeepAliveRequest);
  EXPECT_EQ(refused.bytes, "") << "the connection that had no memory";
  // The back-off's first try (5 ms) has failed and the thread waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(harness::RefusedAllocations(), 1u) << server.Log();
  EXPECT_TRUE(server.StopWithin(std::chrono::seconds(3))) << server.Log();
}

// A sweep fails the first, the second, ... allocation made for a request,
// and ends after this many rounds in a row in which nothing was refused:
// what other threads allocate meanwhile, and what Asio recycles, vary a
// little from run to run.
constexpr size_t kQuietRoundsToEnd = 3;
constexpr size_t kMaxAllocations = 1000;

// The replies with their Date headers' values blanked, so that replies from
// different seconds compare equal.
std::string withoutDates(std::string replies) {
  for (size_t date = 0; (date = replies.find("\r\nDate: ", date)) != std::string::npos;) {
    date += 8;
    const size_t end = replies.find("\r\n", date);
    if (end == std::string::npos) break;
    replies.erase(date, end - date);
  }
  return replies;
}

// Fails the Nth allocation the server makes for one connection's request,
// for every N until the request needs no more: whichever it was, that
// connection gets its reply or a first part of it and is closed, never
// left hanging, and the server then answers new connections and old ones
// as before.
TEST(AllocationFaultTest, WhicheverAllocationFailsTheServerGoesOn) {
  const std::string long_path = "/" + std::string(40 * 1024, 'a');
  const std::vector<std::string> requests_of_all_kinds = {
      std::string(kClosingRequest),
      // The router's own reply, which repeats the path.
      "GET /a/../b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      // A head longer than a connection's own read buffer.
      "GET " + long_path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      // A body to read and drop, after an interim reply.
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      // Two requests in one write, then a reply too large for one send.
      "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  // The service's own endpoint, on a table with one account.
  harness::TempDir data_dir;
  std::filesystem::create_directory(data_dir.path() + "/sqlite-test");
  ASSERT_EQ(harness::ExecSql(data_dir.path() + "/sqlite-test/data.db",
                                 std::string(harness::kAccountTableSql) +
                                     ";INSERT INTO account VALUES(1,'n','abc',1,0,0,'t','',"
                                     "'f',0.5,'w')"),
            "");
  const harness::ScopedWorkingDir in_data_dir(data_dir.path());

  struct Placement {
    const char* where;
    Handler handler;
    MayBlock may_block;
    bool whole_process;  // every thread but the test's, or the accepting one
    std::vector<std::string> requests;
    bool guarded = false;  // a failure in the handler may give an empty reply
  };
  const Placement placements[] = {
      {"requests answered on the network thread", answerOk, [](const Request&) { return false; },
       false, requests_of_all_kinds},
      {"requests answered on the pool, any thread failing", answerOk, AlwaysMayBlock, true,
       requests_of_all_kinds},
      // A failure the guard catches is an empty reply.
      {"the service's lookups, any thread failing", LogPanics(MakeHandler), IsLookup, true,
       {"GET /id=abc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, true},
  };
  for (const Placement& placement : placements) {
    SCOPED_TRACE(placement.where);
    ServerOnThread server(placement.may_block, placement.handler);
    ASSERT_EQ(server.listen_error(), "");
    // A connection answered before any allocation fails, and asked again at
    // the end.
    util::UniqueFd kept(connectTo(server.port()));
    ASSERT_GE(kept.get(), 0);
    ASSERT_TRUE(util::WriteAll(kept.get(), kKeepAliveRequest));
    ASSERT_EQ(readReply(kept.get(), 1).bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // What a request that gets an empty body gets.
    const Received empty =
        exchange(server.port(), "GET /id= HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    for (const std::string& request : placement.requests) {
      SCOPED_TRACE(request.substr(0, 40));
      const Received expected = exchange(server.port(), request);
      ASSERT_FALSE(expected.silent);
      ASSERT_EQ(expected.bytes.rfind("HTTP/1.1 ", 0), 0u) << expected.bytes;

      size_t granted = 0;
      size_t quiet_rounds = 0;
      for (; granted < kMaxAllocations; ++granted) {
        SCOPED_TRACE("allocations granted: " + std::to_string(granted));
        if (placement.whole_process) {
          harness::FailAllocationsExceptOn(std::this_thread::get_id(), granted);
        } else {
          harness::FailAllocationsOn(server.accepting_thread(), granted);
        }
        const Received reply = exchange(server.port(), request);
        harness::StopFailingAllocations();
        const bool refused_any = harness::RefusedAllocations() > 0;

        EXPECT_FALSE(reply.silent) << "left hanging\n" << server.Log();
        const bool first_part =
            withoutDates(expected.bytes).rfind(withoutDates(reply.bytes), 0) == 0;
        const bool guarded =
            placement.guarded && withoutDates(reply.bytes) == withoutDates(empty.bytes);
        EXPECT_TRUE(first_part || guarded) << reply.bytes.substr(0, 300);
        const Received next = exchange(server.port(), request);
        ASSERT_EQ(withoutDates(next.bytes), withoutDates(expected.bytes))
            << "not served after memory came back\n" << server.Log();
        quiet_rounds = refused_any ? 0 : quiet_rounds + 1;
        if (quiet_rounds == kQuietRoundsToEnd) break;
      }
      EXPECT_LT(granted, kMaxAllocations) << "a request never got all it needed";
      EXPECT_GE(granted, kQuietRoundsToEnd) << "nothing was ever refused";
    }

    ASSERT_TRUE(util::WriteAll(kept.get(), kKeepAliveRequest));
    const Received kept_reply = readReply(kept.get(), 1);
    EXPECT_EQ(kept_reply.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << kept_reply.bytes;
  }
}

// The same for a server's first request that may block, which moves its
// connection to the pool: the request is answered, or its connection ends;
// it never waits for a pool thread that could not start.
TEST(AllocationFaultTest, AServersFirstRequestForThePoolIsNeverLeftWaiting) {
  size_t granted = 0;
  size_t quiet_rounds = 0;
  for (; granted < kMaxAllocations; ++granted) {
    SCOPED_TRACE("allocations granted: " + std::to_string(granted));
    ServerOnThread server(AlwaysMayBlock);
    ASSERT_EQ(server.listen_error(), "");
    util::UniqueFd fd(connectTo(server.port()));
    ASSERT_GE(fd.get(), 0);
    harness::FailAllocationsExceptOn(std::this_thread::get_id(), granted);
    ASSERT_TRUE(util::WriteAll(fd.get(), kClosingRequest));
    // Long enough for the request to be taken in and handed to the pool.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    harness::StopFailingAllocations();
    const bool refused_any = harness::RefusedAllocations() > 0;
    const Received reply = readReply(fd.get(), SIZE_MAX);
    EXPECT_FALSE(reply.silent) << "left hanging\n" << server.Log();
    EXPECT_TRUE(reply.bytes.empty() || isWholeReply(reply.bytes)) << reply.bytes;
    const Received next = exchange(server.port(), kClosingRequest);
    ASSERT_TRUE(isWholeReply(next.bytes)) << "not served after memory came back\n"
                                          << server.Log();
    quiet_rounds = refused_any ? 0 : quiet_rounds + 1;
    if (quiet_rounds == kQuietRoundsToEnd) break;
  }
  EXPECT_LT(granted, kMaxAllocations) << "a request never got all it needed";
}

// A server made while the system refuses memory: either making it fails,
// or it is whole, or (its pool could not start a thread) it does not serve
// at all, rather than accept lookups that no thread would ever run.
TEST(AllocationFaultTest, AServerWithoutAPoolThreadDoesNotServe) {
  harness::TempDir dir;
  const std::string log_path = dir.path() + "/log";
  const util::UniqueFd log_fd(
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  util::SetLogOutputForTesting(log_fd.get());
  bool refused_a_thread = false;
  size_t granted = 0;
  size_t quiet_rounds = 0;
  for (; granted < kMaxAllocations && quiet_rounds < kQuietRoundsToEnd; ++granted) {
    SCOPED_TRACE("allocations granted: " + std::to_string(granted));
    ::ftruncate(log_fd.get(), 0);
    harness::FailAllocationsOn(std::this_thread::get_id(), granted);
    std::unique_ptr<HttpServer> server;
    try {
      server = std::make_unique<HttpServer>(answerOk);
    } catch (const std::bad_alloc&) {
    }
    harness::StopFailingAllocations();
    quiet_rounds = harness::RefusedAllocations() > 0 ? 0 : quiet_rounds + 1;
    if (!server) continue;
    ASSERT_EQ(server->Listen(0), "");
    std::ifstream log_file(log_path);
    std::stringstream log;
    log << log_file.rdbuf();
    const bool no_thread =
        log.str().find("blocking pool: cannot start a thread: std::bad_alloc\n") !=
        std::string::npos;
    refused_a_thread = refused_a_thread || no_thread;
    std::promise<std::string> served;
    std::future<std::string> serve_error = served.get_future();
    std::thread serving([&] { served.set_value(server->Serve()); });
    if (no_thread) {
      const bool ended =
          serve_error.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "serving with no pool thread";
      if (!ended) server->Stop();
      EXPECT_EQ(serve_error.get(), ended ? "blocking pool: cannot start a thread" : "");
    } else {
      EXPECT_TRUE(isWholeReply(exchange(server->BoundPort(), kClosingRequest).bytes));
      server->Stop();
      EXPECT_EQ(serve_error.get(), "");
    }
    serving.join();
  }
  util::SetLogOutputForTesting(2);
  EXPECT_LT(granted, kMaxAllocations) << "a server never got all it needed";
  EXPECT_TRUE(refused_a_thread) << "no round refused the pool's thread";
}

}  // namespace
}  // namespace network
