// Quoting a value for an error line: printable UTF-8 stays, the rest is escaped.
#include "util/quote.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace util {
namespace {

struct DecodedRune {
  char32_t code_point;
  std::size_t length;  // bytes
};

// Decodes one UTF-8 sequence at the start of `bytes` (non-empty). Returns
// nullopt for a byte that does not begin a valid, shortest-form sequence of
// a non-surrogate code point; the caller then escapes that byte alone.
std::optional<DecodedRune> decodeUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[0] < 0x80) return DecodedRune{p[0], 1};
  const std::size_t length = Utf8SequenceLength(p, bytes.size());
  if (length == 0) return std::nullopt;
  // The lead keeps 5, 4 or 3 bits of the code point; each other byte 6.
  char32_t code_point = p[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (p[i] & 0x3F);
  return DecodedRune{code_point, length};
}

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points treated as not printable. This approximates the Unicode
// printable class (letters, marks, numbers, punctuation, symbols and U+0020)
// without the full category tables: it lists the controls, format
// characters, separators other than U+0020, private use and noncharacters
// that matter in practice, and treats everything else as printable.
constexpr CodePointRange kNonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},
    {0x00AD, 0x00AD},   {0x1680, 0x1680},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t code_point) {
  // U+xxFFFE and U+xxFFFF are noncharacters in every plane.
  if ((code_point & 0xFFFE) == 0xFFFE) return false;
  for (const CodePointRange& range : kNonPrintable) {
    if (code_point >= range.first && code_point <= range.last) return false;
  }
  return true;
}

void appendHex(std::string& out, uint32_t value, int digit_count) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digit_count - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

std::optional<std::string_view> shortEscape(char32_t code_point) {
  switch (code_point) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return std::nullopt;
  }
}

void appendEscapedRune(std::string& out, char32_t code_point) {
  if (const auto escape = shortEscape(code_point)) {
    out += *escape;
  } else if (code_point < 0x20 || code_point == 0x7F) {
    out += "\\x";
    appendHex(out, code_point, 2);
  } else if (code_point <= 0xFFFF) {
    out += "\\u";
    appendHex(out, code_point, 4);
  } else {
    out += "\\U";
    appendHex(out, code_point, 8);
  }
}

}  // namespace

std::string QuoteValue(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::optional<DecodedRune> rune = decodeUtf8(text.substr(i));
    if (!rune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const char32_t code_point = rune->code_point;
    if (code_point == '"' || code_point == '\\') {
      out += '\\';
      out += static_cast<char>(code_point);
    } else if (isPrintable(code_point)) {
      out += text.substr(i, rune->length);
    } else {
      appendEscapedRune(out, code_point);
    }
    i += rune->length;
  }
  out += '"';
  return out;
}

}  // namespace util
