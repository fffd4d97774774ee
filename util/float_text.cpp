// Text forms of doubles on top of std::to_chars, and the reading of
// floating-point literals on top of std::from_chars. The literal reader
// checks the grammar itself and hands std::from_chars a normalised copy in a
// fixed stack buffer, so literals of any length are read without the heap.
#include "util/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace util {
namespace {

using Buffer = std::span<char, kFloatTextMaxSize>;

std::string_view toChars(double value, Buffer buffer,
                         std::chars_format format) {
  // The longest shortest-digit forms used here are 25 characters
  // ("-0.0000012345678901234567"), so this cannot run out of room.
  const auto result = std::to_chars(
      buffer.data(), buffer.data() + buffer.size(), value, format);
  return {buffer.data(), static_cast<size_t>(result.ptr - buffer.data())};
}

// The decimal exponent of text printed by std::to_chars in scientific form
// ("1.5e+300" -> 300, "1e-05" -> -5).
int scientificExponent(std::string_view text) {
  const size_t e = text.rfind('e');
  int exponent = 0;
  for (size_t i = e + 2; i < text.size(); ++i) {
    exponent = exponent * 10 + (text[i] - '0');
  }
  return text[e + 1] == '-' ? -exponent : exponent;
}

// An integer-valued double of at least 2^53 written as its shortest digits
// followed by zeros ("999999999999999900000"). std::to_chars in fixed form
// would print the exact binary value there ("999999999999999868928"); below
// 2^53 the two agree, since the shortest digits must then pin down the
// integer itself.
std::string_view shortestDigitsAsInteger(double value, Buffer buffer) {
  const std::string_view scientific =
      toChars(value, buffer, std::chars_format::scientific);
  const size_t integer_digits = scientificExponent(scientific) + 1;
  // Drop the '.' and the exponent, then pad with zeros; the text only
  // shrinks before the padding, so this works in place.
  const size_t first = value < 0 ? 1 : 0;
  size_t end = first;
  for (size_t i = first; scientific[i] != 'e'; ++i) {
    if (scientific[i] != '.') buffer[end++] = scientific[i];
  }
  while (end < first + integer_digits) buffer[end++] = '0';
  return {buffer.data(), end};
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (folded != lower[i]) return false;
  }
  return true;
}

int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

// Significant digits kept from a mantissa. Every double and every midpoint
// between neighbouring doubles has at most 767 significant decimal digits
// (fewer hex digits), so the first kMaxKeptDigits digits plus one nonzero
// "sticky" digit standing for any nonzero digits dropped after them round
// exactly as the full mantissa does.
constexpr size_t kMaxKeptDigits = 800;

// Beyond this any nonzero mantissa overflows or underflows; the bound is
// far above what digit counts can add or subtract for any real text.
constexpr int64_t kExponentLimit = int64_t{1} << 56;

// A mantissa reduced to 0.DDDD times base^exponent_shift, where the digits
// start at the first nonzero one, written straight into the text that
// std::from_chars will read.
class Mantissa {
 public:
  void AddDigit(int digit, bool after_point) {
    if (digit_count_ == 0 && digit == 0) {
      if (after_point) --exponent_shift_;  // leading zero of the fraction
      return;                              // leading zeros carry nothing
    }
    if (!after_point) ++exponent_shift_;
    if (digit_count_ < kMaxKeptDigits) {
      text_[kPrefixSize + digit_count_++] = "0123456789abcdef"[digit];
    } else if (digit != 0) {
      dropped_nonzero_ = true;
    }
  }

  bool IsZero() const { return digit_count_ == 0; }
  int64_t exponent_shift() const { return exponent_shift_; }

  // "0.DDDD" (with the sticky digit if needed), `marker` and `exponent`,
  // which must lie within +-99999.
  std::string_view Finish(char marker, int64_t exponent) {
    char* end = text_ + kPrefixSize + digit_count_;
    if (dropped_nonzero_) *end++ = '1';
    *end++ = marker;
    end = std::to_chars(end, text_ + sizeof text_, exponent).ptr;
    return {text_, static_cast<size_t>(end - text_)};
  }

 private:
  static constexpr size_t kPrefixSize = 2;
  // Prefix, digits, sticky digit, marker, sign and five exponent digits.
  char text_[kPrefixSize + kMaxKeptDigits + 8] = {'0', '.'};
  size_t digit_count_ = 0;
  bool dropped_nonzero_ = false;
  int64_t exponent_shift_ = 0;  // in digits
};

// Reads [sign] digits of an exponent starting at text[*pos], with "_" only
// between digits, saturating at kExponentLimit. Needs at least one digit.
bool readExponent(std::string_view text, size_t* pos, int64_t* exponent) {
  size_t i = *pos;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    const int digit = digitValue(text[i], /*hex=*/false);
    if (digit >= 0) {
      value = value >= kExponentLimit ? kExponentLimit : value * 10 + digit;
      any_digit = true;
    } else if (text[i] == '_' && any_digit && i + 1 < text.size() &&
               digitValue(text[i + 1], false) >= 0) {
      continue;
    } else {
      break;
    }
  }
  if (!any_digit) return false;
  *pos = i;
  *exponent = negative ? -value : value;
  return true;
}

// Reads an unsigned decimal or hexadecimal (without "0x") literal into
// *magnitude. Hexadecimal literals need the binary "p" exponent.
bool readFiniteMagnitude(std::string_view text, bool hex, double* magnitude) {
  Mantissa mantissa;
  bool after_point = false;
  bool any_digit = false;
  bool previous_is_digit = hex;  // the "0x" prefix counts as a digit for "_"
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const int digit = digitValue(c, hex);
    if (digit >= 0) {
      mantissa.AddDigit(digit, after_point);
      any_digit = previous_is_digit = true;
    } else if (c == '_') {
      if (!previous_is_digit || i + 1 >= text.size() ||
          digitValue(text[i + 1], hex) < 0) {
        return false;
      }
      previous_is_digit = false;
    } else if (c == '.' && !after_point) {
      after_point = true;
      previous_is_digit = false;
    } else {
      break;
    }
  }
  if (!any_digit) return false;

  int64_t exponent = 0;
  const char marker = hex ? 'p' : 'e';
  if (i < text.size() && (text[i] | 0x20) == marker) {
    ++i;
    if (!readExponent(text, &i, &exponent)) return false;
  } else if (hex) {
    return false;
  }
  if (i != text.size()) return false;

  if (mantissa.IsZero()) {
    *magnitude = 0.0;
    return true;
  }
  // The value is 0.DDDD * 10^exponent (or * 2^exponent for hex), with
  // 0.DDDD in [1/base, 1); the limits leave room for subnormals and the
  // rounding of values just below the largest double.
  const int digit_bits = hex ? 4 : 1;
  exponent += mantissa.exponent_shift() * digit_bits;
  const int64_t overflow_above = hex ? 1100 : 400;
  const int64_t underflow_below = hex ? -1200 : -400;
  if (exponent > overflow_above) return false;
  if (exponent < underflow_below) {
    *magnitude = 0.0;
    return true;
  }

  const std::string_view normalised = mantissa.Finish(marker, exponent);
  const char* end = normalised.data() + normalised.size();
  double value;
  const auto result = std::from_chars(
      normalised.data(), end, value,
      hex ? std::chars_format::hex : std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // The digits are nonzero and 0.DDDD >= 1/base, so the value only leaves
    // the double range upward when the exponent is positive; a nonpositive
    // one means it rounded to zero.
    if (exponent > 0) return false;
    *magnitude = 0.0;
    return true;
  }
  if (result.ec != std::errc() || result.ptr != end) return false;
  *magnitude = value;
  return true;
}

}  // namespace

std::string_view FormatJsonNumber(double value, Buffer buffer) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 0x1p53)) {
    return toChars(value, buffer, std::chars_format::fixed);
  }
  if (magnitude >= 0x1p53 && magnitude < 1e21) {
    return shortestDigitsAsInteger(value, buffer);
  }
  std::string_view text = toChars(value, buffer, std::chars_format::scientific);
  const size_t n = text.size();
  // Single-digit negative exponents are written without the zero: "1e-7".
  if (text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    buffer[n - 2] = buffer[n - 1];
    text.remove_suffix(1);
  }
  return text;
}

std::string_view FormatGeneral(double value, Buffer buffer) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const std::string_view scientific =
      toChars(value, buffer, std::chars_format::scientific);
  const int exponent = scientificExponent(scientific);
  if (exponent < -4 || exponent > 5) return scientific;
  return toChars(value, buffer, std::chars_format::fixed);
}

bool ParseFloatLiteral(std::string_view text, double* out) {
  bool negative = false;
  bool has_sign = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    has_sign = true;
    text.remove_prefix(1);
  }
  double magnitude;
  if (equalsIgnoringCase(text, "inf") || equalsIgnoringCase(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equalsIgnoringCase(text, "nan")) {
    if (has_sign) return false;
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    const bool hex = text.size() >= 2 && text[0] == '0' &&
                     (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    if (!readFiniteMagnitude(text, hex, &magnitude)) return false;
  }
  *out = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace util
