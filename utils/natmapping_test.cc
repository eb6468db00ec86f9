/*
 * Drives the port-mapping holder against fake gateways and a manual clock. The fixture's discover
 * function hands the service whatever Present last stored, Step moves the clock and waits for the
 * service loop to settle, and callbacks land in a shared record. Callbacks run on tasks of their
 * own, so a settled loop does not mean they have arrived: tests that expect calls wait with Await
 * or stop the holder first.
 */
#include "utils/natmapping.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillora::utils {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A gateway that grants what it is asked, counting the asks.
class Gateway : public nat::Device {
 public:
  explicit Gateway(std::string id) : id_(std::move(id)) {}
  base::Result<int> AddPortMapping(const nat::Protocol&, int, int external, const std::string&,
                                   base::Duration) override {
    std::lock_guard lk(mu_);
    asked_.push_back(external);
    return external;
  }
  base::Result<nat::IP> GetExternalIPAddress() override { return nat::IP::V4(198, 20, 0, 1); }
  nat::IP GetLocalIPAddress() override { return {}; }
  std::string ID() override { return id_; }
  std::vector<int> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  const std::string id_;
  std::mutex mu_;
  std::vector<int> asked_;  // guarded by mu_
};

// Callback calls as they arrive, with the task each ran on.
struct Calls {
  struct Call {
    std::string who;
    std::vector<nat::Address> added, removed;
    std::thread::id task;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  NatMapping::Callback Named(std::string who) {
    // Holds a bare pointer to this record, so the record must outlive every callback task.
    return [this, who](const nat::MappingPtr&, const std::vector<nat::Address>& a,
                       const std::vector<nat::Address>& r) {
      std::lock_guard lk(mu);
      calls.push_back({who, a, r, std::this_thread::get_id()});
      cv.notify_all();
    };
  }
  // Waits (bounded) until n calls have arrived.
  std::vector<Call> Await(size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, seconds(20), [&] { return calls.size() >= n; }))
        << "got " << calls.size() << " callback calls, want " << n;
    // A copy made under the lock, which may hold more than n calls; later arrivals do not alter
    // it.
    return calls;
  }
  std::vector<Call> Now() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class NatMappingTest : public ::testing::Test {
 protected:
  NatMappingTest() {
    nat::Service::Options o;
    o.clock = &clock_;
    // Ignores both durations and answers at once with the gateways set by Present; locked because
    // Present may run meanwhile.
    o.discoverers = std::vector<nat::DiscoverFunc>{[this](base::Duration, base::Duration) {
      std::lock_guard lk(mu_);
      return present_;
    }};
    holder_ = std::make_unique<NatMapping>(lock_, "1A2B3C4D", std::move(o));
    // Lets the loop settle on its start-up work before a test registers anything.
    Step(seconds(0));
  }
  void Step(base::Duration d) {
    // Advance first: waiting before it would settle on the old time and leave the newly due work
    // running.
    clock_.Advance(d);
    ASSERT_TRUE(holder_->Service().WaitIdle(seconds(20))) << "the service loop did not settle";
  }
  void Present(std::vector<nat::DevicePtr> d) {
    std::lock_guard lk(mu_);
    present_ = std::move(d);
  }

  Calls calls_;  // outlives the holder, whose stop reports to it
  base::ManualClock clock_;
  sync::RWMutex lock_;
  std::mutex mu_;
  std::vector<nat::DevicePtr> present_;  // guarded by mu_
  // Declared last, so destroyed first, while the clock, lock and gateway list it refers to still
  // exist.
  std::unique_ptr<NatMapping> holder_;
};

TEST_F(NatMappingTest, SecondRegistrationReplacesCallbackAndRenews) {
  auto gw = std::make_shared<Gateway>("igd");
  Present({gw});
  auto ip = nat::IP::V4(192, 168, 1, 5);
  holder_->OnMapping("TCP", ip, 8896, calls_.Named("first"));
  Step(seconds(1));
  auto first = calls_.Await(1);
  ASSERT_EQ(first[0].who, "first");
  ASSERT_EQ(first[0].added.size(), 1u);
  ASSERT_EQ(gw->Asked().size(), 1u);

  holder_->OnMapping("TCP", ip, 8896, calls_.Named("second"));
  ASSERT_EQ(holder_->Service().Mappings().size(), 1u);
  ASSERT_TRUE(holder_->Service().WaitIdle(seconds(20)));
  Step(seconds(1));
  auto asked = gw->Asked();
  ASSERT_EQ(asked.size(), 2u) << "the second registration must renew the mapping at once";
  EXPECT_EQ(asked[1], asked[0]);

  // The next change goes to the second callback only.
  Present({});
  // The removal shows only once the service has looked for gateways again, hence the clock step.
  Step(minutes(31));
  auto all = calls_.Await(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].who, "second");
  EXPECT_EQ(all[1].removed, first[0].added);
  EXPECT_EQ(holder_->Service().Mappings()[0]->String(), "TCP 192.168.1.5:8896");
}

TEST_F(NatMappingTest, ConcurrentFirstCallsLeaveOneMapping) {
  Present({std::make_shared<Gateway>("igd")});
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    // i is copied, since the loop variable changes while the threads run; the rest is shared by
    // reference.
    callers.emplace_back([&, i] {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      holder_->OnMapping("TCP", nat::IP(), 8896, calls_.Named("caller " + std::to_string(i)));
    });
  }
  {
    std::lock_guard lk(mu);
    // Releases the callers together, to make it likely that several miss the key and create a
    // mapping before one is stored; the losers must remove theirs.
    go = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(holder_->Service().Mappings().size(), 1u);
  ASSERT_TRUE(holder_->Service().WaitIdle(seconds(20)));
  Step(seconds(1));
  auto got = calls_.Await(1);
  // Which caller's callback ends up in the table is not fixed, so only the number of calls is
  // checked.
  EXPECT_EQ(got.size(), 1u) << "one mapping, one callback told of it";
}

TEST_F(NatMappingTest, ChangeWithoutCallbackIsDropped) {
  auto gw = std::make_shared<Gateway>("igd");
  Present({gw});
  holder_->OnMapping("TCP", nat::IP(), 8896, nullptr);
  Step(seconds(1));
  // The mapping itself did get its address; only the report was dropped.
  ASSERT_EQ(holder_->Service().Mappings().at(0)->ExternalAddresses().size(), 1u);
  EXPECT_TRUE(calls_.Now().empty());
  // A callback set later hears of later changes.
  holder_->OnMapping("TCP", nat::IP(), 8896, calls_.Named("late"));
  Present({});
  ASSERT_TRUE(holder_->Service().WaitIdle(seconds(20)));
  Step(seconds(1));
  auto got = calls_.Await(1);
  EXPECT_EQ(got[0].who, "late");
  // The address gained before this callback existed is now reported as lost.
  EXPECT_EQ(got[0].removed.size(), 1u);
}

TEST_F(NatMappingTest, StopReportsEveryAddressAsRemovedOnTasksOfItsOwn) {
  Present({std::make_shared<Gateway>("igd-a"), std::make_shared<Gateway>("igd-b")});
  holder_->OnMapping("TCP", nat::IP(), 8896, calls_.Named("a"));
  holder_->OnMapping("TCP", nat::IP(), 8897, calls_.Named("b"));
  // Written on the service loop, and read only after Stop has joined it.
  std::thread::id loop_task;
  holder_->Service().Mappings().at(0)->OnChanged(
      [&](const nat::MappingPtr&, const std::vector<nat::Address>&, const std::vector<nat::Address>&) {
        loop_task = std::this_thread::get_id();
      });
  Step(seconds(1));
  auto before = calls_.Await(2);
  std::map<std::string, std::vector<nat::Address>> held;
  // Callback tasks may finish in either order, so addresses are matched by name, not position.
  for (const auto& c : before) held[c.who] = c.added;
  ASSERT_EQ(held["a"].size(), 2u);
  ASSERT_EQ(held["b"].size(), 2u);

  holder_->Stop();  // joins the callback tasks
  auto after = calls_.Now();
  ASSERT_EQ(after.size(), 4u);
  // Entries 0 and 1 are the additions awaited above; 2 and 3 come from the stop.
  for (size_t i = 2; i < 4; i++) {
    EXPECT_TRUE(after[i].added.empty());
    EXPECT_EQ(after[i].removed, held[after[i].who]) << after[i].who;
  }
  for (const auto& c : after) EXPECT_NE(c.task, loop_task) << "a callback ran on the service's loop";
  holder_->Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace quillora::utils
