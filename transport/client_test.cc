// The transport client on scripted paths and a manual clock: which paths a
// stream request starts and when, what it gets, how links are kept, and the
// background re-connection of dead links.
#include "transport/client.h"

#include <gtest/gtest.h>

#include <future>
#include <variant>

#include "sdkbase/errscope/errscope.h"
#include "transport/testing_util_test.h"

namespace quillora::transport {
namespace {

constexpr std::string_view kA = "AAAA0001";
constexpr std::string_view kB = "BBBB0002";

void FullFacts(TestDevice& d, msg::NetInfo& n) {
  auto hp = base::SplitHostPort(d.PortAddr().String());
  n.LocalIpv4 = "127.0.0.1";
  n.LocalPort = std::atoi(hp->second.c_str());
  n.ExternalIpv4 = "127.0.0.2";
  n.ExternalIpv4Port = n.LocalPort;
  n.ExternalIpv6 = "[::1]";
  n.ExternalIpv6Port = n.LocalPort;
  n.Version = std::string(api::kVersion);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = NewDevice(std::string(kA));
    b_ = NewDevice(std::string(kB));
    ASSERT_TRUE(a_ && b_);
    a_->hooks.GetLocalNetInfo = [this](msg::NetInfo& n) {
      FullFacts(*a_, n);
      return base::Ok();
    };
    b_->hooks.GetLocalNetInfo = [this](msg::NetInfo& n) {
      ++remote_netinfo_;
      FullFacts(*b_, n);
      return base::Ok();
    };
    if (Joined()) TestDevice::Join(*a_, *b_);
    Options o;
    o.clock = &clock_;
    o.paths = script_.Table();
    o.relay_order = [this] {
      std::lock_guard lk(order_mu_);
      if (order_.empty()) return false;
      bool v = order_.front();
      order_.erase(order_.begin());
      return v;
    };
    ta_ = NewTransport(*a_, o);
    tb_ = NewTransport(*b_);
  }

  void TearDown() override {
    script_.Release();
    if (ta_) (void)ta_->Close();
    if (tb_) (void)tb_->Close();
    ta_.reset();
    tb_.reset();
    (void)a_->Close();
    (void)b_->Close();
  }

  // Whether the cloud joins A and B.
  virtual bool Joined() { return true; }

  // Waits until the last race on the client has ended.
  static bool RaceEnded(const TransportClientPtr& c) {
    return Eventually([&] {
      HandshakerPtr r = c->GetLastShaker();
      if (!r) return false;
      sync::ReadLock lk(r->mu);
      return r->connect_all == nullptr;
    });
  }

  std::future<base::Result<api::PeerStream>> Open(api::AccessType mask, api::TransportControl control = 0) {
    return std::async(std::launch::async, [this, mask, control] {
      return ta_->OpenStream2(base::Background(), kUser, kB, api::DeviceType::DeviceTypeUser, mask, control);
    });
  }

  // The result of an Open, or a failure after the bound.
  static base::Result<api::PeerStream> Get(std::future<base::Result<api::PeerStream>>& f) {
    if (f.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the stream request did not end";
      return base::Fail("hung");
    }
    return f.get();
  }

  TransportClientPtr Client() { return ta_->CreateClient(kUser, kB, api::DeviceType::DeviceTypeUser); }

  // A record for storing links by hand.
  HandshakerPtr Record() { return std::make_shared<Handshaker>(record_mu_, clock_.Now()); }

  base::ManualClock clock_;
  ScriptedPaths script_;
  std::unique_ptr<TestDevice> a_, b_;
  std::shared_ptr<Transport> ta_, tb_;
  std::atomic<int> remote_netinfo_{0};
  std::mutex order_mu_;
  std::vector<bool> order_;  // guarded by order_mu_
  sync::RWMutex record_mu_;
};

// --- What one stream request starts and gets.

struct WaitStarted {
  uint32_t bits;
};
struct Advance {
  base::Duration d;
};
struct Command {
  int bit;
  bool ok;
};
// The request is still waiting (checked after a short pause).
struct StillWaiting {};
// None of these paths has started (checked after a short pause).
struct NotStarted {
  uint32_t bits;
};
using Step = std::variant<WaitStarted, Advance, Command, StillWaiting, NotStarted>;

struct OpenCase {
  std::string name;
  api::AccessType mask;
  std::vector<std::pair<int, ScriptedPaths::Mode>> modes;  // others fail at once
  bool joined;
  std::vector<Step> steps;
  std::string want_error;  // "" for a stream
  int want_peer_type;
  uint32_t want_started;  // the paths started by the end
  int want_handshakes;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenTable : public ClientTest, public ::testing::WithParamInterface<OpenCase> {
 protected:
  bool Joined() override { return GetParam().joined; }
};

TEST_P(OpenTable, WhatARequestStartsAndGets) {
  const OpenCase& c = GetParam();
  for (auto [bit, mode] : c.modes) script_.mode[bit] = mode;
  auto f = Open(c.mask);
  for (const auto& step : c.steps) {
    if (auto* w = std::get_if<WaitStarted>(&step)) {
      ASSERT_TRUE(script_.WaitStarted(w->bits)) << "paths " << w->bits << " did not start";
    } else if (auto* a = std::get_if<Advance>(&step)) {
      clock_.Advance(a->d);
    } else if (auto* cmd = std::get_if<Command>(&step)) {
      script_.Command(cmd->bit, cmd->ok);
    } else if (std::holds_alternative<StillWaiting>(step)) {
      EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout) << "ended too early";
    } else if (auto* n = std::get_if<NotStarted>(&step)) {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(script_.Started() & n->bits, 0u) << "started too early";
    }
  }
  auto r = Get(f);
  if (c.want_error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->peer_type, c.want_peer_type);
    EXPECT_NE(r->conn, nullptr);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
  // Paths of the race may still be starting when a stream came back.
  EXPECT_TRUE(script_.WaitStarted(c.want_started));
  EXPECT_EQ(script_.Started(), c.want_started);
  EXPECT_EQ(remote_netinfo_.load(), c.want_handshakes);
}

using M = ScriptedPaths;
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTable,
    ::testing::Values(
        OpenCase{"ExistingOnlyWithoutLink", 0x403, {}, true, {}, "peer not found", 0, 0, 0},
        OpenCase{"CloudFallbackLanOnly", 0x203, {}, true, {}, "", api::kPeerCloud, 0, 0},
        OpenCase{"CloudFallbackFailsLanOnly", 0x203, {}, false, {}, "p2p over tcp: device BBBB0002 not reachable", 0,
                 0, 0},
        OpenCase{"LanPathServes", 0x3, {{0, M::kSucceed}}, true, {}, "", api::kPeerInnerTcp, 0x3, 1},
        OpenCase{"HeldPathSucceedsLater",
                 0x5,
                 {{0, M::kHold}, {2, M::kHold}},
                 true,
                 {WaitStarted{0x5}, Command{2, true}},
                 "",
                 api::kPeerIpv4,
                 0x5,
                 1},
        OpenCase{"RelaysAfterFiveSeconds",
                 0x183,
                 {{0, M::kHold}, {1, M::kHold}, {7, M::kSucceed}, {8, M::kHold}},
                 true,
                 {WaitStarted{0x3}, NotStarted{0x180}, Advance{4s}, NotStarted{0x180}, Advance{1s}, WaitStarted{0x180}},
                 "",
                 api::kPeerForwarder0,
                 0x183,
                 1},
        OpenCase{"RelaysAtOnceWithoutTcpPath",
                 0x1C0,
                 {{6, M::kHold}, {7, M::kHold}, {8, M::kSucceed}},
                 true,
                 {WaitStarted{0x1C0}},
                 "",
                 api::kPeerForwarder1,
                 0x1C0,
                 1},
        OpenCase{"DirectFailuresWithinFiveSecondsStartTheRelays",
                 0x181,
                 {{0, M::kFail}, {7, M::kSucceed}, {8, M::kFail}},
                 true,
                 {},
                 "",
                 api::kPeerForwarder0,
                 0x181,
                 1},
        OpenCase{"DirectAndRelayFailuresFindNoPeer", 0x181, {{0, M::kFail}}, true, {}, "peer not found", 0, 0x181,
                 1},
        OpenCase{"TimeoutAtTwentySeconds",
                 0x1,
                 {{0, M::kHold}},
                 true,
                 {WaitStarted{0x1}, Advance{19s}, StillWaiting{}, Advance{1s}},
                 "timeout",
                 0,
                 0x1,
                 1}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return i.param.name; });

TEST_F(ClientTest, FailedHandshakeIsADeviceError) {
  (void)b_->Close();  // the cloud cannot reach B
  auto f = Open(0x1);
  auto r = Get(f);
  ASSERT_FALSE(r.has_value());
  const auto* se = sdkbase::errscope::FindScopeErr(r.error());
  ASSERT_NE(se, nullptr) << r.error().Text();
  EXPECT_EQ(se->code, -1003);
  EXPECT_EQ(se->scope, "device");
  EXPECT_TRUE(r.error().Is(utils::ErrNotReady()));
  EXPECT_EQ(script_.Started(), 0u);
}

TEST_F(ClientTest, CloudFallbackWithAllPathsRacesInTheBackground) {
  for (int bit = 0; bit < 7; ++bit) script_.mode[bit] = ScriptedPaths::kSucceed;
  auto f = Open(0x3FF);
  auto r = Get(f);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->peer_type, api::kPeerCloud);
  // The race stores a link in every direct slot; TCP paths all answered
  // within 5 s, so no relay starts.
  auto client = Client();
  ASSERT_TRUE(Eventually([&] {
    for (int slot = 0; slot < 4; ++slot) {
      if (!client->Peer(slot)) return false;
    }
    return client->LinkStatus().AllFinished;
  }));
  EXPECT_EQ(script_.Started() & 0x180, 0u);
  // Later requests use the links.
  auto next = Open(0x3FF);
  auto r2 = Get(next);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->peer_type, api::kPeerInnerTcp);
}

// The second caller may reach the race only after it has ended (the
// handshake released both, but nothing orders their joining the race before
// the path goes); it must then take the stored link, not race again.
TEST_F(ClientTest, TwoCallersShareTheFirstLink) {
  // The handshake waits until both callers wait for it, so both race on
  // the same record.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  b_->hooks.GetLocalNetInfo = [this, released](msg::NetInfo& n) {
    (void)released.wait_for(kBound);
    ++remote_netinfo_;
    FullFacts(*b_, n);
    return base::Ok();
  };
  script_.mode[0] = ScriptedPaths::kHold;
  auto f1 = Open(0x1);
  auto f2 = Open(0x1);
  // The rendezvous's sweep, and per caller its 20-s limit and its wait for
  // the handshake.
  const bool armed = clock_.WaitForTimers(5, kBound);
  release.set_value();
  if (!armed) {
    // Past every limit, so that both callers end before the test does.
    clock_.Advance(std::chrono::hours(1));
    (void)Get(f1);
    (void)Get(f2);
    FAIL() << "the callers did not both wait";
  }
  ASSERT_TRUE(script_.WaitStarted(0x1));
  script_.Command(0, true);
  auto r1 = Get(f1);
  auto r2 = Get(f2);
  if (!r2.has_value()) {
    // Let a second race end, so that the test fails instead of hanging.
    script_.Command(0, true);
    clock_.Advance(std::chrono::hours(1));
    (void)f2.wait_for(kBound);
  }
  ASSERT_TRUE(r1.has_value()) << r1.error().Text();
  ASSERT_TRUE(r2.has_value()) << r2.error().Text();
  EXPECT_EQ(script_.Starts(0), 1) << "one race";
  EXPECT_EQ(remote_netinfo_.load(), 1) << "one handshake";
  auto links = script_.Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->opens.load(), 2) << "both streams come from the one link";
  EXPECT_EQ(Client()->Peer(0), links[0]);
}

TEST_F(ClientTest, ALiveSlotKeepsItsLinkAndTheNewcomerIsClosed) {
  auto client = Client();
  auto rec = Record();
  auto first = std::make_shared<FakeLink>(api::kPeerIpv6, rec->shake_time);
  auto second = std::make_shared<FakeLink>(api::kPeerIpv6, rec->shake_time);
  EXPECT_TRUE(client->StorePeer(2, first, rec));
  EXPECT_FALSE(client->StorePeer(2, second, rec));
  EXPECT_TRUE(second->IsClosed());
  EXPECT_FALSE(first->IsClosed());
  EXPECT_EQ(client->Peer(2), first);
  // A dead link is replaced.
  (void)first->Close();
  EXPECT_TRUE(client->StorePeer(2, second = std::make_shared<FakeLink>(api::kPeerIpv6, rec->shake_time), rec));
  EXPECT_EQ(client->Peer(2), second);
}

TEST_F(ClientTest, RelaysAreTriedInTheGeneratorsOrder) {
  auto client = Client();
  auto rec = Record();
  auto r1 = std::make_shared<FakeLink>(api::kPeerForwarder0, rec->shake_time);
  auto r2 = std::make_shared<FakeLink>(api::kPeerForwarder1, rec->shake_time);
  ASSERT_TRUE(client->StorePeer(4, r1, rec));
  ASSERT_TRUE(client->StorePeer(5, r2, rec));
  {
    std::lock_guard lk(order_mu_);
    order_ = {true, false, true};
  }
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    auto f = Open(0x580);
    auto r = Get(f);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    got.push_back(r->peer_type);
  }
  EXPECT_EQ(got, (std::vector<int>{5, 4, 5}));
  EXPECT_EQ(script_.Started(), 0u) << "existing links only";
}

TEST_F(ClientTest, LinkStatusOfAFreshClientAndAccessInfo) {
  auto client = Client();
  auto st = client->LinkStatus();
  EXPECT_EQ(st.ToDeviceId, kB);
  EXPECT_EQ(st.LastShakeTimeTick, -62135596800);
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_EQ(st.LastPeerStatus, std::vector<bool>(6, false));
  EXPECT_FALSE(st.AllFinished);
  EXPECT_EQ(ta_->AccessInfo(kB), api::AccessInfo{});

  auto rec = Record();
  auto lan = std::make_shared<FakeLink>(api::kPeerInnerTcp, rec->shake_time, "127.0.0.1:5000", "127.0.0.1:8896");
  auto relay = std::make_shared<FakeLink>(api::kPeerForwarder0, rec->shake_time, "127.0.0.1:5001", "9.9.9.9:443");
  ASSERT_TRUE(client->StorePeer(0, lan, rec));
  ASSERT_TRUE(client->StorePeer(4, relay, rec));
  // Two occupied slots: a relay address only comes from a fifth entry.
  EXPECT_EQ(ta_->AccessInfo(kB), (api::AccessInfo{api::kPeerInnerTcp, "127.0.0.1:8896", ""}));
  st = client->LinkStatus();
  ASSERT_EQ(st.Peers.size(), 2u);
  EXPECT_EQ(st.Peers[1].PeerType, 4);
  EXPECT_EQ(st.Peers[1].RemoteAddr, "9.9.9.9:443");
  EXPECT_EQ(st.LastPeerStatus, (std::vector<bool>{true, false, false, false, true, false}));
  ASSERT_EQ(ta_->LinkStatus().size(), 1u);
  msg::ForwarderInfo relay_info;
  relay_info.ServerAddr = "9.9.9.9:443";
  client->SetForwarders({relay_info}, clock_.Now());
  st = client->LinkStatus();
  ASSERT_EQ(st.Forwarders.size(), 1u);
  EXPECT_EQ(st.Forwarders[0].ServerAddr, "9.9.9.9:443");

  // Another device with five links: the fifth entry is the relay, and a
  // dead LAN link gives way to the next direct one.
  auto other = ta_->CreateClient(kUser, "CCCC0003", api::DeviceType::DeviceTypeUser);
  std::shared_ptr<FakeLink> first;
  for (int slot : {0, 1, 2, 3}) {
    auto l = std::make_shared<FakeLink>(slot, rec->shake_time);
    if (slot == 0) first = l;
    ASSERT_TRUE(other->StorePeer(slot, l, rec));
  }
  ASSERT_TRUE(other->StorePeer(4, relay, rec));
  (void)first->Close();
  EXPECT_EQ(ta_->AccessInfo("CCCC0003"), (api::AccessInfo{api::kPeerIpv4, "10.0.0.1:8896", "9.9.9.9:443"}));
}

TEST_F(ClientTest, AHandshakeOlderThan120SecondsIsReplaced) {
  auto client = Client();
  script_.mode[2] = ScriptedPaths::kSucceed;
  // A first race: one handshake, an IPv4 link.
  auto f = Open(0x5);
  ASSERT_TRUE(Get(f).has_value());
  ASSERT_TRUE(RaceEnded(client));
  ASSERT_EQ(remote_netinfo_.load(), 1);
  EXPECT_EQ(client->LinkStatus().LastShakeTimeTick, 1700000000);
  // A LAN link that died makes the link monitor race again, on the record
  // the client holds.
  auto rec = Record();
  auto dead = std::make_shared<FakeLink>(api::kPeerInnerTcp, rec->shake_time);
  ASSERT_TRUE(client->StorePeer(0, dead, rec));
  (void)dead->Close();
  clock_.Advance(100s);
  auto g = Open(0x405);
  auto r = Get(g);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->peer_type, api::kPeerIpv4);
  ASSERT_TRUE(script_.WaitStarted(0x3, 1)) << "the monitor's race";
  ASSERT_TRUE(RaceEnded(client));
  EXPECT_EQ(remote_netinfo_.load(), 1) << "a 100-s-old record is kept";
  // At 121 s (the back-off of 5 s has passed) the next race makes a new
  // handshake.
  clock_.Advance(21s);
  auto h = Open(0x405);
  ASSERT_TRUE(Get(h).has_value());
  ASSERT_TRUE(script_.WaitStarted(0x3, 2));
  ASSERT_TRUE(RaceEnded(client));
  EXPECT_EQ(remote_netinfo_.load(), 2);
  EXPECT_EQ(client->LinkStatus().LastShakeTimeTick, 1700000121);
}

TEST_F(ClientTest, BackOffDoublesTo600SecondsAndRestartsOnANewDeadSlot) {
  auto client = Client();
  auto rec = Record();
  // Slot 0 had a link that died; slot 1 serves.
  auto dead = std::make_shared<FakeLink>(api::kPeerInnerTcp, rec->shake_time);
  ASSERT_TRUE(client->StorePeer(0, dead, rec));
  (void)dead->Close();
  ASSERT_TRUE(client->StorePeer(1, std::make_shared<FakeLink>(api::kPeerIpv4, rec->shake_time), rec));
  int races = 0;
  // One request for existing links; with want_race, the monitor's race
  // starts the dead slot's two paths.
  auto request = [&](api::AccessType mask, int want_type, uint32_t race_bits, bool want_race) {
    auto f = Open(mask);
    auto r = Get(f);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->peer_type, want_type);
    if (want_race) {
      ++races;
      ASSERT_TRUE(script_.WaitStarted(race_bits, races)) << "race " << races;
      ASSERT_TRUE(RaceEnded(client));
    }
  };
  request(0x40F, api::kPeerIpv4, 0x3, true);  // a new dead mask: at once, back-off 5 s
  for (base::Duration wait : {5s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    clock_.Advance(wait);
    request(0x40F, api::kPeerIpv4, 0x3, false);  // the back-off has not passed yet
    clock_.Advance(1s);
    request(0x40F, api::kPeerIpv4, 0x3, true);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script_.Starts(0), races) << "no race between the back-off steps";

  // A slot that newly died: its back-off starts at 5 s again. Slot 3 serves
  // this mask, after the dead slots 0 and 2.
  auto dead2 = std::make_shared<FakeLink>(api::kPeerIpv6, rec->shake_time);
  ASSERT_TRUE(client->StorePeer(2, dead2, rec));
  (void)dead2->Close();
  ASSERT_TRUE(client->StorePeer(3, std::make_shared<FakeLink>(api::kPeerUdp, rec->shake_time), rec));
  int before = script_.Starts(4);
  request(0x473, api::kPeerUdp, 0x30, false);
  ASSERT_TRUE(script_.WaitStarted(0x30, before + 1)) << "a new dead slot races at once";
  ASSERT_TRUE(RaceEnded(client));
  clock_.Advance(5s);
  request(0x473, api::kPeerUdp, 0x30, false);
  clock_.Advance(1s);
  request(0x473, api::kPeerUdp, 0x30, false);
  ASSERT_TRUE(script_.WaitStarted(0x30, before + 2)) << "5 s after the new dead slot";
}

}  // namespace
}  // namespace quillora::transport
