/*
 * One table drives CompareVersions, and a failing row prints both of its texts. Some pairs stand
 * there in both orders, such as 1.2.3 and 2.0.0, to check that swapping the arguments flips the
 * sign.
 */
#include "talvorine/lib/upgrade/upgrade.h"

#include <gtest/gtest.h>

namespace talvorine::upgrade {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char *a, *b;
    Relation want;
  };
  // Missing numbers are not filled in with 0, so 1.2 is Older than 1.2.0.
  const Case cases[] = {
      {"v1.2.3", "1.2.3", Equal},
      {"1.2.3", "1.2.4", Older},
      {"1.2.3", "2.0.0", MajorOlder},
      {"2.0.0", "1.2.3", MajorNewer},
      {"0.14.0", "1.0.0", Older},
      {"1.0.0", "0.14.0", Newer},
      {"1.2", "1.2.0", Older},
      {"1.2.3", "1.2.3-rc.1", Newer},
      {"1.2.3-rc.1", "1.2.3-rc.2", Older},
      {"1.2.3-rc.2", "1.2.3-rc.10", Older},
      {"1.2.3-1", "1.2.3-beta", Older},
      {"1.2.3-beta", "1.2.3-1", Newer},
      {"1.2.3-rc.1", "1.2.3-rc.1.1", Older},
      {"1.2.3+build.5", "1.2.3", Equal},
      {"V1.17.0-rc.1+x", "v1.17.0-rc.1", Equal},
      {"1.x.3", "1.0.3", Equal},  // a piece that is no number counts as 0
      {"v1.17.0", "v1.17.0", Equal},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace talvorine::upgrade
