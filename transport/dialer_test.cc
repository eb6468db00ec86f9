// The link kinds on in-memory multiplexed sessions: what each reports,
// how it opens streams, and how it closes.
#include "transport/dialer.h"

#include <gtest/gtest.h>

#include <future>

#include "conn/pack.h"
#include "sdkbase/message/request.h"
#include "transport/testing_util_test.h"

namespace quillora::transport {
namespace {

// Counts the closes that reach a connection.
class CountingConn final : public base::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Counts before forwarding, so a repeated close is counted even if the wrapped connection
  // ignores it.
  base::Status Close() override {
    ++closes;
    return ConnWrapper::Close();
  }
  std::atomic<int> closes{0};
};

// A session pair over an in-process connection pair: ours dials, theirs
// accepts.
struct Sessions {
  // Only our end is wrapped, so the count covers closes from this side. Both session results are
  // dereferenced unchecked: the set-up relies on them succeeding.
  Sessions() {
    auto [a, b] = base::ConnPair(1 << 20);
    mine = std::make_shared<CountingConn>(a);
    ours = *smux::Session::Client(mine, api::PeerLinkConfig());
    theirs = *smux::Session::Server(b, api::PeerLinkConfig());
  }
  ~Sessions() {
    (void)ours->Close();
    (void)theirs->Close();
  }
  std::shared_ptr<CountingConn> mine;
  std::shared_ptr<smux::Session> ours, theirs;
};

// A fixed time, so that ShakeTime can be compared exactly.
base::TimePoint Shake() { return base::TimePoint(std::chrono::seconds(1700000000)); }

TEST(Dialer, MultiplexedLinkOpensStreamsAndClosesItselfWhenTheSessionFails) {
  Sessions s;
  TcpReqDialer d(s.ours, s.mine, api::kPeerIpv4, Shake());
  auto info = d.Info();
  EXPECT_EQ(info.LocalAddr, s.mine->LocalAddr().String());
  EXPECT_EQ(info.RemoteAddr, s.mine->RemoteAddr().String());
  EXPECT_TRUE(info.Online);
  EXPECT_EQ(info.PeerType, api::kPeerIpv4);
  EXPECT_EQ(d.ShakeTime(), Shake());
  auto st = d.OpenStream(api::kTransportBig);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE((*st)->Write("ping").has_value());
  // Accepting and reading on the far side shows that the stream really crosses the session, not
  // just that the open returned.
  auto in = s.theirs->Accept();
  ASSERT_TRUE(in.has_value());
  char b[4];
  ASSERT_TRUE(base::ReadFull(**in, b).has_value());
  (void)s.theirs->Close();
  // The far side's close reaches our session asynchronously, so the test polls before it relies on
  // the closed state.
  ASSERT_TRUE(Eventually([&] { return s.ours->IsClosed(); }));
  // This open fails in the session and makes the link close itself; the checks after it see the
  // link offline and its die signal raised.
  EXPECT_FALSE(d.OpenStream(0).has_value());
  EXPECT_TRUE(d.IsClosed());
  EXPECT_FALSE(d.Info().Online);
  EXPECT_TRUE(d.GetDieCh().Closed());
}

TEST(Dialer, UdpLinkClosesSessionCipherAndSocket) {
  Sessions s;
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  auto sock = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(sock.has_value());
  base::PacketConnPtr p = *sock;
  P2PSimpleDialer d(s.ours, p, s.mine, "", "", Shake());
  EXPECT_EQ(d.PeerType(), api::kPeerUdp);
  EXPECT_EQ(d.Info().PeerType, api::kPeerUdp);
  auto st = d.OpenStream(0);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(d.Close().has_value());
  EXPECT_TRUE(d.IsClosed());
  // At least one, not exactly one: the link closes the connection itself, and the session may
  // close it as well.
  EXPECT_GE(s.mine->closes.load(), 1);
  char b[8];
  EXPECT_FALSE(p->ReadFrom(b).has_value()) << "the socket is closed";
  EXPECT_TRUE(d.Close().has_value()) << "no error, also the second time";
  EXPECT_FALSE(d.OpenStream(0).has_value());
}

// Refuses both direct paths, so a stream that opens in the relay test can only have come over the
// session.
struct NoSwap : swapsmux::SwapConnProcessor {
  void OnClientConnected(const std::string&, const std::string&) override {}
  base::Result<base::ConnPtr> OpenClientSwapConn(const std::string&) override { return base::Fail("no direct path"); }
  base::Result<base::ConnPtr> OpenDirectSwapConn(const std::string&) override {
    return base::Fail("no direct path");
  }
};

TEST(Dialer, RelayLinkOpensStreamsOfItsSwapListener) {
  Sessions s;
  auto proc = std::make_shared<NoSwap>();
  auto listener =
      swapsmux::SwapListener::New("smuxswap:u:b:a:1:2", true, std::make_shared<swapsmux::smuxSwapSession>(s.ours), proc);
  // Index 1 must map to kPeerForwarder1, and the 7 must come back unchanged from GetNameUnique.
  TcpReqSwapDialerOld d(listener, s.mine, 1, 7, Shake());
  EXPECT_EQ(d.PeerType(), api::kPeerForwarder1);
  EXPECT_EQ(d.GetFwdIndex(), 1);
  EXPECT_EQ(d.GetNameUnique(), 7u);
  EXPECT_EQ(d.GetSwapListener(), listener);
  // A temporary link on the same listener checks the other index: 0 gives kPeerForwarder0.
  EXPECT_EQ(TcpReqSwapDialerOld(listener, s.mine, 0, 2, Shake()).PeerType(), api::kPeerForwarder0);
  auto st = d.OpenStream(0);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_TRUE((*st)->Write("x").has_value());
  // The far session sees the stream, so the relay link opened it on the session under the
  // listener.
  ASSERT_TRUE(s.theirs->Accept().has_value());
  EXPECT_TRUE(d.Info().Online);
  // Closing the listener: offline at once, and no more streams.
  (void)listener->Close();
  EXPECT_FALSE(d.Info().Online);
  EXPECT_TRUE(d.IsClosed());
  EXPECT_FALSE(d.OpenStream(0).has_value());
}

// The reverse LAN link, with this test playing the target.
class ReverseLan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus runs on the manual clock, so a registration expires only when a test advances the
    // time, never because a run is slow.
    bus_ = std::make_shared<ConnBus>(clock_);
    auto keys = SplitLinkKeys(kServerKey, kTransKey);
    // The template carries no id; the link adds a new one to its own copy for each stream.
    msg::Message tmpl = msg::PrepareMessage("1.7.5", "/transport/nat_reverse", "POST", kUser);
    tmpl.Extra["targetAddr"] = "127.0.0.1:8896";
    d_ = std::make_shared<TcpInnerReverseDialer>(s_.ours, s_.mine, *keys, "127.0.0.1:8896", tmpl, bus_, Shake());
  }
  void TearDown() override { bus_->Close(); }

  // The request the link sends on a session stream.
  msg::Message ReadRequest() {
    // Accept waits for the link's request stream. The read deadline then keeps a missing or
    // partial message from hanging the test.
    auto in = s_.theirs->Accept();
    EXPECT_TRUE(in.has_value());
    msg::Message m;
    (void)(*in)->SetReadDeadline(base::RealClock().Now() + kBound);
    EXPECT_TRUE(conn::UnpackConnMessage(**in, m).has_value());
    return m;
  }

  base::ManualClock clock_;
  Sessions s_;
  std::shared_ptr<ConnBus> bus_;
  std::shared_ptr<TcpInnerReverseDialer> d_;
};

TEST_F(ReverseLan, StreamIsTheConnectionDialledBack) {
  // OpenStream blocks until the dial-back arrives, so it runs on its own thread while this one
  // plays the target.
  auto f = std::async(std::launch::async, [this] { return d_->OpenStream(0); });
  msg::Message m = ReadRequest();
  EXPECT_EQ(m.Path, "/transport/nat_reverse");
  EXPECT_EQ(m.FromUser, kUser);
  EXPECT_EQ(m.Extra["targetAddr"], "127.0.0.1:8896");
  ASSERT_TRUE(IsV4UUID(m.Extra["id"]));
  auto [back, far] = base::ConnPair();
  // The id read from the request is what matches this connection to the waiting OpenStream.
  bus_->Notify(m.Extra["id"], back);
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  auto st = f.get();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Pointer equality: the link hands over the very connection given to the bus, with no wrapper of
  // its own around it.
  EXPECT_EQ(*st, back);
}

TEST_F(ReverseLan, NoDialBackFallsBackToTheSessionAfterExpiry) {
  auto f = std::async(std::launch::async, [this] { return d_->OpenStream(0); });
  (void)ReadRequest();
  // Safe to check at once: the link registers the id before it sends the request, and the request
  // has been read. Advancing the clock before the registration would not expire it.
  ASSERT_EQ(bus_->Pending(), 1u);
  // The id expires between 10 and 15 s after registration.
  clock_.Advance(15s);
  // The request stream was accepted in ReadRequest, so the next stream to arrive is the fallback.
  auto in = s_.theirs->Accept();  // the fallback session stream
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  auto st = f.get();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_TRUE((*st)->Write("via session").has_value());
  char b[11];
  ASSERT_TRUE(base::ReadFull(**in, b).has_value());
  EXPECT_EQ(std::string_view(b, 11), "via session");
  // A missed dial-back costs only that attempt; the session and the link stay up.
  EXPECT_FALSE(d_->IsClosed());
}

TEST_F(ReverseLan, ClosedRendezvousFallsBackAndClosingTwiceActsOnce) {
  // With the bus closed the dial-back cannot succeed, so the open reaches the session without any
  // clock advance.
  bus_->Close();
  auto st = d_->OpenStream(0);
  ASSERT_TRUE(st.has_value()) << "a session stream: " << st.error().Text();
  EXPECT_TRUE(d_->Close().has_value());
  // How many closes the first call causes is not fixed, so the count is taken here and must merely
  // stay the same after the second.
  int closes = s_.mine->closes.load();
  EXPECT_GE(closes, 1);
  EXPECT_TRUE(d_->Close().has_value());
  EXPECT_EQ(s_.mine->closes.load(), closes) << "the second close does nothing";
  EXPECT_TRUE(d_->IsClosed());
  EXPECT_FALSE(d_->OpenStream(0).has_value());
}

}  // namespace
}  // namespace quillora::transport
