// The logins of the user service against the fake cloud's tunnel API.
#include <sys/stat.h>

#include "user/testing_util_test.h"

namespace quillora::user::testing {
namespace {

using LoginCall = std::function<base::Result<msg::LoginResult>(api::UserService&)>;

base::Result<msg::LoginResult> LoginA(api::UserService& s, bool app = true) {
  return s.PhoneLogin("100", "pw-a", "req-1", "ans-1", app);
}

// Every variant sends this device's identifier, serial and initial name
// with its own fields to its path, and files the answer with its
// application flag.
TEST(UserLogin, VariantsSendTheirFieldsAndFileTheSession) {
  const json common = {{"deviceId", kPC}, {"serial", "SER-1"}, {"initialName", "My Mac"}};
  auto with = [&](json extra) {
    json j = common;
    j.update(extra);
    return j;
  };
  struct Row {
    std::string name, path;
    LoginCall call;
    json body;
    bool app_flag;
  };
  std::vector<Row> rows = {
      {"PhoneLogin", "/api/user/login", [](api::UserService& s) { return LoginA(s, true); },
       with({{"phone", "100"}, {"password", "pw-a"}, {"requestId", "req-1"}, {"answer", "ans-1"}}), true},
      {"PhoneLogin without flag", "/api/user/login", [](api::UserService& s) { return LoginA(s, false); },
       with({{"phone", "100"}, {"password", "pw-a"}, {"requestId", "req-1"}, {"answer", "ans-1"}}), false},
      {"SessionLogin", "/api/user/loginSession",
       [](api::UserService& s) { return s.SessionLogin(kUserA, kSidA, true); },
       with({{"uuid", kUserA}, {"sessionId", kSidA}}), true},
      {"RegistAndLogin", "/api/user/registAndLogin",
       [](api::UserService& s) { return s.RegistAndLogin("300", "pw-c", "123456", "nonce"); },
       with({{"phone", "300"}, {"password", "pw-c"}, {"code", "123456"}, {"codeNonce", "nonce"}}), true},
      {"RegistAndLoginViaSms", "/api/user/registAndLoginViaSms/",
       [](api::UserService& s) { return s.RegistAndLoginViaSms("100", "123456", "nonce", false); },
       with({{"phone", "100"}, {"code", "123456"}, {"codeNonce", "nonce"}}), false},
      {"RegistAndLoginViaEmail", "/api/user/registAndLoginViaEmail/",
       [](api::UserService& s) { return s.RegistAndLoginViaEmail("a@example.com", "123456", "nonce", true); },
       with({{"email", "a@example.com"}, {"code", "123456"}, {"codeNonce", "nonce"}}), true},
      {"LoginViaEmail", "/api/user/loginViaEmail/",
       [](api::UserService& s) { return s.LoginViaEmail("a@example.com", "123456", "nonce"); },
       with({{"email", "a@example.com"}, {"code", "123456"}, {"codeNonce", "nonce"}}), true},
      {"ResetAndLogin", "/api/user/resetAndLogin",
       [](api::UserService& s) { return s.ResetAndLogin("100", "pw-new", "123456", "nonce"); },
       with({{"phone", "100"}, {"password", "pw-new"}, {"code", "123456"}, {"codeNonce", "nonce"}}), true},
      {"ThirdPartRegist", "/api/user/wechatRegist",
       [](api::UserService& s) { return s.ThirdPartRegist("100", "123456", "nonce", "wx-new", "st", true); },
       with({{"phone", "100"}, {"code", "123456"}, {"codeNonce", "nonce"}, {"wechatCode", "wx-new"},
             {"state", "st"}}),
       true},
      {"ThirdPartLogin", "/api/user/appleLogin",
       [](api::UserService& s) -> base::Result<msg::LoginResult> {
         auto r = s.ThirdPartLogin("ap-a", false);
         if (!r) return base::Fail(r.error());
         if (!r->result) return base::Fail("no login: " + r->text);
         return *r->result;
       },
       {{"deviceId", kPC}, {"wechatCode", "ap-a"}, {"serial", "SER-1"}}, true},
  };
  json seed = UsersSeed();
  seed["smsCode"] = "123456";
  seed["users"][0]["apple"] = "ap-a";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = NewEnv({.serial = "SER-1", .seed = seed});
    ASSERT_TRUE(e);
    auto r = row.call(*e->svc);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->SessionId.empty());
    EXPECT_FALSE(r->UserToken.empty());
    auto reqs = e->Requests(row.path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()), row.body);
    EXPECT_EQ(reqs[0]["channel"], e->channel);
    // The application session: flagged by the login, or (client, nobody
    // logged in yet) the first session of a caller.
    auto app = e->impl().getUserSession(api::kAppSession, true);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->appSession, row.app_flag);
    EXPECT_EQ(app->user.UUID, r->UserToken);
    EXPECT_EQ(app->user.SessionId, r->SessionId);
    // Without the flag the session is cached under the cloud's session id.
    EXPECT_EQ(e->impl().getUserSession(r->SessionId, true), app);
    EXPECT_EQ(e->ds.Count("AppUserSetup"), 1u);
  }
}

// What the login hands to the rest of the instance: this device's record
// to the device service, the answer's local database id, virtual devices
// configured for the user, the end of anonymous mode; remote explorers for
// the user's other devices only.
TEST(UserLogin, SetupOfTheApplicationUser) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  msg::DeviceUser setup;
  e->ds.OnAppUserSetup = [&](const msg::DeviceUser& u) {
    setup = u;
    return base::Fail("setup failed");  // ignored
  };
  e->app->hooks.FetchLocalVirtualDevices = [](const msg::User& u) -> base::Result<std::vector<msg::UserDevice>> {
    msg::UserDevice d;
    d.DeviceId = "SMB_host_x_" + u.UUID;
    d.ID = 77;
    return std::vector<msg::UserDevice>{d};
  };
  e->app->SetAnonymous(true);
  auto r = LoginA(*e->svc);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->UserId, 1);
  EXPECT_EQ(r->NickName, "Alice");
  auto state = e->cloud->State();
  ASSERT_TRUE(state);
  json pc;
  for (const auto& d : (*state)["devices"]) {
    if (d["deviceId"] == kPC) pc = d;
  }
  ASSERT_FALSE(pc.is_null());
  EXPECT_EQ(setup.UserId, 1);
  EXPECT_EQ(setup.UserToken, kUserA);
  EXPECT_EQ(setup.TransKey.size(), (*state)["users"][0]["transKey"].get<std::string>().size());
  EXPECT_EQ(setup.DeviceHash, pc["hash"]);
  EXPECT_EQ(setup.DeviceToken, pc["deviceTokens"][kUserA]);
  EXPECT_EQ(e->svc->GetLocalDevDbID(), pc["id"].get<int64_t>());
  EXPECT_FALSE(e->app->IsAnonymous());
  auto vd = e->svc->GetDevice("app-session", "SMB_host_" + kPC + "_" + kUserA);
  ASSERT_TRUE(vd) << vd.error().Text();
  EXPECT_EQ(vd->ID, 77);
  EXPECT_TRUE(e->Remote("app-session", kNAS));
  EXPECT_TRUE(e->Remote("app-session", "PC2"));
  EXPECT_FALSE(e->Remote("app-session", kPC));
}

// A second user cannot take over: with the application flag -1000 "user";
// without it, when the cached sessions belong to another user. Nothing
// changes, and the explorers made for the refused session are closed.
TEST(UserLogin, ConflictWithAnotherUser) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->svc->PhoneLogin("200", "pw-b", "", "", true));
  auto r = LoginA(*e->svc, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUserConflict()));
  ASSERT_TRUE(Scope(r.error()));
  EXPECT_EQ(Scope(r.error())->code, -1000);
  EXPECT_EQ(Scope(r.error())->scope, "user");
  EXPECT_EQ(e->svc->GetUser("app-session")->UUID, kUserB);
  auto nas = e->Remote("app-session", kNAS);
  ASSERT_TRUE(nas);
  EXPECT_EQ(nas->closed.load(), 1);
  EXPECT_EQ(e->ds.Count("AppUserSetup"), 1u);

  // Without the flag, on a client, the first cached session's user decides.
  auto c = NewEnv();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->svc->SessionLogin(kUserB, kSidB, false));
  ASSERT_TRUE(c->svc->SessionLogin(kUserB, kSidB, false));  // the same user again: quiet
  auto other = c->svc->SessionLogin(kUserA, kSidA, false);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrUserConflict()));
  EXPECT_FALSE(c->impl().getUserSession(kSidA, true));
  EXPECT_EQ(c->ds.Count("AppUserSetup"), 1u);
}

// A storage logs in only users the cloud lists it for, and keeps only
// itself as the user's device; otherwise "serial not found" when it has no
// users yet, -403 when it has users or its cloud session cannot be had.
TEST(UserLogin, StorageMustBeListed) {
  auto e = NewEnv({.device_id = kNAS, .type = api::DeviceType::DeviceTypeShare, .serial = "SN1"});
  ASSERT_TRUE(e);
  auto a = LoginA(*e->svc);
  ASSERT_TRUE(a) << a.error().Text();
  auto devices = e->svc->GetDevices("app-session");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].DeviceId, kNAS);
  EXPECT_FALSE(e->Remote("app-session", "PC2"));
  e->svc->Logout();

  // User B is not a user of the storage: no cloud session at all.
  auto refused = e->svc->PhoneLogin("200", "pw-b", "", "", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoPermission()));
  EXPECT_EQ(Scope(refused.error())->code, -403);
  EXPECT_EQ(Scope(refused.error())->scope, "device");

  // A session without users: the storage was removed.
  e->app->SetServerPeer(std::make_shared<td::ServerPeerDouble>("key", 5, api::DeviceUserMap{}));
  auto removed = e->svc->PhoneLogin("200", "pw-b", "", "", true);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(), "serial not found");

  msg::DeviceUser someone;
  someone.UserToken = kUserA;
  e->app->SetServerPeer(std::make_shared<td::ServerPeerDouble>("key", 5, api::DeviceUserMap{{kUserA, someone}}));
  auto busy = e->svc->PhoneLogin("200", "pw-b", "", "", true);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrNoPermission()));
  EXPECT_FALSE(e->svc->GetUser("app-session"));
}

// An answer that reports a failure fails the login with its text, even when
// it carries a user; an answer without a result or without this device's
// record is refused cleanly; the tunnel's own errors come back unchanged.
TEST(UserLogin, RefusedAnswers) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->cloud->Script("api", "/api/user/login", {{"success", -5}, {"error", "too many tries"}}));
  auto r = LoginA(*e->svc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "too many tries");
  EXPECT_FALSE(e->svc->GetUser("app-session"));
  EXPECT_EQ(e->ds.Count("AppUserSetup"), 0u);
  EXPECT_FALSE(std::filesystem::exists(e->cache->Path(kDeviceListKey)));

  struct Row {
    std::string name;
    json body;
    const base::Error* want;
  };
  std::vector<Row> rows = {
      {"no result", {{"success", 0}}, &ErrLoginAnswerInvalid()},
      {"no user", {{"result", {{"devices", json::array()}}}}, &api::ErrUserNotFound()},
      {"no local device", {{"result", {{"user", {{"uid", 1}, {"uuid", kUserA}, {"sessionId", "s"}}}}}},
       &ErrLoginAnswerInvalid()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(e->cloud->Script("api", "/api/user/login", {{"status", 200}, {"body", row.body.dump()}}));
    auto x = LoginA(*e->svc);
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().Is(*row.want)) << x.error().Text();
    EXPECT_FALSE(e->svc->GetUser("app-session"));
  }

  ASSERT_TRUE(e->cloud->Script("api", "/api/user/login", {{"status", 500}, {"body", std::string(1500, 'e')}}));
  auto cut = LoginA(*e->svc);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), std::string(1024, 'e'));

  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string dead = "http://" + (*l)->ListenAddr().address;
  (void)(*l)->Close();
  e->app->SetTunnelApi(std::make_shared<app::TunnelClient>(app::TunnelClientOptions{.base = dead}));
  auto net = LoginA(*e->svc);
  ASSERT_FALSE(net);
  ASSERT_TRUE(Scope(net.error()));
  EXPECT_EQ(Scope(net.error())->code, -1000);
  EXPECT_EQ(Scope(net.error())->scope, "device");
}

// Without a tunnel API a login asks three times 2 s apart and then fails
// with "offline": not before 6 s of the service's clock.
TEST(UserLogin, NoTunnelIsOfflineAfterSixSeconds) {
  auto e = NewEnv({.tunnel = false});
  ASSERT_TRUE(e);
  base::TimePoint start = e->clock.Now();
  auto f = Async([&] { return LoginA(*e->svc); });
  // Should a check below fail, the login still ends (its pauses elapse)
  // before the future's destructor waits for it.
  struct Drain {
    base::ManualClock& clock;
    std::future<base::Result<msg::LoginResult>>& login;
    ~Drain() {
      for (int i = 0; i < 100 && login.valid() && login.wait_for(10ms) != std::future_status::ready; ++i) {
        clock.Advance(kTunnelRetryWait);
      }
    }
  } drain{e->clock, f};
  for (int i = 1; i <= kTunnelTries; ++i) {
    ASSERT_TRUE(Eventually([&] { return e->counting.pauses.load() == i; })) << "pause " << i;
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "done before pause " << i << " ended";
    e->clock.Advance(kTunnelRetryWait);
  }
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(e->clock.Now() - start, std::chrono::seconds(6));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOffline()));
  EXPECT_TRUE(e->Requests("/api/user/login").empty());
}

// The stored list: owner-only, the answer as received. Offline, it lets in
// only the session it was stored for: the first verification fails with
// "offline" carrying the result, the devices are offline, and the next
// verification succeeds without the cloud.
TEST(UserLogin, OfflineLoginFromTheStoredList) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  auto r = LoginA(*e->svc);
  ASSERT_TRUE(r) << r.error().Text();
  std::string path = e->cache->Path(kDeviceListKey);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  json stored = json::parse(in);
  EXPECT_EQ(stored["result"]["user"]["sessionId"], r->SessionId);
  EXPECT_EQ(stored["result"]["devices"].size(), 3u);

  e->svc->Logout();
  e->SetTunnel(false);

  // A session the list does not name: "offline" and nothing more.
  auto other = Async([&] { return e->svc->VerifySessionId("sid-unknown", false); });
  ASSERT_TRUE(DriveUntilReady(e->clock, other));
  auto o = other.get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "offline");
  EXPECT_EQ(OfflineResult(o.error()), nullptr);
  EXPECT_FALSE(e->svc->GetUser("app-any"));

  auto named = Async([&] { return e->svc->VerifySessionId(r->SessionId, false); });
  ASSERT_TRUE(DriveUntilReady(e->clock, named));
  auto n = named.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrOffline()));
  EXPECT_EQ(n.error().Text(), "offline");
  const msg::LoginResult* lr = OfflineResult(n.error());
  ASSERT_NE(lr, nullptr);
  EXPECT_EQ(lr->UserToken, kUserA);
  EXPECT_EQ(lr->SessionId, r->SessionId);

  auto v = e->svc->VerifySessionId(r->SessionId, false);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, kUserA);
  auto devices = e->svc->GetDevices(r->SessionId);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 3u);
  for (const auto& d : *devices) EXPECT_FALSE(d.Online) << d.DeviceId;
}

// Verification: the application session's own identifier without a cloud
// call; the force flag asks the cloud first; "" and the service's own keys
// are "forbidden" (-1004, "filebasic"); on the client role a session of
// another user than the application session's is "forbidden", forced or
// not; a storage serves every user it has.
TEST(UserLogin, VerifySessionId) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  auto r = LoginA(*e->svc);
  ASSERT_TRUE(r);
  size_t before = e->Requests("/api/user/loginSession").size();
  auto v = e->svc->VerifySessionId(r->SessionId, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, kUserA);
  EXPECT_EQ(e->Requests("/api/user/loginSession").size(), before);
  auto forced = e->svc->VerifySessionId(r->SessionId, true);
  ASSERT_TRUE(forced) << forced.error().Text();
  EXPECT_EQ(*forced, kUserA);
  EXPECT_EQ(e->Requests("/api/user/loginSession").size(), before + 1);

  for (std::string id : {"", "app-session", "app-any"}) {
    SCOPED_TRACE(id);
    auto x = e->svc->VerifySessionId(id, false);
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().Is(api::ErrForbidden()));
    EXPECT_EQ(Scope(x.error())->code, -1004);
    EXPECT_EQ(Scope(x.error())->scope, "filebasic");
  }
  EXPECT_EQ(e->Requests("/api/user/loginSession").size(), before + 1);

  // User B's session: unknown, logged in through the cloud, then refused;
  // cached now, refused again without a cloud call; forced, refused too.
  for (bool force : {false, false, true}) {
    auto b = e->svc->VerifySessionId(kSidB, force);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(api::ErrForbidden())) << b.error().Text();
  }
  EXPECT_EQ(e->Requests("/api/user/loginSession").size(), before + 3);

  // An identifier the cloud does not know: the cloud's refusal.
  auto unknown = e->svc->VerifySessionId("sid-nobody", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "session expired");

  // A storage serves both of its users.
  json seed = UsersSeed();
  seed["devices"][0]["users"] = {1, 2};
  auto s = NewEnv({.device_id = kNAS, .type = api::DeviceType::DeviceTypeShare, .serial = "SN1", .seed = seed});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->svc->PhoneLogin("100", "pw-a", "", "", true));
  auto sb = s->svc->VerifySessionId(kSidB, false);
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ(*sb, kUserB);
}

// A cached session lives 30 minutes after its last lookup by key; each
// lookup renews it; its explorers close when it expires. The application
// session does not expire.
TEST(UserLogin, SessionLifeRenewedByLookups) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  auto own = LoginA(*e->svc);
  ASSERT_TRUE(own);
  ASSERT_TRUE(e->svc->SessionLogin(kUserA, kSidA, false));
  auto remote = e->Remote(kSidA, kNAS);
  ASSERT_TRUE(remote);
  for (int i = 0; i < 3; ++i) {
    e->clock.Advance(29min);
    auto u = e->svc->GetUser(kSidA);
    ASSERT_TRUE(u) << "lookup " << i;
  }
  EXPECT_EQ(remote->closed.load(), 0);
  e->clock.Advance(31min);
  auto gone = e->svc->GetUser(kSidA);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(api::ErrUserNotFound()));
  EXPECT_TRUE(Eventually([&] { return remote->closed.load() == 1; }));
  EXPECT_TRUE(e->svc->GetUser("app-session"));
  EXPECT_EQ(e->Remote("app-session", kNAS)->closed.load(), 0);
}

// Logout drops the application session and every cached one (their
// explorers close); the lists of this computer stay.
TEST(UserLogin, Logout) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  ASSERT_TRUE(LoginA(*e->svc));
  ASSERT_TRUE(e->svc->SessionLogin(kUserA, kSidA, false));
  msg::UserDevice vd;
  vd.DeviceId = "WEBDAV_h_x";
  vd.RelativeDeviceId = "elsewhere";
  e->svc->VirtualDeviceAdd(vd);
  int64_t db_id = e->svc->GetLocalDevDbID();
  e->svc->Logout();
  EXPECT_FALSE(e->svc->GetUser("app-session"));
  EXPECT_FALSE(e->svc->GetUser(kSidA));
  EXPECT_EQ(e->Remote("app-session", kNAS)->closed.load(), 1);
  EXPECT_EQ(e->Remote(kSidA, kNAS)->closed.load(), 1);
  EXPECT_TRUE(e->svc->GetDevice("", "WEBDAV_h_x"));
  EXPECT_EQ(e->svc->GetLocalDevDbID(), db_id);
}

// One session's logout ends it alone; the application session's ends all.
TEST(UserLogin, LogoutSessionEndsThatSessionAlone) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  auto own = LoginA(*e->svc);
  ASSERT_TRUE(own);
  ASSERT_TRUE(e->svc->SessionLogin(kUserA, kSidA, false));
  auto remote = e->Remote(kSidA, kNAS);
  ASSERT_TRUE(remote);
  EXPECT_FALSE(e->svc->LogoutSession("no-such-session"));
  EXPECT_FALSE(e->svc->LogoutSession(kSidA));
  EXPECT_FALSE(e->svc->GetUser(kSidA));
  EXPECT_TRUE(Eventually([&] { return remote->closed.load() == 1; }));
  EXPECT_EQ(e->Remote("app-session", kNAS)->closed.load(), 0);
  EXPECT_TRUE(e->svc->GetUser("app-session")) << "another session's logout ended the program's login";
  ASSERT_TRUE(e->svc->SessionLogin(kUserA, kSidA, false));
  EXPECT_FALSE(e->svc->LogoutSession(api::kAppSession)) << "the service's own key is no session identifier";
  EXPECT_TRUE(e->svc->GetUser("app-session"));
  EXPECT_TRUE(e->svc->LogoutSession(own->SessionId));
  EXPECT_FALSE(e->svc->GetUser("app-session"));
  EXPECT_FALSE(e->svc->GetUser(kSidA));
}

// A storage serves many users: whichever login made a session, its logout
// ends that session alone, never another user's (and a later login of the
// first user is taken again).
TEST(UserLogin, StorageLogoutEndsOneUsersSessionAlone) {
  json seed = UsersSeed();
  seed["devices"][0]["users"] = {1, 2};
  auto e = NewEnv({.device_id = kNAS, .type = api::DeviceType::DeviceTypeShare, .serial = "SN1", .seed = seed});
  ASSERT_TRUE(e);
  auto a = LoginA(*e->svc, true);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(e->svc->SessionLogin(kUserB, kSidB, false));
  ASSERT_TRUE(e->svc->GetUser(a->SessionId));
  ASSERT_TRUE(e->svc->GetUser(kSidB));

  EXPECT_TRUE(e->svc->LogoutSession(a->SessionId));
  EXPECT_FALSE(e->svc->GetUser(a->SessionId));
  EXPECT_FALSE(e->svc->GetUser("app-session"));
  auto b = e->svc->GetUser(kSidB);
  ASSERT_TRUE(b) << "the first user's logout ended another user's session";
  EXPECT_EQ(b->UUID, kUserB);
  auto vb = e->svc->VerifySessionId(kSidB, false);
  ASSERT_TRUE(vb) << vb.error().Text();
  EXPECT_EQ(*vb, kUserB);

  // The other way round: B's logout leaves A's new login in place.
  auto again = LoginA(*e->svc, true);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(e->svc->LogoutSession(kSidB));
  EXPECT_FALSE(e->svc->GetUser(kSidB));
  EXPECT_TRUE(e->svc->GetUser(again->SessionId));
}

// The third-party login: an unbound account gives the cloud's text and no
// session.
TEST(UserLogin, ThirdPartLoginText) {
  auto e = NewEnv();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->cloud->Settings({{"thirdPartyText", "bind your phone"}}));
  auto r = e->svc->ThirdPartLogin("wx-unbound", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->result);
  EXPECT_EQ(r->text, "bind your phone");
  EXPECT_FALSE(e->svc->GetUser("app-any"));
  auto ok = e->svc->ThirdPartLogin("wx-a", true);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->result);
  EXPECT_EQ(ok->result->UserToken, kUserA);
}

}  // namespace
}  // namespace quillora::user::testing
