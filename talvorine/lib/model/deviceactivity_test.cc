/*
 * Follows the picks of one counter as requests start and finish, on an instance of its own rather
 * than the shared activity().
 */
#include "talvorine/lib/model/deviceactivity.h"

#include <gtest/gtest.h>

namespace talvorine::model {
namespace {

protocol::DeviceID Dev(uint8_t first) {
  std::array<uint8_t, 32> b{};
  b[0] = first;
  return protocol::DeviceID(b);
}

TEST(DeviceActivity, LeastBusy) {
  deviceActivity act;
  Availability a{Dev(1)}, b{Dev(2)}, c{Dev(3), true};
  act.using_(a);
  act.using_(a);
  auto [got, found] = act.leastBusy({a, b, c});
  ASSERT_TRUE(found);
  EXPECT_EQ(got, b) << "ties go to the first of the least busy";
  act.using_(b);
  // The counts are now 2 for a, 1 for b and 0 for c.
  EXPECT_EQ(act.leastBusy({a, b, c}).first, c);
  act.done(a);
  act.done(a);
  // Back at 0, a ties with c and comes earlier in the list.
  EXPECT_EQ(act.leastBusy({a, b, c}).first, a);
  EXPECT_FALSE(act.leastBusy({}).second);
}

}  // namespace
}  // namespace talvorine::model
