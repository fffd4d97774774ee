// Reads the text a DATE, DATETIME or TIMESTAMP column holds and writes it back
// as RFC 3339. When the guid column is declared as a time, every row's guid
// passes through here during the walk, so both directions work on
// string_views and the caller's buffer and never allocate.

#include "util/timeparse.h"

namespace util {
namespace {

// Unicode's white space characters, as UTF-8: tab, line feed, vertical
// tab, form feed, carriage return and space; U+0085 and U+00A0; U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpaceCharacter(std::string_view s) {
  if (s.size() == 1) return s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r');
  if (s.size() == 2) return s == "\xC2\x85" || s == "\xC2\xA0";
  if (s.size() != 3) return false;
  if (s == "\u1680" || s == "\u205F" || s == "\u3000") return true;
  // U+2000-U+200A, U+2028, U+2029 and U+202F all start E2 80.
  if (s[0] != '\xE2' || s[1] != '\x80') return false;
  const auto last = static_cast<unsigned char>(s[2]);
  return (last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF;
}

// The length in bytes of the white space character that `text` starts
// (or, with `at_end`, ends) with; 0 when there is none.
size_t spaceLength(std::string_view text, bool at_end) {
  for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const size_t from = at_end ? text.size() - length : 0;
    if (isSpaceCharacter(text.substr(from, length))) return length;
  }
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  while (const size_t length = spaceLength(text, false)) text.remove_prefix(length);
  while (const size_t length = spaceLength(text, true)) text.remove_suffix(length);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool isLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Walks the text left to right. A Read* that returns false may have consumed
// part of its field; callers give up on the whole form then, so that partial
// advance is never observed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }
  std::string_view Rest() const { return rest_; }

  bool ReadChar(char expected) {
    if (rest_.empty() || rest_.front() != expected) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // '+' gives 1, '-' gives -1.
  bool ReadSign(int* sign) {
    if (ReadChar('+')) {
      *sign = 1;
      return true;
    }
    if (ReadChar('-')) {
      *sign = -1;
      return true;
    }
    return false;
  }

  // Exactly `width` ASCII digits whose value lies in [min, max]. No sign, no
  // shorter or longer field: columns always zero-pad.
  bool ReadNumber(size_t width, int min, int max, int* value) {
    if (rest_.size() < width) return false;
    int number = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!isDigit(rest_[i])) return false;
      number = number * 10 + (rest_[i] - '0');
    }
    if (number < min || number > max) return false;
    rest_.remove_prefix(width);
    *value = number;
    return true;
  }

  // Absent: nanos 0. Present: "." and at least one digit, any number of them.
  // Digits past the ninth are below a nanosecond and are dropped rather than
  // rounded, so a value never carries into the seconds.
  bool ReadOptionalFraction(int32_t* nanos) {
    *nanos = 0;
    if (!ReadChar('.')) return true;
    int32_t value = 0;
    int kept = 0;
    size_t count = 0;
    while (count < rest_.size() && isDigit(rest_[count])) {
      if (kept < 9) {
        value = value * 10 + (rest_[count] - '0');
        ++kept;
      }
      ++count;
    }
    if (count == 0) return false;
    for (; kept < 9; ++kept) value *= 10;
    rest_.remove_prefix(count);
    *nanos = value;
    return true;
  }

  // YYYY-MM-DD, a day that exists in that month.
  bool ReadDate(PointInTime* t) {
    return ReadNumber(4, 0, 9999, &t->year) && ReadChar('-') &&
           ReadNumber(2, 1, 12, &t->month) && ReadChar('-') &&
           ReadNumber(2, 1, 31, &t->day) &&
           t->day <= daysInMonth(t->year, t->month);
  }

  // HH:MM.
  bool ReadHourMinute(PointInTime* t) {
    return ReadNumber(2, 0, 23, &t->hour) && ReadChar(':') &&
           ReadNumber(2, 0, 59, &t->minute);
  }

  // Sign, hours 0-23, `separator` if not '\0', minutes 0-59.
  bool ReadOffset(char separator, int32_t* offset_minutes) {
    int sign = 0;
    int hours = 0;
    int minutes = 0;
    if (!ReadSign(&sign) || !ReadNumber(2, 0, 23, &hours)) return false;
    if (separator != '\0' && !ReadChar(separator)) return false;
    if (!ReadNumber(2, 0, 59, &minutes)) return false;
    *offset_minutes = sign * (hours * 60 + minutes);
    return true;
  }

 private:
  std::string_view rest_;
};

// A '+' or '-' followed by exactly `digits` ASCII digits.
bool isSignThenDigits(std::string_view text, size_t digits) {
  if (text.size() != digits + 1 || (text[0] != '+' && text[0] != '-')) {
    return false;
  }
  for (char c : text.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The zone names the text form with a numeric offset may end in. They are
// checked for shape only: the numeric offset before them fixes the time.
// Accepted:
//   UTC
//   GMT, GMT+h, GMT+hh, GMT-h, GMT-hh
//   +hh, -hh, +hhmm, -hhmm
//   three to five upper-case letters, a four- or five-letter one ending in T
//   ChST, MeST (the two names with a lower-case letter)
bool isZoneAbbreviation(std::string_view zone) {
  if (zone == "UTC" || zone == "ChST" || zone == "MeST") return true;
  if (zone.starts_with("GMT")) {
    const std::string_view hours = zone.substr(3);
    if (isSignThenDigits(hours, 1) || isSignThenDigits(hours, 2)) return true;
  }
  if (isSignThenDigits(zone, 2) || isSignThenDigits(zone, 4)) return true;
  // Plain letters, "GMT" among them.
  if (zone.size() < 3 || zone.size() > 5) return false;
  for (char c : zone) {
    if (!isUpper(c)) return false;
  }
  return zone.size() == 3 || zone.back() == 'T';
}

// "YYYY-MM-DD HH:MM:SS[.frac] +hhmm ZONE", single spaces, nothing after the
// zone. Some writers store a time's printed form this way, at times followed
// by a monotonic clock reading such as " m=+1.000"; that reading says nothing
// about the wall time, so it is cut off before white space is trimmed.
bool parseWithZoneName(std::string_view text, PointInTime* out) {
  const size_t monotonic = text.find("m=");
  if (monotonic != std::string_view::npos && monotonic > 0) {
    text = text.substr(0, monotonic);
  }
  text = trimSpace(text);

  PointInTime t;
  Cursor cursor(text);
  if (!cursor.ReadDate(&t) || !cursor.ReadChar(' ') ||
      !cursor.ReadHourMinute(&t) || !cursor.ReadChar(':') ||
      !cursor.ReadNumber(2, 0, 59, &t.second) ||
      !cursor.ReadOptionalFraction(&t.nanos) || !cursor.ReadChar(' ') ||
      !cursor.ReadOffset('\0', &t.offset_minutes) || !cursor.ReadChar(' ') ||
      !isZoneAbbreviation(cursor.Rest())) {
    return false;
  }
  *out = t;
  return true;
}

// With one trailing "Z" removed first (no trimming), exactly one of:
//   YYYY-MM-DD HH:MM:SS[.frac]+hh:mm   (or -hh:mm)
//   YYYY-MM-DDTHH:MM:SS[.frac]+hh:mm   (or -hh:mm)
//   YYYY-MM-DD HH:MM:SS[.frac]
//   YYYY-MM-DDTHH:MM:SS[.frac]
//   YYYY-MM-DD HH:MM
//   YYYY-MM-DDTHH:MM
//   YYYY-MM-DD
// No two forms accept the same text, so one left-to-right pass that stops at
// the end of the text is the same as trying them in turn. Forms without an
// offset are UTC.
bool parseIsoLike(std::string_view text, PointInTime* out) {
  if (text.ends_with('Z')) text.remove_suffix(1);

  PointInTime t;
  Cursor cursor(text);
  if (!cursor.ReadDate(&t)) return false;
  if (!cursor.AtEnd()) {
    if (!cursor.ReadChar(' ') && !cursor.ReadChar('T')) return false;
    if (!cursor.ReadHourMinute(&t)) return false;
    if (!cursor.AtEnd()) {
      if (!cursor.ReadChar(':') || !cursor.ReadNumber(2, 0, 59, &t.second) ||
          !cursor.ReadOptionalFraction(&t.nanos)) {
        return false;
      }
      if (!cursor.AtEnd() && !cursor.ReadOffset(':', &t.offset_minutes)) {
        return false;
      }
    }
  }
  if (!cursor.AtEnd()) return false;
  *out = t;
  return true;
}

// Writes the low `width` decimal digits of `value`, zero-padded. Fixed width
// keeps the output inside kRfc3339MaxSize even for out-of-range fields.
char* writeDigits(char* at, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

bool ParseDbTime(std::string_view text, PointInTime* out) {
  return parseWithZoneName(text, out) || parseIsoLike(text, out);
}

std::string_view FormatRfc3339Nano(const PointInTime& time,
                                   std::span<char, kRfc3339MaxSize> buffer) {
  char* at = buffer.data();
  at = writeDigits(at, static_cast<uint32_t>(time.year), 4);
  *at++ = '-';
  at = writeDigits(at, static_cast<uint32_t>(time.month), 2);
  *at++ = '-';
  at = writeDigits(at, static_cast<uint32_t>(time.day), 2);
  *at++ = 'T';
  at = writeDigits(at, static_cast<uint32_t>(time.hour), 2);
  *at++ = ':';
  at = writeDigits(at, static_cast<uint32_t>(time.minute), 2);
  *at++ = ':';
  at = writeDigits(at, static_cast<uint32_t>(time.second), 2);

  // Reduced to nine digits first so that trimming zeros always ends on a
  // non-zero digit and never leaves a bare ".".
  uint32_t nanos = static_cast<uint32_t>(time.nanos) % 1000000000u;
  if (nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    *at++ = '.';
    at = writeDigits(at, nanos, width);
  }

  if (time.offset_minutes == 0) {
    *at++ = 'Z';
  } else {
    // Unsigned negation: the magnitude of INT32_MIN does not fit an int32_t.
    const bool west = time.offset_minutes < 0;
    const uint32_t magnitude = west ? 0u - static_cast<uint32_t>(time.offset_minutes)
                                    : static_cast<uint32_t>(time.offset_minutes);
    *at++ = west ? '-' : '+';
    at = writeDigits(at, magnitude / 60, 2);
    *at++ = ':';
    at = writeDigits(at, magnitude % 60, 2);
  }
  return std::string_view(buffer.data(), static_cast<size_t>(at - buffer.data()));
}

}  // namespace util
