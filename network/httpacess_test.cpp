// The guard and the lookup endpoint, directly and behind a live server.

#include "network/httpacess.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "database/dataprocess.h"
#include "network/http_server.h"
#include "testing/log_capture.h"
#include "testing/test_db.h"

namespace network {
namespace {

using Messages = std::vector<std::string>;

// Each test runs in its own temporary directory, made the working directory, with logging
// captured. The account table gets two rows, ids 1 and 2, whose third columns are 'abc' and 'a/b';
// the lookup cases below expect to match on those.
class EndpointTest : public ::testing::Test {
 protected:
  // The "sqlite-test" directory and "tip.txt" are relative paths, so they land inside dir_ only
  // because cwd_ has already moved there. The expectation wants ExecSql to return an empty string
  // for the seeding script.
  EndpointTest() : cwd_(dir_.path()), log_(dir_.path()) {
    std::filesystem::create_directory("sqlite-test");
    harness::WriteFile("tip.txt", "");
    EXPECT_EQ(harness::ExecSql(
                  database::kDatabasePath,
                  std::string(harness::kAccountTableSql) +
                      ";INSERT INTO account VALUES(1,'n','abc',1,0,0,'t','tip.txt','f',0,'w');"
                      "INSERT INTO account VALUES(2,'n','a/b',1,0,0,'t','tip.txt','f',0,'w');"),
              "");
  }

  // Members are built in declaration order, so dir_ must stay above cwd_ and log_, whose
  // initialisers both read its path. They are destroyed in reverse, so the log capture and working
  // directory end before dir_ does.
  harness::TempDir dir_;
  harness::ScopedWorkingDir cwd_;
  harness::LogCapture log_;
};

// Each row gives a request, the guid expected in the single log line (or none), and the id the
// reply must start with. For example, "/id=abc=def" uses only the piece after the first "=" and so
// returns row 1. "/id=abc/" and "/id=" are looked up and logged but match no row, so the body
// stays empty.
TEST_F(EndpointTest, LooksUpOnlyGetIdPaths) {
  const struct {
    const char* method;
    const char* path;
    const char* looked_up;  // nullptr: no lookup, nothing logged
    int64_t reply_id;       // 0: empty reply
  } cases[] = {
      {"GET", "/id=abc", "abc", 1},
      {"GET", "/id=abc=def", "abc", 1},
      {"GET", "/id=a/b", "a/b", 2},
      {"GET", "/id=abc/", "abc/", 0},
      {"GET", "/id=", "", 0},
      {"GET", "/id=zzz", "zzz", 0},
      {"GET", "/id", nullptr, 0},
      {"GET", "/ID=abc", nullptr, 0},
      {"GET", "/x/id=abc", nullptr, 0},
      {"GET", "/", nullptr, 0},
      {"GET", "", nullptr, 0},
      {"get", "/id=abc", nullptr, 0},
      {"POST", "/id=abc", nullptr, 0},
      {"HEAD", "/id=abc", nullptr, 0},
  };
  // Each case gets its own LogCapture, so lines logged by earlier cases are not counted.
  for (const auto& c : cases) {
    harness::LogCapture log(dir_.path());
    ReplyWriter writer;
    const Request request{c.method, c.path, "127.0.0.1:1"};
    MakeHandler(writer, request);
    const std::string where = std::string(c.method) + " " + c.path;
    // Exactly the requests that look something up are run where blocking
    // is allowed.
    EXPECT_EQ(IsLookup(request), c.looked_up != nullptr) << where;
    // A zero reply_id covers two cases with the same empty body: no lookup at all, and a lookup
    // that matched nothing.
    if (c.reply_id == 0) {
      EXPECT_EQ(writer.body(), "") << where;
    } else {
      // rfind with position 0 is a starts-with test. Only the leading {"id":N, is checked, not the
      // rest of the record.
      EXPECT_EQ(writer.body().rfind("{\"id\":" + std::to_string(c.reply_id) + ",", 0), 0u)
          << where;
    }
    // A lookup logs exactly one line, even for the empty guid.
    const Messages want =
        c.looked_up == nullptr ? Messages{} : Messages{std::string(c.looked_up) + " 查询数据"};
    EXPECT_EQ(log.Messages(), want) << where;
  }
}

// "/id==" splits into "id", "" and "", so the guid is empty. "xid=a" shows that any first byte is
// skipped without being compared.
TEST(LookupGuidTest, IsTheSplitMakeHandlerLooksUp) {
  using Guid = std::optional<std::string_view>;
  EXPECT_EQ(LookupGuid("GET", "/id=abc"), Guid("abc"));
  EXPECT_EQ(LookupGuid("GET", "/id=abc=def"), Guid("abc"));
  EXPECT_EQ(LookupGuid("GET", "/id="), Guid(""));
  EXPECT_EQ(LookupGuid("GET", "/id=="), Guid(""));
  EXPECT_EQ(LookupGuid("GET", "xid=a"), Guid("a"));  // the first byte is dropped unseen
  EXPECT_EQ(LookupGuid("GET", "/id"), std::nullopt);
  EXPECT_EQ(LookupGuid("GET", ""), std::nullopt);
  EXPECT_EQ(LookupGuid("GET", "/x/id=a"), std::nullopt);
  EXPECT_EQ(LookupGuid("HEAD", "/id=abc"), std::nullopt);
  EXPECT_EQ(LookupGuid("get", "/id=abc"), std::nullopt);
}

// Each row throws a different kind of value. A non-exception type such as an int is logged with
// the text "unknown failure".
TEST_F(EndpointTest, GuardLogsEscapedFailuresAndKeepsWhatWasWritten) {
  const struct {
    const char* name;
    Handler handler;
    const char* remote;
    const char* line;
    const char* body;
  } cases[] = {
      {"std exception",
       [](ReplyWriter&, const Request&) { throw std::runtime_error("lookup exploded"); },
       "127.0.0.1:5000", "[127.0.0.1:5000] caught panic: lookup exploded", ""},
      {"after a write",
       [](ReplyWriter& w, const Request&) {
         w.Write("partial");
         throw std::out_of_range("index 3");
       },
       "[::1]:41000", "[[::1]:41000] caught panic: index 3", "partial"},
      {"not an exception type", [](ReplyWriter&, const Request&) { throw 42; }, "10.0.0.1:9",
       "[10.0.0.1:9] caught panic: unknown failure", ""},
  };
  for (const auto& c : cases) {
    harness::LogCapture log(dir_.path());
    ReplyWriter writer;
    // The guard itself must not throw, whatever the wrapped handler threw.
    EXPECT_NO_THROW(LogPanics(c.handler)(writer, Request{"GET", "/id=abc", c.remote})) << c.name;
    // Bytes written before the throw ("partial") stay in the reply.
    EXPECT_EQ(writer.body(), c.body) << c.name;
    EXPECT_EQ(log.Messages(), Messages{c.line}) << c.name;
  }

  // A handler that returns normally passes its body through and logs nothing.
  harness::LogCapture quiet(dir_.path());
  ReplyWriter writer;
  LogPanics([](ReplyWriter& w, const Request&) { w.Write("fine"); })(writer, Request{});
  EXPECT_EQ(writer.body(), "fine");
  EXPECT_EQ(quiet.Messages(), Messages{});
}

// Sends raw requests to a live server over one connection and reads until
// `replies` complete replies have arrived.
std::string Exchange(uint16_t port, const std::string& requests, int replies) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(socket, net::buffer(requests));
  std::string received;
  char chunk[4096];
  boost::system::error_code ec;
  // The loop stops once enough header ends are counted, on a read error such as the server
  // closing, or after 1000 reads.
  for (int round = 0; round < 1000; ++round) {
    size_t complete = 0;
    // Each search restarts four bytes past the last match. Two replies therefore count as exactly
    // two "\r\n\r\n".
    for (size_t at = received.find("\r\n\r\n"); at != std::string::npos;
         at = received.find("\r\n\r\n", at + 4)) {
      ++complete;  // every reply here has an empty body
    }
    if (static_cast<int>(complete) >= replies) break;
    const size_t got = socket.read_some(net::buffer(chunk), ec);
    if (ec) break;
    received.append(chunk, got);
  }
  return received;
}

// Both requests go over one connection. The first throws inside the handler, and the second must
// still be answered.
TEST_F(EndpointTest, ServerAnswersAfterACaughtFailureOnTheSameConnection) {
  // On the network thread and on the blocking pool alike.
  for (const MayBlock may_block : {+[](const Request&) { return false; }, &AlwaysMayBlock}) {
    SCOPED_TRACE(may_block == &AlwaysMayBlock ? "on the pool" : "on the network thread");
    // log_ collects lines across both iterations, so only lines after this mark belong to the
    // current server.
    const size_t mark = log_.Messages().size();
    HttpServer server(LogPanics([](ReplyWriter&, const Request& r) {
                        if (r.path == "/boom") throw std::runtime_error("boom");
                      }),
                      may_block);
    // Listening on port 0 lets the system pick a free port, which BoundPort then reports. The
    // assertion wants an empty string back from Listen.
    ASSERT_EQ(server.Listen(0), "");
    std::thread serving([&server] { server.Serve(); });

    const std::string replies =
        Exchange(server.BoundPort(),
                 "GET /boom HTTP/1.1\r\nHost: x\r\n\r\nGET /fine HTTP/1.1\r\nHost: x\r\n\r\n", 2);
    // Stop must come before join, or Serve would not return.
    server.Stop();
    serving.join();

    // Both replies must be 200s with empty bodies. The second search starts one byte past the
    // first match so it finds a different reply.
    const std::string empty_ok = "HTTP/1.1 200 OK\r\nDate: ";
    const size_t first = replies.find(empty_ok);
    ASSERT_NE(first, std::string::npos) << replies;
    EXPECT_NE(replies.find(empty_ok, first + 1), std::string::npos) << replies;
    // With no "Connection: close", the caught failure did not end the connection.
    EXPECT_EQ(replies.find("Connection: close"), std::string::npos) << replies;
    const Messages lines = log_.Messages();
    // The client's port is not known, so the single new line is checked only by its prefix and
    // suffix.
    ASSERT_EQ(lines.size(), mark + 1);
    EXPECT_TRUE(lines[mark].starts_with("[127.0.0.1:")) << lines[mark];
    EXPECT_TRUE(lines[mark].ends_with("] caught panic: boom")) << lines[mark];
  }
}

}  // namespace
}  // namespace network
