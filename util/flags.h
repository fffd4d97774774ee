// The service's command line: one integer option, the port.
//
// The option is spelled -p N, -p=N, --p N or --p=N; the last one given counts.
// Without "=", the next argument is always the value, even when it begins
// with "-". Values are signed 64-bit integers with optional sign, the
// prefixes 0x/0X, 0o/0O, 0b/0B or a bare leading 0 (octal), and "_" between
// digits. Parsing stops before the first argument that does not begin with
// "-" or is exactly "-", and after a "--" (which is consumed); the rest is
// ignored. -h, -help, --h, --help (with or without "=value") ask for usage.
//
// Nothing here prints or exits: the caller writes `diagnostics` to standard
// error and ends the process with ExitStatus(outcome) unless told to run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

inline constexpr int64_t kDefaultPort = 10000;

enum class FlagOutcome { kRun, kHelp, kError };

struct PortOption {
  FlagOutcome outcome = FlagOutcome::kRun;
  int64_t port = kDefaultPort;  // meaningful only for kRun
  // For kHelp: the usage text. For kError: the error line, "\n", then the
  // usage text. Empty for kRun.
  std::string diagnostics;
};

// `program_name` is argv[0] exactly as invoked; `args` are the arguments
// after it.
PortOption ParsePortOption(std::string_view program_name,
                           const std::vector<std::string_view>& args);

// 0 for kRun and kHelp, 2 for kError.
int ExitStatus(FlagOutcome outcome);

// The usage text: "Usage of <program>:\n  -p int\n    \tSet The Http Port (default 10000)\n".
std::string UsageText(std::string_view program_name);

enum class IntParseError { kNone, kSyntax, kRange };

// Reads a signed 64-bit integer in the option syntax above. On failure
// *out is left unchanged.
IntParseError ParseOptionInteger(std::string_view text, int64_t* out);

}  // namespace util
