/*
 * Checks the STUN packet code in both directions, plus its display helpers. Requests are compared
 * byte by byte at fixed offsets and their checksum is computed again independently. Responses are
 * assembled from a hand-made header and attributes, then passed through ParseResponse to check
 * which address wins and which error text a malformed datagram gives. Most checks run from case
 * tables, with SCOPED_TRACE naming the row that failed.
 */
#include "stun/packet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "stun/testing_test.h"

namespace quillora::stun {
namespace {

using testing::AddrValue;
using testing::H;

// Separate big-endian readers, so the layout checks don't depend on the helpers inside the code
// under test.
uint16_t Be16(const std::string& b, size_t at) { return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1])); }
uint32_t Be32(const std::string& b, size_t at) { return (uint32_t(Be16(b, at)) << 16) | Be16(b, at + 2); }

// The request bytes as a server reads them: header, SOFTWARE padded to 12,
// CHANGE-REQUEST only with a flag, FINGERPRINT over all before it.
TEST(Request, Layout) {
  // Sizes follow from the parts: a 20-byte header, 4 + 12 for SOFTWARE and 8 for FINGERPRINT make
  // 44, and CHANGE-REQUEST adds 8 for 52. The length field is the size less the 20-byte header, so
  // 24 or 32.
  struct Case {
    bool ip, port;
    size_t size;
    uint16_t length;
    int change;  // last CHANGE-REQUEST byte, -1 for none
  } cases[] = {
      {false, false, 44, 24, -1},
      {true, true, 52, 32, 0x06},
      {false, true, 52, 32, 0x02},
      {true, false, 52, 32, 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ip " << c.ip << " port " << c.port);
    auto p = BindingRequest("StunClient", c.ip, c.port);
    ASSERT_TRUE(p) << p.error().Text();
    std::string b = p->Bytes();
    // An ASSERT rather than an EXPECT, because the fixed offsets read below rely on this size.
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(Be16(b, 0), 0x0001);
    EXPECT_EQ(Be16(b, 2), c.length);
    EXPECT_EQ(Be32(b, 4), kMagicCookie);
    EXPECT_EQ(b.substr(4, 16), p->transID);
    EXPECT_EQ(Be16(b, 20), 0x8022);
    EXPECT_EQ(Be16(b, 22), 12);
    // The explicit count of 12 keeps the two padding zeros, which a plain C string would drop.
    EXPECT_EQ(b.substr(24, 12), std::string("StunClient\0\0", 12));
    // Offset just past SOFTWARE: 20 + 4 + 12. It moves on by 8 when a CHANGE-REQUEST is there, so
    // the FINGERPRINT checks serve both layouts.
    size_t at = 36;
    if (c.change >= 0) {
      EXPECT_EQ(Be16(b, at), 0x0003);
      EXPECT_EQ(Be16(b, at + 2), 4);
      EXPECT_EQ(b.substr(at + 4, 4), std::string("\0\0\0", 3) + static_cast<char>(c.change));
      at += 8;
    }
    EXPECT_EQ(Be16(b, at), 0x8028);
    EXPECT_EQ(Be16(b, at + 2), 4);
    // Covers the bytes before FINGERPRINT only, yet the header among them already counts its 8
    // bytes: with no flags, 36 bytes are summed while the length field says 24.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(at)));
    EXPECT_EQ(Be32(b, at + 4), crc ^ 0x5354554Eu);
  }
  // The 12 bytes after the cookie are fresh for every request.
  auto a = BindingRequest("StunClient", false, false);
  auto b = BindingRequest("StunClient", false, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->transID, b->transID);
  // The cookie half of the id is the same in both requests; only the rest differs.
  EXPECT_EQ(a->transID.substr(0, 4), b->transID.substr(0, 4));
}

TEST(Response, Addresses) {
  // The literal is split after \x42 because a hex escape takes every hex digit that follows, and
  // "abcdef" would be read as part of it.
  std::string id = "\x21\x12\xA4\x42" + std::string("abcdefghijkl");
  // Lets AddAttribute do the padding, then cuts off the 20 header bytes. The zero id is there only
  // to give the header its full size.
  auto attr = [](uint16_t type, const std::string& v) {
    Packet p;
    p.transID = std::string(16, '\0');
    p.AddAttribute(type, v);
    return p.Bytes().substr(20);
  };
  // Puts a binding response header (0x0101) with the shared id in front of the attributes, and a
  // length that matches them.
  auto msg = [&](const std::string& attrs) {
    std::string h = {0x01, 0x01, static_cast<char>(attrs.size() >> 8), static_cast<char>(attrs.size())};
    return h + id + attrs;
  };
  // Three distinct addresses, so that a wrong choice between attributes shows up in the compared
  // text.
  Host v4 = H("203.0.113.9:40001"), v6 = H("[2001:db8::7]:5000"), plain = H("198.51.100.2:7");
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> mapped, changed, other;
  } cases[] = {
      {"xor IPv4", msg(attr(kAttrXorMappedAddress, AddrValue(v4, &id))), "203.0.113.9:40001", {}, {}},
      {"xor IPv6", msg(attr(kAttrXorMappedAddress, AddrValue(v6, &id))), "[2001:db8::7]:5000", {}, {}},
      {"xor before plain in any order",
       msg(attr(kAttrMappedAddress, AddrValue(plain)) + attr(kAttrXorMappedAddress, AddrValue(v4, &id))),
       "203.0.113.9:40001", {}, {}},
      {"0x8020 when no 0x0020",
       msg(attr(kAttrMappedAddress, AddrValue(plain)) + attr(kAttrXorMappedAddressExp, AddrValue(v4, &id))),
       "203.0.113.9:40001", {}, {}},
      {"plain last", msg(attr(kAttrMappedAddress, AddrValue(plain))), "198.51.100.2:7", {}, {}},
      {"first of a kind", msg(attr(kAttrMappedAddress, AddrValue(plain)) + attr(kAttrMappedAddress, AddrValue(v4))),
       "198.51.100.2:7", {}, {}},
      {"changed and other",
       msg(attr(kAttrChangedAddress, AddrValue(H("192.0.2.2:3479"))) +
           attr(kAttrOtherAddress, AddrValue(H("[2001:db8::2]:3479")))),
       {}, "192.0.2.2:3479", "[2001:db8::2]:3479"},
      // An IPv4 address in IPv6-mapped form counts as IPv4.
      {"mapped form", msg(attr(kAttrChangedAddress, std::string("\0\x02\x0d\x97", 4) + std::string(10, '\0') +
                                                        std::string("\xff\xff\xc0\x00\x02\x03", 6))),
       {}, "192.0.2.3:3479", {}},
      // A value of 5 bytes is padded to 8; the next attribute follows it.
      {"padding", msg(attr(0x8023, "abcde") + attr(kAttrMappedAddress, AddrValue(plain))), "198.51.100.2:7", {}, {}},
      // Four bytes left are no attribute.
      {"trailing header", msg(attr(kAttrMappedAddress, AddrValue(plain)) + std::string("\x00\x01\x00\x00", 4)),
       "198.51.100.2:7", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.data);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->packet.transID, id);
    // Turns a missing address into nullopt, so that `{}` in the table asserts that the address was
    // not set.
    auto text = [](const std::optional<Host>& h) { return h ? std::optional(h->TransportAddr()) : std::nullopt; };
    EXPECT_EQ(text(r->mappedAddr), c.mapped);
    EXPECT_EQ(text(r->changedAddr), c.changed);
    EXPECT_EQ(text(r->otherAddr), c.other);
  }
  auto r = ParseResponse(msg(attr(kAttrChangedAddress, std::string("\0\x02\x0d\x97", 4) + std::string(10, '\0') +
                                                            std::string("\xff\xff\xc0\x00\x02\x03", 6))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->changedAddr->family, kFamilyIPv4);
}

// Malformed datagrams are refused with the parser's texts, without reading
// past the datagram (the address sanitizer watches the copies).
TEST(Response, Malformed) {
  std::string id = "\x21\x12\xA4\x42" + std::string("abcdefghijkl");
  // The header's length stays 0 even in cases that append attributes, since ParsePacket walks by
  // the datagram's size and not by this field.
  std::string head = std::string("\x01\x01\x00\x00", 4) + id;
  // Unlike AddAttribute, this writes `len` as given, whatever the size of the value. That is how
  // "value past the end" can claim 8 bytes and supply 3.
  auto raw_attr = [](uint16_t type, const std::string& v, uint16_t len) {
    std::string a = {static_cast<char>(type >> 8), static_cast<char>(type), static_cast<char>(len >> 8),
                     static_cast<char>(len)};
    return a + v;
  };
  // Well-formed values of 8 and 20 bytes, which the cases cut short or extend to break the match
  // between family and size.
  std::string v4 = AddrValue(H("203.0.113.9:1"));
  std::string v6 = AddrValue(H("[2001:db8::1]:1"));
  struct Case {
    const char* name;
    std::string data;
    std::string_view error;
  } cases[] = {
      {"19 bytes", head.substr(0, 19), kErrTooShort},
      {"too long", head + std::string(kMaxMessageSize + 1 - head.size(), '\0'), kErrTooLong},
      {"value past the end", head + raw_attr(0x8022, "abc", 8), kErrFormat},
      {"IPv4 with 12 bytes", head + raw_attr(kAttrMappedAddress, v4 + "1234", 12), kErrFormat},
      {"IPv4 with 4 bytes", head + raw_attr(kAttrXorMappedAddress, v4.substr(0, 4), 4), kErrFormat},
      {"IPv6 family with 8 bytes", head + raw_attr(kAttrXorMappedAddress, v6.substr(0, 8), 8), kErrFormat},
      {"IPv6 family with 24 bytes", head + raw_attr(kAttrChangedAddress, v6 + "1234", 24), kErrFormat},
      {"3-byte other address", head + raw_attr(kAttrOtherAddress, v4.substr(0, 3) + "\0", 3), kErrFormat},
      {"family 3 with 8 bytes", head + raw_attr(kAttrChangedAddress, std::string("\0\x03\0\x01", 4) + "abcd", 8),
       kErrFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the datagram's size, so a read past it is caught.
    std::vector<char> exact(c.data.begin(), c.data.end());
    auto r = ParseResponse(std::string_view(exact.data(), exact.size()));
    ASSERT_FALSE(r);
    // The exact text matters: it shows which check refused the datagram, not merely that one did.
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The largest message is read.
  EXPECT_TRUE(ParseResponse(head + std::string(kMaxMessageSize - head.size(), '\0')));
  // A bare header with no attributes is a valid response whose addresses are all empty.
  EXPECT_TRUE(ParseResponse(head));
}

// `changedAddr` is left unset to show the "<nil>" form next to real addresses.
TEST(Response, DisplayForm) {
  Response r;
  r.mappedAddr = H("203.0.113.9:40001");
  r.serverAddr = H("198.20.0.101:3478");
  r.otherAddr = H("[2001:db8::2]:3479");
  r.identical = true;
  EXPECT_EQ(r.String(),
            "{packet nil: false, local: 203.0.113.9:40001, remote: 198.20.0.101:3478, changed: <nil>, "
            "other: [2001:db8::2]:3479, identical: true}");
  EXPECT_EQ(ResponseText(nullptr), "Nil");
  EXPECT_EQ(ResponseText(&r), r.String());
}

TEST(HexDump, Lines) {
  // The 39 spaces are 1 after the last byte, 12 missing bytes of 3 columns each, 1 for the gap in
  // the middle and 1 before the bar. The literal is split before "AB" because A and B are hex
  // digits too.
  EXPECT_EQ(HexDump(std::string("\x00\x01" "AB", 4)), "00000000  00 01 41 42" + std::string(39, ' ') + "|..AB|\n");
  // One byte more than a full line, so a second line starts at offset 0x10.
  std::string full = HexDump(std::string(17, 'a'));
  EXPECT_EQ(full,
            "00000000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
            "00000010  61" + std::string(48, ' ') + "|a|\n");
}

}  // namespace
}  // namespace quillora::stun
