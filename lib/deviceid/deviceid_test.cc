/*
 * Checks the hash against fixed vectors and the choice of unique bytes against a simulated
 * machine. FakeMachine supplies a UniqueSources built from its own fields, so a test sets the
 * fields and then calls the functions under test. Two checks use the real machine instead, and
 * they assert only what does not depend on its hardware.
 */
#include "lib/deviceid/deviceid.h"

#include <gtest/gtest.h>

#include <map>

namespace quillora::deviceid {
namespace {

TEST(GenDeviceId, Vectors) {
  EXPECT_EQ(GenDeviceId("macclient", "arm64", "abc"), "BF01608F");
  EXPECT_EQ(GenDeviceId("", "arm64", "abc"), "842C2549");
  // With no input the hash is its start value, 2166136261, which is 811C9DC5 in hexadecimal.
  EXPECT_EQ(GenDeviceId("", "", ""), "811C9DC5");
  // Leading zeros stay: find an input whose hash is below 0x10000000.
  for (int i = 0;; ++i) {
    std::string id = GenDeviceId(std::to_string(i), "arm64", "abc");
    ASSERT_EQ(id.size(), 8u);
    if (id[0] == '0') break;
  }
}

// A machine with a chosen platform UUID and interfaces.
struct FakeMachine {
  // Fails by default, so a test reaches the interfaces unless it sets a UUID.
  base::Result<std::string> uuid = base::Fail("no platform UUID");
  std::vector<std::string> names;
  std::map<std::string, std::string, std::less<>> hw;

  // The functions hold a pointer to this object, which must outlive them. Later changes to its
  // fields show at the next call.
  UniqueSources Sources() {
    return {
        [this] { return uuid; },
        [this] { return names; },
        [this](std::string_view n) -> base::Result<std::string> {
          auto it = hw.find(n);
          if (it == hw.end()) return base::Fail("no such network interface");
          return it->second;
        },
    };
  }
};

TEST(GetDeviceId, PlatformUUIDFirst) {
  FakeMachine m;
  m.uuid = std::string("abc");
  m.names = {"eth0"};
  m.hw = {{"eth0", std::string("\x02\x42\xac\x11\x00\x02", 6)}};
  EXPECT_EQ(GetDeviceUnique(true, m.Sources()), "abc");
  // The same text as the first vector for "abc", so eth0 had no part in it.
  EXPECT_EQ(GetDeviceId("macclient", true, m.Sources()), "BF01608F");
}

TEST(GetDeviceId, FallsBackToFirstInterfaceWithAnAddress) {
  const std::string mac1("\x02\x42\xac\x11\x00\x02", 6);
  const std::string mac2("\x0a\x00\x27\x00\x00\x01", 6);
  FakeMachine m;
  m.names = {"lo", "tun0", "eth0", "wlan0"};
  m.hw = {{"lo", ""}, {"tun0", ""}, {"eth0", mac1}, {"wlan0", mac2}};
  // lo is skipped by its name, and tun0 because its empty address fails the length check in
  // GetHWAddr.
  EXPECT_EQ(GetDeviceUnique(true, m.Sources()), mac1);
  std::string with_eth0 = GetDeviceId("macclient", true, m.Sources());
  EXPECT_EQ(with_eth0, GenDeviceId("macclient", "arm64", mac1));

  m.names = {"lo", "tun0", "wlan0"};  // eth0 removed
  EXPECT_EQ(GetDeviceId("macclient", true, m.Sources()), GenDeviceId("macclient", "arm64", mac2));
  EXPECT_NE(GetDeviceId("macclient", true, m.Sources()), with_eth0);

  // With only lo left there are no unique bytes, and the identifier is empty rather than a hash of
  // the seed.
  m.names = {"lo"};
  EXPECT_EQ(GetDeviceId("macclient", true, m.Sources()), "");
}

TEST(GetHWAddr, Errors) {
  FakeMachine m;
  // Lengths 0, 20 and 5: only the 20-byte address is accepted.
  m.hw = {{"lo", ""}, {"ib0", std::string(20, '\x01')}, {"odd", std::string(5, '\x01')}};
  auto empty = GetHWAddr("", m.Sources());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "error input");
  EXPECT_FALSE(GetHWAddr("lo", m.Sources()));
  EXPECT_FALSE(GetHWAddr("odd", m.Sources()));
  EXPECT_FALSE(GetHWAddr("missing", m.Sources()));
  EXPECT_EQ(GetHWAddr("ib0", m.Sources()).value().size(), 20u);
  // The real loopback interface has no hardware address.
  EXPECT_FALSE(GetHWAddr("lo"));
}

TEST(GetDeviceId, ThisMachineIsStable) {
  std::string a = GetDeviceId("macclient", true);
  EXPECT_EQ(a, GetDeviceId("macclient", true));
  // The machine running the test may offer neither a UUID nor an address, so an empty identifier
  // is accepted.
  if (!a.empty()) {
    EXPECT_EQ(a.size(), 8u);
  }
}

}  // namespace
}  // namespace quillora::deviceid
