#include "util/http_date.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(HttpDateTest, FixedGmtForm) {
  const struct {
    int64_t when;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpDate(c.when), c.text) << c.when;
}

}  // namespace
}  // namespace util
