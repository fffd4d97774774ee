// Fuzz target: arbitrary stored values, of each of SQLite's five storage
// classes and under any declared column type, through the conversions into
// the 11 typed slots of an account row (database/sqlite_value.h).
//
// Input, per column (11 of them): a byte choosing the declared type (from a
// list, or made of the following letters), a byte choosing the storage
// class to bind, then the value (8 raw bytes for an integer or a real, a
// byte choosing text or blob, a length and that many bytes for those). The values are
// stored in a table of an in-memory database, so column affinity applies
// as it does to a real file, and read back with SELECT *.
//
// Invariants, for every column and each of ReadInteger, ReadReal, ReadText
// and ViewText (not only the one its slot uses):
//   - the result follows the table in sqlite_value.h, worked out here from
//     the stored value's class and bytes: integers exactly, reals bit for
//     bit, texts byte for byte, time texts as valid RFC 3339;
//   - a value that does not convert leaves the slot untouched;
//   - IsTimeColumn is true exactly for DATE, DATETIME and TIMESTAMP.

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite_value.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/rfc3339_check.h"
#include "util/float_text.h"
#include "util/timeparse.h"

namespace {

constexpr int kColumns = 11;

const char* const kDeclaredTypes[] = {
    "",         "INTEGER", "TEXT",    "REAL",         "BLOB",        "NUMERIC",
    "DATE",     "date",    "DateTime", "TIMESTAMP",   "timestamp",   "DATETIME2",
    "DATES",    "TIME",    "INT",     "VARCHAR(20)",  "DOUBLE PRECISION", "BOOLEAN",
    "ANY",      "FLOAT",   "CHAR",    "DATE TIME",
};
constexpr size_t kListedTypes = sizeof kDeclaredTypes / sizeof kDeclaredTypes[0];

struct Column {
  std::string declared;
  int storage = SQLITE_NULL;  // the class bound
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

std::string declaredType(fuzz::Input& in) {
  const uint8_t choice = in.Byte();
  if (choice < 0x80) return kDeclaredTypes[choice % kListedTypes];
  // A made-up name: up to 12 letters.
  static constexpr char kLetters[] = "DdAaTtEeIiMmSsPpNnRrXxLlBbCcHhGg";
  std::string name;
  const size_t length = 1 + choice % 12;
  for (size_t i = 0; i < length && !in.empty(); ++i) {
    name.push_back(kLetters[in.Byte() % (sizeof kLetters - 1)]);
  }
  return name;
}

Column readColumn(fuzz::Input& in) {
  Column column;
  column.declared = declaredType(in);
  switch (in.Byte() % 5) {
    case 0: column.storage = SQLITE_NULL; break;
    case 1:
      column.storage = SQLITE_INTEGER;
      column.integer = static_cast<int64_t>(in.U64());
      break;
    case 2:
      column.storage = SQLITE_FLOAT;
      column.real = in.Double();
      break;
    case 3:
    case 4: {
      column.storage = (in.Byte() & 1) ? SQLITE_BLOB : SQLITE_TEXT;
      // Lengths up to 249 in one byte; 250-255 and a second byte reach
      // 2290, past the 767 significant digits where the float reader
      // starts dropping digits.
      size_t length = in.Byte();
      if (length >= 250) length = 250 + static_cast<size_t>(in.Byte()) * 8;
      for (size_t i = 0; i < length && !in.empty(); ++i) column.bytes.push_back(static_cast<char>(in.Byte()));
      break;
    }
  }
  return column;
}

sqlite3* memoryDb() {
  static sqlite3* db = [] {
    sqlite3* opened = nullptr;
    if (sqlite3_open(":memory:", &opened) != SQLITE_OK) std::abort();
    return opened;
  }();
  return db;
}

// What a stored value is, read once from a fresh row.
struct Stored {
  int type;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

bool isTimeName(std::string_view declared) {
  std::string upper(declared);
  for (char& c : upper) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper == "DATE" || upper == "DATETIME" || upper == "TIMESTAMP";
}

// A whole decimal integer in int64_t: [+-]digits, nothing else.
bool decimalInteger(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > (static_cast<__int128>(1) << 64)) return false;
  }
  if (negative) value = -value;
  if (value < INT64_MIN || value > INT64_MAX) return false;
  *out = static_cast<int64_t>(value);
  return true;
}

// Plain decimal literal: [+-](digits[.digits*] | .digits)([eE][+-]digits).
bool plainDecimal(std::string_view t) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The time the text holds in a time column, formatted; empty when none.
std::string timeText(const Stored& s, bool time_column) {
  if (!time_column || s.type != SQLITE_TEXT) return {};
  util::PointInTime t;
  if (!util::ParseDbTime(s.bytes, &t)) return {};
  char buffer[util::kRfc3339MaxSize];
  return std::string(util::FormatRfc3339Nano(t, buffer));
}

void checkInteger(sqlite3_value* value, const Stored& s, bool time_column, const std::string& where) {
  int64_t got = 0x5EED;
  const bool ok = database::ReadInteger(value, time_column, &got);
  bool want_ok = false;
  int64_t want = 0x5EED;
  switch (s.type) {
    case SQLITE_INTEGER: want_ok = true; want = s.integer; break;
    case SQLITE_FLOAT:
      want_ok = std::fabs(s.real) < 1e6 && std::floor(s.real) == s.real;
      if (want_ok) want = static_cast<int64_t>(s.real);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      want_ok = timeText(s, time_column).empty() && decimalInteger(s.bytes, &want);
      break;
  }
  FUZZ_CHECK(ok == want_ok && got == want, where + "ReadInteger gave " + std::to_string(got));
}

void checkReal(sqlite3_value* value, const Stored& s, bool time_column, const std::string& where) {
  double got = 0.125;
  const bool ok = database::ReadReal(value, time_column, &got);
  switch (s.type) {
    case SQLITE_INTEGER:
      FUZZ_CHECK(ok && bitsOf(got) == bitsOf(static_cast<double>(s.integer)), where + "ReadReal");
      return;
    case SQLITE_FLOAT:
      FUZZ_CHECK(ok && bitsOf(got) == bitsOf(s.real), where + "ReadReal");
      return;
    case SQLITE_NULL:
      FUZZ_CHECK(!ok && got == 0.125, where + "ReadReal of NULL");
      return;
  }
  if (!timeText(s, time_column).empty()) {
    FUZZ_CHECK(!ok && got == 0.125, where + "ReadReal of a time");
    return;
  }
  if (!ok) {
    FUZZ_CHECK(got == 0.125, where + "a refused ReadReal changed the slot");
    // A plain decimal literal is refused only when it overflows.
    if (plainDecimal(s.bytes)) {
      errno = 0;
      const double reference = std::strtod(s.bytes.c_str(), nullptr);
      FUZZ_CHECK(std::isinf(reference), where + "ReadReal refused a plain decimal");
    }
    return;
  }
  FUZZ_CHECK(!std::isinf(got) || s.bytes.find_first_of("iI") != std::string::npos,
             where + "overflow read as infinity");
  if (plainDecimal(s.bytes)) {
    const double reference = std::strtod(s.bytes.c_str(), nullptr);
    FUZZ_CHECK(bitsOf(got) == bitsOf(reference), where + "ReadReal differs from strtod");
  }
}

void checkText(sqlite3_value* value, const Stored& s, bool time_column, bool view,
               const std::string& where) {
  std::string got = "untouched";
  bool ok;
  if (view) {
    database::TextScratch scratch;
    std::string_view viewed;
    ok = database::ViewText(value, time_column, scratch, &viewed);
    if (ok) got.assign(viewed);
  } else {
    ok = database::ReadText(value, time_column, &got);
  }
  const std::string name = where + (view ? "ViewText " : "ReadText ");
  switch (s.type) {
    case SQLITE_NULL:
      FUZZ_CHECK(!ok && got == "untouched", name + "of NULL");
      return;
    case SQLITE_INTEGER:
      FUZZ_CHECK(ok && got == std::to_string(s.integer), name + got);
      return;
    case SQLITE_FLOAT: {
      FUZZ_CHECK(ok, name);
      if (std::isinf(s.real)) {
        FUZZ_CHECK(got == (s.real > 0 ? "+Inf" : "-Inf"), name + got);
        return;
      }
      const double back = std::strtod(got.c_str(), nullptr);
      FUZZ_CHECK(bitsOf(back) == bitsOf(s.real), name + got + " does not read back");
      return;
    }
    case SQLITE_TEXT: {
      FUZZ_CHECK(ok, name);
      const std::string time = timeText(s, time_column);
      if (time.empty()) {
        FUZZ_CHECK(got == s.bytes, name + fuzz::Printable(got));
      } else {
        FUZZ_CHECK(got == time, name + fuzz::Printable(got));
        const std::string problem = fuzz::Rfc3339Problem(got);
        FUZZ_CHECK(problem.empty(), name + problem + ": " + got);
      }
      return;
    }
    case SQLITE_BLOB:
      FUZZ_CHECK(ok && got == s.bytes, name + fuzz::Printable(got));
      return;
  }
  FUZZ_CHECK(false, name + "unknown storage class");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<Column> columns;
  for (int i = 0; i < kColumns; ++i) columns.push_back(readColumn(in));

  std::string create = "DROP TABLE IF EXISTS account; CREATE TABLE account(";
  for (int i = 0; i < kColumns; ++i) {
    create += (i ? ", c" : "c") + std::to_string(i) + " " + columns[i].declared;
  }
  create += ")";
  {
    // A made-up type name can be a keyword SQLite does not take as a type
    // ("ADD"); such an input says nothing about the conversions.
    char* message = nullptr;
    const int rc = sqlite3_exec(memoryDb(), create.c_str(), nullptr, nullptr, &message);
    const bool syntax = message != nullptr && std::strstr(message, "syntax error") != nullptr;
    sqlite3_free(message);
    if (rc != SQLITE_OK) {
      bool made_up = false;
      for (const Column& c : columns) {
        bool listed = false;
        for (const char* type : kDeclaredTypes) listed = listed || c.declared == type;
        made_up = made_up || !listed;
      }
      FUZZ_CHECK(syntax && made_up, create);
      return 0;
    }
  }

  sqlite3_stmt* insert = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(memoryDb(), "INSERT INTO account VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                                -1, &insert, nullptr) == SQLITE_OK, "prepare insert");
  for (int i = 0; i < kColumns; ++i) {
    const Column& c = columns[i];
    switch (c.storage) {
      case SQLITE_NULL: sqlite3_bind_null(insert, i + 1); break;
      case SQLITE_INTEGER: sqlite3_bind_int64(insert, i + 1, c.integer); break;
      case SQLITE_FLOAT: sqlite3_bind_double(insert, i + 1, c.real); break;
      case SQLITE_TEXT:
        sqlite3_bind_text(insert, i + 1, c.bytes.data(), static_cast<int>(c.bytes.size()), SQLITE_TRANSIENT);
        break;
      case SQLITE_BLOB:
        sqlite3_bind_blob(insert, i + 1, c.bytes.data(), static_cast<int>(c.bytes.size()), SQLITE_TRANSIENT);
        break;
    }
  }
  FUZZ_CHECK(sqlite3_step(insert) == SQLITE_DONE, sqlite3_errmsg(memoryDb()));
  sqlite3_finalize(insert);

  sqlite3_stmt* select = nullptr;
  FUZZ_CHECK(sqlite3_prepare_v2(memoryDb(), "SELECT * FROM account", -1, &select, nullptr) == SQLITE_OK,
             "prepare select");
  // Each conversion gets the value from a fresh step, as each lookup does.
  const auto freshRow = [&] {
    sqlite3_reset(select);
    FUZZ_CHECK(sqlite3_step(select) == SQLITE_ROW, sqlite3_errmsg(memoryDb()));
  };
  for (int i = 0; i < kColumns; ++i) {
    freshRow();
    const bool time_column = database::IsTimeColumn(select, i);
    FUZZ_CHECK(time_column == isTimeName(columns[i].declared), "IsTimeColumn on " + columns[i].declared);
    sqlite3_value* value = sqlite3_column_value(select, i);
    Stored s;
    s.type = sqlite3_value_type(value);
    if (s.type == SQLITE_INTEGER) s.integer = sqlite3_value_int64(value);
    if (s.type == SQLITE_FLOAT) s.real = sqlite3_value_double(value);
    if (s.type == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      s.bytes.assign(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(value)));
    }
    if (s.type == SQLITE_BLOB) {
      const auto* blob = static_cast<const char*>(sqlite3_value_blob(value));
      s.bytes.assign(blob ? blob : "", static_cast<size_t>(sqlite3_value_bytes(value)));
    }
    const std::string where = "column " + std::to_string(i) + " (" + columns[i].declared +
                              ", class " + std::to_string(s.type) + ", bytes " +
                              fuzz::Printable(s.bytes) + "): ";
    freshRow();
    checkInteger(sqlite3_column_value(select, i), s, time_column, where);
    freshRow();
    checkReal(sqlite3_column_value(select, i), s, time_column, where);
    freshRow();
    checkText(sqlite3_column_value(select, i), s, time_column, false, where);
    freshRow();
    checkText(sqlite3_column_value(select, i), s, time_column, true, where);
  }
  sqlite3_finalize(select);
  return 0;
}
