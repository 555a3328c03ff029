// The Date field's form.
#include "http/http_date.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 400 divides 2000, so this century year keeps its leap day: 951782400 / 86400 is 11016 whole
  // days, landing on 29 February.
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format_http_date(1796774400), "Wed, 09 Dec 2026 00:00:00 GMT");
}

}  // namespace
}  // namespace http
