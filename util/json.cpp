// JSON string and base64 output. Strings are escaped so that the result is
// valid UTF-8 and safe to embed in HTML; runs of bytes that need no change
// are copied with one append each.
#include "util/json.h"

#include <array>
#include <cstddef>

#include "util/utf8.h"

namespace util {
namespace {

// Bytes below 0x80 that are copied unchanged. '<', '>' and '&' are escaped
// so the text cannot close or open markup when embedded in a page.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// U+2028 and U+2029 are valid JSON but end a line in script source, so
// they are escaped like control characters.
bool isLineOrParagraphSeparator(const unsigned char* p, size_t length) {
  return length == 3 && p[0] == 0xE2 && p[1] == 0x80 &&
         (p[2] == 0xA8 || p[2] == 0xA9);
}

// The escape for an ASCII byte that kPlainAscii does not let through.
void appendAsciiEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4],
                             kHexDigits[b & 0x0F]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  out.push_back('"');
  size_t run_start = 0;  // first byte not yet appended
  size_t i = 0;
  while (i < size) {
    const unsigned char b = p[i];
    if (kPlainAscii[b]) {
      ++i;
      continue;
    }
    size_t consumed = 1;
    if (b >= 0x80) {
      const size_t length = Utf8SequenceLength(p + i, size - i);
      if (length != 0 && !isLineOrParagraphSeparator(p + i, length)) {
        i += length;  // stays in the current run
        continue;
      }
      out.append(bytes.data() + run_start, i - run_start);
      if (length == 0) {
        out.append("\\ufffd");  // replaces this one byte; resume at the next
      } else {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        consumed = length;
      }
    } else {
      out.append(bytes.data() + run_start, i - run_start);
      appendAsciiEscape(out, b);
    }
    i += consumed;
    run_start = i;
  }
  out.append(bytes.data() + run_start, size - run_start);
  out.push_back('"');
}

void AppendJsonBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  const size_t encoded_size = (size + 2) / 3 * 4;

  // Grow once, then write in place: one allocation at most.
  const size_t start = out.size();
  out.resize(start + encoded_size + 2);
  char* w = out.data() + start;
  *w++ = '"';
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned group = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *w++ = kAlphabet[(group >> 18) & 0x3F];
    *w++ = kAlphabet[(group >> 12) & 0x3F];
    *w++ = kAlphabet[(group >> 6) & 0x3F];
    *w++ = kAlphabet[group & 0x3F];
  }
  const size_t tail = size - i;
  if (tail != 0) {
    const unsigned group = (p[i] << 16) | (tail == 2 ? p[i + 1] << 8 : 0);
    *w++ = kAlphabet[(group >> 18) & 0x3F];
    *w++ = kAlphabet[(group >> 12) & 0x3F];
    *w++ = tail == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *w++ = '=';
  }
  *w = '"';
}

}  // namespace util
