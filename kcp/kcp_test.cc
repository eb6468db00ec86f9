/*
 * Drives the KCP engine on a hand-moved clock with no socket: its output callback fills strings
 * that are decoded back into headers, and hand-encoded segments go in through Input. Queued data
 * leaves at a flush, which a test calls directly, reaches through Update, or gets from Input when
 * an acknowledgement slides the window. Single-engine tests then check headers and control-block
 * fields, while the transfer tests join two engines by in-memory queues and compare the bytes that
 * come out. The counters behind DefaultSnmp outlive a test, so tests compare them with a value
 * read beforehand.
 */
#include "kcp/kcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "kcp/snmp.h"

namespace quillora::kcp {
namespace {

using namespace std::chrono_literals;

// One decoded segment header. The payload is not kept; a test that needs it cuts it from the
// datagram at kOverhead.
struct Header {
  uint32_t conv;
  uint8_t cmd, frg;
  uint16_t wnd;
  uint32_t ts, sn, una, len;
};

// Copies with memcpy because off need not be aligned for a uint32_t. There is no bounds check:
// Segments calls it only when a whole header remains.
uint32_t Le32(const std::string& d, size_t off) {
  uint32_t v;
  std::memcpy(&v, d.data() + off, 4);
  return v;
}

// Splits a datagram into its segment headers by stepping over header plus payload: a 5-byte push
// moves off from 0 to 29, an acknowledgement by 24. A tail shorter than a header ends the walk
// without an error.
std::vector<Header> Segments(const std::string& dgram) {
  std::vector<Header> out;
  size_t off = 0;
  while (off + kOverhead <= dgram.size()) {
    Header h;
    h.conv = Le32(dgram, off);
    h.cmd = static_cast<uint8_t>(dgram[off + 4]);
    h.frg = static_cast<uint8_t>(dgram[off + 5]);
    // The bytes go through uint8_t first, since a signed char of 0x80 or more would sign-extend
    // and set the upper bits. A window of 256 arrives as bytes 0 and 1, giving 0 | 1 << 8.
    h.wnd = static_cast<uint16_t>(static_cast<uint8_t>(dgram[off + 6]) | static_cast<uint8_t>(dgram[off + 7]) << 8);
    h.ts = Le32(dgram, off + 8);
    h.sn = Le32(dgram, off + 12);
    h.una = Le32(dgram, off + 16);
    h.len = Le32(dgram, off + 20);
    out.push_back(h);
    off += kOverhead + h.len;
  }
  return out;
}

// Builds a datagram of one segment; results can be concatenated to make a longer one. Mind the
// argument order, with wnd before ts. The default frg of 0 marks the last or only fragment of a
// message.
std::string Encode(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t una, uint16_t wnd, uint32_t ts,
                   std::string_view payload = {}, uint8_t frg = 0) {
  std::string d(kOverhead, '\0');
  Segment s;
  s.conv = conv;
  s.cmd = cmd;
  s.frg = frg;
  s.wnd = wnd;
  s.ts = ts;
  s.sn = sn;
  s.una = una;
  // Segment::Encode writes just the header, so data stays null and the payload is appended behind
  // it; len must still announce its size.
  s.len = static_cast<uint32_t>(payload.size());
  s.Encode(d.data());
  d.append(payload);
  return d;
}

// One engine whose datagrams are captured.
struct Captured {
  // The callback holds this, so the object must stay where it was built. KCP's deleted copy
  // operations keep it from being copied or moved.
  explicit Captured(base::ManualClock& clock, uint32_t conv = 7)
      : kcp(conv, [this](const char* b, size_t n) { out.emplace_back(b, n); }, clock) {
    kcp.nocwnd = 1;  // as the system runs it; congestion control has its own test
  }
  // Headers in the order written since out was last cleared, across datagram borders, because one
  // datagram may pack several segments.
  std::vector<Header> AllSegments() const {
    std::vector<Header> all;
    for (auto& d : out) {
      auto s = Segments(d);
      all.insert(all.end(), s.begin(), s.end());
    }
    return all;
  }
  // Data segments only, with retransmissions included; the same sn can therefore appear more than
  // once.
  std::vector<Header> Pushes() const {
    std::vector<Header> p;
    for (auto& h : AllSegments())
      if (h.cmd == kCmdPush) p.push_back(h);
    return p;
  }
  KCP kcp;
  std::vector<std::string> out;
};

class EngineTest : public ::testing::Test {
 protected:
  // A start with a round clock value, well away from the wrap.
  base::ManualClock clock{ClockReference() + 1000s};
  // Uses the engine's own conversion, so a ts on the wire can be compared with it exactly.
  uint32_t Now() { return CurrentMs(clock); }
};

TEST_F(EngineTest, FirstPushHeaderOnTheWire) {
  Captured c(clock, 0x01020304);
  ASSERT_EQ(c.kcp.Send(std::string_view("hello")), 0);
  c.kcp.flush(false);
  ASSERT_EQ(c.out.size(), 1u);
  const std::string& d = c.out[0];
  ASSERT_EQ(d.size(), kOverhead + 5);
  // The least significant byte comes first. The explicit length of 4 fixes how many bytes are
  // compared.
  EXPECT_EQ(d.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
  auto h = Segments(d)[0];
  EXPECT_EQ(h.cmd, kCmdPush);
  EXPECT_EQ(h.frg, 0);
  // Nothing has been received, so the whole default receive window of 256 segments is advertised.
  EXPECT_EQ(h.wnd, 256);
  EXPECT_EQ(h.ts, Now());
  EXPECT_EQ(h.sn, 0u);
  EXPECT_EQ(h.una, 0u);
  EXPECT_EQ(h.len, 5u);
  EXPECT_EQ(d.substr(kOverhead), "hello");
}

// frg counts the fragments still to follow, so 255 fragments run from 254 down to 0 and fit its
// single byte.
TEST_F(EngineTest, SendFragmentLimits) {
  Captured c(clock);
  EXPECT_EQ(c.kcp.Send(std::string_view()), -1);
  std::string big(256 * c.kcp.mss, 'x');
  EXPECT_EQ(c.kcp.Send(big), -2);
  // A refused Send must leave nothing behind, or the peer would get part of a message.
  EXPECT_EQ(c.kcp.WaitSnd(), 0);
  big.resize(255 * c.kcp.mss);
  EXPECT_EQ(c.kcp.Send(big), 0);
  ASSERT_EQ(c.kcp.snd_queue.size(), 255u);
  EXPECT_EQ(c.kcp.snd_queue.front().frg, 254);
  EXPECT_EQ(c.kcp.snd_queue.back().frg, 0);
  // Exactly mss bytes is one segment, one more byte two.
  Captured d(clock);
  EXPECT_EQ(d.kcp.Send(std::string(d.kcp.mss, 'y')), 0);
  EXPECT_EQ(d.kcp.Send(std::string(d.kcp.mss + 1, 'y')), 0);
  EXPECT_EQ(d.kcp.snd_queue.size(), 3u);
}

TEST_F(EngineTest, StreamModeCoalescesSmallSends) {
  Captured c(clock);
  c.kcp.stream = 1;
  c.kcp.Send(std::string_view("abc"));
  c.kcp.Send(std::string_view("def"));
  ASSERT_EQ(c.kcp.snd_queue.size(), 1u);
  c.kcp.flush(false);
  auto p = c.Pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].len, 6u);
  EXPECT_EQ(c.out[0].substr(kOverhead), "abcdef");
  // A send that overflows the last segment fills it, then starts new ones.
  Captured d(clock);
  d.kcp.stream = 1;
  d.kcp.Send(std::string(10, 'a'));
  // The first segment already holds 10 bytes, so it takes mss - 10 of these and the remaining 10
  // open a second one. In stream mode frg stays 0, as there are no message bounds to mark.
  d.kcp.Send(std::string(d.kcp.mss, 'b'));
  ASSERT_EQ(d.kcp.snd_queue.size(), 2u);
  EXPECT_EQ(d.kcp.snd_queue[0].len, d.kcp.mss);
  EXPECT_EQ(d.kcp.snd_queue[1].len, 10u);
  EXPECT_EQ(d.kcp.snd_queue[1].frg, 0);
}

TEST_F(EngineTest, RecvResults) {
  Captured r(clock);
  char buf[4000];
  EXPECT_EQ(r.kcp.Recv(buf), -1);
  EXPECT_EQ(r.kcp.PeekSize(), -1);
  // A three-fragment message whose fragments arrive last-first.
  std::string a(1000, 'a'), b(1000, 'b'), c(500, 'c');
  // The final fragment has frg 0 and sn 2. With rcv_nxt still 0 it has to wait for sn 0 and 1, so
  // PeekSize reports no message yet.
  ASSERT_EQ(r.kcp.Input(Encode(7, kCmdPush, 2, 0, 256, 0, c, 0), true, false), 0);
  ASSERT_EQ(r.kcp.Input(Encode(7, kCmdPush, 1, 0, 256, 0, b, 1), true, false), 0);
  EXPECT_EQ(r.kcp.PeekSize(), -1);
  EXPECT_EQ(r.kcp.Recv(buf), -1);
  ASSERT_EQ(r.kcp.Input(Encode(7, kCmdPush, 0, 0, 256, 0, a, 2), true, false), 0);
  EXPECT_EQ(r.kcp.PeekSize(), 2500);
  // One byte short of the 2500: the call fails without consuming anything, so the caller can retry
  // with a larger buffer.
  EXPECT_EQ(r.kcp.Recv(std::span<char>(buf, 2499)), -2);
  EXPECT_EQ(r.kcp.PeekSize(), 2500);  // untouched
  ASSERT_EQ(r.kcp.Recv(buf), 2500);
  EXPECT_EQ(std::string(buf, 2500), a + b + c);
  EXPECT_EQ(r.kcp.Recv(buf), -1);
  EXPECT_EQ(r.kcp.rcv_nxt, 3u);
}

TEST_F(EngineTest, FullReceiveQueueReopensWithWindowTell) {
  Captured r(clock);
  // 256 one-byte messages fill the default receive window of 256 exactly, leaving nothing to
  // advertise.
  for (uint32_t sn = 0; sn < 256; sn++) r.kcp.Input(Encode(7, kCmdPush, sn, 0, 256, 0, "x"), true, false);
  r.kcp.flush(false);
  auto acks = r.AllSegments();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().wnd, 0);  // window closed
  r.out.clear();
  char buf[10];
  // Taking one message from a full queue makes the engine owe the peer a window tell. Without it a
  // sender that saw 0 would learn of the space only through its own probes.
  ASSERT_EQ(r.kcp.Recv(buf), 1);
  r.kcp.flush(false);
  auto segs = r.AllSegments();
  // The earlier flush emptied the acknowledgement list, so the tell stands alone; its window is
  // 256 - 255 = 1.
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWins);
  EXPECT_EQ(segs[0].wnd, 1);
}

// With rcv_nxt 0 and rcv_wnd 256 the accepted range is 0 to 255. A segment beyond it goes
// unacknowledged, so the sender has to repeat it, and it is counted under RepeatSegs as well.
TEST_F(EngineTest, PushWindowEdgesAndRepeats) {
  Captured r(clock);
  auto& snmp = DefaultSnmp();
  // At rcv_nxt + rcv_wnd: neither acknowledged nor stored.
  uint64_t repeats = snmp.RepeatSegs.load();
  r.kcp.Input(Encode(7, kCmdPush, 256, 0, 256, 5, "z"), true, false);
  EXPECT_TRUE(r.kcp.acklist.empty());
  EXPECT_TRUE(r.kcp.rcv_buf.empty());
  EXPECT_EQ(snmp.RepeatSegs.load(), repeats + 1);
  // Just inside: acknowledged and stored out of order.
  r.kcp.Input(Encode(7, kCmdPush, 255, 0, 256, 5, "z"), true, false);
  EXPECT_EQ(r.kcp.acklist.size(), 1u);
  EXPECT_EQ(r.kcp.rcv_buf.size(), 1u);
  // In order, then again: the repeat is acknowledged again and counted.
  r.kcp.Input(Encode(7, kCmdPush, 0, 0, 256, 6, "a"), true, false);
  repeats = snmp.RepeatSegs.load();
  // The repeat carries ts 7 in place of 6. Acknowledging it again matters because the first
  // acknowledgement may have been lost.
  r.kcp.Input(Encode(7, kCmdPush, 0, 0, 256, 7, "a"), true, false);
  EXPECT_EQ(snmp.RepeatSegs.load(), repeats + 1);
  EXPECT_EQ(r.kcp.rcv_queue.size(), 1u);
  ASSERT_EQ(r.kcp.acklist.size(), 3u);
  EXPECT_EQ(r.kcp.acklist.back().sn, 0u);
  EXPECT_EQ(r.kcp.acklist.back().ts, 7u);
  // Flush drops the acknowledgement below rcv_nxt unless it is the last.
  r.kcp.flush(true);
  auto segs = r.AllSegments();
  // The list held sn 255, 0 and 0 while rcv_nxt is 1: 255 is kept, the first 0 is dropped, and the
  // last 0 goes out because it ends the list.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].sn, 255u);
  EXPECT_EQ(segs[1].sn, 0u);
  EXPECT_EQ(segs[1].una, 1u);
}

// Covers the refusal codes at their edges: 23 bytes is one short of a header, the cut push
// announces 3 payload bytes but has 2, and commands 80 and 85 lie just outside 81 to 84.
TEST_F(EngineTest, InputRefusals) {
  Captured r(clock);
  std::string ok = Encode(7, kCmdPush, 0, 0, 256, 0, "abc");
  EXPECT_EQ(r.kcp.Input(std::string_view(ok).substr(0, 23), true, false), -1);
  EXPECT_EQ(r.kcp.Input(Encode(8, kCmdPush, 0, 0, 256, 0, "abc"), true, false), -1);
  EXPECT_EQ(r.kcp.Input(std::string_view(ok).substr(0, ok.size() - 1), true, false), -2);
  EXPECT_EQ(r.kcp.Input(Encode(7, 80, 0, 0, 256, 0), true, false), -3);
  EXPECT_EQ(r.kcp.Input(Encode(7, 85, 0, 0, 256, 0), true, false), -3);
  // Earlier segments of a datagram stay processed.
  std::string two = Encode(7, kCmdPush, 0, 0, 256, 0, "abc") + Encode(7, 99, 1, 0, 256, 0);
  EXPECT_EQ(r.kcp.Input(two, true, false), -3);
  EXPECT_EQ(r.kcp.PeekSize(), 3);
}

// Sends n segments from s and returns their headers.
std::vector<Header> SendSegments(Captured& s, int n) {
  for (int i = 0; i < n; i++) s.kcp.Send(std::string(10, static_cast<char>('a' + i)));
  s.out.clear();
  s.kcp.flush(false);
  return s.Pushes();
}

TEST_F(EngineTest, AckOutsideRangeStillUpdatesWindowAndRtt) {
  Captured s(clock);
  SendSegments(s, 2);
  clock.Advance(30ms);
  // Only sn 0 and 1 are in flight, so 5 acknowledges nothing and must not count as a skip. The
  // header's window and the echoed ts, 30 ms old, are still used.
  s.kcp.Input(Encode(7, kCmdAck, 5, 0, 17, Now() - 30), true, false);
  EXPECT_EQ(s.kcp.rmt_wnd, 17u);
  EXPECT_EQ(s.kcp.rx_srtt, 30);
  for (auto& seg : s.kcp.snd_buf) {
    EXPECT_EQ(seg.acked, 0u);
    EXPECT_EQ(seg.fastack, 0u);
  }
}

TEST_F(EngineTest, RttEstimateAndInitialBurstTimeout) {
  Captured s(clock);
  EXPECT_EQ(s.kcp.rx_rto, 200u);
  EXPECT_EQ(s.kcp.initial_tx_rto, 200u);  // before any sample
  SendSegments(s, 1);
  uint32_t ts = Now();
  clock.Advance(80ms);
  // una 1 says that everything below 1 has arrived, and sn 0 with its ts supplies the round-trip
  // sample of 80 ms. The first sample sets rx_rttvar to half of it, 40, and four times that is the
  // 160 below.
  s.kcp.Input(Encode(7, kCmdAck, 0, 1, 256, ts), true, false);
  EXPECT_EQ(s.kcp.rx_srtt, 80);
  EXPECT_EQ(s.kcp.rx_rttvar, 40);
  // rto = 80 + max(100, 160) = 240; burst = 240 + 30.
  EXPECT_EQ(s.kcp.rx_rto, 240u);
  EXPECT_EQ(s.kcp.initial_tx_rto, 270u);
  EXPECT_TRUE(s.kcp.snd_buf.empty());
  EXPECT_EQ(s.kcp.snd_una, 1u);
}

TEST_F(EngineTest, TimeoutRetransmissionBacksOff) {
  Captured s(clock);
  auto& snmp = DefaultSnmp();
  uint64_t lost = snmp.LostSegs.load();
  SendSegments(s, 1);
  s.out.clear();
  // The first timeout is 200 ms, so at 199 nothing may leave and one millisecond later the segment
  // is due.
  clock.Advance(199ms);
  s.kcp.flush(false);
  EXPECT_TRUE(s.out.empty());
  clock.Advance(1ms);
  EXPECT_LE(s.kcp.flush(false), 100u);
  ASSERT_EQ(s.Pushes().size(), 1u);
  EXPECT_EQ(s.Pushes()[0].ts, Now());
  EXPECT_EQ(snmp.LostSegs.load(), lost + 1);
  // rto grows by rx_rto: next resend after 400 ms.
  s.out.clear();
  clock.Advance(399ms);
  s.kcp.flush(false);
  EXPECT_TRUE(s.out.empty());
  clock.Advance(1ms);
  s.kcp.flush(false);
  EXPECT_EQ(s.Pushes().size(), 1u);
  // One first transmission plus two timeouts.
  EXPECT_EQ(s.kcp.snd_buf.front().xmit, 3u);
  // In no-delay mode it grows by half.
  Captured n(clock);
  // A negative argument leaves its setting alone, so only nodelay changes. The timeout then goes
  // from 200 to 200 + 100 = 300.
  n.kcp.NoDelay(1, -1, -1, -1);
  SendSegments(n, 1);
  clock.Advance(200ms);
  n.kcp.flush(false);
  EXPECT_EQ(n.kcp.snd_buf.front().rto, 300u);
}

TEST_F(EngineTest, BurstsUseTheBackedOffTimeout) {
  for (int n : {64, 65}) {
    SCOPED_TRACE(n);
    Captured s(clock);
    s.kcp.WndSize(128, 0);
    // Before any sample both timeouts are 200, so this one is set apart by hand to show which was
    // chosen. The send window is raised too, since the default of 32 would hold back part of the
    // burst.
    s.kcp.initial_tx_rto = 300;
    SendSegments(s, n);
    uint32_t want = n > 64 ? 300 : 200;  // more than InitialTXRTOBackoffThresh in flight
    EXPECT_EQ(s.kcp.snd_buf.front().resendts - s.kcp.snd_buf.front().ts, want);
  }
}

TEST_F(EngineTest, EarlyRetransmitAfterOneSkip) {
  Captured s(clock);
  s.kcp.nocwnd = 1;
  auto sent = SendSegments(s, 2);
  ASSERT_EQ(sent.size(), 2u);
  auto& snmp = DefaultSnmp();
  uint64_t early = snmp.EarlyRetransSegs.load();
  // The peer acknowledges sn 1 only.
  s.kcp.Input(Encode(7, kCmdAck, 1, 0, 256, sent[1].ts), true, false);
  EXPECT_EQ(s.kcp.snd_buf.front().fastack, 1u);
  s.out.clear();
  s.kcp.flush(false);
  auto p = s.Pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].sn, 0u);
  EXPECT_EQ(snmp.EarlyRetransSegs.load(), early + 1);
}

TEST_F(EngineTest, NoEarlyRetransmitWhileNewSegmentsMove) {
  Captured s(clock);
  s.kcp.nocwnd = 1;
  auto sent = SendSegments(s, 2);
  s.kcp.Input(Encode(7, kCmdAck, 1, 0, 256, sent[1].ts), true, false);
  // With fresh data queued, the flush sends sn 2 and holds sn 0 back, although it has one skip as
  // in the test before.
  s.kcp.Send(std::string_view("new"));
  s.out.clear();
  s.kcp.flush(false);
  auto p = s.Pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].sn, 2u);
}

TEST_F(EngineTest, FastRetransmitAfterThreeSkips) {
  Captured s(clock);
  s.kcp.NoDelay(0, 40, 3, 1);
  auto sent = SendSegments(s, 4);
  auto& snmp = DefaultSnmp();
  uint64_t fast = snmp.FastRetransSegs.load();
  // Each acknowledgement passes over sn 0 once, bringing fastack to the threshold of 3 set above.
  // The resend sets it back to 0, so further skips are counted afresh.
  for (uint32_t sn = 1; sn <= 3; sn++) s.kcp.Input(Encode(7, kCmdAck, sn, 0, 256, sent[sn].ts), true, false);
  EXPECT_EQ(s.kcp.snd_buf.front().fastack, 3u);
  s.kcp.Send(std::string_view("new"));  // new data does not hold a fast resend back
  s.out.clear();
  s.kcp.flush(false);
  auto p = s.Pushes();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].sn, 0u);
  EXPECT_EQ(p[1].sn, 4u);
  EXPECT_EQ(snmp.FastRetransSegs.load(), fast + 1);
  EXPECT_EQ(s.kcp.snd_buf.front().fastack, 0u);
}

TEST_F(EngineTest, AckOfSegmentSentLaterDoesNotSkip) {
  Captured s(clock);
  auto first = SendSegments(s, 1);
  // 250 ms exceeds the 200 ms timeout, so the flush below repeats sn 0 and sends sn 1 for the
  // first time, both with the new ts.
  clock.Advance(250ms);  // sn 0 is retransmitted with a newer ts
  s.kcp.Send(std::string_view("b"));
  s.kcp.flush(false);
  ASSERT_EQ(s.kcp.snd_buf.size(), 2u);
  uint32_t old_ts = first[0].ts;
  // An ACK for sn 1 carrying a ts older than sn 0's retransmission.
  s.kcp.Input(Encode(7, kCmdAck, 1, 0, 256, old_ts), true, false);
  // A skip counts only if the acknowledged ts is not older than the segment's latest transmission.
  // An older one says nothing about whether that transmission was lost.
  EXPECT_EQ(s.kcp.snd_buf.front().fastack, 0u);
}

TEST_F(EngineTest, WindowProbeIntervals) {
  Captured s(clock);
  s.kcp.Input(Encode(7, kCmdWins, 0, 0, 0, 0), true, false);
  ASSERT_EQ(s.kcp.rmt_wnd, 0u);
  std::vector<uint32_t> asks;
  uint32_t start = Now();
  // The wait grows by half each time: 7000, 10500, 15750, 23625 and so on. 400 s is long enough
  // for the eighth ask, near 345 s, after which the next step would pass 120000 and is capped
  // there.
  for (int ms = 0; ms <= 400000; ms += 50) {
    s.out.clear();
    s.kcp.flush(false);
    for (auto& h : s.AllSegments())
      if (h.cmd == kCmdWask) asks.push_back(Now() - start);
    clock.Advance(50ms);
  }
  ASSERT_GE(asks.size(), 8u);
  EXPECT_EQ(asks[0], 7000u);
  std::vector<uint32_t> gaps;
  for (size_t i = 1; i < asks.size(); i++) gaps.push_back(asks[i] - asks[i - 1]);
  EXPECT_EQ(gaps[0], 10500u);
  EXPECT_EQ(gaps[1], 15750u);
  EXPECT_EQ(gaps[2], 23650u);  // 23625 rounded up to the 50 ms tick
  // The cap plus one tick, because a probe falling due between two flushes waits for the later
  // one.
  for (uint32_t g : gaps) EXPECT_LE(g, 120050u);
  EXPECT_EQ(s.kcp.probe_wait, 120000u);
  // An open window stops probing.
  s.kcp.Input(Encode(7, kCmdWins, 0, 0, 5, 0), true, false);
  s.kcp.flush(false);
  EXPECT_EQ(s.kcp.probe_wait, 0u);
  EXPECT_EQ(s.kcp.ts_probe, 0u);
}

TEST_F(EngineTest, WindowAskGetsTell) {
  Captured r(clock);
  r.kcp.Input(Encode(7, kCmdWask, 0, 0, 256, 0), true, false);
  r.kcp.flush(false);
  auto segs = r.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWins);
  EXPECT_EQ(segs[0].wnd, 256);
}

TEST_F(EngineTest, SettingsArguments) {
  Captured c(clock);
  // Negative arguments change nothing, while an interval of 3 is raised to 10 and one of 9000
  // below is cut to 5000.
  c.kcp.NoDelay(-1, 3, -1, -1);
  EXPECT_EQ(c.kcp.interval, 10u);
  EXPECT_EQ(c.kcp.nodelay, 0u);
  EXPECT_EQ(c.kcp.rx_minrto, 100u);
  EXPECT_EQ(c.kcp.fastresend, 0);
  c.kcp.NoDelay(1, 9000, 2, 1);
  EXPECT_EQ(c.kcp.interval, 5000u);
  EXPECT_EQ(c.kcp.rx_minrto, 30u);
  EXPECT_EQ(c.kcp.fastresend, 2);
  EXPECT_EQ(c.kcp.nocwnd, 1);
  // A send window of 0 keeps the default of 32, and asking for a receive window of 100 leaves it
  // at 256.
  c.kcp.WndSize(0, 100);
  EXPECT_EQ(c.kcp.snd_wnd, 32u);
  EXPECT_EQ(c.kcp.rcv_wnd, 256u);
  c.kcp.WndSize(256, 512);
  EXPECT_EQ(c.kcp.snd_wnd, 256u);
  EXPECT_EQ(c.kcp.rcv_wnd, 512u);
  EXPECT_EQ(c.kcp.SetMtu(49), -1);
  EXPECT_EQ(c.kcp.SetMtu(1300), 0);
  EXPECT_EQ(c.kcp.mss, 1276u);
  // Reserving 1276 bytes would use up the whole mss and leave no room for payload, so it is
  // refused; 8 bytes reduce it to 1268.
  EXPECT_FALSE(c.kcp.ReserveBytes(1276));
  EXPECT_TRUE(c.kcp.ReserveBytes(8));
  EXPECT_EQ(c.kcp.mss, 1268u);
}

// Lowering the MTU while segments wait in the send queue cuts them to the
// new size: no datagram is larger, and the peer gets the same messages.
TEST_F(EngineTest, LowerMtuWithQueuedSegments) {
  struct Case {
    const char* name;
    bool stream;
    size_t message;  // bytes per Send
    int messages;
  };
  const Case cases[] = {
      {"stream mode", true, 10000, 3},
      {"message mode", false, 3000, 4},
      {"message mode, one segment each", false, 1000, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured snd(clock), rcv(clock);
    snd.kcp.stream = rcv.kcp.stream = tc.stream ? 1 : 0;
    // One flush has to send everything: 30000 bytes at 476 each take at least 64 segments, more
    // than the default send window of 32.
    snd.kcp.WndSize(256, 256);
    std::vector<std::string> sent;
    for (int i = 0; i < tc.messages; i++) {
      std::string m(tc.message, '\0');
      // The pattern depends on position and message, so lost or swapped pieces show up in the
      // comparison.
      for (size_t k = 0; k < m.size(); k++) m[k] = static_cast<char>(k * 7 + i);
      ASSERT_EQ(snd.kcp.Send(m), 0);
      sent.push_back(m);
    }
    ASSERT_EQ(snd.kcp.SetMtu(500), 0);
    EXPECT_EQ(snd.kcp.mss, 476u);
    snd.kcp.flush(false);
    ASSERT_FALSE(snd.out.empty());
    for (const auto& d : snd.out) {
      EXPECT_LE(d.size(), 500u);
      ASSERT_EQ(rcv.kcp.Input(d, true, false), 0);
    }
    std::string all, want;
    for (auto& m : sent) want += m;
    // Larger than the 30000 bytes of the biggest case, so Recv cannot return -2 and end the loop
    // early.
    std::vector<char> buf(64 * 1024);
    for (int n; (n = rcv.kcp.Recv(buf)) > 0;) {
      if (!tc.stream) {
        EXPECT_EQ(static_cast<size_t>(n), tc.message) << "messages keep their bounds";
      }
      all.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(all, want);
  }
}

// Segments sent already are repeated as they are: a smaller MTU they do not
// fit into is refused and changes nothing.
TEST_F(EngineTest, LowerMtuBelowSegmentsInFlightIsRefused) {
  Captured c(clock);
  // At an mss of 1376 this makes segments of 1376, 1376 and 248 bytes. No acknowledgement comes,
  // so they stay in snd_buf after the flush.
  ASSERT_EQ(c.kcp.Send(std::string(3000, 'x')), 0);
  c.kcp.flush(false);
  ASSERT_EQ(c.kcp.snd_buf.size(), 3u);
  EXPECT_EQ(c.kcp.SetMtu(500), -3);
  EXPECT_EQ(c.kcp.mtu, 1400u);
  EXPECT_EQ(c.kcp.mss, 1376u);
  // Raising it is always possible.
  EXPECT_EQ(c.kcp.SetMtu(1500), 0);
  EXPECT_EQ(c.kcp.mss, 1476u);
}

TEST_F(EngineTest, AcksPackIntoFullDatagrams) {
  Captured r(clock);
  r.kcp.SetMtu(1300);
  // sn 0 never arrives, so rcv_nxt stays 0 and no acknowledgement is dropped as already covered. A
  // datagram of 1300 bytes holds 54 headers, 1296 bytes, which leaves 46 of the 100 for the
  // second.
  for (uint32_t sn = 100; sn > 0; sn--) r.kcp.Input(Encode(7, kCmdPush, sn, 0, 256, 0, "x"), true, false);
  r.kcp.flush(true);
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.out[0].size(), 54u * kOverhead);
  EXPECT_EQ(r.out[1].size(), 46u * kOverhead);
}

TEST_F(EngineTest, UpdateAndCheckFollowTheInterval) {
  Captured c(clock);
  EXPECT_EQ(c.kcp.Check(), Now());  // before the first Update
  // The first Update starts the schedule with the next flush 100 ms ahead. The calls below
  // therefore come at 60 ms, too early, and at exactly 100 ms.
  c.kcp.Update();
  EXPECT_EQ(c.kcp.Check(), Now() + 100);
  c.kcp.Send(std::string_view("x"));
  clock.Advance(60ms);
  c.kcp.Update();  // not due yet
  EXPECT_TRUE(c.out.empty());
  clock.Advance(40ms);
  c.kcp.Update();
  EXPECT_EQ(c.Pushes().size(), 1u);
  // The segment's resend time (200 ms) is later than the next flush.
  EXPECT_EQ(c.kcp.Check(), Now() + 100);
}

// Two engines joined by a path that loses and reorders datagrams, driven by
// Update on the manual clock.
struct Path {
  Path(base::ManualClock& clock, uint32_t conv, double loss, uint64_t seed)
      : a(conv, [this](const char* b, size_t n) { Carry(b, n, to_b); }, clock),
        b(conv, [this](const char* b_, size_t n) { Carry(b_, n, to_a); }, clock),
        rng(seed),
        loss(loss) {}
  // Drops a datagram with probability loss, otherwise queues it. About one in ten that find the
  // queue occupied go in just before the last entry, swapping two neighbours. The seeded generator
  // makes a run repeatable.
  void Carry(const char* buf, size_t n, std::deque<std::string>& q) {
    if (coin(rng) < loss) return;
    if (!q.empty() && coin(rng) < 0.1) {
      q.emplace(q.end() - 1, buf, n);  // reorder
    } else {
      q.emplace_back(buf, n);
    }
  }
  // Runs until both directions are empty, since Input may itself write datagrams. An engine writes
  // only to the opposite queue, so the front entry it is reading stays in place until it is
  // popped.
  void Deliver() {
    while (!to_b.empty() || !to_a.empty()) {
      if (!to_b.empty()) {
        ASSERT_EQ(b.Input(to_b.front(), true, false), 0);
        to_b.pop_front();
      }
      if (!to_a.empty()) {
        ASSERT_EQ(a.Input(to_a.front(), true, false), 0);
        to_a.pop_front();
      }
    }
  }
  KCP a, b;
  std::deque<std::string> to_b, to_a;
  std::mt19937_64 rng;
  std::uniform_real_distribution<double> coin{0, 1};
  double loss;
};

// Pushes total random bytes from a to b and checks that they arrive unchanged. A round tops up the
// sender, updates both engines, delivers, reads, and then moves the clock by 10 ms, without which
// no timeout would ever fall due.
void Transfer(base::ManualClock& clock, Path& p, size_t total) {
  std::string sent, got;
  std::mt19937 data_rng(3);
  char buf[2000];
  size_t rounds = 0;
  while (got.size() < total) {
    // Turns a stalled conversation into a failure: 200000 rounds are 2000 s of simulated time.
    ASSERT_LT(++rounds, 200000u) << "stalled at " << got.size();
    // WaitSnd counts segments sent and unsent, so the backlog is bounded near two send windows.
    // Chunks are 1 to 1500 bytes, which fits the 2000-byte receive buffer.
    while (sent.size() < total && p.a.WaitSnd() < static_cast<int>(p.a.snd_wnd) * 2) {
      std::string chunk(std::min<size_t>(total - sent.size(), 1 + data_rng() % 1500), '\0');
      for (auto& ch : chunk) ch = static_cast<char>(data_rng());
      ASSERT_EQ(p.a.Send(chunk), 0);
      sent += chunk;
    }
    p.a.Update();
    p.b.Update();
    p.Deliver();
    int n;
    while ((n = p.b.Recv(buf)) > 0) got.append(buf, static_cast<size_t>(n));
    clock.Advance(10ms);
  }
  ASSERT_EQ(got.size(), sent.size());
  // EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte or more.
  EXPECT_TRUE(got == sent) << "payload differs";
}

// Both ends get the same settings: a 10 ms interval that matches the step in Transfer, fast resend
// after 3 skips, no congestion window and stream mode. A loss of 0.0 still reorders.
TEST_F(EngineTest, LossyPathDeliversInOrder) {
  for (double loss : {0.0, 0.05, 0.3}) {
    SCOPED_TRACE(loss);
    Path p(clock, 42, loss, 11);
    for (KCP* k : {&p.a, &p.b}) {
      k->NoDelay(0, 10, 3, 1);
      k->WndSize(128, 256);
      k->stream = 1;
    }
    Transfer(clock, p, 2 << 20);
  }
}

TEST_F(EngineTest, SequenceNumbersAndClockWrap) {
  // The clock passes 2^32 ms during the transfer, and so do the sequence
  // numbers.
  base::ManualClock wrapping(ClockReference() + std::chrono::milliseconds(0xffffffffull - 3000));
  Path p(wrapping, 9, 0.1, 5);
  uint32_t start = 0xffffffffu - 100;
  // Both ends must be moved before any traffic. snd_una equals snd_nxt because nothing is in
  // flight, and the receiver must expect the same number or the first segment would fall outside
  // its window. After 101 segments the number reaches 0.
  p.a.snd_una = p.a.snd_nxt = start;
  p.b.rcv_nxt = start;
  for (KCP* k : {&p.a, &p.b}) {
    k->NoDelay(0, 10, 3, 0);  // with congestion control this time
    k->WndSize(64, 256);
  }
  Transfer(wrapping, p, 1 << 20);
  EXPECT_LT(p.b.rcv_nxt, 10000u);  // wrapped
  // The clock began just below 2^32, so a value in the lower half proves that it wrapped. A
  // smoothed round trip between 0 and 1000 ms shows that time differences survived it.
  EXPECT_LT(CurrentMs(wrapping), 0x80000000u);
  EXPECT_GT(p.a.rx_srtt, 0);
  EXPECT_LT(p.a.rx_srtt, 1000);
}

// With congestion control on, the first flush sends nothing and merely opens the window to 1, so
// the second one sends a single segment of the four.
TEST_F(EngineTest, CongestionWindowStartsAtOneAndGrows) {
  Captured s(clock);
  s.kcp.nocwnd = 0;
  for (int i = 0; i < 4; i++) s.kcp.Send(std::string_view("x"));
  s.kcp.flush(false);  // the window opens at the end of the first flush
  EXPECT_TRUE(s.Pushes().empty());
  EXPECT_EQ(s.kcp.cwnd, 1u);
  s.kcp.flush(false);
  auto p = s.Pushes();
  ASSERT_EQ(p.size(), 1u);
  s.out.clear();
  // Slow start; the sliding window flushes at once.
  s.kcp.Input(Encode(7, kCmdAck, 0, 1, 256, p[0].ts), true, false);
  EXPECT_EQ(s.kcp.cwnd, 2u);
  // No flush was called here: Input did it when una moved forward, sending the two segments that
  // the window of 2 allows.
  EXPECT_EQ(s.Pushes().size(), 2u);
  // A timeout collapses the window.
  clock.Advance(300ms);
  s.kcp.flush(false);
  EXPECT_EQ(s.kcp.cwnd, 1u);
  // Half of the window of 2 would be 1, but ssthresh stays at 2.
  EXPECT_EQ(s.kcp.ssthresh, 2u);
}

// Three segments are in flight in snd_buf and the 5000 bytes wait in snd_queue as four more, so
// both queues have something to release.
TEST_F(EngineTest, ReleaseTXEmptiesSendQueues) {
  Captured s(clock);
  SendSegments(s, 3);
  s.kcp.Send(std::string(5000, 'q'));
  s.kcp.ReleaseTX();
  EXPECT_EQ(s.kcp.WaitSnd(), 0);
}

// Names and values are matched by position alone, so Header and ToSlice must keep the same order
// and length. The copy is taken before Reset and has to keep its 5, showing that it shares no
// counters with the original.
TEST(Snmp, HeaderSliceCopyReset) {
  Snmp s;
  s.BytesSent = 5;
  s.FECRecovered = 7;
  s.FECParityShards = 9;
  auto h = Snmp::Header();
  auto v = s.ToSlice();
  ASSERT_EQ(h.size(), 24u);
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ(h[0], "BytesSent");
  EXPECT_EQ(v[0], "5");
  EXPECT_EQ(h[19], "RepeatSegs");
  EXPECT_EQ(h[20], "FECParityShards");
  EXPECT_EQ(v[20], "9");
  EXPECT_EQ(h[22], "FECRecovered");
  EXPECT_EQ(v[22], "7");
  Snmp c = s.Copy();
  s.Reset();
  EXPECT_EQ(s.BytesSent.load(), 0u);
  EXPECT_EQ(c.BytesSent.load(), 5u);
}

}  // namespace
}  // namespace quillora::kcp
