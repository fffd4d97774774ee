// The exact JSON bytes of the reply record.

#include "database/account.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace database {
namespace {

// A record with every field set and a Coffee whose decimal form is short and exact; the other
// tests start from it and change one field at a time.
Account Sample() {
  Account a;
  a.ID = 42;
  a.Name = "Ann";
  a.Guid = "g-1";
  a.Enable = true;
  a.Tip_text = "tip";
  a.Tip_data = std::string("nofile");
  a.Tip_format = "txt";
  a.Coffee = 1.5;
  a.Wechat = "wx";
  a.Remain_time = 100;
  return a;
}

// The whole byte string is compared, so any reordered member, added whitespace or changed escape
// fails; tip_data holds the base64 of the stored bytes, not the text itself.
TEST(AccountJsonTest, MembersInOrderWithoutWhitespace) {
  EXPECT_EQ(EncodeAccount(Sample()).bytes,
            R"({"id":42,"name":"Ann","guid":"g-1","enable":true,"tip_text":"tip",)"
            R"("tip_data":"bm9maWxl","tip_format":"txt","coffee":1.5,"wechat":"wx",)"
            R"("remain_time":100})");
}

// A default Account has no Tip_data, so tip_data is written as null; the second half sets an empty
// but present Tip_data, which is written as an empty string instead.
TEST(AccountJsonTest, EmptyZeroAndAbsentValuesAreStillWritten) {
  Account empty;
  EncodedAccount encoded = EncodeAccount(empty);
  EXPECT_EQ(encoded.error, "");
  EXPECT_EQ(encoded.bytes,
            R"({"id":0,"name":"","guid":"","enable":false,"tip_text":"","tip_data":null,)"
            R"("tip_format":"","coffee":0,"wechat":"","remain_time":0})");

  empty.Tip_data = std::string();
  // The most negative int64 has no positive counterpart, so it exercises the sign and the full
  // width of the integer buffer; -0.0 must keep its sign and print as -0.
  empty.ID = std::numeric_limits<int64_t>::min();
  empty.Remain_time = -5;
  empty.Coffee = -0.0;
  EXPECT_EQ(EncodeAccount(empty).bytes,
            R"({"id":-9223372036854775808,"name":"","guid":"","enable":false,"tip_text":"",)"
            R"("tip_data":"","tip_format":"","coffee":-0,"wechat":"","remain_time":-5})");
}

TEST(AccountJsonTest, EveryTextFieldIsEscaped) {
  Account a = Sample();
  a.Name = "<a&b>";
  a.Guid = "\t\f\x1b";
  a.Tip_text = "\xff";
  a.Tip_format = "\xe2\x80\xa8";
  a.Wechat = "\"\\";
  EXPECT_EQ(EncodeAccount(a).bytes,
            R"({"id":42,"name":"\u003ca\u0026b\u003e","guid":"\t\f\u001b","enable":true,)"
            R"("tip_text":"\ufffd","tip_data":"bm9maWxl","tip_format":"\u2028",)"
            R"("coffee":1.5,"wechat":"\"\\","remain_time":100})");
}

// The cases sit on both sides of the switch to exponent form: 1e-7 and 1e21 use an exponent, while
// 0.000001 and 1e20 are written out in full.
TEST(AccountJsonTest, CoffeeUsesTheJsonNumberForm) {
  const struct {
    double coffee;
    const char* text;
  } cases[] = {
      {0.0000001, "1e-7"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {0.000001, "0.000001"}, {100, "100"},
  };
  for (const auto& c : cases) {
    Account a = Sample();
    a.Coffee = c.coffee;
    const std::string bytes = EncodeAccount(a).bytes;
    EXPECT_NE(bytes.find(std::string(",\"coffee\":") + c.text + ",\"wechat\""), std::string::npos)
        << c.text << " in " << bytes;
  }
}

// The error names the value and the bytes stay empty, so a caller that keeps only the bytes sends
// nothing.
TEST(AccountJsonTest, NonFiniteCoffeeCannotBeEncoded) {
  const struct {
    double coffee;
    const char* error;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {INFINITY, "json: unsupported value: +Inf"},
      {-INFINITY, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Account a = Sample();
    a.Coffee = c.coffee;
    const EncodedAccount encoded = EncodeAccount(a);
    EXPECT_EQ(encoded.error, c.error);
    EXPECT_EQ(encoded.bytes, "");
  }
}

}  // namespace
}  // namespace database
