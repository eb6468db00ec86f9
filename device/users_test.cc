// Users' instances over the real path resolvers in a temporary folder: the
// roots of each kind of user, when an instance is rebuilt, the caches each
// role answers, device tokens and the modes of the folders made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/api/errors.h"
#include "app/api/serverpeer.h"
#include "device/users_util_test.h"
#include "sdkbase/errscope/errscope.h"
#include "utils/blockcipher.h"
#include "utils/timetext.h"

namespace quillora::device {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A root as a comparable text: name|display|path|search.
std::string Text(const msg::DeviceRoot& r) {
  return r.Name + "|" + r.DisplayName + "|" + r.AbsPath + "|" + (r.SearchSupported ? "s" : "-");
}
std::map<std::string, std::string> Texts(const api::RootMap& roots) {
  std::map<std::string, std::string> out;
  for (const auto& [k, r] : roots) out[k] = Text(r);
  return out;
}

// The roots a device user gets, by cause.
TEST(DeviceUsers, Roots) {
  auto l = NewLocal({.setup = [](Local& l, ServiceOptions&) { l.app->StaticInfo().SearchDefault = true; }});
  ASSERT_TRUE(l);
  auto cache = [&](const std::string& t) { return "cache|Temp|" + l->P("cache/" + t) + "|-"; };
  struct Case {
    std::string cause;
    msg::DeviceUser user;
    std::map<std::string, std::string> want;
  };
  std::vector<Case> cases = {
      {"no roots",
       DeviceUserRec(1, "u1"),
       {{"private", "private|Personal|" + l->P("data/.quillora_data/u1/private") + "|s"},
        {"share", "share|Share|" + l->P("data/share") + "|s"},
        {"cache", cache("u1")}}},
      {"empty path: the default of its name",
       DeviceUserRec(2, "u2", {RootRec("photos", "")}),
       {{"photos", "photos|photos|" + l->P("data/u2/photos") + "|s"}, {"cache", cache("u2")}}},
      {"admin user", DeviceUserRec(3, "admin"), {{"private", "private|MainDir|" + l->P("data") + "|s"}, {"cache", cache("admin")}}},
      {"trailing slash", DeviceUserRec(4, "u4", {RootRec("main", "/Volumes/Data/", true, "Data")}),
       {{"main", "main|Data|/Volumes/Data|s"}, {"cache", cache("u4")}}},
      {"the root folder", DeviceUserRec(5, "u5", {RootRec("all", "/")}), {{"all", "all||/|-"}, {"cache", cache("u5")}}},
      {"drive letter", DeviceUserRec(6, "u6", {RootRec("d", "D:")}), {{"d", "d||/D:|-"}, {"cache", cache("u6")}}},
      {"auto path", DeviceUserRec(7, "u7", {RootRec("private", "auto")}),
       {{"private", "private|Personal|" + l->P("data/.quillora_data/u7/private") + "|s"}, {"cache", cache("u7")}}},
      {"cache from the record replaced", DeviceUserRec(8, "u8", {RootRec("cache", "/elsewhere", true)}),
       {{"cache", cache("u8")}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cause);
    ASSERT_TRUE(l->service->DeviceUserSetup(c.user, nullptr));
    auto ex = l->made->LastExplorer(c.user.UserToken);
    ASSERT_TRUE(ex);
    EXPECT_EQ(Texts(ex->roots), c.want);
    EXPECT_TRUE(ex->recycle == l->app->GetAppFeature().RecycleSupported);
    // The default folders exist.
    for (const auto& [name, root] : ex->roots) {
      if (root.AbsPath.starts_with(l->dir) && name != "cache") {
        EXPECT_TRUE(stdfs::is_directory(root.AbsPath)) << name;
      }
    }
    auto got = l->service->GetDeviceUser(c.user.UserToken);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UserId, c.user.UserId);
  }
  // Roots whose names have no default folder either count as none.
  auto pc = NewLocal({.type = api::DeviceType::DeviceTypeUser});
  ASSERT_TRUE(pc);
  ASSERT_TRUE(pc->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("desktop", "")}), nullptr));
  std::vector<std::string> names;
  for (const auto& [n, r] : pc->made->LastExplorer("u1")->roots) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "private", "share"}));
  // The default "share" folder named by the cloud is made too.
  stdfs::remove_all(l->P("data/share"));
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(9, "u9", {RootRec("share", l->P("data/share"))}), nullptr));
  EXPECT_TRUE(stdfs::is_directory(l->P("data/share")));
}

// An equal record keeps the instance; a changed display name or root count
// rebuilds it, a changed nickname does not.
TEST(DeviceUsers, RebuiltOnlyWhenChanged) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  auto base = [] { return DeviceUserRec(1, "u1", {RootRec("main", "/srv/main", false, "Main")}); };
  ASSERT_TRUE(l->service->DeviceUserSetup(base(), nullptr));
  struct Step {
    std::string change;
    std::function<void(msg::DeviceUser&)> edit;
    size_t builds;  // explorers made so far
  };
  std::vector<Step> steps = {
      {"equal record", [](msg::DeviceUser&) {}, 1},
      {"nickname", [](msg::DeviceUser& u) { u.Nickname = "other"; }, 1},
      {"display name", [](msg::DeviceUser& u) { u.RootPaths["main"]->DisplayName = "Main 2"; }, 2},
      {"one root more",
       [](msg::DeviceUser& u) {
         u.RootPaths["main"]->DisplayName = "Main 2";
         u.RootPaths["more"] = sdkbase::protowire::Box<msg::DeviceRoot>(RootRec("more", "/srv/more"));
       },
       3},
      {"one root less", [](msg::DeviceUser& u) { u.RootPaths["main"]->DisplayName = "Main 2"; }, 4},
      {"search flag", [](msg::DeviceUser& u) { u.RootPaths["main"]->SearchSupported = true; }, 5},
      {"transfer key", [](msg::DeviceUser& u) { u.TransKey = std::string(56, 'z'); }, 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.change);
    msg::DeviceUser u = base();
    s.edit(u);
    ASSERT_TRUE(l->service->DeviceUserSetup(u, nullptr));
    EXPECT_EQ(l->made->ExplorersOf("u1"), s.builds);
  }
}

// The app user's roots: "cache", "abs" and "dl" (the download folder in the
// cache root), "home" and "desktop" with ShowHomeDir, "dl" under "home"
// when the download folder is there, none when its root is unknown.
TEST(AppUsers, Roots) {
  struct Case {
    std::string cause;
    bool show_home;
    std::string download;  // relative to the device; "" for the default
    std::vector<std::string> names;
    std::string dl;  // relative to the temporary folder; "" for none
  };
  std::vector<Case> cases = {
      {"default", false, "", {"abs", "cache", "dl"}, "cache/tmp/download"},
      {"home shown", true, "", {"abs", "cache", "desktop", "dl", "home"}, "cache/tmp/download"},
      {"dl under home", true, "/home/Downloads", {"abs", "cache", "desktop", "dl", "home"}, "home/Downloads"},
      {"dl under home not shown", false, "/home/Downloads", {"abs", "cache"}, ""},
      {"dl of no root", false, "/photos/x", {"abs", "cache"}, ""},
      {"dl not a device path", false, "relative/x", {"abs", "cache"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    auto l = NewLocal({.type = api::DeviceType::DeviceTypeUser, .setup = [&](Local& l, ServiceOptions&) {
                         l.app->StaticInfo().ShowHomeDir = c.show_home;
                         l.app->StaticInfo().SearchDefault = true;
                         stdfs::create_directories(l.P("home/Desktop"));
                         if (!c.download.empty()) {
                           l.app->download_dir =
                               c.download.starts_with("/") ? "/" + std::string(kClient) + c.download : c.download;
                         }
                       }});
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->service->AppUserSetup(DeviceUserRec(1, "u1")));
    auto ex = l->made->LastExplorer("u1");
    ASSERT_TRUE(ex);
    EXPECT_FALSE(ex->recycle);
    std::vector<std::string> names;
    for (const auto& [n, r] : ex->roots) names.push_back(n);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(Text(ex->roots.at("cache")), "cache|Temp|" + l->P("cache/tmp") + "|-");
    EXPECT_EQ(Text(ex->roots.at("abs")), "abs|AllPaths|/|-");
    if (!c.dl.empty()) {
      EXPECT_EQ(Text(ex->roots.at("dl")), "dl|Downloads|" + l->P(c.dl) + "|s");
    }
    if (c.show_home) {
      EXPECT_EQ(Text(ex->roots.at("home")), "home|home|" + l->P("home") + "|s");
    }
    EXPECT_TRUE(stdfs::is_directory(l->P("cache/tmp/download")));
    // The app user shares the service-wide caches.
    EXPECT_EQ(l->service->GetCache("u1"), l->service->GetCache(""));
  }
}

// The device update that follows an app user's setup, as the fake cloud
// sees it: on the client only the user's "dl" and never the anonymous
// user; on the storage every root of the instance.
TEST(AppUsers, DeviceUpdateSeenByTheCloud) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  const std::string anon = api::GetCloudSettings().anonymous_token;
  for (bool storage : {false, true}) {
    SCOPED_TRACE(storage ? "storage" : "client");
    const std::string dir = TempDir("appupdate");
    ASSERT_FALSE(dir.empty());
    stdfs::create_directories(dir + "/home/Desktop");
    std::unique_ptr<api::AppPathResolver> resolver;
    if (storage) {
      resolver = std::make_unique<pr::PathResolverV2>(
          pr::V2Options{.data_dir = dir + "/data", .cache_dir = dir + "/cache", .admin_user_token = "admin"});
    } else {
      resolver = std::make_unique<pr::PathResolverPc>(
          pr::PcOptions{.root_dir = dir + "/root", .cache_dir = dir + "/cache", .home_dir = dir + "/home"});
    }
    DeviceOptions o;
    if (!storage) o = {.id = kClient, .type = api::DeviceType::DeviceTypeUser, .serial = ""};
    o.resolver = resolver.get();
    auto d = NewDevice(cloud.get(), std::move(o));
    ASSERT_TRUE(d);
    d->app->StaticInfo().ShowHomeDir = true;
    ASSERT_TRUE(d->link->GetServerPeer(10));
    d->service->AnonymousSetup();
    ASSERT_TRUE(cloud->ClearRecords());
    ASSERT_TRUE(d->service->AppUserSetup(DeviceUserRec(1, "u1")));
    auto rec = cloud->WaitRecord("update", [](const json& r) {
      const json ups = r.value("request", json::object()).value("userUpdate", json::array());
      for (const auto& up : ups) {
        if (up.value("userToken", "") == "u1") return true;
      }
      return false;
    });
    ASSERT_TRUE(rec) << rec.error().Text();
    std::map<std::string, std::set<std::string>> seen;
    for (const auto& up : (*rec)["request"]["userUpdate"]) {
      auto& names = seen[up.value("userToken", "")];
      const json roots = up.value("rootPaths", json::object());
      for (const auto& [name, root] : roots.items()) names.insert(name);
    }
    auto ex = d->service->GetExplorer("u1");
    ASSERT_TRUE(ex);
    std::set<std::string> all;
    for (const auto& [name, root] : (*ex)->RootPaths()) all.insert(name);
    ASSERT_TRUE(all.contains("dl"));
    ASSERT_TRUE(all.contains("home"));
    EXPECT_EQ(seen["u1"], storage ? all : std::set<std::string>{"dl"});
    EXPECT_EQ(seen.contains(anon), storage);
    d.reset();
    stdfs::remove_all(dir);
  }
}

// Rebuilding the app user on demand; the anonymous user.
TEST(AppUsers, ResetupAndAnonymous) {
  auto l = NewLocal({.type = api::DeviceType::DeviceTypeUser});
  ASSERT_TRUE(l);
  auto st = l->service->AppUserResetup("u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "userToken not found");
  ASSERT_TRUE(l->service->AppUserSetup(DeviceUserRec(1, "u1")));
  l->app->download_dir = "/" + std::string(kClient) + "/abs/tmp";
  ASSERT_TRUE(l->service->AppUserResetup("u1"));
  EXPECT_EQ(l->made->ExplorersOf("u1"), 2u);
  EXPECT_EQ(l->made->LastExplorer("u1")->roots.at("dl").AbsPath, "/tmp");

  l->service->AnonymousSetup();
  const std::string anon = api::GetCloudSettings().anonymous_token;
  auto ex = l->made->LastExplorer(anon);
  ASSERT_TRUE(ex);
  EXPECT_EQ(Texts(ex->roots), (std::map<std::string, std::string>{{"abs", "abs|AllPaths|/|-"},
                                                                  {"cache", "cache|Temp|" + l->P("cache/tmp") + "|-"}}));
  auto u = l->service->GetDeviceUser(anon);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->UserId, 0);
  EXPECT_EQ(u->DeviceHash, anon);
  EXPECT_EQ(u->DeviceToken, anon);
}

// On a storage a sign-in keeps the roots of the user's device record, in
// either order: the device record's roots win over the local ones.
TEST(AppUsers, StorageSignInKeepsTheDeviceUsersRoots) {
  const std::vector<std::string> storage_roots = {"cache", "private", "share"};
  auto names = [](Local& l) {
    std::vector<std::string> out;
    for (const auto& [n, r] : l.made->LastExplorer("u1")->roots) out.push_back(n);
    return out;
  };
  for (bool device_first : {true, false}) {
    SCOPED_TRACE(device_first ? "device user first" : "sign-in first");
    auto l = NewLocal();
    ASSERT_TRUE(l);
    if (device_first) {
      ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
    }
    ASSERT_TRUE(l->service->AppUserSetup(DeviceUserRec(1, "u1")));
    if (!device_first) {
      ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
      ASSERT_TRUE(l->service->AppUserResetup("u1"));
    }
    EXPECT_EQ(names(*l), storage_roots);
    EXPECT_TRUE(stdfs::is_directory(l->P("data/.quillora_data/u1/private")));
  }
  // A client's sign-in still takes its local roots.
  auto pc = NewLocal({.type = api::DeviceType::DeviceTypeUser});
  ASSERT_TRUE(pc);
  ASSERT_TRUE(pc->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
  ASSERT_TRUE(pc->service->AppUserSetup(DeviceUserRec(1, "u1")));
  EXPECT_EQ(names(*pc), (std::vector<std::string>{"abs", "cache", "dl"}));
}

// The control session's record of the device's users.
class SessionUsers final : public api::ServerPeerCache {
 public:
  explicit SessionUsers(std::vector<msg::DeviceUser> users) : users_(std::move(users)) {}
  int64_t DeviceBussinessId() override { return 1; }
  base::Result<msg::DeviceUser> GetDeviceUser(std::string_view token) override {
    for (const auto& u : users_)
      if (u.UserToken == token) return u;
    return base::Fail("device user not found");
  }
  std::vector<msg::DeviceUser> GetDeviceUsers() override { return users_; }
  std::string ServerKey() override { return std::string(56, 'k'); }

 private:
  std::vector<msg::DeviceUser> users_;
};

// A sign-in on a storage whose control session already names the user, but
// before that session's users are set up, gets the user's roots at once;
// the later setup of the same record keeps that instance.
TEST(AppUsers, StorageSignInBeforeTheSessionsUsersTakesTheirRecord) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  auto session = std::make_shared<SessionUsers>(std::vector<msg::DeviceUser>{DeviceUserRec(1, "u1")});
  l->app->hooks.ServerPeerCache = [session] { return session; };
  ASSERT_TRUE(l->service->AppUserSetup(DeviceUserRec(1, "u1")));
  auto ex = l->service->GetExplorer("u1");
  ASSERT_TRUE(ex);
  std::vector<std::string> names;
  for (const auto& [n, r] : (*ex)->RootPaths()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "private", "share"}));
  EXPECT_TRUE(stdfs::is_directory(l->P("data/.quillora_data/u1/private")));
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
  EXPECT_EQ(l->made->ExplorersOf("u1"), 1u);
  // A user the session does not name still gets the local roots.
  ASSERT_TRUE(l->service->AppUserSetup(DeviceUserRec(2, "u2")));
  EXPECT_TRUE(l->made->LastExplorer("u2")->roots.contains("dl"));
}

// A device user's setup that runs while a sign-in builds the same user's
// instance on a storage: whichever ends last, the user keeps the device
// record's roots (the sign-in's instance never lands over the record's).
TEST(AppUsers, StorageSignInRacingTheDeviceUsersSetupKeepsTheirRoots) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto l = NewLocal({.setup = [&](Local&, ServiceOptions& so) {
    auto inner = so.factories.explorer;
    so.factories.explorer = [&, inner](std::string_view token, const api::RootMap& roots, bool recycle,
                                       api::App& app) {
      // The sign-in's build (local roots have "dl") waits for the test.
      if (roots.contains("dl")) {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait_for(lk, 30s, [&] { return release; });
      }
      return inner(token, roots, recycle, app);
    };
  }});
  ASSERT_TRUE(l);
  std::thread signin([&] { (void)l->service->AppUserSetup(DeviceUserRec(1, "u1")); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; })) << "the sign-in never built its instance";
  }
  std::atomic<bool> device_done = false;
  std::thread device([&] {
    (void)l->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr);
    device_done = true;
  });
  // Without the user's lock the device setup ends here, before the
  // sign-in's store; with it, it waits for the sign-in.
  for (int i = 0; i < 50 && !device_done; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  signin.join();
  device.join();
  auto ex = l->service->GetExplorer("u1");
  ASSERT_TRUE(ex);
  std::vector<std::string> names;
  for (const auto& [n, r] : (*ex)->RootPaths()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "private", "share"}));
}

// Unknown users; the getters that always fail.
TEST(DeviceUsers, Getters) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  for (auto r : {l->service->GetExplorer("nobody").error(), l->service->GetDeviceUser("nobody").error(),
                 l->service->GetFileRouter("nobody").error(), l->service->GetWebDavRouter("nobody").error(),
                 l->service->GetLocalDevice("nobody").error(), l->service->GetNetFileSystem("nobody").error()}) {
    EXPECT_EQ(r.Text(), "user not in device");
  }
  EXPECT_EQ(l->service->GetVersionDevice("u1").error().Text(), "version backup not supported");
  EXPECT_TRUE(l->service->VersionBackup().error().Is(api::ErrNotSupported()));
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
  auto ex = l->service->GetExplorer("u1");
  ASSERT_TRUE(ex);
  EXPECT_EQ(*ex, l->made->LastExplorer("u1")->ex);
}

// The caches each role answers: the client always the service-wide ones;
// the storage the user's own, a pass-through HTTP cache and no file cache
// for an unknown user, the service-wide ones for no user.
TEST(Caches, PerRole) {
  for (auto type : {api::DeviceType::DeviceTypeUser, api::DeviceType::DeviceTypeShare}) {
    const bool client = type == api::DeviceType::DeviceTypeUser;
    SCOPED_TRACE(client ? "client" : "storage");
    auto l = NewLocal({.type = type});
    ASSERT_TRUE(l);
    ASSERT_EQ(l->made->level_caches.size(), 1u);
    std::shared_ptr<api::Cache> wide = l->made->level_caches[0];
    std::shared_ptr<api::HttpCache> wide_http = l->made->http_caches[0];
    EXPECT_EQ(l->made->level_caches[0]->dir, client ? l->P("cache/tmp") : l->P("cache/tmp"));
    ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
    struct Case {
      std::string token;
      std::shared_ptr<api::Cache> cache;
      std::shared_ptr<api::HttpCache> http;
    };
    std::shared_ptr<api::Cache> own = client ? wide : l->made->disk_caches.back();
    std::shared_ptr<api::HttpCache> own_http = client ? wide_http : l->made->http_caches.back();
    std::vector<Case> cases = {
        {"", wide, wide_http}, {"u1", own, own_http}, {"nobody", client ? wide : nullptr, client ? wide_http : nullptr}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.token);
      EXPECT_EQ(l->service->GetCache(c.token), c.cache);
      auto http = l->service->GetHttpCache(c.token);
      if (!client && c.token == "nobody") {
        ASSERT_EQ(l->made->none_caches.size(), 1u);
        EXPECT_EQ(http, l->made->none_caches[0]);
      } else {
        EXPECT_EQ(http, c.http);
      }
    }
    if (!client) {
      EXPECT_EQ(l->made->disk_caches.back()->dir, l->P("cache/u1/tmp"));
    }
  }
}

// A device token as another device makes it: HashSession(random, time tick,
// device hash, user token, user id).
std::string Token(const msg::DeviceUser& u, base::Clock& clock, std::string key = "") {
  return utils::HashSession("r4nd0m", utils::RefTimeTick(clock), key.empty() ? u.DeviceHash : key, u.UserToken,
                            std::to_string(u.UserId));
}

TEST(DeviceTokens, Verify) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  msg::DeviceUser u = DeviceUserRec(11, "u11");
  ASSERT_TRUE(l->service->DeviceUserSetup(u, nullptr));
  Events ev(l->app->Logger(), events::StateChanged);

  auto ok = l->service->VerifyDeviceToken(Token(u, l->clock));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "u11");
  EXPECT_TRUE(ev.Quiet());

  struct Case {
    std::string cause;
    std::string token;
    bool event;
  };
  msg::DeviceUser gone = DeviceUserRec(12, "u12");
  std::string stale = Token(u, l->clock);
  std::vector<Case> cases = {
      {"wrong hash", Token(u, l->clock, "other-hash"), true},
      {"user never here", Token(gone, l->clock), true},
      {"again: an event every time", Token(gone, l->clock), true},
      {"not a token", "garbage", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    auto r = l->service->VerifyDeviceToken(c.token);
    ASSERT_FALSE(r);
    const auto* se = sdkbase::errscope::FindScopeErr(r.error());
    ASSERT_TRUE(se);
    EXPECT_EQ(se->code, -403);
    EXPECT_EQ(se->scope, "device");
    EXPECT_EQ(r.error().Text(), "deviceToken not found");
    if (c.event) {
      auto e = ev.Next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->data, json({{"item", "devicetokennotfound"}}));
    }
  }
  // Past the window (one hour either way): refused, and no event.
  l->clock.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  auto r = l->service->VerifyDeviceToken(stale);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(api::ErrDeviceTokenNotFound()));
  EXPECT_TRUE(ev.Quiet());
  // A fresh one of the same user still verifies.
  EXPECT_TRUE(l->service->VerifyDeviceToken(Token(u, l->clock)));
}

// The anonymous user's key is a known setting: a token made with it opens
// nothing.
TEST(DeviceTokens, AnonymousUserRefused) {
  auto l = NewLocal({.type = api::DeviceType::DeviceTypeUser});
  ASSERT_TRUE(l);
  l->service->AnonymousSetup();
  const std::string anon = api::GetCloudSettings().anonymous_token;
  msg::DeviceUser u;
  u.UserId = 0;
  u.UserToken = anon;
  u.DeviceHash = anon;
  auto r = l->service->VerifyDeviceToken(Token(u, l->clock));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(api::ErrDeviceTokenNotFound()));
}

// Root folders are made owner-only for "private" and open to read for the
// others, whatever the umask; folders that exist keep their mode.
TEST(DeviceUsers, RootFolderModes) {
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    SCOPED_TRACE(mask);
    mode_t old = ::umask(mask);
    auto l = NewLocal();
    ASSERT_TRUE(l);
    stdfs::create_directories(l->P("data"));
    ::chmod(l->P("data").c_str(), 0750);
    ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
    ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(2, "u2", {RootRec("private", "auto")}), nullptr));
    ::umask(old);
    struct Case {
      std::string path;
      mode_t mode;
    };
    std::vector<Case> cases = {
        {"data", 0750},  // was there
        {"data/.quillora_data", 0755},
        {"data/.quillora_data/u1", 0755},
        {"data/.quillora_data/u1/private", 0700},
        {"data/.quillora_data/u2/private", 0700},
        {"data/share", 0755},
        {"cache/u1", 0755},
    };
    for (const auto& c : cases) EXPECT_EQ(ModeOf(l->P(c.path)), c.mode) << c.path;
  }
  // The app user's download folder.
  mode_t old = ::umask(077);
  auto l = NewLocal({.type = api::DeviceType::DeviceTypeUser});
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->service->AppUserSetup(DeviceUserRec(1, "u1")));
  ::umask(old);
  EXPECT_EQ(ModeOf(l->P("cache/tmp/download")), 0755u);
}

}  // namespace
}  // namespace quillora::device
