// Cost of one account lookup (database::AccessSQLite) against the cost of
// the same SQLite work written as a plain loop (the "floor"), for tables of
// 1, 1000 and 100000 rows with the wanted guid in the last row.
//
// The binary runs, in order:
//   1. the Google Benchmark cases BM_Floor/N and BM_AccessSQLite/N, plus a
//      two-thread run of both at N = 1;
//   2. its own interleaved comparison (floor run, lookup run, floor run, ...)
//      and a table of ns/op and AccessSQLite/floor ratios;
//   3. a count of heap allocations per call at each N (operator new, and
//      with --lookup_count_sqlite_allocs also SQLite's own allocator).
// See bench/README.md for the flags and how to read the output.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/lookup_floor.h"
#include "database/dataprocess.h"
#include "testing/test_db.h"
#include "util/log.h"

// ---------------------------------------------------------------------------
// Allocation counting. Counting is off (one relaxed load per allocation)
// except while CountAllocations() runs, which is single-threaded.

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_new_calls{0};
std::atomic<uint64_t> g_sqlite_alloc_calls{0};

void* CountedMalloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_new_calls.fetch_add(1, std::memory_order_relaxed);
  }
  return std::malloc(size == 0 ? 1 : size);
}

// Kept out of line so that the compiler does not pair an inlined
// operator new with std::free and warn about a mismatch.
[[gnu::noinline]] void CountedFree(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
  void* p = CountedMalloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = CountedMalloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedMalloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedMalloc(size);
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace {

// SQLite's allocator wrapped with a counter; installed only on request,
// before the library is initialised.
sqlite3_mem_methods g_default_sqlite_mem;

void* CountingSqliteMalloc(int size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_sqlite_alloc_calls.fetch_add(1, std::memory_order_relaxed);
  }
  return g_default_sqlite_mem.xMalloc(size);
}

void* CountingSqliteRealloc(void* p, int size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_sqlite_alloc_calls.fetch_add(1, std::memory_order_relaxed);
  }
  return g_default_sqlite_mem.xRealloc(p, size);
}

bool InstallSqliteAllocCounter() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_default_sqlite_mem) != SQLITE_OK) return false;
  sqlite3_mem_methods counting = g_default_sqlite_mem;
  counting.xMalloc = CountingSqliteMalloc;
  counting.xRealloc = CountingSqliteRealloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK;
}

// ---------------------------------------------------------------------------
// Fixtures: one directory per table size, each holding sqlite-test/data.db
// and the tip file of the last row.

constexpr int kSizes[] = {1, 1000, 100000};
constexpr const char* kTipBytes =
    "Thirty days left on this account. Renew at the front desk, thanks!\n";

struct Fixture {
  int rows = 0;
  std::unique_ptr<harness::TempDir> dir;
  std::string guid;  // the guid of the last row
};

std::vector<Fixture> g_fixtures;

const Fixture* FixtureFor(int64_t rows) {
  for (const Fixture& f : g_fixtures) {
    if (f.rows == rows) return &f;
  }
  return nullptr;
}

bool EnterFixture(const Fixture& f) { return ::chdir(f.dir->path().c_str()) == 0; }

// Runs a query that yields one row and returns its columns as text.
std::vector<std::string> QueryOneRow(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return values;
}

// Builds the table of `rows` rows in one statement: distinct guid-shaped
// texts (the row number is in the last group), realistic other columns.
// Returns an error text, or empty text on success.
std::string BuildFixture(int rows, Fixture* out) {
  out->rows = rows;
  out->dir = std::make_unique<harness::TempDir>();
  const std::string base = out->dir->path();
  std::error_code ec;
  std::filesystem::create_directories(base + "/sqlite-test/tips", ec);
  if (ec) return "mkdir: " + ec.message();
  const std::string db_path = base + "/sqlite-test/data.db";

  const std::string sql =
      std::string(harness::kAccountTableSql) +
      ";\n"
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
      std::to_string(rows) +
      ")\n"
      "INSERT INTO account SELECT i, printf('User %d', i),"
      " printf('%08x-0b7d-4e51-9a3c-%012x', (i * 2654435761) % 4294967296, i),"
      " 0, 1700000000, 4102444800, 'Thirty days left',"
      " printf('sqlite-test/tips/tip-%d.txt', i), 'text', 2.5, printf('wx-%d', i)"
      " FROM seq ORDER BY i;";
  std::string error = harness::ExecSql(db_path, sql);
  if (!error.empty()) return "build: " + error;

  const auto counts = QueryOneRow(
      db_path, "SELECT count(*), count(DISTINCT guid), max(rowid) FROM account");
  const std::string n = std::to_string(rows);
  if (counts.size() != 3 || counts[0] != n || counts[1] != n) return "bad row count";
  const auto last = QueryOneRow(
      db_path, "SELECT guid, tip_path, rowid FROM account ORDER BY rowid DESC LIMIT 1");
  if (last.size() != 3 || last[2] != counts[2]) return "cannot read the last row";
  out->guid = last[0];
  if (!harness::WriteFile(base + "/" + last[1], kTipBytes)) return "cannot write tip file";
  return {};
}

// ---------------------------------------------------------------------------
// The floor (lookup_floor.h) without its log line: its rows and tip into
// buffers made and freed per call, as a server's would be.

static_assert(kOpenFlags == database::kOpenFlags, "the floor opens the file as the service does");

// The tip file's bytes when the floor finds `guid`; nothing otherwise.
std::optional<std::string> FloorLookup(const std::string& guid) {
  SetFloorGuid(guid.c_str());
  Buffer texts = {}, tip = {};
  std::optional<std::string> found;
  if (Lookup(-1, &texts, &tip)) found.emplace(tip.data, tip.size);
  std::free(texts.data);
  std::free(tip.data);
  return found;
}

void RunFloorOnce(const std::string& guid) {
  std::optional<std::string> tip = FloorLookup(guid);
  benchmark::DoNotOptimize(tip);
}

void RunLookupOnce(const std::string& guid) {
  std::string reply = database::AccessSQLite(guid);
  benchmark::DoNotOptimize(reply.data());
}

// ---------------------------------------------------------------------------
// Google Benchmark cases. Thread 0 enters the fixture's directory before
// the timed loop; the other thread waits at the loop's start barrier.

template <void (*Once)(const std::string&)>
void RunCase(benchmark::State& state) {
  const Fixture* f = FixtureFor(state.range(0));
  if (f == nullptr) {
    state.SkipWithError("no fixture for this size");
    return;
  }
  if (state.thread_index() == 0 && !EnterFixture(*f)) {
    state.SkipWithError("cannot enter the fixture directory");
  }
  for (auto _ : state) Once(f->guid);
  state.SetItemsProcessed(state.iterations());
}

void BM_Floor(benchmark::State& state) { RunCase<RunFloorOnce>(state); }
void BM_AccessSQLite(benchmark::State& state) { RunCase<RunLookupOnce>(state); }

// Registered alternately so that the two sides of each pair run close in time.
BENCHMARK(BM_Floor)->Arg(1)->UseRealTime();
BENCHMARK(BM_AccessSQLite)->Arg(1)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(1000)->UseRealTime();
BENCHMARK(BM_AccessSQLite)->Arg(1000)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(100000)->UseRealTime();
BENCHMARK(BM_AccessSQLite)->Arg(100000)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_AccessSQLite)->Arg(1)->Threads(2)->UseRealTime();

// Console output as usual; the real and CPU ns/op of each case kept by
// name. With --benchmark_repetitions the median replaces the single runs.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real_ns = 0;
    double cpu_ns = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const double iterations = static_cast<double>(run.iterations);
        ns_per_op[run.run_name.str()] = {run.real_accumulated_time * 1e9 / iterations,
                                         run.cpu_accumulated_time * 1e9 / iterations};
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                 run.aggregate_unit == benchmark::kTime) {
        // Aggregates carry per-iteration times in the run's time unit.
        const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        ns_per_op[run.run_name.str()] = {run.GetAdjustedRealTime() * to_ns,
                                         run.GetAdjustedCPUTime() * to_ns};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Times> ns_per_op;
};

// ---------------------------------------------------------------------------
// Interleaved comparison: per size, `rounds` pairs of runs of K calls each,
// the order inside a pair alternating. Each run is timed by the wall clock
// and by the thread's CPU clock (the latter does not count time spent
// waiting for a core while other processes run). Bounded by rounds, by K
// and by a deadline for the whole comparison.

struct Options {
  int rounds = 41;
  int run_ms = 30;
  int deadline_s = 300;
  bool count_sqlite_allocs = false;
};

using Clock = std::chrono::steady_clock;

double ThreadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct RunTime {
  double real_ns;  // per call
  double cpu_ns;   // per call
};

template <class F>
RunTime TimeCalls(F&& call, int k) {
  const double cpu_start = ThreadCpuNs();
  const auto start = Clock::now();
  for (int i = 0; i < k; ++i) call();
  const auto real = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  const double cpu = ThreadCpuNs() - cpu_start;
  return {real / k, cpu / k};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void CompareInterleaved(const Options& options,
                        const std::map<std::string, KeepingReporter::Times>& gbench) {
  constexpr double kGoal = 1.15;
  const auto deadline = Clock::now() + std::chrono::seconds(options.deadline_s);
  std::printf(
      "\nInterleaved comparison: per N, up to %d rounds; a round is one floor run and one"
      " AccessSQLite run\nof K calls each (~%d ms per run), the order alternating between"
      " rounds.\n",
      options.rounds, options.run_ms);
  std::printf("%8s %5s %6s %6s %13s %13s %10s %10s %11s %9s  %s\n", "N", "clock", "K", "rounds",
              "floor ns/op", "lookup ns/op", "ratio(min)", "ratio(med)", "spread", "gb ratio",
              "ratio(med) <= 1.15?");
  for (const Fixture& f : g_fixtures) {
    if (!EnterFixture(f)) {
      std::printf("%8d cannot enter the fixture directory\n", f.rows);
      continue;
    }
    const std::string& guid = f.guid;
    auto floor = [&] { RunFloorOnce(guid); };
    auto lookup = [&] { RunLookupOnce(guid); };
    // Warm up both, then size K from the slower single call.
    for (int i = 0; i < 3; ++i) {
      floor();
      lookup();
    }
    const double one = std::max(TimeCalls(floor, 1).real_ns, TimeCalls(lookup, 1).real_ns);
    const int k = static_cast<int>(
        std::clamp(options.run_ms * 1e6 / std::max(one, 1.0), 1.0, 100000.0));

    // [0] wall clock, [1] thread CPU clock.
    std::vector<double> floor_ns[2], lookup_ns[2], ratios[2];
    for (int round = 0; round < options.rounds && Clock::now() < deadline; ++round) {
      RunTime a, b;
      if (round % 2 == 0) {
        a = TimeCalls(floor, k);
        b = TimeCalls(lookup, k);
      } else {
        b = TimeCalls(lookup, k);
        a = TimeCalls(floor, k);
      }
      floor_ns[0].push_back(a.real_ns);
      lookup_ns[0].push_back(b.real_ns);
      ratios[0].push_back(b.real_ns / a.real_ns);
      floor_ns[1].push_back(a.cpu_ns);
      lookup_ns[1].push_back(b.cpu_ns);
      ratios[1].push_back(b.cpu_ns / a.cpu_ns);
    }
    if (ratios[0].empty()) {
      std::printf("%8d deadline reached before the first round\n", f.rows);
      continue;
    }
    const std::string n = std::to_string(f.rows);
    const auto gf = gbench.find("BM_Floor/" + n + "/real_time");
    const auto gl = gbench.find("BM_AccessSQLite/" + n + "/real_time");
    for (int clock = 0; clock < 2; ++clock) {
      const double floor_min = Min(floor_ns[clock]);
      const double lookup_min = Min(lookup_ns[clock]);
      const double ratio_med = Median(ratios[clock]);
      const auto [lo, hi] = std::minmax_element(ratios[clock].begin(), ratios[clock].end());
      char gb_ratio[32] = "-";
      if (gf != gbench.end() && gl != gbench.end()) {
        const double g = clock == 0 ? gl->second.real_ns / gf->second.real_ns
                                    : gl->second.cpu_ns / gf->second.cpu_ns;
        std::snprintf(gb_ratio, sizeof gb_ratio, "%.3f", g);
      }
      char spread[32];
      std::snprintf(spread, sizeof spread, "%.2f-%.2f", *lo, *hi);
      std::printf("%8d %5s %6d %6zu %13.0f %13.0f %10.3f %10.3f %11s %9s  %s\n", f.rows,
                  clock == 0 ? "real" : "cpu", k, ratios[clock].size(), floor_min, lookup_min,
                  lookup_min / floor_min, ratio_med, spread, gb_ratio,
                  ratio_med <= kGoal ? "yes" : "NO");
    }
  }
  std::printf(
      "  ns/op: the best run of each side; ratio(min): AccessSQLite/floor of those; ratio(med):"
      " median of\n  the per-round AccessSQLite/floor quotients; spread: the lowest and highest"
      " of them; gb ratio:\n  the same quotient from the Google Benchmark runs above. real ="
      " wall clock, cpu = thread CPU time.\n");
}

// ---------------------------------------------------------------------------
// Allocations per call at each size. Printed, never asserted.

void CountAllocations(const Options& options) {
  std::printf("\nHeap allocations per call (single thread, counted over several calls)\n");
  std::printf("%8s %6s %18s %18s", "N", "calls", "lookup new/call", "floor new/call");
  if (options.count_sqlite_allocs) {
    std::printf(" %20s %20s", "lookup sqlite/call", "floor sqlite/call");
  }
  std::printf("\n");
  for (const Fixture& f : g_fixtures) {
    if (!EnterFixture(f)) continue;
    const int calls = f.rows >= 100000 ? 3 : 20;
    const std::string& guid = f.guid;
    RunLookupOnce(guid);  // warm-up, not counted
    RunFloorOnce(guid);
    auto count = [&](auto&& call, double* news, double* sqlite_allocs) {
      g_new_calls = 0;
      g_sqlite_alloc_calls = 0;
      g_counting = true;
      for (int i = 0; i < calls; ++i) call();
      g_counting = false;
      *news = static_cast<double>(g_new_calls.load()) / calls;
      *sqlite_allocs = static_cast<double>(g_sqlite_alloc_calls.load()) / calls;
    };
    double lookup_new, lookup_sqlite, floor_new, floor_sqlite;
    count([&] { RunLookupOnce(guid); }, &lookup_new, &lookup_sqlite);
    count([&] { RunFloorOnce(guid); }, &floor_new, &floor_sqlite);
    std::printf("%8d %6d %18.2f %18.2f", f.rows, calls, lookup_new, floor_new);
    if (options.count_sqlite_allocs) std::printf(" %20.2f %20.2f", lookup_sqlite, floor_sqlite);
    std::printf("\n");
  }
  if (!options.count_sqlite_allocs) {
    std::printf("  (operator new only; add --lookup_count_sqlite_allocs to count SQLite's"
                " allocator too)\n");
  }
}

bool ParseIntFlag(const char* arg, const char* name, int* out) {
  const std::size_t len = std::strlen(name);
  if (std::strncmp(arg, name, len) != 0 || arg[len] != '=') return false;
  char* end = nullptr;
  const long value = std::strtol(arg + len + 1, &end, 10);
  if (*end != '\0' || value < 1 || value > 100000) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (ParseIntFlag(arg, "--lookup_rounds", &options.rounds) ||
        ParseIntFlag(arg, "--lookup_run_ms", &options.run_ms) ||
        ParseIntFlag(arg, "--lookup_deadline_s", &options.deadline_s)) {
      continue;
    }
    if (std::strcmp(arg, "--lookup_count_sqlite_allocs") == 0) {
      options.count_sqlite_allocs = true;
      continue;
    }
    std::fprintf(stderr, "%s: unknown or bad argument %s\n", argv[0], arg);
    return 2;
  }

  // SQLite settings go in before the library's first use (the fixtures).
  if (options.count_sqlite_allocs && !InstallSqliteAllocCounter()) {
    std::fprintf(stderr, "cannot install the SQLite allocation counter\n");
    return 1;
  }
  database::PrepareSqlite();

  const std::string start_dir = std::filesystem::current_path().string();
  for (int rows : kSizes) {
    Fixture f;
    const std::string error = BuildFixture(rows, &f);
    if (!error.empty()) {
      std::fprintf(stderr, "fixture with %d rows: %s\n", rows, error.c_str());
      return 1;
    }
    g_fixtures.push_back(std::move(f));
  }

  // The log lines still cost their write(2), into /dev/null.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    std::perror("open /dev/null");
    return 1;
  }
  util::SetLogOutputForTesting(null_fd);

  // Both sides must find the last row; timing a failing path means nothing.
  for (const Fixture& f : g_fixtures) {
    if (!EnterFixture(f)) return 1;
    const bool floor_ok = FloorLookup(f.guid) == std::string(kTipBytes);
    const std::string reply = database::AccessSQLite(f.guid);
    const bool lookup_ok = reply.find("\"guid\":\"" + f.guid + "\"") != std::string::npos &&
                           reply.rfind("{\"id\":" + std::to_string(f.rows) + ",", 0) == 0 &&
                           reply.find("bm9maWxl") == std::string::npos;  // base64 "nofile"
    if (!floor_ok || !lookup_ok) {
      std::fprintf(stderr, "N=%d: floor %s, AccessSQLite %s\nreply: %s\n", f.rows,
                   floor_ok ? "ok" : "FAILED", lookup_ok ? "ok" : "FAILED", reply.c_str());
      return 1;
    }
    std::printf("N=%-6d last-row guid %s, reply %zu bytes\n", f.rows, f.guid.c_str(),
                reply.size());
  }
  std::fflush(stdout);

  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);

  CompareInterleaved(options, reporter.ns_per_op);
  CountAllocations(options);

  util::SetLogOutputForTesting(2);
  ::close(null_fd);
  std::error_code ignored;
  std::filesystem::current_path(start_dir, ignored);
  g_fixtures.clear();
  benchmark::Shutdown();
  return 0;
}
