// Column value -> typed slot, following the table in sqlite_value.h.

#include "database/sqlite_value.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace database {
namespace {

// Calls sqlite3_value_text before sqlite3_value_bytes, so the count is the byte length of the text
// form that the first call produced, not of some earlier form of the value.
std::string_view rawText(sqlite3_value* value) {
  // Documented order: the pointer first, then the byte count.
  const auto* text = sqlite3_value_text(value);
  const int size = sqlite3_value_bytes(value);
  // A null pointer from sqlite3_value_text, as for a NULL value, gives an empty view rather than a
  // view built on a null pointer.
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(size)};
}

// Takes the stored bytes with no conversion, so in a UTF-16 database a BLOB keeps its exact bytes
// and is never decoded from the database's encoding.
std::string_view rawBlob(sqlite3_value* value) {
  const void* blob = sqlite3_value_blob(value);
  const int size = sqlite3_value_bytes(value);
  // SQLite returns a null pointer for a zero-length BLOB, so X'' maps here to an empty view; the
  // text slot then yields "" and the number slots fail.
  if (blob == nullptr) return {};
  return {static_cast<const char*>(blob), static_cast<size_t>(size)};
}

// The value's bytes when it is TEXT that is not a point in time, or BLOB.
// False for every other kind of value.
bool textualBytes(sqlite3_value* value, bool time_column, std::string_view* out) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_TEXT: {
      const std::string_view text = rawText(value);
      util::PointInTime ignored;
      // In a time column, text that parses as a point in time is turned away, so the number slots
      // fail on it. Text that does not parse, such as '17', still reaches the number parsers.
      if (time_column && util::ParseDbTime(text, &ignored)) return false;
      *out = text;
      return true;
    }
    case SQLITE_BLOB:
      *out = rawBlob(value);
      return true;
    default:
      return false;
  }
}

}  // namespace

// sqlite3_column_decltype gives null for a column with no declared type or for an expression, and
// that counts as not a time column.
bool IsTimeColumn(sqlite3_stmt* stmt, int column) {
  const char* declared = sqlite3_column_decltype(stmt, column);
  if (declared == nullptr) return false;
  const size_t size = std::strlen(declared);
  auto same = [&](std::string_view name) {
    // The lengths must be equal before any letters are compared, so only whole names match: DATE2
    // fails here, while TimeStamp matches after upper-casing.
    if (size != name.size()) return false;
    for (size_t i = 0; i < size; ++i) {
      char c = declared[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != name[i]) return false;
    }
    return true;
  };
  return same("DATE") || same("DATETIME") || same("TIMESTAMP");
}

// Builds the magnitude as unsigned and checks the sign's limit only at the end. For
// "-9223372036854775808" the magnitude equals 2^63, which is allowed, and 0 - 2^63 wraps to
// INT64_MIN. For "9223372036854775808" with no sign, the same magnitude is rejected.
bool ParseDecimalInteger(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  const bool negative = text[0] == '-';
  // A lone sign leaves nothing behind, so "-" fails at the next check.
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  for (char c : text) {
    // Spaces, '.', '_' and 'x' all reject the whole text, so "12 ", "1.5" and "0x10" fail.
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Refuses a digit whenever magnitude*10+digit would pass UINT64_MAX. A very long run of digits
    // therefore stops here instead of wrapping around.
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return false;
    *out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude >= kLimit) return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool ReadInteger(sqlite3_value* value, bool time_column, int64_t* out) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      *out = sqlite3_value_int64(value);
      return true;
    case SQLITE_FLOAT: {
      // A REAL passes only when its general text form is a plain integer,
      // which holds exactly for integral values below one million.
      const double real = sqlite3_value_double(value);
      // The negated test also rejects NaN and infinities. 999999.0 passes, while 1000000.0 fails
      // the size check and 2.5 fails because trunc gives 2.0. For -0.0 the cast gives 0.
      if (!(std::fabs(real) < 1e6) || real != std::trunc(real)) return false;
      *out = static_cast<int64_t>(real);
      return true;
    }
    default: {
      std::string_view text;
      // TEXT and BLOB values go through the strict decimal parser. NULL, like a point in time,
      // makes textualBytes return false.
      return textualBytes(value, time_column, &text) && ParseDecimalInteger(text, out);
    }
  }
}

bool ReadReal(sqlite3_value* value, bool time_column, double* out) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      *out = static_cast<double>(sqlite3_value_int64(value));
      return true;
    case SQLITE_FLOAT:
      *out = sqlite3_value_double(value);
      return true;
    default: {
      std::string_view text;
      return textualBytes(value, time_column, &text) && util::ParseFloatLiteral(text, out);
    }
  }
}

bool ViewText(sqlite3_value* value, bool time_column, TextScratch& scratch,
              std::string_view* out) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
      // The view covers scratch from its start up to the end pointer that to_chars returns.
      auto [end, ec] = std::to_chars(scratch.data(), scratch.data() + scratch.size(),
                                     sqlite3_value_int64(value));
      (void)ec;
      *out = std::string_view(scratch.data(), static_cast<size_t>(end - scratch.data()));
      return true;
    }
    // Uses only the first kFloatTextMaxSize bytes of scratch. For example, 1000000.0 becomes
    // "1e+06" and 123456.0 becomes "123456".
    case SQLITE_FLOAT:
      *out = util::FormatGeneral(sqlite3_value_double(value),
                                 std::span<char, util::kFloatTextMaxSize>(scratch.data(),
                                                                          util::kFloatTextMaxSize));
      return true;
    case SQLITE_TEXT: {
      const std::string_view text = rawText(value);
      util::PointInTime time;
      // A parsed time is written again into scratch as RFC 3339 text. Text that does not parse,
      // such as 2023-02-29, is passed on unchanged.
      if (time_column && util::ParseDbTime(text, &time)) {
        *out = util::FormatRfc3339Nano(
            time, std::span<char, util::kRfc3339MaxSize>(scratch.data(), util::kRfc3339MaxSize));
      } else {
        *out = text;
      }
      return true;
    }
    case SQLITE_BLOB:
      *out = rawBlob(value);
      return true;
    default:
      return false;
  }
}

// The view may point into this local scratch, so it is copied into *out before the scratch goes
// away. *out is assigned only on success.
bool ReadText(sqlite3_value* value, bool time_column, std::string* out) {
  TextScratch scratch;
  std::string_view text;
  if (!ViewText(value, time_column, scratch, &text)) return false;
  out->assign(text);
  return true;
}

}  // namespace database
