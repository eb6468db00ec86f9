/*
 * Walks the process-wide settings through default, changed and explicitly set names in one ordered
 * sequence.
 */
#include "parvane/common/settings.h"

#include <gtest/gtest.h>

namespace parvane::common {
namespace {

TEST(Settings, EchoNameFollowsTheDomainUntilSet) {
  EXPECT_EQ(LookupDomain(), "quillora.internal");
  EXPECT_EQ(EchoName(), "echo.quillora.internal");
  SetLookupDomain(".Home.Example.");
  EXPECT_EQ(LookupDomain(), "home.example");
  EXPECT_EQ(EchoName(), "echo.home.example");
  SetEchoName("Ping.Home.Example.");
  EXPECT_EQ(EchoName(), "ping.home.example");
  // Clears the override and restores the domain, so later tests start from the defaults.
  SetEchoName("");
  SetLookupDomain(kDefaultLookupDomain);
  EXPECT_EQ(EchoName(), "echo.quillora.internal");
}

}  // namespace
}  // namespace parvane::common
