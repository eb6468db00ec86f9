/*
 * Checks the address types through their public methods: text forms, equality between the 4-byte
 * and mapped forms, missing against unspecified addresses, and the address classes. Two tests run
 * over tables, and the class table puts addresses on both sides of several range limits.
 */
#include "lib/nat/address.h"

#include <gtest/gtest.h>

namespace quillora::nat {
namespace {

TEST(AddressTest, TextForms) {
  struct Case {
    const char* ip;  // nullptr: no IP
    int port;
    const char* want;
  } cases[] = {
      {"192.168.1.20", 8896, "192.168.1.20:8896"},
      {"::ffff:10.0.0.1", 1, "10.0.0.1:1"},
      {"2001:db8::1", 40000, "[2001:db8::1]:40000"},
      {"::", 5, "[::]:5"},
      {nullptr, 1234, "0.0.0.0:1234"},
  };
  for (const auto& c : cases) {
    Address a;
    if (c.ip) a.ip = *IP::Parse(c.ip);
    a.port = c.port;
    EXPECT_EQ(a.String(), c.want);
    EXPECT_EQ(a.GoString(), c.want);
  }
}

TEST(AddressTest, EqualityAcrossForms) {
  IP v4 = IP::V4(10, 1, 2, 3);
  IP mapped = *IP::Parse("::ffff:10.1.2.3");
  // The sizes are checked first to show that the two values really are stored differently before
  // they compare equal.
  EXPECT_EQ(v4.Size(), 4u);
  EXPECT_EQ(mapped.Size(), 16u);
  EXPECT_EQ(v4, mapped);
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((Address{v4, 80}), (Address{mapped, 80}));
  EXPECT_FALSE((Address{v4, 80}) == (Address{mapped, 81}));
  EXPECT_FALSE(v4 == IP());
  EXPECT_EQ(IP(), IP());
  EXPECT_FALSE(IP::V4(10, 1, 2, 4) == v4);
}

TEST(AddressTest, UnspecifiedAndMissing) {
  EXPECT_TRUE(IP::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  EXPECT_TRUE(IP::Parse("::ffff:0.0.0.0")->IsUnspecified());
  EXPECT_FALSE(IP().IsUnspecified());
  EXPECT_TRUE(IP().Empty());
  EXPECT_FALSE(IP::Parse("10.0.0.1")->IsUnspecified());
  // 256 does not fit in one byte of a dotted address, so the whole text is refused.
  EXPECT_FALSE(IP::Parse("10.0.0.256"));
  EXPECT_FALSE(IP::Parse("host"));
  EXPECT_FALSE(IP::Parse(""));
}

TEST(AddressTest, AddressClasses) {
  // The classes each address is in: L loopback, M multicast, K link-local,
  // P private, B broadcast, G global unicast.
  struct Case {
    const char* ip;
    const char* classes;
  } cases[] = {
      {"127.0.0.1", "L"},        {"127.255.0.9", "L"},      {"::1", "L"},
      {"::ffff:127.0.0.1", "L"}, {"224.0.0.251", "M"},      {"239.1.2.3", "M"},
      {"ff02::1", "M"},          {"169.254.7.1", "K"},      {"fe80::1", "K"},
      {"febf::1", "K"},          {"fec0::1", "G"},          {"10.0.0.1", "PG"},
      {"172.16.0.1", "PG"},      {"172.31.255.1", "PG"},    {"172.32.0.1", "G"},
      {"192.168.1.20", "PG"},    {"192.169.0.1", "G"},      {"fc00::1", "PG"},
      {"fdff::1", "PG"},         {"fe00::1", "G"},          {"255.255.255.255", "B"},
      {"0.0.0.0", ""},           {"::", ""},                {"203.0.113.7", "G"},
      {"2001:db8::20", "G"},     {"::ffff:10.1.2.3", "PG"},
  };
  for (const auto& c : cases) {
    IP ip = *IP::Parse(c.ip);
    // Letters are added in the fixed order L, M, K, P, B, G, so a private address, which is also
    // global unicast, must be listed as PG. Comparing the whole string also catches a class that
    // should not apply.
    std::string got;
    if (ip.IsLoopback()) got += "L";
    if (ip.IsMulticast()) got += "M";
    if (ip.IsLinkLocalUnicast()) got += "K";
    if (ip.IsPrivate()) got += "P";
    if (ip.IsBroadcast()) got += "B";
    if (ip.IsGlobalUnicast()) got += "G";
    EXPECT_EQ(got, c.classes) << c.ip;
  }
  // Parse does not yield an empty IP, so this case cannot be a table row.
  EXPECT_FALSE(IP().IsGlobalUnicast());
  EXPECT_FALSE(IP().IsLoopback());
}

}  // namespace
}  // namespace quillora::nat
