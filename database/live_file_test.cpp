// Lookups of a database file that another connection writes or locks: in a
// write-ahead-log file they wait out the log's brief housekeeping locks and
// leave its checkpoints to the writer; with a rollback journal a lock fails
// them at once, as it always has.

#include "database/live_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "database/dataprocess.h"
#include "database/sqlite_handle.h"
#include "testing/log_capture.h"
#include "testing/test_db.h"

namespace database {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

const std::string kWalPath = std::string(kDatabasePath) + "-wal";

DbPtr Open(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  return DbPtr(raw);
}

std::string Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string text = rc == SQLITE_OK ? "" : (error ? error : "failed");
  sqlite3_free(error);
  return text;
}

class LiveFileTest : public ::testing::Test {
 protected:
  LiveFileTest() : cwd_(dir_.path()), log_(dir_.path()) {
    std::filesystem::create_directory("sqlite-test");
    harness::WriteFile("tip.txt", "hi");
  }

  // The account table with one row whose name is `name`, in `journal_mode`.
  void MakeTable(const std::string& journal_mode, const std::string& name) {
    ASSERT_EQ(harness::ExecSql(
                  kDatabasePath,
                  "PRAGMA journal_mode=" + journal_mode + ";" + harness::kAccountTableSql +
                      ";INSERT INTO account VALUES(1,'" + name +
                      "','g',1,0,0,'t','tip.txt','f',0.5,'w')"),
              "");
  }

  static std::string Reply(const std::string& name) {
    return R"({"id":1,"name":")" + name +
           R"(","guid":"g","enable":true,"tip_text":"t","tip_data":"aGk=",)"
           R"("tip_format":"f","coffee":0.5,"wechat":"w","remain_time":99999999999})";
  }

  // A connection that holds an exclusive lock on the whole file until it
  // is closed, as a checkpoint or a recovery does for a moment.
  static DbPtr LockFile(const std::string& journal_mode) {
    DbPtr locker = Open(kDatabasePath);
    EXPECT_EQ(Exec(locker.get(), "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                                 " UPDATE account SET name = name; COMMIT;"
                                 " SELECT count(*) FROM account"),
              "");
    EXPECT_EQ(InWriteAheadLogMode(locker.get()), journal_mode == "wal");
    return locker;
  }

  Messages Log() const { return log_.Messages(); }

  harness::TempDir dir_;
  harness::ScopedWorkingDir cwd_;
  harness::LogCapture log_;
};

TEST_F(LiveFileTest, TheHeaderTellsTheJournalMode) {
  MakeTable("wal", "n");
  EXPECT_TRUE(InWriteAheadLogMode(Open(kDatabasePath).get()));
  ASSERT_EQ(harness::ExecSql(kDatabasePath, "PRAGMA journal_mode=DELETE"), "");
  EXPECT_FALSE(InWriteAheadLogMode(Open(kDatabasePath).get()));
  // A file too short to have a header, such as the empty one a lookup of
  // a missing file creates.
  ASSERT_TRUE(harness::WriteFile("empty.db", ""));
  EXPECT_FALSE(InWriteAheadLogMode(Open("empty.db").get()));
}

TEST_F(LiveFileTest, ALookupLeavesTheWritersLogAsItFoundIt) {
  MakeTable("wal", "old");
  {
    // A writer that commits into the log and leaves without a checkpoint,
    // as one does that is killed.
    DbPtr writer = Open(kDatabasePath);
    sqlite3_db_config(writer.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(Exec(writer.get(), "UPDATE account SET name = 'new'"), "");
  }
  ASSERT_TRUE(std::filesystem::exists(kWalPath));
  const auto log_size = std::filesystem::file_size(kWalPath);
  ASSERT_GT(log_size, 0u);

  // The lookup sees the commit in the log, and its close, the last one on
  // the file, does not checkpoint the log and delete it.
  EXPECT_EQ(AccessSQLite("g"), Reply("new"));
  EXPECT_EQ(AccessSQLite("g"), Reply("new"));
  ASSERT_TRUE(std::filesystem::exists(kWalPath));
  EXPECT_EQ(std::filesystem::file_size(kWalPath), log_size);
  EXPECT_EQ(Log(), (Messages{"g 查询数据", "g 查询数据"}));
}

TEST_F(LiveFileTest, AMomentaryLockOnAWriteAheadLogIsWaitedOut) {
  MakeTable("wal", "n");
  DbPtr locker = LockFile("wal");
  // Released while the lookup waits (or, on a slow machine, before it
  // starts: either way it must answer).
  auto release = std::async(std::launch::async, [&locker] {
    std::this_thread::sleep_for(100ms);
    locker.reset();
  });
  EXPECT_EQ(AccessSQLite("g"), Reply("n"));
  release.get();
  EXPECT_EQ(Log(), (Messages{"g 查询数据"}));
}

TEST_F(LiveFileTest, ALockOnAWriteAheadLogThatOutlastsTheWaitFailsTheLookup) {
  MakeTable("wal", "n");
  DbPtr locker = LockFile("wal");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(AccessSQLite("g"), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kHousekeepingWait);
  EXPECT_EQ(Log(), (Messages{"g 查询数据", "panic: database is locked (5) (SQLITE_BUSY)"}));
}

TEST_F(LiveFileTest, AWritersLockOnARollbackJournalFileFailsTheLookupAtOnce) {
  MakeTable("delete", "n");
  DbPtr locker = LockFile("delete");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(AccessSQLite("g"), "");
  // Not the wait of a WAL file, which the test above shows takes this long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHousekeepingWait);
  EXPECT_EQ(Log(), (Messages{"g 查询数据", "panic: database is locked (5) (SQLITE_BUSY)"}));
  locker.reset();
  EXPECT_EQ(AccessSQLite("g"), Reply("n"));
}

}  // namespace
}  // namespace database
