// The account lookup end to end, on real database and tip files in a
// temporary working directory.

#include "database/dataprocess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "database/sqlite_handle.h"
#include "testing/log_capture.h"
#include "testing/test_db.h"
#include "util/posix.h"

namespace database {
namespace {

using Messages = std::vector<std::string>;

// Each test runs in its own temporary directory, made the working directory, so the relative
// kDatabasePath and tip paths resolve inside it; members are built in declaration order, so the
// directory exists before cwd_ and log_ use it.
class LookupTest : public ::testing::Test {
 protected:
  LookupTest() : cwd_(dir_.path()), log_(dir_.path()) {
    // Only the directory is made, not the database file; tests that need a table call MakeTable,
    // and the missing-file test relies on the directory alone.
    std::filesystem::create_directory("sqlite-test");
  }

  // Creates the account table and runs `inserts` on it. Without declared
  // types, values keep the storage class they are written with.
  void MakeTable(const std::string& inserts, bool typed = false) {
    const std::string table =
        typed ? harness::kAccountTableSql : harness::kUntypedAccountTableSql;
    // ExecSql returns an empty text on success, so any SQL error fails the test and shows its
    // message.
    ASSERT_EQ(harness::ExecSql(kDatabasePath, table + ";" + inserts), "");
  }

  // One row with the given guid, id and tip path; the rest plain values.
  static std::string Row(int id, const std::string& guid_sql, const std::string& tip_path = "") {
    // guid_sql is spliced in as SQL, so callers pass quoted text, bare numbers or blob literals to
    // choose the stored type; limitless is 1, so every such row is enabled with the limitless
    // remain time.
    return "INSERT INTO account VALUES(" + std::to_string(id) + ",'n'," + guid_sql +
           ",1,0,0,'t','" + tip_path + "','f',0.5,'w');";
  }

  Messages Log() const { return log_.Messages(); }

  harness::TempDir dir_;
  harness::ScopedWorkingDir cwd_;
  harness::LogCapture log_;
};

// The limitless value 1 fixes remain_time at 99999999999, which lets the whole reply be compared;
// the tip file exists, so the log holds only the guid line.
TEST_F(LookupTest, ReturnsTheMatchingAccountAsJson) {
  ASSERT_TRUE(harness::WriteFile("tip.txt", "hello tip"));
  MakeTable(
      "INSERT INTO account VALUES(7,'Ann <&>','g-1',1,1700000000,0,'Tip \"x\"','tip.txt',"
      "'text',2.5,'wx-7');",
      /*typed=*/true);

  EXPECT_EQ(AccessSQLite("g-1"),
            R"({"id":7,"name":"Ann \u003c\u0026\u003e","guid":"g-1","enable":true,)"
            R"("tip_text":"Tip \"x\"","tip_data":"aGVsbG8gdGlw","tip_format":"text",)"
            R"("coffee":2.5,"wechat":"wx-7","remain_time":99999999999})");
  EXPECT_EQ(Log(), (Messages{"g-1 查询数据"}));
}

// Rows 6 and 7 store an integer and a real, so the guid is compared with their text forms: 42 and
// 1e+06 match, while 42.0 and 1000000 do not; row 8, a blob, matches the text of the same bytes.
TEST_F(LookupTest, GuidIsComparedByteForByte) {
  MakeTable(Row(1, "'abc'") + Row(2, "'ABC'") + Row(3, "'abc '") + Row(4, "''") +
            Row(5, "'abc'") + Row(6, "42") + Row(7, "1000000.0") + Row(8, "X'6869'"));
  const struct {
    const char* requested;
    int64_t want_id;  // 0: no reply
  } cases[] = {
      {"abc", 1},  // the first of two equal guids
      {"ABC", 2},     {"abc ", 3}, {"", 4},      {"ab", 0},    {" abc", 0},
      {"42", 6},      {"42.0", 0}, {"1e+06", 7}, {"1000000", 0}, {"hi", 8},
  };
  // want_id 0 means an empty reply; otherwise only the id prefix is checked, which is enough to
  // tell which of two equal guids answered.
  for (const auto& c : cases) {
    const std::string reply = AccessSQLite(c.requested);
    if (c.want_id == 0) {
      EXPECT_EQ(reply, "") << c.requested;
    } else {
      EXPECT_EQ(reply.rfind("{\"id\":" + std::to_string(c.want_id) + ",", 0), 0u)
          << c.requested << " -> " << reply;
    }
  }
}

TEST_F(LookupTest, RowsThatDoNotConvertAreSkipped) {
  // Each bad row comes before a good row with the same guid, so a skipped row
  // shows as the good row's id; a row that wrongly matched would show its own.
  const char* bad_rows[] = {
      "NULL,'n','g',1,0,0,'t','','f',0.5,'w'",   "1,NULL,'g',1,0,0,'t','','f',0.5,'w'",
      "1,'n','g',NULL,0,0,'t','','f',0.5,'w'",   "1,'n','g',1,NULL,0,'t','','f',0.5,'w'",
      "1,'n','g',1,0,NULL,'t','','f',0.5,'w'",   "1,'n','g',1,0,0,NULL,'','f',0.5,'w'",
      "1,'n','g',1,0,0,'t',NULL,'f',0.5,'w'",    "1,'n','g',1,0,0,'t','',NULL,0.5,'w'",
      "1,'n','g',1,0,0,'t','','f',NULL,'w'",     "1,'n','g',1,0,0,'t','','f',0.5,NULL",
      "'12 ','n','g',1,0,0,'t','','f',0.5,'w'",  "'1.5','n','g',1,0,0,'t','','f',0.5,'w'",
      "2.5,'n','g',1,0,0,'t','','f',0.5,'w'",    "1,'n','g','1 ',0,0,'t','','f',0.5,'w'",
      "1,'n','g',1,'1.5',0,'t','','f',0.5,'w'",  "1,'n','g',1,0,2.5,'t','','f',0.5,'w'",
      "1,'n','g',1,0,0,'t','','f','cheap','w'",
  };
  for (const char* bad : bad_rows) {
    // The table is dropped and remade each round, so only the bad row and row 99 exist; one column
    // that fails to convert is enough to skip a row, whether it is NULL, text with a trailing
    // space, a fractional real in an integer column or non-numeric text in coffee.
    ASSERT_EQ(harness::ExecSql(kDatabasePath, "DROP TABLE IF EXISTS account;" +
                                                      std::string(harness::kUntypedAccountTableSql) +
                                                      ";INSERT INTO account VALUES(" + bad +
                                                      ");" + Row(99, "'g'")),
              "");
    const std::string reply = AccessSQLite("g");
    EXPECT_EQ(reply.rfind("{\"id\":99,", 0), 0u) << bad << " -> " << reply;
  }
}

// Integer columns accept a real with no fraction (3.0) and signed decimal text (+1, -5); the real
// column accepts hexadecimal float text, which here prints as coffee 2.
TEST_F(LookupTest, IntegralRealsAndSignedTextFillIntegerColumns) {
  MakeTable(
      "INSERT INTO account VALUES(3.0,'n','g','+1','-5',0,'t','','f','0x1p1','w');");
  const std::string reply = AccessSQLite("g");
  EXPECT_EQ(reply.rfind(R"({"id":3,"name":"n","guid":"g","enable":true,)", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("coffee":2,"wechat":"w","remain_time":99999999999})"),
            std::string::npos)
      << reply;
}

// The rows cover a nonzero limitless with a past end time, an end time equal to now, one second
// ago and 100 s ahead; an end time equal to the current second counts as expired, because enabling
// needs end_time strictly greater.
TEST_F(LookupTest, ActivityFollowsLimitlessAndEndTime) {
  const int64_t now = util::UnixNow();
  MakeTable("INSERT INTO account VALUES(1,'n','forever',7,0," + std::to_string(now - 1000) +
            ",'t','','f',0,'w');"
            "INSERT INTO account VALUES(2,'n','now',0,0," + std::to_string(now) +
            ",'t','','f',0,'w');"
            "INSERT INTO account VALUES(3,'n','past',0,0," + std::to_string(now - 1) +
            ",'t','','f',0,'w');"
            "INSERT INTO account VALUES(4,'n','soon',0,0," + std::to_string(now + 100) +
            ",'t','','f',0,'w');");

  // Any nonzero limitless, here 7, overrides an end time that has already passed.
  EXPECT_NE(AccessSQLite("forever").find(R"("enable":true,)"), std::string::npos);
  EXPECT_NE(AccessSQLite("forever").find(R"("remain_time":99999999999})"), std::string::npos);
  for (const char* expired : {"now", "past"}) {
    const std::string reply = AccessSQLite(expired);
    EXPECT_NE(reply.find(R"("enable":false,)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("remain_time":0})"), std::string::npos) << reply;
  }
  const std::string soon = AccessSQLite("soon");
  EXPECT_NE(soon.find(R"("enable":true,)"), std::string::npos) << soon;
  const size_t at = soon.find(R"("remain_time":)");
  ASSERT_NE(at, std::string::npos);
  // The offset 14 is the length of the quoted key and its colon, which lands on the digits; stoll
  // stops at the closing brace.
  const int64_t remain = std::stoll(soon.substr(at + 14));
  // The clock may tick between writing the row and the lookup.
  EXPECT_GE(remain, 98);
  EXPECT_LE(remain, 100);
}

// A readable file, even an empty one, gives its bytes; a missing path, a directory and an empty
// path each give the nofile bytes and a line of the path followed by no file, which begins with a
// space when the path is empty.
TEST_F(LookupTest, TipFileBytesOrNofile) {
  ASSERT_TRUE(harness::WriteFile("empty.txt", ""));
  ASSERT_TRUE(harness::WriteFile("bin.dat", std::string("\0\xff\x01", 3)));
  std::filesystem::create_directory("a-dir");
  MakeTable(Row(1, "'present'", "bin.dat") + Row(2, "'empty'", "empty.txt") +
            Row(3, "'missing'", "no/such.txt") + Row(4, "'dir'", "a-dir") +
            Row(5, "'blank'", ""));
  const struct {
    const char* guid;
    const char* tip_data;
    const char* log_line;  // after the guid line; nullptr for none
  } cases[] = {
      {"present", R"("tip_data":"AP8B")", nullptr},
      {"empty", R"("tip_data":"")", nullptr},
      {"missing", R"("tip_data":"bm9maWxl")", "no/such.txt no file"},
      {"dir", R"("tip_data":"bm9maWxl")", "a-dir no file"},
      {"blank", R"("tip_data":"bm9maWxl")", " no file"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so each case's expected lines are compared against that
    // lookup's log alone.
    harness::LogCapture log(dir_.path());
    const std::string reply = AccessSQLite(c.guid);
    EXPECT_NE(reply.find(c.tip_data), std::string::npos) << c.guid << " -> " << reply;
    Messages want{std::string(c.guid) + " 查询数据"};
    if (c.log_line != nullptr) want.push_back(c.log_line);
    EXPECT_EQ(log.Messages(), want) << c.guid;
  }
}

// With ten or twelve columns, the column count check after the first step ends the lookup with no
// row converted, and that check logs nothing, so only the guid line appears.
TEST_F(LookupTest, TablesOfOtherShapesNeverMatch) {
  for (const char* table :
       {"CREATE TABLE account(a,b,c,d,e,f,g,h,i,j);"
        "INSERT INTO account VALUES(1,'n','g',1,0,0,'t','','f',0.5)",
        "CREATE TABLE account(a,b,c,d,e,f,g,h,i,j,k,l);"
        "INSERT INTO account VALUES(1,'n','g',1,0,0,'t','','f',0.5,'w','extra')"}) {
    ASSERT_EQ(harness::RemakeDb(kDatabasePath, table), "");
    harness::LogCapture log(dir_.path());
    EXPECT_EQ(AccessSQLite("g"), "") << table;
    EXPECT_EQ(log.Messages(), (Messages{"g 查询数据"})) << table;
  }
}

// A table without rows runs out at the first step, which is no failure.
TEST_F(LookupTest, EmptyTableGivesNoReplyAndOnlyTheGuidLine) {
  // An empty inserts string leaves just the CREATE TABLE, so the first step returns done.
  MakeTable("");
  EXPECT_EQ(AccessSQLite("g"), "");
  EXPECT_EQ(Log(), (Messages{"g 查询数据"}));
}

// Both rows match, but their coffee values give an empty reply and only the guid lines; the tip
// file exists, so a missing tip cannot add a line of its own.
TEST_F(LookupTest, UnencodableCoffeeGivesNoReplyAndNoLogLine) {
  ASSERT_TRUE(harness::WriteFile("tip.txt", "tip"));
  MakeTable(
      "INSERT INTO account VALUES(1,'n','inf',1,0,0,'t','tip.txt','f',9e999,'w');"
      "INSERT INTO account VALUES(2,'n','nan',1,0,0,'t','tip.txt','f','nan','w');");
  EXPECT_EQ(AccessSQLite("inf"), "");
  EXPECT_EQ(AccessSQLite("nan"), "");
  EXPECT_EQ(Log(), (Messages{"inf 查询数据", "nan 查询数据"}));
}

// Columns declared DATETIME, TIMESTAMP or DATE are read as points in time and given in the form
// shown, so row 1's guid matches only that full form and not the stored date text.
TEST_F(LookupTest, TimeColumnsAreReadAsPointsInTime) {
  ASSERT_EQ(harness::ExecSql(
                kDatabasePath,
                "CREATE TABLE account(id INTEGER, name DATETIME, guid TIMESTAMP, limitless,"
                " first_time DATE, end_time, tip_text, tip_path, tip_format, coffee, wechat);"
                "INSERT INTO account VALUES(1,'2024-01-15 10:30','2024-01-15',1,0,0,'t','',"
                "'f',0,'w');"
                "INSERT INTO account VALUES(2,'n','g',1,'2024-01-15',0,'t','','f',0,'w');"
                "INSERT INTO account VALUES(3,'n','g',1,'1700000000',0,'t','','f',0,'w');"),
            "");
  const std::string by_time = AccessSQLite("2024-01-15T00:00:00Z");
  EXPECT_EQ(by_time.rfind(R"({"id":1,"name":"2024-01-15T10:30:00Z","guid":"2024-01-15T00:00:00Z",)",
                          0),
            0u)
      << by_time;
  EXPECT_EQ(AccessSQLite("2024-01-15"), "");
  // A point in time cannot fill the integer column first_time: row 2 is skipped.
  EXPECT_EQ(AccessSQLite("g").rfind("{\"id\":3,", 0), 0u);
}

// The create flag makes the open succeed and leave an empty file, so the failure comes at the
// prepare, logged with code 1.
TEST_F(LookupTest, DatabaseFailuresAreLoggedAndGiveNoReply) {
  // The file is missing but its directory exists: an empty database appears.
  EXPECT_EQ(AccessSQLite("g"), "");
  EXPECT_TRUE(std::filesystem::exists(kDatabasePath));
  EXPECT_EQ(Log(),
            (Messages{"g 查询数据", "panic: SQL logic error: no such table: account (1)"}));
}

// Without the directory, the create flag cannot make the file, and the open itself fails with code
// 14.
TEST_F(LookupTest, MissingDirectoryCannotBeOpened) {
  std::filesystem::remove_all("sqlite-test");
  EXPECT_EQ(AccessSQLite("g"), "");
  EXPECT_EQ(Log(), (Messages{"g 查询数据", "panic: unable to open database file (14)"}));
}

// An exclusive transaction on a second connection blocks the lookup's read, and the lookup gives
// up with SQLITE_BUSY, logged with its suffix.
TEST_F(LookupTest, LockedDatabaseFailsAtOnce) {
  MakeTable(Row(1, "'g'"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(kDatabasePath, &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  DbPtr writer(raw);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(AccessSQLite("g"), "");
  EXPECT_EQ(Log(),
            (Messages{"g 查询数据", "panic: database is locked (5) (SQLITE_BUSY)"}));
  // The rollback ends the exclusive lock before DbPtr closes the writer connection.
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Counts how often the database file's shared lock is taken: a default VFS
// that opens files as the system's own does, with their xLock wrapped.
class SharedLockCounter {
 public:
  // The copy keeps every method of the system VFS except xOpen; registering it as the default
  // routes every later open, including AccessSQLite's, through it.
  SharedLockCounter() {
    system_vfs_ = sqlite3_vfs_find(nullptr);
    vfs_ = *system_vfs_;
    vfs_.zName = "shared-lock-counter";
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  // Making the system VFS the default again restores the state for the tests that follow.
  ~SharedLockCounter() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(system_vfs_, /*makeDflt=*/1);
  }
  int taken() const { return shared_locks_; }
  void Reset() { shared_locks_ = 0; }

 private:
  // Only the main database file gets the wrapped methods, while journals open unchanged; all
  // wrapped files share one static method table and the xLock saved at the last open.
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    const int rc = system_vfs_->xOpen(system_vfs_, name, file, flags, out_flags);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) && file->pMethods != nullptr) {
      methods_ = *file->pMethods;
      system_lock_ = methods_.xLock;
      methods_.xLock = &lock;
      file->pMethods = &methods_;
    }
    return rc;
  }
  static int lock(sqlite3_file* file, int level) {
    // Only requests for the SHARED level are counted; the escalations a writer would make pass
    // through uncounted.
    if (level == SQLITE_LOCK_SHARED) ++shared_locks_;
    return system_lock_(file, level);
  }

  // Static, because xOpen and xLock are plain function pointers that carry no object to reach.
  static inline sqlite3_vfs* system_vfs_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  static inline int (*system_lock_)(sqlite3_file*, int) = nullptr;
  static inline int shared_locks_ = 0;
  sqlite3_vfs vfs_{};
};

// A match on the second row and a miss that reads the whole table must each take the shared lock
// just once, so loading the schema and walking the rows share one read transaction.
TEST_F(LookupTest, SchemaAndRowsAreReadUnderOneSharedLock) {
  MakeTable(Row(1, "'a'") + Row(2, "'b'"));
  SharedLockCounter counter;
  for (const char* guid : {"b", "missing"}) {
    counter.Reset();
    AccessSQLite(guid);
    EXPECT_EQ(counter.taken(), 1) << guid;
  }
  // With the counting VFS still the default, the lookup still finds row 2.
  EXPECT_EQ(AccessSQLite("b").rfind("{\"id\":2,", 0), 0u);
}

// With no connection, the message equals the code text and is not repeated; only the primary code
// 5 gets the busy suffix, and the extended busy code 261 does not.
TEST(SqliteErrorTextTest, RepeatsNoMessageAndMarksOnlyPlainBusy) {
  // No connection: the message is the code's own text.
  EXPECT_EQ(SqliteErrorText(SQLITE_CANTOPEN, nullptr), "unable to open database file (14)");
  EXPECT_EQ(SqliteErrorText(SQLITE_BUSY, nullptr), "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(SqliteErrorText(SQLITE_BUSY_RECOVERY, nullptr), "database is locked (261)");
}

}  // namespace
}  // namespace database
