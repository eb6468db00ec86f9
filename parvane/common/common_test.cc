/*
 * Checks the text of each named value, and casts 7 and 9 into the enumerations to reach the
 * numeric fallback behind the switches.
 */
#include "parvane/common/common.h"

#include <gtest/gtest.h>

namespace parvane::common {
namespace {

TEST(Common, TextForms) {
  EXPECT_EQ(NetworkString(Network::kTCP), "tcp");
  EXPECT_EQ(NetworkString(Network::kUDP), "udp");
  EXPECT_EQ(NetworkString(static_cast<Network>(7)), "network(7)");
  EXPECT_EQ(ProtoString(Proto::kDirect), "direct");
  EXPECT_EQ(ProtoString(Proto::kReject), "reject");
  EXPECT_EQ(ProtoString(Proto::kSocks5), "socks5");
  EXPECT_EQ(ProtoString(static_cast<Proto>(9)), "proto(9)");
}

}  // namespace
}  // namespace parvane::common
