// Column conversions, checked on values stored in a real SQLite table.

#include "database/sqlite_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "database/sqlite_handle.h"
#include "testing/test_db.h"

namespace database {
namespace {

// One value stored in a column with no declared type (`plain`) or declared
// DATETIME (`stamp`), read back by a prepared statement. `setup` runs first,
// on the new database.
class StoredValue {
 public:
  StoredValue(const std::string& literal, bool in_time_column, const std::string& setup = "")
      : time_(in_time_column) {
    const std::string db_path = dir_.path() + "/v.db";
    // Only the chosen column receives the literal; the other column of the single row stays NULL.
    const std::string column = in_time_column ? "stamp" : "plain";
    EXPECT_EQ(harness::ExecSql(db_path, setup + "CREATE TABLE v(plain, stamp DATETIME);"
                                                    "INSERT INTO v(" + column + ") VALUES (" +
                                                    literal + ")"),
              "");
    sqlite3* raw = nullptr;
    // The database is opened read-only after it has been written. The single step in the
    // constructor leaves the statement on its row, so each accessor reads that row's value through
    // sqlite3_column_value.
    sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(raw);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, in_time_column ? "SELECT stamp FROM v" : "SELECT plain FROM v", -1,
                       &stmt, nullptr);
    stmt_.reset(stmt);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // Checks that a plain column, which has no declared type, is not a time column, and that
    // stamp, declared DATETIME, is one.
    EXPECT_EQ(IsTimeColumn(stmt, 0), in_time_column);
  }

  std::optional<int64_t> integer() {
    int64_t value = -777;
    // A failed read becomes nullopt, so a case compares directly with kFails and the -777 start
    // value is never reported.
    if (!ReadInteger(sqlite3_column_value(stmt_.get(), 0), time_, &value)) return std::nullopt;
    return value;
  }
  std::optional<double> real() {
    double value = -777;
    if (!ReadReal(sqlite3_column_value(stmt_.get(), 0), time_, &value)) return std::nullopt;
    return value;
  }
  std::optional<std::string> text() {
    std::string value = "untouched";
    // Also checks that a failed read leaves *out untouched.
    if (!ReadText(sqlite3_column_value(stmt_.get(), 0), time_, &value)) {
      EXPECT_EQ(value, "untouched");
      return std::nullopt;
    }
    return value;
  }

 private:
  // Members are destroyed in reverse order, so the statement is finalized before the connection
  // closes, and both go before the directory is removed.
  harness::TempDir dir_;
  DbPtr db_;
  StmtPtr stmt_;
  bool time_;
};

constexpr std::nullopt_t kFails = std::nullopt;

TEST(SqliteValueTest, IntegerSlot) {
  const struct {
    const char* literal;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"3.0", 3},
      {"-0.0", 0},
      {"999999.0", 999999},
      {"1000000.0", kFails},  // its general text form is 1e+06
      {"2.5", kFails},
      {"'12'", 12},
      {"'+12'", 12},
      {"'-12'", -12},
      {"'12 '", kFails},
      {"' 12'", kFails},
      {"'1.5'", kFails},
      {"'0x10'", kFails},
      {"'1_000'", kFails},
      {"''", kFails},
      {"'-'", kFails},
      {"'9223372036854775807'", INT64_MAX},
      {"'9223372036854775808'", kFails},
      {"X'3432'", 42},  // the blob "42"
      {"X''", kFails},
      {"NULL", kFails},
  };
  // Each case builds a new database, so no stored value carries over into the next case.
  for (const auto& c : cases) {
    StoredValue value(c.literal, false);
    EXPECT_EQ(value.integer(), c.want) << c.literal;
  }
}

TEST(SqliteValueTest, RealSlot) {
  const struct {
    const char* literal;
    std::optional<double> want;
  } cases[] = {
      {"42", 42.0},
      {"9007199254740993", 9007199254740992.0},  // nearest double
      {"2.5", 2.5},
      {"'2.5'", 2.5},
      {"'-1e3'", -1000.0},
      {"'0x1p-2'", 0.25},
      {"'1_000.5'", 1000.5},
      {"'inf'", INFINITY},
      {"'-Infinity'", -INFINITY},
      {"' 2.5'", kFails},
      {"'2.5x'", kFails},
      {"'1e400'", kFails},
      {"''", kFails},
      {"X'312e35'", 1.5},  // the blob "1.5"
      {"NULL", kFails},
  };
  for (const auto& c : cases) {
    StoredValue value(c.literal, false);
    EXPECT_EQ(value.real(), c.want) << c.literal;
  }
  // NaN is checked apart from the table, because NaN never compares equal and EXPECT_EQ could not
  // match it.
  StoredValue nan_text("'NaN'", false);
  const std::optional<double> nan = nan_text.real();
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(SqliteValueTest, TextSlot) {
  const struct {
    const char* literal;
    std::optional<std::string> want;
  } cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"1000000.0", "1e+06"},
      {"123456.0", "123456"},
      {"2.5", "2.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-0.0", "-0"},
      {"9e999", "+Inf"},
      {"'abc '", "abc "},
      {"''", ""},
      {"X'00ff41'", std::string("\0\xff" "A", 3)},
      {"X''", ""},
      {"NULL", kFails},
  };
  for (const auto& c : cases) {
    StoredValue value(c.literal, false);
    EXPECT_EQ(value.text(), c.want) << c.literal;
  }
}

// A BLOB gives every slot its own bytes, never text decoded from the
// database's encoding.
TEST(SqliteValueTest, BlobsKeepTheirBytesInAUtf16Database) {
  const std::string utf16 = "PRAGMA encoding='UTF-16le';";
  // The four stored bytes come back as they are; they are not decoded as UTF-16 into "AB".
  EXPECT_EQ(StoredValue("X'41004200'", false, utf16).text(), std::string("A\0B\0", 4));
  EXPECT_EQ(StoredValue("X'3432'", false, utf16).integer(), 42);  // the bytes "42"
  EXPECT_EQ(StoredValue("X'312e35'", false, utf16).real(), 1.5);  // the bytes "1.5"
}

TEST(SqliteValueTest, PointsInTimeOnlyInTimeColumns) {
  const struct {
    const char* literal;
    bool time_column;
    std::optional<std::string> text;
  } cases[] = {
      {"'2024-01-15 10:30:00'", true, "2024-01-15T10:30:00Z"},
      {"'2024-01-15T10:30:00.250+02:00'", true, "2024-01-15T10:30:00.25+02:00"},
      {"'2024-01-15'", true, "2024-01-15T00:00:00Z"},
      {"'2024-01-15 10:30:00'", false, "2024-01-15 10:30:00"},
      {"' not a time '", true, " not a time "},  // stays text, untrimmed
      {"'2023-02-29'", true, "2023-02-29"},
  };
  for (const auto& c : cases) {
    StoredValue value(c.literal, c.time_column);
    EXPECT_EQ(value.text(), c.text) << c.literal;
  }

  // A point in time fits neither number slot; text that is no time still may.
  StoredValue time("'2024-01-15'", true);
  // The same date that the text slot would reformat gives no number in either number slot.
  EXPECT_EQ(time.integer(), kFails);
  EXPECT_EQ(time.real(), kFails);
  // The text '17' does not parse as a time, so it converts in a time column as it would anywhere
  // else.
  StoredValue number_in_time_column("'17'", true);
  EXPECT_EQ(number_in_time_column.integer(), 17);
  EXPECT_EQ(number_in_time_column.real(), 17.0);
}

TEST(SqliteValueTest, DeclaredTypeMatchesWholeNameInAnyCase) {
  harness::TempDir dir;
  const std::string db_path = dir.path() + "/t.db";
  // Column a (date) and column b (TimeStamp) test letter case, d (DATE2) tests matching the whole
  // name, and f has no declared type at all.
  ASSERT_EQ(harness::ExecSql(db_path, "CREATE TABLE t(a date, b TimeStamp, c DATETIME,"
                                          " d DATE2, e TEXT, f)"),
            "");
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbPtr db(raw);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT * FROM t", -1, &stmt, nullptr), SQLITE_OK);
  StmtPtr owner(stmt);
  // One entry per column, from a to f, in the order SELECT * returns them.
  const bool want[] = {true, true, true, false, false, false};
  for (int column = 0; column < 6; ++column) {
    EXPECT_EQ(IsTimeColumn(stmt, column), want[column]) << column;
  }
}

}  // namespace
}  // namespace database
