// Owners for SQLite's C handles. Declare the statement after the connection
// so that the result set is always released first.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace database {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

}  // namespace database
