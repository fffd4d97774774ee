// Points in time held as text in DATE, DATETIME and TIMESTAMP columns, and
// their RFC 3339 text.
//
// Accepted forms, first match wins (parseWithZoneName and parseIsoLike in
// timeparse.cpp spell them out): "YYYY-MM-DD HH:MM:SS[.frac] +hhmm ZONE"
// (after cutting at "m=" and trimming white space), then, with one
// trailing "Z" removed,
//   YYYY-MM-DD[ |T]HH:MM:SS[.frac][+|-]hh:mm
//   YYYY-MM-DD[ |T]HH:MM:SS[.frac]
//   YYYY-MM-DD[ |T]HH:MM
//   YYYY-MM-DD
// Forms without an offset are UTC. Every field must be in range (a day that
// exists in its month, hour 0-23, minute and second 0-59).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace util {

// A civil date and time as written, in its own UTC offset.
struct PointInTime {
  int year = 0;    // 0..9999
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;           // 0..999999999; fraction digits past 9 are dropped
  int32_t offset_minutes = 0;  // east of UTC; 0 for UTC
};

// Returns false and leaves *out unchanged when `text` is in none of the forms.
bool ParseDbTime(std::string_view text, PointInTime* out);

// Longest RFC 3339 text: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+hh:mm".
inline constexpr size_t kRfc3339MaxSize = 35;

// Writes date, "T", time, "." and the fraction without trailing zeros (no
// "." when the fraction is zero), then "Z" for a zero offset or +hh:mm /
// -hh:mm. Returns the text, which lives in `buffer`. Never allocates.
std::string_view FormatRfc3339Nano(const PointInTime& time,
                                   std::span<char, kRfc3339MaxSize> buffer);

}  // namespace util
