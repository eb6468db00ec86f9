#include "lib/base/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/base/budgetsettings.h"
#include "lib/base/stop.h"
#include "lib/base/task_testing.h"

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

// A thread the system cannot make is a refusal, not an exception: the
// place is given back, the function never runs, and the group (which had
// finished tasks to reap at that moment) stays usable.
TEST(TaskBudget, TryGoRefusesWhenNoThreadCanBeMade) {
  auto budget = std::make_shared<TaskBudget>(4);
  TaskGroup g;
  std::atomic<int> ran{0};
  ASSERT_TRUE(TryGo(g, budget, [&] { ran++; }));
  ASSERT_TRUE(TryGo(g, budget, [&] { ran++; }));
  for (int i = 0; i < 1000 && g.Running() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(g.Running(), 0u) << "the two tasks did not end";

  FailThreadStartsForTest(2);
  EXPECT_FALSE(TryGo(g, budget, [&] { ran += 100; }));
  EXPECT_THROW(g.Go([&] { ran += 100; }), std::system_error);
  EXPECT_EQ(budget->InUse(), 0u);
  EXPECT_EQ(ProcessTaskBudget()->InUse(), 0u);

  EXPECT_TRUE(TryGo(g, budget, [&] { ran++; }));
  g.Wait();
  EXPECT_EQ(ran.load(), 3);
}

// The budget settings: what the environment may set, and what it may not.
TEST(BudgetSettings, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: read
    BudgetSettings want;
  };
  BudgetSettings defaults;
  BudgetSettings wide = defaults;
  wide.process_tasks = 10000;
  wide.peer_tasks = 5000;  // half of the process's when not given
  wide.link_streams = 64;
  wide.listener_conns = 2048;
  wide.group_listeners = 1;
  wide.read_header_timeout = std::chrono::seconds(30);
  wide.idle_timeout = std::chrono::milliseconds(1500);
  BudgetSettings few_peers = defaults;
  few_peers.process_tasks = 3;
  few_peers.peer_tasks = 100;
  BudgetSettings one = defaults;
  one.process_tasks = 1;
  one.peer_tasks = 1;
  const std::vector<Case> cases = {
      {{}, "", defaults},
      {{{"QTEST_MAX_TASKS", "3"}, {"QTEST_PEER_TASKS", "100"}}, "", few_peers},
      {{{"QTEST_MAX_TASKS", "1"}}, "", one},
      {{{"QTEST_MAX_TASKS", ""}}, "", defaults},
      {{{"QTEST_MAX_TASKS", "10000"},
        {"QTEST_LINK_STREAMS", "64"},
        {"QTEST_LISTENER_CONNS", "2048"},
        {"QTEST_GROUP_LISTENERS", "1"},
        {"QTEST_HEADER_TIMEOUT", "30s"},
        {"QTEST_IDLE_TIMEOUT", "1.5s"}},
       "",
       wide},
      {{{"QTEST_MAX_TASKS", "0"}}, "QTEST_MAX_TASKS: not a whole number above zero: 0", {}},
      {{{"QTEST_PEER_TASKS", "0"}}, "QTEST_PEER_TASKS: not a whole number above zero: 0", {}},
      {{{"QTEST_LINK_STREAMS", "-1"}}, "QTEST_LINK_STREAMS: not a whole number above zero: -1", {}},
      {{{"QTEST_LISTENER_CONNS", "12x"}}, "QTEST_LISTENER_CONNS: not a whole number above zero: 12x", {}},
      {{{"QTEST_HEADER_TIMEOUT", "0s"}}, "QTEST_HEADER_TIMEOUT: not a duration above zero: 0s", {}},
      {{{"QTEST_IDLE_TIMEOUT", "60"}}, "QTEST_IDLE_TIMEOUT: not a duration above zero: 60", {}},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto got = BudgetsFromEnvironment("QTEST_", defaults);
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->process_tasks, c.want.process_tasks);
    EXPECT_EQ(got->peer_tasks, c.want.peer_tasks);
    EXPECT_EQ(got->link_streams, c.want.link_streams);
    EXPECT_EQ(got->listener_conns, c.want.listener_conns);
    EXPECT_EQ(got->group_listeners, c.want.group_listeners);
    EXPECT_EQ(got->read_header_timeout, c.want.read_header_timeout);
    EXPECT_EQ(got->idle_timeout, c.want.idle_timeout);
  }
}

// Set at start, the settings reach the process's budget; a zero keeps the
// value it would replace (no bound can be switched off).
TEST(BudgetSettings, SetReachesTheProcessBudget) {
  const BudgetSettings before = Budgets();
  BudgetSettings b;
  b.process_tasks = 7;
  b.peer_tasks = 5;
  b.link_streams = 0;
  SetBudgets(b);
  EXPECT_EQ(ProcessTaskBudget()->Limit(), 7u);
  EXPECT_EQ(PeerTaskBudget()->Limit(), 5u);
  EXPECT_EQ(Budgets().process_tasks, 7u);
  EXPECT_EQ(Budgets().link_streams, before.link_streams);
  SetBudgets(before);
  EXPECT_EQ(ProcessTaskBudget()->Limit(), before.process_tasks);
  EXPECT_EQ(PeerTaskBudget()->Limit(), before.peer_tasks);
}

// Peers' work cannot take the places the local listener's callers need:
// with the peers' share full, a local caller's task still starts, and the
// peers' tasks count against the process's budget too.
TEST(BudgetSettings, PeersLeaveTheRestToLocalCallers) {
  const BudgetSettings before = Budgets();
  BudgetSettings b;
  b.process_tasks = before.process_tasks;
  b.peer_tasks = 2;
  SetBudgets(b);
  auto link = std::make_shared<TaskBudget>(100, PeerTaskBudget());
  auto listener = std::make_shared<TaskBudget>(100, ProcessTaskBudget());
  TaskGroup g;
  StopSignal release;
  const size_t used0 = ProcessTaskBudget()->InUse();
  EXPECT_TRUE(TryGo(g, link, [&] { release.Wait(); }));
  EXPECT_TRUE(TryGo(g, link, [&] { release.Wait(); }));
  EXPECT_FALSE(TryGo(g, link, [] {})) << "the peers' share is full";
  EXPECT_EQ(ProcessTaskBudget()->InUse(), used0 + 2);
  EXPECT_TRUE(TryGo(g, listener, [&] { release.Wait(); })) << "a local caller is still served";
  release.Close();
  g.Wait();
  SetBudgets(before);
  EXPECT_EQ(PeerTaskBudget()->InUse(), 0u);
}

}  // namespace
}  // namespace quillora::base
