// Reading a whole file: only a regular file (symlinks followed) is read, and
// every other path fails at once with the reason in the documented form.

#include "util/posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/test_db.h"

namespace util {
namespace {

TEST(ReadWholeFileTest, RegularFilesAreReadAndEverythingElseFailsWithItsReason) {
  harness::TempDir dir;
  const std::string& d = dir.path();
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(harness::WriteFile(d + "/file", bytes));
  ASSERT_TRUE(harness::WriteFile(d + "/empty", ""));
  std::filesystem::create_symlink("file", d + "/link");
  std::filesystem::create_symlink("nowhere", d + "/dangling");
  std::filesystem::create_directory(d + "/dir");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);

  const struct {
    std::string path;
    std::string bytes;
    std::string error;
  } cases[] = {
      {d + "/file", bytes, ""},
      {d + "/empty", "", ""},
      {d + "/link", bytes, ""},
      {d + "/missing", "", "open " + d + "/missing: no such file or directory"},
      {d + "/dangling", "", "open " + d + "/dangling: no such file or directory"},
      {d + "/file/x", "", "open " + d + "/file/x: not a directory"},
      {d + "/dir", "", "open " + d + "/dir: not a regular file"},
      {d + "/fifo", "", "open " + d + "/fifo: not a regular file"},  // must not block
      {"/dev/zero", "", "open /dev/zero: not a regular file"},
      // The system would read "file" for this path; it names no file.
      {d + std::string("/file\0x", 7), "",
       "open " + d + std::string("/file\0x", 7) + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    const FileContent got = ReadWholeFile(c.path);
    EXPECT_EQ(got.bytes, c.bytes) << c.path;
    EXPECT_EQ(got.error, c.error) << c.path;
  }
}

}  // namespace
}  // namespace util
