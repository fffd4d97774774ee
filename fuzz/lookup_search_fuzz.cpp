// Fuzz target: the input chooses an account table (its kind, encoding,
// column names, types and collations, indexes and rows, as
// testing/random_accounts.h makes them); every guid worth asking for is then
// looked up by the walk alone and with the candidates SQLite finds, and
// both must give the same reply bytes and the same log lines.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "database/dataprocess.h"
#include "fuzz/fuzz_support.h"
#include "testing/random_accounts.h"
#include "util/log.h"

namespace {

// A working directory of the target's own, with the database directory
// and a tip file, and the log going to a file there.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/lookup-search-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern) != nullptr, std::string("mkdtemp"));
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("sqlite-test");
    std::ofstream("tip.txt") << "tip";
    log_fd_ = ::open("log.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    FUZZ_CHECK(log_fd_ >= 0, std::string("open log.txt"));
    util::SetLogOutputForTesting(log_fd_);
  }

  ~Scratch() {
    util::SetLogOutputForTesting(2);
    ::close(log_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The log's lines since the last call, without their timestamps.
  std::string TakeLog() {
    std::ifstream file("log.txt", std::ios::binary);
    file.seekg(taken_);
    std::stringstream text;
    text << file.rdbuf();
    const std::string lines = text.str();
    taken_ += static_cast<std::streamoff>(lines.size());
    std::string messages;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) messages += line.substr(20) + "\n";
    return messages;
  }

 private:
  std::string dir_;
  int log_fd_ = -1;
  std::streamoff taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  harness::ByteChoices choices(data, size);
  const harness::RandomAccounts table =
      harness::MakeRandomAccounts(choices, database::kDatabasePath);
  if (!table.error.empty()) return 0;  // a table SQLite refuses: nothing to compare
  scratch.TakeLog();
  for (const std::string& guid : table.requests) {
    const std::string walked = database::AccessSQLite(guid, database::RowSearch::kWalk);
    const std::string walk_log = scratch.TakeLog();
    const std::string searched = database::AccessSQLite(guid, database::RowSearch::kCandidatesFirst);
    const std::string search_log = scratch.TakeLog();
    const std::string detail = "guid " + fuzz::Printable(guid) + " in\n" + table.sql;
    FUZZ_CHECK(searched == walked, detail + "\nwalk: " + fuzz::Printable(walked) +
                                       "\nsearch: " + fuzz::Printable(searched));
    FUZZ_CHECK(search_log == walk_log,
               detail + "\nwalk log: " + walk_log + "search log: " + search_log);
  }
  return 0;
}
