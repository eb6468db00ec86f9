// IP packets as the stack sees them: the checks every packet from the
// device passes before anything reads it, the checksums, the packets the
// stack builds itself (UDP answers, ICMP echo replies, resets), and the
// translation of TCP segments between a captured flow and the internal
// addresses the TCP engine runs on.
//
// Device input is untrusted (any local user's traffic is routed here):
// nothing is read past the bytes that were read from the device or past the
// lengths the headers give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvane::link::stack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// Why a packet from the device was dropped.
enum class Drop : uint8_t {
  kNone = 0,
  kShort,              // shorter than its IP header
  kBadVersion,         // neither 4 nor 6
  kBadHeaderLength,    // IPv4 header length under 20 bytes or past the packet
  kBadTotalLength,     // total (payload) length past the bytes read, or under the header
  kBadChecksum,        // IPv4 header checksum
  kFragment,           // IPv4 fragment (more fragments, or an offset)
  kExtensionHeader,    // IPv6 extension header in front of the transport header
  kUnsupported,        // another transport protocol, or ICMP other than echo
  kBadTransport,       // TCP or ICMP header short or its length out of range
  kBadTransportChecksum,  // TCP or ICMP checksum
  kCount,
};
const char* DropName(Drop d);

// A checked packet: offsets into its bytes.
struct IPPacket {
  int version = 0;        // 4 or 6
  uint8_t protocol = 0;   // the transport protocol
  size_t addr_len = 0;    // 4 or 16
  size_t src_off = 0, dst_off = 0;
  size_t l4_off = 0, l4_len = 0;  // transport header and payload, within the total length

  std::string_view Src(std::string_view pkt) const { return pkt.substr(src_off, addr_len); }
  std::string_view Dst(std::string_view pkt) const { return pkt.substr(dst_off, addr_len); }
  std::string_view L4(std::string_view pkt) const { return pkt.substr(l4_off, l4_len); }
};

// Checks the IP header and, for TCP and ICMP, the transport header and its
// checksum (UDP is checked by CheckUDP, whose failures count apart). A
// transport checksum the device validated is not summed again.
Drop CheckIP(std::string_view pkt, IPPacket* out, bool checksum_validated = false);

enum class UDPCheck { kOk, kMalformed, kChecksum };
// The length field agrees with the datagram and the checksum is right (a
// zero checksum over IPv4 means none). On success `payload` is set.
UDPCheck CheckUDP(std::string_view pkt, const IPPacket& p, std::string_view* payload,
                  bool checksum_validated = false);

// One's-complement arithmetic.
uint32_t Sum16(std::string_view data, uint32_t acc = 0);
uint16_t Fold(uint32_t acc);
uint32_t PseudoSum(std::string_view src, std::string_view dst, uint8_t proto, uint32_t len);
// The checksum to store for a transport segment whose checksum field is 0.
uint16_t TransportChecksum(std::string_view src, std::string_view dst, uint8_t proto, std::string_view l4);
// A stored checksum after words summing to `old_sum` were replaced by words
// summing to `new_sum` (RFC 1624).
uint16_t AdjustChecksum(uint16_t csum, uint32_t old_sum, uint32_t new_sum);

uint16_t Get16(std::string_view b, size_t off);
uint32_t Get32(std::string_view b, size_t off);
void Put16(char* b, uint16_t v);
void Put32(char* b, uint32_t v);

// An IPv4 or IPv6 (by the address length) UDP datagram. With `checksum`
// false an IPv4 datagram carries a zero checksum; IPv6 always computes one.
// nullopt when the datagram cannot be encoded (too long for the length
// fields).
std::optional<std::string> BuildUDP(std::string_view src, uint16_t sport, std::string_view dst, uint16_t dport,
                                    std::string_view payload, uint8_t ttl, bool checksum);
// The echo reply to an ICMP or ICMPv6 echo request (nullopt for any other
// message): from the address the request was sent to.
std::optional<std::string> BuildEchoReply(std::string_view pkt, const IPPacket& p, uint8_t ttl);
// The reset answering a TCP segment (nullopt when the segment is a reset).
std::optional<std::string> BuildReset(std::string_view pkt, const IPPacket& p, uint8_t ttl);

// TCP header fields.
inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;
inline uint8_t TCPFlags(std::string_view l4) { return static_cast<uint8_t>(l4[13]); }

// Rewrites a captured TCP segment into an IPv4 packet from `src`:`sport` to
// `dst`:`dport` (4-byte addresses), written to `out` (room for 20 +
// p.l4_len bytes). The checksum is adjusted, not recomputed; a SYN's MSS
// option is lowered to `mss_max`.
void ToInternal(std::string_view pkt, const IPPacket& p, std::string_view src, uint16_t sport,
                std::string_view dst, uint16_t dport, uint16_t mss_max, char* out);
// Rewrites an IPv4 segment of the TCP engine into a packet of the captured
// flow: from `src`:`sport` to `dst`:`dport` (4 or 16 bytes each, one
// family), with the given TTL; a SYN's MSS option is lowered to `mss_max`.
// nullopt when the segment is not a whole TCP segment.
std::optional<std::string> FromInternal(std::string_view v4, std::string_view src, uint16_t sport,
                                        std::string_view dst, uint16_t dport, uint8_t ttl, uint16_t mss_max);

// A TCP segment the stack built (a 20-byte IPv4 or 40-byte IPv6 header).
struct SegmentInfo {
  size_t hdr_len = 0;  // IP and TCP headers
  size_t payload_len = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
};
bool ParseSegment(std::string_view pkt, SegmentInfo* out);
// True when `next` continues `prev` in one flow so that both can travel as
// one segment to be cut by the device: same addresses, ports, options,
// acknowledgement and window, contiguous data, plain ACK (PSH allowed).
bool Continues(std::string_view prev, const SegmentInfo& pi, std::string_view next, const SegmentInfo& ni);
// The headers of a segment made of `first`'s headers and `payload_len`
// bytes: lengths set, the IPv4 header checksum computed, and the TCP
// checksum field holding the pseudo-header sum only (the device completes
// it for each segment it cuts).
std::string JoinedHeader(std::string_view first, const SegmentInfo& fi, size_t payload_len);

}  // namespace parvane::link::stack
