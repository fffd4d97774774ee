// Fault runs: clients that abuse the service. Throughout each run a checker
// looks up a known row and must get it exactly; afterwards the service's
// descriptors must come back to where they were.
//   - 200 connections against a hard limit of 64 descriptors (prlimit);
//   - 30 long lookups at once against the same limit;
//   - 100 idle connections under a soft limit of 64, which the service raises;
//   - clients that vanish mid-request and mid-reply, by close and by reset;
//   - clients that drip a request one byte per 50 ms while others are served;
//   - 300 connections opening at once;
//   - 250 connections that each send most of a long head and stop;
//   - 40 connections whose long paths are redirected and which never read;
//   - long paths sent to a service left little memory.
// No run asserts a time beyond the bounded waits of the helpers.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process_stats.h"
#include "testing/service_process.h"
#include "testing/test_db.h"
#include "testing/two_accounts.h"
#include "util/posix.h"

namespace blackbox {
using namespace harness;
namespace {

using namespace std::chrono_literals;

const std::string kLookup = "GET /id=abc HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kBigLookup = "GET /id=big HTTP/1.1\r\nHost: x\r\n\r\n";

// 100,000 rows after the fixture's two, then "slow": each lookup of it
// scans for tens of milliseconds, far longer than the blocking pool lets
// its threads be stuck before it starts more.
const std::string kSlowRowSql =
    "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 100002)"
    " INSERT INTO account SELECT i, 'Filler', 'filler', 1, 0, 0, 't', 'tip.txt', 'f', 0.5, 'w'"
    " FROM n;"
    "INSERT INTO account VALUES (100003, 'Slow', 'slow', 1, 0, 0, 't', 'tip.txt', 'f', 2.5, 'w')";
// A bounded wait for the long lookups' replies. The checker's lookup waits
// behind all of them on the few threads the limit leaves: under
// ThreadSanitizer, four copies of the test beside two busy loops on two cores
// took up to 32 s each, so only a hang should reach this.
constexpr std::chrono::milliseconds kLongLookupsLimit{90000};
const std::string kSlowLookup = "GET /id=slow HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kSlowRecord =
    R"({"id":100003,"name":"Slow","guid":"slow","enable":true,"tip_text":"t","tip_data":"aGkK",)"
    R"("tip_format":"f","coffee":2.5,"wechat":"w","remain_time":99999999999})";

// The crowds below are held open on both ends: this process and the service
// it starts, which inherits its limit on open files, each need more
// descriptors than a limit of 256 leaves (the service keeps a quarter of its
// limit back for lookups). Raises the soft limit to the hard one, as the
// service does; the text of what is missing when even that is too low.
std::string RoomForDescriptors(size_t needed) {
  util::RaiseOpenFileLimit();
  const size_t limit = util::OpenFileLimit();
  if (limit >= needed) return "";
  return "needs a limit of " + std::to_string(needed) + " open files; the hard limit is " +
         std::to_string(limit);
}

// A working directory with the database, a small tip and a 1 MB tip (its
// reply is about 1.4 MB, so a client can leave in the middle of it).
class AbuseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() + "/sqlite-test");
    ASSERT_EQ(harness::ExecSql(dir_.path() + "/sqlite-test/data.db", kTwoAccountsSql), "");
    ASSERT_TRUE(harness::WriteFile(dir_.path() + "/tip.txt", "hi\n"));
    ASSERT_TRUE(harness::WriteFile(dir_.path() + "/big.txt", std::string(1 << 20, 'b')));
  }

  // Starts the service, under prlimit when `nofile` is not empty.
  void Start(const std::string& nofile = "") {
    StartedService started;
    if (nofile.empty()) {
      started = StartOnFreePort(dir_.path());
    } else {
      if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "needs " << kPrlimit;
      started = StartOnFreePortWithDescriptorLimit(dir_.path(), nofile);
    }
    service_ = std::move(started.process);
    port_ = started.port;
    ASSERT_EQ(started.error, "");
    // The checker's connection stays open through the run, so it is part of
    // the starting count; so is whatever the first lookup opens for good.
    checker_ = std::make_unique<Connection>(port_);
    ASSERT_TRUE(checker_->ok());
    Check("before");
    // The connection WaitUntilServing made may still be closing.
    std::this_thread::sleep_for(50ms);
    descriptors_before_ = OpenDescriptors(service_->pid());
    ASSERT_GT(descriptors_before_, 0);
  }

  // One lookup on the checker's kept-alive connection: the exact record.
  void Check(const std::string& when, std::chrono::milliseconds limit = kWaitLimit) {
    ASSERT_TRUE(checker_->Send(kLookup)) << when;
    const std::optional<HttpReply> reply = checker_->ReadReply(false, limit);
    ASSERT_TRUE(reply.has_value()) << when << "; service log:\n" << LogTail();
    EXPECT_EQ(reply->status, 200) << when;
    EXPECT_EQ(reply->body, kAnnRecord) << when << "; the service's last log lines:\n"
                                       << LogTail();
  }

  std::string LogTail() const {
    const std::string log = service_->Stderr();
    return log.substr(log.size() > 800 ? log.size() - 800 : 0);
  }

  // One lookup on a new connection.
  void CheckFresh(const std::string& when) {
    const std::optional<HttpReply> reply = Exchange(port_, kLookup);
    ASSERT_TRUE(reply.has_value()) << when;
    EXPECT_EQ(reply->body, kAnnRecord) << when;
  }

  void ExpectDescriptorsBack() {
    EXPECT_LE(WaitForDescriptorsAtMost(service_->pid(), descriptors_before_), descriptors_before_);
    EXPECT_EQ(service_->StillRunning(), "");
  }

  // The service holds no more beyond `idle_kb` than the 64 MiB read budget
  // and `outside_budget_kb`.
  void ExpectWithinReadBudget(long idle_kb, long outside_budget_kb) {
#ifndef LOOKUPD_SANITIZED  // a sanitizer's allocator keeps freed memory on purpose
    constexpr long kBudgetKb = 64 * 1024;
    EXPECT_LT(ResidentKb(service_->pid()) - idle_kb, kBudgetKb + outside_budget_kb);
#else
    (void)idle_kb;
    (void)outside_budget_kb;
#endif
  }

  // Sends `request` on new connections until it gets `status`: each
  // session gives its share of the budget back as it ends, a moment after
  // its descriptor is closed. Returns the last reply.
  std::optional<HttpReply> ExchangeUntilStatus(const std::string& request, int status) {
    std::optional<HttpReply> reply;
    for (int attempt = 0; attempt < 50; ++attempt) {
      reply = Exchange(port_, request);
      if (reply && reply->status == status) break;
      std::this_thread::sleep_for(100ms);
    }
    return reply;
  }

  harness::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<Connection> checker_;
  int descriptors_before_ = 0;
};

// 200 connections, half of them with a lookup sent, against a hard limit of
// 64 descriptors. The checker must get the exact record every time, also
// while the crowd is there: before the service kept descriptors back for
// lookups (network/http_server.cpp), a lookup at the limit could not open
// the database (and answered the empty 200) or the tip file (and answered
// the tip "nofile"), and this run is what found it.
TEST_F(AbuseFaultTest, TwoHundredConnectionsUnderADescriptorLimitOf64) {
  ASSERT_NO_FATAL_FAILURE(Start("64:64"));
  if (IsSkipped()) return;
  std::vector<std::unique_ptr<Connection>> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(crowd.back()->ok()) << i;
    // Half of them ask for something; the rest stay idle.
    if (i % 2 == 0) {
      ASSERT_TRUE(crowd.back()->Send(kLookup));
    }
    // The last of these runs with all 200 connections open.
    if (i % 50 == 49) Check("with " + std::to_string(i + 1) + " connections");
  }

  crowd.clear();
  Check("after the crowd left");
  ExpectDescriptorsBack();
  CheckFresh("after the crowd left, on a new connection");
}

// 30 long lookups at once against a hard limit of 64 descriptors, with
// idle connections taking every descriptor that connections may. While
// every pool thread is stuck in a long lookup, the pool starts more, and
// each holds the database and then a tip file open: before the pool's
// threads were bounded by the descriptors kept back for lookups, sixteen of
// them ran out, and lookups answered "nofile" for the tip, or nothing. The
// checker's lookup waits behind the long ones, so it gets a longer limit.
TEST_F(AbuseFaultTest, LongLookupsUnderADescriptorLimitOf64AnswerExactly) {
  ASSERT_EQ(harness::ExecSql(dir_.path() + "/sqlite-test/data.db", kSlowRowSql), "");
  ASSERT_NO_FATAL_FAILURE(Start("64:64"));
  if (IsSkipped()) return;
  std::vector<std::unique_ptr<Connection>> crowd;
  for (int i = 0; i < 30; ++i) {
    crowd.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(crowd.back()->ok()) << i;
    ASSERT_TRUE(crowd.back()->Send(kSlowLookup)) << i;
  }
  // Accepted after the lookups' connections (the system queues them in
  // order), up to the limit on connections; the rest wait unaccepted.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  Check("while the long lookups run", kLongLookupsLimit);
  for (size_t i = 0; i < crowd.size(); ++i) {
    const std::optional<HttpReply> reply = crowd[i]->ReadReply(false, kLongLookupsLimit);
    ASSERT_TRUE(reply.has_value()) << i << "; service log:\n" << LogTail();
    EXPECT_EQ(reply->body, kSlowRecord) << i << "; the service's last log lines:\n" << LogTail();
  }

  crowd.clear();
  idle.clear();
  ExpectDescriptorsBack();
  CheckFresh("after the long lookups, on a new connection");
}

// Started with a soft limit of 64 open files below a hard one of 1024, the
// service raises its own soft limit to the hard one: 100 idle connections
// then leave room for a new one. At 64 it would take about 36 connections
// and leave the next one unaccepted.
TEST_F(AbuseFaultTest, ASoftDescriptorLimitIsRaisedToTheHardOne) {
  const std::string missing = RoomForDescriptors(1024);
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(Start("64:1024"));
  if (IsSkipped()) return;
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  CheckFresh("with 100 idle connections open");
  Check("with 100 idle connections open, on the kept connection");
}

TEST_F(AbuseFaultTest, ClientsThatVanishMidRequestAndMidReply) {
  // What each client sends before it goes.
  const std::string vanishing[] = {
      "GET /id=ab",                                // part of the request line
      "GET /id=abc HTTP/1.1\r\nHost: x\r\n",        // headers not finished
      "POST /id=abc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",  // part of a body
      kLookup,                                     // the whole request, gone before the reply
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int round = 0; round < 20; ++round) {
    const bool reset = round % 2 == 1;
    for (const std::string& sent : vanishing) {
      Connection c(port_);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Send(sent));
      c.Close(reset);
    }
    {
      // Mid-reply: a reply of about 1.4 MB, of which a little is read.
      Connection c(port_);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Send(kBigLookup + kBigLookup));
      std::this_thread::sleep_for(5ms);
      c.Close(reset);
    }
    Check("round " + std::to_string(round));
  }
  ExpectDescriptorsBack();
  CheckFresh("after the vanishing clients");
}

TEST_F(AbuseFaultTest, OneBytePerFiftyMsDripsWhileOthersAreServed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kDrippers = 4;
  std::atomic<int> served{0};
  std::vector<std::string> drip_bodies(kDrippers);
  std::vector<std::thread> drippers;
  for (int d = 0; d < kDrippers; ++d) {
    drippers.emplace_back([&, d] {
      Connection c(port_);
      if (!c.ok()) return;
      for (const char byte : kLookup) {
        if (!c.Send(std::string_view(&byte, 1))) return;
        std::this_thread::sleep_for(50ms);
      }
      const std::optional<HttpReply> reply = c.ReadReply();
      if (reply) drip_bodies[d] = reply->body;
    });
  }
  // While the drips go on (about 1.7 s), other clients are served.
  for (int i = 0; i < 15; ++i) {
    Check("during the drips, kept-alive " + std::to_string(i));
    CheckFresh("during the drips, new connection " + std::to_string(i));
    ++served;
    std::this_thread::sleep_for(50ms);
  }
  for (std::thread& dripper : drippers) dripper.join();
  for (int d = 0; d < kDrippers; ++d) EXPECT_EQ(drip_bodies[d], kAnnRecord) << "dripper " << d;
  EXPECT_EQ(served.load(), 15);
  ExpectDescriptorsBack();
}

TEST_F(AbuseFaultTest, ThreeHundredConnectionsAtOnce) {
  const std::string missing = RoomForDescriptors(512);
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(Start());
  // Opened and sent from several threads at once, then read back.
  constexpr int kThreads = 6;
  constexpr int kEach = 50;
  std::vector<std::vector<std::unique_ptr<Connection>>> groups(kThreads);
  std::vector<int> answered(kThreads, 0);
  std::vector<std::string> problems(kThreads);
  std::atomic<bool> go{false};
  // One deadline for every reply: with a sanitizer on a loaded machine the
  // 300 lookups can take longer than one read's usual limit, and a thread's
  // connections need not be answered in the order it opened them.
  std::chrono::steady_clock::time_point read_by;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        groups[t].push_back(std::make_unique<Connection>(port_));
        if (!groups[t].back()->ok() || !groups[t].back()->Send(kLookup)) {
          problems[t] += "connection " + std::to_string(i) + " failed; ";
        }
      }
      for (size_t i = 0; i < groups[t].size(); ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            read_by - std::chrono::steady_clock::now());
        const std::optional<HttpReply> reply = groups[t][i]->ReadReply(false, std::max(left, 1ms));
        if (!reply) {
          problems[t] += "connection " + std::to_string(i) + ": no reply; ";
        } else if (reply->body != kAnnRecord) {
          problems[t] += "connection " + std::to_string(i) + ": wrong body; ";
        } else {
          ++answered[t];
        }
      }
    });
  }
  read_by = std::chrono::steady_clock::now() + 60s;
  go = true;
  for (std::thread& thread : threads) thread.join();
  Check("with 300 connections open");
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(problems[t], "");
    total += answered[t];
  }
  EXPECT_EQ(total, kThreads * kEach);
  groups.clear();
  Check("after they closed");
  ExpectDescriptorsBack();
}

// A request head of about 900 KB with its end left out: `filler` headers
// after the request line, and no blank line.
std::string UnfinishedLongHead() {
  std::string head = "GET /id=abc HTTP/1.1\r\nHost: x\r\n";
  const std::string filler = "X-Fill: " + std::string(1014, 'f') + "\r\n";
  while (head.size() + filler.size() < 900 * 1024) head += filler;
  return head;
}

// 250 connections that each send most of a long head and stop. With no
// time-outs, each holds what it sent for as long as it stays: 250 of them
// held about 200 MB before the service bounded what long heads may borrow
// together (network/read_budget.h). Now the ones the budget has no room for
// are refused like a head over the limit and closed, the service stays
// within the budget, short requests are served exactly while the crowd
// holds it, and once the crowd has gone a long head is served again.
TEST_F(AbuseFaultTest, UnfinishedLongHeadsFromACrowdStayWithinTheReadBudget) {
  // A 900 KB head needs a 1 MiB buffer: 16 KiB of its own and the rest
  // borrowed, so 64 MiB has room for 65 of them.
  constexpr int kCrowd = 250;
  constexpr int kMostHeld = 65;
  const std::string missing = RoomForDescriptors(512);
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(Start());
  const long idle_kb = ResidentKb(service_->pid());
  const std::string head = UnfinishedLongHead();
  std::vector<std::unique_ptr<Connection>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(crowd.back()->ok()) << i;
    // A refused client may find the connection closed before all of it is
    // sent; what matters is the reply.
    crowd.back()->Send(head);
  }
  // The system takes the heads in at once, the service at its own pace: a
  // slow build can still have connections waiting to be accepted when the
  // first refusals come. So the refusals are counted as they arrive, until
  // every head the budget has no room for has been refused. A held head
  // gets no reply, since it never ends.
  std::vector<bool> replied(kCrowd, false);
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (refused < kCrowd - kMostHeld && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kCrowd; ++i) {
      if (replied[i]) continue;
      const std::optional<HttpReply> reply = crowd[i]->ReadReply(false, 1ms);
      if (!reply) continue;
      replied[i] = true;
      EXPECT_EQ(reply->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(reply->Header("Connection"), "close");
      ++refused;
    }
  }
  EXPECT_GE(refused, kCrowd - kMostHeld);
  // The clients keep every connection open; the service closes the ones it
  // refused.
  const int most = descriptors_before_ + kMostHeld;
  EXPECT_LE(WaitForDescriptorsAtMost(service_->pid(), most), most);

  Check("with the crowd holding long heads");
  CheckFresh("with the crowd holding long heads, on a new connection");
  ExpectWithinReadBudget(idle_kb, 24 * 1024);

  crowd.clear();
  ExpectDescriptorsBack();
  const std::optional<HttpReply> served = ExchangeUntilStatus(head + "\r\n", 200);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, kAnnRecord);
  Check("after the crowd left");
}

// Kept-alive clients, each served a long head or a long redirect that it
// read whole, and then idle. A head's loan is given back once its reply is
// written and a reply's once it is written, so such clients hold nothing of
// the read budget however long they stay: more of them than the budget
// could hold at once are each served, and a long head is still served
// after them.
TEST_F(AbuseFaultTest, KeptAliveClientsHoldNoReadBudgetAfterTheirLongRequests) {
  const std::string missing = RoomForDescriptors(512);
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string long_head = UnfinishedLongHead() + "\r\n";
  const std::string long_redirect =
      "GET /./" + std::string(900 * 1024, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    const std::string& request;
    int status;
    int clients;  // beyond what the budget holds: 65 heads, 12 redirects
  } cases[] = {
      {"long heads", long_head, 200, 80},
      {"long redirects", long_redirect, 301, 16},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Connection>> kept;
    for (int i = 0; i < c.clients; ++i) {
      kept.push_back(std::make_unique<Connection>(port_));
      ASSERT_TRUE(kept.back()->ok()) << i;
      ASSERT_TRUE(kept.back()->Send(c.request)) << i;
      // A sanitized build takes long to make a long redirect.
      const std::optional<HttpReply> reply = kept.back()->ReadReply(false, 60s);
      ASSERT_TRUE(reply.has_value()) << i;
      ASSERT_EQ(reply->status, c.status) << i << ": " << reply->status_line;
    }
    // Each of them is still open and answers on.
    for (size_t i = 0; i < kept.size(); ++i) {
      ASSERT_TRUE(kept[i]->Send(kLookup)) << i;
      const std::optional<HttpReply> reply = kept[i]->ReadReply();
      ASSERT_TRUE(reply.has_value()) << i;
      EXPECT_EQ(reply->body, kAnnRecord) << i;
    }
  }
  ExpectDescriptorsBack();
}

// A redirect repeats the path it cleans, escaped, in its Location and its
// body: a 900 KB path of "&" gets a reply of about 5.4 MB. Clients that
// each send such a request and never read held 7 MB apiece (40 of them
// 290 MB beyond idle) before those replies were counted in the read
// budget. Now no more of them are held at once than the budget has room
// for, the others are refused like a head over the limit, short requests
// are served exactly while the crowd holds the budget, and once the crowd
// has gone a long redirect is answered again.
TEST_F(AbuseFaultTest, LongRedirectsToClientsThatNeverReadStayWithinTheReadBudget) {
#ifndef LOOKUPD_SANITIZED
  constexpr int kCrowd = 40;
#else
  constexpr int kCrowd = 20;  // each redirect takes a sanitized build long to make
#endif
  const std::string path = "/" + std::string(900 * 1024, '&');
  const std::string request = "GET /." + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // The reply's Location and body, which the budget is charged for.
  constexpr size_t kEchoedBytes = 900 * 1024 * (1 + 5);
  constexpr int kMostHeld = (64 << 20) / (kEchoedBytes - 16 * 1024);
  static_assert(kMostHeld < kCrowd);
  ASSERT_NO_FATAL_FAILURE(Start());
  const long idle_kb = ResidentKb(service_->pid());
  std::vector<std::unique_ptr<Connection>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(crowd.back()->ok()) << i;
    crowd.back()->Send(request);  // a refused client may find the connection closed early
  }
  // Each reply begins within the system's buffers; peeking at it leaves it
  // there, so the client still reads nothing.
  const std::string kHeld = "HTTP/1.1 301 ";
  const std::string kRefused = "HTTP/1.1 431 ";
  int held = 0;
  int refused = 0;
  std::vector<bool> answered(kCrowd, false);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (held + refused < kCrowd && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kCrowd; ++i) {
      if (answered[i]) continue;
      const std::string begins = crowd[i]->Peek(kHeld.size());
      if (begins.size() < kHeld.size()) continue;
      answered[i] = true;
      if (begins == kHeld) ++held;
      if (begins == kRefused) ++refused;
      EXPECT_TRUE(begins == kHeld || begins == kRefused) << begins;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(held + refused, kCrowd);
  EXPECT_GE(held, 1);
  EXPECT_LE(held, kMostHeld);

  Check("with the crowd holding long redirects");
  CheckFresh("with the crowd holding long redirects, on a new connection");
  // Beside the budget, each held request keeps its path once more in the
  // parser.
  ExpectWithinReadBudget(idle_kb, 48 * 1024);

  crowd.clear();
  ExpectDescriptorsBack();
  const std::optional<HttpReply> served = ExchangeUntilStatus(request, 301);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 301);
  EXPECT_EQ(served->Header("Location"), path);
  Check("after the crowd left");
}

// A head of about 1 MiB whose path is half a million one-letter segments,
// sent to a service left a few MiB of address space beyond what it has
// mapped (the limit is set on the running process). Routing such a path
// once made a list of every segment, eight times the size of the head, and
// when the system refused that memory the process ended. Now a clean path
// of that kind is served with room for a few copies of the head. With less
// room, or as a redirect that repeats the path, the request ends its own
// connection wherever the memory runs out (reading the head, routing it,
// framing the reply), a line says so, and the service goes on.
TEST_F(AbuseFaultTest, LongPathsUnderALimitedAddressSpaceEndOnlyTheirConnection) {
#ifdef LOOKUPD_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime does not fit in a limited address space";
#endif
  std::string segments;
  while (segments.size() < (1 << 20) - 128) segments += "/a";
  const struct {
    long headroom_mib;
    std::string path;
    bool served;  // with an empty 200; otherwise the connection ends with no reply
  } cases[] = {
      {8, segments, true},
      {6, segments + "/.", false},  // its redirect repeats the path three times
      {1, segments, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("headroom " + std::to_string(c.headroom_mib) + " MiB, path ending \"" +
                 c.path.substr(c.path.size() - 4) + "\"");
    ASSERT_NO_FATAL_FAILURE(Start());
    const rlim_t mapped = static_cast<rlim_t>(StatusField(service_->pid(), "VmSize")) * 1024;
    const rlimit limit{mapped + (static_cast<rlim_t>(c.headroom_mib) << 20), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

    const std::optional<HttpReply> reply =
        Exchange(port_, "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.served) {
      ASSERT_TRUE(reply.has_value()) << LogTail();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "");
    } else {
      EXPECT_FALSE(reply.has_value()) << reply->status_line;
    }
    // The limit goes before the checker's lookup: within a MiB of headroom
    // even a short lookup fails whenever it needs a mapping of its own (a
    // starved pool adds a worker, and its first allocation a malloc arena).
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_AS, &unlimited, nullptr), 0)
        << std::strerror(errno);
    Check("after the long path");
    EXPECT_EQ(service_->StillRunning(), "");
    const std::string log = service_->Stderr();
    EXPECT_EQ(log.find(": std::bad_alloc\n") != std::string::npos, !c.served) << LogTail();
  }
}

}  // namespace
}  // namespace blackbox
