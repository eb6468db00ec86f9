/*
 * Runs the audit and verbose services against a real event logger and compares what they put out,
 * then checks the text of single events against a table. Both service tests wrap a logger in a
 * watchedHub, start hub and service on threads of their own through Running, and wait for the
 * subscription before they log the first event. Output arrives from those threads, so the tests
 * poll for it and guard the collected lines with a mutex. One shared context ends both threads
 * when Running stops.
 */
#include "talvorine/lib/talvorine/eventservices.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/talvorine/log.h"
#include "talvorine/lib/ur/watchedhub_test.h"

namespace talvorine::app {
namespace {

using namespace std::chrono_literals;
using events::Map;

using eventtest::watchedHub;

// A byte sink that keeps each Write call as one element. Comparing the elements with whole lines
// therefore also checks that the service hands over an event and its line feed in a single write.
class lineSink final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    std::lock_guard g(mu_);
    // The data is recorded before the failure check, so a refused write still shows in Lines().
    // That is how the test can tell that the service has tried a write that failed.
    lines_.emplace_back(d);
    if (fail_) return base::Fail("disk full");
    return d.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    // The return value is copied while the lock is held, so the caller can compare it while the
    // service goes on writing.
    return lines_;
  }
  void Fail(bool f) {
    std::lock_guard g(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool fail_ = false;
};

// Runs a service and the hub until the end of the test.
class Running {
 public:
  // svc is held by reference and must outlive this object, so the tests declare it first; the hub
  // is kept alive by the copy in the thread's lambda. The threads start in the constructor body,
  // when every member, result_ included, is already built.
  Running(svcutil::Service& svc, events::LoggerPtr hub) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    hubTask_ = std::thread([hub, ctx] { (void)hub->Serve(ctx); });
    // result_ is written here on the service thread and read only after that thread is joined, so
    // it needs no lock.
    svcTask_ = std::thread([&svc, this, ctx] { result_ = svc.Serve(ctx); });
  }
  // Cancels before it joins, because the threads run until the context ends. It may run once: a
  // second join on the same thread would throw.
  base::Status Stop() {
    cancel_();
    svcTask_.join();
    hubTask_.join();
    return result_;
  }
  ~Running() {
    // After an explicit Stop the threads are no longer joinable and nothing happens here. When a
    // failed ASSERT leaves the test early, this stops them; destroying a joinable std::thread
    // would end the whole process.
    if (svcTask_.joinable()) (void)Stop();
  }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread hubTask_, svcTask_;
  base::Status result_;
};

// Polls up to 2000 times with 5 ms between tries, so it gives up after roughly ten seconds but
// returns as soon as the condition holds.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(AuditService, OneLinePerEventInOrder) {
  // The zone is fixed because the expected lines hold a time that ends in Z, whatever zone the
  // host is set to.
  setenv("TZ", "UTC", 1);
  tzset();
  // The clock stands still at 1700000000.5 seconds after the epoch, so all events carry the same
  // time and its fraction is written as ".5".
  base::ManualClock clock(base::TimePoint(std::chrono::nanoseconds(1700000000500000000LL)));
  auto hub = std::make_shared<watchedHub>(events::NewLogger(clock));
  auto sink = std::make_shared<lineSink>();
  auditService svc(sink, hub);
  EXPECT_EQ(svc.String().rfind("auditService@0x", 0), 0u) << svc.String();
  Running run(svc, hub);
  ASSERT_TRUE(hub->subscribed.WaitFor(10s)) << "the audit service never subscribed";

  hub->Log(events::Starting, Map({{"home", std::string("/cfg")}, {"myID", std::string("ABC")}}));
  hub->Log(events::LocalIndexUpdated, Map({{"folder", std::string("a<b>&c")}, {"items", int64_t{3}}}));
  sink->Fail(true);  // this one is lost; the service goes on
  hub->Log(events::DownloadProgress, nullptr);
  // Waits until the third write has been tried before writes succeed again. The service runs on
  // its own thread, so the first two writes may meet the failure as well; the sink records them
  // either way.
  ASSERT_TRUE(WaitFor([&] { return sink->Lines().size() == 3; }));
  sink->Fail(false);
  hub->Log(events::StartupComplete, Map({{"myID", std::string("ABC")}}));
  ASSERT_TRUE(WaitFor([&] { return sink->Lines().size() == 4; })) << sink->Lines().size();
  auto st = run.Stop();
  // Serve reports the end of its context as an error, so a normal stop gives a failed status of
  // the canceled kind and not success.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));

  // The third line is expected although its write failed, since the sink records before it fails.
  // The ids run on from 3 to 4, so the failure costs no number.
  const std::vector<std::string> want = {
      "{\"id\":1,\"globalID\":1,\"time\":\"2023-11-14T22:13:20.5Z\",\"type\":\"Starting\","
      "\"data\":{\"home\":\"/cfg\",\"myID\":\"ABC\"}}\n",
      "{\"id\":2,\"globalID\":2,\"time\":\"2023-11-14T22:13:20.5Z\",\"type\":\"LocalIndexUpdated\","
      "\"data\":{\"folder\":\"a\\u003cb\\u003e\\u0026c\",\"items\":3}}\n",
      "{\"id\":3,\"globalID\":3,\"time\":\"2023-11-14T22:13:20.5Z\",\"type\":\"DownloadProgress\","
      "\"data\":null}\n",
      "{\"id\":4,\"globalID\":4,\"time\":\"2023-11-14T22:13:20.5Z\",\"type\":\"StartupComplete\","
      "\"data\":{\"myID\":\"ABC\"}}\n",
  };
  EXPECT_EQ(sink->Lines(), want);
}

TEST(VerboseService, LogsTheLinesOfItsEvents) {
  // The handler goes to the process-wide default logger and is not removed here, so what it writes
  // to is static and outlives the test.
  static std::mutex mu;
  static std::vector<std::string> seen;
  logger::Default().AddHandler(logger::LevelVerbose, [](logger::LogLevel, const std::string& m) {
    std::lock_guard g(mu);
    seen.push_back(m);
  });
  auto hub = std::make_shared<watchedHub>(events::NewLogger());
  verboseService svc(hub);
  EXPECT_EQ(svc.String().rfind("verboseService@0x", 0), 0u) << svc.String();
  Running run(svc, hub);
  ASSERT_TRUE(hub->subscribed.WaitFor(10s));
  // This event must give no line. It is logged before StartupComplete, so once the later line is
  // seen the earlier event has had its turn and its absence can be checked.
  hub->Log(events::LocalIndexUpdated, Map({{"folder", std::string("f")}}));
  hub->Log(events::StartupComplete, nullptr);
  auto has = [] {
    std::lock_guard g(mu);
    return std::find(seen.begin(), seen.end(), "Startup complete") != seen.end();
  };
  ASSERT_TRUE(WaitFor(has));
  (void)run.Stop();
  // Taken only after the wait, because has() locks the same mutex, which is not recursive.
  std::lock_guard g(mu);
  for (const auto& l : seen) EXPECT_EQ(l.find("LocalIndexUpdated"), std::string::npos) << l;
}

// Event data of any kind, as the emitters make it: a JSON object.
class jsonData final : public events::EventData {
 public:
  explicit jsonData(std::string j) : j_(std::move(j)) {}
  // Raw passes the text through unchanged, so a table row can give data of any shape, wrong ones
  // included.
  void WriteJSON(base::JsonWriter& w) const override { w.Raw(j_); }
  std::string String() const override { return j_; }

 private:
  std::string j_;
};

TEST(FormatEvent, Table) {
  struct Case {
    events::EventType type;
    std::string data;  // JSON
    std::string want;
  };
  // Rows worth knowing: a scan at 50 of 200 gives 25%, and 1048576 bytes a second is 1.0 MiB/s; a
  // total of 0 gives 0% instead of a division by zero. An item's error that is null or absent
  // reads as "Success". A summary loses its "invalid", "ignorePatterns" and "stateChanged" keys
  // and prints the others in sorted order. Quoted names are escaped, as the folder with a quote in
  // it shows.
  const std::vector<Case> cases = {
      {events::Starting, R"({"home":"/h","myID":"X"})", "Starting up (/h)"},
      {events::StartupComplete, R"({"myID":"X"})", "Startup complete"},
      {events::DeviceDiscovered, R"({"device":"D","addrs":["tcp://a","quic://b"]})",
       "Discovered device D at [tcp://a quic://b]"},
      {events::DeviceConnected, R"({"id":"D","addr":"1.2.3.4:5","type":"tcp-client"})",
       "Connected to device D at 1.2.3.4:5 (type tcp-client)"},
      {events::DeviceDisconnected, R"({"id":"D","error":"x"})", "Disconnected from device D"},
      {events::DeviceRejected, R"({"device":"D","address":"1.2.3.4:5","name":"n"})",
       "Rejected connection from device D at 1.2.3.4:5"},
      {events::DevicePaused, R"({"device":"D"})", "Device D was paused"},
      {events::DeviceResumed, R"({"device":"D"})", "Device D was resumed"},
      {events::LocalChangeDetected, R"({"folder":"f\"1","action":"modified","type":"file","path":"a/b"})",
       "Local change detected in folder \"f\\\"1\": modified file a/b"},
      {events::RemoteChangeDetected, R"({"folder":"f","action":"deleted","type":"dir","path":"d"})",
       "Remote change detected in folder \"f\": deleted dir d"},
      {events::LocalIndexUpdated, R"({"folder":"f","items":3})", ""},
      {events::DownloadProgress, R"({"f":{}})", ""},
      {events::RemoteIndexUpdated, R"({"device":"D","folder":"f","items":12})",
       "Device D sent an index update for \"f\" with 12 items"},
      {events::ItemStarted, R"({"folder":"f","item":"a b","action":"update","type":"file"})",
       "Started syncing \"f\" / \"a b\" (update file)"},
      {events::ItemFinished, R"({"folder":"f","item":"i","action":"update","type":"file","error":"no space"})",
       "Finished syncing \"f\" / \"i\" (update file): no space"},
      {events::ItemFinished, R"({"folder":"f","item":"i","action":"update","type":"file","error":null})",
       "Finished syncing \"f\" / \"i\" (update file): Success"},
      {events::ItemFinished, R"({"folder":"f","item":"i","action":"delete","type":"dir"})",
       "Finished syncing \"f\" / \"i\" (delete dir): Success"},
      {events::StateChanged, R"({"folder":"f","from":"idle","to":"scanning"})", "Folder \"f\" is now scanning"},
      {events::FolderRejected, R"({"folder":"f","device":"D"})", "Rejected unshared folder \"f\" from device D"},
      {events::ConfigSaved, R"({"version":35})", "Configuration was saved"},
      {events::FolderSummary,
       R"({"folder":"f","summary":{"state":"idle","invalid":"x","ignorePatterns":true,"stateChanged":"t","globalFiles":3}})",
       "Summary for folder \"f\" is map[globalFiles:3 state:idle]"},
      {events::FolderCompletion, R"({"folder":"f","device":"D","completion":99.5})",
       "Completion for folder \"f\" on device D is 99.5%"},
      {events::FolderScanProgress, R"({"folder":"f","current":50,"total":200,"rate":1048576})",
       "Scanning folder \"f\", 25% done (1.0 MiB/s)"},
      {events::FolderScanProgress, R"({"folder":"f","current":50,"total":0,"rate":0})",
       "Scanning folder \"f\", 0% done (0.0 MiB/s)"},
      {events::FolderPaused, R"({"id":"f","label":"Photos"})", "Folder f (Photos) was paused"},
      {events::FolderResumed, R"({"id":"f","label":"Photos"})", "Folder f (Photos) was resumed"},
      {events::ListenAddressesChanged, R"({"address":"tcp://0.0.0.0:1","lan":["tcp://a"],"wan":[]})",
       "Listen address tcp://0.0.0.0:1 resolution has changed: lan addresses: [tcp://a] wan addresses: []"},
      {events::LoginAttempt, R"({"username":"u","success":true})", "Login successful for username u."},
      {events::LoginAttempt, R"({"username":"u","success":false})", "Login failed for username u."},
      {events::Failure, R"("boom")",
       "Failure events.Event{SubscriptionID:4, GlobalID:9, Time:2023-11-14T22:13:20.5Z, Type:Failure, "
       "Data:\"boom\"}"},
      // Data of another shape than its kind's gets no line.
      {events::DeviceConnected, R"({"id":"D"})", ""},
      {events::FolderScanProgress, R"({"folder":"f","current":"x","total":2,"rate":0})", ""},
  };
  // The Failure row prints the event's time, so the zone must be fixed here too.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(events::String(c.type) + " " + c.data);
    // The two ids differ, 4 and 9, so the Failure row would show it if they were swapped.
    events::Event e{4, 9, base::TimePoint(std::chrono::nanoseconds(1700000000500000000LL)), c.type,
                    std::make_shared<jsonData>(c.data)};
    EXPECT_EQ(formatEvent(e), c.want);
  }
}

}  // namespace
}  // namespace talvorine::app
