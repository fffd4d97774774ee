// Which tables the walk fetches by rowid, what it fetches, and that it
// fails as the plain statement fails.

#include "database/table_walk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_db.h"

namespace database {
namespace {

// This is a relative path, resolved against cwd_, so every test writes inside its own temporary
// directory.
constexpr const char* kDb = "walk.db";
constexpr const char* kColumns =
    "(id, name, guid, limitless, first_time, end_time, tip_text, tip_path, tip_format, coffee,"
    " wechat)";

// The pieces one after the other. (Chains of operator+ on strings make
// GCC 12 warn falsely of writes out of bounds.)
std::string Sql(std::initializer_list<std::string_view> pieces) {
  std::string sql;
  for (std::string_view piece : pieces) sql.append(piece);
  return sql;
}

// dir_ is declared before cwd_, so the working directory moves into an existing directory. On
// teardown it is restored before the directory is removed.
class TableWalkTest : public ::testing::Test {
 protected:
  TableWalkTest() : cwd_(dir_.path()) {}

  // Opens a fresh file made by `sql`.
  DbPtr Make(const std::string& sql) {
    // The file is rebuilt from `sql` each time, then opened read-write with sqlite3_open.
    EXPECT_EQ(harness::RemakeDb(kDb, sql), "") << sql;
    sqlite3* raw = nullptr;
    sqlite3_open(kDb, &raw);
    return DbPtr(raw);
  }

  // The first column of every row the walk delivers from its first row on.
  static std::vector<std::string> Ids(TableWalk& walk) {
    std::vector<std::string> ids;
    // StepOntoFirstRow binds the lowest rowid for a walk by rowid; after that, plain steps read
    // every later row until the result is not SQLITE_ROW.
    for (int rc = StepOntoFirstRow(walk); rc == SQLITE_ROW; rc = sqlite3_step(walk.stmt.get())) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(walk.stmt.get(), 0)));
    }
    return ids;
  }

  harness::TempDir dir_;
  harness::ScopedWorkingDir cwd_;
};

std::string Rows(std::string_view table) {
  // The rows are inserted as c, a, b, so scan order differs from both id order and guid order.
  return Sql({"INSERT INTO ", table, " (id, guid) VALUES ('c', 'g3'), ('a', 'g1'), ('b', 'g2');"});
}

TEST_F(TableWalkTest, OnlyATableOfItsOwnWithRowidsIsWalkedByRowidAndTheRowsStayInScanOrder) {
  const std::string table = Sql({"CREATE TABLE account", kColumns, ";", Rows("account")});
  const struct {
    const char* what;
    std::string sql;
    bool by_rowid;
  } cases[] = {
      {"a table", table, true},
      {"an integer primary key out of insertion order",
       Sql({"CREATE TABLE account(id, name, guid, limitless, first_time, end_time, tip_text,"
            " tip_path, tip_format, coffee, wechat INTEGER PRIMARY KEY);",
            Rows("account"), "UPDATE account SET wechat = 10 - rowid;"}),
       true},
      {"a view, whose rowid is NULL",
       Sql({"CREATE TABLE base", kColumns, ";", Rows("base"),
            "CREATE VIEW account AS SELECT * FROM base ORDER BY guid DESC"}),
       false},
      {"a virtual table",
       Sql({"CREATE VIRTUAL TABLE account USING fts4", kColumns, ";", Rows("account")}),
       false},
      {"a table without rowid",
       Sql({"CREATE TABLE account(id PRIMARY KEY, name, guid, limitless, first_time, end_time,"
            " tip_text, tip_path, tip_format, coffee, wechat) WITHOUT ROWID;",
            Rows("account")}),
       false},
      {"a column named rowid, NULL in every row",
       Sql({table, "ALTER TABLE account RENAME COLUMN name TO RowId;"}), false},
      {"a column named _rowid_",
       Sql({table, "ALTER TABLE account RENAME COLUMN coffee TO _rowid_;"}), false},
      {"a column named oid",
       Sql({table, "ALTER TABLE account RENAME COLUMN wechat TO oid;"}), false},
  };
  // In the integer-primary-key case, wechat is an alias of the rowid and is set to 10 - rowid, so
  // rows 1, 2, 3 become 9, 8, 7 and the scan runs b, a, c. Both walks must still agree.
  for (const auto& c : cases) {
    DbPtr db = Make(c.sql);
    TableWalk plain;
    ASSERT_EQ(PrepareTableWalk(db.get(), WalkKind::kPlain, &plain), SQLITE_OK) << c.what;
    EXPECT_FALSE(plain.fetches_by_rowid) << c.what;
    TableWalk walk;
    ASSERT_EQ(PrepareTableWalk(db.get(), WalkKind::kByRowidWhereCertain, &walk), SQLITE_OK)
        << c.what;
    EXPECT_EQ(walk.fetches_by_rowid, c.by_rowid) << c.what;
    EXPECT_EQ(Ids(walk), Ids(plain)) << c.what;
    if (!c.by_rowid) {
      // A walk that falls back holds exactly the plain statement's text.
      EXPECT_STREQ(sqlite3_sql(walk.stmt.get()), "SELECT * FROM account") << c.what;
    }
  }
}

TEST_F(TableWalkTest, FetchesTheRowWithTheRowidOrElseTheNextOne) {
  DbPtr db = Make(Sql({"CREATE TABLE account", kColumns,
                       ";INSERT INTO account (rowid, id) VALUES (-7, 'low'), (2, 'two'),"
                       " (9, 'nine');"}));
  TableWalk walk;
  ASSERT_EQ(PrepareTableWalk(db.get(), WalkKind::kByRowidWhereCertain, &walk), SQLITE_OK);
  ASSERT_TRUE(walk.fetches_by_rowid);
  // The start binds INT64_MIN, so the row with the negative rowid -7 comes first.
  ASSERT_EQ(StepOntoFirstRow(walk), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(walk.stmt.get(), 0)), "low");

  const struct {
    int64_t rowid;
    const char* id;  // nullptr: no row from there on
  } cases[] = {{9, "nine"}, {-7, "low"}, {3, "nine"}, {2, "two"}, {-8, "low"}, {10, nullptr}};
  for (const auto& c : cases) {
    // Each fetch resets the statement and binds the new rowid, so it can go backwards. 3 lands on
    // nine, -8 lands on low, and 10 is past every row, which gives SQLITE_DONE.
    const int rc = FetchRow(walk, c.rowid);
    if (c.id == nullptr) {
      EXPECT_EQ(rc, SQLITE_DONE) << c.rowid;
    } else {
      ASSERT_EQ(rc, SQLITE_ROW) << c.rowid;
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(walk.stmt.get(), 0)), c.id)
          << c.rowid;
    }
  }
}

TEST_F(TableWalkTest, FailsWithThePlainStatementsCodeAndMessage) {
  const struct {
    const char* what;
    std::string sql;
    const char* bytes;  // written over the file when set
  } cases[] = {
      {"no account table", "CREATE TABLE other(x)", nullptr},
      {"a view of a missing table", "CREATE VIEW account AS SELECT * FROM gone", nullptr},
      {"not a database", "", "this is not an SQLite file, though it is long enough to be read"},
  };
  for (const auto& c : cases) {
    DbPtr made = Make(c.sql);
    // The connection used to build the file is closed before the file may be overwritten.
    made.reset();
    if (c.bytes != nullptr) {
      ASSERT_TRUE(harness::WriteFile(kDb, c.bytes)) << c.what;
    }
    std::string messages[2];
    int codes[2];
    const WalkKind kinds[2] = {WalkKind::kPlain, WalkKind::kByRowidWhereCertain};
    // Each walk kind gets its own connection, so the error message from one attempt cannot be what
    // the other one reports.
    for (int i = 0; i < 2; ++i) {
      sqlite3* raw = nullptr;
      sqlite3_open(kDb, &raw);
      DbPtr db(raw);
      // Extended result codes are turned on, so the comparison covers the full code, while
      // PrepareTableWalk uses only the low byte to decide on falling back.
      sqlite3_extended_result_codes(db.get(), 1);
      TableWalk walk;
      codes[i] = PrepareTableWalk(db.get(), kinds[i], &walk);
      messages[i] = sqlite3_errmsg(db.get());
      // A failed prepare leaves no statement, since sqlite3_prepare_v2 sets its output to null on
      // error.
      EXPECT_EQ(walk.stmt, nullptr) << c.what;
    }
    EXPECT_NE(codes[0], SQLITE_OK) << c.what;
    // With no account table, the rowid form fails with SQLITE_ERROR and falls back to the plain
    // statement. For a file that is not a database, both kinds meet the same failure.
    EXPECT_EQ(codes[1], codes[0]) << c.what;
    EXPECT_EQ(messages[1], messages[0]) << c.what;
  }
}

}  // namespace
}  // namespace database
