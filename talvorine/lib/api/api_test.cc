/*
 * Runs the service under a supervisor against a host object that records each handler it is given,
 * then sends hand-built requests straight into the newest recorded handler instead of through a
 * socket. The fixture serves the event logger, the configuration and the supervisor on three
 * threads that end through one shared context. A GUI change other than the debugging switch brings
 * a new record, so tests wait for it before they send the next request. Two fixture tests leave
 * the service unserved, and the last three check address matching, JSON replies and timer figures
 * on their own.
 */
#include "talvorine/lib/api/api.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/stop.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/router.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/api/metrics.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/svcutil/supervisor.h"

namespace talvorine::api {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

using guihost::hostManager;

// Gives up after 2000 sleeps of 5 ms, at least 10 s in all. It returns false instead of failing
// the test, so callers have to assert the result.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The host object and the event logger last for the whole test, while Start replaces the
// configuration, the service and the supervisor. A test may therefore go through several Start and
// Stop rounds, and the host's count of records carries on across them.
class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template needs a writable string of its
    // own.
    std::string tmpl = (fsys::temp_directory_path() / "tvapi-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    appext::SetMgr(host);
  }
  void TearDown() override {
    // The threads use the configuration, the supervisor and the directory, so they must be joined
    // before anything is taken away. Destroying a thread that is still joinable would also end the
    // process.
    Stop();
    appext::SetMgr(nullptr);
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
  // The service under a supervisor, with the configuration's serving task.
  void Start(config::GUIConfiguration gui, Options opts = {}) {
    auto c = config::New(DeviceID());
    c.GUI = gui;
    cfg = config::Wrap(dir + "/config.xml", c, DeviceID(), ev);
    Deps d;
    d.cfg = cfg;
    d.evLogger = ev;
    // These two handlers are put in only when the test names none. A test that supplies a single
    // handler of its own gets neither of them.
    if (opts.routes.handlers.empty()) {
      opts.routes.handlers["restPing"] = [](httpserver::ResponseWriter& w, httpserver::Request&) {
        sendJSON(w, nlohmann::json{{"ping", "pong"}});
      };
      opts.routes.handlers["getDebugFile"] = [](httpserver::ResponseWriter& w, httpserver::Request&) {
        (void)w.Write("debug file");
      };
    }
    svc = New(d, std::move(opts));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    svcutil::Spec spec;
    // A short, fixed pause lets a failed run be repeated well within the limit of WaitFor.
    spec.failure_backoff = 20ms;
    spec.backoff_jitter = svcutil::NoJitter;
    sup = std::make_shared<svcutil::Supervisor>("api-test", spec);
    sup->Add(svc);
    tasks.emplace_back([this, ctx] { (void)ev->Serve(ctx); });
    tasks.emplace_back([this, ctx] { (void)cfg->Serve(ctx); });
    tasks.emplace_back([this, ctx] { (void)sup->Serve(ctx); });
  }
  // Cancelling has to come first, because the joins wait for the three Serve calls to return.
  // Clearing cancel_ makes a second call do nothing, which TearDown relies on when a test has
  // already stopped the service.
  void Stop() {
    if (!cancel_) return;
    cancel_();
    for (auto& t : tasks) t.join();
    tasks.clear();
    cancel_ = nullptr;
  }
  // A failed assertion here leaves only this function; the calling test carries on.
  void Change(const std::function<void(config::Configuration&)>& fn) {
    auto w = cfg->Modify(fn);
    ASSERT_TRUE(w.has_value());
    (*w)->Wait();
  }
  httpserver::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  const std::string& hostHeader = "127.0.0.1:8384",
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  const std::string& body = "") {
    // The pair is copied, so the request goes to one record even if a newer one reaches the host
    // meanwhile.
    auto [addr, rec] = host->Last();
    // The key of LocalGUI: past the CSRF guard.
    auto all = headers;
    all.emplace_back("X-API-Key", "abc");
    return Call(rec->GetHttpHandle(), method, target, hostHeader, all, body);
  }
  // Splits the target at the first question mark: "/a?b=1" becomes path "/a" and query "b=1".
  // Without one, find yields npos and substr keeps the whole target. Nothing is percent-decoded,
  // so path and raw_path are equal.
  static httpserver::ResponseRecorder Call(const appext::HttpHandler& h, const std::string& method,
                                           const std::string& target, const std::string& hostHeader = "localhost",
                                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                                           const std::string& body = "") {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.raw_path = r.path;
    if (auto q = target.find('?'); q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = hostHeader;
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    r.ctx = base::Background();
    r.body = httpserver::BodyFromString(body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return w;
  }

  std::string dir;
  std::shared_ptr<hostManager> host = std::make_shared<hostManager>();
  events::LoggerPtr ev = events::NewLogger();
  config::WrapperPtr cfg;
  ServicePtr svc;
  std::shared_ptr<svcutil::Supervisor> sup;
  // Also marks whether the threads are running: it is empty before Start and after Stop.
  base::CancelFunc cancel_;
  std::vector<std::thread> tasks;
};

// The key has to equal the one that Do sends. Debugging is left at its default, which the tests
// expect to be off.
config::GUIConfiguration LocalGUI() {
  config::GUIConfiguration g;
  g.Enabled = true;
  g.RawAddress = "127.0.0.1:8384";
  g.APIKey = "abc";
  return g;
}

// The expected status tells which layer answers. OPTIONS with a foreign Host gets 403, so the host
// check comes before the cross-origin layer; OPTIONS on an unknown path gets 204, so that layer
// comes before the router.
TEST_F(Frame, HandOverRunAnswersThroughTheChain) {
  Start(LocalGUI());
  ASSERT_TRUE(svc->WaitForStart().has_value());
  ASSERT_EQ(host->Handed(), 1u);
  EXPECT_EQ(host->Last().first, "127.0.0.1:8384");
  auto rec = std::dynamic_pointer_cast<GuiHandler>(host->Last().second);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetWrapper(), cfg);

  struct Case {
    const char *method, *target, *hostHeader;
    int status;
    std::string body;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/rest/system/restart", "127.0.0.1:8384", 204, ""},
      {"OPTIONS", "/anything/at/all", "localhost", 204, ""},
      {"GET", "/rest/system/ping", "example.com", 403, "Host check error\n"},
      {"OPTIONS", "/rest/system/ping", "example.com:8384", 403, "Host check error\n"},
      {"GET", "/rest/system/ping", "LOCALHOST:8384", 200, "{\n  \"ping\": \"pong\"\n}\n"},
      {"GET", "/rest/system/ping", "gui.localhost", 200, ""},
      {"GET", "/rest/system/ping", "[::1]:8384", 200, ""},
      {"GET", "/rest/system/ping", "127.1.2.3", 200, ""},
      {"GET", "/rest/system/ping", "localhost.", 200, ""},
      {"GET", "/rest/system/ping", "notlocalhost", 403, ""},
      {"GET", "/rest/system/ping", "[::2]:8384", 403, ""},
      {"GET", "/rest/system/restart", "localhost", 405, ""},
      {"GET", "/rest/no/such/route", "localhost", 404, "404 page not found\n"},
      {"GET", "/index.html", "localhost", 404, "404 page not found\n"},
      {"GET", "/rest/debug/file", "localhost", 403, "Debugging disabled\n"},
      {"GET", "/rest/db/status", "localhost", 501, ""},  // a row whose handler is not built yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " Host " + c.hostHeader);
    auto w = Do(c.method, c.target, c.hostHeader);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body);
    }
    if (c.status == 204) {
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Headers"), "Content-Type, X-API-Key");
      EXPECT_EQ(w.Header().Get("Access-Control-Max-Age"), "600");
      EXPECT_EQ(w.Body(), "");
      EXPECT_EQ(w.Header().Get("X-Talvorine-ID"), "") << "OPTIONS stops at the cross-origin layer";
    }
    // A refusal by the host check is not examined for the common headers. The debugging refusal is
    // also a 403 but comes from further inside the chain, so it must carry them.
    if (c.status != 403 || std::string(c.target).starts_with("/rest/debug")) {
      if (c.status == 204) continue;
      EXPECT_EQ(w.Header().Get("X-Frame-Options"), "SAMEORIGIN");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.Header().Get("X-Talvorine-Version"), "v1.17.0");
      // Start leaves the id in Deps unset, so the header shows the default device ID.
      EXPECT_EQ(w.Header().Get("X-Talvorine-ID"), DeviceID().String());
      if (std::string(c.target).starts_with("/rest/")) {
        EXPECT_EQ(w.Header().Get("Cache-Control"), "max-age=0, no-cache, no-store");
        EXPECT_EQ(w.Header().Get("Pragma"), "no-cache");
        EXPECT_TRUE(w.Header().Get("Expires").ends_with(" GMT")) << w.Header().Get("Expires");
      }
    }
  }
  auto ping = Do("GET", "/rest/system/ping", "localhost");
  EXPECT_EQ(ping.Header().Get("Content-Type"), "application/json; charset=utf-8");
  // The registry is not the fixture's own and may hold counts from earlier requests, so only a
  // lower bound is checked.
  EXPECT_GE(DefaultRegistry().Snapshot()["/rest/system/ping"].count, 1);
}

TEST_F(Frame, DebuggingFollowsTheSwitchWithoutANewRunOtherChangesRegisterANewRecord) {
  Start(LocalGUI());
  ASSERT_TRUE(svc->WaitForStart().has_value());
  EXPECT_EQ(Do("GET", "/rest/debug/file", "localhost").Status(), 403);
  Change([](config::Configuration& c) { c.GUI.Debugging = true; });
  EXPECT_EQ(Do("GET", "/rest/debug/file", "localhost").Body(), "debug file");
  // With debugging on, an unknown path below the debug prefix gets as far as the routes and ends
  // as 404 instead of 403.
  EXPECT_EQ(Do("GET", "/rest/debug/nope", "localhost").Status(), 404);
  EXPECT_EQ(host->Handed(), 1u) << "a debugging change alone makes no new run";

  for (auto change : std::vector<std::function<void(config::Configuration&)>>{
           [](config::Configuration& c) { c.GUI.Theme = "dark"; },
           [](config::Configuration& c) { c.GUI.InsecureSkipHostCheck = true; },
           [](config::Configuration& c) { c.GUI.InsecureAllowFrameLoading = true; },
       }) {
    // Read before the change, since the next run may hand over its record before Change returns.
    const size_t before = host->Handed();
    Change(change);  // returns once the run took the change
    ASSERT_TRUE(WaitFor([&] { return host->Handed() == before + 1; })) << "no new record after a GUI change";
  }
  // The new runs use the new settings.
  auto w = Do("GET", "/rest/system/ping", "example.com");
  // The changes add up, so the last run has both the skipped host check, which lets example.com
  // in, and frame loading, which removes the X-Frame-Options header.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("X-Frame-Options"), "");
}

TEST_F(Frame, FirstFailureReachesWaitForStartLaterOnesDoNot) {
  {
    SCOPED_TRACE("the host fails");
    // No service thread exists yet, so the field is set without the lock. The later block changes
    // it while a run may read it, and therefore holds host->mu.
    host->fail = base::Error("no gui for you");
    Start(LocalGUI());
    auto st = svc->WaitForStart();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "no gui for you");
    Stop();
  }
  {
    SCOPED_TRACE("own listener");
    host->fail.reset();
    // Makes the service turn to its own listener instead of being served by the host.
    host->next = true;
    Options opts;
    opts.ownListener = [](const config::GUIConfiguration&) {
      return base::Result<base::ListenerPtr>(base::Fail("no listener here"));
    };
    Start(LocalGUI(), std::move(opts));
    auto st = svc->WaitForStart();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "no listener here");
    Stop();
  }
  {
    SCOPED_TRACE("a later run fails");
    host->next = false;
    Start(LocalGUI());
    ASSERT_TRUE(svc->WaitForStart().has_value());
    {
      std::lock_guard g(host->mu);
      host->fail = base::Error("gone");
    }
    Change([](config::Configuration& c) { c.GUI.Theme = "light"; });
    // The outcome of the first run stays the answer, whatever happens to later runs.
    EXPECT_TRUE(svc->WaitForStart().has_value());
    {
      std::lock_guard g(host->mu);
      host->fail.reset();
    }
    // One record comes from the first run and one from the run after the change. The two earlier
    // blocks failed before a record was counted, so the total is 2.
    ASSERT_TRUE(WaitFor([&] { return host->Handed() == 2; })) << "the supervisor runs the service again";
  }
}

TEST_F(Frame, OwnListenerRunServesAndHandsItsRecordToTheHost) {
  host->next = true;
  Options opts;
  opts.ownListener = [](const config::GUIConfiguration&) { return base::Listen("tcp", "127.0.0.1:0"); };
  auto gui = LocalGUI();
  // Port 0 lets the system pick a free port. The record still carries the configured address, not
  // the port that was bound.
  gui.RawAddress = "127.0.0.1:0";
  Start(gui, std::move(opts));
  ASSERT_TRUE(svc->WaitForStart().has_value());
  ASSERT_EQ(host->Handed(), 1u);
  EXPECT_EQ(host->Last().first, "127.0.0.1:0");
  // Through the record as well as over the socket (which the host check
  // lets through for a loopback Host).
  EXPECT_EQ(Do("GET", "/rest/system/ping", "localhost").Status(), 200);
}

TEST_F(Frame, CommitsWithoutARunReturnAtOnce) {
  auto c = config::New(DeviceID());
  c.GUI = LocalGUI();
  Deps d;
  d.cfg = config::Wrap(dir + "/config.xml", c, DeviceID(), ev);
  // Never served, so a commit that waited for a run to take the change would hang here.
  auto s = New(d);
  auto to = c.Copy();
  to.GUI.RawAddress = "127.0.0.1:9999";
  EXPECT_TRUE(s->CommitConfiguration(c, to));
  EXPECT_TRUE(s->VerifyConfiguration(c, to).has_value());
  EXPECT_EQ(s->String().rfind("api.service@0x", 0), 0u);
}

TEST_F(Frame, WaitingForAStartThatNeverComesEndsWithTheOwnersContext) {
  auto c = config::New(DeviceID());
  c.GUI = LocalGUI();
  Deps d;
  d.cfg = config::Wrap(dir + "/config.xml", c, DeviceID(), ev);
  auto s = New(d);  // never served
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may come before or during the wait; WaitForStart has to return in both cases.
  std::thread stopper([cancel = cancel] { cancel(); });
  auto st = s->WaitForStart(ctx);
  stopper.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
}

TEST(AddressIsLocalhost, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},       {"LOCALHOST:8384", true}, {"localhost.", true},    {"a.localhost", true},
      {"A.LocalHost:1", true},   {"127.0.0.1", true},      {"127.255.0.9:80", true}, {"[::1]:8384", true},
      {"::1", true},             {"[::1]", false},         {"mylocalhost", false},   {"example.com", false},
      {"10.0.0.1:8384", false},  {"", false},              {"0.0.0.0:8384", false},  {".localhost", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(addressIsLocalhost(addr), want) << addr;
}

TEST(SendJSON, IndentsAndFailsWithAnErrorObject) {
  httpserver::ResponseRecorder w;
  sendJSON(w, nlohmann::json{{"a", 1}, {"b", {true}}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}\n");
  httpserver::ResponseRecorder bad;
  // A lone 0xff byte is not valid UTF-8, so the JSON library refuses to encode it.
  sendJSON(bad, nlohmann::json{{"a", std::string("\xff")}});
  EXPECT_EQ(bad.Status(), 500);
  // With exceptions switched off, malformed text yields a discarded value, which fails the
  // is_object check below instead of throwing.
  auto body = nlohmann::json::parse(bad.Body(), nullptr, false);
  ASSERT_TRUE(body.is_object()) << bad.Body();
  EXPECT_TRUE(body.contains("error"));
  httpserver::ResponseRecorder f;
  flushResponse("{\"ok\": \"restarting\"}", f);
  EXPECT_EQ(f.Body(), "{\"ok\": \"restarting\"}\n");
}

// Updates of 1 to 100 ms add up to 100 * 101 / 2 = 5050 ms, and each percentile equals its rank in
// milliseconds. The manual clock makes the rates repeatable.
TEST(Metrics, CountsSumsRatesAndPercentiles) {
  base::ManualClock clock;
  Registry reg(clock);
  auto t = reg.GetOrRegisterTimer("/rest/x");
  EXPECT_EQ(reg.GetOrRegisterTimer("/rest/x"), t);
  for (int i = 1; i <= 100; i++) t->Update(std::chrono::milliseconds(i));
  clock.Advance(5s);
  auto s = reg.Snapshot()["/rest/x"];
  EXPECT_EQ(s.count, 100);
  EXPECT_EQ(s.sum, std::chrono::milliseconds(5050));
  EXPECT_EQ(s.p50, 50ms);
  EXPECT_EQ(s.p95, 95ms);
  EXPECT_EQ(s.p99, 99ms);
  EXPECT_DOUBLE_EQ(s.rate1, 20.0);  // 100 in the first 5 s
  // With no further updates the rates decay, the one over the shortest window fastest, which gives
  // the order checked below.
  clock.Advance(60s);
  s = t->Snapshot();
  EXPECT_LT(s.rate1, s.rate5);
  EXPECT_LT(s.rate5, s.rate15);
}

}  // namespace
}  // namespace talvorine::api
