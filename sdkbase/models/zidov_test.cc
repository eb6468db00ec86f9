/*
 * Fixes the JSON text of the cluster records and reads a sample reply. Clusters go out and back
 * and are compared as whole values, while the reply is only read.
 */
#include "sdkbase/models/zidov.h"

#include <gtest/gtest.h>

#include "lib/base/jsonrec_read.h"

namespace quillora::sdkbase::models {
namespace {

TEST(ZIdovCluster, EmptyKeysLeftOutButTheThreeLists) {
  EXPECT_EQ(base::ToJson(ZIdovCluster{}), R"({"members":null,"owners":null,"storages":null})");
  EXPECT_EQ(base::ToJson(ZIdovFolder{}), "{}");
  ZIdovCluster c;
  c.ZidovId = 7;
  c.ZidovName = "Team";
  c.LatestVersion = 3;
  // Four members are named and the rest keep their defaults, so exactly four keys appear in the
  // storage entry below.
  c.Storages.push_back({.DeviceBusinessId = 11, .DeviceId = "nas", .LocalBackupPath = "/nas/USB/bk",
                        .RelativePath = "/nas/Data/team"});
  EXPECT_EQ(base::ToJson(c),
            R"({"latestVersion":3,"members":null,"zidovId":7,"zidovName":"Team","owners":null,)"
            R"("storages":[{"deviceBusinessId":11,"deviceId":"nas","localBackupPath":"/nas/USB/bk",)"
            R"("relativePath":"/nas/Data/team"}]})");
  // The text holds null for members and owners; equality with c shows that null reads back as an
  // empty list.
  auto back = base::FromJson<ZIdovCluster>(base::ToJson(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ZIdovClusterListResponse, ReadsTheCloudReply) {
  auto r = base::FromJson<ZIdovClusterListResponse>(
      R"({"success":1,"result":[{"zidovId":5,"owners":[{"deviceBusinessId":2,"protocolDeviceId":"X"}]}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Result.size(), 1u);
  EXPECT_EQ(r->Result[0].ZidovId, 5);
  EXPECT_EQ(r->Result[0].Owners.at(0).ProtocolDeviceId, "X");
  // Text in place of a number, two levels down, fails the whole read instead of leaving ZidovId at
  // 0.
  auto bad = base::FromJson<ZIdovClusterListResponse>(R"({"result":[{"zidovId":"five"}]})");
  EXPECT_FALSE(bad);
  EXPECT_EQ(base::ToJson(ZIdovEndpointRequest{.DeviceBusinessId = 4, .ProtocolDeviceId = "P"}),
            R"({"deviceBusinessId":4,"protocolDeviceId":"P"})");
}

}  // namespace
}  // namespace quillora::sdkbase::models
