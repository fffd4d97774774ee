// Tests for reading column time text and writing it as RFC 3339: which texts
// are accepted, the exact fields they yield, the texts that must be refused
// without touching the output, and the RFC 3339 rendering.

#include "util/timeparse.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>

namespace util {
namespace {

// PointInTime has no operator==; a tuple compares all fields and prints them.
auto Fields(const PointInTime& t) {
  return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second,
                         t.nanos, t.offset_minutes);
}

std::string Format(const PointInTime& t) {
  std::array<char, kRfc3339MaxSize> buffer;
  return std::string(FormatRfc3339Nano(t, buffer));
}

// A value no successful parse in these tests produces, so an overwrite shows.
constexpr PointInTime kSentinel{1111, 11, 11, 11, 11, 11, 111, -111};

struct AcceptCase {
  const char* text;
  PointInTime want;
};

TEST(ParseDbTimeTest, AcceptedFormsYieldExactFields) {
  const AcceptCase cases[] = {
      // Date only, and the hour-minute forms: UTC, zero seconds.
      {"2024-01-15", {2024, 1, 15, 0, 0, 0, 0, 0}},
      {"2024-01-15 10:30", {2024, 1, 15, 10, 30, 0, 0, 0}},
      {"2024-01-15T10:30", {2024, 1, 15, 10, 30, 0, 0, 0}},
      // Seconds, with and without a fraction.
      {"2024-01-15 10:30:45", {2024, 1, 15, 10, 30, 45, 0, 0}},
      {"2024-01-15T10:30:45.5", {2024, 1, 15, 10, 30, 45, 500000000, 0}},
      {"2024-01-15 10:30:45.000000001", {2024, 1, 15, 10, 30, 45, 1, 0}},
      // Beyond nine digits the rest is dropped, never rounded up.
      {"2024-01-15 10:30:45.1234567891", {2024, 1, 15, 10, 30, 45, 123456789, 0}},
      {"2024-01-15 10:30:45.9999999999999", {2024, 1, 15, 10, 30, 45, 999999999, 0}},
      // Offsets with a colon; west is negative.
      {"2024-01-15 10:30:00.5+02:00", {2024, 1, 15, 10, 30, 0, 500000000, 120}},
      {"2024-01-15T10:30:00-03:30", {2024, 1, 15, 10, 30, 0, 0, -210}},
      {"2024-01-15T10:30:00+23:59", {2024, 1, 15, 10, 30, 0, 0, 1439}},
      {"2024-01-15T10:30:00-00:00", {2024, 1, 15, 10, 30, 0, 0, 0}},
      // One trailing Z is removed before any form is tried.
      {"2024-01-15Z", {2024, 1, 15, 0, 0, 0, 0, 0}},
      {"2024-01-15T10:30Z", {2024, 1, 15, 10, 30, 0, 0, 0}},
      {"2024-01-15T10:30:00.25Z", {2024, 1, 15, 10, 30, 0, 250000000, 0}},
      {"2024-01-15T10:30:00+01:00Z", {2024, 1, 15, 10, 30, 0, 0, 60}},
      // Numeric offset plus zone name: the number decides, the name is ignored.
      {"2024-01-15 10:30:00 +0000 UTC", {2024, 1, 15, 10, 30, 0, 0, 0}},
      {"2024-01-15 10:30:00 -0800 UTC", {2024, 1, 15, 10, 30, 0, 0, -480}},
      {"2024-01-15 10:30:00.123456789 +0530 IST m=+0.000000001",
       {2024, 1, 15, 10, 30, 0, 123456789, 330}},
      {"2024-01-15 10:30:00.1234567899 +0530 IST", {2024, 1, 15, 10, 30, 0, 123456789, 330}},
      {" \t2024-01-15 10:30:00 +0100 CET\r\n\v\f", {2024, 1, 15, 10, 30, 0, 0, 60}},
      // White space beyond ASCII: no-break space, ideographic space, next line,
      // line separator, narrow no-break space.
      {"\u00A0\u30002024-01-15 10:30:00 +0900 JST\xC2\x85\u2028\u202F",
       {2024, 1, 15, 10, 30, 0, 0, 540}},
      // The first and last of the spaces U+2000 to U+200A.
      {"\u20002024-01-15 10:30:00 +0900 JST\u200A", {2024, 1, 15, 10, 30, 0, 0, 540}},
      // Bounds of every field.
      {"0000-01-01 00:00:00", {0, 1, 1, 0, 0, 0, 0, 0}},
      {"9999-12-31T23:59:59.999999999", {9999, 12, 31, 23, 59, 59, 999999999, 0}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.text);
    PointInTime got = kSentinel;
    ASSERT_TRUE(ParseDbTime(c.text, &got));
    EXPECT_EQ(Fields(got), Fields(c.want));
  }
}

TEST(ParseDbTimeTest, ColumnTextToRfc3339) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-01-15 10:30:00.5+02:00", "2024-01-15T10:30:00.5+02:00"},
      {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30", "2024-01-15T10:30:00Z"},
      {"2024-01-15", "2024-01-15T00:00:00Z"},
      {"2024-01-15 10:30:00 +0000 UTC", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00.123456789 +0530 IST m=+0.000000001",
       "2024-01-15T10:30:00.123456789+05:30"},
      {"2024-01-15 10:30:00+00:00", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00-00:00", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00.000", "2024-01-15T10:30:00Z"},
      {"2024-01-15 10:30:00.1234567891", "2024-01-15T10:30:00.123456789Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PointInTime t;
    ASSERT_TRUE(ParseDbTime(c.text, &t));
    EXPECT_EQ(Format(t), c.want);
  }
}

TEST(ParseDbTimeTest, DayMustExistInItsMonth) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-02-29 12:00:00", true},   // divisible by 4
      {"2023-02-29 12:00:00", false},  // not divisible by 4
      {"1900-02-29", false},           // century not divisible by 400
      {"2000-02-29", true},            // century divisible by 400
      {"0000-02-29", true},            // year 0 is divisible by 400
      {"2023-02-28", true},
      {"2024-02-30", false},
      {"2024-04-30", true},
      {"2024-04-31", false},
      {"2024-06-31", false},
      {"2024-09-31", false},
      {"2024-11-31", false},
      {"2024-12-31", true},
      // The other months of 31 days.
      {"2024-03-31", true},
      {"2024-05-31", true},
      {"2024-07-31", true},
      {"2024-08-31", true},
      {"2024-10-31", true},
      {"2024-01-32", false},
      {"2024-01-00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PointInTime t;
    EXPECT_EQ(ParseDbTime(c.text, &t), c.ok);
  }
}

TEST(ParseDbTimeTest, RejectsAndLeavesOutputUnchanged) {
  const char* const cases[] = {
      "",
      "hello",
      "Z",
      // Field widths are fixed.
      "2024-1-15",
      "2024-01-5",
      "024-01-15",
      "12024-01-15",
      "2024-01-15 1:30",
      "2024-01-15 10:30:0",
      "2024-01-15 10:30:00+2:00",
      "2024-01-15 10:30:00+02:0",
      // Ranges.
      "2024-00-10",
      "2024-13-01",
      "2024-01-15 24:00:00",
      "2024-01-15 10:60",
      "2024-01-15 10:30:60",
      "2024-01-15 10:30:00+24:00",
      "2024-01-15 10:30:00+05:60",
      // Separators are exact, and the whole text must be used.
      "2024/01/15",
      "2024-01-15t10:30",
      "2024-01-15  10:30",
      "2024-01-15 10-30",
      "2024-01-15 10:30:00,5",
      "2024-01-15 10:30:00+0200",
      "2024-01-15 10:30:00 +02:00",
      "2024-01-15 10:30:00 05:30",
      "2024-0a-15",
      // A fraction needs a digit and only follows the seconds.
      "2024-01-15 10:30:00.",
      "2024-01-15 10:30:00.Z",
      "2024-01-15 10:30.5",
      // Only one Z, only at the end, only upper case.
      "2024-01-15ZZ",
      "2024-01-15z",
      "2024-01-15 10:30:00Z+02:00",
      // No trimming outside the zone-name form.
      " 2024-01-15",
      "\u00A02024-01-15",
      // A character that only looks blank is not white space.
      "\u200B2024-01-15 10:30:00 +0900 JST",
      "2024-01-15 ",
      "2024-01-15\n",
      // The zone-name form wants +hhmm, then a zone, with single spaces.
      "2024-01-15 10:30:00 +05:30 IST",
      "2024-01-15 10:30:00 +0530",
      "2024-01-15 10:30:00 +0530 ",
      "2024-01-15 10:30:00  +0530 IST",
      "2024-01-15 10:30:00 +0530  IST",
      "2024-01-15 10:30:00\t+0530 IST",
      "2024-01-15 10:30 +0530 IST",
      "2024-01-15 10:30:00 +2400 UTC",
      "2024-01-15 10:30:00 +0560 UTC",
      "2024-01-15 10:30:00. +0000 UTC",
      "2024-01-15 10:30:00 +0000 UTC extra",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    PointInTime t = kSentinel;
    EXPECT_FALSE(ParseDbTime(text, &t));
    EXPECT_EQ(Fields(t), Fields(kSentinel));
  }
}

TEST(ParseDbTimeTest, ZoneNameShapes) {
  const struct {
    const char* zone;
    bool ok;
  } cases[] = {
      {"UTC", true},    {"GMT", true},     {"GMT+5", true},   {"GMT-11", true},
      {"+07", true},    {"-0330", true},   {"EST", true},     {"CEST", true},
      {"AKDT", true},   {"ABCDT", true},   {"ChST", true},    {"MeST", true},
      {"GMTT", true},  // four letters ending in T, whatever the first three
      {"GMT+", false},  {"GMT+123", false}, {"GMT5", false},  {"GMT+a", false},
      {"+7", false},    {"+073", false},    {"+07300", false}, {"07", false},
      {"+0a", false},   {"EU", false},      {"CESX", false},  {"ABCDEF", false},
      {"ABCDET", false}, {"est", false},    {"Est", false},   {"ChSX", false},
      {"UT C", false},  {"E1T", false},    {"ABCDX", false},  // five letters need the T
  };
  for (const auto& c : cases) {
    const std::string text = std::string("2024-01-15 10:30:00 +0200 ") + c.zone;
    SCOPED_TRACE(text);
    PointInTime t = kSentinel;
    EXPECT_EQ(ParseDbTime(text, &t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t.offset_minutes, 120);
    }
  }
}

TEST(ParseDbTimeTest, MonotonicReadingIsCutAtFirstMarker) {
  PointInTime t = kSentinel;
  // Everything from the first "m=" goes, even text that is not a clock reading.
  ASSERT_TRUE(ParseDbTime("2024-01-15 10:30:00 -0700 MST m=garbage m=+1", &t));
  EXPECT_EQ(Fields(t), Fields(PointInTime{2024, 1, 15, 10, 30, 0, 0, -420}));

  // Only the zone-name form is cut: the others must use the whole text.
  t = kSentinel;
  EXPECT_FALSE(ParseDbTime("2024-01-15 10:30:00 m=+1", &t));
  EXPECT_EQ(Fields(t), Fields(kSentinel));
}

TEST(FormatRfc3339NanoTest, Renders) {
  const struct {
    PointInTime time;
    const char* want;
  } cases[] = {
      {{2024, 1, 15, 10, 30, 0, 0, 0}, "2024-01-15T10:30:00Z"},
      {{1, 2, 3, 4, 5, 6, 0, 0}, "0001-02-03T04:05:06Z"},
      {{2024, 1, 15, 10, 30, 0, 1, 0}, "2024-01-15T10:30:00.000000001Z"},
      {{2024, 1, 15, 10, 30, 0, 120000000, 0}, "2024-01-15T10:30:00.12Z"},
      {{2024, 1, 15, 10, 30, 0, 100000, 0}, "2024-01-15T10:30:00.0001Z"},
      {{2024, 1, 15, 10, 30, 0, 0, 330}, "2024-01-15T10:30:00+05:30"},
      {{2024, 1, 15, 10, 30, 0, 0, -90}, "2024-01-15T10:30:00-01:30"},
      {{2024, 1, 15, 10, 30, 0, 0, -5}, "2024-01-15T10:30:00-00:05"},
      {{9999, 12, 31, 23, 59, 59, 999999999, -1439},
       "9999-12-31T23:59:59.999999999-23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::array<char, kRfc3339MaxSize> buffer;
    const std::string_view got = FormatRfc3339Nano(c.time, buffer);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.data(), buffer.data());
  }
}

}  // namespace
}  // namespace util
