// Reading the tool's text table.
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "sysrouter/sysrouter.h"

namespace quillora::sysrouter {
namespace {

// A carriage return counts as blank, so a line holding only "\r" still has no fields and ends the
// table as an empty line does.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A run of blanks is one separator, so no field is ever empty. The views point into the caller's
// text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Unlike Fields, this keeps empty pieces and gives at least one, even for empty text. The table
// parser needs that to see the empty line that ends the IPv4 table.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal number with an optional sign; 0 when the text is none.
int Atoi(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "16x" gives 0, and so does a value too large for int.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::string SysRouter::DestString() const {
  int bits = 0;
  for (uint8_t b : Mask) bits += __builtin_popcount(b);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, Dest.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::vector<darwinRouteStruct> parseToDarwinRouters(std::string_view output) {
  std::vector<darwinRouteStruct> rows;
  bool header = false;
  for (std::string_view line : Split(output, '\n')) {
    auto f = Fields(line);
    if (!header) {
      // The size test comes first, as it guards the reads of f[0] and f[1].
      header = f.size() >= 4 && f[0] == "Destination" && f[1] == "Gateway";
      continue;
    }
    if (f.empty()) break;  // the IPv6 table follows the empty line
    if (f.size() < 4) continue;
    rows.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
  }
  return rows;
}

std::string fixMacCIDR(std::string_view destination) {
  auto slash = destination.find('/');
  std::string_view a = destination.substr(0, slash);
  auto parts = Split(a, '.');
  std::string addr(a);
  int bits;
  if (slash != std::string_view::npos) {
    bits = Atoi(destination.substr(slash + 1));
    // Rounds up to whole parts, so 20 bits keep (20 + 7) / 8 = 3. The lower bound stops a negative
    // length from turning into a huge unsigned count.
    size_t keep = static_cast<size_t>(std::max(0, (bits + 7) / 8));
    if (keep < parts.size()) {
      addr.clear();
      for (size_t i = 0; i < keep; i++) {
        if (i > 0) addr += ".";
        addr += parts[i];
      }
    }
  } else {
    bits = static_cast<int>(8 * parts.size());
  }
  std::string suffix = "/" + std::to_string(bits);
  if (bits > 24) return addr + suffix;
  if (bits > 16) return addr + ".0" + suffix;
  if (bits > 8) return addr + ".0.0" + suffix;
  return addr + ".0.0.0" + suffix;
}

std::optional<IPv4Net> ParseIPv4CIDR(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string ip(cidr.substr(0, slash));
  std::string_view len = cidr.substr(slash + 1);
  // Two digits are enough for 0 to 32; anything longer is refused before it is read.
  if (len.empty() || len.size() > 2) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > 32) return std::nullopt;
  IPv4Net n;
  if (inet_pton(AF_INET, ip.c_str(), n.IP.data()) != 1) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined in C++, so length 0 is handled apart. For /25 the
  // shift is 7 and the mask 0xFFFFFF80.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  for (int i = 0; i < 4; i++) {
    n.Mask[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
    n.IP[i] &= n.Mask[i];
  }
  return n;
}

std::vector<SysRouter> routersFromTable(std::string_view output) {
  std::vector<SysRouter> out;
  for (const auto& row : parseToDarwinRouters(output)) {
    auto net = ParseIPv4CIDR(fixMacCIDR(row.Destination));
    // "default" has been widened to "default.0.0.0/8", which is no address, so that row ends here.
    if (!net) continue;
    SysRouter r;
    r.Dest = net->IP;
    r.Mask = net->Mask;
    std::string gw = row.Gateway;
    IP16 g{};
    // An IPv4 gateway goes into the last four bytes, and the two 0xff bytes before it mark the
    // IPv4-mapped form. "link#4" and hardware addresses fail both conversions and leave Gateway
    // unset.
    if (inet_pton(AF_INET, gw.c_str(), g.data() + 12) == 1) {
      g[10] = g[11] = 0xff;
      r.Gateway = g;
    } else if (inet_pton(AF_INET6, gw.c_str(), g.data()) == 1) {
      r.Gateway = g;
    }
    r.Interface = row.Interface;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quillora::sysrouter
