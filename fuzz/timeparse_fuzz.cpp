// Fuzz target: arbitrary text through the time-form reader, and arbitrary
// points in time through the RFC 3339 writer.
//
// Invariants:
//   - a refused text leaves the output untouched;
//   - an accepted value has every field in range and re-formats to valid
//     RFC 3339 text (checked by fuzz/rfc3339_check.h), which the reader
//     accepts again with the same fields;
//   - the writer stays inside its kRfc3339MaxSize buffer for any field
//     values, in range or not (the buffer is exactly that big on the heap,
//     so AddressSanitizer sees any write past it).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "fuzz/fuzz_support.h"
#include "fuzz/rfc3339_check.h"
#include "util/timeparse.h"

namespace {

auto fields(const util::PointInTime& t) {
  return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanos,
                         t.offset_minutes);
}

std::string describe(const util::PointInTime& t) {
  char text[160];
  std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d nanos %d offset %d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.nanos, t.offset_minutes);
  return text;
}

std::string_view format(const util::PointInTime& t, char* buffer) {
  const std::string_view text = util::FormatRfc3339Nano(
      t, std::span<char, util::kRfc3339MaxSize>(buffer, util::kRfc3339MaxSize));
  FUZZ_CHECK(text.data() == buffer && text.size() <= util::kRfc3339MaxSize, describe(t));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<char[]> buffer(new char[util::kRfc3339MaxSize]);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  constexpr util::PointInTime kSentinel{1111, 11, 11, 11, 11, 11, 111, -111};
  util::PointInTime parsed = kSentinel;
  if (!util::ParseDbTime(text, &parsed)) {
    FUZZ_CHECK(fields(parsed) == fields(kSentinel), "refused " + fuzz::Printable(text));
  } else {
    FUZZ_CHECK(parsed.year >= 0 && parsed.year <= 9999 && parsed.month >= 1 &&
                   parsed.month <= 12 && parsed.day >= 1 && parsed.day <= 31 &&
                   parsed.hour >= 0 && parsed.hour <= 23 && parsed.minute >= 0 &&
                   parsed.minute <= 59 && parsed.second >= 0 && parsed.second <= 59 &&
                   parsed.nanos >= 0 && parsed.nanos <= 999999999 &&
                   parsed.offset_minutes > -24 * 60 && parsed.offset_minutes < 24 * 60,
               fuzz::Printable(text) + " gave " + describe(parsed));
    const std::string formatted(format(parsed, buffer.get()));
    const std::string problem = fuzz::Rfc3339Problem(formatted);
    FUZZ_CHECK(problem.empty(), problem + ": " + fuzz::Printable(text) + " -> " + formatted);
    util::PointInTime again = kSentinel;
    FUZZ_CHECK(util::ParseDbTime(formatted, &again), formatted);
    FUZZ_CHECK(fields(again) == fields(parsed),
               formatted + " reads back as " + describe(again) + ", not " + describe(parsed));
  }

  // The same bytes as raw field values for the writer.
  util::PointInTime raw;
  int32_t words[8] = {};
  std::memcpy(words, data, std::min(size, sizeof words));
  raw.year = words[0];
  raw.month = words[1];
  raw.day = words[2];
  raw.hour = words[3];
  raw.minute = words[4];
  raw.second = words[5];
  raw.nanos = words[6];
  raw.offset_minutes = words[7];
  format(raw, buffer.get());
  return 0;
}
