// Reading the header of a connection's database file directly, for facts
// that no API gives without running a statement: whether the file is in
// write-ahead-log mode, and its text encoding. These facts are written when
// the file is made or its journal mode switched, never by an ordinary
// write, so the file's own copy of the header tells them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>

namespace database {

// The big-endian number of `size` bytes (at most 4) at `offset` in the
// header of the main database file of `db`; nothing when the file is too
// short to have them (a new, empty file) or cannot be read.
std::optional<uint32_t> ReadHeaderNumber(sqlite3* db, int offset, int size);

}  // namespace database
