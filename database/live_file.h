// How a lookup's connection shares the database file with the programs that
// write it while it is served.
//
// In a write-ahead-log (WAL) file, readers and the writer never block each
// other, but the log's housekeeping takes brief exclusive locks: by default
// the last connection to close checkpoints the log, and the first to open
// after all have closed rebuilds the log's shared index from the log
// (recovery). Every lookup opens and closes a connection of its own, so
// lookups would keep meeting each other's housekeeping and fail with
// "database is locked" on a file that nobody writes. So a lookup's
// connection never checkpoints when it closes (keeping the log short is the
// writer's job), and when it meets a lock on a WAL file it waits a little
// for it, retrying for at most kHousekeepingWait.
//
// In a file with a rollback journal, a lock is a writer's: the lookup fails
// at once, with the same "database is locked" error as ever.
#pragma once

#include <sqlite3.h>

#include <chrono>

namespace database {

// The longest a lookup waits, in all, for locks on a WAL file. Recovery of
// a log of tens of megabytes takes tens of milliseconds.
inline constexpr std::chrono::milliseconds kHousekeepingWait{1000};

// Sets up a freshly opened lookup connection as described above. Costs
// nothing more per lookup until a lock is met.
void ShareLiveFile(sqlite3* db);

// Whether the main database file of `db` is in WAL mode, by its header;
// false when it cannot be read (a new, empty file, say).
bool InWriteAheadLogMode(sqlite3* db);

}  // namespace database
