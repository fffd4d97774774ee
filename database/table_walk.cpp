#include "database/table_walk.h"

#include <string_view>

namespace database {
namespace {

constexpr const char* kPlainWalk = "SELECT * FROM account";
// A range from one rowid on: a bound above costs another term to plan.
constexpr const char* kWalkByRowid = "SELECT * FROM account WHERE rowid >= ?1";

// What the object named account is: its type ("table", "view", "virtual")
// and whether it is a table without rowids (names match as SQLite matches
// them, ASCII letters in either case).
constexpr const char* kTableKindQuery = "PRAGMA main.table_list('account')";
constexpr int kTypeColumn = 2;
constexpr int kWithoutRowidColumn = 4;

int prepare(sqlite3* db, const char* sql, StmtPtr* stmt) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  stmt->reset(raw);
  return rc;
}

// A table of its own with rowids: not a view (whose rowid is NULL) nor a
// virtual table (whose module may take a rowid range as a reason to
// deliver its rows in another order).
bool ordinaryTable(sqlite3* db) {
  StmtPtr kind;
  if (prepare(db, kTableKindQuery, &kind) != SQLITE_OK || sqlite3_step(kind.get()) != SQLITE_ROW) {
    return false;
  }
  const unsigned char* type = sqlite3_column_text(kind.get(), kTypeColumn);
  return type != nullptr && std::string_view(reinterpret_cast<const char*>(type)) == "table" &&
         sqlite3_column_int64(kind.get(), kWithoutRowidColumn) == 0;
}

// A column may take any of the rowid's three names; the walk by rowid is
// left to tables where none is taken.
bool aColumnHidesTheRowid(sqlite3_stmt* stmt) {
  for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
    const char* name = sqlite3_column_name(stmt, column);
    if (name == nullptr || sqlite3_stricmp(name, "rowid") == 0 ||
        sqlite3_stricmp(name, "_rowid_") == 0 || sqlite3_stricmp(name, "oid") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int PrepareTableWalk(sqlite3* db, WalkKind kind, TableWalk* walk) {
  walk->fetches_by_rowid = false;
  if (kind == WalkKind::kByRowidWhereCertain) {
    const int rc = prepare(db, kWalkByRowid, &walk->stmt);
    if (rc == SQLITE_OK && !aColumnHidesTheRowid(walk->stmt.get()) && ordinaryTable(db)) {
      walk->fetches_by_rowid = true;
      return rc;
    }
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_ERROR) return rc;
  }
  return prepare(db, kPlainWalk, &walk->stmt);
}

int StepOntoFirstRow(TableWalk& walk) {
  if (walk.fetches_by_rowid) {
    const int rc = sqlite3_bind_int64(walk.stmt.get(), 1, INT64_MIN);
    if (rc != SQLITE_OK) return rc;
  }
  return sqlite3_step(walk.stmt.get());
}

int FetchRow(TableWalk& walk, int64_t rowid) {
  sqlite3_reset(walk.stmt.get());
  const int rc = sqlite3_bind_int64(walk.stmt.get(), 1, rowid);
  return rc != SQLITE_OK ? rc : sqlite3_step(walk.stmt.get());
}

}  // namespace database
