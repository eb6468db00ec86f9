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
  EXPECT_EQ(v4.Size(), 4u);
  EXPECT_EQ(mapped.Size(), 16u);
  EXPECT_EQ(v4, mapped);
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
  EXPECT_FALSE(IP::Parse("10.0.0.256"));
  EXPECT_FALSE(IP::Parse("host"));
  EXPECT_FALSE(IP::Parse(""));
}

}  // namespace
}  // namespace quillora::nat
