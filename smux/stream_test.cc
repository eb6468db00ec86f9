#include "smux/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "conn/salsa20_conn.h"
#include "smux/smux_test_util.h"

namespace quillora::smux {
namespace {

using testing::Pattern;
using testing::RawPeer;
using testing::Sha256;

struct SessionPair {
  std::shared_ptr<Session> client, server;
  ~SessionPair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

using Wrap = std::function<base::ConnPtr(base::ConnPtr)>;

SessionPair OverTcp(Config c = DefaultConfig(), base::Clock& clock = base::RealClock(), const Wrap& wrap = nullptr) {
  auto p = testing::LoopbackTcp();
  if (wrap) {
    p.client = wrap(p.client);
    p.server = wrap(p.server);
  }
  SessionPair s;
  auto cs = Session::Client(p.client, c, clock);
  auto ss = Session::Server(p.server, c, clock);
  EXPECT_TRUE(cs && ss);
  s.client = *cs;
  s.server = *ss;
  return s;
}

void HundredConcurrentStreams(const Wrap& wrap) {
  SessionPair s = OverTcp(DefaultConfig(), base::RealClock(), wrap);
  constexpr int kStreams = 100;
  // Sizes that do and do not fill whole frames.
  auto size = [](int i) { return static_cast<size_t>(100000 + i * 7919); };
  std::vector<std::string> got_sha(kStreams), sent_sha(kStreams);
  std::vector<std::thread> servers, clients;
  std::mutex mu;
  for (int i = 0; i < kStreams; ++i) {
    servers.emplace_back([&] {
      auto st = s.server->AcceptStream();
      ASSERT_TRUE(st.has_value());
      // First 4 bytes: the sender's index. Echo the rest back reversed in
      // direction: the server both reads everything and writes its own.
      char idx[4];
      ASSERT_TRUE(base::ReadFull(**st, idx).has_value());
      int i = 0;
      std::memcpy(&i, idx, 4);
      auto all = base::ReadAll(**st);
      ASSERT_TRUE(all.has_value());
      std::lock_guard lk(mu);
      got_sha[i] = Sha256(*all);
    });
  }
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&, i] {
      std::string data = Pattern(size(i), i);
      {
        std::lock_guard lk(mu);
        sent_sha[i] = Sha256(data);
      }
      auto st = s.client->OpenStream();
      ASSERT_TRUE(st.has_value());
      char idx[4];
      std::memcpy(idx, &i, 4);
      ASSERT_TRUE((*st)->Write(std::string_view(idx, 4)).has_value());
      // Uneven write sizes.
      size_t off = 0, step = 1000 + i * 37;
      while (off < data.size()) {
        size_t n = std::min(step, data.size() - off);
        auto w = (*st)->Write(std::string_view(data).substr(off, n));
        ASSERT_TRUE(w.has_value());
        ASSERT_EQ(*w, n);
        off += n;
        step = step * 3 % 70001 + 1;
      }
      ASSERT_TRUE((*st)->CloseWrite().has_value());
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : servers) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got_sha[i], sent_sha[i]) << "stream " << i;
}

TEST(StreamTest, HundredConcurrentStreamsKeepEveryByte) { HundredConcurrentStreams(nullptr); }

TEST(StreamTest, HundredConcurrentStreamsOverEncipheredLink) {
  const std::string key(32, 'k'), nonce(8, 'n'), seed(16, 's');
  HundredConcurrentStreams([&](base::ConnPtr c) { return conn::NewSalsa20Conn(std::move(c), key, nonce, seed); });
}

TEST(StreamTest, StalledReaderIsPausedWhileOthersMove) {
  Config c;
  // The budget leaves room for what the writer sends before the PAUSE
  // reaches it; the slow stream alone is far more than the budget.
  c.MaxReceiveBuffer = 16 << 20;
  c.MaxStreamBuffer = 64 * 1024;
  c.MaxFrameSize = 16 * 1024;
  SessionPair s = OverTcp(c);
  auto slow_w = s.client->OpenStream();
  ASSERT_TRUE(slow_w.has_value());
  const std::string slow_data = Pattern(48 << 20, 1);
  std::thread slow_writer([&] {
    auto w = (*slow_w)->Write(slow_data);
    ASSERT_TRUE(w.has_value());
    (*slow_w)->CloseWrite();
  });
  auto slow_r = s.server->AcceptStream();
  ASSERT_TRUE(slow_r.has_value());

  // Far more than the session's receive budget passes on another stream
  // while nobody reads the first.
  const std::string fast_data = Pattern(32 << 20, 2);
  auto fast_w = s.client->OpenStream();
  ASSERT_TRUE(fast_w.has_value());
  std::thread fast_writer([&] {
    ASSERT_TRUE((*fast_w)->Write(fast_data).has_value());
    (*fast_w)->CloseWrite();
  });
  auto fast_r = s.server->AcceptStream();
  ASSERT_TRUE(fast_r.has_value()) << "slow stream holds " << (*slow_r)->UnreadBytes();
  auto fast_got = base::ReadAll(**fast_r);
  ASSERT_TRUE(fast_got.has_value());
  EXPECT_EQ(Sha256(*fast_got), Sha256(fast_data));
  fast_writer.join();

  EXPECT_TRUE((*slow_w)->PausedByPeer());
  EXPECT_LT((*slow_r)->UnreadBytes(), c.MaxReceiveBuffer);
  auto slow_got = base::ReadAll(**slow_r);
  ASSERT_TRUE(slow_got.has_value());
  EXPECT_EQ(Sha256(*slow_got), Sha256(slow_data));
  slow_writer.join();
}

// Half close in every combination, over a real pair of sessions.
TEST(StreamTest, HalfCloseTable) {
  enum Op { kCloseWrite, kCloseRead, kClose };
  struct Case {
    const char* name;
    Op op;                 // applied to the opener's stream after it wrote "req"
    bool opener_can_write;  // afterwards
    bool opener_can_read;   // the acceptor's "resp"
    bool acceptor_sees_eof;  // after "req"
  };
  const Case cases[] = {
      {"close write", kCloseWrite, false, true, true},
      {"close read", kCloseRead, true, false, false},
      {"close", kClose, false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SessionPair s = OverTcp();
    auto o = s.client->OpenStream();
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE((*o)->Write("req").has_value());
    auto a = s.server->AcceptStream();
    ASSERT_TRUE(a.has_value());
    char buf[16];
    auto n = (*a)->Read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string_view(buf, *n), "req");

    switch (tc.op) {
      case kCloseWrite: ASSERT_TRUE((*o)->CloseWrite().has_value()); break;
      case kCloseRead: ASSERT_TRUE((*o)->CloseRead().has_value()); break;
      case kClose: ASSERT_TRUE((*o)->Close().has_value()); break;
    }

    auto w = (*o)->Write("more");
    EXPECT_EQ(w.has_value(), tc.opener_can_write);
    if (!w) {
      EXPECT_TRUE(w.error().Is(base::ErrBrokenPipe()));
    }

    if (tc.acceptor_sees_eof) {
      auto e = (*a)->Read(buf);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(*e, 0u);
      // Reading to the end closed the acceptor's stream: no more writes.
      EXPECT_TRUE((*a)->Write("late").error().Is(base::ErrBrokenPipe()));
    } else {
      auto m = base::ReadFull(**a, std::span<char>(buf, 4));
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(std::string_view(buf, 4), "more");
      ASSERT_TRUE((*a)->Write("resp").has_value());
      ASSERT_TRUE((*a)->CloseWrite().has_value());
    }

    auto r = (*o)->Read(buf);
    if (tc.opener_can_read) {
      // The acceptor closed on reading the end, which sent its FIN.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(base::ErrBrokenPipe()));
    }
  }
}

TEST(StreamTest, PeerFinishThenCloseIsClean) {
  base::ManualClock clock;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Server(a, DefaultConfig(), clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  peer.Send(cmdSYN, 3);
  peer.Send(cmdPSH, 3, "0123456789");
  peer.Send(cmdFIN, 3);
  auto st = (*sess)->AcceptStream();
  ASSERT_TRUE(st.has_value());
  auto all = base::ReadAll(**st);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "0123456789");
  Header h = peer.RecvData();
  EXPECT_EQ(h.cmd, cmdFIN);
  EXPECT_TRUE((*st)->Close().has_value());
  (*sess)->Close();
}

TEST(StreamTest, CloseWriteThenCloseSendsTwoFins) {
  base::ManualClock clock;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Client(a, DefaultConfig(), clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  auto st = (*sess)->OpenStream();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(peer.RecvData().cmd, cmdSYN);
  ASSERT_TRUE((*st)->CloseWrite().has_value());
  EXPECT_TRUE((*st)->CloseWrite().has_value());  // no second FIN
  ASSERT_TRUE((*st)->Close().has_value());
  EXPECT_EQ(peer.RecvData().cmd, cmdFIN);
  EXPECT_EQ(peer.RecvData().cmd, cmdFIN);
  auto again = (*st)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(base::ErrBrokenPipe()));
  (*sess)->Close();
}

TEST(StreamTest, WriteSplitsIntoFrames) {
  base::ManualClock clock;
  Config c;
  c.MaxFrameSize = 1000;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Client(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  auto st = (*sess)->OpenStream();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(peer.RecvData().cmd, cmdSYN);
  EXPECT_EQ(*(*st)->Write(""), 0u);
  EXPECT_EQ(*(*st)->Write(std::string(1000, 'a')), 1000u);
  EXPECT_EQ(*(*st)->Write(std::string(1001, 'b')), 1001u);
  std::string p;
  for (size_t want : {1000u, 1000u, 1u}) {
    Header h = peer.RecvData(&p);
    EXPECT_EQ(h.cmd, cmdPSH);
    EXPECT_EQ(h.sid, 3u);
    EXPECT_EQ(h.length, want);
  }
  EXPECT_EQ(p, "b");
  (*sess)->Close();
}

// A connection whose writes fail once `ok` of them went through.
class FailingWrites final : public base::ConnWrapper {
 public:
  FailingWrites(base::ConnPtr c, int ok) : ConnWrapper(std::move(c)), ok_(ok) {}
  base::Result<size_t> Write(std::string_view d) override {
    if (ok_.fetch_sub(1) <= 0) return base::Fail("write: connection reset");
    return conn_->Write(d);
  }

 private:
  std::atomic<int> ok_;
};

// A Write whose frames do not reach the connection fails with the
// connection's error, whether it is one frame or many.
TEST(StreamTest, WriteOnAFailingConnectionReturnsTheError) {
  for (size_t size : {size_t{5}, size_t{300000}}) {
    SCOPED_TRACE(size);
    base::ManualClock clock;
    auto [a, b] = base::ConnPair(1 << 20);
    RawPeer peer{b};
    // The first ping and the SYN get through, nothing after them.
    auto sess = Session::Client(std::make_shared<FailingWrites>(a, 2), DefaultConfig(), clock);
    ASSERT_TRUE(sess.has_value());
    testing::SessionCloser closer{*sess};
    EXPECT_EQ(peer.Recv().cmd, cmdNOP);
    auto st = (*sess)->OpenStream();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(peer.Recv().cmd, cmdSYN);
    auto w = (*st)->Write(std::string(size, 'w'));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), "write: connection reset");
  }
}

// One Read takes the bytes of several payloads; an empty payload is no
// end of the stream.
TEST(StreamTest, ReadTakesSeveralPayloads) {
  base::ManualClock clock;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Server(a, DefaultConfig(), clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  peer.Send(cmdSYN, 3);
  auto st = (*sess)->AcceptStream();
  ASSERT_TRUE(st.has_value());
  peer.Send(cmdPSH, 3, "ab");
  peer.Send(cmdPSH, 3, "");
  peer.Send(cmdPSH, 3, std::string(20000, 'c'));
  peer.Send(cmdPSH, 3, "de");
  // Frames are handled in order: once our NOP is answered all are in.
  peer.Send(cmdNOP, 9);
  while (peer.Recv().cmd != cmdACK) {
  }
  std::string buf(30000, '\0');
  auto n = (*st)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(buf.substr(0, *n), "ab" + std::string(20000, 'c') + "de");
  // A smaller buffer leaves the rest of a payload for the next Read.
  peer.Send(cmdPSH, 3, "0123456789");
  char small[4];
  std::string got;
  while (got.size() < 10) {
    auto m = (*st)->Read(small);
    ASSERT_TRUE(m.has_value());
    ASSERT_GT(*m, 0u);
    got.append(small, *m);
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ((*st)->UnreadBytes(), 0);
}

// Two tasks reading one stream at once get every byte once, in order
// within each read.
TEST(StreamTest, ConcurrentReadersShareTheBytes) {
  SessionPair s = OverTcp();
  auto o = s.client->OpenStream();
  ASSERT_TRUE(o.has_value());
  ASSERT_TRUE((*o)->Write("x").has_value());
  auto a = s.server->AcceptStream();
  ASSERT_TRUE(a.has_value());
  char x;
  ASSERT_TRUE(base::ReadFull(**a, std::span<char>(&x, 1)).has_value());
  // Every 4-byte word carries its own index.
  constexpr uint32_t kWords = 200000;
  std::string data(kWords * 4, '\0');
  for (uint32_t i = 0; i < kWords; ++i) std::memcpy(data.data() + 4 * i, &i, 4);
  std::thread w([&] {
    ASSERT_TRUE((*o)->Write(data).has_value());
    (*o)->CloseWrite();
  });
  std::vector<uint8_t> seen(kWords);
  std::mutex mu;
  auto reader = [&] {
    char buf[4096];
    while (true) {
      // Whole words only: a read of 4 bytes at a time cannot split one.
      auto n = (*a)->Read(std::span<char>(buf, 4));
      if (!n || *n == 0) return;
      ASSERT_EQ(*n, 4u);
      uint32_t i;
      std::memcpy(&i, buf, 4);
      ASSERT_LT(i, kWords);
      std::lock_guard lk(mu);
      ++seen[i];
    }
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  w.join();
  for (uint32_t i = 0; i < kWords; ++i) ASSERT_EQ(seen[i], 1) << "word " << i;
}

TEST(StreamTest, EmptyReadReturnsAtOnce) {
  SessionPair s = OverTcp();
  auto st = s.client->OpenStream();
  ASSERT_TRUE(st.has_value());
  auto r = (*st)->Read(std::span<char>());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  (*st)->CloseRead();
  EXPECT_TRUE((*st)->Read(std::span<char>()).error().Is(base::ErrBrokenPipe()));
}

TEST(StreamTest, DeadlinesAndCloseWakeBlockedCalls) {
  base::ManualClock clock;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Client(a, DefaultConfig(), clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  auto st = (*sess)->OpenStream();
  ASSERT_TRUE(st.has_value());
  char buf[8];

  // A deadline that has passed fails at once.
  (*st)->SetReadDeadline(clock.Now() - 1s);
  auto r = (*st)->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());

  // A deadline set while a read waits applies to that read.
  (*st)->SetReadDeadline({});
  std::thread t([&] {
    auto r = (*st)->Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Timeout());
  });
  ASSERT_TRUE(testing::TimersArmed(clock, 2));
  (*st)->SetReadDeadline(clock.Now() + 3s);
  ASSERT_TRUE(testing::TimersArmed(clock, 3));
  clock.Advance(3s);
  t.join();

  // Close wakes a blocked read.
  (*st)->SetReadDeadline({});
  std::thread t2([&] {
    auto r = (*st)->Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrBrokenPipe()));
  });
  // The reader offers nothing and waits; give it a frame-free moment by
  // closing from here: either order ends in "broken pipe".
  (*st)->Close();
  t2.join();
  (*sess)->Close();
}

TEST(FlowTest, PauseAtLimitAndResumeOnDrain) {
  base::ManualClock clock;
  Config c;
  c.MaxStreamBuffer = 10000;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Server(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  EXPECT_EQ(peer.Recv().cmd, cmdNOP);
  peer.Send(cmdSYN, 3);
  auto st = (*sess)->AcceptStream();
  ASSERT_TRUE(st.has_value());
  std::string chunk(6000, 'x');
  peer.Send(cmdPSH, 3, chunk);
  peer.Send(cmdPSH, 3, chunk);  // 12000 > 10000: PAUSE
  peer.Send(cmdPSH, 3, chunk);  // nothing more
  Header h = peer.Recv();
  EXPECT_EQ(h.cmd, cmdPAUSE);
  EXPECT_EQ(h.sid, 3u);
  std::string got(18000, '\0');
  ASSERT_TRUE(base::ReadFull(**st, got).has_value());
  h = peer.Recv();
  EXPECT_EQ(h.cmd, cmdRESUME);
  EXPECT_EQ(h.sid, 3u);
  // Exactly one of each: the next frame is the answer to this ping.
  peer.Send(cmdNOP, 42);
  h = peer.Recv();
  EXPECT_EQ(h.cmd, cmdACK);
  EXPECT_EQ(h.sid, 42u);
  (*sess)->Close();
}

TEST(FlowTest, NoPauseWithoutStreamBuffering) {
  base::ManualClock clock;
  Config c;
  c.EnableStreamBuffer = false;
  c.MaxStreamBuffer = 0;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Server(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  EXPECT_EQ(peer.Recv().cmd, cmdNOP);
  peer.Send(cmdSYN, 3);
  auto st = (*sess)->AcceptStream();
  ASSERT_TRUE(st.has_value());
  for (int i = 0; i < 20; ++i) peer.Send(cmdPSH, 3, std::string(30000, 'y'));
  std::string got(600000, '\0');
  ASSERT_TRUE(base::ReadFull(**st, got).has_value());
  ASSERT_TRUE((*st)->Write("z").has_value());
  // The first frame after the pings is our data: no PAUSE or RESUME.
  EXPECT_EQ(peer.RecvData().cmd, cmdPSH);
  (*sess)->Close();
}

TEST(FlowTest, PausedWriterTimesOut) {
  base::ManualClock clock;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Client(a, DefaultConfig(), clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  auto st = (*sess)->OpenStream();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(peer.RecvData().cmd, cmdSYN);
  peer.Send(cmdPAUSE, 3);
  peer.Send(cmdNOP, 5);
  EXPECT_EQ(peer.RecvSkipNop().cmd, cmdACK);  // the PAUSE was handled
  ASSERT_TRUE((*st)->PausedByPeer());
  (*st)->SetWriteDeadline(clock.Now() + 1s);
  std::thread t([&] {
    auto w = (*st)->Write("held");
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Timeout());
  });
  ASSERT_TRUE(testing::TimersArmed(clock, 3));
  clock.Advance(1s);
  t.join();
  // RESUME lets the next write through.
  (*st)->SetWriteDeadline({});
  peer.Send(cmdRESUME, 3);
  ASSERT_TRUE((*st)->Write("go").has_value());
  std::string p;
  Header h = peer.RecvData(&p);
  EXPECT_EQ(h.cmd, cmdPSH);
  EXPECT_EQ(p, "go");
  (*sess)->Close();
}

// The RESUME must reach the peer even when the send path is stuck for
// longer than KeepAliveTimeout: a dropped RESUME would pause the peer for
// good.
TEST(FlowTest, ResumeSurvivesAStalledSendPath) {
  base::ManualClock clock;
  Config c;
  c.MaxStreamBuffer = 10000;
  auto [a, b] = base::ConnPair(16 * 1024);  // small, so our writes block
  RawPeer peer{b};
  auto sess = Session::Server(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  EXPECT_EQ(peer.Recv().cmd, cmdNOP);
  peer.Send(cmdSYN, 3);
  peer.Send(cmdSYN, 5);
  auto st = (*sess)->AcceptStream();
  auto other = (*sess)->AcceptStream();
  ASSERT_TRUE(st && other);
  // Block our send task: the peer reads nothing while we write a lot.
  std::thread blocker([&] { (*other)->Write(std::string(200000, 'b')); });
  peer.Send(cmdPSH, 3, std::string(12000, 'x'));  // PAUSE queued behind the blocked writer
  std::string got(12000, '\0');
  ASSERT_TRUE(base::ReadFull(**st, got).has_value());  // drained: RESUME offered
  // Well past the time a frame may wait to be queued.
  clock.Advance(c.KeepAliveTimeout + 1s);
  (void)peer.c->SetReadDeadline(base::RealClock().Now() + 60s);
  // The PAUSE went out before the send path stalled, or the RESUME took
  // its place in the queue; either way the RESUME arrives.
  bool resumed = false;
  while (!resumed) {
    std::string p;
    Header h = peer.Recv(&p);
    if (h.cmd == cmdRESUME && h.sid == 3) resumed = true;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(resumed);
  (*sess)->Close();  // also ends the blocked writer
  blocker.join();
}

// Tens of thousands of streams paused while the peer reads nothing: the
// control queue holds at most one PAUSE or RESUME per stream, a later one
// replacing an unsent earlier one, and a send batch never takes more control
// frames than it holds.
TEST(FlowTest, ManyPausedStreamsBehindAPeerThatStopsReading) {
  constexpr uint32_t kStreams = 40000;
  base::ManualClock clock;
  Config c;
  c.MaxStreamBuffer = 1;  // every 2-byte payload pauses its stream
  c.MaxReceiveBuffer = 64 << 20;
  auto [a, b] = base::ConnPair(4096);
  RawPeer peer{b};
  (void)peer.c->SetDeadline(base::RealClock().Now() + 120s);
  auto sess = Session::Server(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  auto sid = [](uint32_t i) { return 3 + 2 * i; };

  // Streams are opened a backlog's worth at a time, so that none is
  // refused while the application accepts them.
  std::vector<StreamPtr> streams;
  std::mutex mu;
  std::condition_variable cv;
  std::thread app([&] {
    for (uint32_t i = 0; i < kStreams; ++i) {
      auto st = (*sess)->AcceptStream();
      ASSERT_TRUE(st.has_value());
      std::lock_guard lk(mu);
      streams.push_back(*st);
      cv.notify_all();
    }
  });
  constexpr uint32_t kChunk = 1000;
  for (uint32_t first = 0; first < kStreams; first += kChunk) {
    std::string frames;
    for (uint32_t i = first; i < first + kChunk; ++i) {
      char h[kHeaderSize];
      EncodeHeader(Header{kVersion, cmdSYN, 0, sid(i)}, h);
      frames.append(h, kHeaderSize);
      EncodeHeader(Header{kVersion, cmdPSH, 2, sid(i)}, h);
      frames.append(h, kHeaderSize);
      frames += "xx";
    }
    ASSERT_TRUE(peer.c->Write(frames).has_value());
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return streams.size() >= first + kChunk; }))
        << "accepted " << streams.size() << " of " << first + kChunk;
  }
  app.join();
  ASSERT_EQ(streams.size(), kStreams);
  // Draining each stream offers its RESUME, which takes the place of its
  // PAUSE where that is still queued.
  for (auto& st : streams) {
    char buf[2];
    ASSERT_TRUE(base::ReadFull(*st, buf).has_value());
  }
  EXPECT_LE(SessionTestPeer::ControlQueued(**sess), kStreams + kControlSlots);

  // The peer reads again: every stream's last word is RESUME, and no
  // stream got more than one PAUSE and one RESUME.
  constexpr uint32_t kMarker = 0xABCDEF;
  peer.Send(cmdNOP, kMarker);
  std::vector<uint8_t> count(kStreams), last(kStreams);
  FrameReader reader(*peer.c);
  while (true) {
    Header h;
    std::string_view p;
    auto s = reader.Next(&h, &p);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    if (h.cmd == cmdACK && h.sid == kMarker) break;
    if (h.cmd != cmdPAUSE && h.cmd != cmdRESUME) continue;
    uint32_t i = (h.sid - 3) / 2;
    ASSERT_LT(i, kStreams);
    ++count[i];
    last[i] = h.cmd;
  }
  for (uint32_t i = 0; i < kStreams; ++i) {
    ASSERT_EQ(last[i], cmdRESUME) << "stream " << sid(i);
    ASSERT_LE(count[i], 2) << "stream " << sid(i);
  }
}

TEST(FlowTest, GuessNeededStaysInRange) {
  base::ManualClock clock;
  Config c;
  c.KeepAliveInterval = 10000s;
  c.KeepAliveTimeout = 10000s;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Server(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  EXPECT_EQ(peer.Recv().cmd, cmdNOP);
  // A round trip of 1000 s.
  clock.Advance(1000s);
  peer.Send(cmdACK, 1);
  peer.Send(cmdSYN, 3);
  auto st = (*sess)->AcceptStream();
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ((*sess)->GetRTT(), 1000s);
  peer.Send(cmdPSH, 3, std::string(60000, 'x'));
  std::string got(60000, '\0');
  ASSERT_TRUE(base::ReadFull(**st, got).has_value());
  // 60000 bytes x 1e12 ns over 1 ns does not fit in 32 bits.
  EXPECT_EQ((*st)->GuessNeeded(), std::numeric_limits<int32_t>::max());
  peer.Send(cmdPSH, 3, std::string(100, 'x'));
  ASSERT_TRUE(base::ReadFull(**st, std::span<char>(got.data(), 100)).has_value());
  EXPECT_GT((*st)->GuessBucket(), 0);
  (*sess)->Close();
}

TEST(FlowTest, FramesAfterCloseReadLeaveTheBudget) {
  base::ManualClock clock;
  Config c;
  c.MaxReceiveBuffer = 50000;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  auto sess = Session::Server(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  peer.Send(cmdSYN, 3);
  peer.Send(cmdSYN, 5);
  auto closed = (*sess)->AcceptStream();
  auto open = (*sess)->AcceptStream();
  ASSERT_TRUE(closed && open);
  ASSERT_TRUE((*closed)->CloseRead().has_value());
  char buf[8];
  EXPECT_TRUE((*closed)->Read(buf).error().Is(base::ErrBrokenPipe()));
  for (int i = 0; i < 5; ++i) peer.Send(cmdPSH, 3, std::string(30000, 'x'));  // 3x the budget
  peer.Send(cmdPSH, 5, "ok");
  auto n = (*open)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "ok");
  ASSERT_TRUE((*closed)->Write("w").has_value());  // writing goes on
  (*sess)->Close();
}

// Payloads that reach a stream while it is being closed (either way) give
// their share of the session's receive budget back: after thousands of such
// races the budget is whole.
TEST(FlowTest, PayloadsRacingCloseReturnTheirBudget) {
  constexpr int kRounds = 3000;
  base::ManualClock clock;
  Config c;
  c.MaxReceiveBuffer = 16 << 20;
  auto [a, b] = base::ConnPair(1 << 20);
  RawPeer peer{b};
  (void)peer.c->SetDeadline(base::RealClock().Now() + 120s);
  auto sess = Session::Server(a, c, clock);
  ASSERT_TRUE(sess.has_value());
  testing::SessionCloser closer{*sess};
  // Our FIN frames pile up unread; the reader keeps the pipe open.
  std::thread drain([&] {
    FrameReader r(*peer.c);
    Header h;
    std::string_view p;
    while (r.Next(&h, &p).has_value()) {
    }
  });
  const std::string payload(1000, 'p');
  for (int i = 0; i < kRounds; ++i) {
    uint32_t sid = 3 + 2 * i;
    std::string frames;
    char h[kHeaderSize];
    EncodeHeader(Header{kVersion, cmdSYN, 0, sid}, h);
    frames.append(h, kHeaderSize);
    for (int k = 0; k < 8; ++k) {
      EncodeHeader(Header{kVersion, cmdPSH, static_cast<uint16_t>(payload.size()), sid}, h);
      frames.append(h, kHeaderSize);
      frames += payload;
    }
    ASSERT_TRUE(peer.c->Write(frames).has_value());
    auto st = (*sess)->AcceptStream();
    ASSERT_TRUE(st.has_value());
    if (i % 2 == 0) {
      (*st)->Close();
    } else {
      (*st)->CloseRead();
    }
  }
  // Frames are handled in order: once a stream opened last has its byte,
  // every payload before it was handled.
  const uint32_t last = 3 + 2 * kRounds;
  peer.Send(cmdSYN, last);
  peer.Send(cmdPSH, last, "z");
  auto st = (*sess)->AcceptStream();
  ASSERT_TRUE(st.has_value());
  char z;
  ASSERT_TRUE(base::ReadFull(**st, std::span<char>(&z, 1)).has_value());
  EXPECT_EQ(SessionTestPeer::Budget(**sess), c.MaxReceiveBuffer);
  (*sess)->Close();
  peer.c->Close();
  drain.join();
}

TEST(StreamTest, WriteToCopiesUntilEnd) {
  SessionPair s = OverTcp();
  auto o = s.client->OpenStream();
  ASSERT_TRUE(o.has_value());
  std::string data = Pattern(300000, 9);
  std::thread w([&] {
    ASSERT_TRUE((*o)->Write(data).has_value());
    (*o)->CloseWrite();
  });
  auto a = s.server->AcceptStream();
  ASSERT_TRUE(a.has_value());
  auto [x, y] = base::ConnPair(1 << 20);
  auto [n, err] = (*a)->WriteTo(*x);
  EXPECT_TRUE(err.Is(base::ErrEOF()));
  EXPECT_EQ(n, data.size());
  x->Close();
  auto got = base::ReadAll(*y);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data);
  w.join();
}

}  // namespace
}  // namespace quillora::smux
