/*
 * Drives the resolver against a script that plays resolvectl, and against a path where no tool
 * exists. The first test follows one link from no domain to a set one and through its revert, then
 * checks the recorded calls in order.
 */
#include "platform/resolver/resolver.h"

#include <gtest/gtest.h>

#include "platform/resolver/resolver_testing.h"

namespace quillora::platform::resolver {
namespace {

namespace st = quillora::platform::service::testing;

TEST(Resolver, StepsThroughResolvectl) {
  st::TempDir dir;
  std::string state = dir / "domain";
  testing::WriteResolvectlStandIn(dir / "resolvectl", state);
  Resolver r({.resolvectl = dir / "resolvectl"});
  ASSERT_TRUE(r.Available());
  EXPECT_EQ(r.Domains("utun335").value(), "Link 9 (utun335): \n");
  ASSERT_TRUE(r.SetLink("utun335", "10.255.0.2", "quillora.internal"));
  EXPECT_EQ(r.Domains("utun335").value(), "Link 9 (utun335): ~quillora.internal\n");
  ASSERT_TRUE(r.FlushCaches());
  ASSERT_TRUE(r.Revert("utun335"));
  // From here on the script's flush-caches exits with 1, so the same call can be seen to fail.
  st::WriteFile(state + ".noflush", "");
  auto failed = r.FlushCaches();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 1: Failed to flush caches");
  // SetLink accounts for two lines, dns before domain, and the failed flush is recorded too.
  EXPECT_EQ(st::ReadFile(dir / "resolvectl.calls"),
            "domain utun335\n"
            "dns utun335 10.255.0.2\n"
            "domain utun335 ~quillora.internal\n"
            "domain utun335\n"
            "flush-caches\n"
            "revert utun335\n"
            "flush-caches\n");
}

TEST(Resolver, WithoutResolvectlNothingIsRun) {
  Resolver r({.resolvectl = "/nonexistent/resolvectl"});
  EXPECT_FALSE(r.Available());
  auto s = r.SetLink("utun335", "10.255.0.2", "quillora.internal");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "resolvectl not found: systemd-resolved is not there");
}

}  // namespace
}  // namespace quillora::platform::resolver
