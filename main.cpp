// Start-up: the command line, the start line, the route, then serving until
// the server fails.

#include <string>
#include <string_view>
#include <vector>

#include "database/dataprocess.h"
#include "network/http_server.h"
#include "network/httpacess.h"
#include "util/flags.h"
#include "util/log.h"
#include "util/posix.h"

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
  const std::string error = network::ListenAndServe(port, route, network::IsLookup);
  util::Print({"Get Dir Err", error});
  // A service that could not serve must not report success to its supervisor.
  return 1;
}
