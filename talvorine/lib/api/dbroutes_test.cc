#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "talvorine/lib/api/bcrypt.h"
#include "talvorine/lib/api/enginepair_test.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/model/blockstats.h"
#include "talvorine/lib/model/model.h"

namespace talvorine::api {
namespace {

using enginepair::Node;
using nlohmann::json;

json J(const httpserver::ResponseRecorder& w) { return json::parse(w.Body(), nullptr, false); }

// Two engine instances A and B over the test host: "shared" (A, B and a
// device C that never connects), "both" and the empty "third" (A and B),
// "onlya" (A's, shared with B, which does not have it) and "recv"
// (receive-only on A alone).
class DBRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    appext::SetMgr(host);
    host->peers->Register(a.url, a.id);
    host->peers->Register(b.url, b.id);
    std::array<uint8_t, protocol::DeviceID::kLen> raw{};
    raw.fill(7);
    cID = protocol::DeviceID(raw);

    a.AddDevice(b);
    b.AddDevice(a);
    auto cDev = config::New(cID).Devices[0];
    cDev.DeviceID = cID;
    cDev.Addresses = {"quil2://share.APIC.0"};
    a.c.Devices.push_back(cDev);
    a.AddFolder("shared", {a.id, b.id, cID});
    b.AddFolder("shared", {a.id, b.id});
    for (const char* f : {"both", "third"}) {
      a.AddFolder(f, {a.id, b.id});
      b.AddFolder(f, {a.id, b.id});
    }
    a.AddFolder("onlya", {a.id, b.id});
    a.c.Folders.back().IgnorePerms = true;  // its records carry no permission bits
    a.AddFolder("recv", {a.id});
    a.c.Folders.back().Type = config::FolderTypeReceiveOnly;
    a.c.GUI.Debugging = true;

    a.Write("shared", "dir/exec", std::string(300, 'x'));
    ::chmod((a.dir + "/shared/dir/exec").c_str(), 0755);
    a.Write("shared", "plain", "p");
    b.Write("shared", "fromB", "b");
    a.Write("both", "x", std::string(1000, 'x'));
    a.Write("onlya", "y", std::string(1000, 'y'));
    a.Write("recv", "edited", "e");
  }
  void TearDown() override {
    a.app.reset();
    b.app.reset();
    appext::SetMgr(nullptr);
  }
  appext::HttpHandler Handler(Node& n) {
    auto rec = host->Record(n.guiAddress);
    return rec ? rec->GetHttpHandle() : appext::HttpHandler();
  }
  httpserver::ResponseRecorder GetA(const std::string& target) {
    return enginepair::Call(Handler(a), "key-A", "GET", target);
  }
  httpserver::ResponseRecorder DoA(const std::string& method, const std::string& target,
                                   const std::string& body = "") {
    return enginepair::Call(Handler(a), "key-A", method, target, body);
  }
  void StartBoth() {
    a.Start();
    b.Start();
    for (auto* n : {&a, &b}) {
      // Start returns before every folder runs: a folder still starting
      // refuses the scan, so each is asked until it takes it.
      for (const auto& f : n->cfg->FolderList()) {
        std::string last;
        ASSERT_TRUE(enginepair::Eventually([&] {
          auto s = n->app->Model()->ScanFolder(f.ID);
          if (!s) last = s.error().Text();
          return s.has_value();
        })) << f.ID << ": " << last;
      }
    }
  }

  std::shared_ptr<enginepair::pairHost> host = std::make_shared<enginepair::pairHost>();
  Node a{"A", 18384}, b{"B", 18385};
  protocol::DeviceID cID;
};

TEST_F(DBRoutes, APairsRecordsListsAndCompletion) {
  StartBoth();
  // B gets A's files and A learns that B has them.
  ASSERT_TRUE(enginepair::Eventually([&] {
    auto c = J(GetA("/rest/db/completion?folder=shared&device=" + b.id.String()));
    auto own = J(GetA("/rest/db/completion?folder=shared"));
    return c.is_object() && c["completion"] == 100 && own.is_object() && own["completion"] == 100 &&
           own["globalItems"] == 4;
  })) << GetA("/rest/db/completion?folder=shared").Body();

  // ---- completion ----
  struct Case {
    std::string target;
    int status;
    std::string body;  // checked when not empty
  };
  const std::vector<Case> failures = {
      {"/rest/db/completion?folder=nope", 404, "no such folder\n"},
      {"/rest/db/completion?folder=shared&device=garbage", 400, ""},
      {"/rest/db/file?folder=nope&file=plain", 404, "no such folder\n"},
      {"/rest/db/file?folder=shared&file=nothing/here", 404, "No such object in the index\n"},
      {"/rest/db/need?folder=nope", 404, ""},
      {"/rest/db/remoteneed?folder=shared&device=garbage", 500, ""},
      {"/rest/db/localchanged?folder=nope", 404, ""},
      {"/rest/db/status?folder=nope", 404, ""},
      {"/rest/folder/errors?folder=nope", 404, ""},
      {"/rest/cluster/pending/folders?device=garbage", 400, ""},
      {"/rest/db/browse?folder=nope", 500, ""},
  };
  for (const auto& c : failures) {
    auto w = GetA(c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target << ": " << w.Body();
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body) << c.target;
    }
  }

  // ---- one file: a full record with its blocks and permission bits ----
  auto f = J(GetA("/rest/db/file?folder=shared&file=dir/exec"));
  ASSERT_TRUE(f.is_object()) << f;
  EXPECT_EQ(f["global"]["name"], "dir/exec");
  EXPECT_EQ(f["global"]["type"], "FILE_INFO_TYPE_FILE");
  EXPECT_EQ(f["global"]["size"], 300);
  EXPECT_EQ(f["global"]["permissions"], "0755");
  EXPECT_EQ(f["global"]["noPermissions"], false);
  EXPECT_EQ(f["global"]["numBlocks"], 1);
  EXPECT_EQ(f["global"]["version"].size(), 1u);
  EXPECT_EQ(f["local"]["sequence"], f["global"]["sequence"]);
  ASSERT_EQ(f["availability"].size(), 1u) << f;
  EXPECT_EQ(f["availability"][0]["id"], b.id.String());
  EXPECT_EQ(f["mtime"]["err"], nullptr);
  // A folder that ignores permissions: records without the bits.
  auto noPerms = J(GetA("/rest/db/file?folder=onlya&file=y"));
  ASSERT_TRUE(noPerms.is_object()) << noPerms;
  EXPECT_EQ(noPerms["local"]["noPermissions"], true) << noPerms;
  EXPECT_FALSE(noPerms["local"].contains("permissions")) << noPerms;
  EXPECT_EQ(noPerms["local"]["numBlocks"], 1);
  // A name only the peer had: here as well, after the pull.
  auto fromB = J(GetA("/rest/db/file?folder=shared&file=fromB"));
  EXPECT_EQ(fromB["global"]["modifiedBy"], fromB["local"]["modifiedBy"]);

  // ---- lists: paging read leniently and echoed ----
  auto need = J(GetA("/rest/db/need?folder=shared&page=0&perpage=-5"));
  EXPECT_EQ(need["page"], 1);
  EXPECT_EQ(need["perpage"], 65536);
  EXPECT_EQ(need["progress"], json::array());
  EXPECT_EQ(need["rest"], json::array());
  // B's index as A holds it can lag for a moment (the pair often connects
  // twice and then exchanges indexes again): its own file shows as needed
  // until then.
  json rneed;
  EXPECT_TRUE(enginepair::Eventually([&] {
    rneed = J(GetA("/rest/db/remoteneed?folder=shared&device=" + b.id.String() + "&perpage=3"));
    return rneed.is_object() && rneed["files"] == json::array();
  })) << rneed;
  EXPECT_EQ(rneed["perpage"], 3);
  // A receive-only folder's own edit: a record without blocks.
  auto changed = J(GetA("/rest/db/localchanged?folder=recv"));
  ASSERT_EQ(changed["files"].size(), 1u) << changed;
  EXPECT_EQ(changed["files"][0]["name"], "edited");
  EXPECT_EQ(changed["files"][0]["numBlocks"], nullptr);
  EXPECT_TRUE(changed["files"][0].contains("permissions"));

  // ---- tree, status, errors, statistics ----
  auto tree = J(GetA("/rest/db/browse?folder=shared"));
  ASSERT_TRUE(tree.is_array()) << tree;
  bool dirSeen = false;
  for (const auto& e : tree) {
    if (e["name"] != "dir") continue;
    dirSeen = true;
    EXPECT_EQ(e["type"], "FILE_INFO_TYPE_DIRECTORY");
    ASSERT_EQ(e["children"].size(), 1u);
    EXPECT_EQ(e["children"][0]["name"], "exec");
  }
  EXPECT_TRUE(dirSeen) << tree;
  auto dirsOnly = J(GetA("/rest/db/browse?folder=shared&dirsonly=1&levels=0"));
  ASSERT_EQ(dirsOnly.size(), 1u) << dirsOnly;
  EXPECT_FALSE(dirsOnly[0].contains("children"));
  auto status = J(GetA("/rest/db/status?folder=shared"));
  EXPECT_EQ(status["globalFiles"], 3) << status;
  auto errs = J(GetA("/rest/folder/errors?folder=shared"));
  EXPECT_EQ(errs["folder"], "shared");
  EXPECT_EQ(errs["errors"], nullptr);
  EXPECT_EQ(GetA("/rest/folder/pullerrors?folder=shared").Body(), GetA("/rest/folder/errors?folder=shared").Body());
  EXPECT_TRUE(J(GetA("/rest/stats/device")).contains(b.id.String()));
  EXPECT_TRUE(J(GetA("/rest/stats/folder")).contains("shared"));
  EXPECT_TRUE(J(GetA("/rest/system/connections"))["connections"].contains(b.id.String()));

  // ---- peer completion: B has all of "shared", "both" and "third" and
  // nothing of "onlya"; C never connected; A is never connected to itself ----
  ASSERT_TRUE(enginepair::Eventually([&] {
    auto p = J(GetA("/rest/debug/peerCompletion"));
    return p.is_object() && p[b.id.String()] == 75;
  })) << GetA("/rest/debug/peerCompletion").Body();
  auto peers = J(GetA("/rest/debug/peerCompletion"));
  EXPECT_EQ(peers[cID.String()], 0);
  EXPECT_EQ(peers[a.id.String()], 0);

  // ---- pending records: the host, not the model, keeps offers of folders
  // missing here ----
  EXPECT_EQ(J(GetA("/rest/cluster/pending/folders")), json::object());
  EXPECT_EQ(J(GetA("/rest/cluster/pending/folders?device=" + b.id.String())), json::object());
  EXPECT_EQ(J(GetA("/rest/cluster/pending/devices")), json::object());

  // ---- the debug view of the raw records ----
  auto dbg = J(GetA("/rest/debug/file?folder=shared&file=plain"));
  EXPECT_EQ(dbg["global"]["name"], "plain");
  EXPECT_EQ(dbg["availability"].size(), 2u) << dbg;
  EXPECT_TRUE(dbg["globalVersions"].is_string());
}

TEST_F(DBRoutes, IgnoresScansAndFolderCommands) {
  StartBoth();
  // A pattern that does not parse: the lines, and the error as text.
  a.Write("shared", ".tvignore", "ok\n[bad\n");
  auto ign = J(GetA("/rest/db/ignores?folder=shared"));
  EXPECT_EQ(ign["ignore"], json::parse(R"(["ok","[bad"])")) << ign;
  EXPECT_TRUE(ign["error"].is_string()) << ign;

  auto set = DoA("POST", "/rest/db/ignores?folder=shared", R"({"ignore":["plain","dir/*"]})");
  ASSERT_EQ(set.Status(), 200) << set.Body();
  EXPECT_EQ(J(set)["ignore"], json::parse(R"(["plain","dir/*"])"));
  EXPECT_EQ(J(set)["error"], nullptr);
  EXPECT_EQ(DoA("POST", "/rest/db/ignores?folder=shared", "{nope").Status(), 500);

  auto scan = DoA("POST", "/rest/db/scan?folder=shared&sub=dir&next=10");
  EXPECT_EQ(scan.Status(), 200);
  EXPECT_EQ(scan.Body(), "");
  EXPECT_EQ(DoA("POST", "/rest/db/scan").Status(), 200);
  EXPECT_EQ(DoA("POST", "/rest/db/scan").Body(), "");
  EXPECT_EQ(DoA("POST", "/rest/db/scan?folder=nope").Status(), 500);

  auto prio = DoA("POST", "/rest/db/prio?folder=shared&file=plain");
  EXPECT_EQ(prio.Status(), 200);
  EXPECT_TRUE(J(prio).contains("queued"));
  // Override of a send-receive folder and revert run on a task; both answer
  // at once.
  EXPECT_EQ(DoA("POST", "/rest/db/revert?folder=recv").Status(), 200);
  EXPECT_EQ(DoA("POST", "/rest/db/override?folder=shared").Status(), 200);
  EXPECT_TRUE(enginepair::Eventually([&] { return !std::filesystem::exists(a.dir + "/recv/edited"); }))
      << "the revert removed nobody's file";

  EXPECT_EQ(GetA("/rest/folder/versions?folder=shared").Status(), 500) << "no versioner";
  EXPECT_EQ(DoA("POST", "/rest/folder/versions?folder=shared", R"({"plain":"not a time"})").Status(), 500);
}

// A file A ignores stands where B has a folder, and A does not ignore B's
// files in it, so they fail to be pulled at every try: the errors route
// answers windows of that list ("null" past its end).
TEST_F(DBRoutes, FolderErrorsComeInWindows) {
  a.Write("both", ".tvignore", "!/sub/f1\n!/sub/f2\n!/sub/f3\n/sub\n");
  a.Write("both", "sub", "in the way");
  StartBoth();
  for (const char* f : {"sub/f1", "sub/f2", "sub/f3"}) b.Write("both", f, f);
  ASSERT_TRUE(b.app->Model()->ScanFolder("both").has_value());
  auto errorsOf = [&](const std::string& query) {
    return J(GetA("/rest/folder/errors?folder=both&" + query));
  };
  json all;
  ASSERT_TRUE(enginepair::Eventually([&] {
    all = errorsOf("");
    return all["errors"].is_array() && all["errors"].size() >= 3;
  })) << all;

  struct Case {
    int page, perpage;
    size_t from, count;  // count 0: null
  };
  // Each window is cut from the list read just before; a new pull in
  // between may change that list, so a round that sees it change is run
  // again.
  std::string failed;
  ASSERT_TRUE(enginepair::Eventually([&] {
    all = errorsOf("");
    const size_t n = all["errors"].size();
    const std::vector<Case> cases = {
        {1, 2, 0, 2}, {2, 2, 2, std::min<size_t>(2, n - 2)}, {static_cast<int>(n), 1, n - 1, 1},
        {static_cast<int>(n) + 1, 1, 0, 0}, {3, static_cast<int>(n), 0, 0}, {1, 65536, 0, n},
    };
    failed.clear();
    for (const auto& c : cases) {
      const std::string q = "page=" + std::to_string(c.page) + "&perpage=" + std::to_string(c.perpage);
      auto got = errorsOf(q);
      json want = nullptr;
      if (c.count > 0) {
        want = json::array();
        for (size_t i = c.from; i < c.from + c.count; i++) want.push_back(all["errors"][i]);
      }
      if (got["errors"] != want || got["page"] != c.page || got["perpage"] != c.perpage || got["folder"] != "both") {
        failed += q + ": " + got.dump() + "\n";
      }
    }
    return failed.empty() && errorsOf("") == all;
  })) << failed;
  for (const auto& e : all["errors"]) {
    EXPECT_TRUE(e["path"].get<std::string>().starts_with("sub")) << e;
    EXPECT_FALSE(e["error"].get<std::string>().empty()) << e;
  }
  EXPECT_EQ(J(GetA("/rest/folder/pullerrors?folder=both&page=2&perpage=2"))["errors"], errorsOf("page=2&perpage=2")["errors"]);
}

// The event, control, service and GUI-section routes of a running instance
// of the pair, on the real clock: polls either answer at once (timeout 0)
// or are woken by an event, never by their time-out.
TEST_F(DBRoutes, SystemRoutesOnThePair) {
  StartBoth();
  using namespace std::chrono_literals;

  // ---- long polls ----
  // The instance's default subscription holds what happened since it
  // started, in order; a mask naming no kind gets nothing.
  nlohmann::json all;
  auto has = [](const nlohmann::json& evs, const std::string& type) {
    for (const auto& e : evs) {
      if (e["type"] == type) return true;
    }
    return false;
  };
  ASSERT_TRUE(enginepair::Eventually([&] {
    all = J(GetA("/rest/events?since=0&timeout=0"));
    return all.is_array() && has(all, "StartupComplete");
  })) << all;
  for (size_t i = 1; i < all.size(); i++) EXPECT_EQ(all[i]["id"], all[i - 1]["id"].get<int64_t>() + 1);
  EXPECT_FALSE(has(all, "LocalChangeDetected")) << "the change events have a subscription of their own";
  EXPECT_EQ(GetA("/rest/events?events=NoSuchKind&timeout=0").Body(), "[]\n") << "the empty mask";
  nlohmann::json disk;
  EXPECT_TRUE(enginepair::Eventually([&] {
    disk = J(GetA("/rest/events/disk?since=0&timeout=0"));
    return has(disk, "LocalChangeDetected");
  })) << disk;
  auto paused = [&](const protocol::DeviceID& id) { return a.cfg->Device(id).first.Paused; };

  // ---- pausing: an unknown device is 404 and changes nothing ----
  const std::string unknown(protocol::DeviceID(std::array<uint8_t, protocol::DeviceID::kLen>{9}).String());
  auto w = DoA("POST", "/rest/system/pause?device=" + unknown);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "not found\n");
  EXPECT_EQ(DoA("POST", "/rest/system/pause?device=garbage").Status(), 500);
  EXPECT_FALSE(paused(b.id) || paused(cID)) << "a refused request changes nothing";

  // A poll with nothing new waits; pausing B wakes it with the event.
  auto waiting = std::async(std::launch::async, [&] { return J(GetA("/rest/events?events=DevicePaused&timeout=60")); });
  // The subscription of the mask exists once an immediate poll of it has
  // answered (whichever of the two made it).
  ASSERT_EQ(GetA("/rest/events?events=DevicePaused&timeout=0").Body(), "[]\n");
  ASSERT_EQ(DoA("POST", "/rest/system/pause?device=" + b.id.String()).Status(), 200);
  EXPECT_TRUE(paused(b.id));
  EXPECT_FALSE(paused(cID));
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready) << "the pause never woke the poll";
  // The subscription was there before the pause, so the poll holds its
  // event, whether it was waiting already or came after it.
  auto woken = waiting.get();
  ASSERT_EQ(woken.size(), 1u) << woken;
  EXPECT_EQ(woken[0]["type"], "DevicePaused");
  EXPECT_EQ(woken[0]["data"]["device"], b.id.String());
  ASSERT_EQ(DoA("POST", "/rest/system/resume").Status(), 200);
  EXPECT_FALSE(paused(b.id) || paused(cID));

  // "limit" gives the last events, "since" those after an ID.
  auto last1 = J(GetA("/rest/events?since=0&limit=1&timeout=0"));
  ASSERT_EQ(last1.size(), 1u) << last1;
  EXPECT_GT(last1[0]["id"].get<int64_t>(), all.back()["id"].get<int64_t>()) << "the pause came after";
  const int64_t first = all[0]["id"];
  auto after = J(GetA("/rest/events?since=" + std::to_string(first) + "&timeout=0"));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["id"], first + 1);
  EXPECT_EQ(GetA("/rest/events?since=1000000&timeout=0").Body(), "[]\n");

  // ---- random text: every letter of the alphabet without look-alikes,
  // and no other ----
  const std::string_view alphabet = "2345679abcdefghijkmnopqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ";
  const std::string text = J(GetA("/rest/svc/random/string?length=4000"))["random"];
  EXPECT_EQ(text.size(), 4000u);
  std::string seen = text;
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::string want(alphabet);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_EQ(GetA("/rest/svc/random/string?length=100000000000").Status(), 400);

  // ---- the directory browser from a temporary home ----
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvpairhome-XXXXXX").string();
  const std::string home = ::mkdtemp(tmpl.data());
  for (const char* d : {"alpine", "Alpha", "beta"}) std::filesystem::create_directories(home + "/" + d);
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  auto listed = J(GetA("/rest/system/browse?current=~/al"));
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::filesystem::remove_all(home);
  EXPECT_EQ(listed, nlohmann::json::parse("[\"" + home + "/alpine/\",\"" + home + "/Alpha/\"]"));

  // ---- the GUI password ----
  ASSERT_EQ(DoA("PATCH", "/rest/config/gui", R"({"user":"admin","password":"first"})").Status(), 200);
  const std::string stored = a.cfg->GUI().Password;
  ASSERT_TRUE(BcryptCompare(stored, "first")) << stored;
  const std::string guiBody = GetA("/rest/config/gui").Body();
  ASSERT_EQ(DoA("PUT", "/rest/config/gui", guiBody).Status(), 200);
  EXPECT_EQ(a.cfg->GUI().Password, stored) << "posting back what was read keeps the password";
  auto gui = J(GetA("/rest/config/gui"));
  gui["password"] = std::string(73, 'p');
  const auto before = a.cfg->RawCopy();
  auto refused = DoA("PUT", "/rest/config/gui", gui.dump());
  EXPECT_EQ(refused.Status(), 500);
  EXPECT_EQ(refused.Body(), "bcrypt: password length exceeds 72 bytes\n");
  EXPECT_EQ(a.cfg->RawCopy(), before) << "a refused password changes nothing";
  gui["password"] = "";
  ASSERT_EQ(DoA("PATCH", "/rest/config/gui", gui.dump()).Status(), 200);
  EXPECT_EQ(a.cfg->GUI().Password, "") << "an empty password is stored empty";

  // ---- restart and shutdown: the instance stops with 3 or 0, and a second
  // request meanwhile is dropped ----
  auto onB = [&](const std::string& target) { return enginepair::Call(Handler(b), "key-B", "POST", target); };
  auto stopped = [](Node& n) {
    auto st = std::async(std::launch::async, [&n] { return n.app->Wait(); });
    if (st.wait_for(120s) != std::future_status::ready) return -1;
    return st.get();
  };
  auto restart = DoA("POST", "/rest/system/restart");
  EXPECT_EQ(restart.Body(), "{\"ok\": \"restarting\"}\n");
  EXPECT_EQ(DoA("POST", "/rest/system/shutdown").Status(), 200);
  auto shutdown = onB("/rest/system/shutdown");
  EXPECT_EQ(shutdown.Body(), "{\"ok\": \"shutting down\"}\n");
  EXPECT_EQ(onB("/rest/system/restart").Status(), 200);
  EXPECT_EQ(stopped(a), 3) << "A did not stop for the restart";
  EXPECT_EQ(stopped(b), 0) << "B did not stop for the shutdown";
}

// The same pair with A's REST service on a manual clock: a poll that
// nothing wakes answers "[]" exactly at its time-out, whatever route and
// mask it reads; a poll woken by an event answers before it.
class DBRoutesOnAClock : public DBRoutes {
 protected:
  void SetUp() override {
    DBRoutes::SetUp();
    a.opts.APIClock = &clock;
  }
  base::ManualClock clock;
};

TEST_F(DBRoutesOnAClock, LongPollTimeOutsFollowTheInstancesClock) {
  StartBoth();
  using namespace std::chrono_literals;
  // Every poll here waits on the manual clock, even one of time-out 0,
  // which ends when the clock is next moved.
  auto start = [&](const std::string& target) {
    return std::async(std::launch::async, [this, target] { return GetA(target); });
  };

  // No event reaches a number this high, so only the time-out ends these.
  struct Case {
    std::string target;
    base::Duration wait;  // the time-out the request reads
  };
  const std::vector<Case> cases = {
      {"/rest/events?since=1000000&timeout=0", 0s},
      {"/rest/events?since=1000000&timeout=5", 5s},
      {"/rest/events?since=1000000", 60s},
      {"/rest/events?since=1000000&timeout=-3", 60s},
      {"/rest/events?since=1000000&timeout=soon", 60s},
      {"/rest/events/disk?since=1000000&timeout=2", 2s},
      {"/rest/events?events=DevicePaused,FolderSummary&since=1000000&timeout=7", 7s},
      {"/rest/events?events=NoSuchKind&since=0&timeout=3", 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = clock.Pending();
    auto poll = start(c.target);
    ASSERT_TRUE(clock.WaitForTimers(before + 1, 60s)) << "the poll never waited on the clock";
    if (c.wait > 0s) {
      clock.Advance(c.wait - 1ms);
      EXPECT_EQ(poll.wait_for(0ms), std::future_status::timeout) << "answered before its time-out";
    }
    clock.Advance(c.wait > 0s ? 1ms : 0ms);
    ASSERT_EQ(poll.wait_for(60s), std::future_status::ready) << "its time-out passed and it still waits";
    auto w = poll.get();
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "[]\n");
    EXPECT_EQ(clock.Pending(), before) << "the poll left its timer armed";
  }

  // A poll of a mask is woken by its event, the clock standing still (the
  // armed timer shows that the poll's subscription exists).
  const size_t before = clock.Pending();
  auto poll = start("/rest/events?events=DevicePaused&timeout=60");
  ASSERT_TRUE(clock.WaitForTimers(before + 1, 60s)) << "the poll never waited on the clock";
  ASSERT_EQ(DoA("POST", "/rest/system/pause?device=" + b.id.String()).Status(), 200);
  ASSERT_EQ(poll.wait_for(120s), std::future_status::ready) << "the pause never woke the poll";
  auto woken = J(poll.get());
  ASSERT_EQ(woken.size(), 1u) << woken;
  EXPECT_EQ(woken[0]["type"], "DevicePaused");
  EXPECT_EQ(clock.Pending(), before);
}

// The usage-report preview of a running instance: its own folders and
// devices (itself among them), cleared by the version asked, and the
// puller's block counters read but left as they were.
TEST_F(DBRoutes, ReportPreviewOnThePair) {
  a.c.Options.URUniqueID = "pairtest";
  StartBoth();  // A's own files are counted once it has scanned

  // Far above what the pair's own pulls add meanwhile, so that a preview
  // that took the counters could not hide.
  constexpr int64_t kMark = int64_t{1} << 40;
  model::AddBlockStat("pulled", kMark);
  model::AddBlockStat("copyElsewhere", kMark);
  for (const char* q : {"", "?version=3", "?version=0", "?version=x"}) {
    SCOPED_TRACE(q);
    auto w = GetA(std::string("/rest/svc/report") + q);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    auto r = J(w);
    ASSERT_TRUE(r.is_object()) << w.Body();
    EXPECT_EQ(r["urVersion"], 3);
    EXPECT_EQ(r["uniqueID"], "pairtest");
    EXPECT_EQ(r["numFolders"], 5);
    EXPECT_EQ(r["numDevices"], 3) << "A, B and C: the own device counts";
    EXPECT_EQ(r["folderUses"]["sendreceive"], 4);
    EXPECT_EQ(r["folderUses"]["receiveonly"], 1);
    EXPECT_EQ(r["folderUses"]["ignorePerms"], 1);
    EXPECT_GE(r["totFiles"].get<int64_t>(), 4) << "dir/exec, plain, x and y at least";
    EXPECT_GE(r["blockStats"]["pulled"].get<int64_t>(), kMark);
    EXPECT_GE(r["blockStats"]["copyElsewhere"].get<int64_t>(), kMark);
    EXPECT_EQ(r["guiStats"]["enabled"], 1);
    EXPECT_EQ(r["guiStats"]["debugging"], 1);
  }
  auto v1 = J(GetA("/rest/svc/report?version=1"));
  EXPECT_FALSE(v1.contains("urVersion"));
  EXPECT_EQ(v1["uniqueID"], "pairtest");
  EXPECT_EQ(v1["numDevices"], 3);
  EXPECT_EQ(v1["blockStats"], nlohmann::json::object()) << "version 1 holds no block counters";
  auto v2 = J(GetA("/rest/svc/report?version=2"));
  EXPECT_EQ(v2["urVersion"], 2);
  EXPECT_EQ(v2["blockStats"], nlohmann::json::object());
  EXPECT_EQ(v2["folderUses"]["receiveonly"], 1);

  const auto after = model::BlockStats();
  EXPECT_GE(after.at("pulled"), kMark) << "a preview took the counters";
  EXPECT_GE(after.at("copyElsewhere"), kMark) << "a preview took the counters";
  model::AddBlockStat("pulled", -kMark);
  model::AddBlockStat("copyElsewhere", -kMark);
}

TEST(PageWindow, Table) {
  struct Case {
    size_t size;
    int page, perpage;
    std::optional<std::pair<size_t, size_t>> want;
  };
  const Case cases[] = {
      {25, 3, 10, std::make_pair(20, 25)}, {25, 4, 10, std::nullopt}, {25, 1, 65536, std::make_pair(0, 25)},
      {0, 1, 10, std::nullopt},            {10, 2, 5, std::make_pair(5, 10)}, {10, 3, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageWindow(c.size, c.page, c.perpage), c.want) << c.size << " " << c.page << " " << c.perpage;
  }
}

}  // namespace
}  // namespace talvorine::api
