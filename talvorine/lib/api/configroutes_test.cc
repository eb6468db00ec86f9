/*
 * Runs the REST configuration routes in one process: requests are built by hand, passed straight
 * to the handler chain, and the recorded answers are compared with what the configuration wrapper
 * holds. The fixture prepares a configuration in a temporary folder, serves the wrapper and the
 * event logger on threads, and starts the service on its own task. The chain comes from the host
 * manager and may be read only after a run has handed it over. Small committers subscribed to the
 * wrapper let the tests demand a restart, refuse a change or hold its commits.
 */
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/httpserver/recorder.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/bcrypt.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/api/testids_test.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fsys = std::filesystem;

using testids::Dev;

// Answers every commit of a change to the theme with "restart needed".
class themeWatcher final : public config::Committer {
 public:
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override {
    return from.GUI.Theme == to.GUI.Theme;
  }
  std::string String() const override { return "themeWatcher"; }
  // Verification passes, so a new theme is stored and only the commit afterwards reports that a
  // restart is needed.
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
};

// A served configuration in a temporary folder and one hand-over run of
// the REST service over it.
class ConfigRoutes : public ::testing::Test {
 protected:
  // The order matters: the host manager is installed before the service runs, the wrapper is
  // served before the service uses it, and the chain is fetched last.
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tvcfgapi-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it is given the string's own
    // writable buffer.
    dir = ::mkdtemp(tmpl.data());
    appext::SetMgr(host);
    auto c = config::New(Dev(1));
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:8384";
    c.GUI.APIKey = "key";
    c.GUI.User = "admin";
    // Stored as a hash, because the password test reads this value and sends it back expecting it
    // to stay.
    c.GUI.Password = *BcryptHash("secret");
    // Both folders are copies of the folder defaults. A later test relies on this to tell them
    // from a folder posted without defaults.
    for (const char* id : {"one", "two"}) {
      auto f = c.Defaults.Folder.Copy();
      f.ID = id;
      f.Path = dir + "/" + id;
      c.Folders.push_back(f);
    }
    ASSERT_TRUE(c.prepare(Dev(1)).has_value());
    cfg = config::Wrap(dir + "/config.xml", c, Dev(1), ev);
    cfg->Subscribe(&watcher);
    // This context covers only the logger and the wrapper. The service run gets its own below, so
    // a test can end the run while the configuration is still served.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    tasks.emplace_back([this, ctx] { (void)ev->Serve(ctx); });
    tasks.emplace_back([this, ctx] { (void)cfg->Serve(ctx); });
    Deps d;
    d.id = Dev(1);
    d.cfg = cfg;
    d.evLogger = ev;
    svc = New(d);
    auto [rctx, rcancel] = base::WithCancel(base::Background());
    runCancel = rcancel;
    // The lambda keeps its own reference to the service, and the future delivers the run's status
    // once its context is cancelled.
    run = std::async(std::launch::async, [s = svc, rctx = rctx] { return s->Serve(rctx); });
    // The chain is read from the host's last hand-over, so the start has to be awaited first.
    ASSERT_TRUE(svc->WaitForStart().has_value());
    chain = host->Last().second->GetHttpHandle();
  }
  // Takes things down in reverse: the service run ends while the wrapper is still served, and the
  // threads are joined before the members they use are destroyed. A std::thread destroyed while
  // joinable would terminate the program.
  void TearDown() override {
    runCancel();
    (void)run.get();
    cfg->Unsubscribe(&watcher);
    cancel_();
    for (auto& t : tasks) t.join();
    appext::SetMgr(nullptr);
    // With an error code, a failed removal of the folder is ignored and does not throw out of the
    // teardown.
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
  // Calls the chain on the test's own thread, so the answer is complete on return. The API key
  // goes with each request, which keeps the tests independent of the password they change.
  httpserver::ResponseRecorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    // The path is the target up to the question mark: "/a?b=1" gives "/a". Without one, find
    // returns npos and substr keeps the whole target.
    r.path = target.substr(0, target.find('?'));
    r.raw_path = r.path;
    r.host = "localhost";
    r.header.Add("X-API-Key", "key");
    r.ctx = base::Background();
    r.body = httpserver::BodyFromString(body);
    httpserver::ResponseRecorder w;
    chain(w, r);
    return w;
  }
  // Parses without exceptions: a body that is not JSON becomes a discarded value.
  static json J(const httpserver::ResponseRecorder& w) { return json::parse(w.Body(), nullptr, false); }
  // Keeps the wrapper's order, so tests can check the sorting as well as the set of IDs.
  std::vector<std::string> FolderIDs() {
    std::vector<std::string> ids;
    for (const auto& f : cfg->FolderList()) ids.push_back(f.ID);
    return ids;
  }

  std::string dir;
  std::shared_ptr<guihost::hostManager> host = std::make_shared<guihost::hostManager>();
  events::LoggerPtr ev = events::NewLogger();
  config::WrapperPtr cfg;
  themeWatcher watcher;
  ServicePtr svc;
  // cancel_ ends the logger and wrapper threads, runCancel the current service run. A test that
  // starts another run must replace runCancel and run together, as the teardown uses both.
  base::CancelFunc cancel_, runCancel;
  std::vector<std::thread> tasks;
  std::future<base::Status> run;
  // The chain of the run it was fetched from. It stays callable after that run ends, but a new run
  // hands over another one.
  appext::HttpHandler chain;
};

// Comparing whole raw copies means that a field lost or altered on its way through JSON and back
// would show up.
TEST_F(ConfigRoutes, PostingBackWhatWasReadChangesNothing) {
  const auto before = cfg->RawCopy();
  auto got = Do("GET", "/rest/config");
  ASSERT_EQ(got.Status(), 200);
  EXPECT_EQ(got.Header().Get("Content-Type"), "application/json; charset=utf-8");
  auto put = Do("PUT", "/rest/config", got.Body());
  ASSERT_EQ(put.Status(), 200) << put.Body();
  EXPECT_EQ(put.Body(), "");
  EXPECT_EQ(cfg->RawCopy(), before);
  EXPECT_TRUE(fsys::exists(dir + "/config.xml")) << "saved";
  EXPECT_EQ(Do("POST", "/rest/system/config", Do("GET", "/rest/system/config").Body()).Status(), 200);
  EXPECT_EQ(cfg->RawCopy(), before);

  // A body that does not decode: 400 and nothing changes.
  for (const char* bad : {"{", "[]", R"({"folders": 3})"}) {
    // Three different failures: an object cut short, a list at the top level, and a number where
    // the folder list belongs.
    EXPECT_EQ(Do("PUT", "/rest/config", bad).Status(), 400) << bad;
  }
  EXPECT_EQ(cfg->RawCopy(), before);
}

TEST_F(ConfigRoutes, PasswordRules) {
  const std::string stored = cfg->GUI().Password;
  const std::string guiBody = Do("GET", "/rest/config/gui").Body();
  ASSERT_EQ(J(Do("GET", "/rest/config/gui"))["password"], stored);

  // Sent back as read, by PUT as well as PATCH: the password stays.
  ASSERT_EQ(Do("PUT", "/rest/config/gui", guiBody).Status(), 200);
  EXPECT_EQ(cfg->GUI().Password, stored);
  ASSERT_EQ(Do("PATCH", "/rest/config/gui", guiBody).Status(), 200);
  EXPECT_EQ(cfg->GUI().Password, stored);

  struct Case {
    const char* method;
    std::string password;
    int status;
    const char* want;  // "hash": a hash of the password; "empty"; "same": unchanged
  };
  // bcrypt takes at most 72 bytes, so these two lie on either side of the limit: 72 is hashed, 73
  // is refused.
  const std::string long73(73, 'p'), long72(72, 'p');
  // The rows run in order against the same configuration, each starting from the password the row
  // before left behind.
  const Case cases[] = {
      {"PATCH", "new secret", 200, "hash"},
      {"PUT", "other", 200, "hash"},
      {"PATCH", long72, 200, "hash"},
      {"PATCH", long73, 500, "same"},
      {"PUT", long73, 500, "same"},
      {"PATCH", "", 200, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.password.size()) + " bytes");
    // Taken anew for each row, so "same" means unchanged by this request and not unchanged since
    // the setup.
    const auto before = cfg->RawCopy();
    auto body = J(Do("GET", "/rest/config/gui"));
    body["password"] = c.password;
    auto w = Do(c.method, "/rest/config/gui", body.dump());
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    const std::string now = cfg->GUI().Password;
    if (std::string(c.want) == "hash") {
      // The prefix names bcrypt variant 2a with cost 10. The rest holds a random salt, so the hash
      // is checked with BcryptCompare and not against a fixed text.
      EXPECT_TRUE(now.starts_with("$2a$10$")) << now;
      EXPECT_TRUE(BcryptCompare(now, c.password));
    } else if (std::string(c.want) == "empty") {
      EXPECT_EQ(now, "") << "an empty password is no password, never the hash of nothing";
    } else {
      EXPECT_EQ(w.Body(), "bcrypt: password length exceeds 72 bytes\n");
      EXPECT_EQ(cfg->RawCopy(), before) << "a refused password changes nothing";
    }
  }

  // The whole configuration: a new clear password is hashed there too.
  auto whole = J(Do("GET", "/rest/config"));
  whole["gui"]["password"] = "whole";
  ASSERT_EQ(Do("PUT", "/rest/config", whole.dump()).Status(), 200);
  EXPECT_TRUE(BcryptCompare(cfg->GUI().Password, "whole"));
  whole["gui"]["password"] = long73;
  EXPECT_EQ(Do("PUT", "/rest/config", whole.dump()).Status(), 500);
  // The 73-byte password was refused, so the hash of "whole" from the request before must still
  // match.
  EXPECT_TRUE(BcryptCompare(cfg->GUI().Password, "whole"));
}

TEST_F(ConfigRoutes, FoldersAndDevicesMergeByID) {
  // PUT on the list: a known folder replaced in place, a new one appended,
  // the one not named kept.
  auto list = J(Do("GET", "/rest/config/folders"));
  ASSERT_EQ(list.size(), 2u);
  json one = list[0];
  one["label"] = "relabelled";
  // Copied after the relabelling, so the two differ only in ID and path, which are set next.
  json three = one;
  three["id"] = "three";
  three["path"] = dir + "/three";
  // Sent as three, one, yet read back as one, three, two: the order in the body does not count.
  ASSERT_EQ(Do("PUT", "/rest/config/folders", json::array({three, one}).dump()).Status(), 200);
  EXPECT_EQ(FolderIDs(), (std::vector<std::string>{"one", "three", "two"})) << "stored sorted by the wrapper";
  EXPECT_EQ(cfg->Folder("one").first.Label, "relabelled");
  // An empty list removes nothing, so the three folders stay. Removing one takes a DELETE on its
  // own path.
  ASSERT_EQ(Do("PUT", "/rest/config/folders", "[]").Status(), 200);
  EXPECT_EQ(FolderIDs().size(), 3u);

  // POST of a bare folder: no folder defaults, only what preparing adds.
  ASSERT_EQ(Do("POST", "/rest/config/folders", R"({"id":"bare","path":")" + dir + R"(/bare"})").Status(), 200);
  EXPECT_EQ(cfg->Folder("bare").first.RescanIntervalS, 0);
  // Folder one came from the defaults, so its interval shows that the zero of the bare folder is
  // not simply the default.
  EXPECT_NE(cfg->Folder("one").first.RescanIntervalS, 0);

  // PATCH that changes the ID: stored under the new one, the old stays.
  ASSERT_EQ(Do("PATCH", "/rest/config/folders/two", R"({"id":"renamed"})").Status(), 200);
  EXPECT_TRUE(cfg->Folder("renamed").second);
  EXPECT_TRUE(cfg->Folder("two").second);
  // The path was not in the body. It is equal because the PATCH started from the stored folder
  // two.
  EXPECT_EQ(cfg->Folder("renamed").first.Path, cfg->Folder("two").first.Path);

  struct Case {
    const char *method;
    std::string target, body;
    int status;
    std::string answer;  // checked when not empty
  };
  // Dev(2) is added by the next request, Dev(9) never is, so its ID is well formed but matches no
  // device.
  const std::string known = Dev(2).String(), unknown = Dev(9).String();
  ASSERT_EQ(Do("POST", "/rest/config/devices", R"({"deviceID":")" + known + R"(","name":"two"})").Status(), 200);
  // The rows separate a device ID that cannot be read (400) from one that is readable but not
  // configured (404). Deleting a folder that does not exist still answers 200.
  const std::vector<Case> cases = {
      {"GET", "/rest/config/folders/nope", "", 404, "No folder with given ID\n"},
      {"PATCH", "/rest/config/folders/nope", "{}", 404, "No folder with given ID\n"},
      {"DELETE", "/rest/config/folders/nope", "", 200, ""},
      {"GET", "/rest/config/devices/garbage", "", 400, ""},
      {"PATCH", "/rest/config/devices/garbage", "{}", 400, ""},
      {"DELETE", "/rest/config/devices/garbage", "", 400, ""},
      {"GET", "/rest/config/devices/" + unknown, "", 404, "No device with given ID\n"},
      {"PATCH", "/rest/config/devices/" + unknown, "{}", 404, "No device with given ID\n"},
      {"PATCH", "/rest/config/devices/" + known, R"({"name":"renamed"})", 200, ""},
      {"PUT", "/rest/config/folders/x", "{\"id\":", 400, ""},
      {"POST", "/rest/config/folders", R"({"id":"","path":"/x"})", 500, ""},  // refused by validation
      {"PUT", "/rest/config/devices", R"({"not":"a list"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target << ": " << w.Body();
    if (!c.answer.empty()) {
      EXPECT_EQ(w.Body(), c.answer) << c.target;
    }
  }
  // The PATCH row gave no answer to compare, so its effect is checked here, on the wrapper and
  // through GET.
  EXPECT_EQ(cfg->Device(Dev(2)).first.Name, "renamed");
  EXPECT_EQ(J(Do("GET", "/rest/config/devices/" + known))["name"], "renamed");
  ASSERT_EQ(Do("DELETE", "/rest/config/folders/renamed").Status(), 200);
  EXPECT_FALSE(cfg->Folder("renamed").second);
  ASSERT_EQ(Do("DELETE", "/rest/config/devices/" + known).Status(), 200);
  EXPECT_FALSE(cfg->Device(Dev(2)).second);
}

TEST_F(ConfigRoutes, SectionsAndTemplatesAreReplacedWhole) {
  // PUT starts from an empty section, PATCH from the stored one.
  ASSERT_EQ(Do("PATCH", "/rest/config/options", R"({"maxSendKbps":7})").Status(), 200);
  EXPECT_EQ(cfg->Options().MaxSendKbps, 7);
  EXPECT_FALSE(cfg->Options().RawListenAddresses.empty()) << "kept by PATCH";
  ASSERT_EQ(Do("PUT", "/rest/config/options", R"({"maxRecvKbps":9})").Status(), 200);
  // The 7 set by the PATCH is gone, because the PUT body named only maxRecvKbps.
  EXPECT_EQ(cfg->Options().MaxSendKbps, 0);
  EXPECT_EQ(cfg->Options().MaxRecvKbps, 9);

  ASSERT_EQ(Do("PUT", "/rest/config/ldap", R"({"address":"ldap.example:389"})").Status(), 200);
  EXPECT_EQ(J(Do("GET", "/rest/config/ldap"))["address"], "ldap.example:389");
  ASSERT_EQ(Do("PATCH", "/rest/config/defaults/folder", R"({"label":"template"})").Status(), 200);
  EXPECT_EQ(cfg->DefaultFolder().Label, "template");
  ASSERT_EQ(Do("PUT", "/rest/config/defaults/device", R"({"name":"new one"})").Status(), 200);
  EXPECT_EQ(J(Do("GET", "/rest/config/defaults/device"))["name"], "new one");
  EXPECT_EQ(Do("PATCH", "/rest/config/options", "not json").Status(), 400);
}

TEST_F(ConfigRoutes, InSyncUntilAChangeNeedsARestart) {
  // Compared as text once, to pin down the two-space indent and the final newline. The later
  // checks parse the answer.
  EXPECT_EQ(Do("GET", "/rest/config/insync").Body(), "{\n  \"configInSync\": true\n}\n");
  EXPECT_EQ(J(Do("GET", "/rest/config/restart-required"))["requiresRestart"], false);
  // themeWatcher returns false for this commit, which is what turns all three answers below.
  ASSERT_EQ(Do("PATCH", "/rest/config/gui", R"({"theme":"dark"})").Status(), 200);
  EXPECT_EQ(J(Do("GET", "/rest/config/insync"))["configInSync"], false);
  EXPECT_EQ(J(Do("GET", "/rest/system/config/insync"))["configInSync"], false);
  EXPECT_EQ(J(Do("GET", "/rest/config/restart-required"))["requiresRestart"], true);
}

// Refuses every change.
class refuseAll final : public config::Committer {
 public:
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override { return true; }
  std::string String() const override { return "refuseAll"; }
  // The refusal comes from here alone, so Modify fails and the change is not stored.
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Fail("refused");
  }
};

// Holds each commit until opened.
class heldCommits final : public config::Committer {
 public:
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override {
    // Blocks whoever runs the commit until open is closed. A test must close it before it waits
    // for the change.
    open.Wait();
    return true;
  }
  std::string String() const override { return "heldCommits"; }
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
  base::StopSignal open;
};

// The whole configuration is answered from what the wrapper holds at the
// moment of the request, whoever made the last change and however it was
// made: through the routes, directly on the wrapper (shown before its
// commits have run), and between two runs of the service.
TEST_F(ConfigRoutes, TheWholeConfigurationShowsEveryChangeAtOnce) {
  // Worked out from the wrapper on each call, in the indented form with a final newline that the
  // routes send.
  auto expected = [this] { return indentJSON(config::MarshalJSON(cfg->RawCopy())) + "\n"; };
  auto label = [](const std::string& l) {
    return [l](config::Configuration& c) { c.Folders[0].Label = l; };
  };
  // Reads one path twice with the other in between, so repeated answers are compared too. An
  // ASSERT in here leaves only the lambda, and the test goes on after it.
  auto check = [&](const std::string& what) {
    for (const char* path : {"/rest/config", "/rest/system/config", "/rest/config"}) {
      auto got = Do("GET", path);
      ASSERT_EQ(got.Status(), 200) << what;
      EXPECT_EQ(got.Header().Get("Content-Type"), "application/json; charset=utf-8") << what;
      const std::string want = expected();
      if (got.Body() != want) {
        // Where they part, not two 20-KiB texts.
        size_t at = 0;
        while (at < want.size() && at < got.Body().size() && want[at] == got.Body()[at]) at++;
        // Shows 160 bytes starting 80 before the difference: a difference at byte 200 prints from
        // 120, one at byte 30 from 0. The start never lies beyond either text, so substr cannot
        // throw.
        const size_t from = at < 80 ? 0 : at - 80;
        ADD_FAILURE() << what << ", " << path << ": the answer parts from the configuration at byte " << at
                      << "\n got: " << got.Body().substr(from, 160) << "\nwant: " << want.substr(from, 160);
      }
    }
  };
  check("as set up");

  // Through the routes.
  struct routeChange {
    const char* method;
    const char* path;
    const char* body;
  };
  for (const auto& c : std::vector<routeChange>{
           {"PATCH", "/rest/config/folders/one", R"({"label":"first"})"},
           {"PATCH", "/rest/config/options", R"({"maxSendKbps":77})"},
           {"DELETE", "/rest/config/folders/two", ""},
           {"POST", "/rest/config/folders", R"({"id":"three","path":"DIR/three"})"},
       }) {
    const std::string what = std::string(c.method) + " " + c.path;
    std::string body = c.body;
    // The literal cannot contain the temporary folder, so DIR stands in for it. Rows without DIR
    // are sent as they are.
    if (auto at = body.find("DIR"); at != std::string::npos) body.replace(at, 3, dir);
    ASSERT_EQ(Do(c.method, c.path, body).Status(), 200) << what;
    check(what);
  }
  // The checks only compare the answer with the wrapper; this one shows that the PATCH really
  // changed the label.
  EXPECT_NE(Do("GET", "/rest/config").Body().find("\"first\""), std::string::npos);

  // On the wrapper, while a committer still holds the change's commits.
  heldCommits held;
  cfg->Subscribe(&held);
  // Returns before the commits have run, so the answers below are read while held still blocks.
  auto waiter = cfg->Modify(label("while committing"));
  EXPECT_TRUE(waiter.has_value());
  EXPECT_NE(Do("GET", "/rest/config").Body().find("\"while committing\""), std::string::npos);
  check("before its commits");
  // Closed before the wait, as the waiter would otherwise wait for a commit that never returns.
  // The committer is local and is unsubscribed before it goes out of scope.
  held.open.Close();
  if (waiter) (*waiter)->Wait();
  cfg->Unsubscribe(&held);

  // A change refused after the service has seen it leaves the answer as
  // it was.
  const std::string before = Do("GET", "/rest/config").Body();
  refuseAll refuse;
  cfg->Subscribe(&refuse);
  auto refused = cfg->Modify(label("refused"));
  ASSERT_FALSE(refused.has_value());
  cfg->Unsubscribe(&refuse);
  EXPECT_EQ(Do("GET", "/rest/config").Body(), before);
  check("after a refused change");

  // Between runs the host still calls the chain; the next run's answers
  // start from the configuration of then.
  runCancel();
  ASSERT_TRUE(run.valid());
  (void)run.get();
  check("after the run ended");
  // The get above left run without a state, and the teardown calls get on it again. EXPECT lets
  // the test go on to the new run, where an ASSERT would leave run empty.
  EXPECT_TRUE(cfg->Modify(label("between runs")).has_value());  // no return before the next run is started
  EXPECT_NE(Do("GET", "/rest/config").Body().find("\"between runs\""), std::string::npos);
  check("between runs");
  auto [rctx, rcancel] = base::WithCancel(base::Background());
  runCancel = rcancel;
  // Counted before the run starts. Read later, it could already include the new hand-over, and the
  // loop would wait until the deadline.
  const size_t handed = host->Handed();
  run = std::async(std::launch::async, [s = svc, rctx = rctx] { return s->Serve(rctx); });
  // The start signal is closed from the first run on: wait for the new
  // run's hand-over instead.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (host->Handed() == handed) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the next run never handed its chain over";
    std::this_thread::sleep_for(2ms);
  }
  chain = host->Last().second->GetHttpHandle();
  check("next run");
  ASSERT_TRUE(cfg->Modify(label("in the next run")).has_value());
  check("in the next run");
}

}  // namespace
}  // namespace talvorine::api
