/*
 * Checks how a flow's addresses are encoded as SOCKS address bytes and printed as text. One table
 * starts from raw bytes and puts them through Valid, String and UDPAddr; the other starts from a
 * LinkInfo and requires its encoded bytes and its text forms to agree. The last test changes one
 * record step by step, so its checks depend on their order.
 */
#include "parvane/common/info/info.h"

#include <gtest/gtest.h>

#include "parvane/link/link.h"

namespace parvane::common::info {
namespace {

// Takes ints because a braced list of char rejects a constant such as 0xBD as narrowing where char
// is signed.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Sock5Addr, Table) {
  // The raw 16 address bytes; with the type byte in front and two port bytes behind, a full IPv6
  // entry is 19 bytes long.
  std::string v6 = *link::ParseIP("2001:db8::5");
  struct Case {
    std::string bytes;
    bool valid;
    std::string text;
    // Empty for a name even when the bytes are valid. Ports are big-endian: 1, 0xBD is 256 + 189 =
    // 445.
    std::optional<std::string> udp;  // address of UDPAddr
  } cases[] = {
      {Bytes({1, 10, 255, 0, 11, 1, 0xBD}), true, "10.255.0.11:445", "10.255.0.11:445"},
      {Bytes({1, 10, 255, 0, 11, 1}), false, "", std::nullopt},            // short IPv4
      {Bytes({1, 10, 255}), false, "", std::nullopt},                       // under 4 bytes
      {"\x04" + v6 + Bytes({0, 80}), true, "[2001:db8::5]:80", "[2001:db8::5]:80"},
      {"\x04" + v6 + Bytes({0}), false, "", std::nullopt},                  // short IPv6
      {Bytes({3, 3, 'n', 'a', 's', 0, 22}), true, "nas:22", std::nullopt},  // name
      {Bytes({3, 4, 'n', 'a', 's', 0, 22}), false, "", std::nullopt},       // length past the end
      {Bytes({3, 0, 0, 22}), true, ":22", std::nullopt},                    // empty name
      {Bytes({9, 1, 2, 3}), true, ":", ":0"},                               // unknown type
      {"", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    Sock5Addr a(c.bytes);
    EXPECT_EQ(a.Valid(), c.valid) << a.size();
    EXPECT_EQ(a.String(), c.text) << c.text;
    auto u = a.UDPAddr();
    // Must stop the test on a mismatch, because the block below dereferences both optionals.
    ASSERT_EQ(u.has_value(), c.udp.has_value()) << c.text;
    if (u) {
      EXPECT_EQ(u->network, "udp");
      EXPECT_EQ(u->address, *c.udp);
    }
  }
}

TEST(LinkInfo, Table) {
  struct Case {
    std::string dst;
    uint16_t port;
    // An IPv4-mapped destination must give the same seven bytes as the plain IPv4 one: type 1,
    // four address bytes, two port bytes.
    std::string sock5;
    std::string text;
  } cases[] = {
      {"10.255.0.11", 445, Bytes({1, 10, 255, 0, 11, 1, 0xBD}), "10.255.0.11:445"},
      {"::ffff:10.255.0.11", 445, Bytes({1, 10, 255, 0, 11, 1, 0xBD}), "10.255.0.11:445"},
      {"2001:db8::5", 80, "\x04" + *link::ParseIP("2001:db8::5") + Bytes({0, 80}), "[2001:db8::5]:80"},
  };
  for (const auto& c : cases) {
    LinkInfo li;
    li.DstIP = *link::ParseIP(c.dst);
    li.DstPort = c.port;
    EXPECT_EQ(li.SerializesSocksAddr().Bytes(), c.sock5) << c.dst;
    EXPECT_EQ(li.DestinationAddress(), c.text);
    EXPECT_EQ(li.String(), c.text);
    EXPECT_EQ(li.SerializesSocksAddr().String(), c.text);
  }
}

TEST(LinkInfo, UDPAddrNetworkAndRecord) {
  LinkInfo li;
  li.SrcIP = *link::ParseIP("10.255.0.1");
  li.SrcPort = 50000;
  li.DstIP = *link::ParseIP("10.255.0.2");
  li.DstPort = 53;
  EXPECT_FALSE(li.UDPAddr()) << "a TCP flow has no UDP address";
  EXPECT_EQ(li.NetworkText(), "tcp");
  li.Net = Network::kUDP;
  ASSERT_TRUE(li.UDPAddr());
  EXPECT_EQ(li.UDPAddr()->address, "10.255.0.2:53");
  EXPECT_EQ(li.SourceAddress(), "10.255.0.1:50000");
  // MidIP and MidPort come out in the JSON as dialerIP and dialerPort.
  li.MidIP = *link::ParseIP("127.0.0.1");
  li.MidPort = 41000;
  EXPECT_EQ(li.JSON(),
            R"({"network":"udp","sourceIP":"10.255.0.1","dialerIP":"127.0.0.1","destinationIP":"10.255.0.2",)"
            R"("sourcePort":50000,"dialerPort":41000,"destinationPort":53})");
  // A value outside the named networks must still print, with its number in the text.
  li.Net = static_cast<Network>(7);
  EXPECT_EQ(li.NetworkText(), "network(7)");
  LinkInfo none;
  none.Net = Network::kUDP;
  EXPECT_FALSE(none.UDPAddr()) << "no destination";
}

}  // namespace
}  // namespace parvane::common::info
