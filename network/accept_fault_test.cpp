// Accepting when the system has no memory for a new connection: that
// connection ends, and the server goes on accepting once memory is back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <deque>

#include "network/http_server.h"
#include "tests/failing_allocations.h"
#include "tests/test_db.h"
#include "util/log.h"
#include "util/posix.h"

namespace network {
namespace {

constexpr std::string_view kKeepAliveRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kClosingRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A connection to 127.0.0.1:`port` whose reads give up after 5 s; -1 when
// none could be made.
int connectTo(uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  return fd.release();
}

// Reads what comes until `enough` bytes, the peer's close, or 5 s of silence.
std::string readReply(int fd, size_t enough) {
  std::string reply;
  char chunk[4096];
  while (reply.size() < enough) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    reply.append(chunk, static_cast<size_t>(got));
  }
  return reply;
}

std::string exchange(uint16_t port, std::string_view request) {
  util::UniqueFd fd(connectTo(port));
  if (fd.get() < 0 || !util::WriteAll(fd.get(), request)) return "(no connection)";
  return readReply(fd.get(), SIZE_MAX);
}

TEST(AcceptFaultTest, AConnectionWithoutMemoryEndsAndAcceptingGoesOn) {
  testsupport::TempDir dir;
  const std::string log_path = dir.path() + "/log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  util::SetLogOutputForTesting(log_fd);

  // Every request is answered on the network thread, so every connection
  // stays where it was accepted.
  HttpServer server([](ReplyWriter& writer, const Request&) { writer.Write("ok"); },
                    [](const Request&) { return false; });
  ASSERT_EQ(server.Listen(0), "");
  const uint16_t port = server.BoundPort();
  std::thread serving([&server] { server.Serve(); });

  // Connections that stay open: the next one then needs memory of its own
  // on the server's side, where closed ones would have left some behind.
  std::deque<util::UniqueFd> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back(connectTo(port));
    ASSERT_GE(open.back().get(), 0);
    ASSERT_TRUE(util::WriteAll(open.back().get(), kKeepAliveRequest));
    const std::string reply = readReply(open.back().get(), 1);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  }
  const int first = open.front().get();

  // The accepting thread (the only network thread on up to three cores,
  // the first of them on more) finds no memory for the next connection.
  testsupport::FailAllocationsOn(serving.get_id());
  EXPECT_EQ(exchange(port, kKeepAliveRequest), "") << "the connection that had no memory";
  testsupport::StopFailingAllocations();

  const std::string next = exchange(port, kClosingRequest);
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "accepting stopped: " << next;
  ASSERT_TRUE(util::WriteAll(first, kKeepAliveRequest));
  const std::string again = readReply(first, 1);
  EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again;

  server.Stop();
  serving.join();
  util::SetLogOutputForTesting(2);
  ::close(log_fd);
  std::ifstream log_file(log_path);
  std::stringstream log;
  log << log_file.rdbuf();
  EXPECT_NE(log.str().find(": std::bad_alloc; retrying in 5ms\n"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace network
