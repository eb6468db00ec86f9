/*
 * Runs one table of version strings through the three gates and checks each answer, with rows on
 * both sides of 1.2.1 and 1.3.2 and two strings that do not parse.
 */
#include "transport/version.h"

#include <gtest/gtest.h>

namespace quillora::transport {
namespace {

TEST(VersionGates, ByThePeersVersion) {
  struct Case {
    std::string_view version;
    bool second_relay, transport_ctl, group;
  };
  // At 1.3.2 itself the group gate is open while the transport gate, a strict comparison, stays
  // shut until 1.3.3.
  const Case cases[] = {
      {kUnversionedPeer, false, false, false},  // a NetInfo without a version
      {"1.2.0", false, false, false},
      {"1.2.1", true, false, false},
      {"1.3.1", true, false, false},
      {"1.3.2", true, false, true},
      {"1.3.3", true, true, true},
      {"1.7.5", true, true, true},
      {"1.3.3-beta", true, true, true},
      {"1.3.2-rc.1", true, false, false},  // a pre-release ranks below its release
      {"", false, false, false},
      {"1.3.x", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportsSecondRelay(c.version), c.second_relay) << c.version;
    EXPECT_EQ(SupportsTransportCtl(c.version), c.transport_ctl) << c.version;
    EXPECT_EQ(SupportsGroupStream(c.version), c.group) << c.version;
  }
}

}  // namespace
}  // namespace quillora::transport
