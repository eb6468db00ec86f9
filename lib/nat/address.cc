/*
 * Keeps an address as 4 or 16 bytes, or as nothing, and answers every question about it from those
 * bytes. The class tests go through To4 first, so an IPv4 address and its mapped 16-byte form
 * share one set of rules, and the IPv6 rules see only what To4 turns down. Comparison goes the
 * other way and widens both sides with To16.
 */
#include "lib/nat/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace quillora::nat {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return FromBytes(v);
}

IP IP::FromBytes(std::span<const uint8_t> bytes) {
  IP ip;
  // The IP returned here is still the default one, with size 0, which the rest of the class reads
  // as no address.
  if (bytes.size() != 4 && bytes.size() != 16) return ip;
  std::memcpy(ip.bytes_.data(), bytes.data(), bytes.size());
  ip.size_ = static_cast<uint8_t>(bytes.size());
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton wants a terminated string; addresses are short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(std::span<const uint8_t>(buf, 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(std::span<const uint8_t>(buf, 16));
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (size_ == 4) return std::array<uint8_t, 4>{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (size_ == 16 && std::memcmp(bytes_.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0) {
    return std::array<uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  }
  return std::nullopt;
}

std::array<uint8_t, 16> IP::To16() const {
  std::array<uint8_t, 16> out{};
  if (size_ == 16) return bytes_;
  if (size_ == 4) {
    std::memcpy(out.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size());
    std::memcpy(out.data() + 12, bytes_.data(), 4);
  }
  return out;
}

bool IP::IsUnspecified() const {
  // To16 gives sixteen zero bytes for a missing address, so without this line it would pass for
  // ::.
  if (size_ == 0) return false;
  if (auto v4 = To4()) return *v4 == std::array<uint8_t, 4>{};
  return To16() == std::array<uint8_t, 16>{};
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return size_ == 16 && bytes_ == kOne;
}

bool IP::IsMulticast() const {
  // The mask keeps the top four bits: 239 is 0xef and gives 0xe0, while 240 gives 0xf0 and is not
  // multicast.
  if (auto v4 = To4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return size_ == 16 && bytes_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // Ten bits are fixed, so the second byte may run from 0x80 to 0xbf: febf::1 matches, fec0::1
  // does not.
  return size_ == 16 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IP::IsPrivate() const {
  if (auto v4 = To4()) {
    const auto& b = *v4;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return size_ == 16 && (bytes_[0] & 0xfe) == 0xfc;
}

bool IP::IsBroadcast() const {
  auto v4 = To4();
  return v4 && *v4 == std::array<uint8_t, 4>{255, 255, 255, 255};
}

bool IP::IsGlobalUnicast() const {
  return size_ != 0 && !IsUnspecified() && !IsLoopback() && !IsLinkLocalUnicast() && !IsMulticast() &&
         !IsBroadcast();
}

std::string IP::String() const {
  if (size_ == 0) return "";
  char buf[INET6_ADDRSTRLEN];
  if (auto v4 = To4()) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

bool IP::Equal(const IP& other) const {
  // Sizes settle it when either side is missing, since a missing address and :: have the same To16
  // bytes.
  if (size_ == 0 || other.size_ == 0) return size_ == other.size_;
  return To16() == other.To16();
}

std::string Address::String() const {
  std::string host = ip.Empty() ? "0.0.0.0" : ip.String();
  // Only IPv6 text holds a colon; the brackets keep its last group apart from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace quillora::nat
