/*
 * Checks the STUN codec from both sides: hand-made messages go through ParsePacket, and the
 * builders' output is compared with known bytes, with openssl's HMAC and with the answer of a
 * running turnserver. Attr encodes one attribute and Msg wraps a run of them through buildPacket,
 * so a case can hold broken attributes under a header whose length still fits. Cases that need a
 * wrong header change its bytes afterwards. The comparisons with outside programs are skipped when
 * the tool is not found.
 */
#include "peer/stun/stun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "conn/rand.h"
#include "lib/base/conn.h"
#include "tests/netlab/process.h"

namespace quillora::peer::stun {
namespace {

using namespace std::chrono_literals;

// Exactly kTidSize characters, since the builders refuse other lengths. Msg and XorMappedValue
// must use the same id, because the XOR mask of an IPv6 address includes it.
const std::string kTid = "0123456789ab";

// A folder of the test's own, removed when it ends.
struct TempDir {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  explicit TempDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path);
  }
  // Runs on an early return from a failed ASSERT as well, so the tests need no cleanup of their
  // own.
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char because a negative char would give an index outside the
  // digit table.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string Attr(uint16_t type, std::string_view value) {
  std::string out;
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xff));
  // The length counts the value without its padding, high byte first: 500 bytes are written as 01
  // f4.
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size() & 0xff));
  out.append(value);
  // Zeros up to the next multiple of four. A 5-byte value gets (4 - 1) % 4 = 3 of them; the outer
  // % 4 turns the 4 of an already aligned value into 0.
  out.append((4 - value.size() % 4) % 4, '\0');
  return out;
}

// A message of the given type holding `attrs`, with or without a trailing
// FINGERPRINT.
std::string Msg(uint16_t type, std::string_view attrs, bool fingerprint) {
  // Length stays unset because buildPacket fills it in from the attributes it is given.
  header h;
  h.TypeCode = type;
  std::copy(kTid.begin(), kTid.end(), h.Tid.begin());
  auto m = buildPacket(attrs, std::nullopt, !fingerprint, h);
  EXPECT_TRUE(m.has_value());
  return *m;
}

// A plain (not XORed) address value: 192.0.2.1:1000.
std::string MappedValue() { return std::string("\x00\x01\x03\xe8\xc0\x00\x02\x01", 8); }

std::string XorMappedValue(const std::string& ip, int port) {
  // The XOR value is what BindResponse writes for the same tid.
  UDPAddr a{*nat::IP::Parse(ip), port, ""};
  auto r = BindResponse(kTid, a, std::nullopt, true);
  EXPECT_TRUE(r.has_value());
  // Skips the 20-byte header and the 4-byte attribute header. The rest is just the value, as the
  // response was built without FINGERPRINT and address values of 8 or 20 bytes need no padding.
  return r->substr(kHeaderSize + 4);
}

TEST(StunCodec, BareBindingRequestParses) {
  std::string m = Msg(0x0001, "", false);
  ASSERT_EQ(m.size(), 20u);
  auto p = ParsePacket(m, std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Class, Class::kRequest);
  EXPECT_EQ(p->Method, kMethodBinding);
  EXPECT_EQ(p->TidView(), kTid);
  EXPECT_FALSE(p->Addr.has_value());
  EXPECT_FALSE(p->UseCandidate);
}

TEST(StunCodec, ClassAndMethodFromTheTypeBits) {
  // The class sits in bits 4 (worth 1) and 8 (worth 2) of the type, so 0x0111 gives 1 + 2 = 3, an
  // error response. In 0x002F the low four bits give method 0x0F and bit 5 moves down to 0x10,
  // together 0x1F.
  struct Case {
    uint16_t type;
    Class cls;
    Method method;
  } cases[] = {
      {0x0001, Class::kRequest, 1},
      {0x0011, Class::kIndication, 1},
      {0x0101, Class::kSuccessResponse, 1},
      {0x0111, Class::kErrorResponse, 1},
      // Method bits 0-3, 5-7 and 9-13 are packed together.
      {0x002F, Class::kRequest, 0x001F},
      {0x3EEF, Class::kRequest, 0x0FFF},
      {0x3FFF, Class::kErrorResponse, 0x0FFF},
  };
  for (const auto& c : cases) {
    auto p = ParsePacket(Msg(c.type, "", false), std::nullopt);
    ASSERT_TRUE(p.has_value()) << std::hex << c.type;
    EXPECT_EQ(p->Class, c.cls) << std::hex << c.type;
    EXPECT_EQ(p->Method, c.method) << std::hex << c.type;
  }
}

TEST(StunCodec, MalformedHeadersAndSizes) {
  // 36 bytes: the header, 8 for SOFTWARE with its padding and 8 for FINGERPRINT, so the length
  // field holds 16.
  std::string good = Msg(0x0101, Attr(kAttrSoftware, "x"), true);
  // Changes the length field alone and leaves the real size as it was. The uint8_t casts stop a
  // byte of 0x80 or more from being sign-extended into the sum.
  auto with_length = [&](int delta) {
    std::string m = good;
    uint16_t len = static_cast<uint16_t>(((uint8_t(m[2]) << 8) | uint8_t(m[3])) + delta);
    m[2] = static_cast<char>(len >> 8);
    m[3] = static_cast<char>(len & 0xff);
    return m;
  };
  std::string no_cookie = good;
  no_cookie[4] = 0;  // an old-style message without the magic cookie
  std::string top_bits = good;
  // The two highest bits of a STUN type must be zero; setting one is enough for a refusal.
  top_bits[0] = static_cast<char>(top_bits[0] | 0x80);
  struct Case {
    const char* name;
    std::string msg;
  } cases[] = {
      {"empty", ""},
      {"19 bytes", good.substr(0, 19)},
      {"length +1", with_length(1)},
      {"length -1", with_length(-1)},
      {"length +4", with_length(4)},
      {"length -4", with_length(-4)},
      {"length +300", with_length(300)},
      {"one byte more than the length", good + std::string(1, '\0')},
      {"four bytes more than the length", good + std::string(4, '\0')},
      {"cut short", good.substr(0, good.size() - 4)},
      {"no magic cookie", no_cookie},
      {"top type bits set", top_bits},
  };
  for (const auto& c : cases) {
    auto p = ParsePacket(c.msg, std::nullopt);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(p.error().Is(MalformedPacket())) << c.name << ": " << p.error().Text();
  }
  // The unedited message still parses, so the refusals above come from the edits.
  EXPECT_TRUE(ParsePacket(good, std::nullopt).has_value());
}

TEST(StunCodec, Fingerprint) {
  std::string with = Msg(0x0101, Attr(kAttrSoftware, "quillora"), true);
  std::string without = Msg(0x0101, Attr(kAttrSoftware, "quillora"), false);
  ASSERT_TRUE(checkFp(with).present);
  ASSERT_TRUE(checkFp(with).valid);
  EXPECT_FALSE(checkFp(without).present);

  std::string bad = with;
  // Flips a bit in the CRC and not in the attribute's header, so the attribute is still recognised
  // as present but no longer matches.
  bad.back() = static_cast<char>(bad.back() ^ 1);
  EXPECT_TRUE(checkFp(bad).present);
  EXPECT_FALSE(checkFp(bad).valid);
  auto p = ParsePacket(bad, std::nullopt);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(MalformedPacket()));

  // A changed byte before a good FINGERPRINT fails the check too.
  std::string changed = with;
  // The first byte of the SOFTWARE value. Its size stays the same, so the structure remains valid
  // and the CRC is what no longer fits.
  changed[kHeaderSize + 4] = 'Q';
  EXPECT_FALSE(ParsePacket(changed, std::nullopt).has_value());

  auto q = ParsePacket(without, std::nullopt);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(q->Software, "quillora");
  auto r = ParsePacket(with, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Software, "quillora");
}

TEST(StunCodec, FingerprintThatIsNotLastIsMalformed) {
  // A correct FINGERPRINT over the bytes before it, then another attribute.
  std::string fp_first = Msg(0x0001, "", true);  // header + FINGERPRINT
  // Dropping the header leaves the 8-byte FINGERPRINT alone. The outer message is built without
  // one of its own, so SOFTWARE is the last attribute.
  std::string attrs = fp_first.substr(kHeaderSize) + Attr(kAttrSoftware, "x");
  auto p = ParsePacket(Msg(0x0001, attrs, false), std::nullopt);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(MalformedPacket()));
}

TEST(StunCodec, AttributeValueSizes) {
  // The limit, kMaxAttrValue, holds for attributes that are otherwise ignored, such as 0x7FFF
  // here. The 501-byte value below is padded to 504, so its size is the one thing wrong with it.
  auto ok = ParsePacket(Msg(0x0001, Attr(0x7FFF, std::string(500, 'a')), false), std::nullopt);
  EXPECT_TRUE(ok.has_value());
  auto long_value = ParsePacket(Msg(0x0001, Attr(0x7FFF, std::string(501, 'a')), false), std::nullopt);
  ASSERT_FALSE(long_value.has_value());
  EXPECT_TRUE(long_value.error().Is(MalformedPacket()));

  // A value claiming more bytes than the message has.
  std::string attrs = Attr(kAttrSoftware, "abcd");
  // Overwrites the low byte of the value's length: it now claims 8 bytes where 4 remain, while the
  // header's length still matches the message.
  attrs[3] = 8;
  auto beyond = ParsePacket(Msg(0x0001, attrs, false), std::nullopt);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().Is(MalformedPacket()));

  // Two bytes where an attribute header should be.
  auto cut = ParsePacket(Msg(0x0001, std::string("\x80\x22", 2), false), std::nullopt);
  // A cut inside an attribute's header has its own error, unlike a value that runs past the end,
  // which is a malformed packet.
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(base::ErrUnexpectedEOF()));

  // The last attribute's padding may be missing.
  std::string unpadded = Attr(kAttrSoftware, "abc").substr(0, 7);
  auto p = ParsePacket(Msg(0x0001, unpadded, false), std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Software, "abc");
}

TEST(StunCodec, IgnoredAndRefusedAttributes) {
  std::string ignored = Attr(kAttrUsername, "user") + Attr(kAttrUnknownAttributes, "\x00\x01") +
                        Attr(kAttrRealm, "realm") + Attr(0x0024, "prio") /* comprehension-required */ +
                        Attr(kAttrUseCandidate, "value is not checked");
  auto p = ParsePacket(Msg(0x0001, ignored, true), std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // USE-CANDIDATE comes after the ignored attributes, so finding it also shows that the parser
  // stepped over each of them correctly. Its presence alone counts; here it carries a 20-byte
  // value.
  EXPECT_TRUE(p->UseCandidate);

  auto nonce = ParsePacket(Msg(0x0001, Attr(kAttrNonce, "n"), false), std::nullopt);
  ASSERT_FALSE(nonce.has_value());
  EXPECT_TRUE(nonce.error().Is(UnsupportedAttribute()));
  EXPECT_EQ(nonce.error().Text(), "Unsupported STUN attribute");
}

TEST(StunCodec, MappedAndXorMappedInEitherOrder) {
  std::string mapped = Attr(kAttrMappedAddress, MappedValue());
  std::string xored = Attr(kAttrXorMappedAddress, XorMappedValue("198.51.100.2", 2000));
  // The two attributes carry different addresses, so the result shows which one was taken: the
  // XOR-mapped one, whether it comes first or last.
  for (const auto& attrs : {mapped + xored, xored + mapped}) {
    auto p = ParsePacket(Msg(0x0101, attrs, true), std::nullopt);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ASSERT_TRUE(p->Addr.has_value());
    EXPECT_EQ(p->Addr->String(), "198.51.100.2:2000");
  }
  auto alone = ParsePacket(Msg(0x0101, mapped, false), std::nullopt);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->Addr->String(), "192.0.2.1:1000");
  auto alt = ParsePacket(Msg(0x0111, Attr(kAttrAlternateServer, MappedValue()), false), std::nullopt);
  ASSERT_TRUE(alt.has_value());
  ASSERT_TRUE(alt->Alternate.has_value());
  EXPECT_EQ(alt->Alternate->String(), "192.0.2.1:1000");
  // ALTERNATE-SERVER fills its own field and must not be mistaken for the mapped address.
  EXPECT_FALSE(alt->Addr.has_value());
}

TEST(StunCodec, BadAddressValues) {
  // A value is a zero byte, the family, two port bytes and then 4 address bytes for family 1 or 16
  // for family 2. Each case breaks the family or the match between family and size; the 12-byte
  // one has 8 address bytes.
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"family 3", std::string("\x00\x03\x03\xe8\xc0\x00\x02\x01", 8)},
      {"IPv6 family, 4 address bytes", std::string("\x00\x02\x03\xe8\xc0\x00\x02\x01", 8)},
      {"IPv4 family, 16 address bytes", std::string(2, '\0').replace(1, 1, "\x01") + std::string(18, '\1')},
      {"7 bytes", std::string("\x00\x01\x03\xe8\xc0\x00\x02", 7)},
      {"12 bytes", std::string("\x00\x01\x03\xe8\xc0\x00\x02\x01\x00\x00\x00\x00", 12)},
  };
  // The same raw bytes serve for the XOR form, because neither the family nor the value's length
  // is masked.
  for (uint16_t type : {kAttrMappedAddress, kAttrXorMappedAddress, kAttrAlternateServer}) {
    for (const auto& c : cases) {
      auto p = ParsePacket(Msg(0x0101, Attr(type, c.value), false), std::nullopt);
      ASSERT_FALSE(p.has_value()) << c.name << " in " << type;
      EXPECT_TRUE(p.error().Is(MalformedPacket())) << c.name;
    }
  }
}

TEST(StunCodec, ErrorCode) {
  // The code is the third byte times 100 plus the fourth: 4 * 100 + 1 = 401. The explicit size 4
  // is needed because the literal begins with zero bytes.
  auto p = ParsePacket(Msg(0x0111, Attr(kAttrErrorCode, std::string("\x00\x00\x04\x01", 4) + "Unauthorized"), false),
                       std::nullopt);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->Error.has_value());
  EXPECT_EQ(p->Error->Code, 401);
  EXPECT_EQ(p->Error->Reason, "Unauthorized");
  EXPECT_EQ(p->Class, Class::kErrorResponse);
  // The whole third byte counts, not only its low three bits.
  auto wide = ParsePacket(Msg(0x0111, Attr(kAttrErrorCode, std::string("\x00\x00\x0c\x07", 4)), false), std::nullopt);
  ASSERT_TRUE(wide.has_value());
  // 0x0c is 12, so 12 * 100 + 7 = 1207; with the low three bits alone it would be 407. The value
  // ends after the code, which shows that the reason may be empty.
  EXPECT_EQ(wide->Error->Code, 1207);
  auto short_value = ParsePacket(Msg(0x0111, Attr(kAttrErrorCode, std::string("\x00\x00\x04", 3)), false), std::nullopt);
  ASSERT_FALSE(short_value.has_value());
  EXPECT_TRUE(short_value.error().Is(MalformedPacket()));
}

TEST(StunCodec, MessageIntegrity) {
  const std::string key = "shared secret";
  // Run with and without FINGERPRINT, since that attribute follows the MAC and must not disturb
  // its verification.
  for (bool fp : {false, true}) {
    auto m = BindRequest(kTid, key, !fp, true);
    ASSERT_TRUE(m.has_value());
    auto p = ParsePacket(*m, key);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_TRUE(p->HasMac);
    EXPECT_TRUE(p->UseCandidate);

    // An unexpected MAC is an error of its own rather than being ignored, so a caller without a
    // key cannot take a signed message for a plain one.
    auto no_key = ParsePacket(*m, std::nullopt);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_TRUE(no_key.error().Is(UnverifiableMac()));
    auto other_key = ParsePacket(*m, std::string_view("another"));
    ASSERT_FALSE(other_key.has_value());
    EXPECT_TRUE(other_key.error().Is(BadMac()));
  }
  auto plain = BindRequest(kTid, std::nullopt, false, false);
  ASSERT_TRUE(plain.has_value());
  auto missing = ParsePacket(*plain, key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(MissingMac()));
  EXPECT_EQ(missing.error().Text(), "MAC expected but missing");

  // A MESSAGE-INTEGRITY of the wrong size.
  auto short_mac = ParsePacket(Msg(0x0001, Attr(kAttrMessageIntegrity, std::string(16, 'm')), false), key);
  // HMAC-SHA1 gives 20 bytes. A value of 16 is reported as a wrong MAC, not as a malformed packet.
  ASSERT_FALSE(short_mac.has_value());
  EXPECT_TRUE(short_mac.error().Is(BadMac()));

  // Parsing stops at a verified MAC: a NONCE after it is never read.
  auto signed_msg = BindRequest(kTid, key, true, false);
  std::string extended = *signed_msg + Attr(kAttrNonce, "n");
  // The header must cover the added bytes or the size check would refuse the message first: the
  // length goes from 24 to 32. The MAC still verifies because it is computed with a length that
  // ends at the MAC itself.
  uint16_t len = static_cast<uint16_t>(extended.size() - kHeaderSize);
  extended[2] = static_cast<char>(len >> 8);
  extended[3] = static_cast<char>(len & 0xff);
  auto stopped = ParsePacket(extended, key);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_TRUE(stopped->HasMac);
}

TEST(StunCodec, MessageIntegrityMatchesOpenssl) {
  std::string openssl = tests::netlab::FindTool("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  const std::string key = "quillora-key";
  TempDir tmp("stunmac");
  const auto& dir = tmp.path;
  for (bool fp : {false, true}) {
    auto m = BindRequest(kTid, key, !fp, true);
    ASSERT_TRUE(m.has_value());
    // Header (its length cut to end at the MAC) and USE-CANDIDATE, then
    // the 20-byte MAC.
    ASSERT_EQ(m->size(), kHeaderSize + 4 + 24 + (fp ? 8 : 0));
    std::string covered = m->substr(0, kHeaderSize + 4);
    covered[2] = 0;
    // 4 bytes of USE-CANDIDATE plus 24 of MESSAGE-INTEGRITY. With FINGERPRINT the real header says
    // 36, so leaving the length as sent would give another digest.
    covered[3] = 28;
    auto file = dir / "covered";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. Binary mode keeps the bytes unchanged.
    std::ofstream(file, std::ios::binary) << covered;
    auto out = tests::netlab::RunCommand({openssl, "dgst", "-sha1", "-hmac", key, "-r", file.string()}, 10s);
    ASSERT_EQ(out.status, 0) << out.output;
    // With -r the digest comes first in the output, as 40 hex digits. On our side, 8 bytes after
    // the header are skipped: USE-CANDIDATE and the MAC's own attribute header.
    EXPECT_EQ(out.output.substr(0, 40), Hex(m->substr(kHeaderSize + 8, 20))) << "fingerprint " << fp;
  }
}

TEST(StunCodec, BindResponseBytes) {
  UDPAddr a{*nat::IP::Parse("203.0.113.5"), 40000, ""};
  auto m = BindResponse(kTid, a, std::nullopt, false);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 40u);
  EXPECT_EQ(Hex(m->substr(0, 4)), "01010014");
  EXPECT_EQ(Hex(m->substr(kHeaderSize, 4)), "00200008");
  // Zero byte and family 1, then the port 40000 = 0x9c40 XOR 0x2112 = 0xbd52, then the address
  // cb007105 XOR 2112a442 = ea12d547.
  EXPECT_EQ(Hex(m->substr(kHeaderSize + 4, 8)), "0001bd52ea12d547");
  EXPECT_EQ(Hex(m->substr(kHeaderSize + 12, 4)), "80280004");
  auto p = ParsePacket(*m, std::nullopt);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Class, Class::kSuccessResponse);
  EXPECT_EQ(p->Addr->String(), "203.0.113.5:40000");

  // The IPv6-mapped form of an IPv4 address writes family 1 as well.
  UDPAddr mapped{*nat::IP::Parse("::ffff:203.0.113.5"), 40000, ""};
  EXPECT_EQ(*BindResponse(kTid, mapped, std::nullopt, false), *m);
}

TEST(StunCodec, IPv6AddressRoundTrip) {
  UDPAddr a{*nat::IP::Parse("2001:db8::1:2"), 65535, ""};
  auto m = BindResponse(kTid, a, std::nullopt, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), kHeaderSize + 24 + 8);
  // Length 0x14 = 20: zero byte, family, port and 16 address bytes. The family is 2 for IPv6.
  EXPECT_EQ(Hex(m->substr(kHeaderSize, 6)), "002000140002");
  auto p = ParsePacket(*m, std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Addr->String(), "[2001:db8::1:2]:65535");
}

TEST(StunCodec, BuildersRefuseOtherTidLengths) {
  // Covers an empty id, one a byte too short and one that is too long, so that none is padded or
  // cut to fit.
  for (std::string tid : {std::string(), std::string(11, 'x'), std::string(16, 'x')}) {
    auto r = BindRequest(tid, std::nullopt, false, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Wrong length for tid");
    auto s = BindResponse(tid, UDPAddr{nat::IP::V4(1, 2, 3, 4), 5, ""}, std::nullopt, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(WrongTidLength()));
  }
}

TEST(StunCodec, RequestsAndTids) {
  auto uc = BindRequest(kTid, std::nullopt, false, true);
  ASSERT_TRUE(uc.has_value());
  EXPECT_EQ(uc->size(), kHeaderSize + 4 + 8);
  EXPECT_EQ(Hex(uc->substr(kHeaderSize, 4)), "00250000");
  auto bare = BindRequest(kTid, std::nullopt, true, false);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->size(), kHeaderSize);

  auto a = RandomTid(), b = RandomTid();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), kTidSize);
  // Two ids must differ because an answer is matched to its request by the id.
  EXPECT_NE(*a, *b);
  conn::SetRandSourceForTest([](std::span<char>) -> base::Status { return base::Fail("no entropy"); });
  auto failed = RandomTid();
  // The override is lifted before the assertions, since a failed ASSERT returns at once and would
  // leave the failing source in place for later tests.
  conn::SetRandSourceForTest(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "no entropy");
}

// Our binding request, answered by coturn's turnserver in STUN-only mode on
// loopback, parses to the address the server saw.
TEST(StunCodec, InteropWithTurnserver) {
  std::string turnserver = tests::netlab::FindTool("turnserver");
  if (turnserver.empty()) GTEST_SKIP() << "coturn's turnserver is not installed";
  TempDir tmp("stunturn");
  const auto& dir = tmp.path;

  auto sock = base::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sock.has_value()) << sock.error().Text();
  // The system chose the port, so the address is read back from the socket. With loopback in
  // between, it is also what the server should report.
  auto local = ParseUDPAddr((*sock)->LocalAddr().address);
  ASSERT_TRUE(local.has_value());

  for (int tries = 0; tries < 3; tries++) {
    // A free port: bound and let go just before the server takes it.
    std::string port;
    {
      auto probe = base::ListenPacket("udp4", "127.0.0.1:0");
      ASSERT_TRUE(probe.has_value());
      port = std::to_string(ParseUDPAddr((*probe)->LocalAddr().address)->Port);
    }
    tests::netlab::Program server(
        {turnserver, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip", "127.0.0.1",
         "--listening-port", port, "--log-file", "stdout", "--simple-log", "--pidfile", (dir / "turn.pid").string(),
         "--userdb", (dir / "turndb").string()},
        (dir / ("turnserver-" + std::to_string(tries) + ".log")).string());
    std::string server_addr = "127.0.0.1:" + port;
    std::string buf(1024, '\0');
    // A slow server may answer an earlier request after its wait ran out:
    // such a late answer is passed over, not taken for the current one.
    std::set<std::string> earlier;
    // Up to 20 requests with a wait of 250 ms each give the server about five seconds to start.
    for (int i = 0; i < 20; i++) {
      auto tid = RandomTid();
      ASSERT_TRUE(tid.has_value());
      auto req = BindRequest(*tid, std::nullopt, false, false);
      ASSERT_TRUE(req.has_value());
      ASSERT_TRUE((*sock)->WriteTo(*req, base::Addr{"udp", server_addr}).has_value());
      (*sock)->SetReadDeadline(std::chrono::system_clock::now() + 250ms);
      std::optional<Packet> p;
      // The deadline is set once before this loop, so passing over late answers does not lengthen
      // the wait.
      for (;;) {
        auto got = (*sock)->ReadFrom(buf);
        if (!got) break;  // not listening yet
        auto parsed = ParsePacket(std::string_view(buf.data(), got->size), std::nullopt);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().Text() << " "
                                        << Hex(std::string_view(buf.data(), got->size));
        if (earlier.contains(std::string(parsed->TidView()))) continue;
        p = std::move(*parsed);
        break;
      }
      // Added after the wait is over; if it were added before, the current answer would be passed
      // over as a late one.
      earlier.insert(*tid);
      if (!p) continue;
      EXPECT_EQ(p->Class, Class::kSuccessResponse);
      EXPECT_EQ(p->Method, kMethodBinding);
      EXPECT_EQ(p->TidView(), *tid);
      ASSERT_TRUE(p->Addr.has_value());
      EXPECT_EQ(*p->Addr, *local);
      return;
    }
    if (!server.Running()) continue;  // the port was taken in between: try another
    // A server that is still running but silent is a real failure, so no other port is tried.
    FAIL() << "turnserver did not answer on " << server_addr << ":\n" << server.Output();
  }
  FAIL() << "turnserver did not start";
}

}  // namespace
}  // namespace quillora::peer::stun
