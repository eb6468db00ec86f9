// The UDP link: two test devices on one LAN of the network lab punch holes
// with a STUN service of the test's own and run KCP, the cipher and a
// multiplexed session on the result (peers never punch over loopback
// addresses); scripted peers on either side show the order of attempts,
// the answer to a request's hop limit, the echo check, the filter in front
// of KCP and the bound on the target's first wait.
#include "transport/udplink.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "conn/pack.h"
#include "peer/engine.h"
#include "peer/testing.h"
#include "sdkbase/message/request.h"
#include "transport/lab_util_test.h"
#include "transport/testing_util_test.h"

namespace quillora::transport {
namespace {

constexpr std::string_view kA = "AAAA0001";
constexpr std::string_view kB = "BBBB0002";
constexpr api::DeviceType kType = api::DeviceType::DeviceTypeUser;

class UdpTest : public TwoDeviceTest {
 protected:
  void SetUp() override {
    peer::testing::UseInterfaces({"127.0.0.1"});
    auto sock = base::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(sock.has_value());
    stun_ = std::make_unique<peer::testing::StunResponder>(*sock);
    // The responder picked a free port, so its address has to be copied into cfg_ before a device
    // asks for its punch settings.
    cfg_.StunServer = stun_->Address();
    cfg_.ProbeTimeout = 200ms;
    cfg_.ProbeInterval = 100ms;
    cfg_.DecisionTime = 300ms;
    cfg_.PeerDeadline = 3s;
    a_ = NewDevice(std::string(kA));
    b_ = NewDevice(std::string(kB));
    ASSERT_TRUE(a_ && b_);
    // Each call builds a fresh copy of cfg_, so an attempt can't alter the settings of the next
    // one. The hook captures the fixture, which therefore has to outlive the devices' work.
    for (auto* d : {a_.get(), b_.get()}) d->hooks.PeerConfig = [this] { return std::make_shared<peer::Config>(cfg_); };
    AddTestRoutes(*b_);
    TestDevice::Join(*a_, *b_);
  }

  // The devices go first, because their hooks read cfg_ and their attempts talk to the responder
  // that is destroyed next.
  void TearDown() override {
    CloseDevices();
    stun_.reset();
    router::SetSourcesForTest({});
  }

  // Goes through ta_, so a test has to assign its transport before calling this.
  base::Result<api::PeerStream> Open(api::AccessType mask) {
    return ta_->OpenStream2(base::Background(), kUser, kB, kType, mask, 0);
  }

  // A stream to B's system router through the "cloud".
  base::ConnPtr CloudStream(std::string path, std::string user = kUser) {
    // googletest evaluates the streamed text only on failure, so error() is not called on a result
    // that holds a stream. A failed open yields null, which the caller has to check.
    auto s = a_->P2POverTcpServer(user, kB, kType, msg::PrepareMessage("1.7.5", std::move(path), "POST", user));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : nullptr;
  }

  peer::Config cfg_;
  std::unique_ptr<peer::testing::StunResponder> stun_;
};


// B answers only the handshake and records what each UDP request asked for.
struct ScriptedTarget {
  std::mutex mu;
  std::vector<std::pair<int, bool>> tries;  // (ttl, initial); guarded by mu

  // The handler for the UDP request keeps a pointer to this object, so the object must outlive any
  // request the device is still serving.
  void Install(TestDevice& d) {
    // This route has to give a real answer: the requester's handshake comes before the UDP
    // attempts, and without it no request would reach the second handler.
    d.GetSystemRouter().Handle("POST", "/transport/netinfo",
                               [&d](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s,
                                    const msgrouter::Params&) -> base::Status {
                                 msg::NetInfo n;
                                 (void)d.GetLocalNetInfo(n);
                                 // The write's outcome is saved before the stream is closed, so
                                 // the handler reports the write and not the close.
                                 auto w = conn::PackConnMessage(*s, n);
                                 (void)s->Close();
                                 return w;
                               });
    d.GetSystemRouter().Handle("POST", "/transport/udpconnect",
                               [this](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s,
                                      const msgrouter::Params&) -> base::Status {
                                 (void)s->SetReadDeadline(Soon());
                                 msg::UdpCandicate req;
                                 auto r = conn::UnpackConnMessage(*s, req);
                                 if (r) {
                                   // Requests are served on other threads than the test's, which
                                   // reads the list through Tries(). The lock covers just the
                                   // append and is released before the stream is closed.
                                   std::lock_guard lk(mu);
                                   tries.emplace_back(req.Ttl, req.Initial);
                                 }
                                 // No answer: the requester's exchange fails.
                                 (void)s->Close();
                                 return r;
                               });
  }
  // Returns a copy made under the lock, so the caller can compare it while a handler may still
  // append.
  std::vector<std::pair<int, bool>> Tries() {
    std::lock_guard lk(mu);
    return tries;
  }
};

// Each request is read, recorded and then cut off without a reply. That fails the requester's
// candidate exchange, so no attempt reaches the punch and the path moves on to its next entry.
TEST_F(UdpTest, FourFailedTriesRunInOrderAndEndThePath) {
  ScriptedTarget target;
  target.Install(*b_);
  base::ManualClock& clock = manual_clock_;
  Options o;
  o.clock = &clock;
  ta_ = NewTransport(*a_, o);
  // The race ends (its 20-s timer never fires on this clock) only when the
  // path closes its queue.
  auto f = std::async(std::launch::async, [this] { return Open(api::kP2PByUDP); });
  // This bound runs on real time, while the race's own timer sits on a manual clock that nobody
  // advances. A path that failed to close its queue would therefore show up here as a timeout.
  ASSERT_EQ(f.wait_for(kBound * 3), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "peer not found");
  // Spelled out instead of read from kUdpTries, so that an edit to the table fails here. For
  // example, the second pair means hop limit 5 with the role flag set.
  std::vector<std::pair<int, bool>> want = {{5, false}, {5, true}, {3, false}, {7, false}};
  EXPECT_EQ(target.Tries(), want);
  EXPECT_EQ(ta_->CreateClient(kUser, kB, kType)->Peer(api::kPeerUdp), nullptr);
}

// The test plays the requester by hand over the relayed stream, so only B needs a transport.
TEST_F(UdpTest, TargetAnswersTheRequestsRoleAndHopLimitZeroAsFive) {
  tb_ = NewTransport(*b_);
  // A hop limit of 0 must come back as kDefaultUdpTtl, so {true, 0, 5} sends 0 and expects 5,
  // while 3 and 7 come back unchanged. The role flag is returned as sent, not inverted.
  struct Case {
    bool initial;
    int ttl, want_ttl;
  } cases[] = {{true, 0, 5}, {false, 0, 5}, {true, 3, 3}, {false, 7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial=" << c.initial << " ttl=" << c.ttl);
    base::ConnPtr s = CloudStream("/transport/udpconnect");
    ASSERT_TRUE(s);
    msg::UdpCandicate req;
    req.Initial = c.initial;
    // An empty candidate list is enough here, since the target sends its own candidates without
    // first needing a usable one from the requester.
    req.Json = "[]";
    req.Ttl = c.ttl;
    ASSERT_TRUE(conn::PackConnMessage(*s, req).has_value());
    (void)s->SetReadDeadline(Soon());
    msg::UdpCandicate reply;
    ASSERT_TRUE(conn::UnpackConnMessage(*s, reply).has_value());
    EXPECT_EQ(reply.Initial, c.initial);
    EXPECT_EQ(reply.Ttl, c.want_ttl);
    EXPECT_NE(reply.Json.find("127.0.0.1"), std::string::npos) << "B's own candidates: " << reply.Json;
    (void)s->Close();
  }
}




// Datagrams handed to the filter one by one.
class Datagrams final : public base::PacketConn {
 public:
  explicit Datagrams(std::vector<std::string> d) : d_(d.begin(), d.end()) {}
  base::Result<base::Packet> ReadFrom(std::span<char> buf) override {
    // An empty queue reads as a closed socket, which is what ends the reading loop of the filter
    // test.
    if (d_.empty()) return base::Fail(base::ErrClosed());
    std::string d = std::move(d_.front());
    d_.pop_front();
    // A datagram longer than the buffer is cut and its tail lost, as on a real UDP socket. The
    // next read starts with the next datagram.
    size_t n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), n);
    return base::Packet{n, {"udp", "10.0.0.9:4000"}};
  }
  base::Result<size_t> WriteTo(std::string_view data, const base::Addr&) override { return data.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {"udp", "10.0.0.1:5000"}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::deque<std::string> d_;
};

// The same datagrams run through both views, and each is expected in exactly one of them, in its
// original order.
TEST(StunKcpConn, OnlyKcpSegmentsReachKcpAndTheRestTheOtherView) {
  // A KCP segment: conversation (4 bytes), command, then more header.
  auto segment = [](uint8_t cmd, size_t size) {
    std::string s(size, '\x01');
    s[4] = static_cast<char>(cmd);
    return s;
  };
  // The magic cookie starts with 0x21, which is 33 where a KCP segment has its command, so this
  // datagram also falls outside 81 to 84.
  std::string late_stun = *peer::stun::BindRequest(*peer::stun::RandomTid(), std::nullopt, false, false);
  // The cases sit on both edges of the rule: commands 80 and 85 lie just outside the range 81 to
  // 84, and 5 bytes is the shortest length that holds a command byte.
  struct Case {
    std::string name, data;
    bool kcp;
  } cases[] = {
      {"push", segment(81, 24), true},
      {"ack", segment(82, 24), true},
      {"window ask", segment(83, 24), true},
      {"window tell", segment(84, 24), true},
      {"shortest segment", segment(81, 5), true},
      {"four bytes", segment(81, 4), false},
      {"empty", "", false},
      {"command 80", segment(80, 24), false},
      {"command 85", segment(85, 24), false},
      {"late STUN request", late_stun, false},
  };
  for (bool view : {true, false}) {
    std::vector<std::string> all;
    std::vector<std::string> want;
    for (const auto& c : cases) {
      all.push_back(c.data);
      // With view true this picks the KCP segments, with view false all the others, including the
      // empty datagram.
      if (c.kcp == view) want.push_back(c.data);
    }
    // Reading uses up the queue, so each view gets a source of its own.
    StunKcpConn f(std::make_shared<Datagrams>(all), view);
    std::vector<std::string> got;
    // Has to hold the longest datagram above; a shorter buffer would cut it and the comparison
    // with want would fail.
    char buf[64];
    for (;;) {
      auto p = f.ReadFrom(buf);
      // The filter may skip datagrams but not errors: one that kept reading after an error would
      // never leave this loop.
      if (!p) {
        EXPECT_TRUE(p.error().Is(base::ErrClosed())) << "read errors pass through";
        break;
      }
      // A size of 0 is a delivered empty datagram, not the end of input, so it is recorded like
      // the rest.
      got.emplace_back(buf, p->size);
      EXPECT_EQ(p->from.address, "10.0.0.9:4000");
    }
    EXPECT_EQ(got, want) << (view ? "KCP view" : "other view");
  }
}

TEST(ConnectedUdp, ReboundSocketTalksToItsPeerOnly) {
  auto first = base::ListenPacket("udp", ":0");
  ASSERT_TRUE(first.has_value());
  // The address is read while the socket is open, as its text is what the second bind and the
  // later comparison need.
  std::string local = (*first)->LocalAddr().String();
  auto peer_sock = base::ListenPacket("udp4", "127.0.0.1:0");
  auto stranger = base::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer_sock && stranger);
  std::string peer_addr = (*peer_sock)->LocalAddr().String();
  // The punching socket goes; the new one takes its port.
  (void)(*first)->Close();
  auto c = NewConnectedUDPConn(local, peer_addr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->LocalAddr().String(), local);
  // The socket is bound to the wildcard address, which is no destination to send to, so only its
  // port is used, joined to the loopback address.
  auto port = base::SplitHostPort(local)->second;
  base::Addr to{"udp", "127.0.0.1:" + port};
  // The stranger sends first, so a socket that took datagrams from anyone would return this text
  // from the read below.
  ASSERT_TRUE((*stranger)->WriteTo("from a stranger", to).has_value());
  ASSERT_TRUE((*peer_sock)->WriteTo("from the peer", to).has_value());
  (void)(*c)->SetReadDeadline(Soon());
  char buf[64];
  auto p = (*c)->ReadFrom(buf);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(std::string_view(buf, p->size), "from the peer");
  // Whatever address a write names, it goes to the peer.
  ASSERT_TRUE((*c)->WriteTo("reply", {"udp", "192.0.2.1:9"}).has_value());
  (void)(*peer_sock)->SetReadDeadline(Soon());
  auto q = (*peer_sock)->ReadFrom(buf);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(std::string_view(buf, q->size), "reply");
  EXPECT_FALSE(NewConnectedUDPConn(local, "not an address").has_value());
  (void)(*c)->Close();
  (void)(*peer_sock)->Close();
  (void)(*stranger)->Close();
}

// Both ends check the key's length before doing anything else. The key here has 15 bytes, where 56
// are needed.
TEST_F(UdpTest, ShortTransferKeysFailBeforeAnySocketOrStream) {
  const std::string kShort = "short-user";
  a_->SetUserKey(kShort, "too short a key");
  b_->SetUserKey(kShort, "too short a key");
  // The proxy counts the cloud streams the requester opens, which shows that neither call below
  // got that far.
  AppProxy pa(*a_);
  ta_ = NewTransport(pa);
  tb_ = NewTransport(*b_);
  // Requester: the path makes no attempt, one attempt fails at once.
  auto c = ta_->CreateClient(kShort, kB, kType);
  auto out = std::make_shared<PathResult>();
  // The null handshaker does no harm, because the path returns on the short key before it makes an
  // attempt.
  P2PByUDP(*c, c->Context(), nullptr, api::kPeerUdp, base::RealClock().Now(), out);
  // An attempt is handed the key as an argument and checks it itself, so the error must appear
  // without P2PByUDP in front.
  auto s = P2PByUDPWithInitial(*c, c->Context(), base::RealClock().Now(), out, "too short a key", false, 5);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("transfer key"), std::string::npos) << s.error().Text();
  EXPECT_EQ(pa.cloud_streams.load(), 0);
  EXPECT_FALSE(out->TryTake().has_value());
  // Target: the key fails before the request is read (a read would time
  // out with another error).
  auto [mine, theirs] = base::ConnPair();
  // Calling the router directly hands the handler's own status to the test. Nothing is ever
  // written to the other end, so a handler that read first would be stuck waiting for the request.
  auto r = b_->GetSystemRouter().ServeMux(
      base::Background(), msg::PrepareMessage("1.7.5", "/transport/udpconnect", "POST", kShort), theirs);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("transfer key"), std::string::npos) << r.error().Text();
  char b;
  (void)mine->SetReadDeadline(Soon());
  // A closed peer may show as an error or as a read of zero bytes, and either is accepted.
  auto n = mine->Read(std::span<char>(&b, 1));
  EXPECT_TRUE(!n || *n == 0) << "the request's stream is closed";
}

// --- Two devices on one LAN of the lab.

class UdpLanTest : public TwoDeviceTest {
 protected:
  void SetUp() override {
    NETLAB_SKIP_IF_UNAVAILABLE();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together give each test a lab name of its own.
    lab_ = std::make_unique<netlab::Lab>(std::string(info->test_suite_name()) + "." + info->name());
    auto& gw = lab_->AddGateway("gw", netlab::Nat::kPortRestricted);
    ha_ = &lab_->AddHost(gw, "a");
    hb_ = &lab_->AddHost(gw, "b");
    // The responder runs inside A's host but listens on all its addresses, so B can reach it too,
    // at A's LAN address.
    auto sock = RunIn(*ha_, [] { return base::ListenPacket("udp4", "0.0.0.0:3478"); });
    ASSERT_TRUE(sock.has_value()) << sock.error().Text();
    stun_ = std::make_unique<peer::testing::StunResponder>(*sock);
    cfg_ = LabPunchConfig(ha_->Address() + ":3478");
    a_ = NewLabDevice(*ha_, std::string(kA), kServerKey, kUser, kTransKey);
    b_ = NewLabDevice(*hb_, std::string(kB), kServerKey, kUser, kTransKey);
    ASSERT_TRUE(a_ && b_);
    for (auto* d : {a_.get(), b_.get()}) d->hooks.PeerConfig = [this] { return std::make_shared<peer::Config>(cfg_); };
    AddTestRoutes(*b_);
    TestDevice::Join(*a_, *b_);
  }

  // googletest calls this even when SetUp ends early, so members may still be null. The lab goes
  // last, since the devices and the responder's socket live in its hosts.
  void TearDown() override {
    CloseDevices();
    stun_.reset();
    lab_.reset();
  }

  // A's stream request, made inside A's host.
  base::Result<api::PeerStream> Open(api::AccessType mask) {
    return RunIn(*ha_, [&] { return ta_->OpenStream2(base::Background(), kUser, kB, kType, mask, 0); });
  }

  // One attempt of A's client, inside A's host.
  base::Status Attempt(TransportClient& c, const PathResultPtr& out) {
    return RunIn(*ha_, [&] {
      // The context is never cancelled, so a test that ends an attempt early does it by closing
      // the client.
      return P2PByUDPWithInitial(c, base::Background(), base::RealClock().Now(), out, kTransKey, false, 5);
    });
  }

  std::unique_ptr<netlab::Lab> lab_;
  // Not owned: both point to hosts created by lab_ and must not be used after TearDown resets it.
  netlab::Host *ha_ = nullptr, *hb_ = nullptr;
  peer::Config cfg_;
  std::unique_ptr<peer::testing::StunResponder> stun_;
};

TEST_F(UdpLanTest, LinkCarriesStreamsAndNamesItsUser) {
  ta_ = NewTransport(*a_);
  tb_ = NewTransport(*b_);
  auto r = Open(api::kP2PByUDP);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->peer_type, api::kPeerUdp);
  // 1 << 20 is 1,048,576 bytes. At an MTU of 1300 that takes more than 800 segments, so the
  // transfer can't fit into one window of 256 or 512.
  std::string data = RandomBytes(1 << 20, 11);
  EXPECT_EQ(Sink(r->conn, data), Sha256(data));

  auto c = ta_->CreateClient(kUser, kB, kType);
  PeerDialerPtr link = c->Peer(api::kPeerUdp);
  ASSERT_TRUE(link);
  EXPECT_NE(dynamic_cast<P2PSimpleDialer*>(link.get()), nullptr);
  // Later streams reuse the link and arrive named by its user, not relayed.
  auto s = Open(api::kP2PByUDP);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(WhoAmI(s->conn), kUser);
  auto f = Open(api::kP2PByUDP);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Ask(f->conn, "/test/forwarded"), "direct");
  // Taken before the link is closed, as the port has to be probed afterwards.
  std::string local = link->Info().LocalAddr;
  EXPECT_FALSE(PortFreeIn(*ha_, local)) << "the link holds its socket";
  (void)link->Close();
  // Polled, because the socket may be released a little after Close returns.
  EXPECT_TRUE(Eventually([&] { return PortFreeIn(*ha_, local); })) << "closing the link frees its socket";
}

TEST_F(UdpLanTest, EchoFromAnotherDeviceFailsTheAttemptAndClosesTheLink) {
  // The device reached is not the one asked for: its echo refuses.
  AppProxy other(*b_);
  // The request is still delivered to B, but the device behind the transport now has another id
  // than the kB the requester asks for.
  other.device_id = "ZZZZ0009";
  std::mutex mu;
  std::string requester;
  other.on_serve = [&](const base::ConnPtr& c) {
    std::lock_guard lk(mu);
    // Seen from the target, the remote address is the requester's own socket. Both hosts share a
    // LAN, so no translation gets in between and the port can be probed in A's host.
    requester = c->RemoteAddr().String();
  };
  tb_ = NewTransport(other);
  ta_ = NewTransport(*a_);
  auto c = ta_->CreateClient(kUser, kB, kType);
  auto out = std::make_shared<PathResult>();
  auto s = Attempt(*c, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "echo failed");
  EXPECT_FALSE(out->TryTake().has_value());
  std::lock_guard lk(mu);
  // An address recorded here proves that punch, KCP and session had worked, so the failure came
  // from the echo and not from an earlier step.
  ASSERT_FALSE(requester.empty()) << "the link was made before the echo";
  EXPECT_TRUE(Eventually([&] { return PortFreeIn(*ha_, requester); })) << "the failed link's socket is closed";
}

TEST_F(UdpLanTest, DieWhileTheReadyLinkWaitsClosesItWithoutError) {
  AppProxy pb(*b_);
  std::atomic<bool> served{false};
  std::mutex mu;
  std::string requester;
  pb.on_serve = [&](const base::ConnPtr& c) {
    std::lock_guard lk(mu);
    requester = c->RemoteAddr().String();
    // Set after the address is stored, so whoever sees true finds requester filled.
    served = true;
  };
  tb_ = NewTransport(pb);
  ta_ = NewTransport(*a_);
  auto c = ta_->CreateClient(kUser, kB, kType);
  // A full box: the new link has to wait for room.
  auto out = std::make_shared<PathResult>();
  ASSERT_TRUE(out->TryPut(std::make_shared<FakeLink>(api::kPeerUdp, base::RealClock().Now())));
  auto f = std::async(std::launch::async, [&] { return Attempt(*c, out); });
  // Closing the client before the target serves the link would test an attempt cut short, not a
  // finished link waiting for room.
  ASSERT_TRUE(Eventually([&] { return served.load(); }));
  ASSERT_TRUE(c->Close().has_value());
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  // Losing the client at this point counts as success, though the link is closed instead of handed
  // over.
  EXPECT_TRUE(f.get().has_value());
  auto held = out->TryTake();
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(dynamic_cast<FakeLink*>(held->get()), nullptr) << "the waiting link never got in";
  std::lock_guard lk(mu);
  EXPECT_TRUE(Eventually([&] { return PortFreeIn(*ha_, requester); })) << "the waiting link was closed";
}

TEST_F(UdpLanTest, TargetWaitsForTheFirstKcpSegmentOnlyAsLongAsItsBound) {
  base::ManualClock& clock = manual_clock_;
  Options o;
  o.clock = &clock;
  tb_ = NewTransport(*b_, o);
  // The transport may already have timers on this clock, so the handler's timer is recognised as
  // one more than this count.
  size_t idle_timers = clock.Pending();
  // This test is a requester that punches and then goes silent.
  auto cs = a_->P2POverTcpServer(kUser, kB, kType, msg::PrepareMessage("1.7.5", "/transport/udpconnect", "POST", kUser));
  ASSERT_TRUE(cs.has_value()) << cs.error().Text();
  base::ConnPtr s = *cs;
  auto sock = RunIn(*ha_, [] { return base::ListenPacket("udp", ":0"); });
  ASSERT_TRUE(sock.has_value());
  // The sync function works on this buffer, so it has to stay alive until ConnectSockOpt returns.
  char token[32];
  // Stands in for the requester's half of the candidate exchange: it sends the local candidates
  // and returns the target's. An empty string reports a failed exchange to the engine.
  auto exchange = [&](std::string_view local) -> std::string {
    msg::UdpCandicate req;
    req.Json = std::string(local);
    req.Ttl = 5;
    if (!conn::PackConnMessage(*s, req)) return "";
    (void)s->SetReadDeadline(Soon());
    msg::UdpCandicate reply;
    if (!conn::UnpackConnMessage(*s, reply)) return "";
    return reply.Json;
  };
  auto link = RunIn(*ha_, [&] { return peer::ConnectSockOpt(*sock, exchange, CreateP2PSyncFn(token, s), false, 5, cfg_); });
  ASSERT_TRUE(link.has_value()) << link.error().Text();
  std::string target = (*link)->RemoteAddr().String();
  // B's handler arms its bound once it listens for KCP.
  clock.WaitForTimers(idle_timers + 1);
  // 19 of the 20 seconds pass here and the socket must still be held; the last second below makes
  // the bound due.
  clock.Advance(kDefaultFirstKcpWait - 1s);
  EXPECT_FALSE(PortFreeIn(*hb_, target)) << "still waiting within the bound";
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return PortFreeIn(*hb_, target); })) << "the handler gave up and closed its socket";
  (void)(*sock)->Close();
  (void)s->Close();
}

}  // namespace
}  // namespace quillora::transport
