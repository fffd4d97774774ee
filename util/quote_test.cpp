// Quoting of rejected values: what stays, and every kind of escape.
#include "util/quote.h"

#include <gtest/gtest.h>

#include <string_view>

namespace util {
namespace {

using namespace std::string_view_literals;

TEST(QuoteValueTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"8x", R"("8x")"},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\tb", R"("a\tb")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {"\x01", R"("\x01")"},
      {"\0"sv, R"("\x00")"},
      {"\x1b[", R"("\x1b[")"},
      {"\x7f", R"("\x7f")"},
      // Valid printable UTF-8 is copied as is.
      {"é", "\"é\""},
      {"日本", "\"日本\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself
      // Each byte that does not start a valid sequence is escaped alone.
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      {"\xC0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},  // overlong "/", 3 bytes
      {"\xF0\x80\x80\xAF", R"("\xf0\x80\x80\xaf")"},  // and 4 bytes
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate U+D800
      {"\xE2\x82", R"("\xe2\x82")"},          // truncated
      {"\xE2\x82z", R"("\xe2\x82z")"},        // cut short by ASCII
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xF5", R"("\xf5")"},
      // Valid but not printable code points.
      {"\xC2\x85", R"("\u0085")"},          // C1 control
      {"\xC2\xA0", R"("\u00a0")"},          // no-break space
      {"\xC2\xAD", R"("\u00ad")"},          // soft hyphen
      {"\xE2\x80\x83", R"("\u2003")"},      // em space
      {"\xE2\x80\x8B", R"("\u200b")"},      // zero-width space
      {"\xE2\x80\xAE", R"("\u202e")"},      // right-to-left override
      {"\xE2\x80\xAF", R"("\u202f")"},      // narrow no-break space
      {"\xE2\x81\x9F", R"("\u205f")"},      // medium mathematical space
      {"\xE3\x80\x80", R"("\u3000")"},      // ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},      // byte order mark
      {"\xEE\x80\x80", R"("\ue000")"},      // private use
      {"\xEF\xB7\x90", R"("\ufdd0")"},      // noncharacter
      {"\xEF\xBF\xBE", R"("\ufffe")"},      // noncharacter
      {"\xEF\xBF\xBF", R"("\uffff")"},      // noncharacter, last of the BMP
      {"\xF0\x9F\xBF\xBF", R"("\U0001ffff")"},  // noncharacter, plane 1
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // plane 16
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // plane 15 private use
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuoteValue(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace util
