// A small strict JSON reader (RFC 8259) for checking what the service
// writes: no extensions, no trailing commas, no lone surrogates, valid
// UTF-8 only, nothing after the value but white space. Strings come back
// decoded to UTF-8; numbers as their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

// One node of the tree that JsonReader builds; only the fields matching kind carry meaning, and
// the rest keep their defaults.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's decoded bytes, or a number's text
  std::vector<JsonValue> items;
  // An object's members in order, repeats kept: names and values.
  std::vector<std::string> names;
  // Parallel to names: values[i] is the value written after names[i], so duplicate names stay
  // separate entries.
  std::vector<JsonValue> values;
};

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, not a surrogate).
inline void AppendUtf8(std::string& out, uint32_t code_point) {
  // The range of code_point picks the length: for U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29,
  // which gives the bytes C3 A9.
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    // Four bytes cover U+10000 to U+10FFFF; larger values are outside this function's
    // precondition.
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at the start of `bytes` by the Unicode rules
// (shortest form, no surrogates, at most U+10FFFF), written from the
// definitions rather than from the service's tables. Returns the length and
// sets *code_point, or 0 when the first byte does not begin a valid one.
inline size_t DecodeUtf8(std::string_view bytes, uint32_t* code_point) {
  // A return of 0 always means "not valid", so callers cannot tell an empty input from a bad first
  // byte.
  if (bytes.empty()) return 0;
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(0);
  size_t length;
  uint32_t value;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is rejected rather than read past the end.
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (at(i) & 0x3F);
  }
  // The smallest code point that really needs each length, indexed by length; entries 0 and 1 are
  // never read. For example, C0 80 decodes to 0, which is below 0x80, so this overlong form is
  // rejected.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF) return 0;
  // ED A0 80 decodes to 0xD800, which passes the earlier checks; surrogates are rejected here.
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  *code_point = value;
  return length;
}

// `bytes` with every byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD on its own.
inline std::string ReplaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    uint32_t code_point;
    size_t length = DecodeUtf8(bytes, &code_point);
    // Exactly one replacement per rejected byte, and decoding restarts at the next byte: a
    // truncated E2 82 becomes two U+FFFD.
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

inline bool IsValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    uint32_t code_point;
    const size_t length = DecodeUtf8(bytes, &code_point);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

class JsonReader {
 public:
  // The value `text` holds, or nothing (with error()) when it is not JSON.
  static std::optional<JsonValue> Parse(std::string_view text, std::string* error) {
    JsonReader reader(text);
    JsonValue value;
    reader.skipSpace();
    // The top value starts at depth 0.
    if (!reader.value(&value, 0)) {
      *error = reader.error_ + " at byte " + std::to_string(reader.at_);
      return std::nullopt;
    }
    reader.skipSpace();
    // For example, "01" reads as the number 0 and then fails here with text left at byte 1.
    if (reader.at_ != text.size()) {
      *error = "text after the value at byte " + std::to_string(reader.at_);
      return std::nullopt;
    }
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  bool atEnd() const { return at_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[at_]; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past the end.
    if (text_.substr(at_, word.size()) != word) return fail("bad literal");
    at_ += word.size();
    return true;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool value(JsonValue* out, int depth) {
    // Each nested container adds one, so 65 nested brackets are accepted and the 66th fails.
    if (depth > 64) return fail("nested too deep");
    switch (peek()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      // string expects peek() to be the opening quote and skips it without checking.
      case '"': out->kind = JsonValue::Kind::kString; return string(&out->text);
      case 't': out->kind = JsonValue::Kind::kBool; out->boolean = true; return literal("true");
      case 'f': out->kind = JsonValue::Kind::kBool; return literal("false");
      case 'n': out->kind = JsonValue::Kind::kNull; return literal("null");
      // Any other byte, including the '\0' that peek returns at the end, goes to number, which
      // reports "value expected" when no digit or '-' starts there.
      default: out->kind = JsonValue::Kind::kNumber; return number(&out->text);
    }
  }

  bool object(JsonValue* out, int depth) {
    out->kind = JsonValue::Kind::kObject;
    ++at_;
    skipSpace();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      // Names must be strings, and an empty member after a comma fails here, so a trailing comma
      // such as {"a":1,} is refused.
      if (peek() != '"') return fail("member name expected");
      std::string name;
      if (!string(&name)) return false;
      skipSpace();
      if (peek() != ':') return fail("':' expected");
      ++at_;
      skipSpace();
      JsonValue member;
      if (!value(&member, depth + 1)) return false;
      // Members are appended only after their value has parsed, so on failure out holds just the
      // earlier members.
      out->names.push_back(std::move(name));
      out->values.push_back(std::move(member));
      skipSpace();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() == '}') {
        ++at_;
        return true;
      }
      return fail("',' or '}' expected");
    }
  }

  bool array(JsonValue* out, int depth) {
    out->kind = JsonValue::Kind::kArray;
    ++at_;
    skipSpace();
    // The empty-array check comes before the loop; inside the loop a ']' right after a comma
    // reaches value and fails.
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      JsonValue item;
      if (!value(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      skipSpace();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() == ']') {
        ++at_;
        return true;
      }
      return fail("',' or ']' expected");
    }
  }

  bool hex4(uint32_t* out) {
    // at_ never goes past the end here, so the difference is the number of bytes left.
    if (text_.size() - at_ < 4) return fail("short \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return fail("bad hex digit in \\u escape");
      // Four hex digits give at most 0xFFFF, which is one UTF-16 code unit.
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
  }

  bool string(std::string* out) {
    ++at_;  // the opening quote
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // Raw bytes below 0x20 must be escaped in JSON, so even a raw newline inside a string is
      // refused.
      if (c < 0x20) return fail("control byte in string");
      if (c != '\\') {
        uint32_t code_point;
        // Unescaped bytes are checked one whole UTF-8 sequence at a time and copied as they are.
        const size_t length = DecodeUtf8(text_.substr(at_), &code_point);
        if (length == 0) return fail("invalid UTF-8 in string");
        out->append(text_.substr(at_, length));
        at_ += length;
        continue;
      }
      ++at_;
      if (atEnd()) return fail("unterminated escape");
      const char e = text_[at_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t unit;
          if (!hex4(&unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text_.substr(at_, 2) != "\\u") return fail("lone high surrogate");
            at_ += 2;
            uint32_t low;
            if (!hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without low");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          // At this point unit is never a surrogate, which meets AppendUtf8's precondition.
          AppendUtf8(*out, unit);
          break;
        }
        default: return fail("unknown escape");
      }
    }
  }

  bool number(std::string* out) {
    const size_t start = at_;
    if (peek() == '-') ++at_;
    // A leading zero stands alone, so "012" stops after the 0.
    if (peek() == '0') {
      ++at_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++at_;
    } else {
      return fail("value expected");
    }
    if (peek() == '.') {
      ++at_;
      if (!isDigit(peek())) return fail("digit expected after '.'");
      while (isDigit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!isDigit(peek())) return fail("digit expected in exponent");
      while (isDigit(peek())) ++at_;
    }
    // Only the text is kept; the value is never converted, so no range or precision limit applies.
    out->assign(text_.substr(start, at_ - start));
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
};

// Decodes standard base64 with "=" padding (RFC 4648), strictly: length a
// multiple of 4, padding only at the end, unused bits zero.
inline std::optional<std::string> DecodeBase64(std::string_view text) {
  // Every group is four characters, and the empty text decodes to the empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the final group; an '=' anywhere else fails as a non-alphabet
    // character.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v;
      // With pad 2, positions 2 and 3 must both be '=', which they add as zero bits.
      if (k >= 4 - pad) {
        if (c != '=') return std::nullopt;
        v = 0;
      } else {
        v = sextet(c);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // For example, "TQ==" gives T=19 and Q=16: the low 16 bits are zero, and group >> 16 = 77 =
    // 'M'. "TR==" leaves bit 12 set and is rejected.
    if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace fuzz
