/*
 * Converts captured flows and SOCKS-style addresses between raw bytes and text. Text forms go
 * through IPText, which uses To4 to reduce an IPv4-in-IPv6 address to its 4 bytes, so both forms
 * of an address print alike. Sock5Addr reads its fields at fixed offsets, which is why Valid has
 * to come before Port.
 */
#include "parvane/common/info/info.h"

#include <cstring>

#include "lib/base/json.h"
#include "parvane/link/link.h"

namespace parvane::common::info {

namespace base = quillora::base;

namespace {

constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};

uint16_t Get16(const char* p) {
  // The casts keep a byte such as 0xBB from being sign-extended: 0x01 0xBB gives 443.
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

}  // namespace

std::string IPText(std::string_view raw) {
  if (auto v4 = To4(raw)) return link::IPString(*v4);
  return link::IPString(raw);
}

std::string HostPortText(std::string_view raw, uint16_t port) {
  std::string ip = IPText(raw);
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

std::optional<std::string> To4(std::string_view raw) {
  if (raw.size() == 4) return std::string(raw);
  if (raw.size() == 16 && std::memcmp(raw.data(), kMapped, sizeof kMapped) == 0) return std::string(raw.substr(12));
  return std::nullopt;
}

bool Sock5Addr::Valid() const {
  // Guards the reads of b_[0] and b_[1] below.
  if (b_.size() < 4) return false;
  switch (static_cast<uint8_t>(b_[0])) {
    case kIPv4:
      return b_.size() >= 7;
    case kDomain:
      // Type, length byte and port take 4 bytes, so an 11-byte name needs 15. Longer input passes,
      // and the surplus is ignored.
      return b_.size() >= static_cast<size_t>(static_cast<uint8_t>(b_[1])) + 4;
    case kIPv6:
      return b_.size() >= 19;
  }
  return true;
}

// Does no length check of its own; String calls Valid first.
uint16_t Sock5Addr::Port() const {
  switch (static_cast<uint8_t>(b_[0])) {
    case kIPv4:
      return Get16(b_.data() + 5);
    case kDomain:
      // The name starts at offset 2, so an 11-byte name puts the port at 13.
      return Get16(b_.data() + 2 + static_cast<uint8_t>(b_[1]));
    case kIPv6:
      return Get16(b_.data() + 17);
  }
  return 0;
}

std::string Sock5Addr::String() const {
  if (!Valid()) return "";
  std::string port = std::to_string(Port());
  switch (static_cast<uint8_t>(b_[0])) {
    case kIPv4:
      return HostPortText(b_.substr(1, 4), Port());
    case kDomain:
      return base::JoinHostPort(b_.substr(2, static_cast<uint8_t>(b_[1])), port);
    case kIPv6:
      return HostPortText(b_.substr(1, 16), Port());
  }
  return ":";
}

std::optional<base::Addr> Sock5Addr::UDPAddr() const {
  if (!Valid()) return std::nullopt;
  switch (static_cast<uint8_t>(b_[0])) {
    case kIPv4:
    case kIPv6:
      return base::Addr{"udp", String()};
    case kDomain:
      // A host name is not resolved here.
      return std::nullopt;
  }
  return base::Addr{"udp", ":0"};
}

std::string LinkInfo::DestinationAddress() const { return HostPortText(DstIP, DstPort); }

std::string LinkInfo::SourceAddress() const { return HostPortText(SrcIP, SrcPort); }

std::optional<base::Addr> LinkInfo::UDPAddr() const {
  if (Net != Network::kUDP || DstIP.empty()) return std::nullopt;
  return base::Addr{"udp", DestinationAddress()};
}

Sock5Addr LinkInfo::SerializesSocksAddr() const {
  std::string b;
  if (auto v4 = To4(DstIP)) {
    b.push_back(static_cast<char>(Sock5Addr::kIPv4));
    b += *v4;
  } else {
    b.push_back(static_cast<char>(Sock5Addr::kIPv6));
    std::string ip = DstIP;
    // Forces exactly 16 bytes, so the result has the 19 that Valid expects; an empty DstIP becomes
    // the all-zero address.
    ip.resize(16, '\0');
    b += ip;
  }
  b.push_back(static_cast<char>(DstPort >> 8));
  b.push_back(static_cast<char>(DstPort & 0xFF));
  return Sock5Addr(std::move(b));
}

std::string LinkInfo::JSON() const {
  base::JsonWriter w;
  w.BeginObject()
      .Field("network", NetworkText())
      .Field("sourceIP", IPText(SrcIP))
      .Field("dialerIP", IPText(MidIP))
      .Field("destinationIP", IPText(DstIP))
      .Field("sourcePort", static_cast<uint32_t>(SrcPort))
      .Field("dialerPort", static_cast<uint32_t>(MidPort))
      .Field("destinationPort", static_cast<uint32_t>(DstPort))
      .EndObject();
  return w.Take();
}

}  // namespace parvane::common::info
