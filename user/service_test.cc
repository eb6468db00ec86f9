// The lookups, lists and device tokens of the user service.
#include <thread>

#include "user/testing_util_test.h"
#include "utils/blockcipher.h"

namespace quillora::user::testing {
namespace {

std::unique_ptr<Env> LoggedIn(EnvOptions o = {}) {
  auto e = NewEnv(std::move(o));
  if (!e) return nullptr;
  auto r = e->svc->PhoneLogin("100", "pw-a", "", "", true);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? std::move(e) : nullptr;
}

// The cloud's record of a device.
json CloudDevice(Env& e, const std::string& id) {
  auto state = e.cloud->State();
  EXPECT_TRUE(state);
  for (const auto& d : (*state)["devices"]) {
    if (d["deviceId"] == id) return d;
  }
  return json();
}

// This device is made fresh on every lookup: "Local" in the display
// language, device type 1, online, the "abs" root at "/" and the roots of
// the user's local explorer except "cache" (an "abs" there wins).
TEST(UserLookups, ThisDevice) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  e->app->StaticInfo().SearchDefault = true;
  auto bare = e->svc->GetDevice("app-session", kPC);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->DeviceName, "Local");
  EXPECT_EQ(bare->DeviceType, 1);
  EXPECT_TRUE(bare->Online);
  ASSERT_EQ(bare->RootPaths.size(), 1u);
  EXPECT_EQ(bare->RootPaths["abs"].AbsPath, "/");
  EXPECT_EQ(bare->RootPaths["abs"].DisplayName, msg::DefaultPathByName2("en", "abs"));
  EXPECT_TRUE(bare->RootPaths["abs"].SearchSupported);

  ASSERT_TRUE(e->svc->PhoneLogin("100", "pw-a", "", "", true));
  msg::UserDevice me;
  me.DeviceId = kPC;
  auto local = std::make_shared<RemoteDouble>(me);
  auto root = [](std::string name, std::string path) {
    msg::DeviceRoot r;
    r.Name = name;
    r.DisplayName = name;
    r.AbsPath = path;
    return r;
  };
  local->explorer->roots = {{"cache", root("cache", "/tmp/c")}, {"home", root("home", "/home/a")},
                            {"abs", root("abs", "/Volumes")}};
  e->ds.OnGetLocalDevice = [&](std::string_view uuid) -> base::Result<api::UserVirtualDevicePtr> {
    EXPECT_EQ(uuid, kUserA);
    return local;
  };
  auto full = e->svc->GetDevice("app-session", kPC);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->RootPaths.count("cache"), 0u);
  EXPECT_EQ(full->RootPaths["home"].AbsPath, "/home/a");
  EXPECT_EQ(full->RootPaths["abs"].AbsPath, "/Volumes");
  // The session's own record of this device does not replace it.
  EXPECT_NE(full->DeviceName, CloudDevice(*e, kPC)["name"]);
}

// The lookups of a session: devices, business identifiers, remote and
// versioned devices, monopolised devices, deletions; each with its error
// when nothing matches.
TEST(UserLookups, SessionLists) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  auto none = e->svc->GetDevices("app-session");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(api::ErrDeviceNotMatched()));
  EXPECT_TRUE(e->svc->GetUser("app-session").error().Is(api::ErrUserNotFound()));
  EXPECT_TRUE(e->svc->GetDeviceToken("app-session", kPC).error().Is(api::ErrUserNotFound()));

  ASSERT_TRUE(e->svc->PhoneLogin("100", "pw-a", "", "", true));
  auto all = e->svc->GetDevices("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  auto nas = e->svc->GetDeviceByBusinessId("app-any", 11);
  ASSERT_TRUE(nas);
  EXPECT_EQ(nas->DeviceId, kNAS);
  EXPECT_TRUE(e->svc->GetDeviceByBusinessId("", 99).error().Is(api::ErrDeviceNotFound()));
  EXPECT_TRUE(e->svc->GetDevice("", "NOPE").error().Is(api::ErrDeviceNotFound()));

  auto remote = e->svc->GetRemoteDevice("", kNAS);
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)->DeviceId(), kNAS);
  EXPECT_TRUE(e->svc->GetRemoteDevice("", kPC).error().Is(api::ErrDeviceNotMatched()));
  EXPECT_TRUE(e->svc->GetVersionDevice("", kNAS).error().Is(api::ErrDeviceNotMatched()));

  msg::UserDevice mono;
  mono.DeviceId = "MONO1";
  mono.ID = 50;
  e->svc->UpdateMonopolises("ignored", {mono});
  EXPECT_TRUE(e->svc->GetDevice("", "MONO1"));
  auto renamed = e->svc->Rename("", 50, "Exclusive");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(e->svc->GetDevice("", "MONO1")->DeviceName, "Exclusive");
  EXPECT_TRUE(e->svc->Rename("", 4242, "x").error().Is(api::ErrNotSupported()));
  e->svc->UpdateMonopolises("", {});
  EXPECT_FALSE(e->svc->GetDevice("", "MONO1"));

  e->svc->DeviceDelete(12);
  auto after = e->svc->GetDevices("");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u);
  EXPECT_FALSE(e->svc->GetDevice("", "PC2"));

  // A request through the cloud to the storage goes out in the user's
  // name with the device's type.
  e->ds.OnP2POverTcpServer = [](std::string_view, std::string_view, api::DeviceType,
                                const msg::Message&) -> base::Result<base::ConnPtr> { return base::ConnPtr(); };
  msg::Message m;
  m.Path = "/x";
  ASSERT_TRUE(e->svc->ConnectDeviceOverTcp("", kNAS, m));
  auto calls = e->ds.CallsOf("P2POverTcpServer");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], kUserA);
  EXPECT_EQ(calls[0].args[1], kNAS);
  EXPECT_EQ(calls[0].args[3], "/x");
  EXPECT_TRUE(e->svc->ConnectDeviceOverTcp("", "NOPE", m).error().Is(api::ErrDeviceNotFound()));
}

// "app-any" finds a cached session when there is no application session
// (a storage caches callers' sessions only).
TEST(UserLookups, AppAnyWithoutApplicationSession) {
  auto e = NewEnv({.device_id = kNAS, .type = api::DeviceType::DeviceTypeShare, .serial = "SN1"});
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->svc->SessionLogin(kUserA, kSidA, false));
  EXPECT_FALSE(e->svc->GetUser("app-session"));
  auto any = e->svc->GetUser("app-any");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->UUID, kUserA);
  EXPECT_EQ(e->svc->GetUser(kSidA)->UUID, kUserA);
}

// The feature names a device answers for: its flags where it has a feature
// record, true for anything else.
TEST(UserLookups, IsFeatureSupported) {
  auto e = LoggedIn();
  ASSERT_TRUE(e);
  struct Row {
    std::string device, feature;
    bool want;
  };
  std::vector<Row> rows = {
      {kNAS, "SMB", true},   {kNAS, "SFTP", false}, {kNAS, "WEBDAV", true}, {kNAS, "S3", false},
      {kNAS, "OTHER", true}, {"PC2", "SFTP", true},  {"NOPE", "SMB", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(e->svc->IsFeatureSupported("", r.device, r.feature), r.want) << r.device << " " << r.feature;
  }
}

// A device token for this device is keyed by the session's own device hash,
// for another device by that device's hash; both verify for the user.
TEST(UserLookups, DeviceTokens) {
  auto e = LoggedIn();
  ASSERT_TRUE(e);
  json pc = CloudDevice(*e, kPC), nas = CloudDevice(*e, kNAS);
  for (const auto& [id, hash] : std::vector<std::pair<std::string, std::string>>{{kPC, pc["hash"]}, {kNAS, nas["hash"]}}) {
    SCOPED_TRACE(id);
    auto t1 = e->svc->GetDeviceToken("", id);
    auto t2 = e->svc->GetDeviceToken("", id);
    ASSERT_TRUE(t1 && t2);
    EXPECT_NE(*t1, *t2);
    auto lookup = [&](int64_t uid) -> std::pair<std::string, std::string> {
      EXPECT_EQ(uid, 1);
      return {hash, kUserA};
    };
    EXPECT_EQ(utils::DeviceVerify(*t1, lookup, e->clock), kUserA);
    auto wrong = [&](int64_t) -> std::pair<std::string, std::string> { return {"other-hash", kUserA}; };
    EXPECT_EQ(utils::DeviceVerify(*t1, wrong, e->clock), "");
  }
  EXPECT_TRUE(e->svc->GetDeviceToken("", "NOPE").error().Is(api::ErrDeviceNotFound()));
}

// Virtual devices: added with this device as their relative device (the
// third part of a long enough identifier names it too), "abs" named;
// adding the same record twice changes nothing, another record under the
// same identifier replaces and returns the old one.
TEST(UserLookups, VirtualDevices) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  struct Row {
    std::string id, want;
  };
  std::vector<Row> rows = {{"SMB_host_x_share", "SMB_host_" + kPC + "_share"},
                           {"SFTP_host_x", "SFTP_host_" + kPC},
                           {"SFTP_host_x_a_b", "SFTP_host_" + kPC + "_a_b"},
                           {"WEBDAV_only", "WEBDAV_only"},
                           {"plain", "plain"}};
  int64_t n = 100;
  for (const Row& r : rows) {
    msg::UserDevice d;
    d.DeviceId = r.id;
    d.ID = ++n;
    d.RootPaths["abs"].AbsPath = "/";
    EXPECT_FALSE(e->svc->VirtualDeviceAdd(d));
    auto got = e->svc->GetDevice("", r.want);
    ASSERT_TRUE(got) << r.id;
    EXPECT_EQ(got->RelativeDeviceId, kPC);
    EXPECT_TRUE(got->Owner);
    EXPECT_EQ(got->RootPaths["abs"].DisplayName, msg::DefaultPathByName2("en", "abs"));
  }
  msg::UserDevice d;
  d.DeviceId = "SMB_host_x_share";
  d.ID = 101;
  d.RootPaths["abs"].AbsPath = "/";
  EXPECT_FALSE(e->svc->VirtualDeviceAdd(d));  // the same record again
  d.DeviceName = "renamed";
  auto old = e->svc->VirtualDeviceAdd(d);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->DeviceName, "");
  EXPECT_EQ(e->svc->GetDevice("", "SMB_host_" + kPC + "_share")->DeviceName, "renamed");
  auto removed = e->svc->VirtualDeviceDelete(101);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->DeviceName, "renamed");
  EXPECT_FALSE(e->svc->VirtualDeviceDelete(101));
  // Without a session the virtual devices alone are no list.
  EXPECT_FALSE(e->svc->GetDevices(""));
  ASSERT_TRUE(e->svc->PhoneLogin("100", "pw-a", "", "", true));
  EXPECT_EQ(e->svc->GetDevices("")->size(), 3u + rows.size() - 1);
}

// The device list reset asks the cloud for the application session's list
// and replaces it; an empty list replaces it too and fails; a refusal or a
// missing session or tunnel changes nothing.
TEST(UserLookups, DeviceListReset) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->svc->DeviceListReset().error().Text(), "not login");
  auto r = e->svc->PhoneLogin("100", "pw-a", "", "", true);
  ASSERT_TRUE(r);
  ASSERT_TRUE(e->svc->DeviceListReset());
  auto req = e->Requests("/api/user/loginSession");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(json::parse(req[0]["body"].get<std::string>())["sessionId"], r->SessionId);

  ASSERT_TRUE(e->cloud->Script("api", "/api/user/loginSession", {{"success", -101}, {"error", "session expired"}}));
  EXPECT_EQ(e->svc->DeviceListReset().error().Text(), "session expired");
  EXPECT_EQ(e->svc->GetDevices("")->size(), 3u);

  ASSERT_TRUE(e->cloud->Script("api", "/api/user/loginSession",
                               {{"status", 200}, {"body", R"({"result":{"devices":[]}})"}}));
  auto empty = e->svc->DeviceListReset();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrDeviceListEmpty()));
  EXPECT_TRUE(e->svc->GetDevices("")->empty());
  // Explorers stay as they were.
  EXPECT_TRUE(e->svc->GetRemoteDevice("", kNAS));

  e->SetTunnel(false);
  EXPECT_TRUE(e->svc->DeviceListReset().error().Is(ErrOffline()));
}

// Renames and lookups at once: readers get whole records, old or new, and
// never a record being changed (run under ThreadSanitizer too).
TEST(UserLookups, RenameBesideLookups) {
  auto e = LoggedIn();
  ASSERT_TRUE(e);
  const std::string original = CloudDevice(*e, kNAS)["name"];
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto all = e->svc->GetDevices("");
        if (!all) {
          ++bad;
          continue;
        }
        for (const auto& d : *all) {
          if (d.ID == 11 && d.DeviceName.rfind("name-", 0) != 0 && d.DeviceName != original) {
            ++bad;
          }
        }
        auto one = e->svc->GetDevice("", kNAS);
        if (!one) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    auto r = e->svc->Rename("", 11, "name-" + std::to_string(i));
    if (!r) {
      ADD_FAILURE() << "rename " << i << ": " << r.error().Text();
      break;  // the readers are joined below
    }
    EXPECT_EQ(r->DeviceName, "name-" + std::to_string(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(e->svc->GetDevice("", kNAS)->DeviceName, "name-299");
}

}  // namespace
}  // namespace quillora::user::testing
