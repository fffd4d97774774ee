// Tests for the text forms of doubles and the floating-point literal reader.
#include "util/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace util {
namespace {

// Bit-exact comparisons through SameDouble, and the isnan checks, depend on these being the
// standard positive infinity and a quiet NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The stack array has exactly kFloatTextMaxSize chars, so it converts to the fixed-extent span the
// formatter takes. The returned view may point into that array, so it is copied into a string
// before the array goes out of scope.
std::string JsonNumber(double value) {
  char buffer[kFloatTextMaxSize];
  return std::string(FormatJsonNumber(value, buffer));
}

// Same copy-out as JsonNumber. For NaN and the infinities the view points at a string literal
// rather than the buffer, and the copy handles both alike.
std::string General(double value) {
  char buffer[kFloatTextMaxSize];
  return std::string(FormatGeneral(value, buffer));
}

// Compares bit patterns so that 0 and -0 are told apart.
::testing::AssertionResult SameDouble(double expected, double actual) {
  if (std::bit_cast<uint64_t>(expected) == std::bit_cast<uint64_t>(actual)) {
    return ::testing::AssertionSuccess();
  }
  // Both values are printed in hex-float form so that a one-ulp difference shows, which the
  // default decimal precision could hide.
  return ::testing::AssertionFailure()
         << "expected " << std::hexfloat << expected << ", got " << actual;
}

struct FormatCase {
  double value;
  std::string_view expected;
};

TEST(FormatJsonNumberTest, PositionalInsideRangeElseExponent) {
  const FormatCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {-0.0000012345678901234567, "-0.0000012345678901234567"},
      {9.999999999999997e-7, "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-10, "5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 rounds to 2^53
      {1e17, "100000000000000000"},
      {1e20, "100000000000000000000"},
      // Shortest digits then zeros, not the exact binary value
      // 999999999999999868928.
      {999999999999999900000.0, "999999999999999900000"},
      {-999999999999999900000.0, "-999999999999999900000"},
      {0x1p69, "590295810358705700000"},
      {1e21, "1e+21"},
      {2.5e22, "2.5e+22"},
      {1e23, "1e+23"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // The input is streamed in hex form on failure because the decimal literal in the table may
    // itself have been rounded.
    EXPECT_EQ(JsonNumber(c.value), c.expected) << std::hexfloat << c.value;
  }
}

TEST(FormatGeneralTest, PositionalForExponentsFromMinus4To5) {
  // The choice follows the exponent of the scientific form. So 999999.5 (exponent 5) stays
  // positional, while 1e6 (exponent 6) and 0.00001 (exponent -5) switch. -kNaN still prints "NaN"
  // because the isnan test ignores the sign.
  const FormatCase cases[] = {
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {0.0, "0"},
      {-0.0, "-0"},
      {2, "2"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {2.5e-5, "2.5e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(General(c.value), c.expected) << std::hexfloat << c.value;
  }
}

// Random bit patterns over the whole finite range: both forms must read
// back as the same double, and the JSON form must pick positional or
// exponent notation by magnitude.
TEST(FloatTextTest, FormsReadBackExactly) {
  // A fixed seed makes the 200000 bit patterns the same on every run, so a failure can be
  // reproduced.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    // Raw 64-bit words reach subnormals and every exponent. Patterns with an all-ones exponent are
    // NaN or infinity and are skipped, since FormatJsonNumber requires a finite value.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string json = JsonNumber(value);
    const std::string general = General(value);
    // Starting from NaN means a parse that reported success without writing would fail SameDouble
    // against the finite value.
    double parsed = kNaN;
    ASSERT_TRUE(ParseFloatLiteral(json, &parsed)) << json;
    ASSERT_TRUE(SameDouble(value, parsed)) << json;
    ASSERT_TRUE(ParseFloatLiteral(general, &parsed)) << general;
    ASSERT_TRUE(SameDouble(value, parsed)) << general;

    const double magnitude = std::fabs(value);
    // This follows the header's 1e21 rule rather than the formatter's internal 2^53 split.
    // Integers from 2^53 up to 1e21 are printed positionally by a separate path and must still
    // contain no 'e'.
    const bool positional = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    ASSERT_EQ(json.find('e') == std::string::npos, positional) << json;
  }
}

struct ParseCase {
  std::string_view text;
  double expected;
};

TEST(ParseFloatLiteralTest, AcceptsLiterals) {
  // Notable acceptances: "0x_1p0" is allowed because the 0x prefix counts as a digit before an
  // underscore. ".5" and "5." are allowed because either side of the point may be empty.
  // "0x1p-1074" is the smallest subnormal, and the decimal 4.94...e-324 must land on that same
  // value.
  const ParseCase cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+0.0", 0.0},
      {"1", 1.0},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"007", 7.0},
      {"0.0125", 0.0125},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"1.5e300", 1.5e300},
      {"1_000.5", 1000.5},
      {"1_000_000", 1e6},
      {"0.000_001", 1e-6},
      {"1e1_0", 1e10},
      {"inf", kInf},
      {"INF", kInf},
      {"-Inf", -kInf},
      {"+infinity", kInf},
      {"-InFiNiTy", -kInf},
      {"0x1p-2", 0.25},
      {"0x1.8p1", 3.0},
      {"0X1P+3", 8.0},
      {"0xAp0", 10.0},
      {"0xa.8p0", 10.5},
      {"0x.8p0", 0.5},
      {"0x8.p0", 8.0},
      {"-0x1p0", -1.0},
      {"-0x0p0", -0.0},
      {"0x_1p0", 1.0},
      {"0xff_ffp0", 65535.0},
      {"0x1p-1074", 0x1p-1074},
      {"0x1.fffffffffffffp1023", DBL_MAX},
      {"1.7976931348623157e308", DBL_MAX},
      {"2.2250738585072014e-308", DBL_MIN},
      {"4.9406564584124654e-324", 0x1p-1074},
  };
  for (const auto& c : cases) {
    // out starts at 123.0, which no expected value equals, so a success that never writes it is
    // caught.
    double out = 123.0;
    EXPECT_TRUE(ParseFloatLiteral(c.text, &out)) << c.text;
    EXPECT_TRUE(SameDouble(c.expected, out)) << c.text;
  }
}

TEST(ParseFloatLiteralTest, NanOnlyWithoutSign) {
  for (std::string_view text : {"nan", "NaN", "NAN"}) {
    double out = 0;
    EXPECT_TRUE(ParseFloatLiteral(text, &out)) << text;
    // Only NaN-ness is checked; the payload is not.
    EXPECT_TRUE(std::isnan(out)) << text;
  }
  // A sign is rejected before nan even though one is accepted before inf, and on that failure out
  // must keep its prior value.
  for (std::string_view text : {"+nan", "-nan", "-NaN"}) {
    double out = 7.0;
    EXPECT_FALSE(ParseFloatLiteral(text, &out)) << text;
    EXPECT_EQ(out, 7.0) << text;
  }
}

TEST(ParseFloatLiteralTest, RejectsMalformedAndLeavesOutputAlone) {
  // These are near-misses of each accepted form. "0x1e5" fails because e is a hex digit, which
  // leaves the mantissa 1e5 without the required p exponent. "0_x1p0" fails while "0x_1p0" passes,
  // since a plain 0 followed by an underscore and then x has no digit after the underscore.
  const std::string_view cases[] = {
      "", "+", "-", ".", "+.", "e5", "1e", "1e+", "1e-", "1.5.2", "1..5",
      "--1", "+-1", " 1", "1 ", "1 000", "1,5", "1f", "1e5.5", "1e5e5",
      "in", "infin", "infinityy", "+infinit", "nana", "0x", "0xp0", "0x.p0",
      "0x1", "0x10", "0x1.8", "0x1p", "0x1p+", "0x1e5", "0xgp0", "x1p0",
      "0x1p0x", "0x1.8p1.5",
      // Underscores only between digits.
      "_1", "1_", "1__0", "1_.5", "1._5", "_.5", "1_e5", "1e_5", "1e5_",
      "+_1", "0_x1p0", "0x1_p0", "0x_.8p0", "0x1._8p0", "0x1p_1", "_inf",
      "in_f",
  };
  for (std::string_view text : cases) {
    double out = 7.0;
    EXPECT_FALSE(ParseFloatLiteral(text, &out)) << '"' << text << '"';
    EXPECT_EQ(out, 7.0) << '"' << text << '"';
  }
}

// Values past the largest double fail; values too small for the smallest
// subnormal round to a signed zero, and values in the subnormal range or
// near the top round to nearest, ties to even.
TEST(ParseFloatLiteralTest, RangeLimits) {
  // "1.7976931348623159e308" lies past the midpoint between DBL_MAX and 2^1024.
  // "0x1.fffffffffffff8p1023" is exactly that midpoint, and ties to even round it up, to overflow.
  // The 24-digit exponent saturates in readExponent instead of wrapping.
  const std::string_view overflows[] = {
      "1e400", "-1e400", "1.7976931348623159e308",
      "0x1p1024", "0x1p2000", "-0x1p2000", "0x1.fffffffffffff8p1023",
      "1e999999999999999999999999",
  };
  for (std::string_view text : overflows) {
    double out = 7.0;
    EXPECT_FALSE(ParseFloatLiteral(text, &out)) << text;
    EXPECT_EQ(out, 7.0) << text;
  }

  // The smallest subnormal 2^-1074 is about 4.94e-324, so half of it is about 2.47e-324. 2e-324 is
  // below that half and gives zero; 3e-324 is above it and gives 2^-1074. A sign survives rounding
  // to zero, and "0.0e99999" returns zero before any exponent check because its mantissa is zero.
  const ParseCase rounded[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-999999999999999999999999", 0.0},
      {"0x1p-2000", 0.0},
      {"-0x1p-2000", -0.0},
      {"2e-324", 0.0},
      {"3e-324", 0x1p-1074},
      {"-3e-324", -0x1p-1074},
      {"0x1p-1075", 0.0},  // halfway to the smallest subnormal: even is 0
      {"0x1.0000001p-1075", 0x1p-1074},
      {"0x1.8p-1074", 0x1p-1073},  // halfway between 1 and 2 units: even is 2
      {"1.7976931348623158e308", DBL_MAX},
      {"0x1.fffffffffffff7ffp1023", DBL_MAX},
      {"0.0e99999", 0.0},
  };
  for (const auto& c : rounded) {
    double out = 7.0;
    EXPECT_TRUE(ParseFloatLiteral(c.text, &out)) << c.text;
    EXPECT_TRUE(SameDouble(c.expected, out)) << c.text;
  }
}

// Literals far longer than the digits kept for conversion: dropped digits
// must still decide a tie, and long runs of zeros must move the exponent.
TEST(ParseFloatLiteralTest, LongLiterals) {
  // 2000 zeros is far longer than the 800 digits the parser keeps, so cases built from it depend
  // on the sticky digit or on uncounted digits still moving the exponent.
  const std::string zeros(2000, '0');
  // 1 + 2^-53 is exactly halfway between 1 and the next double.
  const std::string halfway = "1.00000000000000011102230246251565404236316680908203125";
  // 0x1.00000000000008 is 1 + 8*16^-14 = 1 + 2^-53, the same midpoint in hex.
  const std::string hex_halfway = "0x1.00000000000008";
  const double next_after_one = 1.0 + 0x1p-52;
  // The midpoint alone ties to even and gives 1.0. A 1 placed after 2000 zeros is past the kept
  // digits, so only the sticky digit can lift it above halfway to next_after_one. In the exponent
  // cases, 1 followed by 2000 zeros is 10^2000, which e-2000 cancels, and 0x1 followed by 2000 hex
  // zeros is 16^2000 = 2^8000, which p-8000 cancels.
  const struct {
    std::string text;
    double expected;
  } cases[] = {
      {halfway, 1.0},
      {halfway + zeros, 1.0},
      {halfway + zeros + "1", next_after_one},
      {halfway + zeros + "1e0", next_after_one},
      {"-" + halfway + zeros + "1", -next_after_one},
      {hex_halfway + zeros + "p0", 1.0},
      {hex_halfway + zeros + "1p0", next_after_one},
      {"1" + zeros + "e-2000", 1.0},
      {"0." + zeros + "1e2001", 1.0},
      {"0x1" + zeros + "p-8000", 1.0},
      {"0x0." + zeros + "1p8004", 1.0},
      {"0." + zeros + "e5", 0.0},
      {"0." + zeros + "1", 0.0},  // 1e-2001
  };
  for (const auto& c : cases) {
    double out = 7.0;
    // Only the first 60 characters are printed on failure, since the literals run past 2000.
    EXPECT_TRUE(ParseFloatLiteral(c.text, &out)) << c.text.substr(0, 60);
    EXPECT_TRUE(SameDouble(c.expected, out)) << c.text.substr(0, 60);
  }
  double out = 7.0;
  // With no exponent, 10^2000 and 16^2000 overflow and fail. The third call fails on its trailing
  // underscore. out staying 7.0 shows none of the three wrote it.
  EXPECT_FALSE(ParseFloatLiteral("1" + zeros, &out));
  EXPECT_FALSE(ParseFloatLiteral("0x1" + zeros + "p0", &out));
  EXPECT_FALSE(ParseFloatLiteral(zeros + "_", &out));
  EXPECT_EQ(out, 7.0);
}

}  // namespace
}  // namespace util
