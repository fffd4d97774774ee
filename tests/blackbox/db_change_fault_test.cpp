// Fault run: the database file changes under load. Six clients look up
// continuously on kept-alive connections while the file is renamed over by
// another version, deleted for a moment, replaced by a truncated copy and by
// a copy with a zeroed page, held under an exclusive lock by another
// connection, and replaced by copies without the table and with a 12th
// column. Every reply must be exactly one version's record or the empty
// 200, no connection may break, the process must live, and afterwards the
// current version is served exactly and the descriptors are back.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process_stats.h"
#include "testing/service_process.h"
#include "testing/test_db.h"

namespace blackbox {
using namespace harness;
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 6;
constexpr int kFillerRows = 400;  // spreads the table over several pages
constexpr auto kPhase = 300ms;    // how long each state of the file lasts

// A version of the table: the looked-up row "wanted" (in the middle of the
// filler rows) names the version.
std::string VersionSql(const std::string& version, const std::string& table_sql) {
  std::string sql = table_sql + ";BEGIN;";
  const std::string extra = table_sql.find("extra") != std::string::npos ? ",'x'" : "";
  for (int i = 0; i < kFillerRows; ++i) {
    if (i == kFillerRows / 2) {
      sql += "INSERT INTO account VALUES(7,'" + version +
             "','wanted',1,0,0,'t','tip.txt','f',1.25,'w'" + extra + ");";
    }
    sql += "INSERT INTO account VALUES(" + std::to_string(100 + i) + ",'filler " +
           std::to_string(i) + "','g" + std::to_string(i) + "',1,0,0,'t','tip.txt','f',0,'w'" +
           extra + ");";
  }
  return sql + "COMMIT;";
}

std::string Record(const std::string& version) {
  return R"({"id":7,"name":")" + version +
         R"(","guid":"wanted","enable":true,"tip_text":"t","tip_data":"aGkK","tip_format":"f",)"
         R"("coffee":1.25,"wechat":"w","remain_time":99999999999})";
}

const std::string kRequest = "GET /id=wanted HTTP/1.1\r\nHost: x\r\n\r\n";

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

// Puts a copy of `variant` in place of the database with one rename, as a
// deployment would.
void RenameOver(const std::string& variant, const std::string& db) {
  const std::string next = db + ".next";
  ASSERT_TRUE(CopyFile(variant, next));
  ASSERT_EQ(::rename(next.c_str(), db.c_str()), 0);
}

struct ClientResult {
  std::map<std::string, int> bodies;  // reply body -> count
  std::vector<std::string> problems;
};

TEST(DatabaseChangeFaultTest, EveryReplyIsOneVersionOrEmptyWhileTheFileChanges) {
  harness::TempDir dir;
  const std::string data = dir.path() + "/sqlite-test";
  std::filesystem::create_directory(data);
  ASSERT_TRUE(harness::WriteFile(dir.path() + "/tip.txt", "hi\n"));
  const std::string db = data + "/data.db";
  const std::string variants = dir.path() + "/variants";
  std::filesystem::create_directory(variants);

  const std::string v1 = variants + "/v1.db";
  const std::string v2 = variants + "/v2.db";
  ASSERT_EQ(harness::ExecSql(v1, VersionSql("version one", harness::kAccountTableSql)), "");
  ASSERT_EQ(harness::ExecSql(v2, VersionSql("version two", harness::kAccountTableSql)), "");
  const std::string no_table = variants + "/no_table.db";
  ASSERT_EQ(harness::ExecSql(no_table, "CREATE TABLE other(x); INSERT INTO other VALUES(1)"), "");
  const std::string twelve = variants + "/twelve.db";
  ASSERT_EQ(harness::ExecSql(
                twelve, VersionSql("version twelve",
                                   "CREATE TABLE account(id INTEGER, name TEXT, guid TEXT,"
                                   " limitless INTEGER, first_time INTEGER, end_time INTEGER,"
                                   " tip_text TEXT, tip_path TEXT, tip_format TEXT, coffee REAL,"
                                   " wechat TEXT, extra TEXT)")),
            "");
  const std::string v2_bytes = ReadFileText(v2);
  ASSERT_GT(v2_bytes.size(), 4u * 4096) << "the table should span several pages";
  const std::string truncated = variants + "/truncated.db";
  ASSERT_TRUE(harness::WriteFile(truncated, v2_bytes.substr(0, v2_bytes.size() / 2)));
  const std::string zeroed = variants + "/zeroed.db";
  std::string zeroed_bytes = v2_bytes;
  const size_t page = 4096;
  for (size_t at = 2 * page; at < 3 * page; ++at) zeroed_bytes[at] = '\0';
  ASSERT_TRUE(harness::WriteFile(zeroed, zeroed_bytes));
  ASSERT_TRUE(CopyFile(v1, db));

  const StartedService started = StartOnFreePort(dir.path());
  ASSERT_EQ(started.error, "");
  ServiceProcess& service = *started.process;
  const uint16_t port = started.port;
  // One lookup first, so that whatever it opens for good is counted; the
  // connection WaitUntilServing made may still be closing.
  const std::optional<HttpReply> first = Exchange(port, kRequest);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->body, Record("version one"));
  std::this_thread::sleep_for(50ms);
  const int descriptors_before = OpenDescriptors(service.pid());
  ASSERT_GT(descriptors_before, 0);

  std::atomic<bool> stop{false};
  std::vector<ClientResult> results(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ClientResult& result = results[c];
      Connection connection(port);
      if (!connection.ok()) {
        result.problems.push_back("cannot connect");
        return;
      }
      while (!stop.load()) {
        if (!connection.Send(kRequest)) {
          result.problems.push_back("send failed: the connection broke");
          return;
        }
        const std::optional<HttpReply> reply = connection.ReadReply();
        if (!reply) {
          result.problems.push_back("no reply: the connection broke");
          return;
        }
        if (reply->status != 200 || reply->Has("Connection")) {
          result.problems.push_back("unexpected reply: " + reply->raw);
        }
        ++result.bodies[reply->body];
      }
    });
  }

  const auto hold = [] { std::this_thread::sleep_for(kPhase); };
  hold();  // version one
  RenameOver(v2, db);
  hold();
  RenameOver(v1, db);
  hold();
  ASSERT_EQ(::unlink(db.c_str()), 0);  // deleted for a moment
  hold();
  RenameOver(v2, db);
  hold();
  RenameOver(truncated, db);
  hold();
  RenameOver(zeroed, db);
  hold();
  RenameOver(v2, db);
  {
    // Another connection holds an exclusive lock for a phase.
    sqlite3* locker = nullptr;
    // EXPECT, not ASSERT: the clients' threads must still be stopped.
    EXPECT_EQ(sqlite3_open(db.c_str(), &locker), SQLITE_OK);
    // The clients' lookups hold shared locks most of the time: wait for a
    // gap between them (a pending lock keeps new ones out meanwhile).
    sqlite3_busy_timeout(locker, 10000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    hold();
    sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
  }
  hold();
  RenameOver(no_table, db);
  hold();
  RenameOver(twelve, db);
  hold();
  RenameOver(v2, db);  // the current version from here on
  hold();
  stop = true;
  for (std::thread& client : clients) client.join();

  const std::string one = Record("version one");
  const std::string two = Record("version two");
  std::map<std::string, int> all;
  for (int c = 0; c < kClients; ++c) {
    EXPECT_TRUE(results[c].problems.empty())
        << "client " << c << ": " << ::testing::PrintToString(results[c].problems);
    int replies = 0;
    for (const auto& [body, count] : results[c].bodies) {
      replies += count;
      all[body] += count;
      EXPECT_TRUE(body == one || body == two || body.empty()) << "client " << c << " got " << body;
    }
    EXPECT_GT(replies, 0) << "client " << c;
  }
  // The changes were seen: both versions and empty replies came back.
  EXPECT_GT(all[one], 0);
  EXPECT_GT(all[two], 0);
  EXPECT_GT(all[""], 0);

  ASSERT_EQ(service.StillRunning(), "");
  for (int i = 0; i < 5; ++i) {
    const std::optional<HttpReply> reply = Exchange(port, kRequest);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, two);
  }
  EXPECT_LE(WaitForDescriptorsAtMost(service.pid(), descriptors_before), descriptors_before);
  EXPECT_EQ(service.Stdout(), "");
}

}  // namespace
}  // namespace blackbox
