// Soak benchmark for the built lookupd binary: a mixed load for a number of
// minutes, with the service's resident memory, open descriptors and threads
// sampled every 10 s. Prints the series and a verdict: "flat" when the
// resident memory grew by less than 5 MB over the last half of the run.
//
// Usage: soak [MINUTES] [path/to/lookupd]   (default 10 minutes, and
// LOOKUPD_BINARY from the build). bench/soak builds and runs it.
//
// The load: 4 client threads on kept-alive connections (a new connection
// every 50 requests, and after any reply that closes), asking in a fixed
// rotation for row 1 and row 1,000 of a 1,000-row table, guids that are not
// there, paths that are not lookups (GET /, HEAD, a redirect, POST with a
// body, OPTIONS *) and a few malformed requests (a bad escape, a bad
// request line, a missing Host), which get a 400 and a closed connection.
// Every reply's status and body are checked.
//
// Exit status: 0 flat, 2 not flat or replies were wrong, 1 the run failed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_client.h"
#include "testing/process_stats.h"
#include "testing/service_process.h"
#include "testing/test_db.h"

namespace {

using namespace std::chrono_literals;
using harness::Clock;

constexpr int kRows = 1000;
constexpr int kClients = 4;
constexpr auto kSampleEvery = 10s;
constexpr double kFlatLimitMb = 5.0;

std::string Guid(int row) { return "soak-guid-" + std::to_string(row); }

// One request's expected answer.
struct Case {
  std::string request;
  int status;
  std::string body_prefix;  // the body must begin with this...
  bool empty_body;          // ...or be empty
  bool closes;              // the server closes after the reply
  bool head;
};

std::vector<Case> Rotation() {
  const auto get = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: soak\r\n\r\n";
  };
  const Case row1{get("/id=" + Guid(1)), 200, "{\"id\":1,", false, false, false};
  const Case row1000{get("/id=" + Guid(kRows)), 200, "{\"id\":1000,", false, false, false};
  const Case miss{get("/id=no-such-guid"), 200, "", true, false, false};
  std::vector<Case> cases;
  for (int i = 0; i < 4; ++i) cases.push_back(row1);
  for (int i = 0; i < 3; ++i) cases.push_back(row1000);
  cases.push_back(miss);
  cases.push_back(miss);
  cases.push_back({get("/"), 200, "", true, false, false});
  cases.push_back({"HEAD /id=" + Guid(1) + " HTTP/1.1\r\nHost: soak\r\n\r\n", 200, "", true, false, true});
  cases.push_back({get("/a/../id=x"), 301, "<a href=", false, false, false});
  cases.push_back({"POST /id=" + Guid(1) + " HTTP/1.1\r\nHost: soak\r\nContent-Length: 5\r\n\r\nhello",
                   200, "", true, false, false});
  cases.push_back({"OPTIONS * HTTP/1.1\r\nHost: soak\r\n\r\n", 200, "", true, false, false});
  for (int i = 0; i < 6; ++i) cases.push_back(row1);
  for (int i = 0; i < 4; ++i) cases.push_back(row1000);
  cases.push_back(miss);
  // A few malformed ones.
  cases.push_back({get("/%zz"), 400, "400 Bad Request", false, true, false});
  cases.push_back({"GET /id=x HTTP/1.1\r\n\r\n", 400, "400 Bad Request", false, true, false});
  cases.push_back({"BAD REQUEST LINE\r\n\r\n", 400, "400 Bad Request", false, true, false});
  return cases;
}

struct Counters {
  std::atomic<long> requests{0};
  std::atomic<long> wrong{0};
  std::atomic<long> broken{0};
};

void Client(uint16_t port, int offset, const std::atomic<bool>& stop, Counters& counters) {
  const std::vector<Case> cases = Rotation();
  size_t next = static_cast<size_t>(offset) * 7;
  std::optional<harness::Connection> connection;
  int on_connection = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (!connection) {
      connection.emplace(port);
      on_connection = 0;
      if (!connection->ok()) {
        connection.reset();
        ++counters.broken;
        std::this_thread::sleep_for(10ms);
        continue;
      }
    }
    const Case& c = cases[next++ % cases.size()];
    std::optional<harness::HttpReply> reply;
    if (connection->Send(c.request)) reply = connection->ReadReply(c.head, 10s);
    ++counters.requests;
    bool closes = false;
    if (!reply) {
      ++counters.broken;
    } else {
      closes = reply->Header("Connection") == "close";
      if (reply->status != c.status ||
          (c.empty_body ? !reply->body.empty() : reply->body.rfind(c.body_prefix, 0) != 0)) {
        ++counters.wrong;
        if (counters.wrong <= 3) {
          std::fprintf(stderr, "wrong reply %d %s to %s", reply->status,
                       reply->body.substr(0, 80).c_str(), c.request.c_str());
        }
      }
    }
    if (!reply || closes || c.closes || ++on_connection >= 50) connection.reset();
  }
}

struct Sample {
  double seconds;
  long rss_kb;
  int fds;
  long threads;
  long requests;
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::string binary = LOOKUPD_BINARY;
  if (argc > 2) binary = argv[2];
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: soak [MINUTES] [path/to/lookupd]\n");
    return 1;
  }
  binary = std::filesystem::absolute(binary).string();

  harness::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/sqlite-test");
  std::string sql = std::string(harness::kAccountTableSql) + ";BEGIN;";
  for (int row = 1; row <= kRows; ++row) {
    sql += "INSERT INTO account VALUES(" + std::to_string(row) + ",'name " + std::to_string(row) +
           "','" + Guid(row) + "',1,0,0,'tip text','tip.txt','text',2.5,'wx');";
  }
  sql += "COMMIT;";
  if (const std::string error = harness::ExecSql(dir.path() + "/sqlite-test/data.db", sql);
      !error.empty()) {
    std::fprintf(stderr, "cannot make the database: %s\n", error.c_str());
    return 1;
  }
  harness::WriteFile(dir.path() + "/tip.txt", "a small tip file\n");

  // The log goes to /dev/null: over a long run it would only fill the disk.
  const uint16_t port = harness::FreePort();
  harness::ServiceProcess service(dir.path(), harness::PortArguments(port), binary, binary,
                                  harness::Log::kDiscard);
  if (const std::string error = service.WaitUntilServing(port); !error.empty()) {
    std::fprintf(stderr, "%s did not serve on port %d: %s\n", binary.c_str(), port,
                 error.c_str());
    return 1;
  }
  const pid_t pid = service.pid();

  std::printf("soak: %s, %.1f min, %d clients, samples every %lld s\n", binary.c_str(), minutes,
              kClients, static_cast<long long>(kSampleEvery.count()));
  std::printf("%8s %10s %6s %8s %12s %10s\n", "time_s", "rss_kb", "fds", "threads", "requests",
              "req/s");
  std::fflush(stdout);

  Counters counters;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(Client, port, i, std::cref(stop), std::ref(counters));
  }

  std::vector<Sample> samples;
  const Clock::time_point start = Clock::now();
  const auto duration = std::chrono::duration<double>(minutes * 60);
  const auto sample = [&] {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long requests = counters.requests.load();
    const double rate = samples.empty() ? 0
                                        : (requests - samples.back().requests) /
                                              std::max(1e-9, seconds - samples.back().seconds);
    samples.push_back({seconds, harness::ResidentKb(pid), harness::OpenDescriptors(pid),
                       harness::Threads(pid), requests});
    const Sample& s = samples.back();
    std::printf("%8.0f %10ld %6d %8ld %12ld %10.0f\n", s.seconds, s.rss_kb, s.fds, s.threads,
                s.requests, rate);
    std::fflush(stdout);
  };
  sample();
  bool alive = true;
  for (int n = 1;; ++n) {
    const Clock::time_point due =
        start + std::chrono::duration_cast<Clock::duration>(std::min<std::chrono::duration<double>>(
                    n * std::chrono::duration<double>(kSampleEvery), duration));
    while (Clock::now() < due && alive) {
      std::this_thread::sleep_for(100ms);
      alive = service.running();
    }
    if (!alive) break;
    sample();
    if (Clock::now() - start >= duration) break;
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  if (!alive) {
    std::printf("verdict: FAILED, the service ended during the run\n");
    return 1;
  }
  service.Stop();

  // Growth over the last half: the last sample against the first sample at
  // or after the middle of the run.
  const double middle = samples.back().seconds / 2;
  const Sample* half = &samples.back();
  for (const Sample& s : samples) {
    if (s.seconds >= middle) {
      half = &s;
      break;
    }
  }
  const double growth_mb = (samples.back().rss_kb - half->rss_kb) / 1024.0;
  const bool flat = growth_mb < kFlatLimitMb;
  std::printf("requests %ld, wrong replies %ld, broken exchanges %ld\n", counters.requests.load(),
              counters.wrong.load(), counters.broken.load());
  std::printf("last half (from %.0f s): rss %+.2f MB, fds %+d, threads %+ld\n", half->seconds,
              growth_mb, samples.back().fds - half->fds, samples.back().threads - half->threads);
  std::printf("verdict: %s (resident memory growth over the last half %s %.0f MB)\n",
              flat ? "flat" : "NOT flat", flat ? "<" : ">=", kFlatLimitMb);
  return flat && counters.wrong == 0 && counters.broken == 0 ? 0 : 2;
}
