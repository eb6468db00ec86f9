// The device record: its address default, the clean-up of declined
// folders, copies and the declined-folder lookup.
#include "talvorine/lib/config/deviceconfiguration.h"

#include <gtest/gtest.h>

namespace talvorine::config {
namespace {

using Strings = std::vector<std::string>;

ObservedFolder Seen(std::string id, int64_t t, std::string label = "") {
  return {Time::Unix(t), std::move(id), std::move(label)};
}

TEST(Device, PrepareAddresses) {
  struct Case {
    util::List<std::string> in;
    Strings want;
  };
  const Case cases[] = {
      {{}, {"dynamic"}},
      {{""}, {"dynamic"}},
      {{"", "dynamic"}, {"", "dynamic"}},
      {{"tcp://192.0.2.1:22000"}, {"tcp://192.0.2.1:22000"}},
  };
  for (const Case& c : cases) {
    DeviceConfiguration d;
    d.Addresses = c.in;
    d.prepare({});
    EXPECT_EQ(d.Addresses, c.want);
  }
}

TEST(Device, PrepareKeepsTheLatestDeclinedEntryPerFolder) {
  DeviceConfiguration d;
  d.IgnoredFolders = {Seen("a", 1), Seen("b", 2), Seen("a", 3), Seen("c", 5, "first"), Seen("c", 5, "second")};
  d.prepare({"b"});
  ASSERT_EQ(d.IgnoredFolders.size(), 2u);
  EXPECT_EQ(d.IgnoredFolders[0], Seen("a", 3));
  EXPECT_EQ(d.IgnoredFolders[1], Seen("c", 5, "first"));  // equal times: the first stays
  EXPECT_TRUE(d.IgnoredFolder("a"));
  EXPECT_FALSE(d.IgnoredFolder("A"));
  EXPECT_FALSE(d.IgnoredFolder("b"));
}

TEST(Device, CopyIsIndependent) {
  DeviceConfiguration d;
  d.Addresses = {"dynamic"};
  DeviceConfiguration c = d.Copy();
  c.Addresses.push_back("tcp://x");
  c.IgnoredFolders.push_back(Seen("x", 1));
  EXPECT_EQ(d.Addresses, Strings{"dynamic"});
  EXPECT_TRUE(d.IgnoredFolders.empty());
  EXPECT_FALSE(c.AllowedNetworks.IsNil());
}

}  // namespace
}  // namespace talvorine::config
