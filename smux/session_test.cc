#include "smux/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "smux/smux_test_util.h"
#include "smux/stream.h"

namespace quillora::smux {

namespace {

using testing::RawPeer;

TEST(ConfigTest, Verify) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"interval zero", [](Config& c) { c.KeepAliveInterval = base::Duration::zero(); },
       "keep-alive interval must be positive"},
      {"frame zero", [](Config& c) { c.MaxFrameSize = 0; }, "max frame size must be positive"},
      {"frame 65535", [](Config& c) { c.MaxFrameSize = 65535; }, nullptr},
      {"frame 65536", [](Config& c) { c.MaxFrameSize = 65536; }, "max frame size must not be larger than 65535"},
      {"receive zero", [](Config& c) { c.MaxReceiveBuffer = 0; }, "max receive buffer must be positive"},
      {"stream buffer zero", [](Config& c) { c.MaxStreamBuffer = 0; },
       "max stream receive buffer must be positive"},
      {"stream buffer zero, buffering off",
       [](Config& c) {
         c.MaxStreamBuffer = 0;
         c.EnableStreamBuffer = false;
       },
       nullptr},
      {"first failure wins",
       [](Config& c) {
         c.MaxFrameSize = 0;
         c.MaxReceiveBuffer = 0;
       },
       "max frame size must be positive"},
  };
  for (const auto& tc : cases) {
    Config c;
    tc.edit(c);
    auto s = VerifyConfig(c);
    if (tc.err == nullptr) {
      EXPECT_TRUE(s.has_value()) << tc.name;
    } else {
      ASSERT_FALSE(s.has_value()) << tc.name;
      EXPECT_EQ(s.error().Text(), tc.err) << tc.name;
    }
  }
}

TEST(ConfigTest, Defaults) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.KeepAliveInterval, 2500ms);
  EXPECT_EQ(c.KeepAliveTimeout, 7500ms);
  EXPECT_EQ(c.MaxFrameSize, 32768);
  EXPECT_EQ(c.MaxReceiveBuffer, 4194304);
  EXPECT_TRUE(c.EnableStreamBuffer);
  EXPECT_EQ(c.MaxStreamBuffer, 1638400);
  EXPECT_EQ(c.BoostTimeout, 10s);
  EXPECT_EQ(c.MaxIdleTimeout, base::Duration::zero());
}

TEST(SessionTest, InvalidConfigCreatesNothing) {
  auto [a, b] = base::ConnPair();
  Config c;
  c.MaxReceiveBuffer = -1;
  auto s = Session::Client(a, c);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "max receive buffer must be positive");
}

// A session over an in-process pipe whose far end the test speaks by hand,
// on a manual clock so keep-alive never fires on its own.
struct RawFixture {
  base::ManualClock clock;
  RawPeer peer;
  std::shared_ptr<Session> sess;

  explicit RawFixture(bool client = true, Config c = DefaultConfig()) {
    auto [a, b] = base::ConnPair(1 << 20);
    peer.c = b;
    auto s = client ? Session::Client(a, c, clock) : Session::Server(a, c, clock);
    EXPECT_TRUE(s.has_value());
    sess = *s;
    // The first ping goes out at once.
    Header h = peer.Recv();
    EXPECT_EQ(h.cmd, cmdNOP);
    EXPECT_EQ(h.sid, 1u);
  }
  ~RawFixture() {
    sess->Close();
    peer.c->Close();
  }
};

TEST(SessionTest, StreamIdsByRole) {
  for (bool client : {true, false}) {
    RawFixture f(client);
    auto s1 = f.sess->OpenStream();
    ASSERT_TRUE(s1.has_value());
    auto s2 = f.sess->OpenStream();
    ASSERT_TRUE(s2.has_value());
    EXPECT_EQ((*s1)->ID(), client ? 3u : 2u);
    EXPECT_EQ((*s2)->ID(), client ? 5u : 4u);
    Header h = f.peer.RecvData();
    EXPECT_EQ(h.cmd, cmdSYN);
    EXPECT_EQ(h.sid, (*s1)->ID());
    EXPECT_EQ(f.sess->NumStreams(), 2);
  }
}

TEST(SessionTest, BadVersionClosesSession) {
  RawFixture f;
  f.peer.Send(cmdSYN, 2, {}, /*ver=*/2);
  ASSERT_TRUE(testing::ClosedWithin(f.sess->GetDieCh()));
  EXPECT_TRUE(f.sess->IsClosed());
}

TEST(SessionTest, UnknownCommandIgnoredAndDuplicateSynCreatesNothing) {
  RawFixture f;
  f.peer.Send(7, 2);
  f.peer.Send(cmdSYN, 2);
  f.peer.Send(cmdSYN, 2);
  f.peer.Send(cmdPSH, 99, "dropped");  // unknown stream
  f.peer.Send(cmdPSH, 2, "hello");
  f.peer.Send(cmdFIN, 2);
  f.peer.Send(cmdSYN, 4);
  auto s = f.sess->AcceptStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->ID(), 2u);
  auto all = base::ReadAll(**s);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "hello");
  auto s4 = f.sess->AcceptStream();
  ASSERT_TRUE(s4.has_value());
  EXPECT_EQ((*s4)->ID(), 4u);
  EXPECT_FALSE(f.sess->IsClosed());
  // Reading to the end closed stream 2, which sent its FIN.
  Header h = f.peer.RecvData();
  EXPECT_EQ(h.cmd, cmdFIN);
  EXPECT_EQ(h.sid, 2u);
}

TEST(SessionTest, NopAnsweredOnlyWithStreamBuffering) {
  for (bool buffering : {true, false}) {
    Config c;
    c.EnableStreamBuffer = buffering;
    RawFixture f(true, c);
    f.peer.Send(cmdNOP, 77);
    // A SYN answered by nothing; then a stream whose data we send back.
    f.peer.Send(cmdSYN, 2);
    auto s = f.sess->AcceptStream();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->Write("x").has_value());
    Header h = f.peer.Recv();
    if (buffering) {
      EXPECT_EQ(h.cmd, cmdACK);
      EXPECT_EQ(h.sid, 77u);
      h = f.peer.Recv();
    }
    EXPECT_EQ(h.cmd, cmdPSH);
  }
}

TEST(SessionTest, RttFromMatchingAck) {
  Config c;
  RawFixture f(true, c);
  EXPECT_EQ(f.sess->GetRTT(), 500ms);
  f.peer.Send(cmdACK, 5);  // not the current ping: ignored
  f.clock.Advance(30ms);
  f.peer.Send(cmdACK, 1);
  // Frames are handled in order: once our NOP is answered the ACK was seen.
  f.peer.Send(cmdNOP, 9);
  EXPECT_EQ(f.peer.Recv().cmd, cmdACK);
  EXPECT_EQ(f.sess->GetRTT(), 30ms);
}

TEST(SessionTest, CloseTwiceAndStreamsAfterClose) {
  RawFixture f;
  auto s = f.sess->OpenStream();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(f.sess->Close().has_value());
  auto again = f.sess->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(base::ErrBrokenPipe()));
  EXPECT_EQ(f.sess->NumStreams(), 0);
  EXPECT_TRUE(f.sess->OpenStream().error().Is(base::ErrBrokenPipe()));
  EXPECT_TRUE(f.sess->AcceptStream().error().Is(base::ErrBrokenPipe()));
  EXPECT_TRUE((*s)->Write("x").error().Is(base::ErrBrokenPipe()));
  char b[4];
  EXPECT_TRUE((*s)->Read(b).error().Is(base::ErrBrokenPipe()));
}

TEST(SessionTest, BufferedBytesReadableAfterSessionClose) {
  RawFixture f;
  f.peer.Send(cmdSYN, 2);
  f.peer.Send(cmdPSH, 2, "abc");
  auto s = f.sess->AcceptStream();
  ASSERT_TRUE(s.has_value());
  // Handled in order: the ACK means "abc" has arrived.
  f.peer.Send(cmdNOP, 9);
  EXPECT_EQ(f.peer.Recv().cmd, cmdACK);
  f.sess->Close();
  char b[8];
  auto n = (*s)->Read(b);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(b, *n), "abc");
  EXPECT_TRUE((*s)->Read(b).error().Is(base::ErrBrokenPipe()));
}

TEST(SessionTest, AcceptDeadline) {
  RawFixture f;
  f.sess->SetDeadline(f.clock.Now() - 1s);
  auto r = f.sess->AcceptStream();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  // A deadline ahead fires when the clock reaches it.
  f.sess->SetDeadline(f.clock.Now() + 5s);
  std::thread t([&] {
    auto r = f.sess->AcceptStream();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Timeout());
  });
  ASSERT_TRUE(testing::TimersArmed(f.clock, 3));  // ping, time-out and the accept deadline
  f.clock.Advance(5s);
  t.join();
  // A zero deadline waits without limit.
  f.sess->SetDeadline({});
  f.peer.Send(cmdSYN, 2);
  EXPECT_TRUE(f.sess->AcceptStream().has_value());
}

TEST(SessionTest, FullAcceptQueueRefusesWithoutStallingOtherStreams) {
  RawFixture f;
  // One accepted stream that carries data after the backlog is full.
  f.peer.Send(cmdSYN, 2);
  auto first = f.sess->AcceptStream();
  ASSERT_TRUE(first.has_value());
  for (uint32_t i = 0; i < kAcceptBacklog; ++i) f.peer.Send(cmdSYN, 4 + 2 * i);
  const uint32_t extra = 4 + 2 * kAcceptBacklog;
  f.peer.Send(cmdSYN, extra);
  f.peer.Send(cmdPSH, 2, "still moving");
  char b[32];
  auto n = (*first)->Read(b);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(b, *n), "still moving");
  Header h = f.peer.RecvData();
  EXPECT_EQ(h.cmd, cmdFIN);
  EXPECT_EQ(h.sid, extra);
  EXPECT_EQ(f.sess->NumStreams(), static_cast<int>(kAcceptBacklog) + 1);
  // The queued ones are all there, in order.
  for (uint32_t i = 0; i < kAcceptBacklog; ++i) {
    auto s = f.sess->AcceptStream();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ((*s)->ID(), 4 + 2 * i);
  }
}

// A connection whose write of a stream's opening frame returns only once
// the frame that came after it has been handled: the far end's answer is
// read while the opener is still inside OpenStream.
class SynHoldConn final : public base::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  base::Result<size_t> Read(std::span<char> buf) override {
    // The receive task reads again only after handling what it read.
    if (hold_until_.load() > 0 && read_.load() >= hold_until_.load()) handled_.Close();
    auto r = conn_->Read(buf);
    if (r) read_ += *r;
    return r;
  }
  base::Result<size_t> Write(std::string_view d) override { return WriteBuffers({&d, 1}); }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    bool syn = false;
    for (auto b : bufs) syn |= b.size() == kHeaderSize && static_cast<uint8_t>(b[1]) == cmdSYN;
    if (syn) hold_until_.store(read_.load() + kHeaderSize);
    auto r = conn_->WriteBuffers(bufs);
    if (syn) held = handled_.WaitFor(10s);
    return r;
  }
  std::atomic<bool> held{false};

 private:
  std::atomic<size_t> read_{0}, hold_until_{0};
  base::StopSignal handled_;
};

// A peer that closes a stream as soon as it learns of it (a stream refused
// on arrival) answers the opening frame with a FIN at once; the opener must
// see the end however soon it comes.
TEST(SessionTest, FinRightAfterTheOpeningFrameEndsTheStream) {
  auto [a, b] = base::ConnPair(1 << 20);
  auto held = std::make_shared<SynHoldConn>(a);
  auto sess = Session::Client(held, DefaultConfig());
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  RawPeer peer{b};
  std::thread refuse([&] {
    Header h = peer.RecvData();
    EXPECT_EQ(h.cmd, cmdSYN);
    peer.Send(cmdFIN, h.sid);
  });
  auto s = (*sess)->OpenStream();
  refuse.join();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE(held->held.load()) << "the FIN was handled while the stream was being opened";
  (void)(*s)->SetReadDeadline(base::RealClock().Now() + 5s);
  char buf[8];
  auto r = (*s)->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, 0u) << "the end of the stream";
  peer.c->Close();
}

// Two sessions over loopback TCP: every stream the accepting side closes
// as soon as it has it (as a server past its budget does) reaches its
// opener's reader as the end of the stream, whatever the timing.
TEST(SessionTest, StreamsClosedOnArrivalReachTheirOpenerClosed) {
  auto p = testing::LoopbackTcp();
  ASSERT_TRUE(p.client && p.server);
  auto cs = Session::Client(p.client);
  auto ss = Session::Server(p.server);
  ASSERT_TRUE(cs && ss);
  testing::SessionCloser c1{*cs}, c2{*ss};
  constexpr int kStreams = 300;
  std::thread refuser([&] {
    for (int i = 0; i < kStreams; ++i) {
      auto a = (*ss)->AcceptStream();
      if (!a) return;
      (void)(*a)->Close();
    }
  });
  int ended = 0;
  std::string failures;
  for (int i = 0; i < kStreams; ++i) {
    auto s = (*cs)->OpenStream();
    ASSERT_TRUE(s.has_value()) << i;
    (void)(*s)->Write("request");  // may find the stream closed already
    (void)(*s)->SetReadDeadline(base::RealClock().Now() + 10s);
    char buf[8];
    auto r = (*s)->Read(buf);
    if (r && *r == 0) {
      ended++;
    } else if (failures.size() < 200) {
      failures += " " + std::to_string(i) + ":" + (r ? std::to_string(*r) + " bytes" : r.error().Text());
    }
    (void)(*s)->Close();
  }
  refuser.join();
  EXPECT_EQ(ended, kStreams) << failures;
}

TEST(SessionTest, StreamIdSpaceExhausted) {
  RawFixture f;
  SessionTestPeer::SetNextStreamID(*f.sess, 0xFFFFFFFDu);
  auto last = f.sess->OpenStream();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)->ID(), 0xFFFFFFFFu);
  for (int i = 0; i < 2; ++i) {
    auto r = f.sess->OpenStream();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "stream id overflows, should start a new connection");
  }
}

TEST(KeepAliveTest, SilentPeerIsClosed) {
  RawFixture f;
  ASSERT_TRUE(testing::TimersArmed(f.clock, 2));
  f.clock.Advance(7499ms);
  EXPECT_FALSE(f.sess->IsClosed());
  f.clock.Advance(1ms);
  ASSERT_TRUE(testing::ClosedWithin(f.sess->GetDieCh()));
  EXPECT_TRUE(f.sess->IsClosed());
}

TEST(KeepAliveTest, AnyFrameKeepsTheSessionOpen) {
  RawFixture f;
  ASSERT_TRUE(testing::TimersArmed(f.clock, 2));
  f.peer.Send(cmdNOP, 1);
  EXPECT_EQ(f.peer.Recv().cmd, cmdACK);  // received, so dataReady is set
  f.clock.Advance(7500ms);
  // The time-out found a frame and re-armed both timers (a ping at I, the
  // time-out at I + T); a ping follows at I.
  ASSERT_TRUE(testing::TimersArmed(f.clock, 2));
  f.clock.Advance(2500ms);
  Header h = f.peer.Recv();
  EXPECT_EQ(h.cmd, cmdNOP);
  EXPECT_EQ(h.sid, 2u);
  EXPECT_FALSE(f.sess->IsClosed());
}

TEST(KeepAliveTest, IdleTimeout) {
  // Two real sessions on one manual clock; buffering off so pings come
  // every interval without waiting for answers.
  base::ManualClock clock;
  Config c;
  c.EnableStreamBuffer = false;
  c.KeepAliveInterval = 1s;
  c.KeepAliveTimeout = 1h;
  c.MaxIdleTimeout = 5s;
  auto [a, b] = base::ConnPair(1 << 20);
  auto cs = Session::Client(a, c, clock);
  auto ss = Session::Server(b, c, clock);
  ASSERT_TRUE(cs && ss);
  testing::SessionCloser c1{*cs}, c2{*ss};
  auto st = (*cs)->OpenStream();
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE((*st)->Write("ping").has_value());
  auto acc = (*ss)->AcceptStream();
  ASSERT_TRUE(acc.has_value());
  char buf[8];
  ASSERT_TRUE((*acc)->Read(buf).has_value());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testing::TimersArmed(clock, 4));
    clock.Advance(1s);
  }
  ASSERT_TRUE(testing::TimersArmed(clock, 4));
  EXPECT_FALSE((*cs)->IsClosed());
  EXPECT_FALSE((*ss)->IsClosed());
  clock.Advance(1s);  // 6 s without payload
  ASSERT_TRUE(testing::ClosedWithin((*cs)->GetDieCh()));
  ASSERT_TRUE(testing::ClosedWithin((*ss)->GetDieCh()));
}

TEST(KeepAliveTest, OnlyPingsNeverIdle) {
  base::ManualClock clock;
  Config c;
  c.EnableStreamBuffer = false;
  c.KeepAliveInterval = 1s;
  c.KeepAliveTimeout = 1h;
  c.MaxIdleTimeout = 2s;
  auto [a, b] = base::ConnPair(1 << 20);
  auto cs = Session::Client(a, c, clock);
  auto ss = Session::Server(b, c, clock);
  ASSERT_TRUE(cs && ss);
  testing::SessionCloser c1{*cs}, c2{*ss};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(testing::TimersArmed(clock, 4));
    clock.Advance(1s);
  }
  ASSERT_TRUE(testing::TimersArmed(clock, 4));
  EXPECT_FALSE((*cs)->IsClosed());
  EXPECT_FALSE((*ss)->IsClosed());
  (*cs)->Close();
  (*ss)->Close();
}

}  // namespace
}  // namespace quillora::smux
