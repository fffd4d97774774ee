/*
 * Reads a big-endian number of one to four bytes straight from the main database file's header,
 * through SQLite's own file handle, without running a statement.
 */
#include "database/file_header.h"

namespace database {

std::optional<uint32_t> ReadHeaderNumber(sqlite3* db, int offset, int size) {
  sqlite3_file* file = nullptr;
  if (size < 1 || size > 4 ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::nullopt;
  }
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (file->pMethods->xRead(file, bytes, size, offset) != SQLITE_OK) return std::nullopt;
  uint32_t number = 0;
  // Most significant byte first: with size 2, bytes 0x02 0x02 give 0x0202.
  for (int i = 0; i < size; ++i) number = (number << 8) | bytes[i];
  return number;
}

}  // namespace database
