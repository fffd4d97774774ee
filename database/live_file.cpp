#include "database/live_file.h"

#include <thread>

#include "database/file_header.h"

namespace database {
namespace {

using std::chrono::microseconds;

// Waits grow from 50 µs, so that a lock held for a moment costs a moment,
// and stop growing at 2 ms, so that one held for longer is seen soon after
// it goes.
constexpr microseconds kFirstDelay{50};
constexpr microseconds kLongestDelay{2000};

constexpr microseconds delayBefore(int attempt) {
  microseconds delay = kFirstDelay;
  for (int i = 0; i < attempt && delay < kLongestDelay; ++i) delay *= 2;
  return delay < kLongestDelay ? delay : kLongestDelay;
}

// How many waits fit in kHousekeepingWait.
constexpr int countAttempts() {
  microseconds total{0};
  int attempts = 0;
  while (total + delayBefore(attempts) <= kHousekeepingWait) total += delayBefore(attempts++);
  return attempts;
}
constexpr int kAttempts = countAttempts();

// SQLite's busy handler: returning 0 fails the statement with the busy
// error it met, returning 1 tries again.
int waitOnHousekeeping(void* context, int attempt) {
  sqlite3* db = static_cast<sqlite3*>(context);
  if (attempt >= kAttempts || !InWriteAheadLogMode(db)) return 0;
  std::this_thread::sleep_for(delayBefore(attempt));
  return 1;
}

}  // namespace

bool InWriteAheadLogMode(sqlite3* db) {
  // Bytes 18 and 19 of the header, the file format's write and read
  // versions, are 2 in WAL mode and 1 with a rollback journal.
  constexpr int kVersionsOffset = 18;
  return ReadHeaderNumber(db, kVersionsOffset, 2) == 0x0202u;
}

void ShareLiveFile(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_handler(db, waitOnHousekeeping, db);
}

}  // namespace database
