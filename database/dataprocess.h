// The account lookup: given a guid, read the account table of the local
// database, take the first row with that guid, work out whether the account
// is enabled now, attach its tip file and return the record as JSON bytes.
//
// Nothing is cached: each call opens "sqlite-test/data.db" (relative to the
// working directory), reads "SELECT * FROM account" in rowid order up to the
// first match (letting SQLite skip to the rows that can match), and
// releases the statements and then the connection before it returns. Calls
// share nothing and may run concurrently.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "database/account.h"
#include "util/posix.h"

namespace database {

inline constexpr const char* kDatabasePath = "sqlite-test/data.db";
// Read-write and create, although the service itself never writes: the
// flags it has always opened the file with, whose effects clients see. A
// missing file in an existing directory is created empty, and each lookup
// then logs the missing table.
inline constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
inline constexpr int kAccountColumns = 11;
inline constexpr int kGuidColumn = 2;  // the third column, counted from 0
inline constexpr int64_t kLimitlessRemainTime = 99999999999;

// Process settings for SQLite; call once before the first connection is
// opened (later calls have no effect). Switches off the library's memory
// statistics, whose global lock serialises concurrent lookups.
void PrepareSqlite();

// Logs "<accessGuid> 查询数据", then returns the JSON form of the first
// account row whose guid equals `accessGuid` byte for byte, or empty bytes
// when no row matches or anything failed. The log has exactly these lines
// for failures: "panic: <database error>" when opening, preparing or the
// first step fails; "<tip_path> no file" when the tip file cannot be read
// (the reply then carries the bytes "nofile"). A step that fails later in
// the walk and a record that cannot be encoded (a NaN or infinite coffee)
// give empty bytes with no line. The schema and the rows are read under
// one shared lock on the file, so a reply comes from one version of it.
std::string AccessSQLite(std::string_view accessGuid);

// How a lookup finds its row: by the plain walk alone ("SELECT * FROM
// account"), converting every row's guid in turn, or, past the first row,
// among the candidates SQLite finds (guid_search.h) wherever they are
// certain to give the walk's answer, fetched by rowid (table_walk.h). Both
// give the same replies and log lines; the plain walk is the reference the
// tests hold the other to.
enum class RowSearch { kWalk, kCandidatesFirst };
std::string AccessSQLite(std::string_view accessGuid, RowSearch search);

// The text of a SQLite failure: "<code text>: <message> (<code>)<suffix>",
// or "<code text> (<code>)<suffix>" when the message is the code text; the
// suffix is " (SQLITE_BUSY)" for code 5 and empty otherwise.
std::string SqliteErrorText(int code, sqlite3* db);

// Logs "panic: <error>" when `error` is set; does nothing otherwise.
void checkErr(std::string_view error);

// The whole file at `filename`, or the error with no bytes. Only a regular
// file is read; anything else fails at once (see util::ReadWholeFile).
util::FileContent readFile(const std::string& filename);

}  // namespace database
