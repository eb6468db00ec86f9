#include "app/cloudlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "device/errors.h"
#include "conn/helpers.h"
#include "device/testing_util_test.h"
#include "lib/base/base64.h"
#include "lib/base/budgetsettings.h"
#include "lib/base/stop.h"
#include "sdkbase/message/target.h"

namespace quillora::app {
namespace {

using namespace device::testing;

size_t Count(fc::FakeCloud& c, const std::string& kind) {
  auto r = c.Records(kind);
  return r ? r->size() : 0;
}

size_t Lookups(fc::FakeCloud& c) {
  auto r = c.Records("api");
  size_t n = 0;
  if (r) {
    for (const auto& rec : *r) n += rec["path"] == api::GetCloudSettings().lookup_path;
  }
  return n;
}

// A session is made on demand: (0) answers "not ready" and starts one; the
// new session is announced and, for a storage, reported to the cloud; a
// dropped session is remade on the next demand while its data stays in
// the key cache.
TEST(CloudLink, SessionOnDemandAndRemadeAfterDrop) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  Events connected(d->app->Logger(), events::DeviceConnected);
  auto first = d->link->GetServerPeer(0);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(utils::ErrNotReady()));
  auto ev = connected.Next();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->data, json({{"deviceId", kStorage}}));
  // Announced as it is handed over: a wait sees it stored.
  auto p = d->link->GetServerPeer(10);
  ASSERT_TRUE(p) << p.error().Text();
  auto reg = cloud->WaitRecord("regist");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["authCode"], "SN1");
  EXPECT_EQ((*reg)["fromUser"], "");
  // The storage reports itself once the session is up.
  EXPECT_TRUE(cloud->WaitRecord("update"));

  uint32_t id = (*p)->ID();
  auto dropped = cloud->DropSession(kStorage);
  ASSERT_TRUE(dropped && *dropped);
  ASSERT_TRUE((*p)->DieChannel()->WaitFor(kBound));
  // The registration data outlives the session.
  auto cache = d->link->ServerPeerCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->ServerKey().size(), (*p)->ServerKey().size());
  auto again = d->link->GetServerPeer(10);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE((*again)->ID(), id);
  // The cloud records a registration once its session is stored.
  EXPECT_TRUE(Eventually([&] { return Count(*cloud, "regist") == 2u; }));
  EXPECT_TRUE(connected.Next());

  // The instance's end ends the session and every later demand.
  ASSERT_TRUE(d->app->Close());
  EXPECT_TRUE((*again)->DieChannel()->WaitFor(kBound));
  auto dead = d->link->GetServerPeer(10);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Is(utils::ErrDie()));
}

// The client registers with its user's session; ResetServerPeer closes the
// session so that the next demand makes another; without a user it answers
// the user service's error.
TEST(CloudLink, ClientSessionAndReset) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto d = NewDevice(cloud.get(), {.id = kClient, .type = api::DeviceType::DeviceTypeUser, .serial = ""});
  ASSERT_TRUE(d);
  auto p = d->link->GetServerPeer(10);
  ASSERT_TRUE(p) << p.error().Text();
  auto reg = cloud->WaitRecord("regist");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["fromUser"], kUser);
  EXPECT_EQ((*reg)["authCode"], kSession);
  EXPECT_EQ((*reg)["deviceType"], 1);

  ASSERT_TRUE(d->link->ResetServerPeer());
  EXPECT_TRUE((*p)->DieChannel()->WaitFor(kBound));
  auto again = d->link->GetServerPeer(10);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE((*again)->ID(), (*p)->ID());

  d->users.OnGetUser = [](std::string_view) -> base::Result<msg::User> { return base::Fail(api::ErrForbidden()); };
  auto r = d->link->ResetServerPeer();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(api::ErrForbidden()));
  EXPECT_FALSE((*again)->IsClosed());
}

TEST(CloudLink, StorageResetDoesNothing) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  auto p = d->link->GetServerPeer(10);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(d->link->ResetServerPeer());
  EXPECT_FALSE((*p)->DieChannel()->WaitFor(100ms));
}

// "multiple progress": the creation waits 30 s plus the drawn jitter on the
// link's clock before it ends, and no other registration starts meanwhile;
// no lookup is made for it. Another failure looks the servers up again.
TEST(CloudLink, BusyCloudWaitsBeforeTheNextAttempt) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  base::ManualClock clock;
  auto d = NewDevice(cloud.get(), {.link = {.clock = &clock, .busy_jitter = [] { return 17; }}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->link->LookupServers());  // the address, before the clock matters
  size_t lookups = Lookups(*cloud);
  ASSERT_TRUE(cloud->Settings({{"registSuccess", {{"*", -201}}}}));
  EXPECT_FALSE(d->link->GetServerPeer(0));
  clock.WaitForTimers(1);
  EXPECT_EQ(Count(*cloud, "regist"), 1u);
  EXPECT_FALSE(d->link->GetServerPeer(0));
  ASSERT_TRUE(cloud->Settings({{"registSuccess", {{"*", nullptr}}}}));
  clock.Advance(46s);
  EXPECT_EQ(clock.Pending(), 1u);
  EXPECT_FALSE(d->link->GetServerPeer(0));
  EXPECT_EQ(Count(*cloud, "regist"), 1u);
  clock.Advance(1s);
  // The attempt ends now; the next demand registers again.
  base::Result<api::ServerPeerPtr> p = base::Fail("none yet");
  ASSERT_TRUE(Eventually([&] {
    p = d->link->GetServerPeer(0);
    return p.has_value();
  }));
  // The cloud records a registration once its session is stored.
  EXPECT_TRUE(Eventually([&] { return Count(*cloud, "regist") == 2u; }));
  EXPECT_EQ(Lookups(*cloud), lookups);

  // Another refusal: the servers are looked up again once 30 s have passed
  // since the last lookup.
  ASSERT_TRUE(cloud->DropSession(kStorage));
  ASSERT_TRUE((*p)->DieChannel()->WaitFor(kBound));
  ASSERT_TRUE(cloud->Settings({{"registSuccess", {{"*", -300}}}}));
  clock.Advance(30s);
  EXPECT_FALSE(d->link->GetServerPeer(10));
  EXPECT_EQ(Lookups(*cloud), lookups + 1);
}

// With no peer address known, PeerAddr asks the lookup at most once per
// 30 s of the link's clock, with the channel header; DialPeer then fails
// with "network not ready".
TEST(CloudLink, LookupAtMostEvery30Seconds) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  ASSERT_TRUE(cloud->Settings({{"lookup", {{"peerAddr", ""}}}}));
  base::ManualClock clock;
  msg::ProductChannel ch;
  ch.Channel = "official-storage";
  ch.Platform = "darwin";
  auto d = NewDevice(cloud.get(), {.link = {.channel = sdkbase::message::EncodeProductChannel(ch), .clock = &clock}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->link->PeerAddr(), "");
  EXPECT_EQ(Lookups(*cloud), 1u);
  EXPECT_EQ(d->link->PeerAddr(), "");
  auto dial = d->link->DialPeer();
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(api::ErrNetworkNotReady()));
  clock.Advance(29s);
  EXPECT_EQ(d->link->PeerAddr(), "");
  EXPECT_EQ(Lookups(*cloud), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(cloud->Settings({{"lookup", nullptr}}));
  EXPECT_EQ(d->link->PeerAddr(), cloud->Addrs().peer);
  EXPECT_EQ(Lookups(*cloud), 2u);
  auto api = cloud->Records("api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->back()["channel"], sdkbase::message::EncodeProductChannel(ch));
  // Known now: no more lookups.
  clock.Advance(60s);
  EXPECT_EQ(d->link->PeerAddr(), cloud->Addrs().peer);
  EXPECT_EQ(Lookups(*cloud), 2u);
}

// A peer address that does not answer is tried on port 80 of its host
// (as root: 127.0.0.3:80 here), which is then remembered; the session made
// there still verifies the tunnel host name.
TEST(CloudLink, DialPeerFallsBackToPort80) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen on port 80";
  auto l80 = base::Listen("tcp", "127.0.0.3:80");
  if (!l80) GTEST_SKIP() << "cannot listen on 127.0.0.3:80: " << l80.error().Text();
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  std::string peer = cloud->Addrs().peer;
  base::TaskGroup fwd;
  fwd.Go([&] {
    while (auto c = (*l80)->Accept()) {
      fwd.Go([c = *c, peer] {
        auto up = base::Dial("tcp", peer, kBound);
        if (!up) {
          (void)c->Close();
          return;
        }
        conn::ProxyTail tail = conn::Proxy2Streams(c, *up);
        (void)c->Close();
        (void)(*up)->Close();
      });
    }
  });
  auto closed = base::Listen("tcp", "127.0.0.3:0");
  ASSERT_TRUE(closed);
  std::string dead = (*closed)->ListenAddr().address;
  (void)(*closed)->Close();
  ASSERT_TRUE(cloud->Settings({{"lookup", {{"peerAddr", dead}}}}));
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->link->PeerAddr(), dead);
  auto p = d->link->GetServerPeer(10);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(d->link->PeerAddr(), "127.0.0.3:80");
  d->link->Close();
  (void)(*l80)->Close();
  fwd.Wait();
}

// One-shot requests: relays from the cloud, the discovery service of the
// lookup (or none), a request the cloud answers with a scripted reply.
TEST(CloudLink, RequestsToTheCloudAndDiscovery) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  msg::FetchForwarderRequest req;
  req.FromDeviceId = kStorage;
  req.ToDeviceId = kClient;
  auto fw = d->link->FetchForwarders(kUser, req);
  ASSERT_TRUE(fw) << fw.error().Text();
  EXPECT_EQ(fw->Forwarders.size(), 2u);
  auto rec = cloud->WaitRecord("fetchForwarders");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["fromUser"], kUser);
  EXPECT_EQ((*rec)["request"]["toDeviceId"], kClient);

  msg::EchoResponse scripted;
  scripted.Status = "OK";
  scripted.RequestAddr = "198.51.100.1:9";
  ASSERT_TRUE(cloud->Script("peer", "/test/oneshot", {{"reply", base::Base64Std(scripted.Marshal())}}));
  msg::EchoResponse got;
  msg::PingRequest body;
  body.TargetDevice = "x";
  ASSERT_TRUE(d->link->TlsRequest(msg::PrepareMessage("1.7.5", "/test/oneshot", "POST", "u"), body, &got));
  EXPECT_EQ(got.RequestAddr, "198.51.100.1:9");

  // The discovery address comes with the lookup: none named, none used.
  ASSERT_TRUE(cloud->Settings({{"lookup", {{"discAddr", ""}}}}));
  auto nodisc = NewDevice(cloud.get(), {.id = "NAS2"});
  ASSERT_TRUE(nodisc);
  ASSERT_FALSE(nodisc->link->PeerAddr().empty());
  auto none = nodisc->link->DiscRequestPeer(msg::PrepareMessage("1.7.5", "/x", "POST", ""), body, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrDiscoveryAddrNotFound()));
  ASSERT_TRUE(cloud->Settings({{"lookup", nullptr}}));
  ASSERT_TRUE(cloud->Script("disc", "/discdevice/search", {{"reply", base::Base64Std(scripted.Marshal())}}));
  msg::EchoResponse disc;
  auto dq = d->link->DiscRequestPeer(msg::PrepareMessage("1.7.5", "/discdevice/search", "POST", kUser), body, &disc);
  ASSERT_TRUE(dq) << dq.error().Text();
  EXPECT_EQ(disc.RequestAddr, "198.51.100.1:9");
  auto dr = cloud->WaitRecord("disc");
  ASSERT_TRUE(dr);
  EXPECT_EQ((*dr)["fromUser"], kUser);
}

// A user's keys come from the live session, else the key cache; "network
// error" before any registration.
TEST(CloudLink, UserKeys) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  auto p = d->link->GetServerPeer(10);
  ASSERT_TRUE(p) << p.error().Text();
  auto state = cloud->State();
  ASSERT_TRUE(state);
  std::string trans = (*state)["users"][0]["transKey"];
  std::string server = (*p)->ServerKey();
  auto k = d->link->GetUserKey("");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->server_key, server);
  EXPECT_EQ(k->trans_key, "");
  k = d->link->GetUserKey(kUser);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->trans_key, trans);
  EXPECT_EQ(d->link->GetUserKey("nobody").error().Text(), "device user not found");

  // No cloud at all: nothing registered, nothing cached.
  auto lone = NewDevice(nullptr, {.id = "LONE"});
  ASSERT_TRUE(lone);
  auto none = lone->link->GetUserKey(kUser);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNetworkError())) << none.error().Text();
  EXPECT_EQ(lone->link->ServerPeerCache(), nullptr);
}

// The streams the cloud opens on the control session are served at once up
// to a link's budget; one past it is closed unanswered while the served
// ones are held, and the places come back once they end. The cloud holds
// the served streams open (each call waits for the device's answer), so
// the refusals cannot come from streams that ended before the next began.
TEST(CloudLink, SessionStreamsPastTheBudgetAreClosed) {
  constexpr size_t kBudget = 4, kStreams = 12;
  const base::BudgetSettings before = base::Budgets();
  base::BudgetSettings narrow = before;
  narrow.link_streams = kBudget;
  base::SetBudgets(narrow);
  struct Restore {
    base::BudgetSettings b;
    ~Restore() { base::SetBudgets(b); }
  } restore{before};

  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  std::atomic<size_t> entered{0};
  base::StopSignal release;
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  // Released before the device closes (which waits for its handlers).
  struct Release {
    base::StopSignal& s;
    ~Release() { s.Close(); }
  } release_at_end{release};
  d->app->GetPeerRouter().Handle("PUT", "/test/hold",
                                 [&](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& c,
                                     const msgrouter::Params&) -> base::Status {
                                   entered++;
                                   release.Wait();
                                   auto w = c->Write("held");
                                   (void)c->Close();
                                   if (!w) return base::Fail(w.error());
                                   return base::Ok();
                                 });
  auto p = d->link->GetServerPeer(10);
  ASSERT_TRUE(p) << p.error().Text();

  // The budget's worth of streams held open by the cloud and by their
  // handler at once.
  std::vector<std::string> replies(kBudget);
  std::vector<std::thread> holders;
  // On every way out: the holders' handlers released, their calls joined.
  struct JoinHolders {
    base::StopSignal& release;
    std::vector<std::thread>& threads;
    ~JoinHolders() {
      release.Close();
      for (auto& t : threads) t.join();
    }
  } join_holders{release, holders};
  for (size_t i = 0; i < kBudget; i++) {
    holders.emplace_back([&, i] {
      auto r = cloud->ControlStream({.device_id = kStorage, .path = "/test/hold", .reply_wait = 25s});
      replies[i] = r ? *r : r.error().Text();
    });
  }
  // Generous: calls through the cloud's control API on a loaded machine.
  constexpr base::Duration kWait = 60s;
  auto end = std::chrono::steady_clock::now() + kWait;
  while (entered.load() < kBudget && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(entered.load(), kBudget) << "streams served";
  // Meanwhile each further stream is closed without reaching its handler.
  for (size_t i = kBudget; i < kStreams; i++) {
    auto r = cloud->ControlStream({.device_id = kStorage, .path = "/test/hold", .reply_wait = 25s});
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(*r, "") << i;
    EXPECT_EQ(entered.load(), kBudget) << "stream " << i << " was served past the budget";
  }
  release.Close();
  for (auto& t : holders) t.join();
  holders.clear();

  // The held ones have ended: a stream is served again.
  std::string reply;
  end = std::chrono::steady_clock::now() + kWait;
  while (reply != "held" && std::chrono::steady_clock::now() < end) {
    auto r = cloud->ControlStream({.device_id = kStorage, .path = "/test/hold", .reply_wait = 25s});
    reply = r ? *r : r.error().Text();
  }
  EXPECT_EQ(reply, "held");
}

}  // namespace
}  // namespace quillora::app
