// Relay links on loopback through the fake cloud's relays, relays of the
// test's own that record registrations and fail them, and the swap of
// relayed streams onto a direct link; the peer's handlers driven through
// its routers.
#include "transport/relaylink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "conn/header.h"
#include "conn/pack.h"
#include "sdkbase/message/relaykeys.h"
#include "sdkbase/message/request.h"
#include "transport/cloud_util_test.h"

namespace quillora::transport {
namespace {

constexpr std::string_view kA = "AAAA0001";
constexpr std::string_view kB = "BBBB0002";
constexpr std::string_view kC = "CCCC0003";
constexpr api::DeviceType kType = api::DeviceType::DeviceTypeUser;
// Adjacent literals join into one key of 32 + 8 + 16 = 56 bytes. The tests below show that a key
// that is too short is refused before any dial.
const std::string kRelayKey1 = "relay-one-key-32-bytes-long-abcd" "nonce-r1" "seed-of-relay-01";
const std::string kRelayKey2 = "relay-two-key-32-bytes-long-efgh" "nonce-r2" "seed-of-relay-02";

// A relay of the test's own: reads each registration under its key,
// records it and closes the connection, so every attempt through it fails.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::string key) : key_(std::move(key)) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    // Without a listener no thread starts and the destructor has nothing to stop; Info must not be
    // called then, since it reads the listener's address.
    if (!l) return;
    l_ = std::move(*l);
    loop_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        // Counted before anything is read, so a connection that sends no readable registration
        // still shows as a dial.
        ++connections_;
        base::ConnPtr conn = *c;
        (void)conn->SetReadDeadline(Soon());
        conn::MessageHeaderReader r(key_, conn);
        msg::ForwarderRegistRequest req;
        auto h = r.ReadMessage();
        // A record is kept when both the header and the data can be read under this relay's key,
        // so a stored entry also proves that the right key was used.
        if (h && r.ReadData(req)) {
          std::lock_guard lk(mu_);
          seen_.push_back(req);
        }
        (void)conn->Close();
      }
    });
  }
  ~ScriptedRelay() {
    // Closing the listener makes the blocked Accept fail, which ends the loop; joining before that
    // would hang. The join also keeps the members alive as long as the thread uses them.
    if (l_) (void)l_->Close();
    if (loop_.joinable()) loop_.join();
  }
  msg::ForwarderInfo Info() const {
    msg::ForwarderInfo f;
    f.ServerAddr = l_->ListenAddr().String();
    f.ServerKey = key_;
    return f;
  }
  int Connections() const { return connections_; }
  // The registrations of requesters (regist true), in arrival order.
  std::vector<msg::ForwarderRegistRequest> Requests() {
    std::lock_guard lk(mu_);
    std::vector<msg::ForwarderRegistRequest> out;
    // The answering side's registrations (regist false) are stored too but left out here, so
    // counts of requests mean attempts by the requester.
    for (const auto& r : seen_) {
      if (r.Regist) out.push_back(r);
    }
    return out;
  }

 private:
  const std::string key_;
  base::ListenerPtr l_;
  std::thread loop_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<msg::ForwarderRegistRequest> seen_;  // guarded by mu_
};

// One fake cloud serves the whole suite, while each test gets fresh devices A and B. Transports
// are started separately by Start, so that a test can install hooks or keys on the devices first.
class RelayTest : public TwoDeviceTest {
 protected:
  static void SetUpTestSuite() {
    auto fc = fakecloud::FakeCloud::Start();
    ASSERT_TRUE(fc.has_value()) << fc.error().Text();
    // Ownership moves to the raw static pointer; TearDownTestSuite deletes it.
    cloud_ = std::move(*fc).release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    // If the suite's setup failed, the pointer is still null, and each test stops here instead of
    // crashing later.
    ASSERT_NE(cloud_, nullptr);
    a_ = NewDevice(std::string(kA));
    b_ = NewDevice(std::string(kB));
    ASSERT_TRUE(a_ && b_);
    UseCloudRelays(*a_, *cloud_);
    // B is the side that answers, so the test routes go there; A's requests to them show how B
    // sees a stream.
    AddTestRoutes(*b_, &sunk_);
    TestDevice::Join(*a_, *b_);
  }

  void TearDown() override {
    // Transports made by a test are closed before the devices they run on.
    for (auto& t : other_transports_) (void)t->Close();
    if (tc_) (void)tc_->Close();
    CloseDevices();
    if (c_) (void)c_->Close();
    for (auto& d : others_) (void)d->Close();
  }

  void Start(Options oa = {}) {
    ta_ = NewTransport(*a_, std::move(oa));
    tb_ = NewTransport(*b_);
  }

  // Opens a stream from A; the mask picks the paths that may be raced, so a single bit forces a
  // single kind of link.
  base::Result<api::PeerStream> Open(api::AccessType mask, std::string_view to = kB) {
    return ta_->OpenStream2(base::Background(), kUser, to, kType, mask, 0);
  }
  // The tests count on getting the client that Open already uses for this user and device, so that
  // its links and cached relays can be inspected.
  TransportClientPtr Client(std::string_view to = kB) { return ta_->CreateClient(kUser, to, kType); }

  // Relays of the test's own as A's relay list; counts the fetches.
  void UseScripted(std::vector<const ScriptedRelay*> relays) {
    // The pointers are copied into the hook, so the relays have to outlive every race that may
    // call it. The hook replaces the fake cloud's answer.
    a_->hooks.FetchForwarders = [this, relays](std::string_view, const msg::FetchForwarderRequest&) {
      ++fetches_;
      msg::FetchForwarderResponse r;
      r.Status = "OK";
      for (const auto* s : relays) r.Forwarders.push_back(s->Info());
      return base::Result<msg::FetchForwarderResponse>(r);
    };
  }

  static fakecloud::FakeCloud* cloud_;
  std::unique_ptr<TestDevice> c_;
  std::shared_ptr<Transport> tc_;
  std::vector<std::unique_ptr<TestDevice>> others_;
  std::vector<std::shared_ptr<Transport>> other_transports_;
  SinkCounter sunk_;
  std::atomic<int> fetches_{0};
};
fakecloud::FakeCloud* RelayTest::cloud_ = nullptr;

// A requester's registration record from A to B.
msg::ForwarderRegistRequest Registration(uint32_t name_unique) {
  msg::ForwarderRegistRequest reg;
  reg.Id = msg::NewForwarderRegistId();
  reg.FromDevice = std::string(kA);
  reg.ToDevice = std::string(kB);
  reg.Regist = true;
  // Zero is what an older peer sends; today's requester sends a number other than 0.
  reg.NameUnique = name_unique;
  return reg;
}

// Null means that the stream is no swap stream, which is how the tests tell a plain direct stream
// from a relayed one.
swapsmux::SwapConn* AsSwap(const base::ConnPtr& c) { return dynamic_cast<swapsmux::SwapConn*>(c.get()); }

TEST_F(RelayTest, EachRelaySlotCarriesStreamsThroughTheCloudsRelay) {
  Start();
  struct Case {
    api::AccessType mask;
    int peer_type;
    int relay;
  } cases[] = {{api::kForwarder0, api::kPeerForwarder0, 0}, {api::kForwarder1, api::kPeerForwarder1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer_type);
    auto r = Open(c.mask);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->peer_type, c.peer_type);
    // 1 MiB of data, with seed 5 for relay 1 and 6 for relay 2, so the two cases send different
    // bytes and can't pass on each other's answer.
    std::string data = RandomBytes(1 << 20, 5 + c.relay);
    EXPECT_EQ(Sink(r->conn, data), Sha256(data));
    // The cast checks the kind of link as well as its presence; the link then gives the slot and
    // the number compared below.
    auto link = std::dynamic_pointer_cast<TcpReqSwapDialerOld>(Client()->Peer(c.peer_type));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->GetFwdIndex(), c.relay);
    // B serves the relay's streams as relayed, for the link's user.
    auto w = Open(c.mask);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(WhoAmI(w->conn), kUser);
    auto f = Open(c.mask);
    ASSERT_TRUE(f.has_value());
    // B's answer depends on the relay marker in the stream's context, so this checks that the
    // marker was set on B's side.
    EXPECT_EQ(Ask(f->conn, "/test/forwarded"), "forwarded");
    // The relay paired the registration A made and the one B copied.
    auto pair = cloud_->WaitRecord("relayPair", [&](const fakecloud::json& j) {
      // Matching the link's own number ties the record to this link, not to a pairing left by
      // another test on the shared cloud.
      return j["relay"] == c.relay && j["nameUnique"] == link->GetNameUnique() && j["fromDevice"] == kA;
    });
    EXPECT_TRUE(pair.has_value()) << (pair ? "" : pair.error().Text());
  }
  auto fetched = cloud_->WaitRecord("fetchForwarders", [](const fakecloud::json& j) {
    // A fetch whose request never arrived is recorded without one.
    if (!j.contains("request")) return false;
    const auto& r = j["request"];
    return r.value("fromDeviceId", "") == kA && r.value("toDeviceId", "") == kB;
  });
  EXPECT_TRUE(fetched.has_value());
  auto info = Client()->LinkStatus();
  // Both relays stay in the client's list after successful links, in the cloud's order.
  ASSERT_EQ(info.Forwarders.size(), 2u);
  EXPECT_EQ(info.Forwarders[0].ServerAddr, cloud_->Addrs().relays[0]);
}

TEST_F(RelayTest, ADirectLinkTakesOverOnlyRelayTwosStreamsWithEveryByteInOrder) {
  Start();
  auto both = Open(api::kForwarder0 | api::kForwarder1);
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  (void)both->conn->Close();
  auto c = Client();
  // Open gives one stream when a link is ready, and the other relay may still be registering, so
  // the test waits until both links exist.
  ASSERT_TRUE(Eventually([&] { return c->Peer(4) && c->Peer(5); })) << "both relay links";
  auto s1 = Open(api::kForwarder0);
  auto s2 = Open(api::kForwarder1);
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->peer_type, api::kPeerForwarder0);
  ASSERT_EQ(s2->peer_type, api::kPeerForwarder1);

  // Two transfers stop halfway until the direct link has come.
  std::promise<void> go;
  // A shared future, because both transfer threads wait for the same signal.
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> paused{0};
  auto run = [&](base::ConnPtr s, uint64_t seed) {
    // The stream and seed are copied, while the gate and counter are taken by reference: those
    // belong to the test body, which outlives the threads. Each transfer is 4 MiB.
    return std::async(std::launch::async, [&, s, seed] {
      return SinkStream(s, 4 << 20, seed, [&] {
        ++paused;
        gate.wait();
      });
    });
  };
  auto t1 = run(s1->conn, 1);
  auto t2 = run(s2->conn, 2);
  // Both transfers must be parked before the direct link is made; otherwise one could finish on
  // the relay and the move would prove nothing.
  ASSERT_TRUE(Eventually([&] { return paused.load() == 2; }));
  auto direct = Open(api::kLocalToRemoteByInnerTcp);
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  // The move is checked while the transfer is still parked, so the rest of its bytes are sent
  // after it.
  EXPECT_TRUE(Eventually([&] { return AsSwap(s2->conn)->IsSwapped(); })) << "relay 2's stream moved";
  EXPECT_FALSE(AsSwap(s1->conn)->IsSwapped()) << "relay 1 keeps its streams";
  go.set_value();
  for (auto* t : {&t1, &t2}) {
    ASSERT_EQ(t->wait_for(kBound * 3), std::future_status::ready);
    Transfer r = t->get();
    EXPECT_EQ(r.error, "");
    // Equal on both transfers: the moved one lost, repeated or reordered nothing across the change
    // of link, and the one that stayed wasn't disturbed.
    EXPECT_EQ(r.answered, r.sent);
  }
  // While relay 2 is marked swapped, its new streams are plain direct ones.
  auto later = Open(api::kForwarder1);
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  // Two signs of a direct stream: it isn't a swap stream, and B answers "direct" because the relay
  // marker is absent.
  EXPECT_EQ(AsSwap(later->conn), nullptr);
  EXPECT_EQ(Ask(later->conn, "/test/forwarded"), "direct");
}

TEST_F(RelayTest, SecondRelayNeedsTwoRelaysAndAPeerAtLeastAt121) {
  ScriptedRelay r1(kRelayKey1), r2(kRelayKey2);
  // The cases sit on both sides of the version limit, 1.2.0 and 1.2.1. A missing version and one
  // that is no number both count as too old.
  struct Case {
    std::string name;
    int relays;
    std::string version;
    bool second;
  } cases[] = {
      {"one relay", 1, "1.7.5", false},
      {"peer at 1.2.0", 2, "1.2.0", false},
      {"peer without a version", 2, "", false},
      {"peer reporting no number", 2, "beta", false},
      {"peer at 1.2.1", 2, "1.2.1", true},
  };
  Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A target of its own for each case, reporting its version.
    std::string id = "PEER000" + std::to_string(i);
    // A new device per case gives A a new client, so no relay list or peer version from an earlier
    // case is reused.
    auto& d = others_.emplace_back(NewDevice(id));
    ASSERT_TRUE(d);
    d->hooks.GetLocalNetInfo = [v = c.version](msg::NetInfo& n) {
      n.LocalIpv4 = "127.0.0.1";
      n.Version = v;
      return base::Ok();
    };
    TestDevice::Join(*a_, *d);
    other_transports_.push_back(NewTransport(*d));
    std::vector<const ScriptedRelay*> list = {&r1, &r2};
    // Shrinks the list to one entry for the first case, which removes the second relay altogether.
    list.resize(c.relays);
    UseScripted(list);
    // The relays serve all cases, so the checks compare growth since this point and not totals.
    size_t seen1 = r1.Requests().size(), seen2 = r2.Requests().size();
    auto r = Open(api::kForwarder0 | api::kForwarder1, id);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r1.Requests().size() - seen1, 2u) << "relay 1 is always tried, twice";
    auto now2 = r2.Requests();
    // Checks that relay 2 was tried at all, not how often; the loop below checks that what arrived
    // was for slot 1 and this target.
    EXPECT_EQ(now2.size() > seen2, c.second);
    for (size_t k = seen2; k < now2.size(); ++k) {
      EXPECT_EQ(now2[k].FwdIndex, 1);
      EXPECT_EQ(now2[k].ToDevice, id);
    }
  }
}

TEST_F(RelayTest, RelayOneFailingTwiceUsesTheSameEntryThenFetchesAgain) {
  ScriptedRelay r1(kRelayKey1), r2(kRelayKey2);
  UseScripted({&r1, &r2});
  Start();
  auto r = Open(api::kForwarder0);
  ASSERT_FALSE(r.has_value());
  auto seen = r1.Requests();
  ASSERT_EQ(seen.size(), 2u) << "two attempts on the first relay";
  EXPECT_EQ(seen[0].FwdIndex, 0);
  EXPECT_EQ(seen[1].FwdIndex, 0);
  // Each attempt builds a new record, so the ids differ although relay and slot are the same.
  EXPECT_NE(seen[0].Id, seen[1].Id);
  EXPECT_EQ(r2.Connections(), 0);
  // One fetch for two attempts: the second reuses the list that the race already holds, even
  // though the client's copy was cleared in between.
  EXPECT_EQ(fetches_.load(), 1);
  EXPECT_TRUE(Client()->Forwarders().empty()) << "the failure dropped the cached list";
  (void)Open(api::kForwarder0);
  EXPECT_EQ(fetches_.load(), 2) << "the next race asks the cloud again";
  // Two races of two attempts each make 4.
  EXPECT_EQ(r1.Requests().size(), 4u);
}

TEST_F(RelayTest, RegistrationNumbersCountAcrossPeersAndRelays) {
  c_ = NewDevice(std::string(kC));
  ASSERT_TRUE(c_);
  TestDevice::Join(*a_, *c_);
  ScriptedRelay r1(kRelayKey1), r2(kRelayKey2);
  UseScripted({&r1, &r2});
  Start();
  tc_ = NewTransport(*c_);
  (void)Open(api::kForwarder0, kB);
  (void)Open(api::kForwarder1, kC);
  (void)Open(api::kForwarder0, kC);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& q : r1.Requests()) got.emplace_back("1 " + q.ToDevice, q.NameUnique);
  for (const auto& q : r2.Requests()) got.emplace_back("2 " + q.ToDevice, q.NameUnique);
  // Each race fails twice and uses two numbers: relay 1 to B takes 2 and 3, relay 2 to C takes 4
  // and 5, relay 1 to C takes 6 and 7. The results are gathered relay by relay, so the list isn't
  // in numeric order.
  std::vector<std::pair<std::string, uint32_t>> want = {
      {"1 BBBB0002", 2}, {"1 BBBB0002", 3}, {"1 CCCC0003", 6}, {"1 CCCC0003", 7},
      {"2 CCCC0003", 4}, {"2 CCCC0003", 5}};
  EXPECT_EQ(got, want);
  for (const auto& q : r1.Requests()) {
    EXPECT_EQ(q.FromDevice, kA);
    // The bounds work out to 45 and 60 characters.
    EXPECT_EQ(q.Id.size() >= 8 + 1 + 36 && q.Id.size() <= 23 + 1 + 36, true) << q.Id;
  }
}

TEST_F(RelayTest, ShortKeysAndRefusedRelayAddressesDialNothing) {
  ScriptedRelay relay(kRelayKey1);
  const std::string kShortUser = "short-user";
  // Set on both devices, because requester and peer check the transfer key independently and each
  // is tested here.
  a_->SetUserKey(kShortUser, "too short a key");
  b_->SetUserKey(kShortUser, "too short a key");
  Start();
  msg::ForwarderInfo good = relay.Info();
  // A copy that differs from the good entry in its key alone, so the address would be reachable if
  // a dial were made.
  msg::ForwarderInfo short_key = good;
  short_key.ServerKey = "short relay key";

  // The requester checks both keys before it dials the relay.
  struct Want {
    std::string name;
    std::string user;
    msg::ForwarderInfo f;
    std::string error;
  } requester[] = {
      {"short relay key", kUser, short_key, "relay key"},
      {"short transfer key", kShortUser, good, "transfer key"},
  };
  for (const auto& c : requester) {
    SCOPED_TRACE(c.name);
    auto client = ta_->CreateClient(c.user, kB, kType);
    auto out = std::make_shared<PathResult>();
    // Called directly instead of through a race, so that the error of one attempt can be read and
    // no retry follows.
    auto s = P2PTryForwarder(*client, client->Context(), base::RealClock().Now(), c.f, 0, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
  }
  // The relay is listening, so zero connections shows that the key checks came before the dial and
  // not that the dial failed.
  EXPECT_EQ(relay.Connections(), 0);

  // The peer: the same keys, and the relay address a peer names passes the
  // loop check before it is dialled.
  std::atomic<bool> refuse{false};
  // The hook reads the flag at each call, so one installation serves both the refused and the
  // allowed cases.
  b_->hooks.CheckLanLoop = [&](std::string_view) {
    return refuse ? base::Status(base::Fail("loops through the tunnel")) : base::Ok();
  };
  struct PeerCase {
    std::string name;
    std::string user;
    msg::ForwarderInfo f;
    bool refused;
    std::string error;
    int dials;
  } peer[] = {
      {"short relay key", kUser, short_key, false, "relay key", 0},
      {"short transfer key", kShortUser, good, false, "transfer key", 0},
      {"refused address", kUser, good, true, "loops through the tunnel", 0},
      {"no relay named", kUser, msg::ForwarderInfo(), false, "forwarder param invalid", 0},
      {"allowed address", kUser, good, false, "", 1},
  };
  for (const auto& c : peer) {
    SCOPED_TRACE(c.name);
    refuse = c.refused;
    int before = relay.Connections();
    msg::ForwarderOverTcp o;
    msg::ForwarderRegistRequest reg = Registration(9);
    o.Regist = decltype(o.Regist)(reg);
    // The entry without an address leaves the forwarder field unset, which is the case of a
    // request that names no relay.
    if (!c.f.ServerAddr.empty()) o.Forwarder = decltype(o.Forwarder)(c.f);
    auto [mine, theirs] = base::ConnPair();
    // Written before the handler runs, on the same thread, so the message has to fit into the
    // pair's buffer.
    ASSERT_TRUE(conn::PackConnMessage(*mine, o).has_value());
    auto s = b_->GetSystemRouter().ServeMux(
        base::Background(), msg::PrepareMessage("1.7.5", "/transport/forwardTo", "POST", c.user), theirs);
    ASSERT_FALSE(s.has_value()) << "every case fails: the scripted relay never pairs";
    // The allowed address fails too, because the scripted relay hangs up, but the text of that
    // error is left open.
    if (!c.error.empty()) {
      EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    }
    EXPECT_TRUE(Eventually([&] { return relay.Connections() - before == c.dials; }));
    // The relay counts on its own thread, hence the wait above. For the cases with 0 expected
    // dials that wait ends at once, and this line states the exact count again.
    EXPECT_EQ(relay.Connections() - before, c.dials);
  }
}

TEST(SwapKeys, ClientOfAKeyByItsFieldCount) {
  struct Case {
    std::string key;
    bool ok, prefixed;
    std::string user, device;
  } cases[] = {
      {"u1:DEV1", true, false, "u1", "DEV1"},
      {"tcpswap:u1:DEV2:DEV1", true, true, "u1", "DEV2"},
      {"tcpswap:u1:DEV2:DEV1:1", true, true, "u1", "DEV2"},
      {SmuxForwardKey("u1", "DEV2", "DEV1", 1, 7), true, true, "u1", "DEV2"},
      {"a:b:c", true, true, "b", "c"},
      {"single", false, false, "", ""},
      {"smuxswap:u1:DEV2:DEV1:1:7:extra", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto k = SwapKeyToClientKey(c.key);
    ASSERT_EQ(k.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(k.error().Text(), "error key");
      // A refused key has no result to look at, so the field checks below are skipped.
      continue;
    }
    EXPECT_EQ(k->prefixed, c.prefixed);
    EXPECT_EQ(k->user_token, c.user);
    EXPECT_EQ(k->device_id, c.device);
  }
  // The exact texts matter because both ends build them separately and have to arrive at the same
  // key. Index 0 is left out of the "tcpswap" form, while index 1 adds ":1".
  EXPECT_EQ(SmuxForwardKey("u1", "DEV2", "DEV1", 1, 7), "smuxswap:u1:DEV2:DEV1:1:7");
  EXPECT_EQ(TcpForwardKey("u1", "DEV2", "DEV1", 0), "tcpswap:u1:DEV2:DEV1");
  EXPECT_EQ(TcpForwardKey("u1", "DEV2", "DEV1", 1), "tcpswap:u1:DEV2:DEV1:1");
}

// A swap listener of B over an in-memory session, as a relay session would
// register it.
struct HeldListener {
  HeldListener(Transport& t, std::string key) {
    // 1 MiB of buffer in each direction lets the two sessions run without a real relay between
    // them.
    auto [x, y] = base::ConnPair(1 << 20);
    ours = *smux::Session::Server(x, RelayLinkConfig());
    theirs = *smux::Session::Client(y, RelayLinkConfig());
    listener = swapsmux::SwapListener::New(key, true, std::make_shared<swapsmux::smuxSwapSession>(ours),
                                           t.SwapProcessor());
    // Registers the listener with the transport under its key, which is where a swap request looks
    // it up by name.
    t.PutSwapListener(key, listener);
  }
  ~HeldListener() {
    (void)listener->Close();
    (void)theirs->Close();
  }
  // Both ends are kept as members so that the session stays up while a test sends requests against
  // it.
  std::shared_ptr<smux::Session> ours, theirs;
  std::shared_ptr<swapsmux::SwapListener> listener;
};

TEST_F(RelayTest, SwapRequestsAreServedOnlyOverADirectLinkOfTheSessionsUser) {
  Start();
  // Number 42 is the registered session; the unknown-session case below uses 43, so a single field
  // makes the difference.
  const std::string key = SmuxForwardKey(kUser, kB, kA, 1, 42);
  HeldListener held(*tb_, key);
  // The one context that passes: it carries the session's user and no relay marker. The failing
  // contexts differ from it in one or both points.
  base::ContextPtr direct = api::WithLinkUser(base::Background(), kUser);
  struct Case {
    std::string name;
    base::ContextPtr ctx;
    std::string from_user, name_in_request;
    std::string error;
  } cases[] = {
      {"through a relay", WithStreamForwarder(direct), kUser, key, "cannot swap client in forward stream"},
      {"through the cloud", WithStreamForwarder(base::Background()), kUser, key,
       "cannot swap client in forward stream"},
      {"link of another user", api::WithLinkUser(base::Background(), "user-two"), kUser, key, "swap user not allowed"},
      {"no link user", base::Background(), kUser, key, "swap user not allowed"},
      {"request in another user's name", direct, "user-two", key, "swap user not allowed"},
      {"unknown session", direct, kUser, SmuxForwardKey(kUser, kB, kA, 1, 43), "listener not find"},
      {"key of seven fields", direct, kUser, key + ":x", "error key"},
      {"no such stream", direct, kUser, key, "not find conn to swap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, theirs] = base::ConnPair();
    msg::SwapClientRequest req;
    // No stream 77 was opened, so the last case passes every other check and fails at the lookup
    // of the stream. The case through the cloud has no link user either, yet gets the relay error,
    // so the marker is tested before the user.
    req.Id = 77;
    req.Name = c.name_in_request;
    ASSERT_TRUE(conn::PackConnMessage(*mine, req).has_value());
    // The user in the message and the user of the link are given separately, which lets a case
    // disagree in just one of them.
    auto s = b_->GetP2PRouter().ServeMux(
        c.ctx, msg::PrepareMessage("1.7.5", "/transport/swapClient", "POST", c.from_user), theirs);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
    char b;
    (void)mine->SetReadDeadline(Soon());
    auto n = mine->Read(std::span<char>(&b, 1));
    // End of stream and a read error both count as closed; a read that timed out would pass as
    // well.
    EXPECT_TRUE(!n || *n == 0) << "the stream is closed";
  }
}

TEST_F(RelayTest, QuickConnectStreamsAreServedAsRelayed) {
  Start();
  auto s = a_->P2POverTcpServer(kUser, kB, kType,
                                msg::PrepareMessage("1.7.5", "/transport/quick_connect", "POST", kUser));
  ASSERT_TRUE(s.has_value());
  // Reached through the cloud without a relay session, yet B has to treat the stream as relayed.
  EXPECT_EQ(Ask(*s, "/test/forwarded"), "forwarded");
  // The marker is what refuses a swap on such a stream (see the table above).
}

TEST_F(RelayTest, PerStreamRequestForAnUnknownSessionIsAnsweredListenerNotFound) {
  Start();
  msg::ForwarderOverForwarder req;
  // The record is well formed, so the missing session is the reason for the refusal.
  msg::ForwarderRegistRequest reg = Registration(0);
  req.Regist = decltype(req.Regist)(reg);
  req.StreamId = 5;
  auto [mine, theirs] = base::ConnPair();
  ASSERT_TRUE(conn::PackConnMessage(*mine, req).has_value());
  auto s = b_->GetP2PRouter().ServeMux(
      WithStreamForwarder(base::Background()),
      msg::PrepareMessage("1.7.5", "/transport/forwardInForward", "POST", kUser), theirs);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "listener not found");
  (void)mine->SetReadDeadline(Soon());
  msg::ForwarderOverForwarderResponse resp;
  ASSERT_TRUE(conn::UnpackConnMessage(*mine, resp).has_value());
  // The refusal goes two ways: the handler returns it on B, and the same text travels to the peer
  // as the status.
  EXPECT_EQ(resp.Status, "listener not found");
}


// An older peer: registers with number 0, then asks for one relay
// connection per stream; B serves each such connection as a relayed stream.
TEST_F(RelayTest, OlderPeersPerStreamRelayConnectionsAreServed) {
  Start();
  auto state = cloud_->State();
  ASSERT_TRUE(state.has_value());
  // The fake cloud makes its relays' keys itself, so the test has to ask for the first one instead
  // of using a constant.
  std::string relay_key = (*state)["relayKeys"][0];
  msg::ForwarderInfo f;
  f.ServerAddr = cloud_->Addrs().relays[0];
  f.ServerKey = relay_key;
  auto keys = SplitLinkKeys(kServerKey, kTransKey);
  auto rkey = SplitLinkKey(relay_key, "relay key");
  ASSERT_TRUE(keys && rkey);
  // Dials the relay and sends one record as the requester. The connection comes back in the clear;
  // confirm puts the cipher on it afterwards.
  auto reg_with = [&](msg::ForwarderRegistRequest reg) -> base::ConnPtr {
    auto raw = base::Dial("tcp", f.ServerAddr, kBound);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return nullptr;
    auto w = NewHeaderWriter(*rkey, *raw);
    EXPECT_TRUE(w && (*w)->WriteMessageData(RelayRegistMessage(kUser), reg));
    return *raw;
  };
  // The requester's half of AnswerRelay: read the peer's "OK", then send one back. The deadline
  // covers both steps and is cleared so that it can't cut the connection later.
  auto confirm = [&](const base::ConnPtr& raw) -> base::ConnPtr {
    base::ConnPtr sc = NewCipherConn(raw, keys->trans);
    (void)raw->SetDeadline(Soon());
    msg::ForwarderRegistResponse resp;
    EXPECT_TRUE(conn::UnpackConnMessage(*sc, resp).has_value());
    EXPECT_EQ(resp.Status, "OK");
    resp.Status = "OK";
    EXPECT_TRUE(conn::PackConnMessage(*sc, resp).has_value());
    (void)raw->SetDeadline({});
    return sc;
  };
  // An older peer's record: number 0.
  msg::ForwarderRegistRequest reg = Registration(0);
  // Registered before B is told of the record, in the same order as P2PTryForwarder.
  base::ConnPtr raw = reg_with(reg);
  ASSERT_TRUE(raw);
  auto cs = a_->P2POverTcpServer(kUser, kB, kType, msg::PrepareMessage("1.7.5", "/transport/forwardTo", "POST", kUser));
  ASSERT_TRUE(cs.has_value());
  msg::ForwarderOverTcp o;
  o.Regist = decltype(o.Regist)(reg);
  o.Forwarder = decltype(o.Forwarder)(f);
  ASSERT_TRUE(conn::PackConnMessage(**cs, o).has_value());
  (void)(*cs)->Close();
  base::ConnPtr sc = confirm(raw);
  auto sess = smux::Session::Client(sc, RelayLinkConfig());
  ASSERT_TRUE(sess.has_value());

  // One relay connection for one stream.
  msg::ForwarderRegistRequest one = Registration(0);
  auto st = (*sess)->Open();
  ASSERT_TRUE(st.has_value());
  (void)(*st)->SetDeadline(Soon());
  // A stream in the session begins with the message that names its route, followed by the request
  // itself.
  ASSERT_TRUE(conn::PackConnMessage(**st, msg::PrepareMessage("1.7.5", "/transport/forwardInForward", "POST", kUser)));
  msg::ForwarderOverForwarder ask;
  ask.Regist = decltype(ask.Regist)(one);
  ask.StreamId = 9;
  ASSERT_TRUE(conn::PackConnMessage(**st, ask).has_value());
  msg::ForwarderOverForwarderResponse answer;
  ASSERT_TRUE(conn::UnpackConnMessage(**st, answer).has_value());
  // B's answer on the session's stream says that the request was accepted; the relay connection
  // for it is made and confirmed separately below.
  EXPECT_EQ(answer.Status, "OK");
  base::ConnPtr per_stream = reg_with(one);
  ASSERT_TRUE(per_stream);
  base::ConnPtr psc = confirm(per_stream);
  // The whole enciphered connection is the stream here, with no multiplexer inside it.
  EXPECT_EQ(Ask(psc, "/test/forwarded"), "forwarded");
  (void)(*sess)->Close();
}

size_t ProcessThreads() {
  size_t n = 0;
  // Linux lists one entry per thread in this directory, so the count covers the whole process, the
  // fake cloud and both devices included.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True when the peer closed s (end of stream or a reset) before deadline;
// false when it still held it then.
bool ClosedByPeer(const base::ConnPtr& s, base::TimePoint deadline) {
  (void)s->SetReadDeadline(deadline);
  char b;
  auto n = s->Read(std::span<char>(&b, 1));
  // A read of 0 bytes is the end of the stream, and an error other than a time-out is a reset. A
  // byte that arrives or a time-out means that the peer still holds the stream.
  return n ? *n == 0 : !n.error().Timeout();
}

// Relay sessions and quick connects on a narrow budget of streams, with a
// header wait so long that a silent stream keeps its place for the whole
// test.
class RelayBudgetTest : public RelayTest {
 protected:
  // Small, so that a few silent streams fill it.
  static constexpr size_t kBudget = 4;
  // Streams sent past the budget; each would cost a thread if it were
  // served.
  static constexpr size_t kPast = 64;
  // Threads the process may start meanwhile for other reasons.
  static constexpr size_t kSlack = 16;

  void SetUp() override {
    base::BudgetSettings narrow = before_;
    narrow.link_streams = kBudget;
    narrow.read_header_timeout = 10min;
    // The budgets are process-wide and are narrowed before the base fixture makes its devices, so
    // everything built for the test starts under them.
    base::SetBudgets(narrow);
    RelayTest::SetUp();
  }
  void TearDown() override {
    // The silent streams and the session go first, so nothing still holds a place when the devices
    // close. The old budgets come back last, since later tests in the same process share them.
    for (auto& s : streams_) (void)s->Close();
    if (session_) (void)session_->Close();
    RelayTest::TearDown();
    base::SetBudgets(before_);
  }

  // A relay session of A's through the cloud's first relay, which B serves
  // after "/transport/forwardTo" (a peer of today: registration number not
  // 0); A's end of it.
  std::shared_ptr<smux::Session> RelaySession() {
    auto state = cloud_->State();
    // EXPECT with an early null return is used throughout, because gtest's ASSERT macros work only
    // in functions that return nothing. The caller asserts on the pointer.
    EXPECT_TRUE(state.has_value());
    if (!state) return nullptr;
    msg::ForwarderInfo f;
    f.ServerAddr = cloud_->Addrs().relays[0];
    f.ServerKey = (*state)["relayKeys"][0].get<std::string>();
    auto keys = SplitLinkKeys(kServerKey, kTransKey);
    auto rkey = SplitLinkKey(f.ServerKey, "relay key");
    EXPECT_TRUE(keys && rkey);
    if (!keys || !rkey) return nullptr;
    // Any number but 0 marks a peer of today, so B serves a multiplexed session instead of the
    // per-stream mode.
    msg::ForwarderRegistRequest reg = Registration(7);
    auto raw = base::Dial("tcp", f.ServerAddr, kBound);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return nullptr;
    auto w = NewHeaderWriter(*rkey, *raw);
    EXPECT_TRUE(w && (*w)->WriteMessageData(RelayRegistMessage(kUser), reg));
    auto cs =
        a_->P2POverTcpServer(kUser, kB, kType, msg::PrepareMessage("1.7.5", "/transport/forwardTo", "POST", kUser));
    EXPECT_TRUE(cs.has_value());
    if (!cs) return nullptr;
    msg::ForwarderOverTcp o;
    o.Regist = decltype(o.Regist)(reg);
    o.Forwarder = decltype(o.Forwarder)(f);
    EXPECT_TRUE(conn::PackConnMessage(**cs, o).has_value());
    (void)(*cs)->Close();
    base::ConnPtr sc = NewCipherConn(*raw, keys->trans);
    (void)(*raw)->SetDeadline(Soon());
    msg::ForwarderRegistResponse resp;
    EXPECT_TRUE(conn::UnpackConnMessage(*sc, resp).has_value());
    EXPECT_EQ(resp.Status, "OK");
    resp.Status = "OK";
    EXPECT_TRUE(conn::PackConnMessage(*sc, resp).has_value());
    (void)(*raw)->SetDeadline({});
    auto sess = smux::Session::Client(sc, RelayLinkConfig());
    EXPECT_TRUE(sess.has_value());
    if (!sess) return nullptr;
    // Kept by the fixture so that TearDown closes the session even if the test stops early.
    session_ = *sess;
    return session_;
  }

  // A stream that says nothing, kept until the test ends.
  base::ConnPtr Keep(base::Result<base::ConnPtr> s) {
    EXPECT_TRUE(s.has_value()) << ErrorText(s);
    if (!s) return nullptr;
    // Holding the pointer keeps the stream open on A's side; a dropped one could end by itself and
    // be mistaken for one that B refused.
    streams_.push_back(*s);
    return *s;
  }

  // Fills a budget of kBudget with silent streams from open and shows what
  // it must: the next kPast streams closed unread and without a thread
  // each, a well-behaved peer served meanwhile, and a place given back once
  // a holder leaves, after which a stream from open is served (its answer
  // to "/test/forwarded" is "forwarded").
  void FillAndRefuse(const std::function<base::Result<base::ConnPtr>()>& open) {
    // Both counts are taken before any stream is opened, since other work in the process already
    // holds some of each.
    const size_t tasks0 = base::PeerTaskBudget()->InUse();
    const size_t threads0 = ProcessThreads();
    std::vector<base::ConnPtr> held;
    for (size_t i = 0; i < kBudget; i++) {
      base::ConnPtr s = Keep(open());
      ASSERT_TRUE(s);
      held.push_back(s);
    }
    // B takes streams in on its own threads. Without this wait, some of the streams sent next
    // could get the places meant for the silent ones.
    ASSERT_TRUE(Eventually([&] { return base::PeerTaskBudget()->InUse() == tasks0 + kBudget; }))
        << base::PeerTaskBudget()->InUse() - tasks0 << " held of " << kBudget;

    // Past the budget: closed unread. The reads share one deadline, so a
    // stream held in error costs the test one bound, not one each.
    std::vector<base::ConnPtr> past;
    for (size_t i = 0; i < kPast; i++) {
      base::ConnPtr s = Keep(open());
      ASSERT_TRUE(s);
      past.push_back(s);
    }
    const base::TimePoint deadline = Soon();
    size_t closed = 0;
    // Each true adds 1, so the sum is the number of streams that were closed.
    for (const auto& s : past) closed += ClosedByPeer(s, deadline);
    EXPECT_EQ(closed, kPast) << "streams past the budget that were closed";
    // Still exactly the four held streams: the refused ones took no place, not even for a while
    // that lasts until now.
    EXPECT_EQ(base::PeerTaskBudget()->InUse(), tasks0 + kBudget);
    // The refused streams' handling may still be ending.
    EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= threads0 + kBudget + kSlack; }))
        << ProcessThreads() << " threads, " << threads0 << " before";

    // A well-behaved peer is served meanwhile, over a direct link and over
    // a relay session of its own.
    auto direct = Open(api::kLocalToRemoteByInnerTcp);
    // These two links are separate from the full one, so serving them shows that the budget
    // belongs to one source of streams and not to the whole device.
    ASSERT_TRUE(direct.has_value()) << direct.error().Text();
    EXPECT_EQ(WhoAmI(direct->conn), kUser);
    auto relayed = Open(api::kForwarder0);
    ASSERT_TRUE(relayed.has_value()) << relayed.error().Text();
    EXPECT_EQ(Ask(relayed->conn, "/test/forwarded"), "forwarded");

    // A holder leaves: its place serves the next stream.
    (void)held[0]->Close();
    std::string answer;
    // The place comes back some time after the close, so the attempt is repeated. Each try opens a
    // new stream, and the last answer or error is kept as the failure message.
    EXPECT_TRUE(Eventually([&] {
      auto s = open();
      answer = s ? Ask(*s, "/test/forwarded") : ErrorText(s);
      return answer == "forwarded";
    })) << answer;
  }

 private:
  // Read when the fixture is constructed, before SetUp narrows the settings, so it holds the
  // values to restore.
  const base::BudgetSettings before_ = base::Budgets();
  std::shared_ptr<smux::Session> session_;
  std::vector<base::ConnPtr> streams_;
};

// The streams of one relay session are served at once up to its budget.
TEST_F(RelayBudgetTest, SilentStreamsOfARelaySessionFillOnlyItsBudget) {
  Start();
  auto session = RelaySession();
  ASSERT_TRUE(session);
  // All streams come from this one session, so they count against the same budget.
  FillAndRefuse([&] { return session->Open(); });
}

// So are the streams the cloud hands over as quick connects, together.
TEST_F(RelayBudgetTest, SilentQuickConnectsFillOnlyTheirBudget) {
  Start();
  FillAndRefuse([&] {
    // Each call asks the cloud for a separate stream. They share no session, yet the four held
    // ones have to fill one common budget, or the streams after them would be served.
    return a_->P2POverTcpServer(kUser, kB, kType,
                                msg::PrepareMessage("1.7.5", "/transport/quick_connect", "POST", kUser));
  });
}

}  // namespace
}  // namespace quillora::transport
