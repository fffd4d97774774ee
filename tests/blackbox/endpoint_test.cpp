// The lookup endpoint seen from a client: which requests look up which
// guid, the exact replies and the log lines that go with them.

#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service_process.h"
#include "testing/shared_service.h"
#include "testing/test_db.h"
#include "testing/two_accounts.h"

namespace blackbox {
using namespace harness;
namespace {

// The row with guid "soon" ends this many seconds after AccountsSql runs;
// AccountEnabledUntilItsEndTime expects its remain_time to be at most this and above this minus
// 600.
constexpr int64_t kSoonSeconds = 100000;

// Guid "abc" appears twice (ids 1 and 7) so the tests can show that only the first row answers. Id
// 4 has an empty guid, id 5 ended long ago, and id 6 points at a tip file that does exist.
std::string AccountsSql() {
  // The end time is taken from the clock when the SQL is built, so remain_time for "soon" shrinks
  // as the suite runs.
  const std::string soon = std::to_string(std::time(nullptr) + kSoonSeconds);
  return std::string(harness::kAccountTableSql) +
         ";INSERT INTO account VALUES"
         " (1, 'Ann', 'abc', 1, 0, 0, 't', 'tip.txt', 'f', 2.5, 'w'),"
         " (2, 'Bo', 'a/b', 1, 0, 0, 't2', 'missing.txt', 'f2', 0.25, 'w2'),"
         " (3, 'Cy', 'abc/', 1, 0, 0, 't3', 'tip.txt', 'f3', 3.5, 'w3'),"
         " (4, 'Di', '', 1, 0, 0, 't4', 'tip.txt', 'f4', 4.5, 'w4'),"
         " (5, 'Ed', 'old', 0, 0, 1000, 't5', 'tip.txt', 'f5', 5.5, 'w5'),"
         " (6, 'Flo', 'soon', 0, 0, " + soon + ", 't6', 'tip.txt', 'f6', 6.5, 'w6'),"
         " (7, 'Second', 'abc', 1, 0, 0, 'x', 'tip.txt', 'x', 7.5, 'x')";
}

// "hi\n" in base64 is "aGkK"; "nofile" is "bm9maWxl".
const std::string& kAnn = kAnnRecord;
// Bo's tip file missing.txt is never written. The reply therefore carries "nofile" as its tip
// data, and the lookup also logs "missing.txt no file".
const std::string kBo =
    R"({"id":2,"name":"Bo","guid":"a/b","enable":true,"tip_text":"t2","tip_data":"bm9maWxl",)"
    R"("tip_format":"f2","coffee":0.25,"wechat":"w2","remain_time":99999999999})";
const std::string kCy =
    R"({"id":3,"name":"Cy","guid":"abc/","enable":true,"tip_text":"t3","tip_data":"aGkK",)"
    R"("tip_format":"f3","coffee":3.5,"wechat":"w3","remain_time":99999999999})";
const std::string kDi =
    R"({"id":4,"name":"Di","guid":"","enable":true,"tip_text":"t4","tip_data":"aGkK",)"
    R"("tip_format":"f4","coffee":4.5,"wechat":"w4","remain_time":99999999999})";
// Ed has limitless 0 and an end time of 1000 seconds after the epoch. That end time has long
// passed, so the record comes back with enable false and remain_time 0.
const std::string kEd =
    R"({"id":5,"name":"Ed","guid":"old","enable":false,"tip_text":"t5","tip_data":"aGkK",)"
    R"("tip_format":"f5","coffee":5.5,"wechat":"w5","remain_time":0})";

// Without a Connection header, an HTTP/1.1 request leaves the connection open after the reply.
std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// One service process, built from DatabaseSql and Files, is shared by all tests of this fixture.
// Each test therefore scopes its log checks with LogMark.
class EndpointTest : public SharedServiceTest<EndpointTest> {
 public:
  static std::string DatabaseSql() { return AccountsSql(); }
  static std::vector<std::pair<std::string, std::string>> Files() {
    return {{"tip.txt", "hi\n"}};
  }
};


TEST_F(EndpointTest, LookupReplyBytes) {
  const size_t mark = service_->LogMark();
  const std::optional<HttpReply> reply = Exchange(
      service_->port(), "GET /id=abc HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  // WithoutDate masks the Date value so the rest of the reply can be compared byte for byte. The
  // date itself is checked just below.
  EXPECT_EQ(WithoutDate(reply->raw),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: " + std::to_string(kAnn.size()) + "\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "\r\n" + kAnn);
  const std::optional<std::string> date = reply->Header("Date");
  ASSERT_TRUE(date.has_value());
  EXPECT_TRUE(IsCurrentHttpDate(*date)) << *date;
  // The first row with the guid answers; the later duplicate is not read.
  EXPECT_EQ(service_->process().LogMessagesSince(mark),
            std::vector<std::string>{"abc 查询数据"});
}

TEST_F(EndpointTest, TargetsAndTheGuidTheyLookUp) {
  struct Case {
    std::string target;
    std::optional<std::string> guid;  // nothing: no lookup at all
    std::string body;
    std::vector<std::string> more_log;  // after the lookup line
  };
  // Each case pins one detail of how the target is parsed. The guid stops at the next '=' and at
  // '?'. An encoded "%3D" counts as '='. An encoded slash becomes part of the guid. The prefix is
  // matched case-sensitively, and only at the start of the path. A lookup that finds no row, and a
  // target that triggers no lookup, both still get an empty 200.
  const std::vector<Case> cases = {
      {"/id=abc", "abc", kAnn, {}},
      {"/id=abc=def", "abc", kAnn, {}},
      {"/id=", "", kDi, {}},
      {"/id=abc?x=1", "abc", kAnn, {}},
      {"/id%3Dabc", "abc", kAnn, {}},
      {"/id=a%2Fb", "a/b", kBo, {"missing.txt no file"}},
      {"/id=abc/", "abc/", kCy, {}},
      {"/id=old", "old", kEd, {}},
      {"/id=nobody", "nobody", "", {}},
      {"/id", std::nullopt, "", {}},
      {"/ID=abc", std::nullopt, "", {}},
      {"/x/id=abc", std::nullopt, "", {}},
      {"/", std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("GET " + c.target);
    const size_t mark = service_->LogMark();
    const std::optional<HttpReply> reply = Exchange(service_->port(), Get(c.target));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(c.body.size()));
    // An empty body comes back without any Content-Type.
    if (c.body.empty()) {
      EXPECT_FALSE(reply->Has("Content-Type"));
    } else {
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(reply->body, c.body);
    std::vector<std::string> log;
    // The expected log is the lookup line, only when a lookup happens, followed by any extra lines
    // for that case.
    if (c.guid) log.push_back(*c.guid + " 查询数据");
    log.insert(log.end(), c.more_log.begin(), c.more_log.end());
    EXPECT_EQ(service_->process().LogMessagesSince(mark), log);
  }
}

TEST_F(EndpointTest, AccountEnabledUntilItsEndTime) {
  const std::optional<HttpReply> reply = Exchange(service_->port(), Get("/id=soon"));
  ASSERT_TRUE(reply.has_value());
  // remain_time depends on the clock, so the regex captures it instead of matching exact bytes.
  const std::regex form(
      R"(^\{"id":6,"name":"Flo","guid":"soon","enable":true,"tip_text":"t6","tip_data":"aGkK",)"
      R"("tip_format":"f6","coffee":6.5,"wechat":"w6","remain_time":(\d+)\}$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(reply->body, match, form)) << reply->body;
  const int64_t remain = std::stoll(match[1].str());
  // The row was written with an end time kSoonSeconds after the suite began.
  EXPECT_LE(remain, kSoonSeconds);
  // The 600-second margin allows for the time between building the SQL at suite start and this
  // request.
  EXPECT_GT(remain, kSoonSeconds - 600);
}

TEST_F(EndpointTest, OnlyGetLooksUp) {
  struct Case {
    std::string request;
    bool head;
  };
  // Only the exact uppercase method GET looks up. Lowercase "get" and the other methods get an
  // empty 200 with no log line.
  const std::vector<Case> cases = {
      {"POST /id=abc HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", false},
      {"PUT /id=abc HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", false},
      {"DELETE /id=abc HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"get /id=abc HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"HEAD /id=abc HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t mark = service_->LogMark();
    Connection connection(service_->port());
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.Send(c.request));
    // With the head flag set, the reader expects no body. HEAD replies here also omit
    // Content-Length.
    const std::optional<HttpReply> reply = connection.ReadReply(c.head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    if (c.head) {
      EXPECT_FALSE(reply->Has("Content-Length"));
    } else {
      EXPECT_EQ(reply->Header("Content-Length"), "0");
    }
    EXPECT_FALSE(reply->Has("Content-Type"));
    EXPECT_EQ(service_->process().LogMessagesSince(mark), std::vector<std::string>{});
    // Nothing (no stray body) comes between this reply and the next one.
    ASSERT_TRUE(connection.Send(Get("/id=abc")));
    const std::optional<HttpReply> next = connection.ReadReply();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, kAnn);
  }
}

// The service starts on an empty database without the account table. The failed query is logged
// after the lookup line, yet the client still gets an empty 200 and the process stays up.
TEST(EndpointWithoutTableTest, LogsTheDatabaseErrorAndRepliesEmpty) {
  ServiceUnderTest service("", {});
  ASSERT_EQ(service.error(), "");
  const std::optional<HttpReply> reply = Exchange(service.port(), Get("/id=abc"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->Header("Content-Length"), "0");
  EXPECT_FALSE(reply->Has("Content-Type"));
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(service.process().LogMessagesSince(1),
            (std::vector<std::string>{"abc 查询数据",
                                      "panic: SQL logic error: no such table: account (1)"}));
  EXPECT_EQ(service.process().StillRunning(), "");
}

}  // namespace
}  // namespace blackbox
