/*
 * Breaks a time down in GMT and lays it out as an HTTP date, taking the English day and month
 * names from its own tables, so no locale changes them.
 */
#include "lib/httpserver/date.h"

#include <cstdio>
#include <cstring>

namespace quillora::httpserver {

std::string FormatHttpDate(std::time_t secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return "";
  const int year = tm.tm_year + 1900;
  // The 29-byte buffer below has room for four year digits. Year 10000 would call two() with 100,
  // whose tens digit comes out as a colon, so such years go through snprintf.
  if (year < 0 || year > 9999) {
    char b[64];
    std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
  }
  // Written by hand: a listing writes one date per entry.
  char b[29];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(b, kDays[tm.tm_wday], 3);
  b[3] = ',';
  b[4] = ' ';
  two(b + 5, tm.tm_mday);
  b[7] = ' ';
  std::memcpy(b + 8, kMonths[tm.tm_mon], 3);
  b[11] = ' ';
  // 1994 goes out as 19, then 94.
  two(b + 12, year / 100);
  two(b + 14, year % 100);
  b[16] = ' ';
  two(b + 17, tm.tm_hour);
  b[19] = ':';
  two(b + 20, tm.tm_min);
  b[22] = ':';
  two(b + 23, tm.tm_sec);
  std::memcpy(b + 25, " GMT", 4);
  // No zero byte ends b, so its length is passed.
  return std::string(b, sizeof b);
}

}  // namespace quillora::httpserver
