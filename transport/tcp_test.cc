// Two test devices with transports on loopback: the LAN address is
// 127.0.0.1, the public IPv4 address 127.0.0.2 and the IPv6 address [::1]
// (forwarders in front of each device's shared port), so each of the six TCP
// paths makes its own link.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <future>
#include <random>

#include "conn/header.h"
#include "conn/pack.h"
#include "conn/salsa20_conn.h"
#include "groupconn/rwconn.h"
#include "sdkbase/message/cross_net_disc.qpb.h"
#include "sdkbase/message/request.h"
#include "transport/testing_util_test.h"

namespace quillora::transport {
namespace {

// A's transport opens the streams and B is the device they are opened to; the port facts,
// forwarders and hooks exist once for each of the two.
constexpr std::string_view kA = "AAAA0001";
constexpr std::string_view kB = "BBBB0002";

// Gives 0 both for an address that does not split into host and port and for a port that is not a
// number, since atoi returns 0 there.
int PortOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? std::atoi(hp->second.c_str()) : 0;
}

// A TCP forwarder in front of a device's port: counts and, when asked,
// records what flows toward the device on each connection.
class PortForward {
 public:
  // When the listen fails, l_ stays null and no thread starts, so ok() has to be checked before
  // Port() or Addr(), which dereference l_. The target is dialled once per accepted connection,
  // not here.
  PortForward(const std::string& listen, std::string target, bool capture = false)
      : target_(std::move(target)), capture_(capture) {
    auto l = base::Listen("tcp", listen);
    if (!l) return;
    l_ = std::move(*l);
    loop_ = std::thread([this] { Loop(); });
  }
  // The order matters. Closing the listener ends Loop, and joining it guarantees that conns_ and
  // threads_ grow no more. Closing the connections then wakes the Copy threads blocked in Read, so
  // that they can be joined.
  ~PortForward() {
    StopAccepting();
    if (loop_.joinable()) loop_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    // Joined without holding mu_: a Copy thread that is recording takes mu_ itself, and would
    // deadlock with a destructor that waited under the lock.
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return l_ != nullptr; }
  int Port() const { return PortOf(l_->ListenAddr().String()); }
  std::string Addr() const { return l_->ListenAddr().String(); }
  // Counts a connection as soon as it is accepted, before the target is dialled, so one whose dial
  // fails counts too.
  int Accepted() const { return accepted_; }
  // New connections are refused from now on; open ones go on.
  void StopAccepting() {
    if (l_) (void)l_->Close();
  }
  // Copies the records under the lock, one string for each connection whose target could be
  // dialled, in order of acceptance. Without capture the strings are there but empty.
  std::vector<std::string> Captured() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& u : up_) out.push_back(*u);
    return out;
  }

 private:
  void Loop() {
    for (;;) {
      auto c = l_->Accept();
      // StopAccepting closes the listener, which makes Accept fail; that is how the loop ends.
      if (!c) return;
      ++accepted_;
      auto t = base::Dial("tcp", target_, 5s);
      if (!t) {
        (void)(*c)->Close();
        continue;
      }
      base::ConnPtr in = *c, out = *t;
      // The record is shared between up_ and the copying thread, so its address holds while up_
      // grows and the raw pointer given to Copy stays valid for the thread's whole run.
      auto up = std::make_shared<std::string>();
      std::lock_guard lk(mu_);
      conns_.push_back(in);
      conns_.push_back(out);
      up_.push_back(up);
      threads_.emplace_back([this, in, out, up] { Copy(in, out, up.get()); });
      // The way back passes no record: the captured bytes are just those flowing toward the
      // device.
      threads_.emplace_back([this, in, out] { Copy(out, in, nullptr); });
    }
  }
  // Moves one direction until end of stream, a read error or a failed write, then closes both
  // ends. That makes the Copy of the other direction end as well, so a half-close is not carried
  // through.
  void Copy(const base::ConnPtr& from, const base::ConnPtr& to, std::string* record) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0) break;
      // Recorded before the bytes are passed on, so whatever the device has answered to is already
      // in Captured().
      if (record && capture_) {
        std::lock_guard lk(mu_);
        record->append(buf.data(), *n);
      }
      if (!to->Write(std::string_view(buf.data(), *n))) break;
    }
    (void)from->Close();
    (void)to->Close();
  }

  const std::string target_;
  const bool capture_;
  base::ListenerPtr l_;
  std::thread loop_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<base::ConnPtr> conns_;
  std::vector<std::shared_ptr<std::string>> up_;
  std::vector<std::thread> threads_;
};

// Tries to listen once on the IPv6 loopback with a port the kernel picks. The static keeps the
// answer for the rest of the process.
bool HaveIpv6() {
  static bool have = [] { return base::Listen("tcp", "[::1]:0").has_value(); }();
  return have;
}

// What a device reports about itself.
struct Facts {
  // Guards the facts because a test changes them while a transport may be calling Fill through the
  // GetLocalNetInfo hook on another thread.
  std::mutex mu;
  std::string lan_ip = "127.0.0.1";
  int lan_port = 0;
  int v4_port = 0;
  int v6_port = 0;
  std::string version = std::string(api::kVersion);

  // Runs at each GetLocalNetInfo call, so a fact changed under mu shows in the next call.
  void Fill(msg::NetInfo& n) {
    std::lock_guard lk(mu);
    n.LocalIpv4 = lan_ip;
    n.LocalPort = lan_port;
    n.ExternalIpv4 = "127.0.0.2";
    n.ExternalIpv4Port = v4_port;
    // A port of 0 means there is no IPv6 forwarder; the two IPv6 fields are then left untouched
    // and the device reports no such address.
    if (v6_port > 0) {
      n.ExternalIpv6 = "[::1]";
      n.ExternalIpv6Port = v6_port;
    }
    n.Version = version;
  }
};

class TcpTest : public ::testing::Test {
 protected:
  // The devices come first because Front reads the ports they listen on. Facts, hooks, routes and
  // the join are all in place before the transports are made, so a transport gets the test's
  // answers from its first question on.
  void SetUp() override {
    a_ = NewDevice(std::string(kA));
    b_ = NewDevice(std::string(kB));
    ASSERT_TRUE(a_ && b_);
    Front(*a_, fa_, fwd4a_, fwd6a_);
    Front(*b_, fb_, fwd4b_, fwd6b_);
    a_->hooks.GetLocalNetInfo = [this](msg::NetInfo& n) {
      fa_.Fill(n);
      return base::Ok();
    };
    b_->hooks.GetLocalNetInfo = [this](msg::NetInfo& n) {
      fb_.Fill(n);
      return base::Ok();
    };
    AddTestRoutes(*b_);
    TestDevice::Join(*a_, *b_);
    ta_ = NewTransport(*a_);
    tb_ = NewTransport(*b_);
  }

  // Each transport was made from a device, so both are closed and released before the devices
  // close. The forwarders go later, with the fixture.
  void TearDown() override {
    if (ta_) (void)ta_->Close();
    if (tb_) (void)tb_->Close();
    ta_.reset();
    tb_.reset();
    (void)a_->Close();
    (void)b_->Close();
  }

  // Fills in the ports a device reports: its own port for the LAN, a forwarder's for each public
  // address. The IPv4 forwarder is required. Without IPv6, v6_port stays 0 and Fill leaves that
  // address out.
  void Front(TestDevice& d, Facts& f, std::unique_ptr<PortForward>& v4, std::unique_ptr<PortForward>& v6) {
    std::string port = d.PortAddr().String();
    f.lan_port = PortOf(port);
    v4 = std::make_unique<PortForward>("127.0.0.2:0", port);
    ASSERT_TRUE(v4->ok());
    f.v4_port = v4->Port();
    if (HaveIpv6()) {
      v6 = std::make_unique<PortForward>("[::1]:0", port);
      if (v6->ok()) f.v6_port = v6->Port();
    }
  }

  // Puts a forwarder (counting, capturing) in front of B's LAN address.
  PortForward& FrontBLan(bool capture) {
    // Has to run before the first Open, so that A learns the forwarder's port and not B's own. The
    // reference returned holds until another call replaces lan_fwd_.
    lan_fwd_ = std::make_unique<PortForward>("127.0.0.1:0", b_->PortAddr().String(), capture);
    std::lock_guard lk(fb_.mu);
    fb_.lan_port = lan_fwd_->Port();
    return *lan_fwd_;
  }

  // Opens from A to B over the paths in mask. As SixPaths uses the bits, 0x1 and 0x2 are the LAN,
  // 0x4 and 0x8 IPv4, 0x10 and 0x20 IPv6; in each pair A dials for the lower bit and B for the
  // higher.
  base::Result<api::PeerStream> Open(api::AccessType mask, api::TransportControl control = 0) {
    return ta_->OpenStream2(base::Background(), kUser, kB, api::DeviceType::DeviceTypeUser, mask, control);
  }

  // Names the same user, device and type as Open, which is how a test finds the links that Open
  // made.
  TransportClientPtr Client() { return ta_->CreateClient(kUser, kB, api::DeviceType::DeviceTypeUser); }

  std::unique_ptr<TestDevice> a_, b_;
  Facts fa_, fb_;
  std::unique_ptr<PortForward> fwd4a_, fwd6a_, fwd4b_, fwd6b_, lan_fwd_;
  std::shared_ptr<Transport> ta_, tb_;
};

// --- Each path makes its link kind.

struct PathCase {
  std::string name;
  api::AccessType mask;
  // Index of the link in the client's Peer() and also the peer_type of its streams: 0 for the LAN,
  // 1 for IPv4, 2 for IPv6.
  int slot;
  std::string kind;  // inner-req, inner-reverse, req
  bool ipv6;
};

// GoogleTest finds PrintTo by argument-dependent lookup and prints the case's name instead of a
// dump of its bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// Tells the link classes apart by their dynamic type. A null pointer fails every cast and gives
// "other".
std::string KindOf(const PeerDialerPtr& d) {
  if (dynamic_cast<TcpInnerReqDialer*>(d.get())) return "inner-req";
  if (dynamic_cast<TcpInnerReverseDialer*>(d.get())) return "inner-reverse";
  if (dynamic_cast<TcpReqDialer*>(d.get())) return "req";
  return "other";
}

class PathTest : public TcpTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTest, MakesItsLinkKindAndCarriesStreams) {
  const PathCase& c = GetParam();
  if (c.ipv6 && !HaveIpv6()) GTEST_SKIP() << "the kernel has no IPv6 loopback";
  auto r = Open(c.mask);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->peer_type, c.slot);
  std::string data = RandomBytes(200 * 1024, 7);
  // The answer that comes back for the stream has to equal the digest of what was sent, so a lost,
  // changed or reordered byte shows.
  EXPECT_EQ(Sink(r->conn, data), Sha256(data));
  PeerDialerPtr link = Client()->Peer(c.slot);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(KindOf(link), c.kind);
  EXPECT_EQ(link->PeerType(), c.slot);
  EXPECT_FALSE(link->IsClosed());
  // Streams served on B name the user whose transfer key made the link.
  auto s = Open(c.mask);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(WhoAmI(s->conn), kUser);
  // The ping of the path was recorded.
  auto st = Client()->LinkStatus();
  // 0x2A is 0x2 | 0x8 | 0x20, the three paths where the target dials, so their ping is found in
  // the remote status. For example 0x8 & 0x2A is 0x8 and picks the remote one, while 0x4 & 0x2A is
  // 0 and picks the local one.
  const msg::TransportNetStatus& ns = (c.mask & 0x2A) ? st.ShakeInfo.RemoteNetStatus : st.ShakeInfo.LocalNetStatus;
  EXPECT_TRUE(c.slot == 0 ? ns.InnerTcpPing : c.slot == 1 ? ns.Ipv4Ping : ns.Ipv6Ping);
  // Two streams have been opened by now, yet there is a single peer entry: status is kept per
  // peer, not per stream.
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_TRUE(st.Peers[0].Online);
}

INSTANTIATE_TEST_SUITE_P(SixPaths, PathTest,
                         ::testing::Values(PathCase{"LanWeDial", 0x1, 0, "inner-req", false},
                                           PathCase{"LanTargetDials", 0x2, 0, "inner-reverse", false},
                                           PathCase{"Ipv4WeDial", 0x4, 1, "req", false},
                                           PathCase{"Ipv4TargetDials", 0x8, 1, "req", false},
                                           PathCase{"Ipv6WeDial", 0x10, 2, "req", true},
                                           PathCase{"Ipv6TargetDials", 0x20, 2, "req", true}),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return i.param.name; });

// --- Many streams at once.

class ManyStreams : public TcpTest, public ::testing::WithParamInterface<api::AccessType> {};

// The first Open makes the link and its stream is closed again; the hundred that follow pass
// kExistingOnly, so they have to share that link instead of making their own.
TEST_P(ManyStreams, HundredStreamsArriveWhole) {
  api::AccessType mask = GetParam();
  auto first = Open(mask);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  (void)first->conn->Close();
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 100; ++i) {
    done.push_back(std::async(std::launch::async, [this, mask, i] {
      auto s = Open(mask | api::kExistingOnly);
      if (!s) return false;
      // Each stream gets its own length and content, from 32768 bytes for i = 0 to 42371 for i =
      // 99, so data that ended up in the wrong stream would not match its digest.
      std::string data = RandomBytes(32 * 1024 + i * 97, 100 + i);
      return Sink(s->conn, data) == Sha256(data);
    }));
  }
  int ok = 0;
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(kBound * 3), std::future_status::ready);
    ok += f.get() ? 1 : 0;
  }
  EXPECT_EQ(ok, 100);
}

INSTANTIATE_TEST_SUITE_P(Links, ManyStreams, ::testing::Values(0x1, 0x2, 0x4),
                         [](const ::testing::TestParamInfo<api::AccessType>& i) {
                           return i.param == 0x1 ? "LanWeDial" : i.param == 0x2 ? "LanTargetDials" : "Ipv4";
                         });

// --- LAN streams: one TCP connection each, the session as fallback.

TEST_F(TcpTest, LanStreamOpensOneConnectionAndFallsBackToTheSession) {
  // In place before the first Open, so the link itself and the connections of later streams all
  // pass the forwarder and are counted.
  PortForward& lan = FrontBLan(false);
  auto r = Open(0x1);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string data = RandomBytes(100000, 3);
  // Once B has answered, the forwarder has counted this stream's connection.
  EXPECT_EQ(Sink(r->conn, data), Sha256(data));
  int before = lan.Accepted();
  auto s = Open(0x401);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Sink(s->conn, data), Sha256(data));
  EXPECT_EQ(lan.Accepted(), before + 1) << "one TCP connection for the stream";
  // The port is closed now: the stream goes over the session.
  lan.StopAccepting();
  auto t = Open(0x401);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(Sink(t->conn, data), Sha256(data));
  // The count has not moved, so the third stream made no new connection to B's LAN port.
  EXPECT_EQ(lan.Accepted(), before + 1);
  // StopAccepting closes just the listener; pairs already forwarded go on being copied, which is
  // what keeps the session alive for the fallback.
  EXPECT_FALSE(Client()->Peer(0)->IsClosed());
}

// --- Big transfers leave the cipher after 16 MiB only for peers above 1.3.2.

struct WindowCase {
  std::string name;
  // The version B reports about itself, set before the first Open so that A's first look at B
  // already shows it.
  std::string version;
  api::TransportControl control;
  // Whether the bytes past kEncOffsetWindow are expected to cross the wire unciphered.
  bool plain_tail;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowTest : public TcpTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTest, CapturedBytesArePlainOnlyPastTheWindow) {
  const WindowCase& c = GetParam();
  {
    std::lock_guard lk(fb_.mu);
    fb_.version = c.version;
  }
  PortForward& lan = FrontBLan(true);
  auto r = Open(0x1);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  (void)r->conn->Close();
  // The first Open made the link and its stream is closed. This one gets its own TCP connection
  // through the forwarder, so its bytes can be captured apart from the session's.
  auto s = Open(0x401, c.control);
  ASSERT_TRUE(s.has_value());
  const size_t tail = 256 * 1024;
  // The window plus 256 KiB, 16777216 + 262144 = 17039360 bytes, so that the last 256 KiB lie
  // wholly past the window.
  std::string data = RandomBytes(kEncOffsetWindow + tail, 11);
  EXPECT_EQ(Sink(s->conn, data), Sha256(data));
  // The stream's connection is the one that carried the most.
  std::string up;
  for (auto& u : lan.Captured()) {
    if (u.size() > up.size()) up = u;
  }
  // The connection also carries what precedes the data, so the capture may be longer than the data
  // but not shorter. The check also keeps the substr offsets below from wrapping around.
  ASSERT_GE(up.size(), data.size());
  // Measured from the end, because the length of what comes before the data is not known here.
  std::string_view wire_tail = std::string_view(up).substr(up.size() - tail);
  std::string_view plain_tail = std::string_view(data).substr(data.size() - tail);
  EXPECT_EQ(wire_tail == plain_tail, c.plain_tail);
  // The first 16 MiB never travel plain.
  std::string_view wire_head = std::string_view(up).substr(up.size() - data.size(), 64 * 1024);
  // The stream cipher keeps lengths, so the data's first byte sits data.size() bytes before the
  // end of the capture. The first 64 KiB stand for the head and have to be ciphered even where the
  // tail is plain.
  EXPECT_NE(wire_head, std::string_view(data).substr(0, 64 * 1024));
}

// Version and control must both allow the plain tail: 1.3.2 is the gate itself and not above it,
// 1.7.5 without the control bit stays ciphered, and a version that cannot be parsed counts as not
// new enough.
INSTANTIATE_TEST_SUITE_P(Versions, WindowTest,
                         ::testing::Values(WindowCase{"BigTransferToNewerPeer", "1.3.3", 1, true},
                                           WindowCase{"BigTransferToPeerAtGate", "1.3.2", 1, false},
                                           WindowCase{"OrdinaryStreamToNewerPeer", "1.7.5", 0, false},
                                           WindowCase{"UnparsableVersion", "one.three", 1, false}),
                         [](const ::testing::TestParamInfo<WindowCase>& i) { return i.param.name; });

// --- Handlers called through B's routers.

// A request as B's shared port hands it to the message router.
struct RawRequest {
  base::ConnPtr client;  // our end, past the header
  // The random bytes of the header writer. The stream cipher that follows the header needs the
  // same ones, so they are kept for UserCipher.
  std::array<char, 32> ran{};
  // The handler's result. It runs on its own thread, so a test can feed the stream while the
  // handler is still reading it.
  std::future<base::Status> served;
};

// Plays both sides of the shared port over a connection pair: writes the message as a header under
// the server key, then lets a second thread read it back and give the rest of the stream to the
// message router. The device must outlive the served future.
RawRequest ServeRaw(TestDevice& d, const msg::Message& m) {
  auto [mine, theirs] = base::ConnPair(1 << 20);
  RawRequest req;
  req.client = mine;
  // The key is cut into 32, 8 and 16 bytes, 56 in all, the same cut as in UserCipher and the least
  // length ShortKeysFailClearly asks for.
  auto w = conn::NewMessageHeaderWriter(kServerKey.substr(0, 32), kServerKey.substr(32, 8),
                                        kServerKey.substr(40, 16), mine);
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->WriteMessage(m, 0).has_value());
  req.ran = (*w)->RanBytes();
  req.served = std::async(std::launch::async, [&d, theirs] {
    auto reader = conn::NewMessageReader(kServerKey, theirs);
    auto hdr = reader->ReadMessage();
    // A header that cannot be read becomes the served status, so a test sees it as a failure of
    // the request.
    if (!hdr) return base::Status(base::Fail(hdr.error()));
    return d.GetMsgRouter().ServeMessage(base::Background(), hdr->msg, *reader);
  });
  return req;
}

// Bounds the wait, so a stuck handler gives a failed status instead of blocking the test here.
// get() uses the future up, so a request is asked for its result once.
base::Status Served(std::future<base::Status>& f) {
  if (f.wait_for(kBound) != std::future_status::ready) return base::Fail("handler hung");
  return f.get();
}

// The client's half of the user cipher. Key parts and random bytes have to match those of the
// handler, or the stream decodes to noise.
base::ConnPtr UserCipher(const base::ConnPtr& c, const std::array<char, 32>& ran) {
  return conn::NewSalsa20Conn(c, kTransKey.substr(0, 32), kTransKey.substr(32, 8), kTransKey.substr(40, 16), ran);
}

struct OffsetCase {
  std::string name;
  // No value leaves the entry out of Extra altogether, which is a different case from text that is
  // not a number.
  std::optional<std::string> enc_offset;
  std::string want_error;  // "" when served
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class EncOffsetTest : public TcpTest, public ::testing::WithParamInterface<OffsetCase> {};

// A missing or malformed offset is served like 0, with the cipher on the whole stream. Of the
// other values just the exact window passes; -1, 1 and 16777217, one past the window, are refused.
TEST_P(EncOffsetTest, OnlyFullCipherOrTheWindowIsServed) {
  const OffsetCase& c = GetParam();
  msg::Message m = TestMsg("/transport/nat_directly");
  if (c.enc_offset) m.Extra["encOffset"] = *c.enc_offset;
  RawRequest req = ServeRaw(*b_, m);
  base::ConnPtr stream = UserCipher(req.client, req.ran);
  // An optional without a value compares unequal to any string, so the missing case keeps the full
  // cipher here.
  if (c.enc_offset == std::string(kEncOffsetText)) {
    // The client has to switch at the same offset as the handler. The 5000 bytes sent below stay
    // inside the window, so they travel ciphered here too.
    stream = std::make_shared<conn::PlainConn>(req.client, stream, kEncOffsetWindow);
  }
  if (c.want_error.empty()) {
    std::string data = RandomBytes(5000, 5);
    EXPECT_EQ(Sink(stream, data), Sha256(data));
    EXPECT_TRUE(Served(req.served).has_value());
  } else {
    auto s = Served(req.served);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want_error);
    // A read error turns into "x" and fails the check, so what passes is an end of stream with no
    // byte before it.
    EXPECT_TRUE(base::ReadAll(*req.client).value_or("x").empty()) << "closed unserved";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, EncOffsetTest,
    ::testing::Values(OffsetCase{"Missing", std::nullopt, ""}, OffsetCase{"Malformed", "abc", ""},
                      OffsetCase{"Zero", "0", ""}, OffsetCase{"Window", "16777216", ""},
                      OffsetCase{"MinusOne", "-1", "encOffset not allowed"},
                      OffsetCase{"Small", "1", "encOffset not allowed"},
                      OffsetCase{"PastTheWindow", "16777217", "encOffset not allowed"}),
    [](const ::testing::TestParamInfo<OffsetCase>& i) { return i.param.name; });

TEST_F(TcpTest, PerStreamConnectionOfAnUnknownUserIsRefused) {
  // Both offsets are ones EncOffsetTest finds served, so the error comes from the user and not
  // from the offset.
  for (std::string offset : {"0", "16777216"}) {
    msg::Message m = TestMsg("/transport/nat_directly");
    m.FromUser = "stranger";
    m.Extra["encOffset"] = offset;
    RawRequest req = ServeRaw(*b_, m);
    auto s = Served(req.served);
    ASSERT_FALSE(s.has_value()) << offset;
    EXPECT_EQ(s.error().Text(), "device user not found");
  }
}

// Peer-supplied dial-back addresses pass the loop check first.
struct DialBackCase {
  std::string name;
  bool system;  // the system router's session dial-back, else the peer router's per-stream one
  bool refused;
};

void PrintTo(const DialBackCase& c, std::ostream* os) { *os << c.name; }

class DialBackTest : public TcpTest, public ::testing::WithParamInterface<DialBackCase> {};

TEST_P(DialBackTest, TargetAddressPassesTheLoopCheck) {
  const DialBackCase& c = GetParam();
  // A live listener, so that a dial would succeed if one were made; the refused case can then tell
  // "not dialled" from "dialled and failed".
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string target = (*l)->ListenAddr().String();
  std::vector<std::string> checked;
  b_->hooks.CheckLanLoop = [&](std::string_view host) {
    checked.emplace_back(host);
    return c.refused ? base::Status(base::Fail("loop through the tunnel")) : base::Ok();
  };
  msg::Message m = TestMsg(c.system ? "/transport/smux_reverse" : "/transport/nat_reverse");
  m.Extra["targetAddr"] = target;
  m.Extra["id"] = NewV4UUID();
  auto [mine, theirs] = base::ConnPair();
  // On its own thread because in the allowed case the handler dials and waits while the test
  // accepts and closes that connection.
  auto served = std::async(std::launch::async, [&, t = theirs] {
    auto& router = c.system ? b_->GetSystemRouter() : b_->GetP2PRouter();
    return router.ServeMux(base::Background(), m, t);
  });
  if (c.refused) {
    auto s = Served(served);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "loop through the tunnel");
    EXPECT_EQ(checked, std::vector<std::string>{"127.0.0.1"});
    // Nothing was dialled.
    auto pending = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    // An Accept still pending after 100 ms means no connection was queued. Closing the listener
    // afterwards ends that Accept, so the future can be joined.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    (void)(*l)->Close();
    (void)pending.get();
  } else {
    auto in = (*l)->Accept();
    ASSERT_TRUE(in.has_value());
    (void)(*in)->Close();  // no answer: the dial-back fails
    (void)Served(served);
    // Read after the handler has finished, so its thread no longer writes to the vector. The hook
    // saw the host once, without the port.
    EXPECT_EQ(checked, std::vector<std::string>{"127.0.0.1"});
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, DialBackTest,
                         ::testing::Values(DialBackCase{"SessionRefused", true, true},
                                           DialBackCase{"SessionAllowed", true, false},
                                           DialBackCase{"PerStreamRefused", false, true},
                                           DialBackCase{"PerStreamAllowed", false, false}),
                         [](const ::testing::TestParamInfo<DialBackCase>& i) { return i.param.name; });

TEST_F(TcpTest, DialBackRequestsWithoutTargetOrIdDialNothing) {
  std::vector<std::string> checked;
  b_->hooks.CheckLanLoop = [&](std::string_view host) {
    checked.emplace_back(host);
    return base::Ok();
  };
  for (bool system : {true, false}) {
    // One request has an address but no id, the other an id but no address. With both routers that
    // makes four requests, each refused before the loop check, so checked stays empty.
    for (auto [addr, id] : {std::pair<std::string, std::string>{"127.0.0.1:9", ""}, {"", NewV4UUID()}}) {
      msg::Message m = TestMsg(system ? "/transport/smux_reverse" : "/transport/nat_reverse");
      if (!addr.empty()) m.Extra["targetAddr"] = addr;
      if (!id.empty()) m.Extra["id"] = id;
      auto [mine, theirs] = base::ConnPair();
      auto& router = system ? b_->GetSystemRouter() : b_->GetP2PRouter();
      auto s = router.ServeMux(base::Background(), m, theirs);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), "param errors");
    }
  }
  EXPECT_TRUE(checked.empty());
}

// The rendezvous matches only ids it made and waits for.
TEST_F(TcpTest, ArrivalsWithMalformedIdsAreClosedAtOnce) {
  for (std::string path : {"/transport/smux_reverse", "/transport/nat_reverse"}) {
    // A missing id, one that is no UUID, and one that is well formed but of version 1: its third
    // group, 12d3, starts with 1 where a version 4 id has 4.
    for (std::string id : {"", "not-a-uuid", "123e4567-e89b-12d3-a456-426614174000"}) {
      msg::Message m = TestMsg(path);
      m.Extra["targetAddr"] = "127.0.0.1:1";
      if (!id.empty()) m.Extra["id"] = id;
      // Sent through A's message router, where a dialled-back connection arrives. The same two
      // paths through ServeMux, as in DialBackTest, ask the device to dial.
      RawRequest req = ServeRaw(*a_, m);
      auto s = Served(req.served);
      ASSERT_FALSE(s.has_value()) << path << " " << id;
      EXPECT_EQ(s.error().Text(), "param errors");
      EXPECT_TRUE(base::ReadAll(*req.client).value_or("x").empty());
    }
  }
  EXPECT_EQ(ta_->Bus()->Pending(), 0u);
}

TEST_F(TcpTest, NeighborProxyRouteHandsOverOnlyPendingIds) {
  // id_header is empty or a whole line with its own line end, so the last "\r\n" closes the header
  // block in both cases. "Connection: close" lets ReadAll see the end of the stream after a reply.
  auto request = [&](std::string id_header) {
    auto c = base::Dial("tcp", a_->PortAddr().String(), 5s);
    EXPECT_TRUE(c.has_value());
    (void)(*c)->SetDeadline(Soon());
    std::string req = "GET /api/neighbor/proxy/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + id_header + "\r\n";
    EXPECT_TRUE((*c)->Write(req).has_value());
    return *c;
  };
  // No id: 400.
  auto none = request("");
  auto reply = base::ReadAll(*none, 4096);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("400"), std::string::npos);
  EXPECT_NE(reply->find("proxy error"), std::string::npos);
  // Ids that are not pending, well-formed or not: closed without a word.
  for (std::string id : {std::string("not-a-uuid"), NewV4UUID()}) {
    auto c = request("proxyid: " + id + "\r\n");
    auto r = base::ReadAll(*c, 4096);
    ASSERT_TRUE(r.has_value()) << id;
    // The read has to succeed with nothing in it: a plain end of stream, without even an HTTP
    // status line.
    EXPECT_EQ(*r, "") << id;
  }
}

TEST_F(TcpTest, LanReverseTakesTheConnectionWithItsPipelinedBytes) {
  msg::Message seen;
  msg::DiscNotifyProxyRequest asked;
  std::promise<std::string> far_read;
  // Declared after the promise and so destroyed before it: the jthread joins while far_read still
  // exists, also when an assertion leaves the test early.
  std::jthread far;
  a_->hooks.DiscRequestPeer = [&](const msg::Message& m, const sdkbase::protowire::Record& body,
                                  sdkbase::protowire::Record* reply) -> base::Status {
    seen = m;
    // The cast to a reference throws if the body is any other type, so a wrong request cannot pass
    // unnoticed.
    asked = dynamic_cast<const msg::DiscNotifyProxyRequest&>(body);
    EXPECT_EQ(reply, nullptr);
    // The other device dials this device's route with the id, and writes
    // more right behind its request.
    far = std::jthread([this, &far_read, id = asked.Id] {
      auto c = base::Dial("tcp", a_->PortAddr().String(), 5s);
      if (!c) return far_read.set_value("dial failed");
      (void)(*c)->SetDeadline(Soon());
      // Request and payload go out in one Write, so the HTTP server may already hold the payload
      // in its read buffer when it gives the connection over. Those bytes have to reach the caller
      // of LanReverse first.
      std::string req = "GET /api/neighbor/proxy/ HTTP/1.1\r\nHost: a\r\nProxyid: " + id + "\r\n\r\nhello-pipelined";
      (void)(*c)->Write(req);
      std::string back(4, '\0');
      far_read.set_value(base::ReadFull(**c, back) ? back : "read failed");
      (void)(*c)->Close();
    });
    return base::Ok();
  };
  auto c = ta_->LanReverse(kB, "203.0.113.7", "192.168.1.20", 8896);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  (void)(*c)->SetDeadline(Soon());
  // 15 is the length of "hello-pipelined". The four bytes of "pong" then prove the other direction
  // of the same connection.
  std::string first(15, '\0');
  ASSERT_TRUE(base::ReadFull(**c, first).has_value());
  EXPECT_EQ(first, "hello-pipelined");
  ASSERT_TRUE((*c)->Write("pong").has_value());
  auto got = far_read.get_future();
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(got.get(), "pong");
  far.join();
  (void)(*c)->Close();
  EXPECT_EQ(seen.Path, "/discdevice/proxy");
  EXPECT_EQ(seen.Action, "POST");
  EXPECT_EQ(seen.FromUser, "");
  EXPECT_EQ(asked.FromDeviceId, kA);
  EXPECT_EQ(asked.ToDeviceId, kB);
  EXPECT_TRUE(IsV4UUID(asked.Id));
  EXPECT_EQ(asked.LocalIP, "192.168.1.20");
  EXPECT_EQ(asked.PublicIPv4, "203.0.113.7");
  EXPECT_EQ(asked.Port, 8896);

  // A failed discovery request is the answer.
  a_->hooks.DiscRequestPeer = [](const msg::Message&, const sdkbase::protowire::Record&,
                                 sdkbase::protowire::Record*) -> base::Status {
    return base::Fail("discovery addr not found");
  };
  // The hook fails before anybody could dial back, and its error comes out of LanReverse unchanged
  // instead of after a wait.
  auto failed = ta_->LanReverse(kB, "", "", 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "discovery addr not found");
}

// Nobody dials back: the wait ends when the rendezvous lets the id go (10
// to 15 s after it was asked for) or when the transport closes, with the
// end-of-stream error either way.
TEST(LanReverse, EndsWhenNobodyDialsBack) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "transport closed" : "id expired");
    // Declared before the device and the transport, so the clock outlives the transport that holds
    // its address.
    base::ManualClock clock;
    auto a = NewDevice(std::string(kA));
    ASSERT_TRUE(a);
    std::promise<void> asked;
    a->hooks.DiscRequestPeer = [&](const msg::Message&, const sdkbase::protowire::Record&,
                                   sdkbase::protowire::Record*) -> base::Status {
      asked.set_value();
      return base::Ok();
    };
    auto t = NewTransport(*a, {.clock = &clock});
    auto result = std::async(std::launch::async, [&] { return t->LanReverse(kB, "203.0.113.7", "192.168.1.20", 8896); });
    // On an early way out, the close ends the wait before the future joins it.
    struct CloseFirst {
      Transport& t;
      ~CloseFirst() { (void)t.Close(); }
    } close_first{*t};
    ASSERT_EQ(asked.get_future().wait_for(kBound), std::future_status::ready);
    // The hook has just been called and one id is already pending: it is registered before the
    // request goes out, so a fast dial-back finds it.
    ASSERT_EQ(t->Bus()->Pending(), 1u);
    if (by_close) {
      (void)t->Close();
    } else {
      clock.Advance(10s);  // not older than 10 s at the sweeps of 5 s and 10 s
      EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "ended before the id expired";
      // At the sweep of 15 s the id is 15 s old, past the 10 s limit, so it is dropped and the
      // wait ends.
      clock.Advance(5s);
    }
    ASSERT_EQ(result.wait_for(kBound), std::future_status::ready) << "still waiting for a connection";
    auto c = result.get();
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(base::ErrUnexpectedEOF())) << c.error().Text();
  }  // the transport closes, then goes, then the device
}

TEST_F(TcpTest, EchoAnswersItsOwnDeviceOnly) {
  auto keys = SplitLinkKeys(kServerKey, kTransKey);
  ASSERT_TRUE(keys.has_value());
  std::string b_port = b_->PortAddr().String();
  auto ok = ta_->PingOther(base::Background(), *keys, kUser, b_port, kB);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Status, "OK");
  EXPECT_EQ(ok->LocalAddr, b_port);
  // RequestAddr is the address B saw the ping come from. Its port is picked by the kernel, so just
  // the host is compared.
  EXPECT_EQ(base::SplitHostPort(ok->RequestAddr)->first, "127.0.0.1");
  auto other = ta_->PingOther(base::Background(), *keys, kUser, b_port, "CCCC0003");
  EXPECT_FALSE(other.has_value()) << "an echo for another device is closed unanswered";
  // Through the cloud: B pings A's port for A.
  auto me = ta_->PingMe(base::Background(), kUser, kB, a_->PortAddr().String(), api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(me.has_value()) << me.error().Text();
  EXPECT_EQ(me->Status, "OK");
  // The echo came from A itself: the address it reports is A's own port, although the ping was
  // asked for through B.
  EXPECT_EQ(me->LocalAddr, a_->PortAddr().String());
}

// A key under 56 bytes fails with a clear error, never a crash.
TEST_F(TcpTest, ShortKeysFailClearly) {
  // 40 bytes cover the first two parts of the key, 32 + 8, and leave nothing for the last 16.
  const std::string short_key(40, 'k');
  b_->SetUserKey(kUser, short_key);
  for (std::string path : {"/transport/echo", "/transport/smux_directly", "/transport/nat_directly"}) {
    RawRequest req = ServeRaw(*b_, TestMsg(path));
    auto s = Served(req.served);
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_EQ(s.error().Text(), "transfer key: key shorter than 56 bytes") << path;
  }
  for (std::string path : {"/transport/smux_reverse", "/transport/nat_reverse"}) {
    msg::Message m = TestMsg(path);
    m.Extra["targetAddr"] = "127.0.0.1:9";
    m.Extra["id"] = NewV4UUID();
    RawRequest req = ServeRaw(*b_, m);
    auto s = Served(req.served);
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_EQ(s.error().Text(), "transfer key: key shorter than 56 bytes") << path;
    // The same message goes to the dial-back side as well. It carries a target and an id, so the
    // key is what stops it and not "param errors".
    auto [mine, theirs] = base::ConnPair();
    auto& router = path == "/transport/smux_reverse" ? b_->GetSystemRouter() : b_->GetP2PRouter();
    auto d = router.ServeMux(base::Background(), m, theirs);
    ASSERT_FALSE(d.has_value()) << path;
    EXPECT_EQ(d.error().Text(), "transfer key: key shorter than 56 bytes") << path;
  }
  {
    auto [mine, theirs] = base::ConnPair();
    msg::PingRequest ping;
    ping.TargetAddr = a_->PortAddr().String();
    // This route reads its request from the stream and not from Extra, so the packed message is
    // written before the handler is called.
    ASSERT_TRUE(conn::PackConnMessage(*mine, ping).has_value());
    auto s = b_->GetSystemRouter().ServeMux(base::Background(), TestMsg("/transport/pingTo"), theirs);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "transfer key: key shorter than 56 bytes");
  }
  // A's own short keys end its paths; the race finds nothing.
  a_->SetUserKey(kUser, short_key);
  // 0x5 is 0x1 | 0x4, the LAN and IPv4 paths that A dials. Each fails on the key, and the caller
  // gets the general error of the race instead of the key's.
  auto r = Open(0x5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "peer not found");
  // A short server key: the shared port reads no header with it.
  b_->SetUserKey(kUser, kTransKey);
  a_->SetUserKey(kUser, kTransKey);
  a_->SetServerKey(short_key);
  auto k = ta_->PingMe(base::Background(), kUser, kB, a_->PortAddr().String(), api::DeviceType::DeviceTypeUser);
  EXPECT_FALSE(k.has_value());
  auto r2 = Open(0x1);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Text(), "peer not found");
}

// --- Network reset.

struct ResetCase {
  std::string name;
  std::string new_lan_ip;
  bool reset_before_link;  // t lies before the link was made
  bool closed;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetTest : public TcpTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, ClosesOlderLinksOverAnOutdatedAddress) {
  const ResetCase& c = GetParam();
  // One second before the links are made, and below one second after now, so neither time can fall
  // together with the moment a link was made.
  base::TimePoint before = base::RealClock().Now() - 1s;
  auto lan = Open(0x1);
  ASSERT_TRUE(lan.has_value()) << lan.error().Text();
  auto v4 = Open(0x4);
  ASSERT_TRUE(v4.has_value()) << v4.error().Text();
  {
    std::lock_guard lk(fa_.mu);
    // Changed once both links stand, so they were made while the old address was reported.
    fa_.lan_ip = c.new_lan_ip;
  }
  ta_->NetworkReset(c.reset_before_link ? before : base::RealClock().Now() + 1s);
  // Slot 1 is checked too: a changed LAN address also ends the IPv4 link.
  for (int slot : {0, 1}) EXPECT_EQ(Client()->Peer(slot)->IsClosed(), c.closed) << "slot " << slot;
}

// A link closes when the address has changed and the link is older than the reset time; the second
// and third cases each take one of these conditions away.
INSTANTIATE_TEST_SUITE_P(Cases, ResetTest,
                         ::testing::Values(ResetCase{"NewAddressClosesOlderLinks", "127.0.0.3", false, true},
                                           ResetCase{"SameAddressKeepsThem", "127.0.0.1", false, false},
                                           ResetCase{"LinksAfterTheResetStay", "127.0.0.3", true, false}),
                         [](const ::testing::TestParamInfo<ResetCase>& i) { return i.param.name; });

TEST_F(TcpTest, ResetForgetsAHandshakeWhoseLocalAddressChanged) {
  auto lan = Open(0x1);
  ASSERT_TRUE(lan.has_value());
  auto client = Client();
  ASSERT_NE(client->LinkStatus().ShakeInfo.LocalNet.LocalIpv4, "");
  // Same facts within 30 s: the record stays.
  ta_->NetworkReset(base::TimePoint{});
  EXPECT_EQ(client->LinkStatus().ShakeInfo.LocalNet.LocalIpv4, "127.0.0.1");
  {
    std::lock_guard lk(fa_.mu);
    fa_.lan_ip = "127.0.0.3";
  }
  ta_->NetworkReset(base::TimePoint{});
  EXPECT_EQ(client->LinkStatus().ShakeInfo.LocalNet.LocalIpv4, "") << "the handshake was forgotten";
  EXPECT_FALSE(client->Peer(0)->IsClosed()) << "the zero time closes no link";
}

// --- Close.

TEST_F(TcpTest, CloseEndsEveryLinkAndTwiceSaysSo) {
  auto lan = Open(0x1);
  ASSERT_TRUE(lan.has_value());
  auto v4 = Open(0x8);
  ASSERT_TRUE(v4.has_value());
  auto client = Client();
  // Held from before the close, so the links can still be asked for their state once the transport
  // has ended them.
  PeerDialerPtr l0 = client->Peer(0), l1 = client->Peer(1);
  // A request waiting at the rendezvous ends with the transport.
  auto waiting = ta_->Bus()->Register(NewV4UUID());
  ASSERT_TRUE(waiting.has_value());
  ASSERT_TRUE(ta_->Close().has_value());
  EXPECT_TRUE(l0->IsClosed());
  EXPECT_TRUE(l1->IsClosed());
  EXPECT_TRUE(client->IsClosed());
  EXPECT_FALSE((*waiting)->ReceiveFor(kBound).has_value());
  auto again = ta_->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "already closed");
  // 0x3FF sets the ten lowest bits, the six TCP paths among them, so the refusal does not depend
  // on which path is asked for.
  auto after = Open(0x3FF);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "already closed");
  EXPECT_TRUE(ta_->LinkStatus().empty());
  auto lr = ta_->LanReverse(kB, "", "", 0);
  ASSERT_FALSE(lr.has_value());
  // LanReverse on a closed transport gives another text than OpenStream2 and a second Close, which
  // say "already closed".
  EXPECT_EQ(lr.error().Text(), "already die");
}

TEST_F(TcpTest, OpenGroupStreamOverADirectLinkIsPlain) {
  auto g = ta_->OpenGroupStream(base::Background(), kUser, kB, api::DeviceType::DeviceTypeUser,
                                api::kGroupDialerSends, 0);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  // A peer type below the first forwarder means the stream runs over a direct link.
  EXPECT_LT(g->peer_type, api::kPeerForwarder0);
  // Such a stream comes without the group wrapper, so Sink can use it like any other.
  EXPECT_FALSE(std::dynamic_pointer_cast<groupconn::RWConn>(g->conn));
  EXPECT_EQ(Sink(g->conn, "plain"), Sha256("plain"));
}

}  // namespace
}  // namespace quillora::transport

namespace quillora::transport {
namespace {

// Linux keeps one entry per thread of the process in /proc/self/task, so counting the entries
// counts the live threads.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An application instance made, linked and closed again leaves no task of
// its transport behind.
TEST(TransportLifetime, RemadeInstancesLeaveNoTasks) {
  // Builds, links and closes a pair of devices without the fixture. No forwarders are used, since
  // they run threads of their own. The two LAN masks bring up a link from each side.
  auto round = [] {
    auto a = NewDevice(std::string(kA));
    auto b = NewDevice(std::string(kB));
    Facts fa, fb;
    fa.lan_port = PortOf(a->PortAddr().String());
    fb.lan_port = PortOf(b->PortAddr().String());
    a->hooks.GetLocalNetInfo = [&fa](msg::NetInfo& n) {
      fa.Fill(n);
      return base::Ok();
    };
    b->hooks.GetLocalNetInfo = [&fb](msg::NetInfo& n) {
      fb.Fill(n);
      return base::Ok();
    };
    TestDevice::Join(*a, *b);
    auto ta = NewTransport(*a);
    auto tb = NewTransport(*b);
    for (api::AccessType mask : {0x1, 0x2}) {
      auto s = ta->OpenStream2(base::Background(), kUser, kB, api::DeviceType::DeviceTypeUser, mask, 0);
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    }
    EXPECT_TRUE(ta->Close().has_value());
    EXPECT_TRUE(tb->Close().has_value());
    ta.reset();
    tb.reset();
    (void)a->Close();
    (void)b->Close();
  };
  round();  // process-wide tasks (loggers, the clock's timer task) start here
  size_t baseline = Threads();
  // Two more rounds against the baseline, so that a thread left behind by each instance adds up.
  round();
  round();
  // Polled, because a thread may leave the process's list a little after the close that ended it
  // has returned.
  EXPECT_TRUE(Eventually([&] { return Threads() <= baseline; })) << Threads() << " tasks, " << baseline << " before";
}

}  // namespace
}  // namespace quillora::transport
