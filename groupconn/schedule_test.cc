// The sending half's process-task state and scheduling policy, driven
// directly: frames queued, acknowledgements processed and member writers'
// requests answered on one task, with an injected generator and time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <set>

#include "groupconn/frame.h"
#include "groupconn/senderstate.h"
#include "groupconn/testing.h"

namespace quillora::groupconn {
namespace {

using namespace std::chrono_literals;
constexpr auto Ack = testing::AckMessage;

class RecordingHooks final : public senderHooks {
 public:
  bool notify(int connId) override {
    notified.push_back(connId);
    return false;
  }
  void notifyPending(int, base::TimePoint) override {}
  void armFastResend(base::Duration d) override { armed.push_back(d); }
  std::vector<int> notified;
  std::vector<base::Duration> armed;
};

// Answers the scripted values first (each taken modulo n), then those of
// a fixed generator.
class ScriptRand final : public Rand {
 public:
  explicit ScriptRand(std::deque<int> script = {}) : script_(std::move(script)), rest_(NewRand(7)) {}
  int Intn(int n) override {
    calls++;
    if (script_.empty()) return rest_->Intn(n);
    int v = script_.front() % n;
    script_.pop_front();
    return v;
  }
  int calls = 0;

 private:
  std::deque<int> script_;
  std::shared_ptr<Rand> rest_;
};

struct Core {
  explicit Core(int n, std::deque<int> script = {}, int64_t maxBucket = 2 << 20)
      : ran(std::move(script)), s(n, maxBucket, 64, 1500ms, ran, hooks) {}
  // Queues `count` frames of `len` bytes (filled with 'q').
  void Queue(int count, uint32_t len = 8192) {
    for (int i = 0; i < count; i++) {
      PooledBuffer b = PooledBuffer::Take(PoolSide::kSender);
      std::memset(b.data(), 'q', len);
      s.queuePayload(std::move(b), len, now);
    }
  }
  // Everything member m's writer gets until it is handed nothing.
  std::vector<uint32_t> Drain(int m) {
    std::vector<uint32_t> seqs;
    while (true) {
      uint32_t echo = 0;
      auto batch = s.readFrames(m, now, &echo);
      if (batch.empty()) return seqs;
      for (auto& f : batch) seqs.push_back(f.seq);
    }
  }
  RecordingHooks hooks;
  ScriptRand ran;
  senderState s;
  base::TimePoint now = base::TimePoint(std::chrono::seconds(1700000000));
};

std::vector<std::pair<int64_t, int64_t>> Ranges(const senderState& s) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& it : s.table().items) out.emplace_back(it.from, it.end);
  return out;
}

TEST(Schedule, OneMemberTakesEveryFrameWithoutADraw) {
  Core c(1);
  c.Queue(20, 100);
  EXPECT_EQ(c.ran.calls, 0);
  EXPECT_EQ(c.Drain(0).size(), 20u);
  ASSERT_TRUE(c.s.processAck(Ack(1, 0, {20}, {5000}), c.now));
  ASSERT_EQ(c.s.table().items.size(), 1u);
  EXPECT_EQ(c.s.table().items[0].connId, 0);
  c.Queue(5, 100);
  EXPECT_EQ(c.ran.calls, 0);
}

// The balancing pass over two members, from the speeds of one
// acknowledgement (member 1's acknowledged sequence never above member 0's,
// so no boosting).
TEST(Schedule, BalancingTableFromTheSpeeds) {
  struct Case {
    uint32_t s0, s1;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int max0, max1;
    int readCount0, readCount1;
  };
  const Case cases[] = {
      // a = 4001, r = 0.2499 (c = 1): widths 1535 and 511, run limits
      // ln 0.2499 / ln 0.7495 = 4.81 and ln 0.2499 / ln 0.2495 = 1.00.
      {3000, 1000, {{0, 1535}, {1535, 2048}}, 5, 1, 3, 1},
      // Equal speeds: r just under 0.5 (c = 3, p = 0.125); 1023 and the
      // rest, run limit 3 each.
      {5000, 5000, {{0, 1023}, {1023, 2048}}, 3, 3, 1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.s0 << "/" << tc.s1);
    Core c(2);
    c.s.connectionState(1, true, c.now);
    ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {tc.s0, tc.s1}), c.now));
    EXPECT_EQ(Ranges(c.s), tc.ranges);
    EXPECT_EQ(c.s.table().items[0].max, tc.max0);
    EXPECT_EQ(c.s.table().items[1].max, tc.max1);
    EXPECT_EQ(c.s.member(0).readCount, tc.readCount0);
    EXPECT_EQ(c.s.member(1).readCount, tc.readCount1);
    EXPECT_EQ(c.s.member(1).recvSpeed, tc.s1) << "not boosted";
  }
}

TEST(Schedule, RunLimitDrawsAmongTheOthers) {
  // Widths 1535 and 511; member 0 may be chosen 5 times in a row. Six
  // draws that all land on member 0: the sixth is drawn again among the
  // others (0 there is member 1's first slot).
  Core c(2, {10, 10, 10, 10, 10, 10, 0});
  c.s.connectionState(1, true, c.now);
  ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {3000, 1000}), c.now));
  std::vector<int> chosen;
  for (int64_t seq = 1; seq <= 6; seq++) chosen.push_back(c.s.expectConnId(seq, c.now));
  EXPECT_EQ(chosen, (std::vector<int>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(c.ran.calls, 7);
  EXPECT_EQ(c.s.member(1).maxExpectSeq, 6);
}

TEST(Schedule, ShareBelow128Of2048IsZeroSpeed) {
  struct Case {
    uint32_t s0, s1;
    bool zero;
  };
  // Sums of 2048: member 1's share is its speed.
  for (const Case& tc : {Case{1921, 127, true}, Case{1920, 128, false}}) {
    SCOPED_TRACE(tc.s1);
    Core c(2);
    c.s.connectionState(1, true, c.now);
    ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {tc.s0, tc.s1}), c.now));
    EXPECT_EQ(c.s.member(1).speedZero.has_value(), tc.zero);
    EXPECT_EQ(c.s.table().items.size(), tc.zero ? 1u : 2u);
  }
}

TEST(Schedule, FastThresholdIs95PercentOfTheAverage) {
  struct Case {
    uint32_t s0, s1;
    uint64_t threshold;
    std::vector<int> fasters;
  };
  const Case cases[] = {
      {100, 80, 85, {0}},  // 90 x 95 / 100 = 85.5, truncated
      {50000000, 50000000, 47500000, {0, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.threshold);
    Core c(2);
    c.s.connectionState(1, true, c.now);
    ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {tc.s0, tc.s1}), c.now));
    EXPECT_EQ(c.s.ackInfo().avgSpeed, tc.threshold);
    EXPECT_EQ(c.s.ackInfo().fasters, tc.fasters);
  }
}

TEST(Schedule, ZeroSpeedMemberPausesAfter16ProbesFor4Then8ThenUpTo300Seconds) {
  Core c(2);
  c.s.connectionState(1, true, c.now);
  c.Queue(40, 100);
  EXPECT_EQ(c.Drain(0).size(), 40u);
  // Member 1 has 1% of the speed; the second pass names member 0 as the
  // one whose frames it may clone.
  ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {1000, 10}), c.now));
  ASSERT_TRUE(c.s.processAck(Ack(2, 0, {0, 0}, {1000, 10}), c.now));
  ASSERT_TRUE(c.s.member(1).speedZero);
  ASSERT_EQ(c.s.cloneFasterId(), 0);
  // Within the first 2 s window: clones of member 0's frames, 8 per
  // request (member 0's batch size, the most as it takes every new frame).
  std::vector<uint32_t> clones;
  for (int i = 0; i < 2; i++) {
    uint32_t echo;
    auto b = c.s.readFrames(1, c.now, &echo);
    ASSERT_EQ(b.size(), 8u) << i;
    for (auto& f : b) clones.push_back(f.seq);
  }
  EXPECT_EQ(clones.front(), 1u);
  EXPECT_EQ(clones.back(), 16u);
  c.now += 2s + 1ms;
  std::vector<base::Duration> pauses;
  for (int i = 0; i < 10; i++) {
    uint32_t echo;
    EXPECT_TRUE(c.s.readFrames(1, c.now, &echo).empty());
    base::Duration pause = c.s.member(1).speedZero->invalidBoostTime - c.now;
    pauses.push_back(pause);
    c.now += pause - 1ms;
    EXPECT_TRUE(c.s.readFrames(1, c.now, &echo).empty()) << "pausing";
    c.now += 1ms;
  }
  EXPECT_EQ(pauses, (std::vector<base::Duration>{4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s}));
}

TEST(Schedule, IdleWriterHasTheLaggingMembersFramesResentByTheFastOnes) {
  // Frame 1 goes to member 1, the rest as the generator draws.
  Core c(2, {2047});
  c.s.connectionState(1, true, c.now);
  ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {3000, 1000}), c.now));
  c.Queue(10, 100);
  std::set<uint32_t> ones;
  for (int64_t s = 1; s <= 10; s++) {
    if (c.s.frameAt(s).expectConnId == 1) ones.insert(static_cast<uint32_t>(s));
  }
  ASSERT_TRUE(ones.count(1));
  (void)c.Drain(0);
  (void)c.Drain(1);
  // Member 0 delivered all of its frames, member 1 none: a lag of 10, far
  // below the resend count of 64, so nothing happens while the writer may
  // still produce.
  ASSERT_TRUE(c.s.processAck(Ack(2, 0, {10, 0}, {3000, 1000}), c.now));
  EXPECT_TRUE(c.Drain(0).empty());
  c.now += 2s + 1ms;
  ASSERT_TRUE(c.s.processAck(Ack(3, 0, {10, 0}, {3000, 1000}), c.now));
  EXPECT_TRUE(c.s.ackInfo().writerFinished);
  auto resent = c.Drain(0);
  EXPECT_EQ(std::set<uint32_t>(resent.begin(), resent.end()), ones);
  ASSERT_EQ(c.hooks.armed.size(), 1u);
  EXPECT_EQ(c.hooks.armed[0], 1500ms);
}

// A fast member that stops delivering without closing: the fast-resend
// timer finds the oldest frame still where it was and hands what that
// member carried to the fast member left.
TEST(Schedule, FastResendTimerMovesAStalledFastMembersFramesToAnother) {
  Core c(3, {2047});
  c.s.connectionState(1, true, c.now);
  c.s.connectionState(2, true, c.now);
  ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0, 0}, {1000, 1000, 300}), c.now));
  c.Queue(100, 100);
  ASSERT_EQ(c.s.frameAt(1).expectConnId, 2);
  for (int m = 0; m < 3; m++) (void)c.Drain(m);
  // Members 0 and 1 delivered everything they carried; member 2 nothing.
  // Its lag (100) passes the resend count: a quarter of it is planned for
  // the fast members and the timer armed.
  ASSERT_TRUE(c.s.processAck(Ack(2, 0, {100, 100, 0}, {1000, 1000, 300}), c.now));
  ASSERT_EQ(c.s.ackInfo().fasters, (std::vector<int>{0, 1}));
  ASSERT_EQ(c.hooks.armed.size(), 1u);
  EXPECT_EQ(c.s.fastSentFrom(), 1);
  const int stalled = c.s.frameAt(1).retryConnId;
  ASSERT_TRUE(stalled == 0 || stalled == 1);
  const int other = 1 - stalled;
  auto taken = c.Drain(stalled);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(), 1u);
  (void)c.Drain(other);
  // 1.5 s later frame 1 is still the oldest: the stalled member's frames
  // go to the other.
  c.now += 1500ms;
  c.s.fastResendTimer(c.now);
  EXPECT_EQ(c.s.ackInfo().fasters, (std::vector<int>{other}));
  auto again = c.Drain(other);
  std::set<uint32_t> resent(again.begin(), again.end());
  for (uint32_t s : taken) EXPECT_TRUE(resent.count(s)) << s;
}

// A member whose writer is stuck (it took a few frames, then nothing) and
// that delivers nothing: batch after batch of its frames goes to the fast
// member, and no batch counts frames that were queued only after it.
TEST(Schedule, EveryFrameOfAStuckMemberIsResentBatchAfterBatch) {
  Core c(2);
  c.s.connectionState(1, true, c.now);
  ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {3000, 1000}), c.now));
  c.Queue(64, 100);
  (void)c.Drain(1);  // then stuck
  std::set<uint32_t> resent;
  uint32_t n = 2;
  for (int round = 0; round < 40; round++) {
    for (uint32_t s : c.Drain(0)) {
      if (c.s.frameAt(s).expectConnId == 1) resent.insert(s);
    }
    const uint32_t delivered = static_cast<uint32_t>(c.s.seq() - 1);
    ASSERT_TRUE(c.s.processAck(Ack(n++, 0, {delivered, 0}, {3000, 1000}), c.now));
    for (uint32_t s : c.Drain(0)) {
      if (c.s.frameAt(s).expectConnId == 1) resent.insert(s);
    }
    c.Queue(64, 100);
  }
  const int64_t planned = c.s.member(1).slowState.retryTo;
  ASSERT_GT(planned, 1000);
  EXPECT_LE(planned, c.s.seq());
  size_t missing = 0;
  for (int64_t s = 1; s < planned; s++) missing += c.s.frameAt(s).expectConnId == 1 && !resent.count(s);
  EXPECT_EQ(missing, 0u) << "frames of member 1 below its planned end never went again";
}

// A member lost while frames chosen for it still waited for its writer:
// those frames go to the fast member too.
TEST(Schedule, FramesChosenForALostMemberThatItNeverTookAreResent) {
  Core c(2);
  c.s.connectionState(1, true, c.now);
  ASSERT_TRUE(c.s.processAck(Ack(1, 0, {0, 0}, {3000, 1000}), c.now));
  c.Queue(40, 100);
  std::set<uint32_t> ones;
  for (int64_t s = 1; s <= 40; s++) {
    if (c.s.frameAt(s).expectConnId == 1) ones.insert(static_cast<uint32_t>(s));
  }
  ASSERT_FALSE(ones.empty());
  (void)c.Drain(0);
  c.s.connectionState(1, false, c.now);
  ASSERT_TRUE(c.s.processAck(Ack(2, 0, {40, 0}, {3000, 0}), c.now));
  auto resent = c.Drain(0);
  EXPECT_EQ(std::set<uint32_t>(resent.begin(), resent.end()), ones);
}

TEST(Schedule, WindowStallsAt524288AndFollowsTheMeasuredSpeedUpToTheBucket) {
  Core c(1, {}, 2 << 20);
  c.Queue(64);
  EXPECT_EQ(c.s.writeBucket(), 0);
  EXPECT_FALSE(c.s.fits(1));
  (void)c.Drain(0);
  struct Step {
    uint32_t ackSeq, speed;
    int64_t capacity, room;
  };
  const Step steps[] = {
      // 10 frames released, speed below 524,288: the window stays.
      {10, 100000, 524288, 10 * 8192},
      // Speed 1,000,000: the capacity grows to it.
      {20, 1000000, 1000000, 20 * 8192 + 1000000 - 524288},
      // Beyond the bucket: capped at 2 MiB.
      {30, 9000000, 2 << 20, 30 * 8192 + (2 << 20) - 524288},
      // Down again: the room shrinks with the capacity.
      {40, 100000, 524288, 40 * 8192},
  };
  uint32_t n = 1;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.speed);
    ASSERT_TRUE(c.s.processAck(Ack(n++, st.ackSeq, {st.ackSeq}, {st.speed}), c.now));
    EXPECT_EQ(c.s.initBucket(), st.capacity);
    EXPECT_EQ(c.s.writeBucket(), st.room);
  }
}

TEST(Schedule, TheCloseNoticeBytesAsDataGoAsTwoFrames) {
  Core c(1);
  PooledBuffer b = PooledBuffer::Take(PoolSide::kSender);
  std::memcpy(b.data(), kCloseNoticeBytes.data(), kCloseNoticeBytes.size());
  c.s.queuePayload(std::move(b), 8, c.now);
  EXPECT_EQ(c.s.seq(), 3);
  EXPECT_EQ(c.s.writeBucket(), kInitialBucket - 8);
  uint32_t echo;
  std::string joined;
  std::vector<uint32_t> sizes;
  for (auto& f : c.s.readFrames(0, c.now, &echo)) {
    sizes.push_back(f.data->len);
    joined += f.data->view();
  }
  if (sizes.size() == 1) {
    for (auto& f : c.s.readFrames(0, c.now, &echo)) {
      sizes.push_back(f.data->len);
      joined += f.data->view();
    }
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{7, 1}));
  EXPECT_EQ(joined, std::string(reinterpret_cast<const char*>(kCloseNoticeBytes.data()), 8));
}

TEST(Schedule, AcknowledgementsThatDoNotFitAreIgnoredWhole) {
  Core c(2);
  c.Queue(3, 100);
  const GroupConnAckMessage ignored[] = {
      Ack(9, 4, {0, 0}, {1, 1}),     // ackSeq = the next free sequence
      Ack(9, 1, {0, 0, 0}, {1, 1}),  // three entries for two members
      Ack(9, 1, {0, 0}, {1}),
  };
  for (const auto& m : ignored) {
    EXPECT_FALSE(c.s.processAck(m, c.now));
    EXPECT_EQ(c.s.lastRecvSeq(), 0);
    EXPECT_EQ(c.s.lastReceiverSentSeq(), 0u);
  }
  EXPECT_TRUE(c.s.processAck(Ack(9, 3, {0, 0}, {1, 1}), c.now));
  EXPECT_EQ(c.s.lastRecvSeq(), 3);
  EXPECT_EQ(c.s.frameSize(), 0u);
  EXPECT_EQ(c.s.lastReceiverSentSeq(), 9u);
}

// Whatever an acknowledgement says, the state stays usable: sequences past
// the frames, speeds at the top of their range on all 16 members, lists
// that change their mind.
TEST(Schedule, HostileAcknowledgementsNeverStopTheProcess) {
  Core c(16);
  for (int i = 1; i < 16; i++) c.s.connectionState(i, true, c.now);
  c.Queue(200, 100);
  std::vector<uint32_t> top(16, UINT32_MAX), zero(16, 0), mixed(16, 0);
  for (int i = 0; i < 16; i++) mixed[static_cast<size_t>(i)] = i % 2 ? UINT32_MAX : 1;
  const GroupConnAckMessage acks[] = {
      Ack(1, 0, top, top),      Ack(UINT32_MAX, 0, mixed, mixed), Ack(3, 5, zero, top),
      Ack(4, 5, top, zero),     Ack(5, 100, mixed, top),          Ack(6, 200, zero, zero),
      Ack(7, 199, top, mixed),
  };
  for (const auto& m : acks) {
    (void)c.s.processAck(m, c.now);
    for (int i = 0; i < 16; i++) (void)c.Drain(i);
    c.now += 3s;
    c.s.fastResendTimer(c.now);
    c.Queue(5, 100);
  }
  EXPECT_GT(c.s.lastRecvSeq(), 0);
}

}  // namespace
}  // namespace quillora::groupconn
