// The statement a lookup reads the account table with: the rows of
// "SELECT * FROM account", in the order a plain scan delivers them.
//
// On an ordinary table (one of its own with rowids, in which no column
// hides the rowid) the walk is "SELECT * FROM account WHERE rowid >= ?1".
// From the smallest rowid on it gives the plain scan's rows in the same
// order; from a candidate's rowid on it fetches that row first, so a
// lookup that finds its candidate rows elsewhere (guid_search.h) reads
// them without preparing another statement. Anything else (a view, a
// virtual table, a table without rowids, a column named rowid, _rowid_ or
// oid) is walked by the plain statement, which cannot fetch.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "database/sqlite_handle.h"

namespace database {

struct TableWalk {
  StmtPtr stmt;
  bool fetches_by_rowid = false;
};

enum class WalkKind { kPlain, kByRowidWhereCertain };

// Prepares the walk on `db` and returns SQLite's result code. When the
// rowid form fails to prepare with a plain SQL error (no rowid, a
// collation the service does not know) the plain statement is prepared
// instead, and its result is the one returned; any other failure (a
// locked, damaged or unreadable file) is what preparing the plain
// statement meets too, and is returned at once.
int PrepareTableWalk(sqlite3* db, WalkKind kind, TableWalk* walk);

// Steps onto the walk's first row; SQLite's result code of the step.
int StepOntoFirstRow(TableWalk& walk);

// Rewinds a walk that fetches by rowid onto the first row whose rowid is
// `rowid` or more (on a sound file, a rowid taken from an index is there):
// SQLITE_ROW, SQLITE_DONE when there is none, or the error.
int FetchRow(TableWalk& walk, int64_t rowid);

}  // namespace database
