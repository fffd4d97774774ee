// The candidates SQLite finds give the walk's answer: on random tables of
// every shape the lookup meets, both ways give the same replies and log
// lines; the shapes where that is not certain get no candidates; and an
// index on the guid column is used.

#include "database/guid_search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/dataprocess.h"
#include "database/table_walk.h"
#include "testing/log_capture.h"
#include "testing/random_accounts.h"
#include "testing/test_db.h"

namespace database {
namespace {

class GuidSearchTest : public ::testing::Test {
 protected:
  GuidSearchTest() : cwd_(dir_.path()), log_(dir_.path()) {
    std::filesystem::create_directory("sqlite-test");
    harness::WriteFile("tip.txt", "tip");
  }

  // The log lines written since the last call.
  std::vector<std::string> NewLines() { return log_.TakeMessages(); }

  harness::TempDir dir_;
  harness::ScopedWorkingDir cwd_;
  harness::LogCapture log_;
};

TEST_F(GuidSearchTest, AnswersAsTheWalkDoesOnRandomTables) {
  constexpr uint32_t kTables = 1500;
  for (uint32_t seed = 1; seed <= kTables; ++seed) {
    harness::SeededChoices choices(seed);
    const harness::RandomAccounts table = harness::MakeRandomAccounts(choices, kDatabasePath);
    // A table that could not be made would compare nothing but two "no
    // such table" lines.
    ASSERT_EQ(table.error, "") << "seed " << seed << "\n" << table.sql;
    for (const std::string& guid : table.requests) {
      const std::string walked = AccessSQLite(guid, RowSearch::kWalk);
      const std::vector<std::string> walk_lines = NewLines();
      const std::string searched = AccessSQLite(guid, RowSearch::kCandidatesFirst);
      const std::vector<std::string> search_lines = NewLines();
      ASSERT_EQ(searched, walked) << "seed " << seed << ", guid '" << guid << "'\n" << table.sql;
      ASSERT_EQ(search_lines, walk_lines) << "seed " << seed << ", guid '" << guid << "'\n"
                                          << table.sql;
    }
  }
}

class CandidateRowsTest : public GuidSearchTest {
 protected:
  // The candidate query for "g" in a table made by `sql`; empty when the
  // lookup must walk.
  std::string CandidateSql(const std::string& sql) {
    EXPECT_EQ(harness::RemakeDb(kDatabasePath, sql), "") << sql;
    sqlite3* raw = nullptr;
    sqlite3_open(kDatabasePath, &raw);
    DbPtr db(raw);
    TableWalk walk;
    if (PrepareTableWalk(db.get(), WalkKind::kByRowidWhereCertain, &walk) != SQLITE_OK) {
      return "no walk";
    }
    if (!walk.fetches_by_rowid) return "";
    StmtPtr candidates = CandidateRowids(db.get(), walk.stmt.get(), "g");
    return candidates ? sqlite3_sql(candidates.get()) : "";
  }

  // The query plan of `sql` on the current file, one detail per line.
  static std::string Plan(const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(kDatabasePath, &raw);
    DbPtr db(raw);
    sqlite3_stmt* raw_plan = nullptr;
    sqlite3_prepare_v2(db.get(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &raw_plan, nullptr);
    StmtPtr plan(raw_plan);
    std::string details;
    while (plan && sqlite3_step(plan.get()) == SQLITE_ROW) {
      details += reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3));
      details += "\n";
    }
    return details;
  }
};

constexpr const char* kRest =
    ", limitless, first_time, end_time, tip_text, tip_path, tip_format, coffee, wechat";

std::string Table(const std::string& first_three, const std::string& options = "") {
  return "CREATE TABLE account(" + first_three + kRest + ")" + options;
}

TEST_F(CandidateRowsTest, WhereTheWalksOrderOrComparisonCouldDifferThereAreNone) {
  const struct {
    const char* what;
    std::string sql;
  } cases[] = {
      {"INTEGER affinity", Table("id, name, guid INTEGER")},
      {"REAL affinity", Table("id, name, guid REAL")},
      {"NUMERIC affinity", Table("id, name, guid NUMERIC")},
      {"a time type", Table("id, name, guid DATETIME")},
      {"NOCASE", Table("id, name, guid TEXT COLLATE NOCASE")},
      {"RTRIM", Table("id, name, guid COLLATE RTRIM")},
      {"UTF-16", "PRAGMA encoding='UTF-16le';" + Table("id, name, guid TEXT")},
      {"a view", Table("id, name, guid TEXT").replace(13, 7, "base") +
                     ";CREATE VIEW account AS SELECT * FROM base"},
      {"a virtual table",
       "CREATE VIRTUAL TABLE account USING fts4(id, name, guid" + std::string(kRest) + ")"},
      {"no rowid", Table("id PRIMARY KEY, name, guid TEXT", " WITHOUT ROWID")},
      {"a column named rowid", Table("rowid, name, guid TEXT")},
      {"a column named _rowid_", Table("id, _rowid_, guid TEXT")},
      {"a column named OID",
       Table("id, name, guid TEXT") + ";ALTER TABLE account RENAME COLUMN wechat TO OID"},
  };
  for (const auto& c : cases) EXPECT_EQ(CandidateSql(c.sql), "") << c.what;
}

TEST_F(CandidateRowsTest, AnIndexOnTheGuidIsUsedAndWithoutOneSQLiteScansInRowidOrder) {
  const struct {
    const char* what;
    std::string sql;
    const char* plan;
  } cases[] = {
      {"no index", Table("id, name, guid"), "SCAN account\n"},
      {"an index on another collation",
       Table("id, name, guid TEXT") + ";CREATE INDEX i ON account(guid COLLATE NOCASE)",
       "SCAN account\n"},
      {"a partial index", Table("id, name, guid TEXT") + ";CREATE INDEX i ON account(guid) WHERE id > 5",
       "SCAN account\n"},
      {"an index on the guid",
       Table("id, name, \"the \"\"guid\"\"\" VARCHAR(36)") +
           ";CREATE INDEX i ON account(\"the \"\"guid\"\"\")",
       // A search of the index for each value, then a sort of the few
       // rowids found; the index alone holds them.
       "SEARCH account USING COVERING INDEX i (the \"guid\"=?)\nUSE TEMP B-TREE FOR ORDER BY\n"},
      {"a unique index on the guid and the name",
       "CREATE TABLE account(id, name, guid BLOB" + std::string(kRest) + ", UNIQUE(guid, name))",
       "SEARCH account USING COVERING INDEX sqlite_autoindex_account_1 (guid=?)\n"
       "USE TEMP B-TREE FOR ORDER BY\n"},
  };
  for (const auto& c : cases) {
    const std::string sql = CandidateSql(c.sql);
    ASSERT_NE(sql, "") << c.what;
    EXPECT_EQ(Plan(sql), c.plan) << c.what << ": " << sql;
  }
}

}  // namespace
}  // namespace database
