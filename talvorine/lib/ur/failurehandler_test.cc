#include "talvorine/lib/ur/failurehandler.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/stop.h"
#include "talvorine/lib/build/build.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/ur/cpubench.h"
#include "talvorine/lib/ur/watchedhub_test.h"
#include "tests/httpstub/httpstub.h"

namespace talvorine::ur {
namespace {

using namespace std::chrono_literals;
namespace httpstub = quillora::tests::httpstub;

using eventtest::watchedHub;

class textData final : public events::EventData {
 public:
  explicit textData(std::string t) : t_(std::move(t)) {}
  void WriteJSON(base::JsonWriter& w) const override { w.String(t_); }
  std::string String() const override { return t_; }

 private:
  std::string t_;
};

class numberData final : public events::EventData {
 public:
  void WriteJSON(base::JsonWriter& w) const override { w.Int(42); }
  std::string String() const override { return "42"; }
};

// One handler on a manual clock with its hub and a stub endpoint that keeps
// every post.
class Handler : public ::testing::Test {
 protected:
  void Start(int urAccepted, std::string crURL = "") {
    auto c = config::New(protocol::DeviceID());
    c.Options.URAccepted = urAccepted;
    c.Options.CRURL = crURL.empty() ? stub.URL() : crURL;
    cfgRecord = c;
    cfg = config::Wrap("/nonexistent/config.xml", c, protocol::DeviceID(), hub);
    handler = std::make_unique<FailureHandler>(cfg, hub, clock);
    // The hub outlives the handler, as an instance's hub outlives its
    // services: a hub that stopped first would close the subscription,
    // which the handler counts as a failure of its own.
    auto [hubCtx, hubCancel] = base::WithCancel(base::Background());
    hubCancel_ = hubCancel;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    hubTask = std::thread([h = hub, hubCtx] { (void)h->Serve(hubCtx); });
    serveTask = std::thread([this, ctx] { result = handler->Serve(ctx); });
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the handler never armed its timer";
    if (urAccepted > 0) {
      ASSERT_TRUE(hub->subscribed.WaitFor(10s)) << "the handler never subscribed";
    }
  }
  void Stop() {
    if (serveTask.joinable()) {
      cancel_();
      serveTask.join();
    }
    StopHub();
  }
  void StopHub() {
    if (!hubTask.joinable()) return;
    hubCancel_();
    hubTask.join();
  }
  void TearDown() override { Stop(); }

  // Logs a failure and waits until the handler has counted it.
  void Fail(events::DataPtr data) {
    const int64_t before = handler->EventsTaken();
    hub->Log(events::Failure, std::move(data));
    for (int i = 0; i < 2000 && handler->EventsTaken() == before; i++) std::this_thread::sleep_for(5ms);
    ASSERT_GT(handler->EventsTaken(), before) << "the handler never took the event";
  }
  void Fail(const std::string& d) { Fail(std::make_shared<textData>(d)); }
  // Moves the clock by d and waits until the handler has armed its timer
  // again (after a post has finished).
  void Advance(base::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the timer was not armed again";
  }
  std::vector<nlohmann::json> Posts() {
    std::lock_guard g(mu);
    return posts;
  }

  base::ManualClock clock;
  std::mutex mu;
  std::vector<nlohmann::json> posts;  // guarded by mu
  std::vector<httpstub::Request> requests;  // guarded by mu
  httpstub::Server stub{[this](const httpstub::Request& r) {
    std::lock_guard g(mu);
    requests.push_back(r);
    posts.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return httpstub::Reply{200, {}, ""};
  }};
  std::shared_ptr<watchedHub> hub = std::make_shared<watchedHub>(events::NewLogger(clock));
  config::Configuration cfgRecord;
  config::WrapperPtr cfg;
  std::unique_ptr<FailureHandler> handler;
  base::CancelFunc cancel_, hubCancel_;
  std::thread hubTask, serveTask;
  base::Status result;
};

TEST_F(Handler, RepeatsWithinSecondsArePostedOnceWithTheirCount) {
  Start(1);
  Fail("boom");
  clock.Advance(1s);
  Fail("boom");
  clock.Advance(1s);
  Fail("boom");
  Advance(8s);  // the first tick: the latest is only 8 s old
  EXPECT_TRUE(Posts().empty());
  Advance(10s);
  auto p = Posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], nlohmann::json::parse(R"([{"Description":"boom","Count":3,"Version":)" +
                                        nlohmann::json(build::Get().long_version).dump() + "}]"));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/failure");
    EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body.back(), '\n');
  }
  Advance(30s);
  EXPECT_EQ(Posts().size(), 1u) << "reported failures are not kept";
}

TEST_F(Handler, AFailureThatKeepsRepeatingIsPostedOnceAMinute) {
  Start(2);
  // Every 5 s; the timer ticks every 10 s while nothing is posted.
  for (int i = 0; i < 14; i++) {
    Fail("again");
    Advance(5s);
  }
  auto p = Posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0][0]["Description"], "again");
  // The first, at 0 s, is more than 60 s old at the tick of 70 s: the 14
  // events of 0 s to 65 s were counted by then.
  EXPECT_EQ(p[0][0]["Count"], 14);
  for (int i = 0; i < 14; i++) {
    Fail("again");
    Advance(5s);
  }
  p = Posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1][0]["Count"], 14) << "counting restarts after each post";
}

TEST_F(Handler, DataThatIsNoTextIsCountedUnderItsOwnDescription) {
  Start(1);
  Fail(std::make_shared<numberData>());
  Advance(10s);
  Advance(10s);
  auto p = Posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0][0]["Description"], "failure event data is not a string");
}

TEST_F(Handler, WithoutAcceptanceNothingIsCollectedOrPosted) {
  Start(0);
  hub->Log(events::Failure, std::make_shared<textData>("ignored"));
  Advance(10s);
  Advance(70s);
  Stop();
  EXPECT_FALSE(hub->subscribed.Closed());
  EXPECT_EQ(handler->EventsTaken(), 0);
  EXPECT_EQ(stub.Requests(), 0);
}

TEST_F(Handler, StoppingPostsWhatIsLeftOnce) {
  Start(1);
  Fail("late");
  Fail("later");
  Stop();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::ErrCanceled()));
  auto p = Posts();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].size(), 2u);
  EXPECT_EQ(p[0][0]["Description"], "late");
  EXPECT_EQ(p[0][1]["Description"], "later");
}

// The hub ends while the handler runs: the closed source is itself a
// failure, posted like any other, and nothing more is read.
TEST_F(Handler, AClosedEventSourceIsCountedAsAFailure) {
  Start(1);
  StopHub();
  // The closing is counted at the time the handler reads it and posted at
  // the second tick after that; the clock moves on until it is.
  for (int i = 0; i < 200 && Posts().empty(); i++) {
    Advance(10s);
    if (Posts().empty()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(handler->EventsTaken(), 0) << "the closed source is not an event taken";
  auto p = Posts();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].size(), 1u);
  EXPECT_EQ(p[0][0]["Description"], "failure event channel closed");
  EXPECT_EQ(p[0][0]["Count"], 1);
}

TEST_F(Handler, AnEmptyEndpointFailsAndDropsTheReports) {
  // The logger keeps its handlers for the process: one, for every run.
  static std::mutex logMu;
  static std::vector<std::string> logged;
  static std::once_flag added;
  std::call_once(added, [] {
    logger::Default().AddHandler(logger::LevelInfo, [](logger::LogLevel, const std::string& m) {
      std::lock_guard g(logMu);
      logged.push_back(m);
    });
  });
  {
    std::lock_guard g(logMu);
    logged.clear();
  }
  Start(1, " ");  // CRURL " ": posts go to " /failure"
  Fail("x");
  Advance(10s);
  Advance(10s);
  Stop();
  EXPECT_EQ(stub.Requests(), 0);
  std::lock_guard g(logMu);
  int failed = 0;
  for (const auto& l : logged) failed += l.rfind("Failed to send failure report:", 0) == 0;
  EXPECT_EQ(failed, 1) << "one failed post, nothing left for the final one";
}

TEST_F(Handler, NewEndpointTakesEffectAndCommitsNeverHangOnAStoppedHandler) {
  httpstub::Server other([](const httpstub::Request&) { return httpstub::Reply{204, {}, ""}; });
  Start(1);
  auto to = cfgRecord.Copy();
  to.Options.CRURL = other.URL();
  EXPECT_TRUE(handler->CommitConfiguration(cfgRecord, to));
  Fail("moved");
  Advance(10s);
  Advance(10s);
  EXPECT_EQ(other.Requests(), 1);
  EXPECT_EQ(stub.Requests(), 0);
  Stop();
  // Nobody takes the options any more: the commit returns at once.
  EXPECT_TRUE(handler->CommitConfiguration(to, cfgRecord));
}

TEST(CpuBench, RoundsAndUptime) {
  EXPECT_EQ(CpuBench(base::Background(), 0, 10ms, true), 0);
  const double mibs = CpuBench(base::Background(), 1, 20ms, false);
  EXPECT_GT(mibs, 0);
  EXPECT_EQ(StartTime().time_since_epoch() % std::chrono::seconds(1), base::Duration::zero());
  EXPECT_GE(UptimeS(), 0);
}

}  // namespace
}  // namespace talvorine::ur
