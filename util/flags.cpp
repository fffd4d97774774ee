// Command-line parsing for the port option: the argument walk and the
// integer syntax its value uses.
#include "util/flags.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/quote.h"

namespace util {
namespace {

constexpr std::string_view kPortFlagName = "p";

// Value of `c` as a digit (0-9, then a-z / A-Z as 10-35), or -1.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isBasePrefixLetter(char c) {
  const char lower = asciiLower(c);
  return lower == 'b' || lower == 'o' || lower == 'x';
}

// "_" may only separate digits, where a base prefix counts as a digit:
// "1_000" and "0x_1F" pass, "_1", "1__0" and "1_" do not. `text` has no sign.
bool underscoresSeparateDigits(std::string_view text) {
  // '^' = at the start, '0' = after a digit or prefix, '_' = after an
  // underscore, '!' = after any other character.
  char saw = '^';
  bool hex = false;
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && isBasePrefixLetter(text[1])) {
    i = 2;
    saw = '0';
    hex = asciiLower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = asciiLower(c);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

struct BaseAndDigits {
  int base;
  std::string_view digits;
};

// Reads the base prefix of an unsigned, non-empty numeral. A bare leading
// "0" means octal; the explicit prefixes need at least one character after
// them, so "0x" alone is read as octal and then fails on the 'x'.
BaseAndDigits splitBase(std::string_view numeral) {
  if (numeral[0] != '0') return {10, numeral};
  if (numeral.size() >= 3) {
    switch (asciiLower(numeral[1])) {
      case 'b': return {2, numeral.substr(2)};
      case 'o': return {8, numeral.substr(2)};
      case 'x': return {16, numeral.substr(2)};
      default: break;
    }
  }
  return {8, numeral.substr(1)};
}

// Magnitude of an unsigned numeral. Overflow is reported as soon as it
// happens, so a too-long numeral is a range error even when junk follows.
IntParseError parseMagnitude(std::string_view numeral, uint64_t* magnitude) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto [base, digits] = splitBase(numeral);
  const uint64_t ubase = static_cast<uint64_t>(base);
  bool saw_underscore = false;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c == '_') {
      saw_underscore = true;
      continue;
    }
    const int digit = digitValue(c);
    if (digit < 0 || digit >= base) return IntParseError::kSyntax;
    if (value > kMax / ubase) return IntParseError::kRange;
    value *= ubase;
    if (value > kMax - static_cast<uint64_t>(digit)) {
      return IntParseError::kRange;
    }
    value += static_cast<uint64_t>(digit);
  }
  if (saw_underscore && !underscoresSeparateDigits(numeral)) {
    return IntParseError::kSyntax;
  }
  *magnitude = value;
  return IntParseError::kNone;
}

PortOption failure(std::string_view program_name, std::string error_line) {
  PortOption result;
  result.outcome = FlagOutcome::kError;
  result.diagnostics = std::move(error_line);
  result.diagnostics += '\n';
  result.diagnostics += UsageText(program_name);
  return result;
}

PortOption help(std::string_view program_name) {
  PortOption result;
  result.outcome = FlagOutcome::kHelp;
  result.diagnostics = UsageText(program_name);
  return result;
}

// Why a port value was rejected, worded for the error line.
std::string_view reason(IntParseError error) {
  return error == IntParseError::kRange ? "value out of range" : "parse error";
}

}  // namespace

PortOption ParsePortOption(std::string_view program_name,
                           const std::vector<std::string_view>& args) {
  PortOption result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A word that is not an option ends the options, and so does a lone "-".
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;  // consumed: everything after it is ignored

    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program_name, "bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (const std::size_t equals = name.find('='); equals != name.npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    if (name != kPortFlagName) {
      if (name == "h" || name == "help") return help(program_name);
      return failure(program_name, "flag provided but not defined: -" +
                                       std::string(name));
    }
    if (!value) {
      // The next argument is the value whatever it looks like, so "-p -5"
      // sets a negative port instead of reading "-5" as an option.
      if (i + 1 >= args.size()) {
        return failure(program_name, "flag needs an argument: -p");
      }
      value = args[++i];
    }
    int64_t port = 0;
    const IntParseError error = ParseOptionInteger(*value, &port);
    if (error != IntParseError::kNone) {
      return failure(program_name, "invalid value " + QuoteValue(*value) +
                                       " for flag -p: " +
                                       std::string(reason(error)));
    }
    result.port = port;
  }
  return result;
}

int ExitStatus(FlagOutcome outcome) {
  return outcome == FlagOutcome::kError ? 2 : 0;
}

std::string UsageText(std::string_view program_name) {
  std::string text = "Usage of ";
  text += program_name;
  text += ":\n  -p int\n    \tSet The Http Port (default ";
  text += std::to_string(kDefaultPort);
  text += ")\n";
  return text;
}

IntParseError ParseOptionInteger(std::string_view text, int64_t* out) {
  if (text.empty()) return IntParseError::kSyntax;
  const bool negative = text[0] == '-';
  std::string_view numeral = text;
  if (text[0] == '+' || text[0] == '-') numeral.remove_prefix(1);
  if (numeral.empty()) return IntParseError::kSyntax;

  uint64_t magnitude = 0;
  if (const IntParseError error = parseMagnitude(numeral, &magnitude);
      error != IntParseError::kNone) {
    return error;
  }
  // The negative side reaches one further than the positive: -2^63.
  constexpr uint64_t kPositiveLimit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kPositiveLimit + (negative ? 1 : 0)) {
    return IntParseError::kRange;
  }
  // Unsigned negation then conversion wraps (well defined since C++20), so
  // 2^63 becomes INT64_MIN without signed overflow.
  *out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return IntParseError::kNone;
}

}  // namespace util
