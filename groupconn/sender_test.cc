// The sending half over in-process pairs on a manual clock: the frames as
// they reach the member connections, acknowledgements written by the test
// or by the receiving half, closing and members.
#include "groupconn/sender.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "groupconn/errors.h"
#include "groupconn/frame.h"
#include "groupconn/receiver.h"
#include "groupconn/rwconn.h"
#include "groupconn/stats.h"
#include "groupconn/testing.h"
#include "sdkbase/message/groupframe.h"

namespace quillora::groupconn {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FixedRand;
using testing::kBound;
using testing::LogCapture;

struct Rec {
  uint16_t size = 0;
  uint32_t seq = 0;
  uint32_t echo = 0;
  std::string payload;
};

// The sender's end of one member connection: keeps every byte written.
class Tap final : public base::Conn {
 public:
  explicit Tap(base::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  base::Result<size_t> Write(std::string_view d) override {
    auto r = c_->Write(d);
    if (r) {
      std::lock_guard lk(mu_);
      log_ += d;
    }
    return r;
  }
  base::Status Close() override { return c_->Close(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  // The whole frames written so far.
  std::vector<Rec> Frames() const {
    std::lock_guard lk(mu_);
    std::vector<Rec> out;
    size_t off = 0;
    while (log_.size() - off >= kFrameHeaderSize) {
      FrameHeader h = ParseFrameHeader(log_.data() + off);
      if (log_.size() - off - kFrameHeaderSize < h.size) break;
      out.push_back(Rec{h.size, h.seq, h.ackEcho, log_.substr(off + kFrameHeaderSize, h.size)});
      off += kFrameHeaderSize + h.size;
    }
    return out;
  }

 private:
  const base::ConnPtr c_;
  mutable std::mutex mu_;
  std::string log_;  // guarded by mu_
};

class FakeManager final : public GroupStreamManager {
 public:
  explicit FakeManager(bool dialer) : dialer_(dialer) {}
  bool CheckConnProperty(uint32_t, const GroupConnProperty&) override { return true; }
  void CloseStreamFrom(uint32_t streamId, bool fromSender) override {
    std::lock_guard lk(mu_);
    closes_.emplace_back(streamId, fromSender);
  }
  bool IsDialer() override { return dialer_; }
  base::Result<StandbyStream> OpenStandbyStream(uint32_t, uint32_t connId, int, int, bool sender,
                                                const GroupConnProperty&) override {
    std::function<base::Result<StandbyStream>(uint32_t)> dial;
    {
      std::lock_guard lk(mu_);
      dials_.push_back(connId);
      EXPECT_TRUE(sender);
      dial = dial_;
    }
    if (!dial) return base::Fail("refused");
    return dial(connId);
  }
  std::vector<std::pair<uint32_t, bool>> Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  std::vector<uint32_t> Dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  void SetDial(std::function<base::Result<StandbyStream>(uint32_t)> d) {
    std::lock_guard lk(mu_);
    dial_ = std::move(d);
  }

 private:
  const bool dialer_;
  std::mutex mu_;
  std::vector<std::pair<uint32_t, bool>> closes_;                  // guarded by mu_
  std::vector<uint32_t> dials_;                                    // guarded by mu_
  std::function<base::Result<StandbyStream>(uint32_t)> dial_;  // guarded by mu_
};

std::string Notice() { return std::string(reinterpret_cast<const char*>(kCloseNoticeBytes.data()), 8); }

// Bytes that say where in the stream they sit.
std::string Bytes(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((from + i) * 131 + (from + i) / 251) % 256);
  return s;
}

struct ReadOutcome {
  base::Status end;  // no error: the clean end of the stream
  std::string data;
};

class SenderTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kStream = 41;

  // A sender of n members whose member 0 is installed; with a receiver on
  // the far ends (and, when reading, a task that reads it to its end).
  void Make(int n, bool receiver = false, bool reading = true, bool dialer = false) {
    mgr_ = std::make_shared<FakeManager>(dialer);
    for (int i = 0; i < n; i++) AddPair();
    auto s = NewGroupSender(kStream, n, 2 << 20, 64, 1500, {}, taps_[0], 0, mgr_, clock_,
                            std::make_shared<FixedRand>());
    ASSERT_TRUE(s) << s.error().Text();
    s_ = *s;
    if (!receiver) return;
    rmgr_ = std::make_shared<FakeManager>(false);
    auto r = NewGroupReceiver(kStream, n, 320, 32, {}, far_[0], 0, rmgr_, clock_, std::make_shared<FixedRand>());
    ASSERT_TRUE(r) << r.error().Text();
    r_ = *r;
    if (reading) {
      reader_ = std::async(std::launch::async, [r = r_] {
        ReadOutcome o;
        std::vector<char> buf(64 * 1024);
        while (true) {
          auto n = r->Read(buf);
          if (!n) {
            o.end = base::Fail(n.error());
            return o;
          }
          if (*n == 0) return o;
          o.data.append(buf.data(), *n);
        }
      });
    }
  }
  int AddPair() {
    auto [a, b] = base::ConnPair(4 << 20);
    taps_.push_back(std::make_shared<Tap>(a));
    far_.push_back(b);
    return static_cast<int>(taps_.size()) - 1;
  }
  // Installs pair p as member i, as the listener would, on both halves.
  base::Status Put(int i, uint32_t unique, int p) {
    GroupConnRequest req;
    req.StreamId = kStream;
    req.ConnId = static_cast<uint32_t>(i);
    req.Unique = unique;
    if (r_) {
      if (auto st = r_->putConnFromListener(req, far_[static_cast<size_t>(p)]); !st) return st;
    }
    return s_->putConnFromListener(req, taps_[static_cast<size_t>(p)]);
  }
  void TearDown() override {
    if (s_) (void)CloseNow();
    if (r_) (void)r_->Close();
    if (reader_.valid()) (void)Finish();
    s_.reset();
    r_.reset();
    taps_.clear();
    far_.clear();
    auto stats = GetStats();
    EXPECT_EQ(stats[0], stats[1]) << "sender buffers taken and returned";
    EXPECT_EQ(stats[2], stats[3]) << "sender loops started and ended";
    EXPECT_EQ(stats[4], stats[5]) << "receiver buffers taken and returned";
  }

  // Moves the clock on in steps until done() holds (bounded in real time
  // and in clock time).
  template <typename Done>
  bool AdvanceUntil(Done done, base::Duration step = 100ms, base::Duration limit = 120s) {
    base::Duration moved{};
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (moved >= limit || std::chrono::steady_clock::now() > until) return false;
      clock_.Advance(step);
      moved += step;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  template <typename T>
  static bool Ready(std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }
  // Moves the clock on until f is ready; when it never gets there, ends
  // the stream so that nothing is left waiting, and says so.
  template <typename T>
  bool Settle(std::future<T>& f, base::Duration step = 100ms, base::Duration limit = 120s) {
    if (AdvanceUntil([&] { return Ready(f); }, step, limit)) return true;
    (void)far_[0]->Close();
    EXPECT_TRUE(f.wait_for(kBound) == std::future_status::ready) << "still waiting after the stream ended";
    return false;
  }
  // Close, with the clock moved on while it waits.
  base::Status CloseNow() {
    auto f = std::async(std::launch::async, [s = s_] { return s->Close(); });
    EXPECT_TRUE(Settle(f)) << "Close did not return";
    return f.get();
  }
  std::future<base::Result<size_t>> WriteAsync(std::string data) {
    return std::async(std::launch::async, [s = s_, d = std::move(data)] { return s->Write(d); });
  }
  ReadOutcome Finish() {
    EXPECT_TRUE(AdvanceUntil([&] { return Ready(reader_); })) << "the reader did not reach the end";
    if (!Ready(reader_) && r_) (void)r_->Close();
    return reader_.get();
  }

  std::vector<Rec> Frames(int i) const { return taps_[static_cast<size_t>(i)]->Frames(); }
  bool WaitFrames(int i, size_t n) {
    return Eventually([&] { return Frames(i).size() >= n; });
  }
  // Nothing more arrives for a while (it could only come late, never
  // early, so this cannot fail for a sender that is right).
  bool Quiet(int i, size_t n) {
    std::this_thread::sleep_for(50ms);
    return Frames(i).size() == n;
  }
  void SendAck(int i, uint32_t seq, uint32_t ackSeq, std::vector<uint32_t> connAckSeqs,
               std::vector<uint32_t> speeds) {
    auto m = testing::AckMessage(seq, ackSeq, std::move(connAckSeqs), std::move(speeds));
    ASSERT_TRUE(sdkbase::message::WriteGroupFrame(*far_[static_cast<size_t>(i)], sdkbase::message::kGroupFrameAck, m));
  }
  // A look at the process task.
  template <typename Pred>
  bool StateSoon(Pred pred) {
    return Eventually([&] {
      bool ok = false;
      (void)s_->Inspect([&](const GroupSender::View& v) { ok = pred(v); });
      return ok;
    });
  }

  base::ManualClock clock_;
  std::shared_ptr<FakeManager> mgr_, rmgr_;
  std::vector<std::shared_ptr<Tap>> taps_;
  std::vector<base::ConnPtr> far_;
  GroupSenderPtr s_;
  GroupReceiverPtr r_;
  std::future<ReadOutcome> reader_;
};

std::vector<uint16_t> Sizes(const std::vector<Rec>& frames) {
  std::vector<uint16_t> out;
  for (const auto& f : frames) out.push_back(f.size);
  return out;
}

// ---- When written bytes leave: one table ----

struct Shape {
  const char* name;
  std::vector<std::pair<base::Duration, size_t>> writes;  // clock moved on, then bytes written
  std::vector<uint16_t> now;    // frames at once
  std::vector<uint16_t> later;  // frames 100 ms after the last write
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class SenderShapes : public SenderTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(SenderShapes, FramesOnTheWire) {
  const Shape& sh = GetParam();
  Make(1);
  std::string all;
  for (auto [wait, n] : sh.writes) {
    clock_.Advance(wait);
    std::string d = Bytes(n, all.size());
    auto w = s_->Write(d);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(*w, n);
    all += d;
  }
  ASSERT_TRUE(WaitFrames(0, sh.now.size()));
  EXPECT_TRUE(Quiet(0, sh.now.size()));
  EXPECT_EQ(Sizes(Frames(0)), sh.now);
  clock_.Advance(kSmallWriteDelay - 1ms);
  EXPECT_TRUE(Quiet(0, sh.now.size())) << "sent before 100 ms";
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitFrames(0, sh.now.size() + sh.later.size()));
  auto frames = Frames(0);
  std::vector<uint16_t> want = sh.now;
  want.insert(want.end(), sh.later.begin(), sh.later.end());
  EXPECT_EQ(Sizes(frames), want);
  std::string got;
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].seq, i + 1);
    EXPECT_EQ(frames[i].echo, 0u);
    got += frames[i].payload;
  }
  EXPECT_EQ(got, all);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeList, SenderShapes,
    ::testing::Values(
        Shape{"100 bytes are sent 100 ms later", {{0s, 100}}, {}, {100}},
        Shape{"ten writes 10 ms apart make one frame",
              {{0s, 100}, {10ms, 100}, {10ms, 100}, {10ms, 100}, {10ms, 100}, {10ms, 100}, {10ms, 100},
               {10ms, 100}, {10ms, 100}, {10ms, 100}},
              {},
              {1000}},
        Shape{"20000 bytes give two full frames and the rest later", {{0s, 20000}}, {8192, 8192}, {3616}},
        Shape{"with 5000 waiting, 20000 more give three full frames and leave 424",
              {{0s, 5000}, {0s, 20000}},
              {8192, 8192, 8192},
              {424}},
        Shape{"a full frame goes at once", {{0s, 8192}}, {8192}, {}},
        Shape{"a write of 8191 waits", {{0s, 8191}}, {}, {8191}}),
    [](const ::testing::TestParamInfo<Shape>& info) {
      std::string n;
      for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// ---- The rest of the edge list ----

TEST_F(SenderTest, WindowStallsAt524288AndAWriteWithADeadlineTimesOut) {
  Make(1);
  auto w = s_->Write(Bytes(64 * 8192));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 524288u);
  ASSERT_TRUE(s_->SetWriteDeadline(clock_.Now() + 1s));
  auto f = WriteAsync(Bytes(8192));
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return v.pendingWrites == 1; }));
  ASSERT_TRUE(Settle(f));
  auto late = f.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "i/o timeout");
  EXPECT_TRUE(late.error().Timeout());
  EXPECT_TRUE(Temporary(late.error()));
  EXPECT_EQ(WrittenBefore(late.error()), 0u);
  ASSERT_TRUE(WaitFrames(0, 64));
  EXPECT_TRUE(Quiet(0, 64));
}

TEST_F(SenderTest, ReadIsNotSupported) {
  Make(1);
  char buf[8];
  auto r = s_->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not supported");
  EXPECT_TRUE(s_->SetReadDeadline(clock_.Now() + 1s));
}

TEST_F(SenderTest, CloseWithNothingWrittenSendsOneNoticeOfSequenceOne) {
  Make(1, true);
  auto st = s_->Close();
  EXPECT_TRUE(st) << st.error().Text();
  auto frames = Frames(0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size, 8);
  EXPECT_EQ(frames[0].seq, 1u);
  EXPECT_EQ(frames[0].echo, 0u);
  EXPECT_EQ(frames[0].payload, Notice());
  ReadOutcome o = Finish();
  EXPECT_TRUE(o.end) << o.end.error().Text();
  EXPECT_EQ(o.data, "");
  EXPECT_TRUE(s_->Close()) << "a second Close answers the same";
  EXPECT_EQ(mgr_->Closes(), (std::vector<std::pair<uint32_t, bool>>{{kStream, true}}));
  for (size_t n : {size_t{1}, size_t{20000}}) {
    auto w = s_->Write(Bytes(n));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "broken pipe");
  }
  EXPECT_EQ(Frames(0).size(), 1u);
}

TEST_F(SenderTest, AcknowledgementOfTheNextFreeSequenceIsIgnored) {
  Make(1);
  ASSERT_TRUE(s_->Write("a"));
  clock_.Advance(kSmallWriteDelay);
  ASSERT_TRUE(WaitFrames(0, 1));
  // Next free sequence 2: ignored whole, its number not taken. The second
  // one releases nothing but is taken.
  SendAck(0, 5, 2, {0}, {1000});
  SendAck(0, 3, 0, {0}, {1000});
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return v.state.lastReceiverSentSeq() == 3; }));
  ASSERT_TRUE(s_->Inspect([](const GroupSender::View& v) {
    EXPECT_EQ(v.state.lastRecvSeq(), 0);
    EXPECT_EQ(v.state.frameSize(), 1u);
  }));
  ASSERT_TRUE(s_->Write("b"));
  clock_.Advance(kSmallWriteDelay);
  ASSERT_TRUE(WaitFrames(0, 2));
  EXPECT_EQ(Frames(0)[1].echo, 3u);
  SendAck(0, 6, 2, {2}, {1000});
  EXPECT_TRUE(StateSoon([](const GroupSender::View& v) { return v.state.frameSize() == 0; }));
  ASSERT_TRUE(s_->Write("c"));
  clock_.Advance(kSmallWriteDelay);
  ASSERT_TRUE(WaitFrames(0, 3));
  EXPECT_EQ(Frames(0)[2].echo, 6u);
}

TEST_F(SenderTest, LateDownEventOfAnOlderConnectionChangesNothing) {
  Make(2);
  ASSERT_TRUE(Put(1, 1, 1));
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return !v.state.member(1).markClosed; }));
  const std::string ignored = "sender member state of an older connection ignored connId= 1 unique= 1";
  const std::string down = "reconnected markClosed connId= 1 streamId= 41";
  const size_t before = LogCapture::Count(ignored);
  const size_t downs = LogCapture::Count(down);
  // Generation 2 replaces it: the first connection is closed and its
  // writer's down event arrives after the new one is current.
  const int p = AddPair();
  ASSERT_TRUE(Put(1, 2, p));
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count(ignored) > before; }));
  ASSERT_TRUE(s_->Inspect([](const GroupSender::View& v) { EXPECT_FALSE(v.state.member(1).markClosed); }));
  EXPECT_EQ(LogCapture::Count(down), downs);
}

TEST_F(SenderTest, LosingMemberZeroResetsTheStreamAndTellsTheOwner) {
  Make(1);
  ASSERT_TRUE(s_->Write(Bytes(100)));
  clock_.Advance(kSmallWriteDelay);
  ASSERT_TRUE(WaitFrames(0, 1));
  (void)far_[0]->Close();
  ASSERT_TRUE(Eventually([&] { return !mgr_->Closes().empty(); }));
  EXPECT_EQ(mgr_->Closes(), (std::vector<std::pair<uint32_t, bool>>{{kStream, true}}));
  auto w = s_->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "broken pipe");
  // The frame may never have arrived: Close says so.
  auto st = s_->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "broken pipe");
  EXPECT_EQ(mgr_->Closes().size(), 1u);
  EXPECT_EQ(Frames(0).size(), 1u) << "no close notice after a reset";
}

TEST_F(SenderTest, PutConnFromListenerBoundsAndGenerations) {
  Make(2);
  struct Case {
    int member;
    uint32_t unique;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {2, 1, "invalid conn"},  // member id = the member count
      {1, 5, ""},
      {1, 4, "invalid conn"},  // an older generation
      {1, 5, ""},              // the same one again replaces it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.member << "/" << c.unique);
    const int p = AddPair();
    auto st = Put(c.member, c.unique, p);
    if (*c.want == 0) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  EXPECT_TRUE(CloseNow());
  auto st = Put(1, 9, AddPair());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "conn die");
}

TEST_F(SenderTest, NewGroupSenderTakesOneToSixteenMembers) {
  for (int n : {-1, 0, 17, 32}) {
    auto [a, b] = base::ConnPair();
    auto s = NewGroupSender(1, n, 2 << 20, 64, 1500, {}, a, 0, {}, clock_);
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().Text(), "invalid conn");
  }
  auto [a, b] = base::ConnPair();
  auto s = NewGroupSender(1, 16, 2 << 20, 64, 1500, {}, a, 0, {}, clock_);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Close());
}

TEST_F(SenderTest, TwoMembersCarryAStreamWholeToTheReceiver) {
  Make(2, true);
  ASSERT_TRUE(Put(1, 1, 1));
  const std::string data = Bytes(3 << 20);
  for (size_t off = 0; off < data.size(); off += 100000) {
    auto w = s_->Write(std::string_view(data).substr(off, 100000));
    ASSERT_TRUE(w) << w.error().Text();
  }
  EXPECT_TRUE(CloseNow());
  ReadOutcome o = Finish();
  EXPECT_TRUE(o.end) << o.end.error().Text();
  EXPECT_TRUE(o.data == data) << o.data.size() << " bytes of " << data.size();
  EXPECT_GT(Frames(1).size(), 0u) << "member 1 carried frames";
}

TEST_F(SenderTest, DialingSideRedialsALostStandbyMemberAt4Then8Then16Seconds) {
  Make(2, false, true, true);
  s_->InitStandby();
  ASSERT_TRUE(Eventually([&] { return mgr_->Dials().size() == 1; })) << "standby dialed at the start";
  // A lost member gets no frames: the acknowledgements bring it back, at
  // most once per back-off period. The process task logs each decision.
  const std::string redial = "reconnect to connId= 1";
  size_t seen = LogCapture::Count(redial);
  std::vector<int> at;
  for (uint32_t t = 1; t <= 70; t++) {
    clock_.Advance(1s);
    SendAck(0, t, 0, {0, 0}, {1000, 0});
    ASSERT_TRUE(StateSoon([&](const GroupSender::View& v) { return v.state.lastReceiverSentSeq() == t; }));
    if (LogCapture::Count(redial) > seen) {
      seen = LogCapture::Count(redial);
      at.push_back(static_cast<int>(t));
    }
  }
  EXPECT_EQ(at, (std::vector<int>{5, 14, 31, 64}));
  EXPECT_TRUE(Eventually([&] { return mgr_->Dials().size() == 5; }));
}

// ---- Mends ----

// Written before any acknowledgement, the eight bytes of the close notice
// as data would end the stream at the receiver: they go as 7 and 1 bytes.
TEST_F(SenderTest, TheCloseBytesFollowedByMoreDataArriveWhole) {
  Make(1, true);
  auto w = s_->Write(Notice());
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 8u);
  clock_.Advance(kSmallWriteDelay);
  ASSERT_TRUE(WaitFrames(0, 2));
  EXPECT_EQ(Sizes(Frames(0)), (std::vector<uint16_t>{7, 1}));
  ASSERT_TRUE(s_->Write("then more"));
  auto st = CloseNow();
  EXPECT_TRUE(st) << st.error().Text();
  ReadOutcome o = Finish();
  EXPECT_TRUE(o.end) << o.end.error().Text();
  EXPECT_EQ(o.data, Notice() + "then more");
}

TEST_F(SenderTest, AFailedWriteCountsOnlyWhatWasTaken) {
  Make(1);
  std::string sent;
  auto write = [&](size_t n) {
    std::string d = Bytes(n, sent.size());
    auto w = s_->Write(d);
    if (w) sent += d;
    return w;
  };
  // 100 waiting, then a write that fills the window exactly: 64 frames
  // and another 100 bytes waiting.
  ASSERT_TRUE(write(100));
  ASSERT_TRUE(write(524288));
  ASSERT_TRUE(WaitFrames(0, 64));
  // The next full frame would be the waiting 100 bytes and 8092 of these:
  // no room before the deadline, and none of this write counts.
  ASSERT_TRUE(s_->SetWriteDeadline(clock_.Now() + 1s));
  auto f = WriteAsync(Bytes(8192, 1 << 30));
  // It waits for room before the clock moves (which would flush the
  // waiting bytes on their own).
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return v.pendingWrites == 1; }));
  ASSERT_TRUE(Settle(f));
  auto late = f.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "i/o timeout");
  EXPECT_EQ(WrittenBefore(late.error()), 0u);
  // The 100 waiting bytes stayed and leave with the flush once three
  // frames are acknowledged; a write of five full frames then gets two in,
  // and says so.
  ASSERT_TRUE(s_->SetWriteDeadline(base::TimePoint{}));
  SendAck(0, 1, 3, {3}, {1000});
  ASSERT_TRUE(WaitFrames(0, 65));
  EXPECT_EQ(Frames(0)[64].size, 100);
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return v.state.writeBucket() == 3 * 8192 - 100; }));
  ASSERT_TRUE(s_->SetWriteDeadline(clock_.Now() + 1s));
  std::string five = Bytes(5 * 8192, sent.size());
  f = WriteAsync(five);
  // Two frames fit and leave at once; the writer then waits for room with
  // the rest. Only then does the clock move past its deadline.
  ASSERT_TRUE(WaitFrames(0, 67));
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return v.pendingWrites == 1; }));
  ASSERT_TRUE(Settle(f));
  late = f.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrTimeout()));
  ASSERT_EQ(WrittenBefore(late.error()), 2u * 8192);
  sent += five.substr(0, 2 * 8192);
  // What went on the wire is exactly what was reported written.
  ASSERT_TRUE(WaitFrames(0, 67));
  EXPECT_TRUE(Quiet(0, 67));
  std::string wire;
  for (const auto& fr : Frames(0)) wire += fr.payload;
  EXPECT_EQ(wire.size(), sent.size());
  EXPECT_TRUE(wire == sent);
}

TEST_F(SenderTest, CloseWithoutTheLastAcknowledgementTimesOutAndRefusesWrites) {
  Make(1);
  ASSERT_TRUE(s_->Write(Bytes(100)));
  auto closed = std::async(std::launch::async, [s = s_] { return s->Close(); });
  // Close sends the waiting bytes first, then refuses every write.
  ASSERT_TRUE(WaitFrames(0, 1));
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return v.markClosed == 1; }));
  for (size_t n : {size_t{1}, size_t{20000}}) {
    auto w = s_->Write(Bytes(n));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "broken pipe");
  }
  clock_.Advance(kClosingTime - 1ms);
  EXPECT_FALSE(closed.wait_for(50ms) == std::future_status::ready);
  ASSERT_TRUE(Settle(closed, 1ms, 1s));
  auto st = closed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "i/o timeout");
  EXPECT_EQ(Frames(0).size(), 1u) << "no close notice";
}

// A receiver whose reader stopped keeps acknowledging the same frames
// every second; Close still gives up 8 s after the last one that moved
// the stream on.
TEST_F(SenderTest, CloseGivesUpOnAReceiverThatStoppedReading) {
  Make(1, true, false);
  ASSERT_TRUE(s_->Write(Bytes(40 * 8192)));
  ASSERT_TRUE(WaitFrames(0, 40));
  auto closed = std::async(std::launch::async, [s = s_] { return s->Close(); });
  ASSERT_TRUE(Settle(closed, 250ms, 60s)) << "Close waits on";
  auto st = closed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "i/o timeout");
}

TEST_F(SenderTest, AWriteBehindAWaitingFlushKeepsItsDeadlineAndCloseWaitsAtMost8s) {
  Make(1);
  ASSERT_TRUE(s_->Write(Bytes(64 * 8192)));
  ASSERT_TRUE(s_->Write(Bytes(100)));
  // The flush finds no room and holds the write lock while it waits.
  clock_.Advance(kSmallWriteDelay);
  ASSERT_TRUE(StateSoon([](const GroupSender::View& v) { return v.pendingWrites == 1; }));
  ASSERT_TRUE(s_->SetWriteDeadline(clock_.Now() + 1s));
  auto f = WriteAsync("x");
  ASSERT_TRUE(Settle(f, 100ms, 5s)) << "the write waits past its deadline";
  auto w = f.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "i/o timeout");
  // Close gets the lock after at most 8 s (the flush is refused), drops
  // the 100 bytes and waits 8 s more for acknowledgements: it says the
  // data did not arrive.
  auto closed = std::async(std::launch::async, [s = s_] { return s->Close(); });
  ASSERT_TRUE(Settle(closed, 250ms, 30s)) << "Close waits on";
  auto st = closed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "i/o timeout");
  EXPECT_EQ(Frames(0).size(), 64u);
}

// ---- The two-way stream ----

TEST_F(SenderTest, RWConnWritesToTheSenderReadsFromTheReceiverAndClosesBoth) {
  Make(1, true, false);
  // The other direction: a plain pair whose far end the test writes.
  auto [in_near, in_far] = base::ConnPair();
  RWConn rw(in_near, s_, kStream);
  ASSERT_TRUE(rw.Write("out"));
  ASSERT_TRUE(in_far->Write("in"));
  char buf[8];
  auto n = rw.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "in");
  auto f = std::async(std::launch::async, [&] { return rw.Close(); });
  // The sender's end reaches the receiver's reader, whose read acknowledges.
  std::string got;
  auto reader = std::async(std::launch::async, [r = r_, &got] {
    char b[16];
    while (true) {
      auto k = r->Read(b);
      if (!k || *k == 0) return;
      got.append(b, *k);
    }
  });
  const bool settled = Settle(f);
  if (!settled) (void)r_->Close();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(f.get());
  ASSERT_TRUE(reader.wait_for(kBound) == std::future_status::ready);
  EXPECT_EQ(got, "out");
  char b2[4];
  auto end = in_far->Read(b2);
  EXPECT_TRUE(!end || *end == 0) << "the read half is closed";
}

// A receiving half that its own sending half's end closed already (the
// owner closes the other half when told): Close answers no error.
class ClosedHalf final : public base::Conn, public WithoutManagerCloser {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Result<size_t> Write(std::string_view) override { return base::Fail(ErrNotSupported()); }
  base::Status Close() override { return base::Fail(ErrDie()); }
  base::Status CloseWithoutManager() override {
    calls++;
    return base::Fail(ErrDie());
  }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {"pipe", "r"}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  int calls = 0;
};

class RecordingCloser final : public RWConnCloser {
 public:
  void CloseStreamAfterClosed(uint32_t streamId) override { closed.push_back(streamId); }
  std::vector<uint32_t> closed;
};

TEST(RWConn, CloseAnswersTheSendingHalfsErrorAndTellsTheCloser) {
  auto r = std::make_shared<ClosedHalf>();
  auto closer = std::make_shared<RecordingCloser>();
  auto [w, w_far] = base::ConnPair();
  RWConn rw(r, w, 9, closer);
  EXPECT_TRUE(rw.Close());
  EXPECT_EQ(r->calls, 1) << "closed without its manager";
  EXPECT_EQ(closer->closed, (std::vector<uint32_t>{9}));
  EXPECT_EQ(rw.RemoteAddr().address, "r");
}

}  // namespace
}  // namespace quillora::groupconn
