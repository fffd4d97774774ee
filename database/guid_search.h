// Letting SQLite find the rows whose guid may equal the requested one, so
// that a lookup costs about the same at any table size.
//
// A lookup answers with the first row, in the order a plain scan of the
// table delivers them (rowid order), whose 11 values convert and whose
// guid, converted to text, equals the request byte for byte. The walk
// converts every row's guid until one matches, so it costs more with every
// row. CandidateRowids instead asks SQLite for the rowids of the rows whose
// stored guid could convert to the request: the text itself, the same
// bytes as a blob, and the integer or real whose text form is the request.
// SQLite finds them in an index on the guid column, or, without one,
// compares inside its own scan loop. The candidates come in rowid order,
// so the first of them that converts and matches is the walk's answer.
//
// Only a walk that fetches by rowid (table_walk.h) asks: the table is then
// one of its own with rowids, none of its columns hides the rowid, and its
// scan order is rowid order. Where the answer is still not certain there
// are no candidates and the lookup walks on: a UTF-16 file (a stored lone
// surrogate reads back as bytes no bound text can equal); a guid column
// whose declared type gives it INTEGER, REAL or NUMERIC affinity (stored
// text would compare as a number; DATE and the other time types are among
// them) or whose collation is not BINARY; and a statement that fails to
// prepare. None of this is logged: the walk gives the answer, and the log
// lines, it always gave.
//
// On a damaged file (corrupt pages, an index out of step with its table)
// the candidates may differ from what the walk would find.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "database/sqlite_handle.h"

namespace database {

// A statement whose rows are the candidates' rowids, in order; nothing
// when the lookup must walk. `walk` is the lookup's walk, which fetches by
// rowid (its column names and declared types are read). `accessGuid` is
// bound, not copied: it must outlive the statement.
StmtPtr CandidateRowids(sqlite3* db, sqlite3_stmt* walk, std::string_view accessGuid);

}  // namespace database
