/*
 * Exercises the packet checks, builders and translators on packets held as byte strings. Damaged
 * packets are made from good ones by changing a few bytes, and tables pair each with the expected
 * verdict. CheckIP runs first because CheckUDP, BuildEchoReply, BuildReset and ToInternal take the
 * IPPacket it fills in. The loops over built and translated packets send the result through
 * CheckIP again, so the checksums written by one side are verified by the other.
 */
#include "parvane/link/stack/packet.h"

#include <gtest/gtest.h>

#include "parvane/link/stack/testing_test.h"

namespace parvane::link::stack {
namespace {

using namespace testing;

const std::string kSrc4 = IP("10.255.0.1"), kDst4 = IP("10.255.7.9");
const std::string kSrc6 = IP("fd00::1"), kDst6 = IP("2001:db8::5");

std::string SynV4() { return TCP({kSrc4, kDst4, 40000, 443, 1000, 0, kSYN}); }

// Changes one byte of a packet and fixes the IPv4 header checksum again, so
// that the packet fails only where the case means it to.
std::string Patch(std::string p, size_t off, uint8_t v, bool fix_header = true) {
  p[off] = static_cast<char>(v);
  if (fix_header && (static_cast<uint8_t>(p[0]) >> 4) == 4) {
    // The low nibble counts 32-bit words, so 0x46 gives 24 bytes. A length under 20 or past the
    // packet leaves the checksum as it was, since there is no whole header to sum.
    size_t ihl = (static_cast<uint8_t>(p[0]) & 0xF) * 4u;
    if (ihl >= 20 && ihl <= p.size()) {
      // The checksum field counts as zero in its own sum, so the old value has to go before Sum16
      // reads the header.
      Put16(p.data() + 10, 0);
      Put16(p.data() + 10, static_cast<uint16_t>(~Fold(Sum16(std::string_view(p).substr(0, ihl)))));
    }
  }
  return p;
}

// Some rows carry two faults and so pin the order of the checks. "IHL under 5" leaves the header
// checksum stale but must report kBadHeaderLength, and the bad data offsets leave the TCP checksum
// stale but must report kBadTransport.
TEST(Packet, HostileTable) {
  std::string syn = SynV4();
  std::string syn6 = TCP({kSrc6, kDst6, 40000, 80, 1, 0, kSYN});
  std::string with_opts = syn;  // IHL 6 with a 4-byte option, lengths fixed
  // Three NOPs and an end-of-options byte, right behind the fixed header. The explicit length
  // keeps the final NUL, at which a bare literal would end.
  with_opts.insert(20, std::string("\x01\x01\x01\x00", 4));
  with_opts[0] = 0x46;
  Put16(with_opts.data() + 2, static_cast<uint16_t>(with_opts.size()));
  // Writing the TOS byte serves to make Patch sum the header again, now over 24 bytes. The lambdas
  // in the table do the same after they edit a length or fragment field.
  with_opts = Patch(with_opts, 1, 0);
  std::string hopbyhop = syn6;
  hopbyhop[6] = 0;  // hop-by-hop options in front of the segment
  std::string frag6 = syn6;
  // 44 is the fragment extension header. IPv6 has no header checksum, so changing the next-header
  // byte needs no repair.
  frag6[6] = 44;
  std::string bad_tcp_sum = syn;
  // The TCP checksum starts at byte 16 of the TCP header. XOR with a nonzero value changes the
  // byte whatever it held.
  bad_tcp_sum[20 + 16] ^= 0x55;
  // The high nibble counts words: 4 claims a 16-byte TCP header, under the minimum of 20, and 15
  // claims 60 bytes, past the end of this segment.
  std::string bad_doff = Patch(syn, 20 + 12, 0x40, false);
  std::string doff_past = Patch(syn, 20 + 12, 0xF0, false);
  std::string icmp_bad = Echo(kSrc4, kDst4, 1, 1, "hello");
  icmp_bad.back() ^= 1;

  // The total lengths are picked to fail at different steps: 200 is more than was read, 12 is less
  // than the IP header, and 30 leaves 10 bytes where a TCP header needs 20.
  struct Case {
    const char* name;
    std::string pkt;
    Drop want;
  } cases[] = {
      {"empty", "", Drop::kShort},
      {"one byte", "\x45", Drop::kShort},
      {"19 bytes", syn.substr(0, 19), Drop::kShort},
      {"version 5", Patch(syn, 0, 0x55), Drop::kBadVersion},
      {"IHL under 5", Patch(syn, 0, 0x44, false), Drop::kBadHeaderLength},
      {"IHL past packet", Patch(syn.substr(0, 24), 0, 0x4F, false), Drop::kBadHeaderLength},
      {"total over read", [&] { auto p = syn; Put16(p.data() + 2, 200); return Patch(p, 1, 0); }(), Drop::kBadTotalLength},
      {"total under header", [&] { auto p = syn; Put16(p.data() + 2, 12); return Patch(p, 1, 0); }(), Drop::kBadTotalLength},
      {"total under segment", [&] { auto p = syn; Put16(p.data() + 2, 30); return Patch(p, 1, 0); }(), Drop::kBadTransport},
      {"header checksum", Patch(syn, 8, 63, false), Drop::kBadChecksum},
      {"more fragments", [&] { auto p = syn; p[6] = 0x20; return Patch(p, 1, 0); }(), Drop::kFragment},
      {"fragment offset", [&] { auto p = syn; p[7] = 0x01; return Patch(p, 1, 0); }(), Drop::kFragment},
      {"tcp checksum", bad_tcp_sum, Drop::kBadTransportChecksum},
      {"tcp data offset 4", bad_doff, Drop::kBadTransport},
      {"tcp data offset past", doff_past, Drop::kBadTransport},
      {"ipv6 short", syn6.substr(0, 39), Drop::kShort},
      {"ipv6 payload over read", syn6.substr(0, 50), Drop::kBadTotalLength},
      {"ipv6 jumbo zero length", [&] { auto p = syn6; Put16(p.data() + 4, 0); return p; }(), Drop::kBadTotalLength},
      {"ipv6 hop-by-hop", hopbyhop, Drop::kExtensionHeader},
      {"ipv6 fragment header", frag6, Drop::kExtensionHeader},
      {"gre", Patch(syn, 9, 47), Drop::kUnsupported},
      {"icmp checksum", icmp_bad, Drop::kBadTransportChecksum},
      {"icmp short", [&] { auto p = IPv4Header(kSrc4, kDst4, kProtoICMP, 4) + std::string(4, '\0'); return p; }(),
       Drop::kBadTransport},
      {"icmp in ipv6", [&] { auto p = syn6; p[6] = 1; return p; }(), Drop::kUnsupported},
      {"good ipv4 syn", syn, Drop::kNone},
      {"good ipv4 with options", with_opts, Drop::kNone},
      {"good ipv6 syn", syn6, Drop::kNone},
      {"trailing bytes past total", syn + "junk", Drop::kNone},
      {"good echo", Echo(kSrc6, kDst6, 1, 2, "x"), Drop::kNone},
  };
  for (const auto& c : cases) {
    IPPacket p;
    // The second CheckIP call runs only on a failure, since gtest evaluates streamed operands only
    // then.
    EXPECT_EQ(CheckIP(c.pkt, &p), c.want) << c.name << ": got " << DropName(CheckIP(c.pkt, &p));
  }
  IPPacket p;
  ASSERT_EQ(CheckIP(syn + "junk", &p), Drop::kNone);
  EXPECT_EQ(p.l4_len, syn.size() - 20);  // the trailing bytes are not part of it
}

TEST(Packet, UDPChecks) {
  // The rows that edit the length field at 24 (20 + 4) are built without a checksum, so that the
  // length alone is at fault: 99 exceeds the datagram and 7 is less than the UDP header. A zero
  // checksum is legal in IPv4 but not in IPv6.
  struct Case {
    const char* name;
    std::string pkt;
    UDPCheck want;
  } cases[] = {
      {"good v4", UDP(kSrc4, 5000, kDst4, 53, "query"), UDPCheck::kOk},
      {"zero checksum v4", UDP(kSrc4, 5000, kDst4, 53, "query", false), UDPCheck::kOk},
      {"zero checksum v6", UDP(kSrc6, 5000, kDst6, 53, "query", false), UDPCheck::kChecksum},
      {"good v6", UDP(kSrc6, 5000, kDst6, 53, "query"), UDPCheck::kOk},
      {"wrong checksum", [] { auto p = UDP(kSrc4, 5000, kDst4, 53, "query"); p.back() ^= 1; return p; }(),
       UDPCheck::kChecksum},
      {"length over datagram", [] { auto p = UDP(kSrc4, 5000, kDst4, 53, "query", false); Put16(p.data() + 24, 99); return p; }(),
       UDPCheck::kMalformed},
      {"length under 8", [] { auto p = UDP(kSrc4, 5000, kDst4, 53, "query", false); Put16(p.data() + 24, 7); return p; }(),
       UDPCheck::kMalformed},
      {"header cut", IPv4Header(kSrc4, kDst4, kProtoUDP, 4) + std::string(4, '\0'), UDPCheck::kMalformed},
  };
  for (const auto& c : cases) {
    IPPacket p;
    // UDP faults must not show up in CheckIP, which passes even a datagram with only 4 bytes of
    // UDP header.
    ASSERT_EQ(CheckIP(c.pkt, &p), Drop::kNone) << c.name;
    std::string_view payload;
    EXPECT_EQ(CheckUDP(c.pkt, p, &payload), c.want) << c.name;
    if (c.want == UDPCheck::kOk) {
      EXPECT_EQ(payload, "query") << c.name;
    }
  }
}

TEST(Packet, BuiltPacketsPassTheChecks) {
  for (auto [src, dst] : {std::pair{kSrc4, kDst4}, std::pair{kSrc6, kDst6}}) {
    // The flow's addresses are swapped: an answer leaves from dst port 53 and goes to src port
    // 5000.
    auto u = BuildUDP(dst, 53, src, 5000, "answer", 64, true);
    ASSERT_TRUE(u);
    IPPacket p;
    ASSERT_EQ(CheckIP(*u, &p), Drop::kNone);
    std::string_view payload;
    EXPECT_EQ(CheckUDP(*u, p, &payload), UDPCheck::kOk);
    EXPECT_EQ(payload, "answer");
    EXPECT_EQ(p.Src(*u), dst);
  }
  // IPv4 without a checksum leaves it zero; IPv6 always carries one.
  auto u4 = BuildUDP(kDst4, 53, kSrc4, 5000, "a", 64, false);
  // The checksum sits at byte 6 of the UDP header, so at 20 + 6 in IPv4 and 40 + 6 in IPv6.
  EXPECT_EQ(Get16(*u4, 26), 0);
  auto u6 = BuildUDP(kDst6, 53, kSrc6, 5000, "a", 64, false);
  EXPECT_NE(Get16(*u6, 46), 0);
  // The largest IPv4 payload is 65535 - 20 - 8 = 65507 bytes; one more must be refused.
  EXPECT_FALSE(BuildUDP(kDst4, 53, kSrc4, 5000, std::string(65508, 'x'), 64, false));
  EXPECT_TRUE(BuildUDP(kDst4, 53, kSrc4, 5000, std::string(65507, 'x'), 64, false));

  for (auto [src, dst] : {std::pair{kSrc4, kDst4}, std::pair{kSrc6, kDst6}}) {
    std::string req = Echo(src, dst, 7, 9, "ping-data");
    IPPacket p;
    ASSERT_EQ(CheckIP(req, &p), Drop::kNone);
    auto rep = BuildEchoReply(req, p, 64);
    ASSERT_TRUE(rep);
    IPPacket rp;
    ASSERT_EQ(CheckIP(*rep, &rp), Drop::kNone);
    EXPECT_EQ(rp.Src(*rep), dst);
    EXPECT_EQ(rp.Dst(*rep), src);
    // Type 0 is the ICMPv4 echo reply and 129 the ICMPv6 one.
    EXPECT_EQ(static_cast<uint8_t>(rp.L4(*rep)[0]), src.size() == 4 ? 0 : 129);
    // The first 4 bytes (type, code, checksum) differ between request and reply. Identifier,
    // sequence number and data have to come back unchanged.
    EXPECT_EQ(rp.L4(*rep).substr(4), p.L4(req).substr(4));
    // A reply is no request.
    EXPECT_FALSE(BuildEchoReply(*rep, rp, 64));
  }
}

// Without an ACK, the reset has sequence 0 and acknowledges all that the segment occupies: SYN at
// 1000 gives 1001, and FIN at 7 with 2 bytes gives 7 + 2 + 1 = 10. With an ACK, the reset takes
// its sequence from that number, 5000, and carries no ACK itself.
TEST(Packet, Resets) {
  struct Case {
    Seg in;
    uint32_t seq, ack;
    uint8_t flags;
  } cases[] = {
      {{kSrc4, kDst4, 40000, 443, 1000, 0, kSYN}, 0, 1001, kRST | kACK},
      {{kSrc4, kDst4, 40000, 443, 1000, 5000, kACK, 65535, "", "data"}, 5000, 0, kRST},
      {{kSrc6, kDst6, 40000, 80, 7, 0, kFIN, 65535, "", "ab"}, 0, 10, kRST | kACK},
  };
  for (const auto& c : cases) {
    std::string in = TCP(c.in);
    IPPacket p;
    ASSERT_EQ(CheckIP(in, &p), Drop::kNone);
    auto rst = BuildReset(in, p, 64);
    ASSERT_TRUE(rst);
    IPPacket r;
    ASSERT_EQ(CheckIP(*rst, &r), Drop::kNone);
    auto t = r.L4(*rst);
    EXPECT_EQ(r.Src(*rst), c.in.dst);
    EXPECT_EQ(Get16(t, 0), c.in.dport);
    EXPECT_EQ(Get16(t, 2), c.in.sport);
    EXPECT_EQ(Get32(t, 4), c.seq);
    EXPECT_EQ(Get32(t, 8), c.ack);
    EXPECT_EQ(TCPFlags(t), c.flags);
  }
  // A reset is never answered with a reset.
  std::string rst_in = TCP({kSrc4, kDst4, 1, 2, 3, 4, kRST});
  IPPacket p;
  ASSERT_EQ(CheckIP(rst_in, &p), Drop::kNone);
  EXPECT_FALSE(BuildReset(rst_in, p, 64));
}

TEST(Packet, TranslationKeepsChecksumsAndClampsMSS) {
  const std::string isrc = IP("198.19.0.9"), idst = IP("198.18.0.1");
  // MSS 1460 at an odd offset (after a NOP) and a window-scale option.
  std::string opts("\x01\x02\x04\x05\xb4\x03\x03\x07", 8);
  for (auto [src, dst] : {std::pair{kSrc4, kDst4}, std::pair{kSrc6, kDst6}}) {
    std::string in = TCP({src, dst, 40000, 443, 1000, 0, kSYN, 65535, opts, "hello"});
    IPPacket p;
    ASSERT_EQ(CheckIP(in, &p), Drop::kNone);
    // The internal form has a 20-byte IPv4 header for both families, so an IPv6 packet gets 20
    // bytes shorter.
    std::string v4(20 + p.l4_len, '\0');
    ToInternal(in, p, isrc, 1, idst, 1, 1400, v4.data());
    IPPacket ip;
    ASSERT_EQ(CheckIP(v4, &ip), Drop::kNone) << "internal segment checksum";
    EXPECT_EQ(ip.Src(v4), isrc);
    EXPECT_EQ(Get16(ip.L4(v4), 0), 1);
    // 20 bytes of TCP header, the NOP, then the option's kind and length put the MSS value at 23.
    // It straddles two checksum words, which an adjustment made for aligned words would get wrong.
    EXPECT_EQ(Get16(ip.L4(v4), 23), 1400);  // clamped at its odd offset
    EXPECT_EQ(ip.L4(v4).substr(ip.l4_len - 5), "hello");

    // And back: the engine's segment becomes one of the captured flow.
    auto out = FromInternal(v4, dst, 443, src, 40000, 64, 1200);
    ASSERT_TRUE(out);
    IPPacket op;
    ASSERT_EQ(CheckIP(*out, &op), Drop::kNone) << "translated segment checksum";
    EXPECT_EQ(op.version, src.size() == 4 ? 4 : 6);
    EXPECT_EQ(op.Src(*out), dst);
    EXPECT_EQ(op.Dst(*out), src);
    EXPECT_EQ(Get16(op.L4(*out), 0), 443);
    EXPECT_EQ(Get16(op.L4(*out), 2), 40000);
    EXPECT_EQ(Get16(op.L4(*out), 23), 1200);
  }
  // The first byte promises a 20-byte header, but the string has 6 bytes.
  EXPECT_FALSE(FromInternal("\x45short", kDst4, 1, kSrc4, 2, 64, 1460));
}

TEST(Packet, ChecksumArithmetic) {
  // RFC 1071's example words sum to 0xddf2 (folded).
  std::string words("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8);
  EXPECT_EQ(Fold(Sum16(words)), 0xddf2);
  EXPECT_EQ(Fold(Sum16(std::string("\x01", 1))), 0x0100);  // an odd byte pads on the right
  // Adjusting equals recomputing.
  std::string a("\x12\x34\x56\x78\x9a\xbc", 6), b = a;
  uint16_t c = static_cast<uint16_t>(~Fold(Sum16(a)));
  b[2] = '\x01';
  b[3] = '\x02';
  // Worked through: the words of a fold to 0x0369, so c is 0xfc96. With 0x5678 replaced by 0x0102
  // the sum is 0xadf2, and both sides must give 0x520d.
  EXPECT_EQ(AdjustChecksum(c, 0x5678, 0x0102), static_cast<uint16_t>(~Fold(Sum16(b))));
}

}  // namespace
}  // namespace parvane::link::stack
