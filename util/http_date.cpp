// Formats the HTTP date by hand: the C library's strftime follows the locale.

#include "util/http_date.h"

#include <ctime>

namespace util {

std::string HttpDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  // tm_wday counts from Sunday and tm_mon from January, matching the order of the two name tables.
  gmtime_r(&when, &utc);

  // Fixed punctuation stays in place and every field is overwritten at its offset. Each name is
  // exactly three characters, so the replace calls keep the length at 29.
  std::string text = "Ddd, 00 Mmm 0000 00:00:00 GMT";
  // Writes only the last two decimal digits of value. That is why the year is split into its
  // century (at 12) and remainder (at 14) to fill four digits.
  auto put2 = [&text](size_t at, int value) {
    text[at] = static_cast<char>('0' + value / 10 % 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  text.replace(0, 3, kDays[utc.tm_wday]);
  put2(5, utc.tm_mday);
  text.replace(8, 3, kMonths[utc.tm_mon]);
  const int year = utc.tm_year + 1900;
  put2(12, year / 100);
  put2(14, year % 100);
  put2(17, utc.tm_hour);
  put2(20, utc.tm_min);
  put2(23, utc.tm_sec);
  return text;
}

}  // namespace util
