// Fuzz target: arbitrary argument vectors through the option parser.
//
// Input: the program name and the arguments, separated by NUL bytes.
//
// Invariants:
//   - it never crashes and ends with run, help or a usage error, with the
//     exit status and diagnostics documented in util/flags.h;
//   - the outcome and the port agree with an independent reading of the
//     rules in util/flags.h (the argument walk, and the integer syntax
//     worked out with 128-bit arithmetic), so an accepted port is exactly
//     the value written and within the range of int64_t;
//   - every argument read as an integer on its own agrees with that
//     reading too, and a quoted rejected value is valid UTF-8 with no
//     control bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/utf8_check.h"
#include "util/flags.h"
#include "util/quote.h"

namespace {

using util::IntParseError;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The option syntax's underscore rule for integers: "_" only between digits, a
// base prefix counting as a digit. `s` has no sign.
bool underscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The integer syntax of util/flags.h, computed independently.
IntParseError oracleInteger(std::string_view text, int64_t* out) {
  if (text.empty()) return IntParseError::kSyntax;
  const bool negative = text[0] == '-';
  std::string_view s = text;
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return IntParseError::kSyntax;
  const std::string_view unsigned_text = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  unsigned __int128 value = 0;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (lower(c) >= 'a' && lower(c) <= 'z') digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    else return IntParseError::kSyntax;
    if (digit >= base) return IntParseError::kSyntax;
    value = value * base + digit;
    if (value > UINT64_MAX) return IntParseError::kRange;
  }
  if (underscores && !underscoresOk(unsigned_text)) return IntParseError::kSyntax;
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (value > limit) return IntParseError::kRange;
  const __int128 signed_value = negative ? -static_cast<__int128>(value) : static_cast<__int128>(value);
  *out = static_cast<int64_t>(signed_value);
  FUZZ_CHECK(static_cast<__int128>(*out) == signed_value, std::string(text));
  return IntParseError::kNone;
}

struct Expected {
  util::FlagOutcome outcome = util::FlagOutcome::kRun;
  int64_t port = util::kDefaultPort;
  std::string error_start;  // for kError: how the error line begins
};

// The argument walk of util/flags.h, written from its description.
Expected oracleWalk(const std::vector<std::string_view>& args) {
  Expected expected;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {util::FlagOutcome::kError, 0, "bad flag syntax: " + std::string(arg)};
    }
    std::optional<std::string_view> value;
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") return {util::FlagOutcome::kHelp, 0, ""};
    if (name != "p") {
      return {util::FlagOutcome::kError, 0, "flag provided but not defined: -" + std::string(name)};
    }
    if (!value) {
      if (i + 1 >= args.size()) return {util::FlagOutcome::kError, 0, "flag needs an argument: -p"};
      value = args[++i];
    }
    int64_t port = 0;
    const IntParseError error = oracleInteger(*value, &port);
    if (error != IntParseError::kNone) {
      return {util::FlagOutcome::kError, 0,
              "invalid value " + util::QuoteValue(*value) + " for flag -p: " +
                  (error == IntParseError::kRange ? "value out of range" : "parse error")};
    }
    expected.port = port;
  }
  return expected;
}

void checkQuoted(std::string_view raw) {
  const std::string quoted = util::QuoteValue(raw);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', quoted);
  FUZZ_CHECK(fuzz::IsValidUtf8(quoted), fuzz::Printable(quoted));
  for (const char c : quoted) {
    const unsigned char b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7f, fuzz::Printable(quoted));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t end = text.find('\0');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const std::string_view program = pieces.front();
  const std::vector<std::string_view> args(pieces.begin() + 1, pieces.end());

  const util::PortOption option = util::ParsePortOption(program, args);
  const Expected expected = oracleWalk(args);
  const std::string usage = util::UsageText(program);
  FUZZ_CHECK(option.outcome == expected.outcome, "outcome differs from the documented walk");
  switch (option.outcome) {
    case util::FlagOutcome::kRun:
      FUZZ_CHECK(option.diagnostics.empty(), option.diagnostics);
      FUZZ_CHECK(option.port == expected.port,
                 std::to_string(option.port) + " != " + std::to_string(expected.port));
      FUZZ_CHECK(util::ExitStatus(option.outcome) == 0, "run");
      break;
    case util::FlagOutcome::kHelp:
      FUZZ_CHECK(option.diagnostics == usage, option.diagnostics);
      FUZZ_CHECK(util::ExitStatus(option.outcome) == 0, "help");
      break;
    case util::FlagOutcome::kError:
      FUZZ_CHECK(option.diagnostics == expected.error_start + "\n" + usage,
                 fuzz::Printable(option.diagnostics) + " != " +
                     fuzz::Printable(expected.error_start));
      FUZZ_CHECK(util::ExitStatus(option.outcome) == 2, "error");
      break;
    default:
      FUZZ_CHECK(false, "an outcome that is none of run, help and error");
  }

  for (const std::string_view arg : pieces) {
    int64_t got = 7;
    int64_t want = 7;
    const IntParseError error = util::ParseOptionInteger(arg, &got);
    const IntParseError want_error = oracleInteger(arg, &want);
    FUZZ_CHECK(error == want_error, "integer syntax differs on " + fuzz::Printable(arg));
    FUZZ_CHECK(got == want, fuzz::Printable(arg) + " read as " + std::to_string(got));
    checkQuoted(arg);
  }
  return 0;
}
