// The location table of one instance.
#include "talvorine/lib/locations/locations.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace talvorine::locations {
namespace {

// The trailing slash of "/d/" must vanish from both the base directory and the paths built on it,
// and Get leaves the timestamp mark unfilled.
TEST(Locations, ExpandsTemplatesUnderBaseDirectories) {
  auto [l, err] = CreateLocations("/h", "/c", "/d/");
  ASSERT_FALSE(err.has_value());
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Get(ConfigFile), "/c/config.xml");
  EXPECT_EQ(l->Get(Database), "/d/index-v0.14.0.db");
  EXPECT_EQ(l->Get(DefFolder), "/h/Sync");
  EXPECT_EQ(l->Get(GUIAssets), "/c/gui");
  EXPECT_EQ(l->Get("nope"), "");
  EXPECT_EQ(l->GetBaseDir(DataBaseDir), "/d");
  EXPECT_EQ(l->GetBaseDir("nope"), "");
  EXPECT_EQ(l->Get(PanicLog), "/d/panic-${timestamp}.log");
}

TEST(Locations, Timestamped) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so the new zone is applied explicitly; the expected
  // stamp holds for UTC alone.
  tzset();
  auto [l, err] = CreateLocations("/h", "/c", "/d");
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1700000000)));  // 2023-11-14 22:13:20
  EXPECT_EQ(l->GetTimestamped(PanicLog, clock), "/d/panic-20231114-221320.log");
  EXPECT_EQ(l->GetTimestamped(ConfigFile, clock), "/c/config.xml");
}

TEST(Locations, RelativeDirectoriesAgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto [l, err] = CreateLocations("home", "./conf", "/d");
  ASSERT_TRUE(l.has_value());
  // In the root directory cwd is "/", and appending "/home/Sync" to it would give a double slash,
  // so it is dropped there.
  EXPECT_EQ(l->Get(DefFolder), std::string(cwd == std::string("/") ? "" : cwd) + "/home/Sync");
  EXPECT_EQ(l->Get(CertFile), std::string(cwd == std::string("/") ? "" : cwd) + "/conf/cert.pem");
}

}  // namespace
}  // namespace talvorine::locations
