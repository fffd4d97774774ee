#include "database/guid_search.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "database/dataprocess.h"
#include "database/file_header.h"
#include "database/sqlite_value.h"
#include "util/float_text.h"

namespace database {
namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

bool containsLetters(std::string_view text, std::string_view part) {
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (sameLetters(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

// SQLite's rule for a column's affinity from its declared type: only TEXT
// and BLOB (no affinity) leave stored values as they are when compared.
bool comparesAsStored(const char* declared) {
  const std::string_view type = declared == nullptr ? "" : declared;
  if (containsLetters(type, "INT")) return false;
  if (containsLetters(type, "CHAR") || containsLetters(type, "CLOB") ||
      containsLetters(type, "TEXT")) {
    return true;
  }
  return type.empty() || containsLetters(type, "BLOB");
}

StmtPtr prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return StmtPtr(raw);
}

// A file whose text is UTF-8: bytes 56 to 59 of its header are 1.
bool utf8File(sqlite3* db) {
  constexpr int kEncodingOffset = 56;
  return ReadHeaderNumber(db, kEncodingOffset, 4) == 1u;
}

// "<name>" with its double quotes doubled.
std::string quotedName(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// The values whose text form is the request: the text, the same bytes as
// a blob, the integer whose decimal text it is, and the real whose general
// text form it is. A number here may also equal stored numbers of another
// text form ("1e+06" is 1000000.0, which equals the integer 1000000): more
// candidates, never fewer.
struct RequestValues {
  std::string_view bytes;
  std::optional<int64_t> integer;
  std::optional<double> real;
};

RequestValues requestValues(std::string_view accessGuid) {
  RequestValues values;
  // A null pointer would bind NULL rather than empty text or blob.
  values.bytes = accessGuid.data() != nullptr ? accessGuid : std::string_view("", 0);
  int64_t integer = 0;
  if (ParseDecimalInteger(accessGuid, &integer)) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, integer);
    if (ec == std::errc() && std::string_view(digits, end - digits) == accessGuid) {
      values.integer = integer;
    }
  }
  double real = 0;
  char text[util::kFloatTextMaxSize];
  if (util::ParseFloatLiteral(accessGuid, &real) && util::FormatGeneral(real, text) == accessGuid) {
    values.real = real;
  }
  return values;
}

// The candidate query: only the comparisons the request needs, since SQLite
// makes every one of them for every row when there is no index.
std::string candidateQuery(std::string_view guid_name, const RequestValues& values) {
  const std::string guid = quotedName(guid_name);
  std::string sql = "SELECT rowid FROM account WHERE " + guid + " IN (?1, ?2";
  if (values.integer) sql += ", ?3";
  if (values.real) sql += ", ?4";
  return sql + ") ORDER BY rowid";
}

bool bindRequest(sqlite3_stmt* stmt, const RequestValues& values) {
  const int size = static_cast<int>(values.bytes.size());
  return sqlite3_bind_text(stmt, 1, values.bytes.data(), size, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_blob(stmt, 2, values.bytes.data(), size, SQLITE_STATIC) == SQLITE_OK &&
         (!values.integer || sqlite3_bind_int64(stmt, 3, *values.integer) == SQLITE_OK) &&
         (!values.real || sqlite3_bind_double(stmt, 4, *values.real) == SQLITE_OK);
}

}  // namespace

StmtPtr CandidateRowids(sqlite3* db, sqlite3_stmt* walk, std::string_view accessGuid) {
  const char* guid_name = sqlite3_column_name(walk, kGuidColumn);
  if (guid_name == nullptr || !comparesAsStored(sqlite3_column_decltype(walk, kGuidColumn))) {
    return nullptr;
  }
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(db, "main", "account", guid_name, nullptr, &collation, nullptr,
                                    nullptr, nullptr) != SQLITE_OK ||
      collation == nullptr || !sameLetters(collation, "BINARY")) {
    return nullptr;
  }
  if (!utf8File(db)) return nullptr;

  // Rowids in order: SQLite finds them in an index on the guid column where
  // there is one, and sorts those few; without one it scans in rowid order
  // and stops at each that matches.
  const RequestValues values = requestValues(accessGuid);
  const std::string sql = candidateQuery(guid_name, values);
  StmtPtr candidates = prepare(db, sql);
  if (candidates == nullptr || !bindRequest(candidates.get(), values)) return nullptr;
  return candidates;
}

}  // namespace database
