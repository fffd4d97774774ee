// The process-wide logger. Every line goes to standard error as
//   YYYY/MM/DD HH:MM:SS <message>\n
// in local time, taken when the logging call starts. Each line is formed in
// one buffer and written with one write(2) under a process-wide lock, so
// lines from concurrent requests never mix. Logged values are written
// unescaped.
//
// Two ways to form a message:
//   Print({a, b, c})          operands as text, one space between, and always
//                             a newline, even after one that ends the last
//   Printf("x:%d y:%s", {..}) %d, %s and %v filled in order, %% is a percent;
//                             a newline only when the text does not end in one
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace util {

// One operand of a log message: text (shown unchanged) or an integer
// (shown in decimal). Error values of this program are their message text.
class LogArg {
 public:
  LogArg(std::string_view text) : text_(text), is_integer_(false) {}
  LogArg(const std::string& text) : text_(text), is_integer_(false) {}
  LogArg(const char* text) : text_(text), is_integer_(false) {}
  LogArg(int64_t value) : integer_(value), is_integer_(true) {}
  LogArg(int value) : integer_(value), is_integer_(true) {}

  // The operand's text; an integer's digits are written into `digits`.
  std::string_view Text(char (&digits)[24]) const;

 private:
  std::string_view text_;
  int64_t integer_ = 0;
  bool is_integer_;
};

// Print-style: each operand as text, exactly one space between operands,
// then a newline. Neither way throws when the system has no memory for the
// line: it is then formed on the stack, cut at 1 KiB (newline kept).
void Print(std::initializer_list<LogArg> operands);

// Format-style: fills %d, %s and %v with the next operand's text, keeps "%%"
// as one "%". A directive without an operand is written as "%!<verb>(MISSING)".
void Printf(std::string_view format, std::initializer_list<LogArg> operands);

// The whole lines that Print and Printf write for a call at `when`; apart
// so that tests can fix the clock.
std::string FormatPrintLine(std::time_t when, std::initializer_list<LogArg> operands);
std::string FormatPrintfLine(std::time_t when, std::string_view format,
                             std::initializer_list<LogArg> operands);

// Sends the lines to `fd` instead of standard error. For tests.
void SetLogOutputForTesting(int fd);

}  // namespace util
