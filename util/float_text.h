// Text forms of 64-bit floating-point values, all built on the shortest
// round-trip digits of std::to_chars, and the reading of a floating-point
// literal. None of these allocate.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace util {

inline constexpr size_t kFloatTextMaxSize = 32;

// The JSON number form: positional when the value is zero or its magnitude
// is in [1e-6, 1e21) ("0", "1.5", "0.000001", "100000000000000000000"),
// else exponent form with a sign and at least two exponent digits, except
// that a "e-0d" ending loses its zero ("1e-7", "1.5e-7", "1e+21", "5e-324").
// Negative zero gives "-0". Precondition: `value` is finite.
std::string_view FormatJsonNumber(double value,
                                  std::span<char, kFloatTextMaxSize> buffer);

// The general text form: positional when the decimal exponent is in [-4, 5]
// ("2", "2.5", "123456", "0.0001"), else exponent form with a sign and at
// least two exponent digits ("1e+06", "1.234567e+06", "1e-05"). NaN gives
// "NaN", the infinities "+Inf" and "-Inf", negative zero "-0".
std::string_view FormatGeneral(double value,
                               std::span<char, kFloatTextMaxSize> buffer);

// Reads a floating-point literal: optional sign, then decimal digits with
// optional fraction and exponent, or 0x/0X hexadecimal with a binary "p"
// exponent, or "inf", "infinity", "nan" in any letter case ("nan" takes no
// sign); "_" only between digits; no surrounding spaces. Overflow fails;
// underflow gives the nearest representable value. Returns false and leaves
// *out unchanged on failure.
bool ParseFloatLiteral(std::string_view text, double* out);

}  // namespace util
