/*
 * HttpDate is checked against fixed instants: the epoch, a leap day, the last second of a year,
 * and one instant per month, so every month name and weekday name appears. Each expected text is
 * compared whole, including the zero-padded day and time fields.
 */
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
      // Every month, and every day of the week among them.
      {1799067909, "Mon, 04 Jan 2027 13:05:09 GMT"},
      {1801573509, "Tue, 02 Feb 2027 13:05:09 GMT"},
      {1804079109, "Wed, 03 Mar 2027 13:05:09 GMT"},
      {1806584709, "Thu, 01 Apr 2027 13:05:09 GMT"},
      {1809695109, "Fri, 07 May 2027 13:05:09 GMT"},
      {1812200709, "Sat, 05 Jun 2027 13:05:09 GMT"},
      {1814706309, "Sun, 04 Jul 2027 13:05:09 GMT"},
      {1817211909, "Mon, 02 Aug 2027 13:05:09 GMT"},
      {1820322309, "Tue, 07 Sep 2027 13:05:09 GMT"},
      {1822827909, "Wed, 06 Oct 2027 13:05:09 GMT"},
      {1825333509, "Thu, 04 Nov 2027 13:05:09 GMT"},
      {1827839109, "Fri, 03 Dec 2027 13:05:09 GMT"},
  };
  // The instant is streamed on failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(HttpDate(c.when), c.text) << c.when;
}

}  // namespace
}  // namespace util
