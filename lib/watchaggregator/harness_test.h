// What the tests of both aggregation front ends share: an aggregation task
// on a manual clock with an unbuffered output, bounded waits, and the check
// that the counts match the events the task holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/watchaggregator/core.h"

namespace quillora::watchaggregator::testing {

using Strings = std::vector<std::string>;

// Waits up to 10 s of real time for pred; false (and a failure naming what
// was awaited) when it never held.
inline bool Eventually(const std::function<bool()>& pred, const std::string& what) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "waited 10 s for " << what;
  return false;
}

// A front end's fixture sets agg (then calls Started) and puts events with
// Put; its destructor calls Finish before it tears down what the task uses.
class Harness {
 public:
  virtual ~Harness() = default;

  // Queues an input event without waiting for the task.
  virtual void Put(const std::string& path, fs::EventType t) = 0;
  virtual void Cancel() = 0;

  // After agg is set: the task has armed its timer and made its
  // subscriptions (a call on the task runs after them).
  void Started() {
    Eventually([this] { return clock.Pending() >= 1; }, "the task to arm its timer");
    EXPECT_TRUE(agg->Sync()) << "the task ended at its start";
  }
  // Checks the counts (unless cancelled), cancels and waits for the task.
  void Finish() {
    if (!cancelled) ExpectCountsMatchTheTree();
    cancelled = true;
    Cancel();
    if (!agg->Done().WaitFor(std::chrono::seconds(10))) {
      ADD_FAILURE() << "the aggregation task did not end within 10 s of its cancel";
      std::abort();  // it still uses what the fixture tears down
    }
    JoinAll();
  }

  // The count of each kind is the number of tracked events of that kind.
  void ExpectCountsMatchTheTree() {
    std::map<std::string, int64_t> held;
    for (const auto& t : agg->Tracked()) held[t.substr(t.rfind(' ') + 1)]++;
    EXPECT_EQ(agg->Count(fs::EventType::NonRemove), held["non-remove"]);
    EXPECT_EQ(agg->Count(fs::EventType::Remove), held["remove"]);
    EXPECT_EQ(agg->Count(fs::EventType::Mixed), held["mixed"]);
  }

  void Send(const std::string& path, fs::EventType t = fs::EventType::NonRemove) {
    Put(path, t);
    agg->Sync();
  }
  void Advance(base::Duration d) {
    clock.Advance(d);
    agg->Sync();
  }
  Strings Batch() {
    auto b = out->ReceiveFor(std::chrono::seconds(20));
    EXPECT_TRUE(b) << "no batch within 20 s";
    if (!b) return {};
    std::sort(b->begin(), b->end());
    return *b;
  }
  // After a sending: its report has rearmed the timer.
  void Rearmed() {
    Eventually([this] { return clock.Pending() >= 1; }, "the sending's report to rearm the timer");
  }

  base::ManualClock clock;
  std::shared_ptr<BatchQueue> out = std::make_shared<BatchQueue>(0);
  std::shared_ptr<Aggregation> agg;
  bool cancelled = false;
};

}  // namespace quillora::watchaggregator::testing
