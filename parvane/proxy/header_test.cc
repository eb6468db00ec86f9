/*
 * Checks the connect header from both ends: what the writer produces is compared with the openssl
 * command's own results and fed back through the reader. Other tests cover the length limits, how
 * many bytes the reader takes, damaged headers and the secret's text form. Encode wraps the writer
 * and AddrOf builds addresses through LinkInfo. One fixed secret serves the openssl comparison;
 * the other tests draw random ones, since their results do not depend on the key.
 */
#include "parvane/proxy/header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "parvane/link/link.h"

namespace parvane::proxy {
namespace {

namespace base = quillora::base;
using common::info::LinkInfo;
using common::info::Sock5Addr;

std::string Hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A fixed secret: auth 00..17, key 20..2f, iv 40..4f.
HeaderSecret FixedSecret() {
  // The three parts use separate value ranges, so swapping two of them or cutting at the wrong
  // place changes the result.
  HeaderSecret s;
  for (int i = 0; i < 24; ++i) s.auth[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) s.key[i] = static_cast<uint8_t>(0x20 + i);
  for (int i = 0; i < 16; ++i) s.iv[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

Sock5Addr AddrOf(const std::string& ip, uint16_t port) {
  LinkInfo li;
  li.DstIP = *link::ParseIP(ip);
  li.DstPort = port;
  return li.SerializesSocksAddr();
}

std::string Encode(const HeaderSecret& s, uint32_t seq, const Sock5Addr& a) {
  // The buffer starts at the largest header size and is cut to the L that the writer answered. A
  // failed write is reported and gives an empty string.
  std::string out(kMaxHeaderLength, '\0');
  auto l = EncodeSock5Request(out, s, seq, a);
  EXPECT_TRUE(l) << l.error().Text();
  out.resize(l ? *l : 0);
  return out;
}

// Runs a shell command line, answers its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  // A command that cannot be started gives the same empty string as one that prints nothing.
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(Header, VectorCheckedWithTheOpensslTool) {
  if (Shell("command -v openssl").empty()) GTEST_SKIP() << "needs the openssl command: run scripts/setup";
  HeaderSecret s = FixedSecret();
  std::string h = Encode(s, 2, AddrOf("10.255.0.11", 445));
  // 38 fixed bytes and 7 for an IPv4 destination make 45, which is 002d in the length field.
  ASSERT_EQ(h.size(), 45u);
  EXPECT_EQ(Hex(h.substr(0, 2)), "002d") << "L goes in clear";

  char dir[] = "/tmp/pv2hdrXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d(dir);
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // openssl opens it.
  std::ofstream(d + "/enc", std::ios::binary) << h.substr(2);
  std::string key = Hex(std::string(reinterpret_cast<const char*>(s.key.data()), 16));
  std::string iv = Hex(std::string(reinterpret_cast<const char*>(s.iv.data()), 16));
  std::string clear = Shell("openssl enc -d -aes-128-cfb -nopad -K " + key + " -iv " + iv + " -in " + d + "/enc");
  // Without the two clear length bytes 43 remain, so each offset in clear is the header offset
  // less 2: tag at 0, sequence number at 32, destination at 36.
  ASSERT_EQ(clear.size(), 43u);
  EXPECT_EQ(Hex(clear.substr(32, 4)), "00000002") << "sequence number";
  EXPECT_EQ(Hex(clear.substr(36)), "010aff000b01bd") << "address of 10.255.0.11:445";

  // Rebuilds the tag's input: the two length bytes, then the clear text from header byte 34 on,
  // with the tag itself left out.
  std::ofstream(d + "/mac", std::ios::binary) << h.substr(0, 2) << clear.substr(32);
  std::string auth = Hex(std::string(reinterpret_cast<const char*>(s.auth.data()), 24));
  std::string mac = Shell("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + auth + " -r " + d + "/mac");
  // With -r the digest comes first on the line, and SHA-256 takes 64 hex digits.
  EXPECT_EQ(mac.substr(0, 64), Hex(clear.substr(0, 32))) << "tag over bytes 0-1 and 34..L-1";
  std::remove((d + "/enc").c_str());
  std::remove((d + "/mac").c_str());
  rmdir(dir);
}

TEST(Header, LengthsByFamily) {
  // The destination is a type byte, the address and a two-byte port: 38 + 1 + 4 + 2 is 45 for IPv4
  // and 38 + 1 + 16 + 2 is 57 for IPv6.
  struct Case {
    std::string ip;
    size_t l;
    uint8_t type;
  } cases[] = {
      {"10.255.0.11", 45, 1},
      {"::ffff:10.255.0.11", 45, 1},  // IPv4 held in IPv6 form goes as IPv4
      {"2001:db8::5", 57, 4},
  };
  HeaderSecret s = NewHeaderSecret();
  for (const auto& c : cases) {
    std::string h = Encode(s, 9, AddrOf(c.ip, 80));
    EXPECT_EQ(h.size(), c.l) << c.ip;
    EXPECT_EQ(static_cast<uint8_t>(h[0]), c.l >> 8);
    EXPECT_EQ(static_cast<uint8_t>(h[1]), c.l & 0xFF);
    base::StringReader r(h);
    auto req = DecodeSock5Request(r, s);
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(req->length, c.l);
    EXPECT_EQ(req->seq, 9u);
    EXPECT_EQ(static_cast<uint8_t>(req->addr[0]), c.type);
  }
}

TEST(Header, DecodedDestinations) {
  HeaderSecret s = NewHeaderSecret();
  // The length byte says 13 but the name has 14 characters. The full name is expected back,
  // because the reader takes its extent from L, here 56.
  auto name = Sock5Addr(std::string("\x03\x0dnas.quillora.", 15) + "x" + std::string("\x01\xbd", 2));
  struct Case {
    Sock5Addr addr;
    std::string dest;
  } cases[] = {
      {AddrOf("10.255.0.11", 445), "10.255.0.11:445"},
      {AddrOf("2001:db8::5", 80), "[2001:db8::5]:80"},
      {name, "nas.quillora.x:445"},  // the name after its length byte
      {Sock5Addr(std::string("\x07\x01\x02\x03\x04\x00\x16", 7)), ":22"},  // unknown type: empty host
  };
  for (const auto& c : cases) {
    base::StringReader r(Encode(s, 1, c.addr));
    auto req = DecodeSock5Request(r, s);
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(req->Destination(), c.dest);
    // The raw address must come back byte for byte, even for the type whose host cannot be
    // decoded.
    EXPECT_EQ(req->addr, c.addr.Bytes());
  }
}

// A reader that counts what was taken from it.
class CountingReader final : public base::Reader {
 public:
  explicit CountingReader(std::string d) : r_(std::move(d)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    // Counts the bytes handed out, not the bytes asked for; a failed read adds nothing.
    if (n) taken += *n;
    return n;
  }
  size_t taken = 0;

 private:
  base::StringReader r_;
};

TEST(Header, LengthBoundsAreCheckedBeforeTheRest) {
  HeaderSecret s = NewHeaderSecret();
  // 44 and 515 lie just outside the limits, 0 and 65535 at the ends of the 16-bit range.
  for (size_t l : {44u, 515u, 0u, 65535u}) {
    // 600 bytes are on offer, so stopping after 2 is the reader's choice and not the end of the
    // input.
    std::string h(600, '\x55');
    h[0] = static_cast<char>(l >> 8);
    h[1] = static_cast<char>(l & 0xFF);
    CountingReader r(h);
    auto req = DecodeSock5Request(r, s);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Text(), "header error") << l;
    EXPECT_EQ(r.taken, 2u) << "nothing after L was read for L = " << l;
  }
  // 45 (IPv4) and 514 (a name of 472 bytes) are read in full.
  std::string long_name(472, 'a');
  // Type, length byte, 472 name bytes and port make 476, and 38 more give exactly 514. The length
  // byte holds just the low 8 bits of 472, which is 216.
  Sock5Addr big(std::string("\x03", 1) + static_cast<char>(long_name.size() & 0xFF) + long_name + std::string("\x00\x50", 2));
  for (const Sock5Addr& a : {AddrOf("10.1.2.3", 1), big}) {
    std::string h = Encode(s, 3, a);
    // The added bytes stand for data that follows the header on the connection; the reader must
    // leave them untaken.
    CountingReader r(h + "rest");
    auto req = DecodeSock5Request(r, s);
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(r.taken, h.size());
  }
  EXPECT_EQ(Encode(s, 3, big).size(), 514u);
  std::string out(600, '\0');
  // One byte more would make L 515. The output buffer has room for it, so the refusal comes from
  // the header limit.
  Sock5Addr too_big(big.Bytes() + "x");
  EXPECT_FALSE(EncodeSock5Request(out, s, 1, too_big)) << "the writer never sends more than 514 bytes";
}

TEST(Header, ForgedOrDamagedHeadersFail) {
  HeaderSecret s = NewHeaderSecret();
  HeaderSecret other = NewHeaderSecret();
  std::string good = Encode(s, 5, AddrOf("10.255.0.11", 445));
  {
    base::StringReader r(Encode(other, 5, AddrOf("10.255.0.11", 445)));
    auto req = DecodeSock5Request(r, s);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Text(), "check header failed") << "made with another key";
  }
  // Starts at 2 because a changed length fails in other ways: flipping the low bit of 45 gives 44,
  // a "header error". From there on a flipped cipher bit flips the same clear bit, which lies in
  // the tag or in what the tag covers.
  for (size_t i = 2; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x01;
    base::StringReader r(bad);
    auto req = DecodeSock5Request(r, s);
    ASSERT_FALSE(req) << "flipped byte " << i;
    EXPECT_EQ(req.error().Text(), "check header failed");
  }
  {
    // The length still announces 45 bytes, so the second read wants 43 and finds 28.
    base::StringReader r(good.substr(0, 30));
    auto req = DecodeSock5Request(r, s);
    ASSERT_FALSE(req);
    EXPECT_TRUE(req.error().Is(base::ErrUnexpectedEOF())) << req.error().Text();
  }
  // The same sequence number twice is accepted both times.
  for (int i = 0; i < 2; ++i) {
    base::StringReader r(good);
    EXPECT_TRUE(DecodeSock5Request(r, s));
  }
}

TEST(HeaderSecret, ParseTable) {
  HeaderSecret s = NewHeaderSecret();
  std::string hex = s.Hex();
  ASSERT_EQ(hex.size(), 112u);
  // Hex writes lower case, so the upper-case form has to be made here to show that the parser
  // takes both.
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {hex, true},
      {upper, true},
      {hex.substr(1), false},
      {hex + "0", false},
      {hex.substr(0, 111) + "g", false},
      {"", false},
      {std::string(112, ' '), false},
  };
  // The refused texts are either the wrong length or the right length with a character that is no
  // hex digit, once in the last place alone. Both accepted spellings must give back the same
  // secret.
  for (const auto& c : cases) {
    auto p = ParseHeaderSecret(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(*p, s);
    } else {
      EXPECT_EQ(p.error().Text(), "invalid header secret");
    }
  }
  // Two draws must differ; a generator that returned constant bytes would fail here.
  EXPECT_NE(NewHeaderSecret(), NewHeaderSecret());
}

}  // namespace
}  // namespace parvane::proxy
