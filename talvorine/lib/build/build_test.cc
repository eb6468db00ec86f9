// Version checks, flags, tags from the environment and the long version text.
#include "talvorine/lib/build/build.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvorine::build {
namespace {

TEST(Build, VersionFlags) {
  struct Case {
    const char* v;
    bool valid, release, candidate, beta;
  } cases[] = {
      {"v1.17.0", true, true, false, false},
      {"v1.17.0-rc.1", true, true, true, true},
      {"v1.17.0-rc.1.dev.5", true, false, true, true},
      {"v1.17.0-beta2", true, true, false, true},
      {"v1.17.0+12-gabc123", true, false, false, true},
      {"v1.17.0-rc.1+3-g0a1b-dirty", true, false, true, true},
      {"v1.17.0.4", true, false, false, false},
      {"v1.17.0-", false, false, false, true},
      {"v1.17.0-a b", false, false, false, true},
      {"v1.17.0+x", false, false, false, false},
      {"unknown-dev", true, false, false, true},
      {"1.17.0", false, false, false, false},
      {"v1.17", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidVersion(c.v), c.valid) << c.v;
    EXPECT_EQ(IsRelease(c.v), c.release) << c.v;
    EXPECT_EQ(IsCandidate(c.v), c.candidate) << c.v;
    EXPECT_EQ(IsBeta(c.v), c.beta) << c.v;
  }
  EXPECT_TRUE(Get().is_release);
  EXPECT_FALSE(Get().is_beta);
  EXPECT_EQ(Get().date, base::TimePoint{});
}

TEST(Build, LongVersionAndEnvironmentTags) {
  // The long version text prints a time, so the zone is fixed before anything formats it; tzset
  // makes the C library read TZ again.
  setenv("TZ", "UTC", 1);
  tzset();
  // Tags set in the caller's shell would otherwise show up in the plain text that the tagged one
  // is compared with.
  for (auto name : kEnvTags) unsetenv(std::string(name).c_str());
  EXPECT_TRUE(TagsList().empty());
  std::string plain = LongVersionFor("talvorine");
  EXPECT_EQ(plain.rfind("talvorine v1.17.0 \"Quiet Heron\" (g++ ", 0), 0u) << plain;
  EXPECT_NE(plain.find(" darwin-arm64) unknown@unknown 1970-01-01 00:00:00 UTC"), std::string::npos) << plain;
  // The text ends with the C of UTC, so without tags no empty pair of brackets follows.
  EXPECT_EQ(plain.back(), 'C');

  setenv("TVNOUPGRADE", "1", 1);
  setenv("TVHASHING", "benchmark", 1);
  setenv("TVNORESTART", "", 1);  // empty counts as unset
  // Names come back in lower case, with tvhashing first although it was set second.
  EXPECT_EQ(TagsList(), (std::vector<std::string>{"tvhashing", "tvnoupgrade"}));
  std::string tagged = LongVersionFor("talvorine");
  EXPECT_EQ(tagged, plain + " [tvhashing, tvnoupgrade]");
  unsetenv("TVNOUPGRADE");
  unsetenv("TVHASHING");
  unsetenv("TVNORESTART");
}

}  // namespace
}  // namespace talvorine::build
