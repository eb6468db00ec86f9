#include "lib/events/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "lib/logger/logger.h"

namespace quillora::events {
namespace {

using namespace std::chrono_literals;

// A bus on a manual clock with its dispatcher on a task of the test.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = NewLogger(clock);
    serve = std::thread([this] { bus->Serve(); });
  }
  void TearDown() override {
    bus->Stop();
    serve.join();
  }
  std::vector<Event> Drain(Subscription& s) {
    std::vector<Event> out;
    while (auto e = s.C().TryReceive()) out.push_back(std::move(*e));
    return out;
  }
  // Returns once every event logged before it has been delivered: events
  // are delivered in the order logged.
  void Barrier() {
    auto b = bus->Subscribe(ConfigSaved);
    bus->Log(ConfigSaved);
    ASSERT_TRUE(b->Poll(std::chrono::hours(1)));
    bus->Unsubscribe(b);
  }

  base::ManualClock clock;
  std::unique_ptr<Logger> bus;
  std::thread serve;
};

TEST_F(BusTest, MaskFiltersKinds) {
  auto sub = bus->Subscribe(static_cast<EventType>(ItemStarted | ItemFinished));
  bus->Log(ItemStarted, "a");
  bus->Log(FileChanged, "b");
  bus->Log(ItemFinished, "c");
  bus->Log(DeviceConnected, {{"deviceId", "X"}});
  Barrier();
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, ItemStarted);
  EXPECT_EQ(got[0].data, "a");
  EXPECT_EQ(got[1].type, ItemFinished);
  EXPECT_EQ(got[1].subscription_id, 2);
  EXPECT_EQ(got[1].global_id, 3);
}

// A payload text that is no UTF-8 (bytes a peer sent) is delivered as it
// is, and the dispatcher goes on.
TEST_F(BusTest, PayloadThatIsNoUtf8) {
  auto sub = bus->Subscribe(StateChanged);
  bus->Log(StateChanged, {{"item", "usermessage"}, {"messageType", std::string("\xff\xfe", 2)}});
  bus->Log(StateChanged, {{"item", "next"}});
  Barrier();
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data["messageType"], std::string("\xff\xfe", 2));
  EXPECT_EQ(got[1].data["item"], "next");
}

TEST_F(BusTest, SlowSubscriberLosesEventsAfter15ms) {
  auto sub = bus->Subscribe(ItemStarted);
  std::thread publisher([&] {
    for (int i = 1; i <= 70; ++i) bus->Log(ItemStarted, i);
  });
  // Events 65 to 70 each wait for the delivery timer, then are dropped.
  for (int i = 0; i < 6; ++i) {
    clock.WaitForTimers(1);
    clock.Advance(Logger::kDeliveryTimeout);
  }
  publisher.join();
  Barrier();
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(got[i].subscription_id, i + 1);
    EXPECT_EQ(got[i].data, i + 1);
  }
  bus->Log(ItemStarted, 71);
  auto next = sub->Poll(1h);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->subscription_id, 71);
  EXPECT_EQ(next->global_id, 72);  // the barrier's event was 71
}

// A subscriber whose queue is full waits out its delivery time alone: the
// publisher returns, and the others get the event while it waits.
TEST_F(BusTest, AFullSubscriberHoldsUpNobodyElse) {
  auto stalled = bus->Subscribe(ItemStarted);
  auto other = bus->Subscribe(ItemStarted);
  for (int i = 1; i <= 64; ++i) bus->Log(ItemStarted, i);
  ASSERT_EQ(Drain(*other).size(), 64u);
  bus->Log(ItemStarted, 65);
  auto got = other->C().ReceiveFor(std::chrono::seconds(60), base::RealClock());
  ASSERT_TRUE(got) << "the free subscriber did not get the event while the full one waited";
  EXPECT_EQ(got->data, 65);
  clock.WaitForTimers(1);  // the full one's delivery timer
  bus->Log(ItemStarted, 66);  // queued behind the wait
  clock.Advance(Logger::kDeliveryTimeout);
  clock.WaitForTimers(1);
  clock.Advance(Logger::kDeliveryTimeout);
  Barrier();
  auto later = other->C().TryReceive();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, 66);
  auto kept = Drain(*stalled);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back().data, 64);
  // Room again: the next event arrives numbered after the two dropped.
  bus->Log(ItemStarted, 67);
  Barrier();
  auto next = stalled->C().TryReceive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->subscription_id, 67);
  EXPECT_EQ(next->data, 67);
}

// Publishers on several tasks, subscriptions coming and going, a reader
// that lags: whether a publisher delivers itself or the dispatcher does,
// every event reaches the steady subscriber once, each publisher's in the
// order logged, numbered without gaps.
TEST_F(BusTest, ConcurrentPublishersKeepOrderAndLoseNothing) {
  constexpr int kPublishers = 4, kEach = 3000;
  auto sub = bus->Subscribe(ItemFinished);
  std::vector<std::thread> tasks;
  for (int p = 0; p < kPublishers; ++p) {
    tasks.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) bus->Log(ItemFinished, {{"p", p}, {"i", i}});
    });
  }
  // Subscriptions of another kind reshuffle the dispatcher's list meanwhile.
  tasks.emplace_back([&] {
    for (int i = 0; i < 200; ++i) bus->Unsubscribe(bus->Subscribe(ConfigSaved));
  });
  std::vector<int> next(kPublishers, 0);
  int last_global = 0;
  for (int n = 1; n <= kPublishers * kEach; ++n) {
    // A queue that is read never drops: nothing moves the manual clock.
    auto e = sub->C().ReceiveFor(std::chrono::seconds(60), base::RealClock());
    if (!e) {
      ADD_FAILURE() << "event " << n << " never arrived";
      break;
    }
    EXPECT_EQ(e->subscription_id, n);
    EXPECT_GT(e->global_id, last_global);
    last_global = e->global_id;
    const int p = e->data["p"], i = e->data["i"];
    EXPECT_EQ(i, next[p]) << "publisher " << p << " out of order";
    next[p] = i + 1;
  }
  if (HasFailure()) bus->Stop();  // lets blocked publishers go
  for (auto& t : tasks) t.join();
  EXPECT_FALSE(sub->C().TryReceive());
}

TEST_F(BusTest, GlobalIdCountsAllSubscriptionIdCountsOwn) {
  auto a = bus->Subscribe(DeviceConnected);
  auto b = bus->Subscribe(static_cast<EventType>(DeviceConnected | StateChanged));
  bus->Log(StateChanged);
  bus->Log(DeviceConnected);
  bus->Log(StateChanged);
  bus->Log(DeviceConnected);
  Barrier();
  auto ga = Drain(*a);
  auto gb = Drain(*b);
  ASSERT_EQ(ga.size(), 2u);
  ASSERT_EQ(gb.size(), 4u);
  EXPECT_EQ(ga[1].subscription_id, 2);
  EXPECT_EQ(ga[1].global_id, 4);
  EXPECT_EQ(gb[3].subscription_id, 4);
  EXPECT_EQ(gb[3].global_id, 4);
}

TEST_F(BusTest, PollTimesOutThenWorksAgain) {
  auto sub = bus->Subscribe(StateChanged);
  base::Result<Event> r = base::Fail("unset");
  std::thread poller([&] { r = sub->Poll(100ms); });
  clock.WaitForTimers(1);
  clock.Advance(99ms);
  clock.Advance(1ms);
  poller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_EQ(r.error().Text(), "timeout");

  bus->Log(StateChanged, "x");
  auto e = sub->Poll(100ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "x");
}

TEST_F(BusTest, UnsubscribeKeepsOtherCounters) {
  auto a = bus->Subscribe(StateChanged);
  auto b = bus->Subscribe(StateChanged);
  auto c = bus->Subscribe(StateChanged);
  bus->Log(StateChanged);
  Barrier();
  bus->Unsubscribe(a);
  EXPECT_TRUE(a->C().Closed());
  bus->Log(StateChanged);
  Barrier();
  auto gb = Drain(*b);
  auto gc = Drain(*c);
  ASSERT_EQ(gb.size(), 2u);
  ASSERT_EQ(gc.size(), 2u);
  EXPECT_EQ(gb[1].subscription_id, 2);
  EXPECT_EQ(gc[1].subscription_id, 2);
  EXPECT_EQ(Drain(*a).size(), 1u);
}

TEST(Bus, StopClosesSubscriptions) {
  base::ManualClock clock;
  auto bus = NewLogger(clock);
  std::thread serve([&] { bus->Serve(); });
  auto sub = bus->Subscribe(StateChanged);
  bus->Log(StateChanged, 1);
  auto first = sub->Poll(1h);
  ASSERT_TRUE(first);
  bus->Stop();
  serve.join();
  for (int i = 0; i < 2; ++i) {
    auto r = sub->Poll(1h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrClosed()));
  }
  bus->Unsubscribe(sub);  // returns at once
  auto late = bus->Subscribe(StateChanged);
  EXPECT_TRUE(late->C().Closed());
}

TEST(Bus, SubscribeDebugLineShowsMaskText) {
  // The logger keeps its handlers for the whole process: the handler owns
  // what it writes to, so later debug lines of other tests stay harmless.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto seen = std::make_shared<Seen>();
  logger::Default().SetDebug("events", true);
  logger::Default().AddHandler(logger::LevelDebug, [seen](logger::LogLevel, const std::string& s) {
    std::lock_guard lk(seen->mu);
    seen->lines.push_back(s);
  });
  base::ManualClock clock;
  auto bus = NewLogger(clock);
  std::thread serve([&] { bus->Serve(); });
  auto sub = bus->Subscribe(static_cast<EventType>(96));
  bus->Stop();
  serve.join();
  logger::Default().SetDebug("events", false);
  std::lock_guard lk(seen->mu);
  EXPECT_NE(std::find(seen->lines.begin(), seen->lines.end(), "subscribe Unknown 96"), seen->lines.end());
}

TEST(Bus, DefaultBusRuns) {
  auto sub = Default().Subscribe(ItemFinished);
  Default().Log(ItemFinished, "/a");
  auto e = sub->Poll(1h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "/a");
  Default().Unsubscribe(sub);
}

TEST(EventType, Names) {
  EXPECT_EQ(EventTypeString(StateChanged), "StateChanged");
  EXPECT_EQ(EventTypeString(ConfigSaved), "ConfigSaved");
  EXPECT_EQ(EventTypeString(static_cast<EventType>(96)), "Unknown");
  EXPECT_EQ(EventTypeString(static_cast<EventType>(0)), "Unknown");
  EXPECT_EQ(UnmarshalEventTypeJSON("\"StateChanged\"").value(), StateChanged);
  EXPECT_EQ(UnmarshalEventTypeJSON("\"ItemStarted\"").value(), EventType{});
  EXPECT_EQ(UnmarshalEventTypeJSON("\"nonsense\"").value(), EventType{});
  EXPECT_FALSE(UnmarshalEventTypeJSON("512"));
  EXPECT_FALSE(UnmarshalEventTypeJSON("\"open"));
}

TEST(EventType, EventJson) {
  setenv("TZ", "UTC", 1);
  tzset();
  Event e;
  e.subscription_id = 3;
  e.global_id = 9;
  e.time = base::TimePoint(std::chrono::seconds(1715608987) + 120ms);
  e.type = StateChanged;
  e.data = {{"deviceId", "A<B"}, {"n", 2}};
  EXPECT_EQ(e.MarshalJSON(),
            R"({"id":3,"globalID":9,"time":"2024-05-13T14:03:07.12Z","type":"StateChanged",)"
            R"("data":{"deviceId":"A\u003cB","n":2}})");
}

}  // namespace
}  // namespace quillora::events
