// Connections, framing and the router seen from a client: keep-alive,
// pipelining, request bodies, HTTP/1.0, long bodies, the router's own
// replies, malformed requests, header limits, IPv6 and a real client.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service_process.h"
#include "testing/shared_service.h"
#include "testing/two_accounts.h"

namespace blackbox {
using namespace harness;
namespace {

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The tip file of "big" is "abc" 1000 times; its base64 is "YWJj" 1000
// times, which makes the reply well over 2048 bytes.
const std::string kBig =
    R"({"id":2,"name":"Big","guid":"big","enable":true,"tip_text":"t","tip_data":")" +
    Repeat("YWJj", 1000) +
    R"(","tip_format":"f","coffee":1.5,"wechat":"w","remain_time":99999999999})";

std::string Get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
}

bool LoggedLookup(const std::vector<std::string>& messages) {
  for (const std::string& message : messages) {
    if (message.find("查询数据") != std::string::npos) return true;
  }
  return false;
}

class FramingTest : public SharedServiceTest<FramingTest> {
 public:
  static std::string DatabaseSql() { return kTwoAccountsSql; }
  static std::vector<std::pair<std::string, std::string>> Files() {
    return {{"tip.txt", "hi\n"}, {"big.txt", Repeat("abc", 1000)}};
  }

 protected:
  static uint16_t port() { return service_->port(); }
};


TEST_F(FramingTest, KeepAliveAnswersEachRequestOnOneConnection) {
  Connection connection(port());
  ASSERT_TRUE(connection.ok());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(connection.Send(Get("/id=abc")));
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->Has("Connection"));
    EXPECT_EQ(reply->body, kAnnRecord);
  }
}

TEST_F(FramingTest, PipelinedRepliesComeInOrder) {
  const size_t mark = service_->LogMark();
  Connection connection(port());
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE(connection.Send(Get("/id=abc") + Get("/id=nobody") + Get("//id=abc") +
                              Get("/id=big")));
  const std::optional<HttpReply> first = connection.ReadReply();
  const std::optional<HttpReply> second = connection.ReadReply();
  const std::optional<HttpReply> third = connection.ReadReply();
  const std::optional<HttpReply> fourth = connection.ReadReply();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, kAnnRecord);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "");
  EXPECT_EQ(third->status, 301);
  EXPECT_EQ(fourth->body, kBig);
  EXPECT_EQ(service_->process().LogMessagesSince(mark),
            (std::vector<std::string>{"abc 查询数据", "nobody 查询数据", "big 查询数据"}));
}

// The thread that answers a lookup reads on for the next request; what it
// finds of a request that is still coming in must carry over to the rest.
TEST_F(FramingTest, RequestSplitAfterALookupIsReadWhole) {
  const std::string next = Get("/id=big");
  const size_t half = next.size() / 2;
  for (const bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "then the client stops sending" : "then the rest comes");
    const size_t mark = service_->LogMark();
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send(Get("/id=abc") + next.substr(0, half)));
    const std::optional<HttpReply> first = connection.ReadReply();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, kAnnRecord);
    if (close_instead) {
      // Half a request is a malformed one, and no lookup.
      connection.CloseWrite();
      const std::optional<HttpReply> refused = connection.ReadReply();
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 400);
      EXPECT_TRUE(connection.WaitForClose());
      EXPECT_EQ(service_->process().LogMessagesSince(mark),
                std::vector<std::string>{"abc 查询数据"});
      continue;
    }
    usleep(50 * 1000);
    ASSERT_TRUE(connection.Send(next.substr(half)));
    const std::optional<HttpReply> second = connection.ReadReply();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, kBig);
  }
}

TEST_F(FramingTest, RequestBodiesAreSkipped) {
  // Each body looks like a request: a server that misreads the framing
  // would answer it (and log a lookup for "evil").
  const std::string smuggled = "GET /id=evil HTTP/1.1\r\nHost: localhost\r\n\r\n";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", smuggled.size());
  struct Case {
    std::string request;
    size_t lookups;  // by both requests together
  };
  const std::vector<Case> cases = {
      {"POST /id=abc HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       1},
      {"POST /id=abc HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunk_size) + "\r\n" + smuggled + "\r\n0\r\n\r\n",
       1},
      {"GET /id=abc HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t mark = service_->LogMark();
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send(c.request + Get("/id=abc", "Connection: close\r\n")));
    const std::optional<HttpReply> first = connection.ReadReply();
    const std::optional<HttpReply> second = connection.ReadReply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, kAnnRecord);
    EXPECT_TRUE(connection.WaitForClose());
    EXPECT_EQ(service_->process().LogMessagesSince(mark),
              std::vector<std::string>(c.lookups, "abc 查询数据"));
  }
}

// A chunked body may end in trailer fields. They come after the request
// was judged and cannot change it: not its Host, not whether the
// connection stays open.
TEST_F(FramingTest, TrailerFieldsDoNotActAsHeaderFields) {
  auto chunked = [](const std::string& version, const std::string& headers,
                    const std::string& trailer) {
    return "GET /id=abc " + version + "\r\n" + headers +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailer + "\r\n";
  };
  struct Case {
    std::string request;
    int status;
    bool kept_open;  // the request after it is answered on the same connection
  };
  const std::vector<Case> cases = {
      {chunked("HTTP/1.1", "Host: a\r\n", "Host: b\r\n"), 200, true},
      {chunked("HTTP/1.1", "", "Host: b\r\n"), 400, false},
      {chunked("HTTP/1.1", "Host: a\r\n", "Connection: close\r\n"), 200, true},
      {chunked("HTTP/1.0", "", "Connection: keep-alive\r\n"), 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send(c.request + Get("/id=abc")));
    const std::optional<HttpReply> first = connection.ReadReply();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, c.status);
    if (!c.kept_open) {
      EXPECT_TRUE(connection.WaitForClose());
      continue;
    }
    EXPECT_FALSE(first->Has("Connection"));
    EXPECT_EQ(first->body, kAnnRecord);
    const std::optional<HttpReply> second = connection.ReadReply();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, kAnnRecord);
  }
}

TEST_F(FramingTest, ConnectionCloseEndsTheConnection) {
  Connection connection(port());
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE(connection.Send(Get("/id=abc", "Connection: close\r\n")));
  const std::optional<HttpReply> reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(reply->body, kAnnRecord);
  EXPECT_TRUE(connection.WaitForClose());
}

TEST_F(FramingTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send("GET /id=abc HTTP/1.0\r\n\r\n"));
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(reply->Has("Connection"));
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(kAnnRecord.size()));
    EXPECT_EQ(reply->body, kAnnRecord);
    EXPECT_TRUE(connection.WaitForClose());
  }
  {
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(connection.Send("GET /id=abc HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      const std::optional<HttpReply> reply = connection.ReadReply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(reply->Header("Connection"), "keep-alive");
      EXPECT_EQ(reply->body, kAnnRecord);
    }
  }
}

TEST_F(FramingTest, LongBodyIsChunkedOnHttp11) {
  Connection connection(port());
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE(connection.Send(Get("/id=big")));
  const std::optional<HttpReply> reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply->Has("Content-Length"));
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->body, kBig);
  ASSERT_FALSE(reply->chunk_sizes.empty());
  for (size_t i = 0; i + 1 < reply->chunk_sizes.size(); ++i) {
    EXPECT_EQ(reply->chunk_sizes[i], 2048u) << "chunk " << i;
  }
  EXPECT_LE(reply->chunk_sizes.back(), 2048u);
  EXPECT_NE(reply->raw.find("\r\n\r\n800\r\n"), std::string::npos);
  // The connection is still good after the last chunk.
  ASSERT_TRUE(connection.Send(Get("/id=abc")));
  const std::optional<HttpReply> next = connection.ReadReply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, kAnnRecord);
}

TEST_F(FramingTest, LongBodyEndsWithTheConnectionOnHttp10) {
  // Even when keep-alive is asked for: without a length the end of the
  // connection is the only delimiter.
  for (const std::string& headers : {std::string(), std::string("Connection: keep-alive\r\n")}) {
    SCOPED_TRACE(headers);
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send("GET /id=big HTTP/1.0\r\n" + headers + "\r\n"));
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(reply->Has("Content-Length"));
    EXPECT_FALSE(reply->Has("Transfer-Encoding"));
    EXPECT_NE(reply->Header("Connection"), "keep-alive");
    EXPECT_EQ(reply->body, kBig);
  }
}

TEST_F(FramingTest, RedirectReplyBytes) {
  const size_t mark = service_->LogMark();
  const std::optional<HttpReply> reply =
      Exchange(port(), Get("//id=abc", "Connection: close\r\n"));
  ASSERT_TRUE(reply.has_value());
  const std::string body = "<a href=\"/id=abc\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(WithoutDate(reply->raw),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Date: <date>\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /id=abc\r\n"
            "Connection: close\r\n"
            "\r\n" + body);
  EXPECT_TRUE(IsCurrentHttpDate(reply->Header("Date").value_or("")));
  EXPECT_EQ(service_->process().LogMessagesSince(mark), std::vector<std::string>{});
}

TEST_F(FramingTest, RouterAnswersItself) {
  struct Case {
    std::string request;
    bool head;
    int status;
    std::optional<std::string> location;
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
    std::string body;
  };
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string dotted_body = "<a href=\"/id=abc?q=1\">Moved Permanently</a>.\n\n";
  const std::string slash_body = "<a href=\"/id=abc/\">Moved Permanently</a>.\n\n";
  const std::vector<Case> cases = {
      {Get("/x/../id=abc?q=1"), false, 301, "/id=abc?q=1", kHtml,
       std::to_string(dotted_body.size()), dotted_body},
      {Get("/id=abc/./"), false, 301, "/id=abc/", kHtml, std::to_string(slash_body.size()),
       slash_body},
      {"HEAD //a HTTP/1.1\r\nHost: localhost\r\n\r\n", true, 301, "/a", kHtml, std::nullopt, ""},
      {"POST //a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi", false, 301, "/a",
       std::nullopt, "0", ""},
      {"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 200, std::nullopt, std::nullopt,
       "0", ""},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", false, 404,
       std::nullopt, kText, "19", "404 page not found\n"},
      {"CONNECT /id=abc HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 200, std::nullopt,
       std::nullopt, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t mark = service_->LogMark();
    const std::optional<HttpReply> reply = Exchange(port(), c.request, c.head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Location"), c.location);
    EXPECT_EQ(reply->Header("Content-Type"), c.content_type);
    EXPECT_EQ(reply->Header("Content-Length"), c.content_length);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_FALSE(LoggedLookup(service_->process().LogMessagesSince(mark)));
  }
}

TEST_F(FramingTest, BadRequestsGetAnErrorAndTheConnectionCloses) {
  struct Case {
    std::string request;
    int status;  // 0: any status but 200
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"GET * HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, ""},
      {"GET /id=abc HTTP/1.1\r\n\r\n", 400, std::nullopt},
      {"GET /id=abc HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, std::nullopt},
      {"NOT HTTP\r\n\r\n", 400, std::nullopt},
      // A body whose length cannot be known: read as none, it would be
      // taken for the request that follows it.
      {"POST /id=abc HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST /id=abc HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400, "400 Bad Request"},
      {"POST /id=abc HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding:\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST /id=abc HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n"
       "Content-Length: 0\r\n\r\n",
       400, "400 Bad Request"},
      {"GET /id=abc HTTP/2.0\r\nHost: localhost\r\n\r\n", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t mark = service_->LogMark();
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    // A request after the bad one must not be answered.
    ASSERT_TRUE(connection.Send(c.request + Get("/id=abc")));
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    if (c.status == 0) {
      EXPECT_NE(reply->status, 200);
      EXPECT_GE(reply->status, 400);
    } else {
      EXPECT_EQ(reply->status, c.status);
    }
    EXPECT_TRUE(reply->status_line.starts_with("HTTP/1.1 ")) << reply->status_line;
    EXPECT_EQ(reply->Header("Connection"), "close");
    if (c.body) {
      EXPECT_EQ(reply->body, *c.body);
    }
    EXPECT_TRUE(connection.WaitForClose());
    EXPECT_FALSE(LoggedLookup(service_->process().LogMessagesSince(mark)));
  }
}

TEST_F(FramingTest, Ipv6Loopback) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this machine";
  const std::optional<HttpReply> reply = Exchange(port(), Get("/id=abc"), false, "::1");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kAnnRecord);
}

TEST_F(FramingTest, ClientsThatLeaveEarlyDoNotHurtTheService) {
  for (const bool reset : {false, true}) {
    for (const char* target : {"/id=abc", "/id=big"}) {
      Connection connection(port());
      ASSERT_TRUE(connection.ok());
      ASSERT_TRUE(connection.Send(Get(target)));
      connection.Close(reset);
    }
  }
  // Half a request, then gone.
  {
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send("GET /id=abc HTTP/1.1\r\nHo"));
  }
  const std::optional<HttpReply> reply = Exchange(port(), Get("/id=big"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, kBig);
  EXPECT_EQ(service_->process().StillRunning(), "");
}

// A client that asks for "100 Continue" waits for it before it sends its
// body; the reply follows once the body has come. An HTTP/1.0 client, which
// does not know interim replies, gets none.
TEST_F(FramingTest, AClientThatExpectsContinueGetsItBeforeItSendsItsBody) {
  const std::string head = "Host: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  {
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send("GET /id=abc HTTP/1.1\r\n" + head));
    const std::optional<HttpReply> interim = connection.ReadReply(true);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
    EXPECT_TRUE(interim->headers.empty());
    ASSERT_TRUE(connection.Send("hello"));
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, kAnnRecord);
  }
  {
    Connection connection(port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send("GET /id=abc HTTP/1.0\r\n" + head + "hello"));
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->body, kAnnRecord);
  }
}

// The most bytes the system lets one TCP buffer of the kind named in
// /proc/sys/net/ipv4 (tcp_rmem, tcp_wmem) grow to; 0 when unknown.
size_t TcpBufferMax(const std::string& name) {
  std::ifstream file("/proc/sys/net/ipv4/" + name);
  size_t least = 0, usual = 0, most = 0;
  return file >> least >> usual >> most ? most : 0;
}

// After its last reply the service reads and drops what the client still
// sends for a moment, but no more than 1 MiB of it: a client that goes on
// sending finds the connection ended once that and what the system's
// buffers on both ends take in are used up.
TEST_F(FramingTest, TheLingerAfterTheLastReplyDropsAtMostAMebibyte) {
  const size_t receive_max = TcpBufferMax("tcp_rmem");
  const size_t send_max = TcpBufferMax("tcp_wmem");
  if (receive_max == 0 || send_max == 0) GTEST_SKIP() << "no TCP buffer limits to read";
  const size_t bound = (size_t{1} << 20) + receive_max + send_max + (size_t{4} << 20);
  Connection connection(port());
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE(connection.Send(Get("/id=abc", "Connection: close\r\n")));
  const std::optional<HttpReply> reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, kAnnRecord);
  const std::string piece(64 * 1024, 'x');
  size_t sent = 0;
  while (sent < bound && connection.Send(piece)) sent += piece.size();
  EXPECT_LT(sent, bound);
}

// The last reply on a connection, too large for the socket buffers, to a
// client that sent a few more bytes after its request and reads only later:
// the connection must end with the whole reply. Closing with those bytes
// unread would make the system reset the connection and drop the tail of
// the reply that it had not delivered yet. Both ways a connection ends
// after a reply: asked to close, and HTTP/1.0, where only the end of the
// connection ends the body.
TEST(LastReplyTest, ClosingAfterTheReplyDoesNotCutItWhenTheClientSentMore) {
  // Its reply, 8.4 MB, is twice what the socket buffers here take in.
  constexpr size_t kTipBytes = size_t{6} << 20;  // a multiple of 3: "eHh4" per "xxx"
  ServiceUnderTest service(kTwoAccountsSql,
                           {{"tip.txt", "hi\n"}, {"big.txt", std::string(kTipBytes, 'x')}});
  ASSERT_EQ(service.error(), "");
  const std::string record =
      R"({"id":2,"name":"Big","guid":"big","enable":true,"tip_text":"t","tip_data":")" +
      Repeat("eHh4", kTipBytes / 3) +
      R"(","tip_format":"f","coffee":1.5,"wechat":"w","remain_time":99999999999})";
  for (const std::string& request : {Get("/id=big", "Connection: close\r\n"),
                                    std::string("GET /id=big HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(request);
    Connection connection(service.port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send(request));
    ::usleep(100 * 1000);  // the service has read the request and is writing
    ASSERT_TRUE(connection.Send("\r\n"));
    ::usleep(600 * 1000);  // longer than the service lingers before it closes
    const std::optional<HttpReply> reply = connection.ReadReply(false, std::chrono::minutes(5));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), record.size());
    EXPECT_TRUE(reply->body == record);  // not printed: 8.4 MB
    EXPECT_TRUE(connection.WaitForClose());
  }
  EXPECT_EQ(service.process().StillRunning(), "");
}

// Runs curl (bounded by --max-time) and returns what it printed.
std::optional<std::string> Curl(const std::string& url) {
  const std::string command = "curl -sS -i --max-time 3 '" + url + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> chunk;
  size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST_F(FramingTest, CurlAsAClient) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  const std::string base = "http://127.0.0.1:" + std::to_string(port());

  const std::optional<std::string> lookup = Curl(base + "/id=abc");
  ASSERT_TRUE(lookup.has_value());
  EXPECT_TRUE(lookup->starts_with("HTTP/1.1 200 OK\r\n")) << *lookup;
  EXPECT_NE(lookup->find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(lookup->ends_with("\r\n\r\n" + kAnnRecord)) << *lookup;

  const std::optional<std::string> moved = Curl(base + "//id=abc");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << *moved;
  EXPECT_NE(moved->find("\r\nLocation: /id=abc\r\n"), std::string::npos) << *moved;
  EXPECT_TRUE(moved->ends_with("<a href=\"/id=abc\">Moved Permanently</a>.\n\n")) << *moved;
}

// Header limits get a service of their own per test: a failure here must
// not take the other framing tests down with it.
class HeaderLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(service_.error(), ""); }
  void TearDown() override {
    if (service_.error().empty()) {
      EXPECT_EQ(service_.process().StillRunning(), "");
    }
  }

  ServiceUnderTest service_{kTwoAccountsSql, {{"tip.txt", "hi\n"}}};
};

constexpr size_t kMiB = size_t{1} << 20;

TEST_F(HeaderLimitTest, OverTheLimitGets431AndClose) {
  Connection connection(service_.port());
  ASSERT_TRUE(connection.ok());
  // The server may stop reading once it has answered: a refused rest of the
  // request is fine, the reply must still arrive.
  connection.Send(Get("/id=abc", "X-Big: " + std::string(kMiB + kMiB / 10, 'a') + "\r\n"));
  const std::optional<HttpReply> reply = connection.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(connection.WaitForClose());
}

TEST_F(HeaderLimitTest, JustUnderTheLimitInManyHeadersIsServed) {
  std::string headers;
  const size_t count = 16;
  const size_t each = (kMiB - 10 * 1024) / count;
  for (size_t i = 0; i < count; ++i) {
    headers += "X-Big-" + std::to_string(i) + ": " + std::string(each - 12, 'a') + "\r\n";
  }
  const std::optional<HttpReply> reply = Exchange(service_.port(), Get("/id=abc", headers));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kAnnRecord);
}

// The limit holds for the whole head, also for the lines the service has
// parsed before the rest arrives: a first write of whole lines, then one
// long line. Parts of at least 512 bytes span the service's first read.
TEST_F(HeaderLimitTest, OneByteOverTheLimitIsRefusedHoweverTheHeadArrives) {
  constexpr size_t kLimit = kMiB + 4096;  // request line and headers, blank line included
  struct Case {
    size_t head_bytes;
    size_t first_write;  // whole lines only
    bool pause;          // before the rest, so that the service reads the first write alone
    int status;
  };
  const std::vector<Case> cases = {
      {kLimit, 512, false, 200},
      {kLimit, 512, true, 200},
      {kLimit + 1, 64, false, 431},
      {kLimit + 1, 512, true, 431},
      {kLimit + 1, 8192, true, 431},
      {kLimit + 300, 512, true, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head_bytes) + "-byte head, " + std::to_string(c.first_write) +
                 " bytes of it first" + (c.pause ? ", then a pause" : ""));
    const std::string start = "GET /id=abc HTTP/1.1\r\nHost: x\r\nX-First: ";
    const std::string first = start + std::string(c.first_write - start.size() - 2, 'f') + "\r\n";
    const std::string long_line = "X-Long: ";
    const std::string rest =
        long_line + std::string(c.head_bytes - first.size() - long_line.size() - 4, 'l') +
        "\r\n\r\n";
    Connection connection(service_.port());
    ASSERT_TRUE(connection.ok());
    if (c.pause) {
      ASSERT_TRUE(connection.Send(first));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      connection.Send(rest);  // the service may refuse before it has read all
    } else {
      connection.Send(first + rest);
    }
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, kAnnRecord);
    }
  }
}

// A chunk line (the size and its extensions) and the trailer are held whole
// until they end. They get the connection's own 16 KiB of read buffer and
// borrow nothing, even after a head that borrowed: one that does not fit
// cannot be parsed. Longer, the parser's rescans of an unfinished chunk
// line cost the server far more than the client's bytes.
TEST_F(HeaderLimitTest, ChunkLinesAndTrailersLongerThanTheConnectionsShareGet400AndClose) {
  const std::string post = "POST /id=abc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  const std::string long_head = "X-Long: " + std::string(100 * 1024, 'h') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool served;
  };
  const std::vector<Case> cases = {
      {"12 KiB of chunk extension",
       post + "\r\n1;ext=" + std::string(12 * 1024, 'e') + "\r\nx\r\n0\r\n\r\n", true},
      {"12 KiB trailer", post + "\r\n0\r\nX-T: " + std::string(12 * 1024, 't') + "\r\n\r\n", true},
      {"20 KiB of chunk extension",
       post + "\r\n1;ext=" + std::string(20 * 1024, 'e') + "\r\nx\r\n0\r\n\r\n", false},
      {"20 KiB trailer", post + "\r\n0\r\nX-T: " + std::string(20 * 1024, 't') + "\r\n\r\n", false},
      {"20 KiB of a chunk line still going, after a 100 KiB head",
       post + long_head + "\r\n1;ext=" + std::string(20 * 1024, 'e'), false},
      {"a quoted extension that never ends",
       post + "\r\n1;a=\"\r\n" + std::string(20 * 1024, 'q'), false},
      {"a chunk line that never ends", post + "\r\n1;ext=" + std::string(2 * kMiB, 'e'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(service_.port());
    ASSERT_TRUE(connection.ok());
    // The server may stop reading once it has refused the request. A line
    // that is still going must not be ended by the next request's bytes.
    connection.Send(c.served ? c.request + Get("/id=abc") : c.request);
    const std::optional<HttpReply> reply = connection.ReadReply();
    ASSERT_TRUE(reply.has_value());
    if (c.served) {
      EXPECT_EQ(reply->status, 200);
      const std::optional<HttpReply> next = connection.ReadReply();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, kAnnRecord);
      continue;
    }
    EXPECT_EQ(reply->status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(connection.WaitForClose());
  }
  const std::optional<HttpReply> after = Exchange(service_.port(), Get("/id=abc"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, kAnnRecord);
}

TEST_F(HeaderLimitTest, JustUnderTheLimitInOneHeaderIsServed) {
  const std::string header = "X-Big: " + std::string(kMiB - 10 * 1024, 'a') + "\r\n";
  const std::optional<HttpReply> reply = Exchange(service_.port(), Get("/id=abc", header));
  ASSERT_TRUE(reply.has_value()) << service_.process().Stderr();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kAnnRecord);
}

}  // namespace
}  // namespace blackbox
