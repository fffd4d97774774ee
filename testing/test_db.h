// Scratch space for tests and benchmarks: temporary directories, a scoped
// change of working directory, and SQL run against a database file.
#pragma once

#include <string>

struct sqlite3;

namespace harness {

// The columns of the account table as the service reads them, in order.
inline constexpr const char* kAccountTableSql =
    "CREATE TABLE account(id INTEGER, name TEXT, guid TEXT, limitless INTEGER,"
    " first_time INTEGER, end_time INTEGER, tip_text TEXT, tip_path TEXT,"
    " tip_format TEXT, coffee REAL, wechat TEXT)";

// The same columns without declared types, so that SQLite stores every
// value exactly as given (no type affinity).
inline constexpr const char* kUntypedAccountTableSql =
    "CREATE TABLE account(id, name, guid, limitless, first_time, end_time, tip_text,"
    " tip_path, tip_format, coffee, wechat)";

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes `dir` the working directory until destruction, then restores the
// previous one.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string previous_;
};

// Runs `sql` on the database file at `db_path` (created when missing).
// Returns the error text, or empty text on success.
std::string ExecSql(const std::string& db_path, const std::string& sql);

// Removes the database file at `db_path` with its journal, write-ahead log
// and shared-memory index, where they exist.
void RemoveDbFiles(const std::string& db_path);

// A fresh database file at `db_path`, made by `sql`: RemoveDbFiles, then
// ExecSql. Returns the error text, or empty text on success.
std::string RemakeDb(const std::string& db_path, const std::string& sql);

// Makes the collation "backwards" (bytes compared in reverse order) known to
// `db`, so that a file made there can name a collation the service does not
// know.
void AddBackwardsCollation(sqlite3* db);

// Writes `bytes` to the file at `path`, replacing it. Returns false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace harness
