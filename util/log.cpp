// The process-wide logger: one line, one buffer, one write, under one lock.

#include "util/log.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <new>

#include "util/posix.h"

namespace util {
namespace {

std::mutex g_write_mutex;
int g_output_fd = 2;

// A line formed on the stack, for when the system has no memory for one:
// what does not fit is cut, and the line still ends with a newline.
class StackLine {
 public:
  void push_back(char c) { append(std::string_view(&c, 1)); }
  StackLine& append(std::string_view text) {
    const size_t room = kCapacity - size_;
    if (text.size() > room) cut_ = true;
    text.copy(bytes_ + size_, std::min(text.size(), room));
    size_ += std::min(text.size(), room);
    return *this;
  }
  StackLine& append(const char* first, const char* last) {
    return append(std::string_view(first, static_cast<size_t>(last - first)));
  }
  char back() const { return bytes_[size_ - 1]; }
  // The line, with its newline even when it was cut before it.
  std::string_view Whole() {
    if (cut_ && back() != '\n') bytes_[size_++] = '\n';
    cut_ = false;
    return std::string_view(bytes_, size_);
  }

 private:
  static constexpr size_t kCapacity = 1024;
  char bytes_[kCapacity + 1];  // one more for the newline of a cut line
  size_t size_ = 0;
  bool cut_ = false;
};

template <class Line>
void appendTwoDigits(Line& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

template <class Line>
void appendTimestamp(Line& out, std::time_t when) {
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

void writeLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  WriteAll(g_output_fd, line);
}

template <class Line>
void formatPrint(Line& line, std::time_t when, std::initializer_list<LogArg> operands) {
  appendTimestamp(line, when);
  bool first = true;
  char digits[24];
  for (const LogArg& operand : operands) {
    if (!first) line.push_back(' ');
    line.append(operand.Text(digits));
    first = false;
  }
  line.push_back('\n');
}

template <class Line>
void formatPrintf(Line& line, std::time_t when, std::string_view format,
                  std::initializer_list<LogArg> operands) {
  appendTimestamp(line, when);
  auto next = operands.begin();
  char digits[24];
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
      line.append((next++)->Text(digits));
    }
  }
  if (line.back() != '\n') line.push_back('\n');
}

}  // namespace

std::string_view LogArg::Text(char (&digits)[24]) const {
  if (!is_integer_) return text_;
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, integer_);
  (void)ec;
  return std::string_view(digits, static_cast<size_t>(end - digits));
}

std::string FormatPrintLine(std::time_t when, std::initializer_list<LogArg> operands) {
  std::string line;
  line.reserve(128);
  formatPrint(line, when, operands);
  return line;
}

std::string FormatPrintfLine(std::time_t when, std::string_view format,
                             std::initializer_list<LogArg> operands) {
  std::string line;
  line.reserve(128);
  formatPrintf(line, when, format, operands);
  return line;
}

// The lines that say the system has no memory need none of their own: when
// the usual buffer cannot be had, the line is formed on the stack.
void Print(std::initializer_list<LogArg> operands) {
  const std::time_t now = std::time(nullptr);
  try {
    writeLine(FormatPrintLine(now, operands));
  } catch (const std::bad_alloc&) {
    StackLine line;
    formatPrint(line, now, operands);
    writeLine(line.Whole());
  }
}

void Printf(std::string_view format, std::initializer_list<LogArg> operands) {
  const std::time_t now = std::time(nullptr);
  try {
    writeLine(FormatPrintfLine(now, format, operands));
  } catch (const std::bad_alloc&) {
    StackLine line;
    formatPrintf(line, now, format, operands);
    writeLine(line.Whole());
  }
}

void SetLogOutputForTesting(int fd) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  g_output_fd = fd;
}

}  // namespace util
