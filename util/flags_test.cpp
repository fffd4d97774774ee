// Tests for the port option: argument walk outcomes and the integer syntax
// of option values.
#include "util/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace util {
namespace {

using namespace std::string_view_literals;

using Args = std::vector<std::string_view>;

constexpr std::string_view kProgram = "prog";

std::string Describe(const Args& args) {
  std::string text = "args:";
  for (std::string_view arg : args) {
    text += " [";
    text += arg;
    text += "]";
  }
  return text;
}

TEST(ParsePortOptionTest, RunsWithPortFromArguments) {
  struct Case {
    Args args;
    int64_t port;
  };
  const Case cases[] = {
      {{}, 10000},
      {{"-p", "8080"}, 8080},
      {{"-p=5"}, 5},
      {{"--p", "5"}, 5},
      {{"--p=5"}, 5},
      {{"-p", "0x1F90"}, 8080},
      {{"-p", "010"}, 8},
      {{"-p", "1_000"}, 1000},
      // The last occurrence wins, whatever its spelling.
      {{"-p", "1", "-p", "2"}, 2},
      {{"-p=1", "--p", "3"}, 3},
      // Without "=", the next argument is the value even if it looks like an
      // option.
      {{"-p", "-5"}, -5},
      // Parsing stops at a non-option word, a lone "-", an empty argument,
      // or after "--"; nothing after that is looked at.
      {{"abc", "-x"}, 10000},
      {{"-", "-x"}, 10000},
      {{"", "-x"}, 10000},
      {{"--", "-x"}, 10000},
      {{"--", "-p", "5"}, 10000},
      {{"-p", "7", "rest", "-x"}, 7},
      {{"-p", "7", "--", "-p", "8"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const PortOption result = ParsePortOption(kProgram, c.args);
    EXPECT_EQ(result.outcome, FlagOutcome::kRun);
    EXPECT_EQ(result.port, c.port);
    EXPECT_EQ(result.diagnostics, "");
  }
}

TEST(ParsePortOptionTest, HelpGivesUsageOnly) {
  const Args cases[] = {
      {"-h"},          {"--h"},      {"-help"},
      {"--help"},      {"-help=x"},  {"--h="},
      {"-h", "-p"},    {"-h", "-x"}, {"-p", "1", "-h", "-p", "zz"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(Describe(args));
    const PortOption result = ParsePortOption(kProgram, args);
    EXPECT_EQ(result.outcome, FlagOutcome::kHelp);
    EXPECT_EQ(result.diagnostics, UsageText(kProgram));
  }
}

TEST(ParsePortOptionTest, ErrorGivesFirstErrorLineThenUsage) {
  struct Case {
    Args args;
    std::string_view error_line;
  };
  const Case cases[] = {
      {{"-p", "08"}, R"(invalid value "08" for flag -p: parse error)"},
      {{"-p", "--"}, R"(invalid value "--" for flag -p: parse error)"},
      {{"-p", "-h"}, R"(invalid value "-h" for flag -p: parse error)"},
      {{"--p="}, R"(invalid value "" for flag -p: parse error)"},
      {{"-p="}, R"(invalid value "" for flag -p: parse error)"},
      {{"-p", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -p: value out of range)"},
      {{"-p=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -p: value out of range)"},
      {{"-p", "a\tb"}, R"(invalid value "a\tb" for flag -p: parse error)"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"--port", "1"}, "flag provided but not defined: -port"},
      {{"-P", "1"}, "flag provided but not defined: -P"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-p", "1", "--p"}, "flag needs an argument: -p"},
      {{"---p"}, "bad flag syntax: ---p"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      // Only the first problem is reported, and an earlier good value does
      // not rescue the run.
      {{"-x", "-p", "zz"}, "flag provided but not defined: -x"},
      {{"-p", "1", "-y"}, "flag provided but not defined: -y"},
      {{"-p", "zz", "-h"}, R"(invalid value "zz" for flag -p: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const PortOption result = ParsePortOption(kProgram, c.args);
    EXPECT_EQ(result.outcome, FlagOutcome::kError);
    EXPECT_EQ(result.diagnostics,
              std::string(c.error_line) + "\n" + UsageText(kProgram));
  }
}

// The other tests compare against UsageText(); these pin the exact bytes,
// including the program name as invoked.
TEST(ParsePortOptionTest, DiagnosticsAreExactBytes) {
  EXPECT_EQ(ParsePortOption("./lookupd", {"-p", "08"}).diagnostics,
            "invalid value \"08\" for flag -p: parse error\n"
            "Usage of ./lookupd:\n"
            "  -p int\n"
            "    \tSet The Http Port (default 10000)\n");
  EXPECT_EQ(ParsePortOption("/opt/bin/lookupd", {"--help"}).diagnostics,
            "Usage of /opt/bin/lookupd:\n"
            "  -p int\n"
            "    \tSet The Http Port (default 10000)\n");
}

TEST(ExitStatusTest, OnlyErrorsFail) {
  EXPECT_EQ(ExitStatus(FlagOutcome::kRun), 0);
  EXPECT_EQ(ExitStatus(FlagOutcome::kHelp), 0);
  EXPECT_EQ(ExitStatus(FlagOutcome::kError), 2);
}

TEST(ParseOptionIntegerTest, AcceptsValidNumerals) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view text;
    int64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"00", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0B101", 5},
      {"0b101", 5},
      {"0x1F90", 8080},
      {"0XaBc", 0xabc},
      {"+0x10", 16},
      {"-0x10", -16},
      {"1_000", 1000},
      {"-1_000_000", -1000000},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 123;
    EXPECT_EQ(ParseOptionInteger(c.text, &value), IntParseError::kNone);
    EXPECT_EQ(value, c.value);
  }
}

TEST(ParseOptionIntegerTest, RejectsWithSyntaxOrRangeError) {
  struct Case {
    std::string_view text;
    IntParseError error;
  };
  constexpr IntParseError kSyntax = IntParseError::kSyntax;
  constexpr IntParseError kRange = IntParseError::kRange;
  const Case cases[] = {
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"--1", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1a", kSyntax},
      {"08", kSyntax},
      // A prefix needs something after it, so these read as octal.
      {"0x", kSyntax},
      {"0b", kSyntax},
      {"0b2", kSyntax},
      {"0o8", kSyntax},
      {"0xg", kSyntax},
      {"0x_", kSyntax},
      {"_1", kSyntax},
      {"-_1", kSyntax},
      {"1_", kSyntax},
      {"1__0", kSyntax},
      {"0_", kSyntax},
      {"0x1__F", kSyntax},
      // Just past each end of the signed 64-bit range.
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"0x8000000000000000", kRange},
      // Fits in 64 unsigned bits but not signed, and past unsigned.
      {"18446744073709551615", kRange},
      {"18446744073709551616", kRange},
      {"99999999999999999999", kRange},
      {"0x1_0000_0000_0000_0000", kRange},
      // Overflow is reported where it happens, before later junk is seen.
      {"99999999999999999999x", kRange},
      {"99999999999999999999_", kRange},
      // The largest unsigned 64-bit value is read without overflow, so the
      // junk after it decides.
      {"18446744073709551615x", kSyntax},
      {"1x99999999999999999999", kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 123;
    EXPECT_EQ(ParseOptionInteger(c.text, &value), c.error);
    EXPECT_EQ(value, 123) << "output must be untouched on failure";
  }
}

}  // namespace
}  // namespace util
