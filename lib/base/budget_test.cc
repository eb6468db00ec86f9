#include "lib/base/budget.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/base/stop.h"

namespace quillora::base {
namespace {

// A budget refuses a task past its limit, counts it against every budget
// up its chain, and takes tasks again as running ones end.
TEST(TaskBudget, TryGoKeepsToItsBudgetAndItsParents) {
  auto process = std::make_shared<TaskBudget>(3);
  auto link_a = std::make_shared<TaskBudget>(2, process);
  auto link_b = std::make_shared<TaskBudget>(2, process);
  TaskGroup a, b;
  StopSignal release;
  std::atomic<int> ran{0};
  auto hold = [&] {
    ran++;
    release.Wait();
  };
  EXPECT_TRUE(TryGo(a, link_a, hold));
  EXPECT_TRUE(TryGo(a, link_a, hold));
  EXPECT_FALSE(TryGo(a, link_a, hold)) << "link a is full";
  EXPECT_TRUE(TryGo(b, link_b, hold));
  EXPECT_FALSE(TryGo(b, link_b, hold)) << "link b has room, the process has none";
  EXPECT_EQ(link_a->InUse(), 2u);
  EXPECT_EQ(link_b->InUse(), 1u);
  EXPECT_EQ(process->InUse(), 3u);
  release.Close();
  a.Wait();
  b.Wait();
  EXPECT_EQ(ran.load(), 3) << "a refused task never runs";
  EXPECT_EQ(process->InUse(), 0u);
  EXPECT_EQ(link_a->InUse(), 0u);
  EXPECT_TRUE(TryGo(b, link_b, [] {}));
  EXPECT_TRUE(TryGo(b, link_b, [] {}));
  b.Wait();
  process->SetLimit(0);
  EXPECT_FALSE(TryGo(a, link_a, [] {}));
  EXPECT_EQ(link_a->InUse(), 0u) << "a refusal up the chain gives the place back";
}

}  // namespace
}  // namespace quillora::base
