/*
 * Checks the doubles themselves, so that tests built on them can rely on their default answers,
 * hooks and call logs. Most cases follow one pattern: call a double with nothing set, expect its
 * default error, set a field or hook, call again, then read the log. Two cases go through
 * TestDevice to see which of several sources it prefers. The last part wraps a noting transport in
 * ForwardingTransport and compares calls, answers and contexts from a table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "lib/httpserver/request.h"
#include "tests/testdevice/cachedouble.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/explorerdouble.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/searchdouble.h"
#include "tests/testdevice/serverpeerdouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::tests::testdevice {
namespace {

// Fills only the token and the id. The token is stored inside the user as well as used as the map
// key by the callers, so both must be given the same text.
msg::DeviceUser User(std::string token, int32_t id) {
  msg::DeviceUser u;
  u.UserToken = std::move(token);
  u.UserId = id;
  return u;
}

// Follows one session from its first users through an update and its streams to its close. The key
// cache is a separate object handed in by the caller, which is why the users stored there do not
// depend on the session.
TEST(ServerPeerDouble, UsersGoToTheKeyCacheAndOutliveTheSession) {
  KeyCacheDouble cache;
  auto peer = std::make_shared<ServerPeerDouble>(std::string(56, 'k'), 77, api::DeviceUserMap{{"u1", User("u1", 1)}});
  EXPECT_TRUE(peer->GetDeviceUser("u1"));
  auto missing = peer->GetDeviceUser("u2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "device user not found");

  peer->UpdateUserDevices(cache, {{"u2", User("u2", 2)}});
  // The update replaces the set rather than adding to it: u1 came with the constructor and is gone
  // once a map with only u2 arrives.
  EXPECT_FALSE(peer->GetDeviceUser("u1"));
  ASSERT_TRUE(cache.GetDeviceUser("u2"));
  // One entry only: the users given to the constructor never went to this cache.
  EXPECT_EQ(cache.Count("UpdateDeviceUsers"), 1u);

  // No repositories until the first update; a copy afterwards.
  EXPECT_FALSE(peer->GetDeviceUserRepos().has_value());
  peer->UpdateUserRepos({{"u2", msg::DeviceRepo{}}});
  auto repos = peer->GetDeviceUserRepos();
  ASSERT_TRUE(repos.has_value());
  // Empties the test's copy; the next line would see 0 instead of 1 if the peer had handed out its
  // own map.
  repos->clear();
  EXPECT_EQ(peer->GetDeviceUserRepos()->size(), 1u);

  // The cloud's streams come out of Accept until the session dies.
  auto [a, b] = base::ConnPair();
  // Pushed before Accept is called, so the accept has a stream waiting and returns at once.
  ASSERT_TRUE(peer->PushStream(a));
  auto got = peer->Accept();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
  // From here on both directions must refuse: Accept has nothing left to give and PushStream turns
  // b away.
  ASSERT_TRUE(peer->Close());
  EXPECT_TRUE(peer->IsClosed());
  EXPECT_TRUE(peer->DieChannel()->Closed());
  EXPECT_FALSE(peer->Accept());
  EXPECT_FALSE(peer->PushStream(b));
}

TEST(TestDevice, RegistrationDataComesFromTheLiveSessionElseTheKeyCache) {
  auto d = TestDevice::New({.device_id = "FFFF0006"});
  ASSERT_TRUE(d);
  // With neither a session nor a key cache there is nothing to answer from, and the result is null
  // rather than an error.
  EXPECT_EQ((*d)->ServerPeerCache(), nullptr);
  KeyCacheDouble cache;
  cache.UpdateServerKey("cached-key", 5);
  (*d)->SetKeyCache(&cache);
  ASSERT_NE((*d)->ServerPeerCache(), nullptr);
  // The 5 is the id given to UpdateServerKey above, which shows that the answer is read from the
  // key cache.
  EXPECT_EQ((*d)->ServerPeerCache()->DeviceBussinessId(), 5);

  // Key and id both differ from the cached pair, so the source of an answer can be told from its
  // value.
  auto peer = std::make_shared<ServerPeerDouble>("live-key", 9, api::DeviceUserMap{});
  (*d)->SetServerPeer(peer);
  EXPECT_EQ((*d)->ServerPeerCache()->ServerKey(), "live-key");
  auto got = (*d)->GetServerPeer(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, peer);
  (void)peer->Close();
  // A dead session is no session.
  EXPECT_EQ((*d)->ServerPeerCache()->ServerKey(), "cached-key");
  // The key cache only replaces the registration data. It cannot stand in for a session, so this
  // lookup fails while the cached key is still served.
  EXPECT_FALSE((*d)->GetServerPeer(0));
}

TEST(TestDevice, AdminUserTokenFromTheResolverElseTheOwner) {
  auto d = TestDevice::New({.device_id = "FFFF0007"});
  ASSERT_TRUE(d);
  PathResolverDouble resolver;
  DeviceServiceDouble service("FFFF0007");
  struct Case {
    std::string admin, owner, want;
  };
  // Covers the four combinations of empty and set. An admin token wins whenever it is there, so
  // {"admin", "owner"} gives "admin"; the owner counts only when admin is empty; two empty tokens
  // give an empty answer.
  const Case cases[] = {{"", "", ""}, {"", "owner", "owner"}, {"admin", "owner", "admin"}, {"admin", "", "admin"}};
  (*d)->SetPathResolver(&resolver);
  (*d)->SetDeviceService(&service);
  // The fields change after both doubles were attached, so the cases pass only if the device reads
  // them anew on each call.
  for (const Case& c : cases) {
    resolver.admin_user_token = c.admin;
    service.owner_user_token = c.owner;
    EXPECT_EQ((*d)->GetAdminUserToken(), c.want) << c.admin << "/" << c.owner;
  }
}

TEST(DeviceServiceDouble, RecordsCallsAndAnswersLikeAServiceWithoutTheUser) {
  DeviceServiceDouble s("DEV1");
  auto explorer = std::make_shared<FileExplorerDouble>();
  s.explorers["u1"] = explorer;
  auto e = s.GetExplorer("u1");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, explorer);
  auto none = s.GetExplorer("u2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "user not in device");
  EXPECT_TRUE(s.VerifyDeviceToken("t").error().Is(api::ErrDeviceTokenNotFound()));
  EXPECT_TRUE(s.VersionBackup().error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(s.CreateKVDB().error().Is(api::ErrNotSupported()));
  // Compares the whole list, order included. The failed lookup of u2 is in it, because logging
  // comes before the answer is chosen.
  EXPECT_EQ(s.Methods(), (std::vector<std::string>{"GetExplorer", "GetExplorer", "VerifyDeviceToken", "VersionBackup",
                                                   "CreateKVDB"}));
  auto calls = s.CallsOf("GetExplorer");
  ASSERT_EQ(calls.size(), 2u);
  // Index 1 is the second GetExplorer call; CallsOf leaves the other methods out.
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"u2"});
}

TEST(UserServiceDouble, SessionsAndLogins) {
  UserServiceDouble u;
  u.sessions["sid-1"] = "uuid-1";
  auto ok = u.VerifySessionId("sid-1", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "uuid-1");
  // An empty id and an unknown one get the same error, so a caller cannot tell them apart by it.
  EXPECT_TRUE(u.VerifySessionId("", false).error().Is(api::ErrForbidden()));
  EXPECT_TRUE(u.VerifySessionId("sid-2", false).error().Is(api::ErrForbidden()));

  // One hook receives the method's name and its arguments as text, so the result here is the name,
  // a colon and the first argument: "SessionLogin:uuid-9". It reads args[0] and therefore needs a
  // login with at least one argument.
  u.OnLogin = [](std::string_view method, const std::vector<std::string>& args) -> base::Result<msg::LoginResult> {
    msg::LoginResult r;
    r.SessionId = std::string(method) + ":" + args[0];
    return r;
  };
  auto r = u.SessionLogin("uuid-9", "sid-9", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SessionId, "SessionLogin:uuid-9");
  auto calls = u.CallsOf("SessionLogin");
  ASSERT_EQ(calls.size(), 1u);
  // The log holds strings, so the bool true is expected as the word "true".
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"uuid-9", "sid-9", "true"}));
}

TEST(SearchRootDouble, ClosesAfterItsLastUserRoot) {
  SearchRootDouble s("/idx");
  s.AddUserRoot("u1", "private");
  s.AddUserRoot("u2", "share");
  // Adding the same root twice is deliberate. The count for u2/share is now 2, and with u1/private
  // there are 3 uses to undo.
  s.AddUserRoot("u2", "share");
  s.RemoveUserRoot("u2", "share");
  s.RemoveUserRoot("u1", "private");
  // After two removals one use of u2/share remains (3 - 2 = 1). A plain set of names would already
  // be empty here and would have closed too early.
  EXPECT_FALSE(s.IsClosed());
  s.RemoveUserRoot("u2", "share");
  EXPECT_TRUE(s.IsClosed());
  EXPECT_FALSE(s.Close()) << "a second close is \"already die\"";
}

TEST(CacheDoubles, HttpCacheRelaysTheOpenersAnswer) {
  HttpCacheDouble cache;
  httpserver::Request req;
  req.method = "GET";
  req.target = "/imageonline/small/D2/a.jpg";
  api::RequestOpener opener = [](httpserver::Request& r) -> base::Result<httpserver::Response> {
    httpserver::Response resp;
    // A status other than the usual 200 shows that the number is relayed and not a default of the
    // recorder.
    resp.status = 203;
    // Echoes the target the opener was given, so the header check below also proves that the
    // request reached it.
    resp.header.Set("X-From", r.target);
    resp.body = httpserver::BodyFromString("thumb");
    return resp;
  };
  base::ResponseRecorder w;
  ASSERT_TRUE(cache.Do(api::kCacheFileGet, "D2/imageonline/small/D2/a.jpg", opener, w, req));
  EXPECT_EQ(w.status(), 203);
  EXPECT_EQ(w.body(), "thumb");
  EXPECT_EQ(w.sent_headers().Get("X-From"), "/imageonline/small/D2/a.jpg");
  // The policy constant is logged as its number in text form, ahead of the key, the method and the
  // target.
  EXPECT_EQ(cache.CallsOf("Do")[0].args[0], "3");

  CacheDouble files;
  EXPECT_TRUE(files.Get("a").error().Is(base::ErrNotExist()));
  ImageCacheDouble images;
  // The descriptor of -1 is no open file; that is enough here, since the double does not read the
  // source.
  EXPECT_TRUE(images.GetImage(api::MediaFile{-1, "/a.jpg"}, "private/a.jpg", 120, 120).error().Is(api::ErrNotSupported()));
}

TEST(FileExplorerDouble, AnswersNotSupportedUnlessToldOtherwise) {
  FileExplorerDouble e;
  auto ctx = base::Background();
  EXPECT_TRUE(e.Mkdir(ctx, "/D/private/x", 0).error().Is(api::ErrNotSupported()));
  e.OnMkdir = [](const base::ContextPtr&, std::string_view, uint32_t) { return base::Ok(); };
  // The same call as before now succeeds, and the only change is the hook.
  EXPECT_TRUE(e.Mkdir(ctx, "/D/private/x", 0755));
  msg::DeviceRoot root;
  root.Name = "private";
  e.roots["private"] = root;
  EXPECT_EQ(e.RootPaths().size(), 1u);
  // Index 1 is the second Mkdir, as the failed first one was logged too. The mode is logged in
  // decimal: octal 0755 is 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(e.CallsOf("Mkdir")[1].args, (std::vector<std::string>{"/D/private/x", "493"}));
}

// An inner transport that notes each call with its arguments and answers
// in a way the caller can tell apart.
class NotingTransport final : public TransportDouble {
 public:
  std::vector<std::string> calls;
  // Holds the context of the latest stream call. It is kept apart from the text log because a
  // context is compared as an object.
  base::ContextPtr ctx_seen;

  api::AccessInfo AccessInfo(std::string_view d) override {
    calls.push_back("AccessInfo " + std::string(d));
    // The direct address is built from the argument, so a wrong device id would show in the answer
    // as well as in the log.
    return {api::kPeerIpv6, "direct-" + std::string(d), "relay"};
  }
  base::Status Close() override {
    calls.push_back("Close");
    // Fails on purpose: a wrapper that closed the inner transport but returned its own Ok would be
    // noticed.
    return base::Fail("inner close");
  }
  base::Result<base::ConnPtr> LanReverse(std::string_view t, std::string_view v4, std::string_view ip,
                                         int port) override {
    calls.push_back(fmt::format("LanReverse {} {} {} {}", t, v4, ip, port));
    return base::Fail("inner reverse");
  }
  std::vector<msg::TransportClientInfo> LinkStatus() override {
    calls.push_back("LinkStatus");
    // Two default entries; the test looks only at their number.
    return std::vector<msg::TransportClientInfo>(2);
  }
  void NetworkReset(base::TimePoint t) override {
    calls.push_back(fmt::format("NetworkReset {}", t.time_since_epoch().count()));
  }
  base::Result<api::PeerStream> OpenGroupStream(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                                api::DeviceType t, api::GroupConnDirection dir,
                                                api::TransportControl c) override {
    ctx_seen = ctx;
    calls.push_back(fmt::format("OpenGroupStream {} {} {} {} {}", u, d, static_cast<int>(t), dir, c));
    // No stream is needed, since the test reads only the peer type. It differs from the one
    // OpenStream2 returns, so a mix-up of the two methods shows.
    return api::PeerStream{nullptr, api::kPeerForwarder1};
  }
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                         api::DeviceType t, api::AccessType a) override {
    ctx_seen = ctx;
    calls.push_back(fmt::format("OpenStream {} {} {} {}", u, d, static_cast<int>(t), a));
    return base::Fail("inner stream");
  }
  base::Result<api::PeerStream> OpenStream2(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                            api::DeviceType t, api::AccessType a,
                                            api::TransportControl c) override {
    ctx_seen = ctx;
    calls.push_back(fmt::format("OpenStream2 {} {} {} {} {}", u, d, static_cast<int>(t), a, c));
    return api::PeerStream{nullptr, api::kPeerUdp};
  }
};

// Each call reaches the inner transport once, with its own arguments and
// context, and the inner transport's answer comes back unchanged.
TEST(ForwardingTransport, EveryCallReachesTheInnerTransport) {
  auto inner = std::make_shared<NotingTransport>();
  ForwardingTransport f(inner);
  // A context of its own, so a wrapper passing on a plain background context would fail the
  // comparison in the loop.
  auto ctx = base::WithValue(base::Background(), "call", std::string("mine"));
  const auto share = api::DeviceType::DeviceTypeShare;
  // The notes write the device type as an int, so the expected texts need the same number.
  const int share_n = static_cast<int>(share);
  // Answers as text: the error, or the link a stream came over.
  auto text = [](const auto& r) -> std::string {
    if (!r) return r.error().Text();
    // Has to be if constexpr: peer_type exists only on a PeerStream, and for the other result
    // types this branch must not be compiled at all.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, api::PeerStream>) return std::to_string(r->peer_type);
    return "ok";
  };
  struct Case {
    std::string want_call;
    // The lambdas capture by reference and run later in the loop, while f, ctx, text and share are
    // still alive.
    std::function<std::string()> call;  // the answer as text
    std::string want_answer;
    bool has_ctx;
  } cases[] = {
      {"AccessInfo D1",
       [&] {
         auto a = f.AccessInfo("D1");
         return fmt::format("{} {} {}", a.peer_type, a.direct_addr, a.relay_addr);
       },
       fmt::format("{} direct-D1 relay", api::kPeerIpv6), false},
      {"Close", [&] { return text(f.Close()); }, "inner close", false},
      {"LanReverse T 1.2.3.4 10.0.0.2 7", [&] { return text(f.LanReverse("T", "1.2.3.4", "10.0.0.2", 7)); },
       "inner reverse", false},
      {"LinkStatus", [&] { return std::to_string(f.LinkStatus().size()); }, "2", false},
      {"NetworkReset 42",
       [&] {
         f.NetworkReset(base::TimePoint(base::Duration(42)));
         return std::string("-");
       },
       "-", false},
      {fmt::format("OpenGroupStream u1 D2 {} {} {}", share_n, api::kGroupListenerSends, api::kTransportBig),
       [&] { return text(f.OpenGroupStream(ctx, "u1", "D2", share, api::kGroupListenerSends, api::kTransportBig)); },
       std::to_string(api::kPeerForwarder1), true},
      {fmt::format("OpenStream u2 D3 {} {}", share_n, api::kAllPathsOrCloud),
       [&] { return text(f.OpenStream(ctx, "u2", "D3", share, api::kAllPathsOrCloud)); }, "inner stream",
       true},
      {fmt::format("OpenStream2 u3 D4 {} {} {}", share_n, api::kP2PByUDP, api::kTransportBig),
       [&] { return text(f.OpenStream2(ctx, "u3", "D4", share, api::kP2PByUDP, api::kTransportBig)); },
       std::to_string(api::kPeerUdp), true},
  };
  for (const Case& c : cases) {
    // The inner transport serves all cases, so the log and the context are reset first. Otherwise
    // a stale context could make a later case pass.
    inner->calls.clear();
    inner->ctx_seen = nullptr;
    EXPECT_EQ(c.call(), c.want_answer) << c.want_call;
    // Comparing with a list of one entry rejects a missing call, a repeated one and any extra call
    // made along the way.
    EXPECT_EQ(inner->calls, std::vector<std::string>{c.want_call});
    if (c.has_ctx) {
      EXPECT_EQ(inner->ctx_seen, ctx) << c.want_call;
    }
  }
}

}  // namespace
}  // namespace quillora::tests::testdevice
