/*
 * Validates raw IP packets, builds replies and rewrites TCP segments, keeping no state between
 * calls. CheckIP comes first: it proves the lengths and fills an IPPacket with offsets, which
 * CheckUDP, BuildEchoReply, BuildReset and ToInternal then use with few checks of their own.
 * ToInternal and FromInternal carry a segment in the two directions and patch its checksum by the
 * difference instead of summing the payload again. ParseSegment, Continues and JoinedHeader work
 * together to merge consecutive outgoing segments under one header.
 */
#include "parvane/link/stack/packet.h"

#include "parvane/link/device/device.h"

#include <cstring>

namespace parvane::link::stack {

const char* DropName(Drop d) {
  switch (d) {
    case Drop::kNone:
      return "none";
    case Drop::kShort:
      return "short packet";
    case Drop::kBadVersion:
      return "bad version";
    case Drop::kBadHeaderLength:
      return "bad header length";
    case Drop::kBadTotalLength:
      return "bad total length";
    case Drop::kBadChecksum:
      return "bad header checksum";
    case Drop::kFragment:
      return "fragment";
    case Drop::kExtensionHeader:
      return "IPv6 extension header";
    case Drop::kUnsupported:
      return "unsupported protocol";
    case Drop::kBadTransport:
      return "bad transport header";
    case Drop::kBadTransportChecksum:
      return "bad transport checksum";
    // There is no default label, so a compiler can warn when a new reason has no text; kCount and
    // out-of-range values end up at "?".
    case Drop::kCount:
      break;
  }
  return "?";
}

// Reads big-endian without a bounds check, so the caller must know that off + 1 lies inside the
// view. The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the high half.
uint16_t Get16(std::string_view b, size_t off) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[off]) << 8) | static_cast<uint8_t>(b[off + 1]));
}

uint32_t Get32(std::string_view b, size_t off) {
  return (static_cast<uint32_t>(Get16(b, off)) << 16) | Get16(b, off + 2);
}

void Put16(char* b, uint16_t v) {
  b[0] = static_cast<char>(v >> 8);
  b[1] = static_cast<char>(v);
}

void Put32(char* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b + 2, static_cast<uint16_t>(v));
}

// Adds the carries back until 16 bits remain. One pass may not be enough: 0x1FFFF becomes 0x10000,
// which becomes 1.
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The result is not folded here, so sums over several pieces can be chained and folded once at the
// end. Each piece but the last must have an even length, or the bytes after it would pair up
// wrongly.
uint32_t Sum16(std::string_view data, uint32_t acc) { return acc + device::OnesSum(data); }

uint32_t PseudoSum(std::string_view src, std::string_view dst, uint8_t proto, uint32_t len) {
  // The length is added as two 16-bit halves, since the sum is made of 16-bit words.
  return Sum16(dst, Sum16(src)) + proto + (len >> 16) + (len & 0xFFFF);
}

uint16_t TransportChecksum(std::string_view src, std::string_view dst, uint8_t proto, std::string_view l4) {
  return static_cast<uint16_t>(~Fold(Sum16(l4, PseudoSum(src, dst, proto, static_cast<uint32_t>(l4.size())))));
}

uint16_t AdjustChecksum(uint16_t csum, uint32_t old_sum, uint32_t new_sum) {
  // Works on the uncomplemented sum: takes the old words out by adding their complement, then adds
  // the new ones. With csum 0x1234, old 0x0050 and new 0x1F90: 0xEDCB + 0xFFAF + 0x1F90 = 0x20D0A,
  // which folds to 0x0D0C and is stored as 0xF2F3.
  uint32_t acc = static_cast<uint16_t>(~csum);
  acc += static_cast<uint16_t>(~Fold(old_sum));
  acc += Fold(new_sum);
  return static_cast<uint16_t>(~Fold(acc));
}

namespace {

// Behind any of these the transport header would not start at byte 40, where CheckIP expects it,
// so they get a drop reason of their own.
bool IsExtensionHeader(uint8_t nh) {
  switch (nh) {
    case 0:    // hop-by-hop options
    case 43:   // routing
    case 44:   // fragment
    case 50:   // encapsulating security payload
    case 51:   // authentication
    case 60:   // destination options
    case 135:  // mobility
    case 139:  // host identity
    case 140:  // shim6
    case 253:
    case 254:
      return true;
  }
  return false;
}

// The stored checksum is part of the sum, so an intact segment folds to 0xFFFF. ICMP over IPv4 has
// no pseudo header; ICMPv6 and TCP do.
bool ChecksumOK(std::string_view pkt, const IPPacket& p) {
  std::string_view l4 = p.L4(pkt);
  uint32_t acc = Sum16(l4);
  if (p.protocol != kProtoICMP) acc += PseudoSum(p.Src(pkt), p.Dst(pkt), p.protocol, static_cast<uint32_t>(l4.size()));
  return Fold(acc) == 0xFFFF;
}

// The length of src picks the family, and dst must be equally long because it is copied unchecked.
// Lengths are cut to 16 bits, so an oversized l4_len would be encoded wrongly.
std::string IPHeader(std::string_view src, std::string_view dst, uint8_t proto, size_t l4_len, uint8_t ttl) {
  if (src.size() == 4) {
    std::string h(20, '\0');
    h[0] = 0x45;
    Put16(h.data() + 2, static_cast<uint16_t>(20 + l4_len));
    h[8] = static_cast<char>(ttl);
    h[9] = static_cast<char>(proto);
    std::memcpy(h.data() + 12, src.data(), 4);
    std::memcpy(h.data() + 16, dst.data(), 4);
    // The checksum field is still zero while the header is summed.
    Put16(h.data() + 10, static_cast<uint16_t>(~Fold(Sum16(h))));
    return h;
  }
  std::string h(40, '\0');
  h[0] = 0x60;
  // IPv6 counts the payload alone, whereas the IPv4 total above includes the header.
  Put16(h.data() + 4, static_cast<uint16_t>(l4_len));
  h[6] = static_cast<char>(proto);
  h[7] = static_cast<char>(ttl);
  std::memcpy(h.data() + 8, src.data(), 16);
  std::memcpy(h.data() + 24, dst.data(), 16);
  return h;
}

// The IPv4 total length includes the 20-byte header, leaving at most 65515 bytes for the transport
// part; IPv6 leaves 65535.
bool FitsLength(size_t addr_len, size_t l4_len) { return addr_len == 4 ? 20 + l4_len <= 65535 : l4_len <= 65535; }

bool IsMulticastOrBroadcast(std::string_view a) {
  if (a.size() == 4) {
    uint8_t b0 = static_cast<uint8_t>(a[0]);
    return (b0 >> 4) == 0xE || a == std::string_view("\xff\xff\xff\xff", 4);
  }
  return static_cast<uint8_t>(a[0]) == 0xFF;
}

// Lowers the MSS option of a SYN to `mss_max`, adjusting the checksum.
void ClampMSS(char* l4, size_t l4_len, uint16_t mss_max) {
  // A view over the same bytes as l4, so reads through it see what Put16 has written.
  std::string_view seg(l4, l4_len);
  if (l4_len < 20 || !(TCPFlags(seg) & kSYN)) return;
  size_t doff = (static_cast<uint8_t>(l4[12]) >> 4) * 4u;
  if (doff > l4_len) return;
  for (size_t i = 20; i < doff;) {
    uint8_t kind = static_cast<uint8_t>(l4[i]);
    if (kind == 0) break;
    // Kind 1 is a single padding byte without a length; the other kinds, apart from the end marker
    // 0, carry one.
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff) break;
    uint8_t len = static_cast<uint8_t>(l4[i + 1]);
    // A length under 2 would not move past the option's own two bytes, and 0 would loop forever.
    if (len < 2 || i + len > doff) break;
    if (kind == 2 && len == 4) {
      uint16_t v = Get16(seg, i + 2);
      if (v > mss_max) {
        uint16_t old_w = v, new_w = mss_max;
        // One padding byte before the option puts the value at offset 23. There 0x05B4 counts as
        // 0xB405 in the sum, so both values are swapped before the adjustment.
        if ((i + 2) % 2 == 1) {
          // A value at an odd offset adds to the sum byte-swapped.
          old_w = static_cast<uint16_t>((old_w >> 8) | (old_w << 8));
          new_w = static_cast<uint16_t>((new_w >> 8) | (new_w << 8));
        }
        Put16(l4 + i + 2, mss_max);
        Put16(l4 + 16, AdjustChecksum(Get16(seg, 16), old_w, new_w));
      }
      return;
    }
    i += len;
  }
}

}  // namespace

// Each length is tested before the bytes it covers are read, and out is written only when the
// result is kNone. checksum_validated spares the TCP sum alone; ICMP is summed regardless.
Drop CheckIP(std::string_view pkt, IPPacket* out, bool checksum_validated) {
  if (pkt.empty()) return Drop::kShort;
  IPPacket p;
  p.version = static_cast<uint8_t>(pkt[0]) >> 4;
  if (p.version == 4) {
    if (pkt.size() < 20) return Drop::kShort;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    size_t ihl = (static_cast<uint8_t>(pkt[0]) & 0x0F) * 4u;
    if (ihl < 20 || ihl > pkt.size()) return Drop::kBadHeaderLength;
    size_t total = Get16(pkt, 2);
    // The total may be smaller than the packet; bytes after it are left out of l4_len and so
    // ignored.
    if (total < ihl || total > pkt.size()) return Drop::kBadTotalLength;
    if (Fold(Sum16(pkt.substr(0, ihl))) != 0xFFFF) return Drop::kBadChecksum;
    uint16_t frag = Get16(pkt, 6);
    // 0x2000 is the more-fragments bit and 0x1FFF the offset. The don't-fragment bit, 0x4000, is
    // let through.
    if ((frag & 0x2000) || (frag & 0x1FFF)) return Drop::kFragment;
    p.protocol = static_cast<uint8_t>(pkt[9]);
    p.addr_len = 4;
    p.src_off = 12;
    p.dst_off = 16;
    p.l4_off = ihl;
    p.l4_len = total - ihl;
  } else if (p.version == 6) {
    if (pkt.size() < 40) return Drop::kShort;
    size_t plen = Get16(pkt, 4);
    // A payload length of zero is refused as well as one that runs past the bytes read.
    if (plen == 0 || 40 + plen > pkt.size()) return Drop::kBadTotalLength;
    p.protocol = static_cast<uint8_t>(pkt[6]);
    if (IsExtensionHeader(p.protocol)) return Drop::kExtensionHeader;
    p.addr_len = 16;
    p.src_off = 8;
    p.dst_off = 24;
    p.l4_off = 40;
    p.l4_len = plen;
  } else {
    return Drop::kBadVersion;
  }
  std::string_view l4 = p.L4(pkt);
  switch (p.protocol) {
    case kProtoTCP: {
      if (l4.size() < 20) return Drop::kBadTransport;
      size_t doff = (static_cast<uint8_t>(l4[12]) >> 4) * 4u;
      if (doff < 20 || doff > l4.size()) return Drop::kBadTransport;
      if (!checksum_validated && !ChecksumOK(pkt, p)) return Drop::kBadTransportChecksum;
      break;
    }
    case kProtoUDP:
      break;  // CheckUDP
    case kProtoICMP:
    case kProtoICMPv6:
      // ICMP belongs to IPv4 and ICMPv6 to IPv6; a crossed pair is refused.
      if ((p.protocol == kProtoICMP) != (p.version == 4)) return Drop::kUnsupported;
      if (l4.size() < 8) return Drop::kBadTransport;
      if (!ChecksumOK(pkt, p)) return Drop::kBadTransportChecksum;
      break;
    default:
      return Drop::kUnsupported;
  }
  *out = p;
  return Drop::kNone;
}

UDPCheck CheckUDP(std::string_view pkt, const IPPacket& p, std::string_view* payload, bool checksum_validated) {
  std::string_view l4 = p.L4(pkt);
  if (l4.size() < 8) return UDPCheck::kMalformed;
  size_t ulen = Get16(l4, 4);
  if (ulen < 8 || ulen > l4.size()) return UDPCheck::kMalformed;
  // The UDP length may be below what the IP header allows. Trimming first keeps the excess out of
  // both the checksum and the payload.
  l4 = l4.substr(0, ulen);
  uint16_t csum = Get16(l4, 6);
  // IPv4 may omit the checksum by sending zero, but over IPv6 a zero is refused. Neither case is
  // looked at when the device has validated the checksum.
  if (!checksum_validated && (csum != 0 || p.version == 6)) {
    uint32_t acc = Sum16(l4, PseudoSum(p.Src(pkt), p.Dst(pkt), kProtoUDP, static_cast<uint32_t>(ulen)));
    if (csum == 0 || Fold(acc) != 0xFFFF) return UDPCheck::kChecksum;
  }
  *payload = l4.substr(8);
  return UDPCheck::kOk;
}

std::optional<std::string> BuildUDP(std::string_view src, uint16_t sport, std::string_view dst, uint16_t dport,
                                    std::string_view payload, uint8_t ttl, bool checksum) {
  size_t l4_len = 8 + payload.size();
  // With 8 bytes of UDP header, the largest payload is 65507 bytes over IPv4 and 65527 over IPv6.
  if (l4_len > 65535 || !FitsLength(src.size(), l4_len) || src.size() != dst.size()) return std::nullopt;
  std::string pkt = IPHeader(src, dst, kProtoUDP, l4_len, ttl);
  size_t off = pkt.size();
  pkt.resize(off + l4_len);
  char* u = pkt.data() + off;
  Put16(u, sport);
  Put16(u + 2, dport);
  Put16(u + 4, static_cast<uint16_t>(l4_len));
  std::memcpy(u + 8, payload.data(), payload.size());
  if (checksum || src.size() == 16) {
    uint16_t c = TransportChecksum(src, dst, kProtoUDP, std::string_view(u, l4_len));
    // Zero on the wire means no checksum, so a computed zero is sent as 0xFFFF, which has the same
    // value in one's-complement arithmetic.
    Put16(u + 6, c == 0 ? 0xFFFF : c);
  }
  return pkt;
}

std::optional<std::string> BuildEchoReply(std::string_view pkt, const IPPacket& p, uint8_t ttl) {
  std::string_view l4 = p.L4(pkt);
  bool v4 = p.version == 4;
  if (l4.size() < 8 || static_cast<uint8_t>(l4[1]) != 0) return std::nullopt;
  // Echo request is type 8 in ICMP and 128 in ICMPv6; the replies written below are 0 and 129.
  if (static_cast<uint8_t>(l4[0]) != (v4 ? 8 : 128)) return std::nullopt;
  std::string_view from = p.Dst(pkt), to = p.Src(pkt);
  // The reply's source is the address that was pinged, and a group or broadcast address cannot be
  // a source.
  if (IsMulticastOrBroadcast(from)) return std::nullopt;
  std::string out = IPHeader(from, to, p.protocol, l4.size(), ttl);
  size_t off = out.size();
  out.append(l4);
  char* m = out.data() + off;
  m[0] = static_cast<char>(v4 ? 0 : 129);
  // The copied request checksum has to be cleared before the new sum is taken.
  Put16(m + 2, 0);
  std::string_view msg(m, l4.size());
  uint16_t c = v4 ? static_cast<uint16_t>(~Fold(Sum16(msg))) : TransportChecksum(from, to, kProtoICMPv6, msg);
  Put16(m + 2, c);
  return out;
}

// Expects a TCP packet that CheckIP accepted: the header fields are read, and doff subtracted,
// without further checks.
std::optional<std::string> BuildReset(std::string_view pkt, const IPPacket& p, uint8_t ttl) {
  std::string_view l4 = p.L4(pkt);
  uint8_t flags = TCPFlags(l4);
  if (flags & kRST) return std::nullopt;
  size_t doff = (static_cast<uint8_t>(l4[12]) >> 4) * 4u;
  uint32_t seq = Get32(l4, 4), ack = Get32(l4, 8);
  // SYN and FIN each occupy one sequence number. A bare SYN with sequence 1000 is therefore
  // acknowledged with 1001.
  uint32_t seglen = static_cast<uint32_t>(l4.size() - doff) + ((flags & kSYN) ? 1 : 0) + ((flags & kFIN) ? 1 : 0);
  std::string_view from = p.Dst(pkt), to = p.Src(pkt);
  std::string out = IPHeader(from, to, kProtoTCP, 20, ttl);
  size_t off = out.size();
  out.resize(off + 20);
  char* t = out.data() + off;
  Put16(t, Get16(l4, 2));
  Put16(t + 2, Get16(l4, 0));
  // If the segment carried an ACK, the reset takes its sequence number from there, so the peer
  // finds it in its window. Otherwise the sequence stays 0 and the reset acknowledges what the
  // segment occupied.
  if (flags & kACK) {
    Put32(t + 4, ack);
    t[13] = static_cast<char>(kRST);
  } else {
    Put32(t + 8, seq + seglen);
    t[13] = static_cast<char>(kRST | kACK);
  }
  t[12] = 0x50;
  Put16(t + 16, TransportChecksum(from, to, kProtoTCP, std::string_view(t, 20)));
  return out;
}

void ToInternal(std::string_view pkt, const IPPacket& p, std::string_view src, uint16_t sport, std::string_view dst,
                uint16_t dport, uint16_t mss_max, char* out) {
  std::string_view l4 = p.L4(pkt);
  std::string h = IPHeader(src, dst, kProtoTCP, l4.size(), 64);
  std::memcpy(out, h.data(), 20);
  char* t = out + 20;
  std::memcpy(t, l4.data(), l4.size());
  uint16_t old_sport = Get16(l4, 0), old_dport = Get16(l4, 2);
  // Covers just the words that change, addresses and ports. Protocol and segment length are the
  // same on both sides and cancel out, even when an IPv6 flow becomes an IPv4 packet. A wrong
  // checksum stays wrong, because only the difference is applied.
  uint32_t old_sum = Sum16(p.Dst(pkt), Sum16(p.Src(pkt))) + old_sport + old_dport;
  uint32_t new_sum = Sum16(dst, Sum16(src)) + sport + dport;
  Put16(t, sport);
  Put16(t + 2, dport);
  Put16(t + 16, AdjustChecksum(Get16(l4, 16), old_sum, new_sum));
  // Must follow the checksum write above, since it adjusts the value stored in the segment.
  ClampMSS(t, l4.size(), mss_max);
}

std::optional<std::string> FromInternal(std::string_view v4, std::string_view src, uint16_t sport,
                                        std::string_view dst, uint16_t dport, uint8_t ttl, uint16_t mss_max) {
  if (v4.size() < 20 || (static_cast<uint8_t>(v4[0]) >> 4) != 4 || src.size() != dst.size()) return std::nullopt;
  size_t ihl = (static_cast<uint8_t>(v4[0]) & 0x0F) * 4u;
  size_t total = Get16(v4, 2);
  // Requires room for a minimal TCP header, so the port and checksum accesses below stay inside
  // the segment.
  if (ihl < 20 || total < ihl + 20 || total > v4.size() || static_cast<uint8_t>(v4[9]) != kProtoTCP) {
    return std::nullopt;
  }
  std::string_view l4 = v4.substr(ihl, total - ihl);
  if (!FitsLength(src.size(), l4.size())) return std::nullopt;
  std::string out = IPHeader(src, dst, kProtoTCP, l4.size(), ttl);
  size_t off = out.size();
  out.append(l4);
  char* t = out.data() + off;
  // The eight bytes from offset 12 are the IPv4 source and destination together.
  uint32_t old_sum = Sum16(v4.substr(12, 8)) + Get16(l4, 0) + Get16(l4, 2);
  uint32_t new_sum = Sum16(dst, Sum16(src)) + sport + dport;
  Put16(t, sport);
  Put16(t + 2, dport);
  Put16(t + 16, AdjustChecksum(Get16(l4, 16), old_sum, new_sum));
  ClampMSS(t, l4.size(), mss_max);
  return out;
}

bool ParseSegment(std::string_view pkt, SegmentInfo* out) {
  if (pkt.empty()) return false;
  size_t ip_len;
  uint8_t v = static_cast<uint8_t>(pkt[0]) >> 4;
  // Only an IPv4 header without options is accepted, which lets the callers tell the header size
  // from the version alone.
  if (v == 4 && pkt.size() >= 20 && (static_cast<uint8_t>(pkt[0]) & 0xF) == 5 && pkt[9] == kProtoTCP) {
    ip_len = 20;
  } else if (v == 6 && pkt.size() >= 40 && pkt[6] == kProtoTCP) {
    ip_len = 40;
  } else {
    return false;
  }
  if (pkt.size() < ip_len + 20) return false;
  std::string_view t = pkt.substr(ip_len);
  size_t doff = (static_cast<uint8_t>(t[12]) >> 4) * 4u;
  if (doff < 20 || doff > t.size()) return false;
  out->hdr_len = ip_len + doff;
  // Counted from the size of the view, not from the IP length field, so pkt must end where the
  // segment ends.
  out->payload_len = pkt.size() - out->hdr_len;
  out->seq = Get32(t, 4);
  out->ack = Get32(t, 8);
  out->flags = TCPFlags(t);
  return true;
}

bool Continues(std::string_view prev, const SegmentInfo& pi, std::string_view next, const SegmentInfo& ni) {
  if (pi.hdr_len != ni.hdr_len || prev.size() < pi.hdr_len || next.size() < ni.hdr_len) return false;
  // Masking out PSH (0x08) leaves ACK as the only flag permitted; SYN, FIN, RST or URG prevents
  // joining.
  if ((pi.flags & ~0x08) != kACK || (ni.flags & ~0x08) != kACK) return false;
  // The data must be adjacent: 1448 bytes at sequence 1000 are continued by 2448. A segment
  // without payload is not joined.
  if (ni.payload_len == 0 || ni.seq != pi.seq + pi.payload_len || ni.ack != pi.ack) return false;
  size_t ip_len = static_cast<uint8_t>(prev[0]) >> 4 == 4 ? 20 : 40;
  if ((static_cast<uint8_t>(next[0]) >> 4) != (static_cast<uint8_t>(prev[0]) >> 4)) return false;
  // Addresses, ports, window and options alike.
  size_t addr_off = ip_len == 20 ? 12 : 8, addr_len = ip_len == 20 ? 8 : 32;
  if (prev.substr(addr_off, addr_len) != next.substr(addr_off, addr_len)) return false;
  if (prev.substr(ip_len, 4) != next.substr(ip_len, 4)) return false;
  if (prev.substr(ip_len + 14, 2) != next.substr(ip_len + 14, 2)) return false;
  if (prev.substr(ip_len + 20, pi.hdr_len - ip_len - 20) != next.substr(ip_len + 20, ni.hdr_len - ip_len - 20)) {
    return false;
  }
  return true;
}

// Sequence number, acknowledgement and flags remain those of the first segment, so a PSH on a
// later one is not carried over. The lengths are cut to 16 bits, so the joined size must fit them.
std::string JoinedHeader(std::string_view first, const SegmentInfo& fi, size_t payload_len) {
  std::string h(first.substr(0, fi.hdr_len));
  size_t ip_len = static_cast<uint8_t>(h[0]) >> 4 == 4 ? 20 : 40;
  size_t tcp_len = fi.hdr_len - ip_len + payload_len;
  std::string_view src, dst;
  if (ip_len == 20) {
    Put16(h.data() + 2, static_cast<uint16_t>(fi.hdr_len + payload_len));
    // The first segment's checksum is still in the copied header and would otherwise be counted in
    // the new sum.
    Put16(h.data() + 10, 0);
    Put16(h.data() + 10, static_cast<uint16_t>(~Fold(Sum16(std::string_view(h).substr(0, 20)))));
    src = std::string_view(h).substr(12, 4);
    dst = std::string_view(h).substr(16, 4);
  } else {
    Put16(h.data() + 4, static_cast<uint16_t>(tcp_len));
    src = std::string_view(h).substr(8, 16);
    dst = std::string_view(h).substr(24, 16);
  }
  // Stored without the final complement, unlike TransportChecksum, because the sum is still to be
  // continued over the TCP header and data.
  Put16(h.data() + ip_len + 16, Fold(PseudoSum(src, dst, kProtoTCP, static_cast<uint32_t>(tcp_len))));
  return h;
}

}  // namespace parvane::link::stack
