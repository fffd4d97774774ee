// The server when the system has no memory for a reply: that reply's
// connection ends, and the process and its other connections go on. An
// accept that finds no descriptor left is retried, and the ports Listen
// takes.

#include "network/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_stats.h"
#include "testing/loopback.h"
#include "testing/test_db.h"
#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

constexpr size_t kBigBodyBytes = size_t{64} << 20;
constexpr size_t kHeadroomBytes = size_t{16} << 20;

// Sends `request` to 127.0.0.1:`port` and returns what comes back until the
// peer closes, or until nothing has come for 10 s.
std::string exchange(uint16_t port, const std::string& request) {
  util::UniqueFd fd(harness::ConnectToLoopback(port, 10));
  if (fd.get() < 0 || !util::WriteAll(fd.get(), request)) return "(no connection)";
  std::string reply;
  char chunk[65536];
  for (ssize_t got; (got = ::read(fd.get(), chunk, sizeof chunk)) > 0;) {
    reply.append(chunk, static_cast<size_t>(got));
  }
  return reply;
}

// In a forked child: a server whose handler for /big writes a 64 MiB body
// and then leaves the process far less address space than a second copy of
// that body needs, as a host with no memory to spare would. Other paths get
// an empty body. Logs to `log_fd`, writes the bound port to `port_fd` and
// serves until killed.
[[noreturn]] void serveWithLittleMemory(int port_fd, int log_fd) {
  util::SetLogOutputForTesting(log_fd);
  HttpServer server([](ReplyWriter& writer, const Request& request) {
    if (request.path != "/big") return;
    writer.Write(std::string(kBigBodyBytes, 'a'));
    const rlim_t address_space =
        static_cast<rlim_t>(harness::StatusField(::getpid(), "VmSize")) * 1024;
    const rlimit limit{address_space + kHeadroomBytes, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
  });
  if (!server.Listen(0).empty()) ::_exit(3);
  const uint16_t port = server.BoundPort();
  if (::write(port_fd, &port, sizeof port) != sizeof port) ::_exit(4);
  server.Serve();
  ::_exit(5);
}

TEST(HttpServerTest, AReplyTheSystemHasNoMemoryForEndsItsConnectionOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime does not fit in a limited address space";
#endif
  harness::TempDir dir;
  const std::string log_path = dir.path() + "/log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  int port_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(port_pipe[0]);
    serveWithLittleMemory(port_pipe[1], log_fd);
  }
  ::close(port_pipe[1]);
  ::close(log_fd);
  uint16_t port = 0;
  const bool got_port = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
  ::close(port_pipe[0]);

  if (got_port) {
    EXPECT_EQ(exchange(port, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"), "")
        << "the reply that had no memory";
    const std::string next =
        exchange(port, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.substr(0, 200);
  }
  int status = 0;
  const pid_t ended = ::waitpid(child, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << "the server ended: "
                      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit " + std::to_string(WEXITSTATUS(status)));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(got_port) << "the server did not start";

  std::ifstream log_file(log_path);
  std::stringstream log;
  log << log_file.rdbuf();
  EXPECT_NE(log.str().find(" http: cannot send the reply to 127.0.0.1:"), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find(": std::bad_alloc\n"), std::string::npos) << log.str();
}

// Exit statuses of the child in the test below.
constexpr int kAcceptRetried = 0;
constexpr int kServingEnded = 1;
constexpr int kNoReply = 2;
constexpr int kNoSetUp = 3;

// Reads what `fd` has until `done` says it is enough, for at most 10 s.
template <class Done>
std::string readUntil(int fd, Done done) {
  std::string got;
  char chunk[4096];
  for (int round = 0; round < 1000 && !done(got); ++round) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 10) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// In a forked child: a server whose process has no descriptor left when a
// client connects, so that the accept itself fails with "too many open
// files" (the server's own cap on connections does not come into it).
int acceptWithoutDescriptors() {
  int log_pipe[2];
  if (::pipe(log_pipe) != 0) return kNoSetUp;
  util::SetLogOutputForTesting(log_pipe[1]);
  HttpServer server([](ReplyWriter&, const Request&) {}, [](const Request&) { return false; });
  if (!server.Listen(0).empty()) return kNoSetUp;
  const uint16_t port = server.BoundPort();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return kNoSetUp;
  rlimit few{};
  if (::getrlimit(RLIMIT_NOFILE, &few) != 0) return kNoSetUp;
  few.rlim_cur = util::OpenDescriptorCount() + 16;
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return kNoSetUp;
  std::vector<int> taken;
  for (int fd; (fd = ::dup(client)) >= 0;) taken.push_back(fd);
  std::atomic<bool> serving_ended{false};
  std::thread serving([&] {
    server.Serve();
    serving_ended = true;
  });
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(port);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0;
  // The failed accept is logged and retried; serving goes on.
  readUntil(log_pipe[0], [&](const std::string& got) {
    return !connected || serving_ended ||
           got.find("too many open files; retrying in") != std::string::npos;
  });
  const bool ended = serving_ended;
  for (const int fd : taken) ::close(fd);
  std::string reply;
  if (!ended) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (util::WriteAll(client, request)) {
      reply = readUntil(client, [](const std::string& got) {
        return got.find("\r\n\r\n") != std::string::npos;
      });
    }
  }
  server.Stop();
  serving.join();
  util::SetLogOutputForTesting(2);
  if (!connected) return kNoSetUp;
  if (ended) return kServingEnded;
  return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 ? kAcceptRetried : kNoReply;
}

TEST(HttpServerTest, AnAcceptThatFindsNoDescriptorIsRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bounded even if a lock some other thread held at the fork is never
    // released in the child (when the whole program runs in one process).
    ::alarm(60);
    ::_exit(acceptWithoutDescriptors());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kAcceptRetried)
      << "1: serving ended; 2: no reply once descriptors were free; 3: no set-up";
}

// Every port from 0 to 65535 is the listener's to try; only those outside
// fail before any socket is made. 65535 may be in use on this machine, so
// it is only checked not to be called invalid.
TEST(HttpServerTest, ListenTakesPortsFrom0To65535) {
  const struct {
    int64_t port;
    const char* error;  // nullptr: not refused as an invalid port
  } cases[] = {
      {-1, "listen tcp: address -1: invalid port"},
      {65536, "listen tcp: address 65536: invalid port"},
      {int64_t{1} << 40, "listen tcp: address 1099511627776: invalid port"},
      {0, nullptr},
      {65535, nullptr},
  };
  for (const auto& c : cases) {
    HttpServer server([](ReplyWriter&, const Request&) {});
    const std::string error = server.Listen(c.port);
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error.find("invalid port"), std::string::npos) << c.port << ": " << error;
    }
  }
}


// With several network threads, accepted connections are shared out among
// them; each thread answers its own, a request that may block moves its
// connection to the pool, and Stop ends every thread's serving. The server
// is given the thread counts a machine of four or six cores would have.
TEST(HttpServerTest, SeveralNetworkThreadsShareTheConnectionsAndAllStop) {
  for (const size_t network_threads : {2u, 3u}) {
    SCOPED_TRACE(std::to_string(network_threads) + " network threads");
    std::mutex answered_on_mutex;
    std::set<std::thread::id> answered_on;  // the threads that answered a first request
    HttpServer server(
        [&](ReplyWriter& writer, const Request& request) {
          if (request.path.starts_with("/first")) {
            const std::lock_guard lock(answered_on_mutex);
            answered_on.insert(std::this_thread::get_id());
          }
          writer.Write(request.path);
        },
        [](const Request& request) { return request.path.starts_with("/pool"); },
        ServerOptions{.network_threads = network_threads});
    ASSERT_EQ(server.Listen(0), "");
    std::promise<std::string> served;
    std::future<std::string> serve_error = served.get_future();
    std::thread serving([&] { served.set_value(server.Serve()); });

    // All connected before any is answered, so that they are open at once.
    constexpr int kConnections = 12;
    std::vector<std::unique_ptr<util::UniqueFd>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(
          std::make_unique<util::UniqueFd>(harness::ConnectToLoopback(server.BoundPort(), 10)));
      ASSERT_GE(clients.back()->get(), 0) << i;
    }
    for (int i = 0; i < kConnections; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(util::WriteAll(clients[i]->get(),
                                 "GET /first-" + n + " HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /pool-" + n + " HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /after-" + n + " HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\n\r\n"));
    }
    for (int i = 0; i < kConnections; ++i) {
      std::string replies;
      char chunk[4096];
      for (ssize_t got; (got = ::read(clients[i]->get(), chunk, sizeof chunk)) > 0;) {
        replies.append(chunk, static_cast<size_t>(got));
      }
      // Each body follows its head, in the order asked.
      const std::string n = std::to_string(i);
      const size_t first = replies.find("\r\n\r\n/first-" + n);
      const size_t pool = replies.find("\r\n\r\n/pool-" + n);
      const size_t after = replies.find("\r\n\r\n/after-" + n);
      EXPECT_NE(first, std::string::npos) << replies;
      EXPECT_NE(after, std::string::npos) << replies;
      EXPECT_LT(first, pool) << replies;
      EXPECT_LT(pool, after) << replies;
    }
    {
      // The first request of every connection was answered where it was read.
      const std::lock_guard lock(answered_on_mutex);
      EXPECT_EQ(answered_on.size(), network_threads);
    }

    server.Stop();
    if (serve_error.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "Stop did not end serving on every network thread";
      std::fflush(nullptr);
      std::_Exit(1);  // the serving thread cannot be joined
    }
    EXPECT_EQ(serve_error.get(), "");
    serving.join();
  }
}

}  // namespace
}  // namespace network
