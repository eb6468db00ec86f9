// Packet builders for the stack's tests: whole IPv4 and IPv6 packets with
// right (or deliberately wrong) lengths and checksums.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "parvane/link/link.h"
#include "parvane/link/stack/packet.h"

namespace parvane::link::stack::testing {

// Builds whole IP packets as byte strings for tests. The transport builders fill in their header
// with a zero checksum and pass it with the payload to one wrapper, which computes the checksum if
// asked, picks the IP family by the source address's length and puts the IP header in front.
// Addresses are raw bytes, 4 or 16, and both ends of a packet must be of the same family.
inline std::string IP(std::string_view text) { return *ParseIP(text); }

inline std::string IPv4Header(std::string_view src, std::string_view dst, uint8_t proto, size_t l4_len) {
  std::string h(20, '\0');
  h[0] = 0x45;
  // The IPv4 length counts the 20-byte header too: a 28-byte segment gives 48. IPv6 below counts
  // only what follows its header.
  Put16(h.data() + 2, static_cast<uint16_t>(20 + l4_len));
  h[8] = 64;
  h[9] = static_cast<char>(proto);
  std::memcpy(h.data() + 12, src.data(), 4);
  std::memcpy(h.data() + 16, dst.data(), 4);
  // Comes last, because the sum covers the whole header with its checksum field still zero.
  Put16(h.data() + 10, static_cast<uint16_t>(~Fold(Sum16(h))));
  return h;
}

inline std::string IPv6Header(std::string_view src, std::string_view dst, uint8_t nh, size_t l4_len) {
  std::string h(40, '\0');
  h[0] = 0x60;
  Put16(h.data() + 4, static_cast<uint16_t>(l4_len));
  h[6] = static_cast<char>(nh);
  h[7] = 64;
  std::memcpy(h.data() + 8, src.data(), 16);
  std::memcpy(h.data() + 24, dst.data(), 16);
  return h;
}

// A packet of either family around a transport segment whose checksum field
// sits at `csum_off` (computed unless `csum_off` is npos).
inline std::string Wrap(std::string_view src, std::string_view dst, uint8_t proto, std::string l4, size_t csum_off) {
  if (csum_off != std::string::npos) {
    Put16(l4.data() + csum_off, 0);
    // ICMP for IPv4 is summed alone; the other protocols, ICMPv6 included, also cover the
    // addresses.
    uint16_t c = proto == kProtoICMP ? static_cast<uint16_t>(~Fold(Sum16(l4))) : TransportChecksum(src, dst, proto, l4);
    // In UDP a zero field means that no checksum was computed, so a result of zero is sent as
    // 0xFFFF, its equal in ones' complement.
    if (proto == kProtoUDP && c == 0) c = 0xFFFF;
    Put16(l4.data() + csum_off, c);
  }
  std::string h = src.size() == 4 ? IPv4Header(src, dst, proto, l4.size()) : IPv6Header(src, dst, proto, l4.size());
  return h + l4;
}

struct Seg {
  std::string src, dst;  // raw addresses
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  std::string options;  // a multiple of 4 bytes
  std::string payload;
};

inline std::string TCP(const Seg& s) {
  std::string t(20 + s.options.size(), '\0');
  Put16(t.data(), s.sport);
  Put16(t.data() + 2, s.dport);
  Put32(t.data() + 4, s.seq);
  Put32(t.data() + 8, s.ack);
  // Header length in 32-bit words, in the high four bits: 4 bytes of options give 24 / 4 = 6, so
  // 0x60.
  t[12] = static_cast<char>(((20 + s.options.size()) / 4) << 4);
  t[13] = static_cast<char>(s.flags);
  Put16(t.data() + 14, s.window);
  std::memcpy(t.data() + 20, s.options.data(), s.options.size());
  return Wrap(s.src, s.dst, kProtoTCP, t + s.payload, 16);
}

inline std::string UDP(std::string_view src, uint16_t sport, std::string_view dst, uint16_t dport,
                       std::string_view payload, bool checksum = true) {
  std::string u(8, '\0');
  Put16(u.data(), sport);
  Put16(u.data() + 2, dport);
  Put16(u.data() + 4, static_cast<uint16_t>(8 + payload.size()));
  u.append(payload);
  // Without `checksum` the field keeps the zero it was created with.
  return Wrap(src, dst, kProtoUDP, u, checksum ? 6 : std::string::npos);
}

inline std::string Echo(std::string_view src, std::string_view dst, uint16_t id, uint16_t seq,
                        std::string_view data) {
  bool v4 = src.size() == 4;
  std::string m(8, '\0');
  // Echo request is type 8 in ICMP and 128 in ICMPv6; the code byte stays 0.
  m[0] = static_cast<char>(v4 ? 8 : 128);
  Put16(m.data() + 4, id);
  Put16(m.data() + 6, seq);
  m.append(data);
  return Wrap(src, dst, v4 ? kProtoICMP : kProtoICMPv6, m, 2);
}

}  // namespace parvane::link::stack::testing
