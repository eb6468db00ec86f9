/*
 * Cleans text lists, joins and orders network addresses and prints rounded durations, each call
 * working on its arguments alone with no shared state.
 */
#include "talvorine/lib/util/utils.h"

#include <arpa/inet.h>

#include <algorithm>

#include "lib/base/conn.h"
#include "lib/base/duration.h"

namespace talvorine::util {

std::vector<std::string> UniqueTrimmedStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (std::string_view s : in) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  }
  return out;
}

std::string Address(std::string_view network, std::string_view host) {
  std::string out(network);
  out += "://";
  out += host;
  return out;
}

namespace {

bool Unspecified(const NetAddr& a) {
  auto hp = base::SplitHostPort(a.text);
  if (!hp) return false;
  const std::string& host = hp->first;
  if (host.empty()) return true;
  unsigned char buf[16] = {};
  int len = 0;
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    len = 16;
  } else {
    return false;  // a host name
  }
  return std::all_of(buf, buf + len, [](unsigned char c) { return c == 0; });
}

}  // namespace

bool AddressUnspecifiedLess(const NetAddr& a, const NetAddr& b) {
  bool au = Unspecified(a), bu = Unspecified(b);
  // Addresses of equal rank give false both ways, so this works as a strict weak order for
  // sorting.
  if (au != bu) return au;
  return a.network.size() < b.network.size();
}

namespace {

// A remainder of half of m or more rounds away from zero: for 25h30m and one hour, r is 30m, r + r
// is not under 1h, and d + m - r is 26h.
base::Duration Round(base::Duration d, base::Duration m) {
  auto r = d % m;
  if (d < base::Duration::zero()) {
    r = -r;
    if (r + r < m) return d + r;
    return d - m + r;
  }
  if (r + r < m) return d - r;
  return d + m - r;
}

}  // namespace

std::string NiceDurationString(base::Duration d) {
  using namespace std::chrono;
  // The limits are exclusive: exactly 24h takes the minute step, and 1ms or less, negative values
  // included, is printed unrounded.
  if (d > hours(24)) {
    d = Round(d, hours(1));
  } else if (d > hours(1)) {
    d = Round(d, minutes(1));
  } else if (d > minutes(1)) {
    d = Round(d, seconds(1));
  } else if (d > seconds(1)) {
    d = Round(d, milliseconds(1));
  } else if (d > milliseconds(1)) {
    d = Round(d, microseconds(1));
  }
  return base::FormatDuration(d);
}

}  // namespace talvorine::util
