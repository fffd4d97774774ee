// Tip paths that name something other than a regular file: the lookup
// answers at once with "nofile" instead of blocking on a FIFO or reading a
// device forever, and the service stays responsive with flat memory. A
// regular file, also through a symlink and also a large one, is still read
// whole; one too large to hold in memory is a file that cannot be read.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process_stats.h"
#include "testing/service_process.h"
#include "testing/test_db.h"

namespace blackbox {
using namespace harness;
namespace {

constexpr size_t kBigTipBytes = size_t{16} << 20;
constexpr long kMiB = 1024;  // VmRSS is in kB

std::string Record(int id, const std::string& guid, const std::string& tip_base64) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":"n","guid":")" + guid +
         R"(","enable":true,"tip_text":"t","tip_data":")" + tip_base64 +
         R"(","tip_format":"f","coffee":0,"wechat":"w","remain_time":99999999999})";
}

// "abc" repeated, then "a": its base64 is "YWJj" repeated, then "YQ==".
std::string BigTip() {
  std::string bytes;
  bytes.reserve(kBigTipBytes);
  while (bytes.size() + 3 <= kBigTipBytes) bytes += "abc";
  bytes += "a";
  return bytes;
}

std::string BigTipBase64() {
  std::string text;
  for (size_t i = 0; i < kBigTipBytes / 3; ++i) text += "YWJj";
  return text + "YQ==";
}

class TipFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& dir = dir_.path();
    std::filesystem::create_directory(dir + "/sqlite-test");
    ASSERT_TRUE(harness::WriteFile(dir + "/tip.txt", "hi\n"));
    ASSERT_TRUE(harness::WriteFile(dir + "/big.bin", BigTip()));
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir + "/zero-link");
    std::filesystem::create_symlink("tip.txt", dir + "/tip-link");
    ASSERT_TRUE(harness::WriteFile(dir + "/huge.bin", ""));
    huge_made_ = ::truncate((dir + "/huge.bin").c_str(), off_t{1} << 40) == 0;
    // tip_path values by guid; "nul" holds the 12 bytes "tip.txt\0junk".
    std::string sql = std::string(harness::kAccountTableSql) + ";INSERT INTO account VALUES";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain", "'tip.txt'"},
        {"nul", "CAST(x'7469702e747874006a756e6b' AS TEXT)"},
        {"fifo", "'pipe'"},
        {"zero", "'/dev/zero'"},
        {"urandom", "'/dev/urandom'"},
        {"zero-link", "'zero-link'"},
        {"tip-link", "'tip-link'"},
        {"big", "'big.bin'"},
        {"huge", "'huge.bin'"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) sql += ",";
      sql.append("(").append(std::to_string(i + 1)).append(",'n','").append(rows[i].first);
      sql.append("',1,0,0,'t',").append(rows[i].second).append(",'f',0,'w')");
    }
    ASSERT_EQ(harness::ExecSql(dir + "/sqlite-test/data.db", sql), "");
    StartedService started = StartOnFreePort(dir);
    service_ = std::move(started.process);
    port_ = started.port;
    ASSERT_EQ(started.error, "");
  }

  // `limit`: a large reply takes a while on an instrumented build.
  std::optional<HttpReply> Lookup(const std::string& guid,
                                  std::chrono::milliseconds limit = kWaitLimit) {
    Connection connection(port_);
    if (!connection.ok() || !connection.Send("GET /id=" + guid + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
      return std::nullopt;
    }
    return connection.ReadReply(false, limit);
  }

  harness::TempDir dir_;
  bool huge_made_ = false;  // huge.bin is a sparse file of 1 TiB
  uint16_t port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(TipFileTest, OnlyRegularFilesAreReadAndNothingBlocks) {
  const std::optional<HttpReply> warm = Lookup("plain");
  ASSERT_TRUE(warm.has_value());
  ASSERT_EQ(warm->body, Record(1, "plain", "aGkK"));
  const long idle_kb = ResidentKb(service_->pid());
  ASSERT_GT(idle_kb, 0);

  struct Case {
    int id;
    std::string guid;
    std::string logged_path;  // empty: the file is read
  };
  const std::vector<Case> cases = {
      {2, "nul", std::string("tip.txt\0junk", 12)},
      {3, "fifo", "pipe"},
      {4, "zero", "/dev/zero"},
      {5, "urandom", "/dev/urandom"},
      {6, "zero-link", "zero-link"},
      {7, "tip-link", ""},
  };
  // Twice over: a request that blocked or leaked would show on the second.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.guid);
      const size_t mark = service_->LogMessages().size();
      const std::optional<HttpReply> reply = Lookup(c.guid);
      ASSERT_TRUE(reply.has_value()) << "no answer";
      const std::string tip = c.logged_path.empty() ? "aGkK" : "bm9maWxl";
      EXPECT_EQ(reply->body, Record(c.id, c.guid, tip));
      std::vector<std::string> log = {c.guid + " 查询数据"};
      if (!c.logged_path.empty()) log.push_back(c.logged_path + " no file");
      EXPECT_EQ(service_->LogMessagesSince(mark), log);
    }
  }
  // A device read even for a moment would have grown the process by far
  // more than this.
  EXPECT_LT(ResidentKb(service_->pid()) - idle_kb, 16 * kMiB);
  EXPECT_EQ(service_->StillRunning(), "");
}

TEST_F(TipFileTest, LargeRegularFileIsReadWholeAndItsMemoryReturns) {
  const std::optional<HttpReply> warm = Lookup("plain");
  ASSERT_TRUE(warm.has_value());
  const long idle_kb = ResidentKb(service_->pid());

  for (int round = 0; round < 2; ++round) {
    const std::optional<HttpReply> reply = Lookup("big", std::chrono::minutes(5));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->body == Record(8, "big", BigTipBase64())) << reply->body.size();
  }
#ifdef LOOKUPD_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
  // The buffers of one large reply are given back once it is sent; allow
  // a little for the allocator's own bookkeeping.
  long grown_kb = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    grown_kb = ResidentKb(service_->pid()) - idle_kb;
    if (grown_kb < 8 * kMiB) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(grown_kb, 8 * kMiB);
  const std::optional<HttpReply> after = Lookup("plain");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, Record(1, "plain", "aGkK"));
}

// Room for the whole file is asked for at once, and the system refuses
// 1 TiB: the lookup goes on with "nofile", as for any file it cannot read,
// rather than failing as a whole.
TEST_F(TipFileTest, FileTooLargeToHoldInMemoryIsOneThatCannotBeRead) {
#ifdef LOOKUPD_SANITIZED
  GTEST_SKIP() << "a sanitizer's operator new ends the process where it would throw";
#endif
  if (!huge_made_) GTEST_SKIP() << "this file system holds no sparse file of 1 TiB";
  std::string overcommit;
  std::ifstream("/proc/sys/vm/overcommit_memory") >> overcommit;
  if (overcommit == "1") GTEST_SKIP() << "this system grants any allocation, and the read would fill it";

  for (int round = 0; round < 2; ++round) {
    const size_t mark = service_->LogMessages().size();
    const std::optional<HttpReply> reply = Lookup("huge");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, Record(9, "huge", "bm9maWxl"));
    EXPECT_EQ(service_->LogMessagesSince(mark),
              (std::vector<std::string>{"huge 查询数据", "huge.bin no file"}));
  }
  EXPECT_EQ(service_->StillRunning(), "");
}

}  // namespace
}  // namespace blackbox
