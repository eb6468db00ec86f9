/*
 * Parses CIDR text into networks and tests addresses and other networks against them. Parse clears
 * the host bits, and Contains relies on that: it masks only the address it is given and compares
 * the result with the stored bytes. IPv4-mapped addresses are tested in their 4-byte form.
 */
#include "fproxy/ipnet.h"

#include <algorithm>
#include <charconv>

namespace quillora::fproxy {

std::optional<nat::IP> ParseIP(std::string_view text) {
  auto ip = nat::IP::Parse(text);
  if (!ip) return std::nullopt;
  if (auto v4 = ip->To4()) return nat::IP::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  return ip;
}

base::Result<IPNet> IPNet::Parse(std::string_view cidr) {
  auto bad = [&] { return base::Fail("invalid CIDR address: " + std::string(cidr)); };
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  auto ip = nat::IP::Parse(addr);
  if (!ip || bits.empty() || bits.size() > 3) return bad();
  int prefix = 0;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // from_chars stops at the first character it cannot use, so "24x" is caught here; it does accept
  // a minus sign, which the range check below rejects.
  if (ec != std::errc() || p != bits.data() + bits.size()) return bad();
  // A dotted address is IPv4 whatever its length; "::ffff:a.b.c.d/n" counts
  // its prefix over 128 bits, as written.
  bool dotted_v4 = addr.find(':') == std::string_view::npos;
  int max = dotted_v4 ? 32 : 128;
  if (prefix < 0 || prefix > max) return bad();
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  if (dotted_v4) {
    auto v4 = ip->To4();
    for (int i = 0; i < 4; ++i) b[i] = (*v4)[i];
    n = 4;
  } else if (ip->To4() && prefix >= 96) {
    auto v4 = ip->To4();
    for (int i = 0; i < 4; ++i) b[i] = (*v4)[i];
    n = 4;
    prefix -= 96;
  } else {
    b = ip->To16();
    n = 16;
  }
  for (size_t i = 0; i < n; ++i) {
    int keep = prefix - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    // With /20 the third byte keeps 20 - 16 = 4 bits (mask 0xf0) and the fourth becomes 0.
    b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return IPNet{nat::IP::FromBytes(std::span<const uint8_t>(b.data(), n)), prefix};
}

bool IPNet::Contains(const nat::IP& addr) const {
  std::array<uint8_t, 16> b{};
  std::span<const uint8_t> a;
  if (auto v4 = addr.To4(); v4 && IP.Size() == 4) {
    std::copy(v4->begin(), v4->end(), b.begin());
    a = std::span<const uint8_t>(b.data(), 4);
  } else if (!addr.To4() && addr.Size() == 16 && IP.Size() == 16) {
    a = addr.Bytes();
  } else {
    return false;
  }
  auto n = IP.Bytes();
  for (size_t i = 0; i < n.size(); ++i) {
    int keep = Prefix - static_cast<int>(i) * 8;
    if (keep <= 0) break;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    if ((a[i] & mask) != n[i]) return false;
  }
  return true;
}

// CIDR blocks are either nested or disjoint, so testing the two base addresses is enough.
bool IPNet::Overlaps(const IPNet& other) const { return Contains(other.IP) || other.Contains(IP); }

std::string IPNet::String() const { return IP.String() + "/" + std::to_string(Prefix); }

}  // namespace quillora::fproxy
