/*
 * Feeds ParseTable fixed text, so no arp command is needed.
 */
#include "arp/arp.h"

#include <gtest/gtest.h>

namespace quillora::arp {
namespace {

TEST(ArpTable, ParsesTheCommandsOutput) {
  // Linux and BSD forms, an unresolved entry, short and empty lines.
  const char* out =
      "? (192.168.1.1) at 3c:22:fb:01:02:03 [ether] on eth0\n"
      "router.lan (192.168.1.9) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n"
      "? (192.168.1.20) at <incomplete> on eth0\n"
      "? (192.168.1.21) at (incomplete) on en0 ifscope [ethernet]\n"
      "\n"
      "   \t \n"
      "? (10.0.0.1) at\n"
      "\t? \t(10.0.0.2)   at  aa:bb:cc:dd:ee:ff  on wlan0";
  EXPECT_EQ(ParseTable(out), (std::vector<ArpEntry>{{"192.168.1.1", "3c:22:fb:01:02:03"},
                                                    {"192.168.1.9", "0:11:22:33:44:55"},
                                                    {"10.0.0.2", "aa:bb:cc:dd:ee:ff"}}));
  EXPECT_TRUE(ParseTable("").empty());
  // Three words, so this too falls short of four fields.
  EXPECT_TRUE(ParseTable("no table here").empty());
}

}  // namespace
}  // namespace quillora::arp
