#include "testing/random_accounts.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "database/sqlite_value.h"
#include "testing/test_db.h"

namespace harness {
namespace {

const char* const kColumnNames[] = {"id",      "name",     "guid",       "limitless",
                                    "first_time", "end_time", "tip_text", "tip_path",
                                    "tip_format", "coffee",   "wechat"};
const char* const kTypedColumns[] = {"INTEGER", "TEXT", "TEXT", "INTEGER", "INTEGER", "INTEGER",
                                     "TEXT",    "TEXT", "TEXT", "REAL",    "TEXT"};

// Declared types of the guid column, by the affinity they give: none,
// TEXT, and INTEGER, REAL and NUMERIC (the time types among them).
const char* const kGuidTypes[] = {"",       "TEXT",     "BLOB",      "VARCHAR(36)", "CHARACTER",
                                  "CLOB",   "INTEGER",  "INT",       "REAL",        "DOUBLE",
                                  "NUMERIC", "DATE",    "DATETIME",  "TIMESTAMP",   "BOOLEAN",
                                  "ANY",    "POINT TEXT"};
const char* const kCollations[] = {"", "", "", " COLLATE BINARY", " COLLATE NOCASE",
                                   " COLLATE RTRIM", " COLLATE backwards"};

// Stored guids: text, blobs, integers, reals and NULL whose text forms
// collide with each other ("42", X'3432', 42, 42.0) or nearly do.
const char* const kGuidValues[] = {
    "'g1'",     "'G1'",      "'g1 '",     "''",          "'42'",       "'1e+06'",
    "'1000000'", "'-0'",     "'0'",       "'+Inf'",      "'2.5'",      "'2024-01-02'",
    "'2024-01-02 03:04:05'", "'a\"b'",    "'ünï'",       "CAST(X'ff' AS TEXT)",
    "char(55296)", "CAST(X'00D8' AS TEXT)", "CAST(X'D800' AS TEXT)", "X'6731'", "X''",      "X'3432'",     "X'00'",      "42",
    "0",        "-5",        "1000000",   "9007199254740993", "42.0",  "1000000.0",
    "1e20",     "-0.0",      "0.1",       "1e999",       "2.5",        "NULL",
    "'g2'",     "'g3'"};

// Requests beyond the text forms of the stored guids.
const char* const kExtraRequests[] = {"missing", "g1", "42.0", "1e+20", "+Inf", "-0", "0", "",
                                      "2024-01-02T00:00:00Z", "1000000", "1e+06", "G1"};

// A value for column `column` other than the guid: mostly one that
// converts, sometimes one that does not (so a matching row is skipped).
std::string otherValue(Choices& choices, int column, int row) {
  if (choices.OneIn(12)) return choices.Pick({"NULL", "'1.5'", "2.5", "'x'"});
  switch (column) {
    case 0:
      return std::to_string(row + 1);
    case 1:
      return "'n" + std::to_string(row) + "'";
    case 3:
      return choices.OneIn(3) ? "0" : "1";  // 0 goes with an end time long past
    case 4:
    case 5:
      return "0";
    case 7:
      return choices.OneIn(2) ? "'tip.txt'" : "''";
    case 9:
      return choices.OneIn(10) ? "1e999" : "0.5";
    default:
      return "'" + std::string(kColumnNames[column]) + "'";
  }
}

}  // namespace

uint32_t ByteChoices::Below(uint32_t n) {
  uint32_t value = 0;
  for (uint32_t span = 1; span < n && size_ > 0; span <<= 8) {
    value = (value << 8) | *data_++;
    --size_;
  }
  return value % n;
}

RandomAccounts MakeRandomAccounts(Choices& choices, const std::string& db_path) {
  RandomAccounts made;
  RemoveDbFiles(db_path);

  std::string& sql = made.sql;
  sql = "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;";
  if (choices.OneIn(8)) sql += choices.Pick({"PRAGMA encoding='UTF-16le';", "PRAGMA encoding='UTF-16be';"});

  // Column names: the usual ones, a guid column of another name (quotes
  // and spaces in it), or a column that hides the rowid.
  std::vector<std::string> names(std::begin(kColumnNames), std::end(kColumnNames));
  if (choices.OneIn(5)) names[2] = choices.Pick({"Guid", "the \"guid\"", "g u i d", "x"});
  if (choices.OneIn(6)) {
    names[choices.Pick({0, 1, 2, 3, 10})] = choices.Pick({"rowid", "rowid", "_rowid_", "OID"});
  }
  // The table's kind: mostly an ordinary table, else one whose scan order
  // is not rowid order or that has no rowid.
  const int kind = static_cast<int>(choices.Below(20));
  const bool without_rowid = kind == 0;
  const bool typed = choices.OneIn(2);
  const bool integer_key = !without_rowid && choices.OneIn(4);
  auto quoted = [](const std::string& name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::string columns;
  for (int c = 0; c < 11; ++c) {
    if (c > 0) columns += ", ";
    columns += quoted(names[c]);
    if (c == 2) {
      columns += std::string(" ") + choices.Pick(kGuidTypes) + choices.Pick(kCollations);
    } else if (c == 0 && integer_key) {
      columns += " INTEGER PRIMARY KEY";  // the rowid itself, in another order than inserted
    } else if (typed) {
      columns += std::string(" ") + kTypedColumns[c];
    }
  }
  const std::string guid = quoted(names[2]);

  std::string table = "account";
  if (kind == 1 || kind == 2) table = "base";  // a view named account over it
  if (kind == 3) {
    sql += "CREATE VIRTUAL TABLE account USING fts4(";
    for (int c = 0; c < 11; ++c) sql += (c ? ", " : "") + quoted("c" + std::to_string(c));
    sql += ");";
  } else if (kind == 4) {
    // Scanned in the order of its tree, which here is the order of
    // insertion; the guid is a coordinate, a 32-bit real.
    sql += "CREATE VIRTUAL TABLE account USING rtree(id, low, guid";
    for (int c = 3; c < 11; ++c) sql += ", +" + quoted("c" + std::to_string(c));
    sql += ");";
  } else if (without_rowid) {
    // Its scan order is that of the id, given in descending order below.
    sql += "CREATE TABLE account(" + columns + ", PRIMARY KEY(" + quoted(names[0]) +
           ")) WITHOUT ROWID;";
  } else {
    sql += "CREATE TABLE " + table + "(" + columns + ");";
  }
  if (table == "base") {
    sql += kind == 1 ? "CREATE VIEW account AS SELECT * FROM base;"
                     : "CREATE VIEW account AS SELECT * FROM base ORDER BY " + guid + ";";
  }
  if (kind >= 5) {
    switch (choices.Below(9)) {
      case 0:
      case 1:
      case 2:
        sql += "CREATE INDEX by_guid ON account(" + guid + ");";
        break;
      case 3:
        sql += "CREATE INDEX by_guid ON account(" + guid + " COLLATE NOCASE);";
        break;
      case 4:
        sql += "CREATE INDEX by_guid ON account(" + guid + ") WHERE " + quoted(names[3]) + " = 1;";
        break;
      case 5:
        sql += "CREATE INDEX by_guid ON account(lower(" + guid + "));";
        break;
      case 6:
        sql += "CREATE INDEX by_guid ON account(" + guid + ", " + quoted(names[1]) + ");";
        break;
      case 7:
        sql += "CREATE INDEX by_guid ON account(" + guid + " COLLATE backwards);";
        break;
      default:
        break;  // no index
    }
  }

  const int rows = static_cast<int>(choices.Below(24));
  for (int row = 0; row < rows; ++row) {
    std::string values;
    const int id = without_rowid || choices.OneIn(2) ? rows - row : row + 1;
    for (int c = 0; c < 11; ++c) {
      if (c > 0) values += ",";
      if (c == 0) {
        // Not an integer: a row that does not convert (but the rowid
        // itself must be one).
        values += !integer_key && choices.OneIn(12) ? std::string("'1.5'") : std::to_string(id);
      } else if (c == 2) {
        values += choices.Pick(kGuidValues);
      } else if (c == 1 && kind == 4) {
        values += "-1e9";  // the low coordinate, below every guid
      } else {
        values += otherValue(choices, c, row);
      }
    }
    sql += "INSERT OR IGNORE INTO " + table + " VALUES(" + values + ");";
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    made.error = "cannot open the file";
    sqlite3_close(db);
    return made;
  }
  AddBackwardsCollation(db);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    made.error = error != nullptr ? error : "failed";
  }
  sqlite3_free(error);

  // Every text form the lookup sees of the stored guids, and a few more.
  std::set<std::string> requests;
  for (int i = 0; i < 3; ++i) requests.emplace(choices.Pick(kExtraRequests));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM account", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_column_count(stmt) > 2) {
    const bool time_column = database::IsTimeColumn(stmt, 2);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      database::TextScratch scratch;
      std::string_view text;
      if (database::ViewText(sqlite3_column_value(stmt, 2), time_column, scratch, &text)) {
        requests.emplace(text);
      }
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  made.requests.assign(requests.begin(), requests.end());
  return made;
}

}  // namespace harness
