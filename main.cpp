// Start-up: the command line, the start line, the route and the server's
// limits, then serving until the server fails.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/dataprocess.h"
#include "network/http_server.h"
#include "network/httpacess.h"
#include "util/flags.h"
#include "util/log.h"
#include "util/posix.h"

namespace {

// What one lookup holds open at most: the database, its write-ahead log and
// the tip file. The log's shared memory is one more, held once for all.
constexpr size_t kDescriptorsPerLookup = 3;

// Descriptors kept back for lookups: a quarter of the limit, up to this many.
constexpr size_t kMaxReservedDescriptors = 256;

// The server's limits on this machine, under the descriptor limit the
// process has now.
network::ServerOptions serverOptions() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  network::ServerOptions options;
  // Half the cores, at least one. A network thread answers tens of
  // thousands of requests a second on one core, and the lookup workers need
  // the rest. Each network thread more is one more thread waiting for a
  // core, and while it waits, every connection it holds waits: on two
  // cores, two network threads answered empty 200s faster than one in three
  // rounds of four (by up to 41%), but their 99th percentile was 9 to 20
  // times the median instead of 3 to 6 times, and beside lookups they
  // slowed the lookups too.
  options.network_threads = std::max<size_t>(1, cores / 2);
  // A lookup thread per core; more start only while every one is stuck.
  options.pool_threads = cores;
  // With every descriptor taken by a connection, a lookup could open
  // nothing and would answer wrongly.
  options.reserved_descriptors =
      std::min<size_t>(kMaxReservedDescriptors, util::OpenFileLimit() / 4);
  // The most lookup threads the reserve has descriptors for, once the one
  // the write-ahead log's shared memory holds for all is taken off: 85 at a
  // limit of 1,024 or more, which lowers nothing on up to 42 cores (the
  // pool's own cap is 16, or twice the cores when that is more).
  const size_t reserve = options.reserved_descriptors;
  options.pool_thread_limit = reserve > 1 ? (reserve - 1) / kDescriptorsPerLookup : 1;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines must go to standard error or nowhere, never to a descriptor
  // that took its number. A client or log reader that goes away must not end
  // the process, not even before the start line is written.
  util::KeepStandardDescriptorsOpen();
  util::IgnoreBrokenPipes();
  const std::string_view program = argc > 0 ? argv[0] : "";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const util::PortOption option = util::ParsePortOption(program, args);
  if (option.outcome != util::FlagOutcome::kRun) {
    util::WriteAll(2, option.diagnostics);
    return util::ExitStatus(option.outcome);
  }
  const int64_t port = option.port;

  const std::string pwd = util::CurrentDir();
  util::Printf("Listen On Port:%d pwd:%s\n", {port, pwd});

  util::RaiseOpenFileLimit();
  util::ReturnLargeBlocksToSystem();
  database::PrepareSqlite();

  const network::Handler route = network::LogPanics(network::MakeHandler);
  const std::string error =
      network::ListenAndServe(port, route, network::IsLookup, serverOptions());
  util::Print({"Get Dir Err", error});
  // A service that could not serve must not report success to its supervisor.
  return 1;
}
