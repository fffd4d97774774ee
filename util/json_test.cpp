// Tests for the JSON string and base64 writers.
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace util {
namespace {

std::string JsonString(std::string_view bytes) {
  std::string out;
  AppendJsonString(out, bytes);
  return out;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  AppendJsonBase64(out, bytes);
  return out;
}

// UTF-8 encoding written independently of the code under test, so the
// round trips below check the validator against a second opinion.
std::string EncodeUtf8(char32_t c) {
  // Picks 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4. It does not reject
  // surrogates, so the ill-formed test below can build their three-byte forms from it.
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 gives 0xF0, 0x9F, 0x98, 0x80, the emoji bytes used in EscapesAndCopies.
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

struct StringCase {
  const char* name;
  std::string_view input;
  std::string_view expected;  // without the surrounding quotes
};

TEST(AppendJsonStringTest, EscapesAndCopies) {
  using namespace std::string_view_literals;
  // A byte that does not start a valid sequence is replaced on its own and the next byte is tried
  // afresh. So an ill-formed run of n bytes gives n replacements, and in "\xc3\xc3\xa9" only the
  // first byte is replaced while the last two form a valid two-byte character.
  const StringCase cases[] = {
      {"empty", "", ""},
      {"plain ascii", "hello, world ~!", "hello, world ~!"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"html specials", "<a href=x>&</a>", "\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"nul", "x\0y"sv, "x\\u0000y"},
      {"other controls", "\x01\x0b\x1b\x1f", "\\u0001\\u000b\\u001b\\u001f"},
      {"del passes", "\x7f", "\x7f"},
      {"two-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"replacement char copied", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"emoji copied", "\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"neighbour of separators", "\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"lone 0xff", "a\xff" "b", "a\\ufffdb"},
      {"lone continuation", "\x80", "\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"last before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"truncated at end", "\xe2\x82", "\\ufffd\\ufffd"},
      {"truncated before ascii", "\xe2\x82" "A", "\\ufffd\\ufffdA"},
      // The sequence is whole in memory but cut short by the view's end.
      {"truncated by view end", std::string_view("\xe2\x82\xac", 2),
       "\\ufffd\\ufffd"},
      {"truncated four-byte", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong two-byte", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"bad byte then valid", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"lead 0xf5", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.input), "\"" + std::string(c.expected) + "\"")
        << c.name;
  }
}

TEST(AppendJsonStringTest, AppendsAfterExistingText) {
  std::string out = "{\"k\":";
  AppendJsonString(out, "v<");
  EXPECT_EQ(out, "{\"k\":\"v\\u003c\"");
}

// Every byte on its own: ASCII bytes are copied or escaped, every byte from
// 0x80 up is an incomplete sequence and becomes one replacement.
TEST(AppendJsonStringTest, EachSingleByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string input(1, static_cast<char>(b));
    const std::string out = JsonString(input);
    if (b >= 0x80) {
      EXPECT_EQ(out, "\"\\ufffd\"") << "byte " << b;
    } else if (b == '\b' || b == '\t' || b == '\n' || b == '\f' ||
               b == '\r') {
      EXPECT_EQ(out.size(), 4u) << "byte " << b;  // checked in EscapesAndCopies
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      char expected[16];
      std::snprintf(expected, sizeof expected, "\"\\u%04x\"", b);
      EXPECT_EQ(out, expected) << "byte " << b;
    } else if (b == '"' || b == '\\') {
      EXPECT_EQ(out, std::string("\"\\") + input + "\"") << "byte " << b;
    } else {
      EXPECT_EQ(out, "\"" + input + "\"") << "byte " << b;
    }
  }
}

// All code points from U+0080 up, each between ASCII neighbours so a
// sequence that swallows or drops a byte shows up.
TEST(AppendJsonStringTest, EveryCodePointRoundTrips) {
  std::string out;
  // Surrogate code points have no valid UTF-8 form, so they are skipped here and tested separately
  // below. ASSERT stops at the first of over a million cases instead of flooding the log.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string encoded = EncodeUtf8(c);
    const std::string input = "a" + encoded + "b";
    out.clear();
    AppendJsonString(out, input);
    // U+2028 and U+2029 are the only code points from U+0080 up that the writer escapes; every
    // other one must come through byte for byte.
    const std::string expected =
        c == 0x2028   ? "\"a\\u2028b\""
        : c == 0x2029 ? "\"a\\u2029b\""
                      : "\"" + input + "\"";
    ASSERT_EQ(out, expected) << "U+" << std::hex << static_cast<int>(c);
  }
}

// Surrogates, and overlong forms of code points that have a shorter form:
// each byte is replaced on its own.
TEST(AppendJsonStringTest, IllFormedSequencesReplaceEachByte) {
  auto replacements = [](size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < n; ++i) s += "\\ufffd";
    return s + "\"";
  };
  // Each surrogate encodes to ED, a second byte from A0 to BF, and a continuation byte, and all
  // three must be replaced.
  for (char32_t c = 0xD800; c <= 0xDFFF; ++c) {
    const std::string encoded = EncodeUtf8(c);
    ASSERT_EQ(JsonString(encoded), replacements(3)) << std::hex << int(c);
  }
  // Each length is tried with an ordinary character and with the largest code point of the next
  // shorter form. So the bytes C1, E0 9F and F0 8F sit just below the valid ranges.
  const struct {
    const char* name;
    std::string_view bytes;
  } overlong[] = {
      {"slash in two bytes", "\xc0\xaf"},
      {"U+007F in two bytes", "\xc1\xbf"},
      {"slash in three bytes", "\xe0\x80\xaf"},
      {"U+07FF in three bytes", "\xe0\x9f\xbf"},
      {"slash in four bytes", "\xf0\x80\x80\xaf"},
      {"U+FFFF in four bytes", "\xf0\x8f\xbf\xbf"},
  };
  for (const auto& c : overlong) {
    EXPECT_EQ(JsonString(c.bytes), replacements(c.bytes.size())) << c.name;
  }
}

TEST(AppendJsonBase64Test, PadsToWholeGroups) {
  using namespace std::string_view_literals;
  // Lengths 0 to 6 cover no remainder, one left-over byte (two '=') and two left-over bytes (one
  // '='). The last groups map every 6-bit index to 63 ('/') and 62 ('+'), the final two alphabet
  // entries.
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"", "\"\""},
      {"f", "\"Zg==\""},
      {"fo", "\"Zm8=\""},
      {"foo", "\"Zm9v\""},
      {"foob", "\"Zm9vYg==\""},
      {"nofile", "\"bm9maWxl\""},
      {"\0\0\0"sv, "\"AAAA\""},
      {"\xff\xff\xff", "\"////\""},
      {"\xfb\xef\xbe", "\"++++\""},
      {"\xff", "\"/w==\""},
      {"\xff\xfe", "\"//4=\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.input), c.expected) << "input size " << c.input.size();
  }
}

TEST(AppendJsonBase64Test, AppendsAfterExistingText) {
  std::string out = "[";
  AppendJsonBase64(out, "ab");
  // An empty input still appends a pair of quotes, so this call adds two quote characters after
  // the first string.
  AppendJsonBase64(out, "");
  EXPECT_EQ(out, "[\"YWI=\"\"\"");
}

}  // namespace
}  // namespace util
