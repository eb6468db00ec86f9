#include "cmd/morvidmac/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/stop.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::cmd::morvidmac {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s of real time for pred.
template <typename Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A bus served on a task of its own.
struct Bus {
  std::unique_ptr<events::Logger> bus = events::NewLogger();
  std::thread task{[this] { bus->Serve(); }};
  ~Bus() {
    bus->Stop();
    task.join();
  }
};

struct Seen {
  std::mutex mu;
  std::vector<std::string> items;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    items.push_back(std::move(s));
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return items.size();
  }
  std::vector<std::string> Items() {
    std::lock_guard lk(mu);
    return items;
  }
};

TEST(Monitor, TicksOnTheClockAndTakesEventsUntilAsked) {
  Bus b;
  base::ManualClock clock;
  std::atomic<int> ticks{0};
  Seen seen;
  std::atomic<int> ends{0};
  std::atomic<Monitor::End> ended{Monitor::End::kRunning};
  MonitorOptions o;
  o.bus = b.bus.get();
  o.mask = events::StateChanged;
  o.die = std::make_shared<base::StopSignal>();
  o.clock = &clock;
  o.tick = [&] { ++ticks; };
  o.on_event = [&](const events::Event& ev) {
    std::string item = ev.data.value("item", "");
    seen.Add(item);
    return item != "userlogout";
  };
  Monitor m(o);
  m.OnEnd([&](Monitor::End e) {
    ended = e;
    ++ends;
  });
  m.Start();

  // Once at start, then once per period of the clock, not before.
  ASSERT_TRUE(Eventually([&] { return ticks.load() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), 1);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return ticks.load() == 2; }));

  // A poke runs the jobs at once.
  m.Poke();
  ASSERT_TRUE(Eventually([&] { return ticks.load() == 3; }));

  // Events of the mask reach the handler in order; others do not.
  b.bus->Log(events::DeviceDiscovered, {{"item", "other"}});
  b.bus->Log(events::StateChanged, {{"item", "usermessage"}});
  b.bus->Log(events::StateChanged, {{"item", "userlogout"}});
  ASSERT_TRUE(Eventually([&] { return ends.load() == 1; }));
  EXPECT_EQ(ended.load(), Monitor::End::kAsked);
  EXPECT_EQ(seen.Items(), (std::vector<std::string>{"usermessage", "userlogout"}));
  // Nothing more once it ended.
  b.bus->Log(events::StateChanged, {{"item", "late"}});
  EXPECT_EQ(m.Stop(), Monitor::End::kAsked);
  EXPECT_EQ(seen.Count(), 2u);
}

TEST(Monitor, EndsWhenTheCoreDiesOrWhenStopped) {
  Bus b;
  base::ManualClock clock;
  {
    auto die = std::make_shared<base::StopSignal>();
    std::atomic<int> ends{0};
    std::atomic<Monitor::End> ended{Monitor::End::kRunning};
    Monitor m({.bus = b.bus.get(), .die = die, .clock = &clock});
    m.OnEnd([&](Monitor::End e) {
      ended = e;
      ++ends;
    });
    m.Start();
    die->Close();
    ASSERT_TRUE(Eventually([&] { return ends.load() == 1; }));
    EXPECT_EQ(ended.load(), Monitor::End::kCoreDied);
  }
  {
    // Stopping is not an end of its own: OnEnd is not called.
    std::atomic<int> ends{0};
    Monitor m({.bus = b.bus.get(), .die = std::make_shared<base::StopSignal>(), .clock = &clock});
    m.OnEnd([&](Monitor::End) { ++ends; });
    m.Start();
    EXPECT_EQ(m.Stop(), Monitor::End::kStopped);
    EXPECT_EQ(m.Stop(), Monitor::End::kStopped);
    EXPECT_EQ(ends.load(), 0);
  }
}

// A control session that only lives and dies.
class Peer final : public app::api::ServerPeer {
 public:
  base::Result<base::ConnPtr> Accept() override { return base::Fail("closed"); }
  base::Addr Addr() override { return {}; }
  base::Status Close() override {
    die_->Close();
    return {};
  }
  int64_t DeviceBussinessId() override { return 0; }
  utils::Signal DieChannel() override { return die_; }
  base::Result<sdkbase::message::DeviceUser> GetDeviceUser(std::string_view) override { return base::Fail("none"); }
  std::optional<app::api::DeviceRepoMap> GetDeviceUserRepos() override { return std::nullopt; }
  std::vector<sdkbase::message::DeviceUser> GetDeviceUsers() override { return {}; }
  uint32_t ID() override { return 1; }
  bool IsClosed() override { return die_->Closed(); }
  std::string ServerKey() override { return {}; }
  void UpdateUserDevices(app::api::AppKeyCache&, const app::api::DeviceUserMap&) override {}
  void UpdateUserRepos(const app::api::DeviceRepoMap&) override {}

 private:
  utils::Signal die_ = std::make_shared<base::StopSignal>();
};

TEST(SessionWatch, AsksAgainWhenTheSessionDiesAndResetsTheNetworkOnTheNextOne) {
  base::ManualClock clock;
  std::shared_ptr<Peer> live;  // what GetServerPeer(0) answers
  int asked = 0;
  std::vector<base::TimePoint> resets;
  std::atomic<int> died{0};
  SessionWatch w(
      [&]() -> base::Result<app::api::ServerPeerPtr> {
        ++asked;
        if (!live) return base::Fail("not ready");
        return app::api::ServerPeerPtr(live);
      },
      [&](base::TimePoint t) { resets.push_back(t); }, [&] { ++died; }, clock);

  // None yet: asked at every check.
  w.Check();
  w.Check();
  EXPECT_EQ(asked, 2);
  // The first session: no reset; while it lives it is not asked for.
  live = std::make_shared<Peer>();
  w.Check();
  w.Check();
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(resets.empty());
  // It dies: the owner is told, the next check asks again.
  auto first = live;
  live.reset();
  (void)first->Close();
  EXPECT_EQ(died.load(), 1);
  w.Check();
  EXPECT_EQ(asked, 4);
  EXPECT_TRUE(resets.empty());
  // A new one after a death resets the links made before it.
  clock.Advance(5s);
  live = std::make_shared<Peer>();
  w.Check();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], clock.Now());
  // Forgotten: its death is no longer told.
  w.Forget();
  (void)live->Close();
  EXPECT_EQ(died.load(), 1);
}

TEST(DeviceChanged, Kinds) {
  struct Case {
    nlohmann::json data;
    int kind;
  } cases[] = {
      {{{"item", "C1"}, {"deviceType", "DeviceTypeUser"}}, 1},
      {{{"item", "S1"}, {"deviceType", "DeviceTypeShare"}}, 0},
      {{{"item", "V1"}, {"deviceType", "DeviceTypeVirtual"}}, 0},
      {{{"item", "ME"}, {"deviceType", "DeviceTypeUser"}}, -1},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    events::Event ev;
    ev.type = events::DeviceDiscovered;
    ev.data = c.data;
    EXPECT_EQ(DeviceChangedKind(ev, "ME"), c.kind) << c.data.dump();
  }
}

}  // namespace
}  // namespace quillora::cmd::morvidmac
