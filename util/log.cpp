// The process-wide logger: one line, one buffer, one write, under one lock.

#include "util/log.h"

#include <charconv>
#include <mutex>

#include "util/posix.h"

namespace util {
namespace {

std::mutex g_write_mutex;
int g_output_fd = 2;

void appendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void appendTimestamp(std::string& out, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char year[8];
  auto [end, ec] = std::to_chars(year, year + sizeof year, local.tm_year + 1900);
  (void)ec;
  // Years before 1000 still show four digits.
  for (auto digits = end - year; digits < 4; ++digits) out.push_back('0');
  out.append(year, end);
  out.push_back('/');
  appendTwoDigits(out, local.tm_mon + 1);
  out.push_back('/');
  appendTwoDigits(out, local.tm_mday);
  out.push_back(' ');
  appendTwoDigits(out, local.tm_hour);
  out.push_back(':');
  appendTwoDigits(out, local.tm_min);
  out.push_back(':');
  appendTwoDigits(out, local.tm_sec);
  out.push_back(' ');
}

void writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  WriteAll(g_output_fd, line);
}

}  // namespace

void LogArg::AppendTo(std::string& out) const {
  if (!is_integer_) {
    out.append(text_);
    return;
  }
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, integer_);
  (void)ec;
  out.append(digits, end);
}

std::string FormatPrintLine(std::time_t when, std::initializer_list<LogArg> operands) {
  std::string line;
  line.reserve(128);
  appendTimestamp(line, when);
  bool first = true;
  for (const LogArg& operand : operands) {
    if (!first) line.push_back(' ');
    operand.AppendTo(line);
    first = false;
  }
  line.push_back('\n');
  return line;
}

std::string FormatPrintfLine(std::time_t when, std::string_view format,
                             std::initializer_list<LogArg> operands) {
  std::string line;
  line.reserve(128);
  appendTimestamp(line, when);
  auto next = operands.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      line.push_back(c);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      line.push_back('%');
    } else if (next == operands.end()) {
      line.append("%!").push_back(verb);
      line.append("(MISSING)");
    } else {
      (next++)->AppendTo(line);
    }
  }
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::initializer_list<LogArg> operands) {
  writeLine(FormatPrintLine(std::time(nullptr), operands));
}

void Printf(std::string_view format, std::initializer_list<LogArg> operands) {
  writeLine(FormatPrintfLine(std::time(nullptr), format, operands));
}

void SetLogOutputForTesting(int fd) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  g_output_fd = fd;
}

}  // namespace util
