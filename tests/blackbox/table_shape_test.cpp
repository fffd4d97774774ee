// Lookups on tables of the shapes where letting SQLite find the candidate
// rows could give another answer than reading the table in order: each
// lookup must answer with the row a plain scan meets first. Every table
// starts with a row that does not match, so the lookup gets past its first
// row, and most have an index on the guid column.

#include <sqlite3.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/service_process.h"
#include "testing/test_db.h"

namespace blackbox {
using namespace harness;
namespace {

// The eight columns that follow id, name and guid in every table, in the same order as the eight
// fixed values Row appends after the guid.
constexpr const char* kRest =
    "limitless, first_time, end_time, tip_text, tip_path, tip_format, coffee, wechat";

// One row: id, name and guid as SQL, the rest fixed.
std::string Row(const std::string& id, const std::string& name, const std::string& guid) {
  // Every row has an empty tip path, so a lookup reads no tip file, and a coffee of 0.5.
  return "(" + id + "," + name + "," + guid + ",1,0,0,'t','','f',0.5,'w')";
}

std::string Insert(const std::string& table, const std::string& rows) {
  // The filler row with id 100 and guid 'filler' always goes in first, so a lookup has to get past
  // a non-matching row before it reaches any row a case lists.
  return "INSERT INTO " + table + " VALUES" + Row("100", "'f'", "'filler'") + "," + rows + ";";
}

// Builds the table from the first three column definitions plus kRest. For example, Table("id,
// name, guid INTEGER") gives "CREATE TABLE account(id, name, guid INTEGER, limitless, ...);".
// `options` is text placed after the closing parenthesis.
std::string Table(const std::string& first_three, const std::string& options = "") {
  return "CREATE TABLE account(" + first_three + ", " + kRest + ")" + options + ";";
}

// Several cases append this to give the guid column a plain index named by_guid. Other cases write
// their own index under the same name.
const std::string kIndex = "CREATE INDEX by_guid ON account(guid);";

// Runs `sql` on a new file at `path`, with the collation "backwards" known.
std::string MakeFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // The new file must register the "backwards" collation before the SQL runs, because a case
  // declares a column COLLATE backwards. The service itself does not have that collation.
  sqlite3_open(path.c_str(), &db);
  harness::AddBackwardsCollation(db);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Returns an empty text on success, else SQLite's error message, or "failed" when SQLite gave
  // none. sqlite3_free accepts a null pointer, so it is called either way.
  std::string text = rc == SQLITE_OK ? "" : (error != nullptr ? error : "failed");
  sqlite3_free(error);
  sqlite3_close(db);
  return text;
}

// All cases run against one service process, and each case swaps in a new database file. `trap`
// names the case in failure messages, and `id` is the id the reply must start with.
TEST(TableShapeTest, EveryShapeIsAnsweredWithTheRowAScanMeetsFirst) {
  const struct {
    const char* trap;
    std::string sql;
    const char* target;  // after "/id="
    int id;              // of the expected reply
  } cases[] = {
      {"a time column's text is read as a point in time",
       Table("id, name, guid DATETIME") + kIndex +
           Insert("account", Row("1", "'a'", "'2024-01-02 03:04:05'")),
       "2024-01-02T03:04:05Z", 1},
      {"INTEGER affinity", Table("id, name, guid INTEGER") + kIndex +
                               Insert("account", Row("1", "'a'", "'0x10'") + "," +
                                                     Row("2", "'b'", "'042'")),
       "42", 2},
      {"REAL affinity", Table("id, name, guid REAL") + kIndex +
                            Insert("account", Row("1", "'a'", "'1e6'")),
       "1e+06", 1},
      {"a lone surrogate in a UTF-16 file",
       "PRAGMA encoding='UTF-16le';" + Table("id, name, guid TEXT") + kIndex +
           Insert("account", Row("1", "'a'", "CAST(X'00D8' AS TEXT)")),
       "%ED%A0%80", 1},
      {"a view in another order",
       Table("id, name, guid").replace(13, 7, "base") + "CREATE INDEX by_guid ON base(guid);" +
           Insert("base", Row("1", "'a'", "'g'") + "," + Row("2", "'b'", "'g'")) +
           "CREATE VIEW account AS SELECT * FROM base ORDER BY id DESC;",
       "g", 2},
      {"a virtual table scanned in the order of its tree",
       "CREATE VIRTUAL TABLE account USING rtree(id, low, guid, +limitless, +first_time,"
       " +end_time, +tip_text, +tip_path, +tip_format, +coffee, +wechat);"
       "INSERT INTO account VALUES" + Row("100", "-1e9", "0") + "," + Row("2", "-1e9", "42") +
           "," + Row("1", "-1e9", "42") + ";",
       "42", 2},
      {"a table without rowid, scanned in the order of its key",
       "CREATE TABLE account(id, name, guid, " + std::string(kRest) +
           ", PRIMARY KEY(name)) WITHOUT ROWID;" + kIndex +
           Insert("account", Row("1", "'y'", "'g'") + "," + Row("2", "'x'", "'g'")),
       "g", 2},
      {"a column named rowid", Table("id, rowid, guid") + kIndex +
                                   Insert("account", Row("1", "9", "'g'") + "," +
                                                         Row("2", "1", "'g'")),
       "g", 1},
      {"a collation the service does not know",
       Table("id, name, guid COLLATE backwards") + kIndex +
           Insert("account", Row("1", "'a'", "'g'")),
       "g", 1},
      {"NOCASE", Table("id, name, guid COLLATE NOCASE") + kIndex +
                     Insert("account", Row("1", "'a'", "'G'") + "," + Row("2", "'b'", "'g'")),
       "g", 2},
      {"RTRIM", Table("id, name, guid COLLATE RTRIM") + kIndex +
                    Insert("account", Row("1", "'a'", "'g '") + "," + Row("2", "'b'", "'g'")),
       "g", 2},
      {"an index on another collation",
       Table("id, name, guid") + "CREATE INDEX by_guid ON account(guid COLLATE NOCASE);" +
           Insert("account", Row("1", "'a'", "'G'") + "," + Row("2", "'b'", "'g'")),
       "g", 2},
      {"a partial index", Table("id, name, guid") +
                              "CREATE INDEX by_guid ON account(guid) WHERE id > 1;" +
                              Insert("account", Row("1", "'a'", "'g'") + "," +
                                                    Row("2", "'b'", "'g'")),
       "g", 1},
      {"an expression index", Table("id, name, guid") +
                                  "CREATE INDEX by_guid ON account(lower(guid));" +
                                  Insert("account", Row("1", "'a'", "'G'") + "," +
                                                        Row("2", "'b'", "'g'")),
       "g", 2},
      {"a blob guid", Table("id, name, guid") + kIndex +
                          Insert("account", Row("1", "'a'", "X'67'")),
       "g", 1},
      {"an integer guid", Table("id, name, guid") + kIndex +
                              Insert("account", Row("1", "'a'", "42")),
       "42", 1},
      {"a real guid", Table("id, name, guid") + kIndex +
                          Insert("account", Row("1", "'a'", "1000000.0")),
       "1e+06", 1},
      {"a matching row that does not convert, ahead of one that does",
       Table("id, name, guid") + kIndex +
           Insert("account", Row("'1.5'", "'a'", "'g'") + "," + Row("2", "'b'", "'g'")),
       "g", 2},
      {"the same, without an index",
       Table("id, name, guid") +
           Insert("account", Row("'1.5'", "'a'", "'g'") + "," + Row("2", "'b'", "'g'")),
       "g", 2},
  };

  harness::TempDir dir;
  const std::string db = dir.path() + "/sqlite-test/data.db";
  std::filesystem::create_directory(dir.path() + "/sqlite-test");
  // The service needs a database to start on, so it first gets the plain table with no rows.
  ASSERT_EQ(MakeFile(db, Table("id, name, guid")), "");
  const StartedService started = StartOnFreePort(dir.path());
  ASSERT_EQ(started.error, "");

  // Numbers the scratch files so that each case writes a file of its own before renaming it over
  // data.db.
  int made = 0;
  for (const auto& c : cases) {
    // Each table replaces the last by a rename, as a deployment would.
    const std::string next = dir.path() + "/next" + std::to_string(made++) + ".db";
    ASSERT_EQ(MakeFile(next, c.sql), "") << c.trap << "\n" << c.sql;
    // rename within one directory replaces data.db in a single step. The service therefore sees
    // either the previous table or the new one, never a file that is still being written.
    ASSERT_EQ(::rename(next.c_str(), db.c_str()), 0);
    // Each case uses a new connection and a single GET, so a reply left over from a previous case
    // cannot be read here.
    const std::optional<HttpReply> reply = Exchange(
        started.port, "GET /id=" + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply.has_value()) << c.trap;
    // rfind with position 0 checks that the body starts with {"id":N,. The trailing comma keeps id
    // 1 from matching the filler row: "{\"id\":100," does not start with "{\"id\":1,".
    EXPECT_EQ(reply->body.rfind("{\"id\":" + std::to_string(c.id) + ",", 0), 0u)
        << c.trap << ": " << reply->body;
  }
  // Once every shape has been looked up, the service must still be running, so no table shape
  // crashed it along the way.
  EXPECT_EQ(started.process->StillRunning(), "");
}

}  // namespace
}  // namespace blackbox
