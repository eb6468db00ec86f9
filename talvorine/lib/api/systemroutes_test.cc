/*
 * Tests the system, event, log, debug and upgrade routes by calling the service's handler chain
 * directly. The fixture builds a service over a live event logger and configuration; Run starts
 * Serve on its own task and takes the chain which that run handed to the host, so Run has to come
 * before the first Do. Do answers on the calling thread. A request that only the manual clock can
 * release has to go through Start, Waited or Timed, which wait for its timer before the clock
 * moves. Diag adds a home directory, usage reports, debugging and a local release feed, and its
 * subclass switches upgrades off.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/stop.h"
#include "lib/httpserver/recorder.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/api/testids_test.h"
#include "talvorine/lib/api/metrics.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/logger/recorder.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/api/profiles.h"
#include "talvorine/lib/ur/usage.h"
#include "tests/httpstub/httpstub.h"

namespace talvorine::api {
namespace {

using namespace std::chrono_literals;
using guihost::hostManager;

using testids::Dev;

// One service whose runs the test drives itself, over a served hub and
// configuration; its event waits run on a manual clock.
class Routes : public ::testing::Test {
 protected:
  // The order matters: the host manager is set before anything else, AdjustConfig runs before the
  // configuration is wrapped, and AdjustDeps runs after cfg and evLogger are filled in, so an
  // override may build on them.
  void SetUp() override {
    appext::SetMgr(host);
    auto c = config::New(Dev(1));
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:8384";
    // Devices 2 and 3 are the peers that the pause and redaction tests name; Dev(9) stays out of
    // the configuration to serve as a well-formed but unknown ID.
    for (uint8_t b : {2, 3}) {
      auto d = config::New(Dev(b)).Devices[0];
      d.DeviceID = Dev(b);
      c.Devices.push_back(d);
    }
    auto f = c.Defaults.Folder.Copy();
    // The "<" makes the reset test show both the decoding of the query and the escaping in the
    // JSON answer.
    f.ID = "a<b";
    f.Path = "/nonexistent/a";
    c.Folders.push_back(f);
    AdjustConfig(c);
    cfg = config::Wrap("/nonexistent/config.xml", c, Dev(1), ev);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The event logger and the configuration run on threads under cancel_, apart from the run's
    // own context, so they outlive each run and a test can start several runs over the same state.
    tasks.emplace_back([this, ctx] { (void)ev->Serve(ctx); });
    tasks.emplace_back([this, ctx] { (void)cfg->Serve(ctx); });
    Deps d;
    d.id = Dev(1);
    d.cfg = cfg;
    d.evLogger = ev;
    // The two recorders differ in level: a warning lands in both, while anything below a warning
    // reaches only systemLog.
    d.guiErrors = logger::NewRecorder(logger::Default(), logger::LevelWarn, 5, 0);
    d.systemLog = logger::NewRecorder(logger::Default(), logger::LevelDebug, 250, 10);
    AdjustDeps(d);
    Options o;
    o.clock = &clock;
    svc = New(d, std::move(o));
  }
  // What a fixture of its own changes before the service is made.
  virtual void AdjustConfig(config::Configuration&) {}
  // Called once the configuration, event logger and recorders are in place. A fatal assertion in
  // an override leaves only the override; SetUp goes on and still makes the service.
  virtual void AdjustDeps(Deps&) {}
  // The run ends first, while the event logger and configuration it uses are still served. Only
  // then are their threads cancelled and joined; a joinable thread left in tasks would terminate
  // the process when the vector is destroyed.
  void TearDown() override {
    EndRun();
    svc.reset();
    cancel_();
    for (auto& t : tasks) t.join();
    appext::SetMgr(nullptr);
  }
  // Starts a run; its chain is the last one handed over.
  void Run() {
    // The count is taken before Serve starts, so a handover that happens at once is still seen as
    // new.
    const size_t before = host->Handed();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    runCancel = cancel;
    // The task holds its own reference to the service. Assigning over a future from std::async
    // that has not finished would block, so an earlier run has to be ended before Run is called
    // again.
    run = std::async(std::launch::async, [s = svc, ctx = ctx] { return s->Serve(ctx); });
    // Polls in real time, 2000 times 5 ms, so about 10 s at most. The assertion then wants exactly
    // one new handover, and if it fails chain keeps its old value.
    for (int i = 0; i < 2000 && host->Handed() == before; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(host->Handed(), before + 1) << "the run handed nothing over";
    chain = host->Last().second->GetHttpHandle();
  }
  // The run's result once it ended by itself (within 10 s).
  std::optional<base::Status> Ended() {
    // On a time-out the future stays valid, so TearDown can still cancel the run and collect it.
    // On success get() leaves it invalid, which makes EndRun do nothing.
    if (run.wait_for(10s) != std::future_status::ready) return std::nullopt;
    runCancel();
    return run.get();
  }
  // Ends a run that is still going. It returns early when no run was started or Ended already took
  // the result, because get() on an invalid future is undefined.
  void EndRun() {
    if (!run.valid()) return;
    runCancel();
    (void)run.get();
  }
  // Builds a request by hand and passes it through the chain on this thread, returning the
  // recorded answer. The target splits at the first "?": "/rest/events?since=8" gives the path
  // "/rest/events" and the raw query "since=8". The path is not percent-decoded, so callers use
  // escapes only in the query.
  httpserver::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  const std::string& body = "") {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    // Without a "?" find gives npos, and substr then takes the whole target as the path.
    r.path = target.substr(0, target.find('?'));
    r.raw_path = r.path;
    if (auto q = target.find('?'); q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = "localhost";
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    // Past the CSRF guard with the configuration's key, unless the test
    // sends its own.
    if (!r.header.Has("X-API-Key")) r.header.Add("X-API-Key", cfg->GUI().APIKey);
    // The request's context is never cancelled, so a handler that waits is released only by the
    // clock or by an event.
    r.ctx = base::Background();
    r.body = httpserver::BodyFromString(body);
    httpserver::ResponseRecorder w;
    chain(w, r);
    return w;
  }
  // A request that waits: answered on a task of its own.
  std::future<httpserver::ResponseRecorder> Start(const std::string& target) {
    return std::async(std::launch::async, [this, target] { return Do("GET", target); });
  }
  // A request that finds nothing to answer yet: it waits on the clock,
  // which then moves by d.
  httpserver::ResponseRecorder Waited(const std::string& target, base::Duration d = 0s) {
    // Waiting for the timer first is what makes this dependable: if the clock moved before the
    // request had set its timer, the timer would count from the later time and might never fire.
    // Even d = 0 needs the Advance call, as a request with timeout=0 still waits on the clock.
    auto f = Start(target);
    EXPECT_TRUE(clock.WaitForTimers(1, 10s)) << target << " never waited";
    clock.Advance(d);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << target;
    return f.get();
  }
  // Parses without exceptions: a body that is no JSON gives a discarded value, which then fails
  // the caller's comparison or type check.
  static nlohmann::json J(const httpserver::ResponseRecorder& w) {
    return nlohmann::json::parse(w.Body(), nullptr, false);
  }
  // Logs n Failure events and waits until the default subscription holds
  // the last of them.
  void LogFailures(int n) {
    // The service's buffered subscription drains on a task of its own: it
    // holds the events only some time after a plain subscription has them.
    auto buffered = std::dynamic_pointer_cast<service>(svc)->getEventSub(kDefaultEventMask);
    // The highest subscription ID held so far, or 0 when the buffer is empty; IDs are numbered per
    // subscription and begin at 1.
    auto lastID = [&] {
      int64_t id = 0;
      for (const auto& e : buffered->Since(-1, {}, 0s)) id = std::max(id, e.SubscriptionID);
      return id;
    };
    // The target is relative to what is already buffered: with IDs up to 8, LogFailures(1) waits
    // for 9. It also asserts that exactly n events arrived, so another event of the default mask
    // logged meanwhile would fail it.
    const int64_t before = lastID();
    auto sub = ev->Subscribe(events::Failure);
    for (int i = 0; i < n; i++) ev->Log(events::Failure, events::Map({{"n", int64_t{i}}}));
    // Receiving all n here shows the logger has passed them on; what is left to wait for is only
    // the service's own buffering, polled below for up to 10 s.
    for (int i = 0; i < n; i++) ASSERT_TRUE(sub->Poll(10s).has_value());
    sub->Unsubscribe();
    for (int i = 0; i < 1000 && lastID() < before + n; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lastID(), before + n) << "not buffered within 10 s";
  }

  // Moves only when a test calls Advance, so waits of 30 or 60 s cost no real time.
  base::ManualClock clock;
  std::shared_ptr<hostManager> host = std::make_shared<hostManager>();
  events::LoggerPtr ev = events::NewLogger();
  config::WrapperPtr cfg;
  ServicePtr svc;
  // cancel_ stops the event logger and configuration threads; runCancel stops only the latest run.
  base::CancelFunc cancel_, runCancel;
  std::vector<std::thread> tasks;
  std::future<base::Status> run;
  // Stays set after a run ends, which lets a test send requests between two runs.
  appext::HttpHandler chain;
};

TEST_F(Routes, EventLongPollsOnTheClock) {
  Run();
  // The default subscription is made by the first request; it keeps what
  // comes after that.
  EXPECT_EQ(J(Waited("/rest/events?timeout=0")), nlohmann::json::array());
  LogFailures(8);
  auto all = J(Do("GET", "/rest/events"));
  ASSERT_EQ(all.size(), 8u) << all;
  EXPECT_EQ(all[0]["id"], 1);
  EXPECT_EQ(all[0]["type"], "Failure");
  // All eight events are newer than 0, and the limit keeps the newest of them: five out of 1 to 8
  // are 4 to 8.
  auto last5 = J(Do("GET", "/rest/events?since=0&limit=5"));
  ASSERT_EQ(last5.size(), 5u);
  EXPECT_EQ(last5[0]["id"], 4);
  EXPECT_EQ(last5[4]["id"], 8);
  // Nothing is newer than 8, so this takes the waiting path again and gives an empty array, not
  // null.
  EXPECT_EQ(J(Waited("/rest/events?since=8&timeout=0")), nlohmann::json::array()) << "0 answers at once";

  struct Case {
    const char* target;
    base::Duration wait;  // the time-out the request reads
  };
  // A negative or unreadable time-out falls back to 60 s; only the 1 is taken as given.
  for (const auto& c : {Case{"/rest/events?since=8&timeout=1", 1s}, Case{"/rest/events?since=8&timeout=-1", 60s},
                        Case{"/rest/events?since=8&timeout=x", 60s}}) {
    SCOPED_TRACE(c.target);
    auto poll = Start(c.target);
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the poll never waited";
    // Stops 1 ms short of the time-out to show the poll is still open, then moves the last
    // millisecond. For the 1 s case that is 999 ms and then 1 ms.
    clock.Advance(c.wait - 1ms);
    EXPECT_EQ(poll.wait_for(0ms), std::future_status::timeout) << "answered before its time-out";
    clock.Advance(1ms);
    ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
    auto w = poll.get();
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body(), "[]\n");
  }
  // A waiting poll ends as soon as an event comes.
  auto poll = Start("/rest/events?since=8");
  // The poll has to be waiting before the event is logged; otherwise it could find the event
  // already there and the wake-up would go untested.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  LogFailures(1);
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
  auto got = J(poll.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 9);
}

TEST_F(Routes, EventMasksShareSubscriptionsTheEmptyMaskNeverDelivers) {
  Run();
  // The disk subscription exists from this request on.
  EXPECT_EQ(Waited("/rest/events/disk?timeout=0").Body(), "[]\n");
  // Neither name is known, so the mask is 0. The subscription still exists and answers with an
  // empty array, here and again after events have been logged.
  EXPECT_EQ(Waited("/rest/events?events=Nothing,AtAll&timeout=0").Body(), "[]\n");
  ev->Log(events::LocalChangeDetected, events::Map({{"path", std::string("x")}}));
  ev->Log(events::Failure, events::Map({{"n", int64_t{1}}}));
  // The time-out of 10 leaves room for the buffered subscription to receive the event on its own
  // task. The clock does not move here, so only an event can release this request; a lost one
  // would leave Do hanging.
  auto disk = J(Do("GET", "/rest/events/disk?timeout=10"));
  ASSERT_EQ(disk.size(), 1u) << disk;
  EXPECT_EQ(disk[0]["type"], "LocalChangeDetected");
  // The same subscription under the names of its two kinds: it holds the
  // event logged before this request.
  auto named = J(Do("GET", "/rest/events?events=LocalChangeDetected,%20RemoteChangeDetected&timeout=0"));
  EXPECT_EQ(named, disk);
  EXPECT_EQ(Waited("/rest/events?events=Nothing,AtAll&timeout=0").Body(), "[]\n");

  // The empty text means the default mask, spaces around a name are dropped, names are joined by
  // "or", and letter case counts: "failure" matches nothing and gives 0.
  const std::pair<const char*, events::EventType> masks[] = {
      {"", kDefaultEventMask},
      {"Failure", events::Failure},
      {" Failure , StateChanged ", events::Failure | events::StateChanged},
      {"failure", static_cast<events::EventType>(0)},
      {"LocalChangeDetected,RemoteChangeDetected", kDiskEventMask},
  };
  for (const auto& [text, want] : masks) EXPECT_EQ(getEventMask(text), want) << "'" << text << "'";
  EXPECT_EQ(static_cast<int64_t>(kDefaultEventMask), 0x7ffff9ff);
}

TEST_F(Routes, RestartAndShutdownStopTheRunAndASecondRequestIsDropped) {
  Run();
  auto w = Do("POST", "/rest/system/restart");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"ok\": \"restarting\"}\n");
  auto st = Ended();
  ASSERT_TRUE(st.has_value()) << "the restart did not end the run";
  // Two layers: the outer optional says the run ended in time, the inner status has to hold an
  // error, since a requested exit is reported as a fatal error with an exit status.
  ASSERT_FALSE(st->has_value());
  ASSERT_TRUE(svcutil::FindFatalErr(st->error()));
  EXPECT_EQ(svcutil::FindFatalErr(st->error())->Status, svcutil::ExitStatus::Restart);
  EXPECT_EQ(st->error().Text(), "restart initiated by rest API");

  // Between runs: the shutdown waits for the next run, the restart after it
  // is dropped.
  EXPECT_EQ(Do("POST", "/rest/system/shutdown").Body(), "{\"ok\": \"shutting down\"}\n");
  EXPECT_EQ(Do("POST", "/rest/system/restart").Status(), 200);
  // Run still sees its handover, so the waiting shutdown takes effect only after the new run has
  // given its chain to the host. The exit status Success, not Restart, shows which request was
  // kept.
  Run();
  st = Ended();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  EXPECT_EQ(svcutil::FindFatalErr(st->error())->Status, svcutil::ExitStatus::Success);
  // With the shutdown used up nothing may be pending; 200 ms of real time is allowed for a
  // leftover restart to show itself.
  Run();
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "the dropped restart ended a later run";
}

TEST_F(Routes, ResetAnswersJSONAndRestartsUnlessTheFolderIsUnknown) {
  Run();
  auto bad = Do("POST", "/rest/system/reset?folder=nope");
  EXPECT_EQ(bad.Status(), 500);
  EXPECT_EQ(bad.Body(), "Invalid folder ID\n");
  auto w = Do("POST", "/rest/system/reset?folder=a%3Cb");
  EXPECT_EQ(w.Body(), "{\"ok\": \"resetting folder a\\u003cb\"}\n");
  EXPECT_EQ(J(w)["ok"], "resetting folder a<b");
  auto st = Ended();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->has_value());
  EXPECT_EQ(st->error().Text(), "restart after db reset initiated by rest API");
  EXPECT_EQ(svcutil::FindFatalErr(st->error())->Status, svcutil::ExitStatus::Restart)
      << "the refused reset asked for nothing";
  // The reset ended the first run, so the reset of the whole database needs a run of its own.
  Run();
  EXPECT_EQ(Do("POST", "/rest/system/reset").Body(), "{\"ok\": \"resetting database\"}\n");
  EXPECT_TRUE(Ended().has_value());
}

TEST_F(Routes, PauseAndResume) {
  Run();
  auto paused = [&](uint8_t b) { return cfg->Device(Dev(b)).first.Paused; };
  // Text that is no device ID gives 500, while a well-formed ID absent from the configuration
  // gives 404; neither touches a device.
  auto w = Do("POST", "/rest/system/pause?device=nonsense");
  EXPECT_EQ(w.Status(), 500);
  w = Do("POST", "/rest/system/pause?device=" + Dev(9).String());
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "not found\n");
  EXPECT_FALSE(paused(2) || paused(3)) << "a refused request changes nothing";
  EXPECT_EQ(Do("POST", "/rest/system/pause?device=" + Dev(3).String()).Status(), 200);
  EXPECT_TRUE(paused(3));
  EXPECT_FALSE(paused(2));
  // Without a device parameter the request covers the configured peers, so device 2 joins device
  // 3, which is already paused.
  EXPECT_EQ(Do("POST", "/rest/system/pause").Status(), 200);
  EXPECT_TRUE(paused(2) && paused(3));
  EXPECT_EQ(Do("POST", "/rest/system/resume").Status(), 200);
  EXPECT_FALSE(paused(2) || paused(3));
  EXPECT_EQ(Do("GET", "/rest/system/pause").Status(), 405);
}

TEST_F(Routes, ServiceRoutes) {
  Run();
  // A missing, zero or negative length gives the default of 32. A positive one is used as it is,
  // up to at least 2000, and an excessive one is refused with 400 instead of being cut down.
  for (const auto& [target, len] : std::vector<std::pair<std::string, size_t>>{
           {"/rest/svc/random/string", 32}, {"/rest/svc/random/string?length=0", 32},
           {"/rest/svc/random/string?length=-3", 32}, {"/rest/svc/random/string?length=8", 8},
           {"/rest/svc/random/string?length=2000", 2000}}) {
    auto r = J(Do("GET", target));
    ASSERT_TRUE(r.contains("random")) << target;
    const std::string text = r["random"];
    EXPECT_EQ(text.size(), len) << target;
    // The characters that are easily mistaken for one another are left out of the alphabet; what
    // remains is letters and digits only.
    EXPECT_EQ(text.find_first_of("018lBIO"), std::string::npos) << text;
    for (char c : text) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << text;
  }
  EXPECT_EQ(Do("GET", "/rest/svc/random/string?length=100000000000").Status(), 400);

  // A missing ID is not an error: the answer holds an empty id. A text that cannot be read as an
  // ID gives an error field, still in a JSON body.
  EXPECT_EQ(Do("GET", "/rest/svc/deviceid").Body(), "{\n  \"id\": \"\"\n}\n");
  EXPECT_EQ(J(Do("GET", "/rest/svc/deviceid?id=" + Dev(2).String()))["id"], Dev(2).String());
  EXPECT_TRUE(J(Do("GET", "/rest/svc/deviceid?id=nope")).contains("error"));

  // Each tag is trimmed, put in lower case and stripped of its quality value, and the header's
  // order is kept: "DE;q=0.8" becomes "de" and stays ahead of "fr". No header at all gives one
  // empty string.
  EXPECT_EQ(J(Do("GET", "/rest/svc/lang", {{"Accept-Language", "en-US, DE;q=0.8 ,fr"}})),
            nlohmann::json::parse(R"(["en-us","de","fr"])"));
  EXPECT_EQ(J(Do("GET", "/rest/svc/lang")), nlohmann::json::parse(R"([""])"));

  auto meta = Do("GET", "/meta.js");
  EXPECT_EQ(meta.Header().Get("Content-Type"), "application/javascript");
  EXPECT_EQ(meta.Body(), "var metadata = {\"deviceID\":\"" + Dev(1).String() + "\"};\n");

  auto v = J(Do("GET", "/rest/system/version"));
  EXPECT_EQ(v["version"], "v1.17.0");
  for (const char* k : {"codename", "longVersion", "os", "arch", "isBeta", "isCandidate", "isRelease", "date", "tags",
                        "stamp", "user"}) {
    EXPECT_TRUE(v.contains(k)) << k;
  }
  EXPECT_EQ(J(Do("POST", "/rest/system/ping"))["ping"], "pong");
}

TEST_F(Routes, LogRecorders) {
  Run();
  // The process ID sets the marker apart from other lines that reach the default logger.
  const std::string marker = "routes-test-warning-" + std::to_string(::getpid());
  auto has = [&](const nlohmann::json& lines) {
    for (const auto& l : lines) {
      if (l["message"] == marker) return true;
    }
    return false;
  };
  EXPECT_EQ(Do("POST", "/rest/system/error", {}, marker).Status(), 200);
  EXPECT_TRUE(has(J(Do("GET", "/rest/system/error"))["errors"]));
  // Clearing empties only the error recorder; the same line stays in the system log, as the check
  // of "messages" shows.
  EXPECT_EQ(Do("POST", "/rest/system/error/clear").Status(), 200);
  EXPECT_FALSE(has(J(Do("GET", "/rest/system/error"))["errors"])) << "cleared";
  EXPECT_TRUE(has(J(Do("GET", "/rest/system/log"))["messages"]));
  EXPECT_TRUE(has(J(Do("GET", "/rest/system/log?since=yesterday"))["messages"])) << "an unreadable time gives all";
  EXPECT_FALSE(has(J(Do("GET", "/rest/system/log?since=2999-01-01T00:00:00Z"))["messages"]));
  // Fractions of a second and a zone offset are accepted. The plus sign is sent as %2B because a
  // bare "+" in a query stands for a space.
  EXPECT_TRUE(has(J(Do("GET", "/rest/system/log?since=2000-01-01T00:00:00.5%2B02:00"))["messages"]));
  auto txt = Do("GET", "/rest/system/log.txt");
  EXPECT_EQ(txt.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(txt.Body().find(": " + marker + "\n"), std::string::npos) << txt.Body();
}

TEST_F(Routes, TimerReportBehindTheDebuggingSwitch) {
  // Switched on before the run starts, so the run sees debugging enabled from its beginning.
  ASSERT_TRUE(cfg->Modify([](config::Configuration& c) { c.GUI.Debugging = true; }).has_value());
  Run();
  (void)Do("GET", "/rest/system/ping");
  // The report is keyed by route, so the ping before it guarantees an entry. Unlike the other JSON
  // answers it sets no content type and ends without a line break.
  auto w = Do("GET", "/rest/debug/httpmetrics");
  EXPECT_EQ(w.Header().Get("Content-Type"), "");
  EXPECT_NE(w.Body().back(), '\n');
  auto j = J(w);
  ASSERT_TRUE(j.contains("/rest/system/ping")) << w.Body();
  auto t = j["/rest/system/ping"];
  EXPECT_GE(t["count"], 1);
  EXPECT_EQ(t["ratesPerS"].size(), 3u);
  EXPECT_EQ(t["percentilesMs"].size(), 3u);
  EXPECT_TRUE(t.contains("sumMs"));
}

// The directory browser in a home of the test's: "~" and the first letters
// of a name give the directories that begin with them, the same letter
// case first.
TEST_F(Routes, BrowseCompletesTypedPathsFromTheHome) {
  Run();
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvbrowse-XXXXXX").string();
  // mkdtemp writes the final name into tmpl, which is why the template is a string of its own and
  // not a temporary.
  const std::string home = ::mkdtemp(tmpl.data());
  for (const char* d : {"alpine", "Alpha", "ALPS", "albums", "beta", "alpine/inner"}) {
    std::filesystem::create_directories(home + "/" + d);
  }
  { std::ofstream(home + "/alfile") << "not a directory"; }
  // A link to a directory is offered as a directory, while the plain file "alfile" is left out
  // although its name begins with the same letters.
  std::filesystem::create_symlink(home + "/beta", home + "/alias");
  const char* old = std::getenv("HOME");
  // Copied before HOME changes, because setenv may invalidate the text that getenv pointed to;
  // afterwards old only tells whether HOME was set at all.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  auto browse = [&](const std::string& current) {
    return J(Do("GET", "/rest/system/browse?current=" + current));
  };
  using L = std::vector<std::string>;
  // Names that match in letter case come first, and each group is in byte order. For "al" that is
  // albums, alias, alpine and then ALPS, Alpha, since "L" sorts before "l". Typing "AL" swaps the
  // two groups.
  EXPECT_EQ(browse("~/al").get<L>(), (L{home + "/albums/", home + "/alias/", home + "/alpine/", home + "/ALPS/",
                                        home + "/Alpha/"}));
  EXPECT_EQ(browse("~/AL").get<L>(), (L{home + "/ALPS/", home + "/Alpha/", home + "/albums/", home + "/alias/",
                                        home + "/alpine/"}));
  EXPECT_EQ(browse(home + "/").get<L>(), (L{home + "/ALPS/", home + "/Alpha/", home + "/albums/", home + "/alias/",
                                            home + "/alpine/", home + "/beta/"}));
  // A trailing slash lists what is inside the directory instead of completing its name. A path
  // that does not exist gives an empty array, and empty input gives the root.
  EXPECT_EQ(browse("~/alpine/").get<L>(), (L{home + "/alpine/inner/"}));
  EXPECT_EQ(browse("~/nothing/here").get<L>(), L{});
  EXPECT_EQ(browse("").get<L>(), (L{"/"}));
  EXPECT_EQ(Do("GET", "/rest/system/browse?current=/x&filesystem=fake").Status(), 200);
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// QR codes read back by zbarimg, in each of the three modes; a text too long
// for any symbol is refused.
TEST_F(Routes, QRCodesDecodeBack) {
  Run();
  if (std::system("zbarimg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvqr-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  // Digits only, then capitals with digits and spaces, then free text pick the three modes; the
  // 1200 letters need a much larger symbol.
  for (const std::string& text :
       std::vector<std::string>{"0123456789012345", "HELLO WORLD 42", "hello, world! ~ {x}", std::string(1200, 'q')}) {
    SCOPED_TRACE(text.substr(0, 20));
    std::string query;
    // Every byte is sent as %XX, so spaces, braces and "%" itself cannot be misread on the way:
    // "H" goes out as %48.
    for (unsigned char c : text) query += fmt::format("%{:02X}", c);
    auto w = Do("GET", "/qr/?text=" + query);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.Header().Get("Content-Type"), "image/png");
    ASSERT_TRUE(w.Body().starts_with("\x89PNG"));
    { std::ofstream(dir + "/qr.png", std::ios::binary) << w.Body(); }
    // The stream was closed at the end of its block, so the whole image is on disk before zbarimg
    // opens it. zbarimg ends its output with a line break, hence the added one in the comparison.
    FILE* p = ::popen(("zbarimg --raw -q " + dir + "/qr.png").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(out, text + "\n");
  }
  // 3000 letters exceed the 2953 bytes that the largest symbol can hold even at the lowest error
  // correction.
  auto tooLong = Do("GET", "/qr/?text=" + std::string(3000, 'x'));
  EXPECT_EQ(tooLong.Status(), 500);
  EXPECT_EQ(tooLong.Body(), "Invalid\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(Routes, StatusAndDiscovery) {
  Run();
  auto st = J(Do("GET", "/rest/system/status"));
  ASSERT_TRUE(st.is_object()) << st;
  EXPECT_EQ(st["myID"], Dev(1).String());
  EXPECT_GE(st["tasks"].get<int64_t>(), 1);
  EXPECT_GT(st["alloc"].get<int64_t>(), 0);
  EXPECT_GT(st["sys"].get<int64_t>(), 0);
  EXPECT_EQ(st["pathSeparator"], "/");
  EXPECT_EQ(st["urVersionMax"], 3);
  EXPECT_EQ(st["cpuPercent"], 0);
  // The address in use is not the configured port 8384, and yet it does not count as overridden.
  EXPECT_EQ(st["guiAddressUsed"], "127.0.0.1:65431");
  EXPECT_EQ(st["guiAddressOverridden"], false);
  EXPECT_TRUE(st["startTime"].is_string());
  EXPECT_GE(st["uptime"].get<int64_t>(), 0);
  // The field appears only when local or global announcing is switched on; otherwise it is left
  // out and not sent as false.
  EXPECT_EQ(st.contains("discoveryEnabled"), cfg->Options().LocalAnnEnabled || cfg->Options().GlobalAnnEnabled);
  EXPECT_EQ(J(Do("GET", "/rest/system/discovery")), nlohmann::json::object());
}

TEST(IndentJSON, KeepsOrderEscapesAndEmptyContainers) {
  EXPECT_EQ(indentJSON(R"({"b":1,"a":[true,{}],"c":"x\u003c,:{}\"y","d":[]})"),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    {}\n  ],\n  \"c\": \"x\\u003c,:{}\\\"y\",\n  \"d\": []\n}");
  EXPECT_EQ(indentJSON("[]"), "[]");
}


// ---- diagnostics, reports and releases ----

TEST_F(Routes, DiagnosticsNeedTheDebuggingSwitch) {
  Run();
  // The refusal comes before any profiling starts: a CPU profile that went ahead would wait on the
  // manual clock, which this test does not move.
  for (const char* path : {"/rest/debug/support", "/rest/debug/cpuprof?duration=1", "/rest/debug/heapprof"}) {
    auto w = Do("GET", path);
    EXPECT_EQ(w.Status(), 403) << path;
    EXPECT_EQ(w.Body(), "Debugging disabled\n") << path;
  }
}


namespace httpstub = quillora::tests::httpstub;

// The log lines of the default logger from now on.
class logTap {
 public:
  // The handler is added once per process and shared, so several taps do not record a line twice.
  // Each tap only remembers how many lines there were when it was made; nothing removes lines, so
  // that index stays valid.
  logTap() {
    static std::once_flag added;
    std::call_once(added, [] {
      logger::Default().AddHandler(logger::LevelInfo, [](logger::LogLevel, const std::string& m) {
        std::lock_guard g(mu());
        lines().push_back(m);
      });
    });
    std::lock_guard g(mu());
    from_ = lines().size();
  }
  // Copies the lines under the lock, because other threads may append while the caller reads the
  // result.
  std::vector<std::string> Since() const {
    std::lock_guard g(mu());
    return {lines().begin() + static_cast<std::ptrdiff_t>(from_), lines().end()};
  }

 private:
  // The mutex and the list are function statics, shared by every tap and by the handler, and made
  // on first use.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  size_t from_ = 0;
};

// A service with a configuration folder, a usage-report service, debugging
// on and a release feed on loopback.
class Diag : public Routes {
 protected:
  // The directory has to exist before Routes::SetUp, which calls the two Adjust functions that
  // depend on this fixture's state.
  void SetUp() override {
    char tmpl[] = "/tmp/diagroutes.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    Routes::SetUp();
  }
  // The service is stopped first, so nothing of it is still using the directory when it is
  // removed.
  void TearDown() override {
    Routes::TearDown();
    std::filesystem::remove_all(home);
  }
  // The empty user, the empty password and the one empty folder password sit beside filled ones on
  // purpose: redaction has to replace the filled ones and leave the empty ones alone.
  void AdjustConfig(config::Configuration& c) override {
    c.GUI.Debugging = true;
    c.GUI.User = "";
    c.GUI.Password = "";
    c.GUI.APIKey = "secret-key";
    c.Folders[0].Devices.push_back({Dev(2), {}, "folder-pw"});
    c.Folders[0].Devices.push_back({Dev(3), {}, ""});
    c.Options.ReleasesURL = feed.URL() + "/meta.json";
    c.Options.URAccepted = 3;
    c.Options.URUniqueID = "abcdefgh";
  }
  void AdjustDeps(Deps& d) override {
    auto [loc, err] = locations::CreateLocations(home, home + "/config", home + "/data");
    ASSERT_TRUE(loc.has_value());
    d.locDirs = *loc;
    // The support bundle saves its copy in this folder.
    std::filesystem::create_directories(home + "/config");
    ur::Probes p = ur::DefaultProbes();
    // A fixed result stands in for the benchmark, so a usage report spends no time measuring the
    // machine.
    p.bench = [](const base::ContextPtr&, int, base::Duration, bool) { return 1.0; };
    // This service runs on the real clock, so advancing the manual one does not affect it. It gets
    // the same noUpgrade flag as the API service below.
    d.urService = std::make_shared<ur::Service>(cfg, nullptr, nullptr, noUpgrade, base::RealClock(), p);
    d.noUpgrade = noUpgrade;
  }
  // A request answered after the clock moved by d (the profiles wait on it).
  httpserver::ResponseRecorder Timed(const std::string& target, base::Duration d) {
    auto f = Start(target);
    EXPECT_TRUE(clock.WaitForTimers(1, 20s)) << target << " never waited";
    clock.Advance(d);
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << target;
    return f.get();
  }
  // Lists the member names in archive order, one per line, with the line ends cut off; the bundle
  // test relies on that order.
  std::vector<std::string> ZipNames(const std::string& path) {
    std::vector<std::string> out;
    FILE* p = ::popen(("unzip -Z1 " + path).c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      std::string l(buf);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(l);
    }
    EXPECT_EQ(::pclose(p), 0) << "unzip cannot read " << path;
    return out;
  }
  // Gives a member's raw content. A name the archive does not hold gives empty text, which fails
  // the checks made on it later.
  std::string ZipMember(const std::string& path, const std::string& name) {
    std::string out;
    FILE* p = ::popen(("unzip -p " + path + " " + name).c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  std::string home;
  bool noUpgrade = false;
  std::atomic<int> feedHits{0};
  std::string feedBody = R"([{"tag_name":"v1.17.0","assets":[{"name":"talvorine-macos-arm64-v1.17.0.tar.gz","url":"x"}]}])";
  // Declared after feedHits and feedBody because its handler uses both: it is made last and
  // destroyed first. The body is read on each request, so a test can change the feed between two
  // requests.
  httpstub::Server feed{[this](const httpstub::Request&) {
    feedHits++;
    return httpstub::Reply{200, {}, feedBody};
  }};
};

TEST_F(Diag, DebugSwitchesLogOnlyChanges) {
  Run();
  // Puts the switch in a known state. The cases below build on one another, each starting from
  // what the one before left.
  logger::Default().SetDebug("h94probe", false);
  logTap tap;
  struct tc {
    std::string query;
    std::vector<std::string> logged;
    bool on;
  };
  for (const auto& c : std::vector<tc>{
           {"enable=h94probe", {"Enabled debug data for \"h94probe\""}, true},
           {"enable=h94probe,,", {}, true},
           {"disable=h94probe", {"Disabled debug data for \"h94probe\""}, false},
           {"disable=h94probe", {}, false},
           {"enable=h94probe&disable=h94probe",
            {"Enabled debug data for \"h94probe\"", "Disabled debug data for \"h94probe\""}, false},
       }) {
    logTap t;
    auto w = Do("POST", "/rest/system/debug?" + c.query);
    EXPECT_EQ(w.Status(), 200) << c.query;
    EXPECT_EQ(w.Body(), "") << c.query;
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=utf-8");
    std::vector<std::string> got;
    // Other log lines may come in during the request, so only those about the switches are
    // compared.
    for (const auto& l : t.Since()) {
      if (l.find("debug data for") != std::string::npos) got.push_back(l);
    }
    EXPECT_EQ(got, c.logged) << c.query;
    EXPECT_EQ(logger::Default().ShouldDebug("h94probe"), c.on) << c.query;
  }
  auto j = J(Do("GET", "/rest/system/debug"));
  EXPECT_EQ(j["facilities"]["api"], "REST API");
  EXPECT_TRUE(j["enabled"].is_array());
}

TEST_F(Diag, CPUProfileWaitsOnTheClockAndOneRunsAtATime) {
  Run();
  auto first = Start("/rest/debug/cpuprof?duration=soon");
  ASSERT_TRUE(clock.WaitForTimers(1, 20s)) << "the profile never waited";
  // A second profile meanwhile: headers and no body, at once.
  auto second = Do("GET", "/rest/debug/cpuprof?duration=1");
  EXPECT_EQ(second.Status(), 200);
  EXPECT_EQ(second.Body(), "");
  // "soon" falls back to 30 s: after 29 s the profile is still running, and one more second ends
  // it.
  clock.Advance(29s);
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "a word is no number: 30 s";
  clock.Advance(1s);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto w = first.get();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/octet-stream");
  const std::string disp = w.Header().Get("Content-Disposition");
  EXPECT_TRUE(disp.starts_with("attachment; filename=talvorine-cpu-darwin-arm64-v1.17.0-")) << disp;
  EXPECT_TRUE(disp.ends_with(".pprof")) << disp;
  EXPECT_FALSE(w.Body().empty()) << "a profile, even without samples, has its header";
  // A duration of 0 answers at once with an empty body. Do would hang if the handler waited, since
  // nothing moves the clock here.
  auto zero = Do("GET", "/rest/debug/cpuprof?duration=0");
  EXPECT_EQ(zero.Body(), "");
  auto heap = Do("GET", "/rest/debug/heapprof");
  EXPECT_EQ(heap.Status(), 200);
  EXPECT_TRUE(heap.Header().Get("Content-Disposition").find("talvorine-heap-darwin-arm64-") != std::string::npos);
}

TEST(Profile, OneSecondOfWorkReadsInPprof) {
  if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) GTEST_SKIP() << "google-pprof is not installed";
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    // volatile keeps the compiler from dropping the loop, so the profiler has a busy thread to
    // sample for the whole second.
    volatile uint64_t x = 0;
    while (!stop) x = x * 31 + 7;
  });
  auto prof = CPUProfile(base::RealClock(), base::Background(), 1s);
  // The thread is stopped and joined before the first assertion, because leaving the test with it
  // still joinable would terminate the process.
  stop = true;
  spin.join();
  ASSERT_TRUE(prof.has_value());
  char path[] = "/tmp/cpuprof.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, prof->data(), prof->size()), static_cast<ssize_t>(prof->size()));
  ::close(fd);
  // readlink adds no terminating zero; the zeroed buffer and the one byte held back supply it.
  // google-pprof gets this path as the binary the profile belongs to.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const int rc = std::system(fmt::format("google-pprof --text {} {} >/dev/null 2>&1", exe, path).c_str());
  ::unlink(path);
  EXPECT_EQ(rc, 0) << "google-pprof cannot read the profile";
}

TEST_F(Diag, SupportBundleHoldsItsEntriesInOrderRedactedAndKept0600) {
  Run();
  // The bundle takes a CPU profile that waits on the clock; moving it by 4 s lets the profile
  // finish.
  auto w = Timed("/rest/debug/support", 4s);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/zip");
  const std::string disp = w.Header().Get("Content-Disposition");
  const std::string prefix = "attachment; filename=support-bundle-" + protocol::ShortIDString(Dev(1).Short()) + "-";
  ASSERT_TRUE(disp.starts_with(prefix)) << disp;
  const std::string name = disp.substr(std::string("attachment; filename=").size());
  // support-bundle-<id>-YYYY-MM-DDTHHMMSS.zip
  const std::string stamp = name.substr(prefix.size() - std::string("attachment; filename=").size());
  ASSERT_EQ(stamp.size(), std::string("2024-01-31T235959.zip").size()) << name;
  EXPECT_EQ(stamp[10], 'T');

  const std::string saved = home + "/config/" + name;
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0) << "no copy in the configuration folder";
  // Only the owner may read the saved copy, and its bytes have to equal those sent to the client.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(saved, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), w.Body());

  auto names = ZipNames(saved);
  ASSERT_GE(names.size(), 6u);
  // With no error recorded there is no error entry, and the heap and CPU profiles follow these
  // four directly.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"config.json.txt", "log-inmemory.txt", "version-platform.json.txt",
                                      "usage-reporting.json.txt"}));
  EXPECT_TRUE(names[4].starts_with("talvorine-heap-")) << names[4];
  EXPECT_TRUE(names[5].starts_with("talvorine-cpu-")) << names[5];

  auto conf = nlohmann::json::parse(ZipMember(saved, "config.json.txt"), nullptr, false);
  ASSERT_TRUE(conf.is_object());
  EXPECT_EQ(conf["gui"]["apiKey"], "REDACTED");
  // value() accepts both an empty field and one left out of the JSON.
  EXPECT_EQ(conf["gui"].value("user", ""), "");
  EXPECT_EQ(conf["gui"].value("password", ""), "");
  const std::string confText = conf.dump();
  EXPECT_NE(confText.find("REDACTED"), std::string::npos);
  EXPECT_EQ(confText.find("folder-pw"), std::string::npos);
  EXPECT_EQ(confText.find("secret-key"), std::string::npos);
  auto ver = nlohmann::json::parse(ZipMember(saved, "version-platform.json.txt"), nullptr, false);
  EXPECT_EQ(ver["os"], "darwin");
  EXPECT_EQ(ver["codename"], "Quiet Heron");
  auto rep = nlohmann::json::parse(ZipMember(saved, "usage-reporting.json.txt"), nullptr, false);
  EXPECT_EQ(rep["urVersion"], 3);

  // After an error the bundle holds it too, after the in-memory log.
  Log().Warnln("h94 bundle probe failure");
  auto again = Timed("/rest/debug/support", 4s);
  ASSERT_EQ(again.Status(), 200);
  const std::string name2 = again.Header().Get("Content-Disposition").substr(std::string("attachment; filename=").size());
  auto names2 = ZipNames(home + "/config/" + name2);
  ASSERT_GE(names2.size(), 3u);
  EXPECT_EQ(names2[2], "errors.json.txt");
  EXPECT_NE(ZipMember(home + "/config/" + name2, "errors.json.txt").find("h94 bundle probe failure"),
            std::string::npos);
}

TEST_F(Diag, RedactionKeepsEmptyFieldsEmpty) {
  Run();
  auto c = getRedactedConfig(cfg);
  EXPECT_EQ(c.GUI.APIKey, "REDACTED");
  EXPECT_EQ(c.GUI.User, "");
  EXPECT_EQ(c.GUI.Password, "");
  // Keyed by device ID, so the check does not depend on the order of devices in the folder.
  std::map<std::string, std::string> pws;
  for (const auto& d : c.Folders[0].Devices) pws[d.DeviceID.String()] = d.EncryptionPassword;
  EXPECT_EQ(pws[Dev(2).String()], "REDACTED");
  EXPECT_EQ(pws[Dev(3).String()], "");
  EXPECT_EQ(cfg->GUI().APIKey, "secret-key") << "the live configuration is untouched";
}

TEST_F(Diag, ReportPreviewAndUptimeComeFromTheUsageService) {
  Run();
  // Version 1 gives the older shape without urVersion, and an unused folderUses is an empty object
  // rather than null.
  auto v1 = J(Do("GET", "/rest/svc/report?version=1"));
  ASSERT_TRUE(v1.is_object()) << v1;
  EXPECT_EQ(v1["uniqueID"], "abcdefgh");
  EXPECT_FALSE(v1.contains("urVersion"));
  EXPECT_EQ(v1["folderUses"], nlohmann::json::object());
  // A missing, unreadable, negative or zero version falls back to 3.
  for (const char* q : {"", "?version=x", "?version=-1", "?version=0"}) {
    auto v = J(Do("GET", std::string("/rest/svc/report") + q));
    EXPECT_EQ(v["urVersion"], 3) << q;
  }
  auto st = J(Do("GET", "/rest/system/status"));
  EXPECT_GE(st["uptime"].get<int64_t>(), 0);
}

TEST_F(Diag, UpgradeRoutesWithTheRunningVersionAsNewest) {
  Run();
  auto g = J(Do("GET", "/rest/system/upgrade"));
  EXPECT_EQ(g["running"], "v1.17.0");
  EXPECT_EQ(g["latest"], "v1.17.0");
  EXPECT_EQ(g["newer"], false);
  EXPECT_EQ(g["majorNewer"], false);
  // Nothing newer is on offer, so the request succeeds with an empty body and the run goes on.
  auto p = Do("POST", "/rest/system/upgrade");
  EXPECT_EQ(p.Status(), 200);
  EXPECT_EQ(p.Body(), "");
  // One fetch for the GET and one for the POST: each request asks the feed anew, which is why the
  // changed feedBody takes effect on the next one.
  EXPECT_EQ(feedHits.load(), 2);
  feedBody = "[]";
  auto none = Do("POST", "/rest/system/upgrade");
  EXPECT_EQ(none.Status(), 500);
  EXPECT_EQ(none.Body(), "no version to select\n");
}

// Sets the flag before Diag::SetUp, because AdjustDeps copies it into the usage service and the
// dependencies during that call; setting it later would change nothing.
class DiagNoUpgrade : public Diag {
 protected:
  void SetUp() override {
    noUpgrade = true;
    Diag::SetUp();
  }
};

TEST_F(DiagNoUpgrade, UpgradesOffAnswer503BeforeAnyRequest) {
  Run();
  for (const char* m : {"GET", "POST"}) {
    auto w = Do(m, "/rest/system/upgrade");
    EXPECT_EQ(w.Status(), 503) << m;
    EXPECT_EQ(w.Body(), "upgrade unsupported\n") << m;
  }
  // Both methods are refused before the feed is contacted, so the hit count has to stay at zero.
  EXPECT_EQ(feedHits.load(), 0) << "nothing may reach the feed";
}

}  // namespace
}  // namespace talvorine::api
