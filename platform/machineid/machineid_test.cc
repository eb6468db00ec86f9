/*
 * Checks the ioreg parser on fixed text, where exact answers can be demanded, and the system
 * lookups on whatever machine runs the tests, where only relations between answers can be checked.
 */
#include "platform/machineid/machineid.h"

#include <gtest/gtest.h>

#include "platform/machineid/netif.h"

namespace quillora::platform::machineid {
namespace {

// Captured from `ioreg -rd1 -c IOPlatformExpertDevice` (trimmed).
constexpr std::string_view kIoreg =
    "+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000227, registered, matched, active, busy 0 (90 ms), "
    "retain 37>\n"
    "    {\n"
    "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "      \"serial-number\" = <4c3157355139593547360000000000000000000000000000000000000000>\n"
    "      \"IOPlatformUUID\" = \"3A1F6C2E-9B7D-4E21-A8C5-0D2F4B6E8A91\"\n"
    "      \"IOPlatformSerialNumber\" = \"L1W5Q9Y5G6\"\n"
    "    }\n";

TEST(Ioreg, ParsesPlatformUUIDLine) {
  EXPECT_EQ(ParseIoregPlatformUUID(kIoreg), "3A1F6C2E-9B7D-4E21-A8C5-0D2F4B6E8A91");
  EXPECT_EQ(ParseIoregPlatformUUID(""), "");
  EXPECT_EQ(ParseIoregPlatformUUID("\"IOPlatformSerialNumber\" = \"X\"\n"), "");
  // A line with the separator twice is passed over for a later one.
  EXPECT_EQ(ParseIoregPlatformUUID("\"IOPlatformUUID\" = \"a\" = \"b\"\n  \"IOPlatformUUID\" = \"U-2\"\n"), "U-2");
  // Past the separator the value still has two leading spaces and ends in a space and two quotes.
  // Both quotes go first, which exposes the last space to the trim.
  EXPECT_EQ(ParseIoregPlatformUUID("  \"IOPlatformUUID\" = \"  spaced \"\""), "spaced");
}

TEST(Linux, PlatformUUIDAndInterfaces) {
  auto uuid = PlatformUUID();
  // A failure is accepted, since a machine may have neither file readable.
  if (uuid) {
    EXPECT_FALSE(uuid->empty());
  }
  auto names = InterfaceNames();
  for (auto& n : names) {
    auto hw = HardwareAddr(n);
    ASSERT_TRUE(hw) << n;
    // The loopback interface has an all-zero address, which counts as none.
    if (n == "lo") {
      EXPECT_TRUE(hw->empty());
    }
  }
  EXPECT_FALSE(HardwareAddr("no-such-if0"));
}

}  // namespace
}  // namespace quillora::platform::machineid
