// The hub's numbering, delivery time-out and order, polling, buffered
// subscriptions and the type names, on the manual clock.
#include "talvorine/lib/events/events.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace talvorine::events {
namespace {

using namespace std::chrono_literals;

// Collects the debug lines. The hub writes from its serving thread while the test reads, hence the
// lock and the copy returned by Text.
class Capture final : public logger::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text += b;
    return b.size();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Spins until pred holds; the hub works on its own task.
template <typename Pred>
void Until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Runs Serve on a real thread with a manual clock: delivery time-outs and polls expire when a test
// advances the clock, not by themselves.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = logger::NewLogger(&out, "events", clock);
    hub = NewLogger(clock, l->NewFacility("events", "Event generation and logging"));
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // Started last, because the thread reads hub and ctx at once.
    serving = std::thread([this] { (void)hub->Serve(ctx); });
  }
  void TearDown() override { Stop(); }
  // May run twice: a test can stop the hub early and TearDown calls it again, so the join depends
  // on joinable.
  void Stop() {
    cancel();
    if (serving.joinable()) serving.join();
  }

  Capture out;
  base::ManualClock clock;
  LoggerPtr hub;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::thread serving;
};

TEST(EventType, Names) {
  EXPECT_EQ(String(Starting), "Starting");
  EXPECT_EQ(String(Failure), "Failure");
  // 3 has two bits set, so it names no single type.
  EXPECT_EQ(String(static_cast<EventType>(3)), "Unknown");
  EXPECT_EQ(String(static_cast<EventType>(0)), "Unknown");
  // One bit past Failure, the highest named type.
  EXPECT_EQ(String(static_cast<EventType>(1LL << 31)), "Unknown");
  // 1 << 14; the next line shows that the match is case-sensitive.
  EXPECT_EQ(UnmarshalEventType("ItemFinished"), 16384);
  EXPECT_EQ(UnmarshalEventType("itemfinished"), 0);
  EXPECT_EQ(UnmarshalEventType("ConfigSaved"), 262144);
  EXPECT_EQ(*UnmarshalJSON("\"FolderSummary\""), FolderSummary);
  // An unknown name is not an error, unlike the number below.
  EXPECT_EQ(*UnmarshalJSON("\"nope\""), 0);
  EXPECT_FALSE(UnmarshalJSON("12").has_value());
  EXPECT_EQ(AllEvents, 2147483647);
}

TEST_F(HubTest, NumbersPerSubscriptionAndHubWide) {
  auto all = hub->Subscribe(AllEvents);
  auto finished = hub->Subscribe(ItemFinished);
  hub->Log(Starting);
  hub->Log(DevicePaused);
  hub->Log(ItemFinished, Map({{"item", std::string("a")}}));
  auto e1 = *all->C().Receive();
  auto e2 = *all->C().Receive();
  auto e3 = *all->C().Receive();
  EXPECT_EQ(std::make_pair(e1.SubscriptionID, e1.GlobalID), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(std::make_pair(e3.SubscriptionID, e3.GlobalID), std::make_pair(int64_t{3}, int64_t{3}));
  EXPECT_EQ(e2.Type, DevicePaused);
  auto f = *finished->C().Receive();
  EXPECT_EQ(f.SubscriptionID, 1);
  // The third event logged is the first one this mask lets through, so its two numbers differ.
  EXPECT_EQ(f.GlobalID, 3);
  EXPECT_EQ(f.Time, clock.Now());

  // An event nobody subscribed to still takes a hub-wide number.
  all->Unsubscribe();
  hub->Log(Starting);
  hub->Log(ItemFinished);
  // Starting took 4 with no subscriber left for it, so this event is 5.
  EXPECT_EQ(finished->C().Receive()->GlobalID, 5);
  // The queue is closed, so Poll answers without the clock moving.
  EXPECT_EQ(all->Poll(1s).error(), ErrSubscriptionClosed());
}

TEST_F(HubTest, FullSubscriberLosesEventAfter15ms) {
  auto s = hub->Subscribe(ItemStarted);
  for (int i = 0; i < 64; i++) hub->Log(ItemStarted);
  // Waits until the hub has moved all 64 over, so that the next event is sure to meet a full
  // queue.
  Until([&] { return s->C().Size() == 64; });
  hub->Log(ItemStarted);  // 65: the queue is full
  Until([&] { return out.Text().find("log 65 ") != std::string::npos; });
  // Advancing before the hub has set its timer would start the 15 ms later and make the steps
  // below miss the limit.
  clock.WaitForTimers(1);  // the hub waits for room
  clock.Advance(14ms);
  EXPECT_EQ(clock.Pending(), 1u);  // still waiting
  clock.Advance(1ms);
  // Outside the mask, so it takes no number of this subscription and cannot block on the full
  // queue.
  hub->Log(Starting);  // once the hub logs this, it has given up on 65
  Until([&] { return out.Text().find("log 66 ") != std::string::npos; });
  for (int i = 1; i <= 64; i++) EXPECT_EQ(s->C().Receive()->SubscriptionID, i);
  hub->Log(ItemStarted);
  // By the hub's count this is event 67: 65 was dropped and 66 was Starting, which did not count
  // here.
  EXPECT_EQ(s->C().Receive()->SubscriptionID, 66);  // 65 was dropped
}

TEST_F(HubTest, UnsubscribeMovesLastIntoPlace) {
  auto s1 = hub->Subscribe(ItemStarted);
  auto s2 = hub->Subscribe(ItemStarted);
  auto s3 = hub->Subscribe(ItemStarted);
  for (int i = 0; i < 64; i++) hub->Log(ItemStarted);
  // Emptying s2 leaves s1 and s3 full, so the position of s3 decides when s2 gets the next event.
  for (int i = 0; i < 64; i++) (void)s2->C().Receive();
  Until([&] { return s3->C().Size() == 64 && s1->C().Size() == 64; });
  // The hub's order goes from s1, s2, s3 to s3, s2.
  s1->Unsubscribe();
  hub->Log(ItemStarted);
  Until([&] { return out.Text().find("log 65 ") != std::string::npos; });
  clock.WaitForTimers(1);  // blocked on s3, which now comes before s2
  // Had the order been kept, s2 would already hold event 65 here.
  EXPECT_EQ(s2->C().Size(), 0u);
  clock.Advance(15ms);
  EXPECT_EQ(s2->C().Receive()->SubscriptionID, 65);
  s1->Unsubscribe();  // a second time changes nothing
  // s3 is still full and would hold up the next event for another 15 ms that the clock never
  // passes.
  s3->Unsubscribe();
  hub->Log(ItemStarted);
  EXPECT_EQ(s2->C().Receive()->SubscriptionID, 66);
}

TEST_F(HubTest, PollTimesOutThenDrainsAfterStop) {
  auto s = hub->Subscribe(AllEvents);
  auto polled = std::async(std::launch::async, [&] { return s->Poll(10ms); });
  // The poll must have set its timer before the clock moves.
  clock.WaitForTimers(1);
  clock.Advance(10ms);
  auto r = polled.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrPollTimeout());

  hub->Log(Starting);
  Until([&] { return s->C().Size() == 1; });
  // Stops with one event still queued; closing keeps it for the next Poll.
  Stop();
  EXPECT_EQ(s->Poll(1h)->Type, Starting);
  EXPECT_EQ(s->Poll(1h).error(), ErrSubscriptionClosed());
  s->Unsubscribe();  // returns at once after the hub stopped
  // Goes through the branch for a stopped hub, which answers without the serving task.
  auto late = hub->Subscribe(AllEvents);
  EXPECT_EQ(late->Poll(1h).error(), ErrSubscriptionClosed());
}

TEST_F(HubTest, BufferedSinceKeepsLastNOldestFirst) {
  BufferedSubscription b(hub->Subscribe(AllEvents), 4, clock);
  for (int i = 0; i < 6; i++) hub->Log(StateChanged);
  std::vector<Event> got;
  // An event numbered above 5 in the buffer means the sixth has arrived, so the ring has wrapped.
  Until([&] {
    got = b.Since(5, {}, 0s);
    return !got.empty();
  });
  got = b.Since(0, {}, 1s);
  ASSERT_EQ(got.size(), 4u);
  // Events 1 and 2 were overwritten, so i + 3 runs from 3 to 6.
  for (int i = 0; i < 4; i++) EXPECT_EQ(got[i].SubscriptionID, i + 3);

  // Nothing newer than 6: wait until one comes.
  Until([&] { return clock.Pending() == 0; });
  // Waits on another thread, so that this one can log the event that wakes it.
  auto later = std::async(std::launch::async, [&] { return b.Since(6, {}, 1s); });
  clock.WaitForTimers(1);
  hub->Log(StateChanged);
  auto r = later.get();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].SubscriptionID, 7);

  // ... or until the time-out passes, giving the list back unchanged.
  std::vector<Event> seed(1);
  // With no timer left over, WaitForTimers(1) can be met by the new wait alone.
  Until([&] { return clock.Pending() == 0; });
  auto none = std::async(std::launch::async, [&] { return b.Since(7, seed, 1s); });
  clock.WaitForTimers(1);
  clock.Advance(1s);
  // The one element is the seed itself; nothing was added.
  EXPECT_EQ(none.get().size(), 1u);
}

TEST_F(HubTest, DebugLineShowsDataButNotSavedConfiguration) {
  struct Secret final : EventData {
    void WriteJSON(base::JsonWriter& w) const override { w.String("x"); }
    // Text that would show up in the log if the hub printed the data of ConfigSaved.
    std::string String() const override { return "{apikey:secret-api-key}"; }
  };
  auto s = hub->Subscribe(AllEvents);
  hub->Log(ConfigSaved, std::make_shared<Secret>());
  hub->Log(StateChanged, Map({{"folder", std::string("abc")}, {"from", std::string("idle")}}));
  (void)s->C().Receive();
  (void)s->C().Receive();
  // Each event's debug line is written before it is sent, so having received both means both lines
  // are there.
  std::string text = out.Text();
  EXPECT_EQ(text.find("secret-api-key"), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG: log 1 ConfigSaved\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DEBUG: log 2 StateChanged map[folder:abc from:idle]\n"), std::string::npos) << text;
}

TEST(Event, JSON) {
  // Makes the local offset zero, which the expected text shows as "Z".
  setenv("TZ", "UTC", 1);
  tzset();
  // 1700000000.5 seconds after the epoch, so the time ends in a half second.
  Event e{2, 7, base::TimePoint(std::chrono::nanoseconds(1700000000500000000LL)), ItemFinished,
          Map({{"error", std::string("a<b")}, {"size", int64_t{3}}})};
  // The "<" in the data is expected as an escape, and the keys in ascending order.
  EXPECT_EQ(e.MarshalJSON(),
            "{\"id\":2,\"globalID\":7,\"time\":\"2023-11-14T22:13:20.5Z\",\"type\":\"ItemFinished\","
            "\"data\":{\"error\":\"a\\u003cb\",\"size\":3}}");
  // Without data the field is still written, as null.
  Event empty;
  EXPECT_NE(empty.MarshalJSON().find("\"data\":null"), std::string::npos);
}

}  // namespace
}  // namespace talvorine::events
