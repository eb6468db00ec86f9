/*
 * Compares FormatHttpDate with known dates: the epoch, a leap day, a negative time and a year of
 * five digits.
 */
#include "lib/httpserver/date.h"

#include <gtest/gtest.h>

namespace quillora::httpserver {
namespace {

TEST(HttpDate, Forms) {
  struct Case {
    std::time_t secs;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},  // past four digits: written whole
  };
  // Printing the seconds tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.secs), c.want) << c.secs;
}

}  // namespace
}  // namespace quillora::httpserver
