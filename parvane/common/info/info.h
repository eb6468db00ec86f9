// The description of one captured flow (LinkInfo) and the address form of
// the connect header (Sock5Addr: one type byte, the address, the port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "parvane/common/common.h"

namespace parvane::common::info {

// An address in the SOCKS version 5 form: type 1 (IPv4, 7 bytes in all),
// 3 (a length byte n and n bytes of host name, n + 4 bytes) or 4 (IPv6, 19
// bytes), the port last as 2 bytes big-endian.
class Sock5Addr {
 public:
  static constexpr uint8_t kIPv4 = 1;
  static constexpr uint8_t kDomain = 3;
  static constexpr uint8_t kIPv6 = 4;

  Sock5Addr() = default;
  explicit Sock5Addr(std::string bytes) : b_(std::move(bytes)) {}

  // Long enough for its type (at least 4 bytes; an unknown type byte is not
  // refused).
  bool Valid() const;
  // "ip:port", "name:port" or "[ipv6]:port"; empty when not valid; ":" for
  // an unknown type byte.
  std::string String() const;
  // A "udp" address for types 1 and 4; nullopt for type 3 or when not
  // valid; ":0" (no IP, port 0) for an unknown type byte.
  std::optional<quillora::base::Addr> UDPAddr() const;

  const std::string& Bytes() const { return b_; }
  size_t size() const { return b_.size(); }

 private:
  // The port of a valid address of a known type.
  uint16_t Port() const;
  std::string b_;
};

// One flow: source = the local program's end, destination = the address
// and port it connected to, dialer = the local end of the connection to the
// proxy listener. Addresses are 4 or 16 raw bytes (or empty).
struct LinkInfo {
  Network Net = Network::kTCP;
  std::string SrcIP;
  std::string MidIP;
  std::string DstIP;
  uint16_t SrcPort = 0;
  uint16_t MidPort = 0;
  uint16_t DstPort = 0;

  // "ip:port", with brackets around an IPv6 address.
  std::string DestinationAddress() const;
  std::string SourceAddress() const;
  std::string String() const { return DestinationAddress(); }
  // A UDP flow with a destination: the destination as a "udp" address.
  std::optional<quillora::base::Addr> UDPAddr() const;
  // "tcp", "udp" or "network(N)".
  std::string NetworkText() const { return NetworkString(Net); }
  // The destination as a Sock5Addr: type 1 for an IPv4 address (also one
  // held in IPv4-in-IPv6 form), else type 4.
  Sock5Addr SerializesSocksAddr() const;
  // The record form: {"network":"tcp","sourceIP":"10.255.0.1",...} with
  // the keys in field order.
  std::string JSON() const;
};

// The 4 bytes of an IPv4 address held as 4 bytes or in IPv4-in-IPv6 form
// (::ffff:a.b.c.d); nullopt for anything else.
std::optional<std::string> To4(std::string_view raw);
// The text form of 4 or 16 raw address bytes, an IPv4 address in
// IPv4-in-IPv6 form written as IPv4; empty for other lengths.
std::string IPText(std::string_view raw);
// "ip:port", brackets around an IPv6 address.
std::string HostPortText(std::string_view raw, uint16_t port);

}  // namespace parvane::common::info
