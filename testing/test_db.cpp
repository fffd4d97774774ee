// Test scratch space on the real file system and a real SQLite library.

#include "testing/test_db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace harness {

// An empty TMPDIR counts as unset; mkdtemp replaces the trailing XXXXXX in place, and failure
// throws, so every constructed TempDir has a directory.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/lookupd-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors are ignored so that destruction never throws; the directory goes with everything in it.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The previous directory is recorded before the change; restoring it ignores errors.
ScopedWorkingDir::ScopedWorkingDir(const std::string& dir)
    : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

namespace {

// Negates the byte-wise comparison, so "b" sorts before "a" and "ab" before "a".
int compareBackwards(void*, int a_size, const void* a, int b_size, const void* b) {
  return -std::string_view(static_cast<const char*>(a), a_size)
              .compare(std::string_view(static_cast<const char*>(b), b_size));
}

}  // namespace

void AddBackwardsCollation(sqlite3* db) {
  sqlite3_create_collation(db, "backwards", SQLITE_UTF8, nullptr, compareBackwards);
}

// sqlite3_exec runs each statement in `sql` in turn and stops at the first error; the handle is
// closed even after a failed open, which can still leave one.
std::string ExecSql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  std::string error;
  if (rc == SQLITE_OK) {
    char* message = nullptr;
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
  } else {
    error = sqlite3_errmsg(db);
  }
  sqlite3_close_v2(db);
  return error;
}

void RemoveDbFiles(const std::string& db_path) {
  std::error_code ignored;
  // The empty suffix is the database file itself; files that do not exist are skipped silently.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(db_path + suffix, ignored);
  }
}

std::string RemakeDb(const std::string& db_path, const std::string& sql) {
  RemoveDbFiles(db_path);
  return ExecSql(db_path, sql);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream's state reflects both a failed open and a failed write.
  return static_cast<bool>(file);
}

}  // namespace harness
