/*
 * Walks the trace hook through its life: nothing installed, a function installed and called, then
 * removed again.
 */
#include "cross_net_disc/trace.h"

#include <gtest/gtest.h>

namespace quillora::cross_net_disc {
namespace {

TEST(Trace, NoneInstalledByDefault) {
  EXPECT_FALSE(HasTrace());
  EXPECT_TRUE(TracePath(base::Background(), TraceTarget(), 8).empty());
  std::string seen;
  int hops = 0;
  SetTraceFunc([&](const base::ContextPtr&, std::string_view target, int max_ttl) {
    seen = target;
    hops = max_ttl;
    return std::vector<TraceItem>{{1, "192.168.1.1"}, {2, "10.0.0.1"}};
  });
  EXPECT_TRUE(HasTrace());
  EXPECT_EQ(TracePath(base::Background(), "9.9.9.9", 8), (std::vector<TraceItem>{{1, "192.168.1.1"}, {2, "10.0.0.1"}}));
  EXPECT_EQ(seen, "9.9.9.9");
  EXPECT_EQ(hops, 8);
  // Leaves the process-wide hook empty, since the lambda refers to seen and hops, which end with
  // this test.
  SetTraceFunc(nullptr);
  EXPECT_FALSE(HasTrace());
}

}  // namespace
}  // namespace quillora::cross_net_disc
