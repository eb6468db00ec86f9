/*
 * Exercises sessions first against a raw endpoint on a simulated network, then over loopback
 * sockets, and last with large transfers across a lossy path. Datagram builds segments by hand for
 * injection into the dialling endpoint, and ReadRaw shows what a session put on the wire. Progress
 * in other threads is seen through blocking reads or through counters polled by Eventually. Those
 * counters belong to the whole process, so tests compare them with a value taken beforehand.
 */
#include "kcp/sess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "kcp/listener.h"
#include "kcp/lossynet.h"
#include "kcp/pool.h"
#include "kcp/snmp.h"

namespace quillora::kcp {
namespace {

using namespace std::chrono_literals;

const std::string kDialAddr = "127.0.0.1:41001";
const std::string kServeAddr = "127.0.0.1:41002";
const std::string kOtherAddr = "127.0.0.1:41003";

std::string Datagram(uint32_t conv, uint8_t cmd, uint32_t sn, std::string_view payload, uint32_t una = 0) {
  // Encode writes the header over these kOverhead bytes, and the payload follows. Joining two
  // results gives one datagram with two segments.
  std::string d(kOverhead, '\0');
  Segment s;
  s.conv = conv;
  s.cmd = cmd;
  // The advertised window is well above zero, so an injected segment does not shut the session's
  // send window.
  s.wnd = 256;
  s.sn = sn;
  s.una = una;
  s.len = static_cast<uint32_t>(payload.size());
  s.Encode(d.data());
  return d.append(payload);
}

// The settings the peer transport applies to every session.
void ApplySystemSettings(UDPSession& s) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  // The last argument turns congestion control off. Without that, a first write could be held back
  // by the congestion window instead of going out at once.
  s.SetNoDelay(0, 40, 3, 1);
  EXPECT_TRUE(s.SetMtu(1300));
  s.SetWindowSize(256, 512);
  s.SetACKNoDelay(false);
}

// Reads raw datagrams at an endpoint, with a bound so a fault fails the test
// instead of hanging it.
base::Packet ReadRaw(LossyNet::Endpoint& e, std::string& data) {
  // Sized for the largest datagram and cut to the received length below, so callers can check
  // data.size() as the datagram's size.
  data.assign(kMaxPacketSize, '\0');
  e.SetReadDeadline(base::RealClock().Now() + 30s);
  auto r = e.ReadFrom(data);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  data.resize(r->size);
  return *r;
}

// Polls a condition that another task makes true; bounded.
template <typename F>
void Eventually(F cond) {
  // Gives up after 30000 sleeps of 1 ms, at least 30 seconds. A failing ASSERT here returns from
  // this helper only; the calling test goes on, marked as failed.
  for (int i = 0; i < 30000 && !cond(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net = LossyNet::New({});
    dial_ep = net->Listen(kDialAddr);
    raw = net->Listen(kServeAddr);
  }
  void TearDown() override {
    dial_ep->Close();
    raw->Close();
    other->Close();
  }
  std::shared_ptr<LossyNet> net;
  std::shared_ptr<LossyNet::Endpoint> dial_ep, raw;
  // Lives on a network of its own, so it exchanges nothing with the two endpoints above.
  std::shared_ptr<LossyNet::Endpoint> other = LossyNet::New({})->Listen("x");
};

TEST_F(SessionTest, FirstWriteSendsSnZeroWithTheConversation) {
  auto s = NewConn(kServeAddr, dial_ep);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Write("hello").has_value());
  std::string d;
  auto p = ReadRaw(*raw, d);
  EXPECT_EQ(p.from.address, kDialAddr);
  ASSERT_GE(d.size(), kOverhead + 5);
  uint32_t conv, sn;
  std::memcpy(&conv, d.data(), 4);
  // sn starts at byte 12, after conv (4), cmd (1), frg (1), wnd (2) and ts (4). Copying it
  // straight into an integer relies on a little-endian host, matching the wire order.
  std::memcpy(&sn, d.data() + 12, 4);
  EXPECT_EQ(conv, (*s)->GetConv());
  EXPECT_EQ(d[4], static_cast<char>(kCmdPush));
  EXPECT_EQ(sn, 0u);
  EXPECT_EQ(d.substr(kOverhead, 5), "hello");
  EXPECT_EQ((*s)->RemoteAddr().address, kServeAddr);
  EXPECT_EQ((*s)->LocalAddr().address, kDialAddr);
  (*s)->Close();
}

TEST_F(SessionTest, NewConnResolvesOrFails) {
  // The .invalid domain is reserved and does not resolve. The next address fails earlier, when
  // host and port are split.
  EXPECT_FALSE(NewConn("no-such-host.invalid:1", dial_ep).has_value());
  EXPECT_FALSE(NewConn("missing-port", dial_ep).has_value());
  auto s = NewConn("localhost:41002", dial_ep);
  ASSERT_TRUE(s.has_value());
  // Only the port is compared, because localhost may resolve to an IPv4 or an IPv6 address.
  EXPECT_EQ((*s)->RemoteAddr().address.substr((*s)->RemoteAddr().address.rfind(':')), ":41002");
  (*s)->Close();
  // Random conversation numbers.
  auto a = NewConn2({"udp", kServeAddr}, dial_ep);
  auto b = NewConn2({"udp", kServeAddr}, dial_ep);
  ASSERT_TRUE(a && b);
  // Two independent 32-bit draws collide about once in four billion runs.
  EXPECT_NE((*a)->GetConv(), (*b)->GetConv());
  (*a)->Close();
  (*b)->Close();
}

// A random source that fails makes dialling fail with its error, at once
// and without a session, instead of trying again for ever.
TEST_F(SessionTest, FailingRandomSourceFailsTheDial) {
  SetRandSourceForTest([](std::span<char>) { return base::Fail(base::ErrnoError("getrandom", ENOSYS)); });
  uint64_t before = DefaultSnmp().CurrEstab.load();
  // The numeric address resolves, so the failure comes from drawing the conversation number.
  auto s = NewConn(kServeAddr, dial_ep);
  // Restored before any ASSERT, which would leave the test early and let the failing source leak
  // into later ones.
  SetRandSourceForTest(nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("getrandom"), std::string::npos) << s.error().Text();
  EXPECT_EQ(DefaultSnmp().CurrEstab.load(), before);
  // The little-endian draw, through the seam.
  SetRandSourceForTest([](std::span<char> b) {
    const char v[4] = {0x04, 0x03, 0x02, 0x01};
    std::memcpy(b.data(), v, 4);
    return base::Ok();
  });
  auto conv = DrawConv();
  SetRandSourceForTest(nullptr);
  ASSERT_TRUE(conv.has_value());
  EXPECT_EQ(*conv, 0x01020304u);
}

TEST_F(SessionTest, SmallReadsDrainOneSegmentAtATime) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  ApplySystemSettings(*s);
  // 1276 bytes is the most one segment carries at the MTU of 1300 set above, after the 24-byte
  // header.
  std::string one(1276, '\0'), two = "second";
  for (size_t i = 0; i < one.size(); i++) one[i] = static_cast<char>(i);
  // Both segments travel in one datagram, so the second is already queued while the first is
  // drained in small pieces.
  dial_ep->Inject(Datagram(5, kCmdPush, 0, one) + Datagram(5, kCmdPush, 1, two), kServeAddr);
  std::string got;
  char buf[10];
  while (got.size() < one.size()) {
    auto n = s->Read(buf);
    ASSERT_TRUE(n.has_value());
    // This allows 127 reads of 10 bytes and a last one of 6: a read stops at the segment's end
    // although more data is waiting.
    ASSERT_EQ(*n, std::min<size_t>(10, one.size() - got.size()));
    got.append(buf, *n);
  }
  EXPECT_EQ(got, one);
  char big[2000];
  auto n = s->Read(big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(big, *n), two);
  s->Close();
}

TEST_F(SessionTest, ReadDeadlineReturnsQueuedDataFirst) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  auto& in_pkts = DefaultSnmp().InPkts;
  uint64_t before = in_pkts.load();
  dial_ep->Inject(Datagram(5, kCmdPush, 0, "queued"), kServeAddr);
  Eventually([&] { return in_pkts.load() > before; });  // it reached the engine
  s->SetReadDeadline(base::RealClock().Now() - 1s);
  char buf[100];
  // The deadline has passed, but Read asks the engine before it looks at the clock.
  auto n = s->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "queued");
  // The first Read returned without consuming the read event, so this one goes round once on the
  // stale event, finds nothing and then times out.
  auto r = s->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "timeout");
  EXPECT_TRUE(r.error().Timeout());
  s->Close();
}

TEST_F(SessionTest, DeadlineAndCloseWakeBlockedCalls) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  base::Result<size_t> r1 = 0, r2 = 0;
  std::thread t1([&] {
    char buf[10];
    r1 = s->Read(buf);
  });
  // The thread may reach Read before or after this call. A wait already begun is woken by the
  // change of deadline, and a later one finds it expired, so both orders end in a time-out.
  s->SetReadDeadline(base::RealClock().Now() - 1s);
  t1.join();
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().Timeout());

  // Clears the deadline, so that only Close can end the second read.
  s->SetReadDeadline({});
  std::thread t2([&] {
    char buf[10];
    r2 = s->Read(buf);
  });
  ASSERT_TRUE(s->Close().has_value());
  t2.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(base::ErrClosedPipe()));
}

TEST_F(SessionTest, WriteAcceptedWholeOnceTheWindowHasRoom) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  ApplySystemSettings(*s);
  s->SetWindowSize(1, 0);
  // The peer never acknowledges: the first write fills and overshoots the
  // window, the second waits and times out.
  auto w = s->Write(std::string(10000, 'w'));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 10000u);
  s->SetWriteDeadline(base::RealClock().Now() - 1s);
  // A write event left by an earlier timer tick costs one more pass through the loop; the window
  // is still full, so the call times out.
  auto w2 = s->Write("more");
  ASSERT_FALSE(w2.has_value());
  EXPECT_EQ(w2.error().Text(), "timeout");
  std::string d;
  ReadRaw(*raw, d);
  EXPECT_LE(d.size(), 1300u);
  s->Close();
}

TEST_F(SessionTest, SettingsResults) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  EXPECT_FALSE(s->SetMtu(1501));
  EXPECT_TRUE(s->SetMtu(40));
  EXPECT_FALSE(s->SetReadBuffer(1 << 20).has_value());
  EXPECT_EQ(s->SetDSCP(46).error().Text(), "invalid operation");
  // No round trip has been measured yet, so these are the engine's starting values.
  EXPECT_EQ(s->GetRTO(), 200u);
  EXPECT_EQ(s->GetSRTT(), 0);
  s->Close();
}

TEST_F(SessionTest, CloseTwice) {
  auto& snmp = DefaultSnmp();
  uint64_t before = snmp.CurrEstab.load();
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  EXPECT_EQ(snmp.CurrEstab.load(), before + 1);
  EXPECT_TRUE(s->Close().has_value());
  auto again = s->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "io: read/write on closed pipe");
  // The refused second Close must not lower the count again.
  EXPECT_EQ(snmp.CurrEstab.load(), before);
  char buf[4];
  EXPECT_TRUE(s->Read(buf).error().Is(base::ErrClosedPipe()));
  EXPECT_TRUE(s->Write("x").error().Is(base::ErrClosedPipe()));
  s.reset();
  // The destructor sees a closed session and skips Close, so the count stays where it was.
  EXPECT_EQ(snmp.CurrEstab.load(), before);
}

TEST_F(SessionTest, ForeignSourceIsCountedAndIgnored) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  auto& snmp = DefaultSnmp();
  uint64_t errs = snmp.InErrs.load();
  // Sequence 1 fixes the source but cannot be delivered before sequence 0, so the read below waits
  // for whichever sequence 0 is accepted. Had the forged one got in, its text would come out first
  // and the real one would be discarded as a duplicate.
  dial_ep->Inject(Datagram(5, kCmdPush, 1, "first"), kServeAddr);  // fixes the source
  dial_ep->Inject(Datagram(5, kCmdPush, 0, "forged"), kOtherAddr);
  dial_ep->Inject(Datagram(5, kCmdPush, 0, "real"), kServeAddr);
  char buf[100];
  auto n = s->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "real");
  EXPECT_EQ(snmp.InErrs.load(), errs + 1);
  s->Close();
}

TEST_F(SessionTest, ClosedSessionStopsCollectingAcks) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  auto& snmp = DefaultSnmp();
  // Fixes the source with a segment that carries no data, so the datagram from another address at
  // the end is counted as foreign.
  dial_ep->Inject(Datagram(5, kCmdWins, 0, ""), kServeAddr);
  s->Close();
  for (uint32_t sn = 0; sn < 50; sn++) dial_ep->Inject(Datagram(5, kCmdPush, sn, "late"), kServeAddr);
  uint64_t errs = snmp.InErrs.load();
  dial_ep->Inject(Datagram(5, kCmdPush, 0, "x"), kOtherAddr);  // marks the end
  // The reading task handles datagrams one after another, so when this one is counted, the 50
  // before it have been dealt with. Any that reached the engine would have left an acknowledgement
  // pending.
  Eventually([&] { return snmp.InErrs.load() > errs; });
  EXPECT_EQ(s->PendingAcks(), 0u);
}

TEST_F(SessionTest, SocketErrorsReachReadersAndWriters) {
  auto s = NewConn3(5, {"udp", kServeAddr}, dial_ep);
  ApplySystemSettings(*s);  // no congestion window: the first write is sent at once
  dial_ep->Close();
  char buf[10];
  // The reading task ends on the closed endpoint and stores its error, which this Read returns
  // whether or not it was already waiting.
  auto r = s->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrClosed()));
  auto w = s->Write("x");  // this write's datagram fails: the error is stored
  // The first write reports success, since the engine took its data before the send failed. This
  // one meets the stored error before it touches the engine.
  auto w2 = s->Write("y");
  ASSERT_FALSE(w2.has_value());
  EXPECT_TRUE(w2.error().Is(base::ErrClosed()));
  s->Close();
}

TEST(SessionOverUDP, LoopbackSocketsCarryAStream) {
  // Port 0 lets the system choose a free port; the dialler takes it from LocalAddr.
  auto a = base::ListenPacket("udp4", "127.0.0.1:0");
  auto b = base::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto l = ServeConn(*b);
  ASSERT_TRUE(l.has_value());
  auto dialer = NewConn((*b)->LocalAddr().address, *a);
  ASSERT_TRUE(dialer.has_value());
  ApplySystemSettings(**dialer);
  std::string payload(1 << 20, '\0');
  // 7 is odd, so the pattern passes through all 256 byte values before it repeats.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7);
  std::thread writer([&] { EXPECT_TRUE((*dialer)->Write(payload).has_value()); });
  (*l)->SetDeadline(base::RealClock().Now() + 60s);
  auto acc = (*l)->AcceptKCP();
  ASSERT_TRUE(acc.has_value());
  ApplySystemSettings(**acc);
  EXPECT_EQ((*acc)->RemoteAddr().address, (*a)->LocalAddr().address);
  std::string got;
  std::vector<char> buf(1 << 16);
  (*acc)->SetReadDeadline(base::RealClock().Now() + 120s);
  while (got.size() < payload.size()) {
    auto n = (*acc)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    got.append(buf.data(), *n);
  }
  writer.join();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(got == payload);
  (*dialer)->Close();
  (*acc)->Close();
  (*l)->Close();
  (*a)->Close();
  (*b)->Close();
}

// --- whole transfers over a lossy path, dialling side to listener side ---

struct TransferCase {
  // A fraction, not a percentage: 0.10 loses about one datagram in ten.
  double loss;
  size_t bytes;
};

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  // Fills whole 4-byte words, so a length that is not a multiple of four ends in zero bytes: for n
  // = 10, eight are random. The same seed gives the same bytes on each run.
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(s.data() + i, &v, 4);
  }
  return s;
}

TEST_P(TransferTest, BytesArriveIntact) {
  const auto c = GetParam();
  auto net = LossyNet::New({.loss = c.loss, .dup = 0.01, .reorder = 0.01, .seed = 99});
  auto a = net->Listen(kDialAddr);
  auto b = net->Listen(kServeAddr);
  auto l = ServeConn(b);
  ASSERT_TRUE(l.has_value());
  auto dialer = NewConn3(0x1234, {"udp", kServeAddr}, a);
  ApplySystemSettings(*dialer);

  std::string payload = RandomBytes(c.bytes, 7);
  // A different seed from the payload's, so data echoed back by mistake would not match.
  std::string echo_back = RandomBytes(64 << 10, 8);
  base::Status write_status;
  // Writes in a thread of its own because each call can block until the peer has acknowledged
  // enough data to make room.
  std::thread writer([&] {
    size_t off = 0;
    while (off < payload.size()) {
      // Pieces of 32 KiB make about 26 segments each, which bounds how far one write can overshoot
      // the 256-segment window. Handed over in a single call, the payload would be queued whole
      // and the writer would never wait for room.
      size_t n = std::min<size_t>(payload.size() - off, 32 << 10);
      auto w = dialer->Write(std::string_view(payload).substr(off, n));
      if (!w) {
        // Kept for the main thread, which reads it only after the join, so no lock is needed.
        write_status = base::Fail(w.error());
        return;
      }
      off += n;
    }
  });

  auto acc = (*l)->AcceptKCP();
  ASSERT_TRUE(acc.has_value());
  auto answer = *acc;
  ApplySystemSettings(*answer);
  EXPECT_EQ(answer->GetConv(), 0x1234u);
  std::string got;
  got.reserve(payload.size());
  std::vector<char> buf(64 << 10);
  answer->SetReadDeadline(base::RealClock().Now() + 600s);  // a stall fails instead of hanging
  while (got.size() < payload.size()) {
    auto n = answer->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text() << " after " << got.size();
    got.append(buf.data(), *n);
  }
  writer.join();
  ASSERT_TRUE(write_status.has_value());
  EXPECT_TRUE(got == payload) << "payload differs";

  // And back the other way.
  ASSERT_TRUE(answer->Write(echo_back).has_value());
  std::string back;
  dialer->SetReadDeadline(base::RealClock().Now() + 600s);
  while (back.size() < echo_back.size()) {
    auto n = dialer->Read(buf);
    ASSERT_TRUE(n.has_value());
    back.append(buf.data(), *n);
  }
  EXPECT_TRUE(back == echo_back);

  // Sessions close before the endpoints, since Close still sends one last flush through them.
  dialer->Close();
  answer->Close();
  (*l)->Close();
  a->Close();
  b->Close();
}

// Each case moves 50 MiB (50 << 20 = 52428800 bytes). The names become loss0, loss1 and loss10:
// whole percentages, because test names may not contain a decimal point.
INSTANTIATE_TEST_SUITE_P(Loss, TransferTest,
                         ::testing::Values(TransferCase{0.0, 50 << 20}, TransferCase{0.01, 50 << 20},
                                           TransferCase{0.10, 50 << 20}),
                         [](const auto& info) { return "loss" + std::to_string(static_cast<int>(info.param.loss * 100)); });

}  // namespace
}  // namespace quillora::kcp
