// The SQLite work of one lookup, the floor a server's lookups are compared
// with: one log line (when given a descriptor), open sqlite-test/data.db (relative to the working
// directory) with the service's flags, extended result codes, open a read
// transaction, prepare SELECT * FROM account, step until the guid column
// equals g_guid, read the 11 columns of that row, read the tip file whole,
// finalize, close. The caller turns memory statistics off first, as the
// service does.
//
// The one floor of bench/: bare_lookup.c (the loop alone), ideal_server.c
// (the loop behind the least an HTTP server can do) and lookup_bench.cpp
// (beside AccessSQLite in-process, without the log line) include it once
// each. It compiles as C and as C++.

#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kGuidColumn = 2, kColumns = 11 };
// The service's database::kOpenFlags (database/dataprocess.h), which C
// cannot include; lookup_bench.cpp checks at compile time that they agree.
static const int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

static const char* g_guid;
static size_t g_guid_size;

// A growable byte buffer, one per thread, reused across lookups.
typedef struct {
  char* data;
  size_t size;
  size_t capacity;
} Buffer;

static int Reserve(Buffer* b, size_t capacity) {
  if (capacity <= b->capacity) return 1;
  char* grown = (char*)realloc(b->data, capacity);
  if (grown == NULL) return 0;
  b->data = grown;
  b->capacity = capacity;
  return 1;
}

static int Append(Buffer* b, const void* bytes, size_t size) {
  if (!Reserve(b, b->size + size + 1)) return 0;
  if (size != 0) memcpy(b->data + b->size, bytes, size);
  b->size += size;
  return 1;
}

static int AppendColumnText(sqlite3_stmt* stmt, int column, Buffer* b) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return Append(b, text != NULL ? (const char*)text : "", (size_t)size);
}

static int ReadWholeFile(const char* path, Buffer* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  out->size = 0;
  int ok = 1;
  for (;;) {
    if (!Reserve(out, out->size + 16384 + 1)) {
      ok = 0;
      break;
    }
    const ssize_t got = read(fd, out->data + out->size, out->capacity - out->size - 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = 0;
      break;
    }
    if (got == 0) break;
    out->size += (size_t)got;
  }
  close(fd);
  return ok;
}

static void LogLine(int fd) {
  char line[512];
  const time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  size_t n = strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  const int rest = snprintf(line + n, sizeof line - n, "%s 查询数据\n", g_guid);
  if (rest > 0) n += (size_t)rest < sizeof line - n ? (size_t)rest : sizeof line - n - 1;
  ssize_t written = write(fd, line, n);
  (void)written;
}

// One lookup of g_guid, logged to `log_fd` unless it is negative; 1 when
// the row was found and its tip file read into `tip`.
static int Lookup(int log_fd, Buffer* texts, Buffer* tip) {
  if (log_fd >= 0) LogLine(log_fd);
  sqlite3* db = NULL;
  if (sqlite3_open_v2("sqlite-test/data.db", &db, kOpenFlags, NULL) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return 0;
  }
  sqlite3_extended_result_codes(db, 1);
  // One read transaction for the schema load and the walk, as the service
  // holds it: an unfinished PRAGMA user_version keeps it open.
  sqlite3_stmt* read_transaction = NULL;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &read_transaction, NULL) == SQLITE_OK) {
    sqlite3_step(read_transaction);
  }
  sqlite3_stmt* stmt = NULL;
  int found = 0;
  if (sqlite3_prepare_v2(db, "SELECT * FROM account", -1, &stmt, NULL) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* guid = sqlite3_column_text(stmt, kGuidColumn);
      const int size = sqlite3_column_bytes(stmt, kGuidColumn);
      if (guid == NULL || (size_t)size != g_guid_size || memcmp(guid, g_guid, g_guid_size) != 0) {
        continue;
      }
      if (sqlite3_column_count(stmt) != kColumns) break;
      // Read every column of the row; the texts are copied out, as a
      // server must before the statement goes away.
      texts->size = 0;
      int64_t integers = sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 3) +
                         sqlite3_column_int64(stmt, 4) + sqlite3_column_int64(stmt, 5);
      double coffee = sqlite3_column_double(stmt, 9);
      (void)integers;
      (void)coffee;
      int ok = AppendColumnText(stmt, 1, texts) && AppendColumnText(stmt, 2, texts) &&
               AppendColumnText(stmt, 6, texts) && AppendColumnText(stmt, 8, texts) &&
               AppendColumnText(stmt, 10, texts);
      const size_t path_at = texts->size;
      ok = ok && AppendColumnText(stmt, 7, texts) && Append(texts, "", 0);
      if (ok) {
        texts->data[texts->size] = '\0';
        found = ReadWholeFile(texts->data + path_at, tip);
      }
      break;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_finalize(read_transaction);
  sqlite3_close_v2(db);
  return found;
}

static inline void SetFloorGuid(const char* guid) {
  g_guid = guid;
  g_guid_size = strlen(guid);
}

// Makes DIR the working directory, sets the guid to look up and turns
// SQLite's memory statistics off; 0 (with a message) on failure.
static inline int PrepareFloor(const char* dir, const char* guid) {
  if (chdir(dir) != 0) {
    perror(dir);
    return 0;
  }
  SetFloorGuid(guid);
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
    fprintf(stderr, "cannot turn off SQLite memory statistics\n");
    return 0;
  }
  return 1;
}
