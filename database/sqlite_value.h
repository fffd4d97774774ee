// Converting one column value of the current row into a typed slot.
//
// Each value is taken in its storage class. A TEXT value in a column declared
// DATE, DATETIME or TIMESTAMP (any letter case) is first read as a point in
// time, and stays text when it does not parse. Then:
//
//   value     integer slot            real slot          text slot
//   INTEGER   the value               nearest double     decimal text
//   REAL      integral, |v| < 1e6     the value          general float text
//   TEXT      [+-]digits, in range    float literal      unchanged
//   BLOB      as TEXT                 as TEXT            bytes unchanged
//   time      fails                   fails              RFC 3339 text
//   NULL      fails                   fails              fails
//
// Every Read* function returns false, leaving *out unchanged, when the value
// does not convert. The values come from sqlite3_column_value while the
// statement is on a row. Such values are "unprotected": only the thread that
// owns the connection may read them, which always holds here, since every
// lookup has a connection of its own. Reading them directly saves a lock
// round trip per call on a connection opened in serialized mode.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/float_text.h"
#include "util/timeparse.h"

namespace database {

// True when the column's declared type, upper-cased, is DATE, DATETIME or
// TIMESTAMP. It depends only on the statement, so callers work it out once.
bool IsTimeColumn(sqlite3_stmt* stmt, int column);

bool ReadInteger(sqlite3_value* value, bool time_column, int64_t* out);
bool ReadReal(sqlite3_value* value, bool time_column, double* out);
bool ReadText(sqlite3_value* value, bool time_column, std::string* out);

// Room for the text of a number or a point in time made on the fly.
using TextScratch = std::array<char, std::max(util::kFloatTextMaxSize, util::kRfc3339MaxSize)>;

// The text-slot value without copying it: the view points into SQLite's
// copy of the value (valid until the next step) or into `scratch`.
bool ViewText(sqlite3_value* value, bool time_column, TextScratch& scratch,
              std::string_view* out);

// Reads a whole decimal integer: an optional sign and one or more ASCII
// digits within the signed 64-bit range, nothing else. Exposed for tests.
bool ParseDecimalInteger(std::string_view text, int64_t* out);

}  // namespace database
