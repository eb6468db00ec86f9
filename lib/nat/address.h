// Addresses of the port-mapping service: an IP address of either family
// (or none) and an address with a port, in the text forms that subscribers
// and logs show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora::nat {

// An IP address of 4 or 16 bytes, or no address at all. The 4-byte and the
// IPv4-mapped 16-byte form of one IPv4 address are equal.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // 4 or 16 bytes; any other length gives no address.
  static IP FromBytes(std::span<const uint8_t> bytes);
  // Dotted IPv4 text (4 bytes) or IPv6 text (16 bytes); nullopt otherwise.
  static std::optional<IP> Parse(std::string_view text);

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  // 0.0.0.0 or :: (an empty IP is not unspecified: it is missing).
  bool IsUnspecified() const;
  // Address classes (either form of an IPv4 address; false for no address):
  // 127.0.0.0/8 and ::1; 224.0.0.0/4 and ff00::/8; 169.254.0.0/16 and
  // fe80::/10; 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  // 255.255.255.255.
  bool IsBroadcast() const;
  // An address that is none of unspecified, loopback, link-local, multicast
  // or broadcast (private addresses count).
  bool IsGlobalUnicast() const;
  // The four bytes of an IPv4 address in either form.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // IPv4 addresses come out IPv4-mapped; empty for no address.
  std::array<uint8_t, 16> To16() const;
  // "192.168.1.2" (also for the mapped form), "2001:db8::1", "" for none.
  std::string String() const;
  bool Equal(const IP& other) const;
  bool operator==(const IP& other) const { return Equal(other); }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

// An address of a mapping: its IP (possibly none) and a port.
struct Address {
  IP ip;
  int port = 0;

  // "IP:port", "[IPv6]:port", "0.0.0.0:port" without an IP.
  std::string String() const;
  std::string GoString() const { return String(); }
  bool operator==(const Address& o) const { return port == o.port && ip == o.ip; }
};

}  // namespace quillora::nat
