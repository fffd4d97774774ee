// A strict check of RFC 3339 date-time text (section 5.6), written from the
// RFC's grammar, plus the service's own rules for its form: seconds 00-59,
// at most nine fraction digits and no trailing zero in the fraction.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

// Empty when `text` is valid, else why not.
inline std::string Rfc3339Problem(std::string_view text) {
  size_t at = 0;
  const auto number = [&](size_t width, int min, int max, int* value) {
    if (text.size() - at < width) return false;
    int n = 0;
    for (size_t i = 0; i < width; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < min || n > max) return false;
    at += width;
    *value = n;
    return true;
  };
  const auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, 0, 9999, &year) || !literal('-') || !number(2, 1, 12, &month) ||
      !literal('-') || !number(2, 1, 31, &day)) {
    return "bad full-date";
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return "no such day in the month";
  if (!literal('T')) return "no 'T'";
  if (!number(2, 0, 23, &hour) || !literal(':') || !number(2, 0, 59, &minute) || !literal(':') ||
      !number(2, 0, 59, &second)) {
    return "bad partial-time";
  }
  if (literal('.')) {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return "'.' without digits";
    if (at - start > 9) return "more than nine fraction digits";
    if (text[at - 1] == '0') return "trailing zero in the fraction";
  }
  if (literal('Z')) {
    // UTC
  } else if (literal('+') || literal('-')) {
    int offset_hour, offset_minute;
    if (!number(2, 0, 23, &offset_hour) || !literal(':') || !number(2, 0, 59, &offset_minute)) {
      return "bad time-numoffset";
    }
    if (offset_hour == 0 && offset_minute == 0) return "zero offset not written as Z";
  } else {
    return "no time-offset";
  }
  if (at != text.size()) return "text after the offset";
  return {};
}

}  // namespace fuzz
