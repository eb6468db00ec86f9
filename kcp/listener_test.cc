/*
 * Exercises the listener over an in-process network, mostly by placing hand-built KCP datagrams in
 * its endpoint's inbox under invented source addresses. The listener's own task handles them
 * later, so a test must wait for a visible effect, such as an accepted session, received data or a
 * counter, before it checks state. Several tests send a final valid datagram for this: the inbox
 * is read in order, so once its effect shows, the earlier ones have been handled.
 */
#include "kcp/listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "kcp/lossynet.h"
#include "kcp/snmp.h"

namespace quillora::kcp {
namespace {

using namespace std::chrono_literals;

const std::string kServe = "127.0.0.1:42000";

// Builds one encoded segment followed by its payload. With no payload the result is exactly
// kOverhead bytes, the shortest datagram the listener takes.
std::string Datagram(uint32_t conv, uint8_t cmd, uint32_t sn, std::string_view payload = {}) {
  std::string d(kOverhead, '\0');
  Segment s;
  s.conv = conv;
  s.cmd = cmd;
  s.wnd = 256;
  s.sn = sn;
  s.len = static_cast<uint32_t>(payload.size());
  s.Encode(d.data());
  return d.append(payload);
}

// The port keeps sources distinct when the host number wraps: 1 and 251 share a host but get ports
// 5001 and 5251.
std::string Source(int i) { return "10.9.0." + std::to_string(i % 250) + ":" + std::to_string(5000 + i); }

// Polls for at least 30 seconds before giving up. The condition runs once more in the assertion,
// so it must be repeatable, and a failure returns only from this helper, not from the calling
// test.
template <typename F>
void Eventually(F cond) {
  for (int i = 0; i < 30000 && !cond(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net = LossyNet::New({});
    ep = net->Listen(kServe);
    auto r = ServeConn(ep);
    ASSERT_TRUE(r.has_value());
    l = *r;
  }
  void TearDown() override {
    // Closing the endpoint makes ReadFrom fail, which ends the reading task.
    ep->Close();
    l.reset();
  }
  // Reads what a session received, bounded so a fault fails instead of hangs.
  static std::string ReadSome(UDPSession& s) {
    s.SetReadDeadline(base::RealClock().Now() + 30s);
    char buf[2000];
    auto n = s.Read(buf);
    EXPECT_TRUE(n.has_value());
    return n ? std::string(buf, *n) : "";
  }
  UDPSessionPtr Accept() {
    // This deadline stays set on the listener after the call, so a test that needs another one
    // must set it itself.
    l->SetDeadline(base::RealClock().Now() + 30s);
    auto s = l->AcceptKCP();
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }
  std::shared_ptr<LossyNet> net;
  std::shared_ptr<LossyNet::Endpoint> ep;
  ListenerPtr l;
};

TEST_F(ListenerTest, AnyFirstDatagramCreatesASession) {
  // Neither the command nor sn 9 matters here: sn is checked only when the source already has a
  // session.
  ep->Inject(Datagram(77, kCmdWins, 9), Source(1));
  auto s = Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetConv(), 77u);
  EXPECT_EQ(s->RemoteAddr().address, Source(1));
  EXPECT_EQ(s->LocalAddr().address, kServe);
  // Later datagrams of the same conversation reach it.
  ep->Inject(Datagram(77, kCmdPush, 0, "data"), Source(1));
  EXPECT_EQ(ReadSome(*s), "data");
  // Short datagrams create nothing.
  ep->Inject(std::string(23, '\0'), Source(2));
  ep->Inject(Datagram(77, kCmdPush, 1, "more"), Source(1));
  EXPECT_EQ(ReadSome(*s), "more");
  EXPECT_EQ(l->SessionCount(), 1u);
}

TEST_F(ListenerTest, NewConversationReplacesOnlyFromSnZero) {
  ep->Inject(Datagram(1, kCmdPush, 0, "one"), Source(1));
  auto old = Accept();
  ASSERT_TRUE(old);
  EXPECT_EQ(ReadSome(*old), "one");
  // Another conversation with sn 5 is ignored...
  ep->Inject(Datagram(2, kCmdPush, 5, "ignored"), Source(1));
  // Sent after the ignored datagram, so reading it shows that the foreign conversation left the
  // old session open.
  ep->Inject(Datagram(1, kCmdPush, 1, "still"), Source(1));
  EXPECT_EQ(ReadSome(*old), "still");
  // ... one with sn 0 closes the old session and starts a new one.
  ep->Inject(Datagram(2, kCmdPush, 0, "two"), Source(1));
  auto fresh = Accept();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->GetConv(), 2u);
  EXPECT_EQ(ReadSome(*fresh), "two");
  char buf[10];
  EXPECT_TRUE(old->Read(buf).error().Is(base::ErrClosedPipe()));
  // Sessions are keyed by source address alone, so the new one takes the place of the old.
  EXPECT_EQ(l->SessionCount(), 1u);
}

TEST_F(ListenerTest, AcceptQueueHoldsAtMost128) {
  auto& in_pkts = DefaultSnmp().InPkts;
  // The counter is shared by the whole process, so only the increase counts.
  uint64_t before = in_pkts.load();
  // Nothing is accepted yet, so these 128 sources fill the queue and the next source's datagram is
  // dropped.
  for (int i = 0; i < 128; i++) ep->Inject(Datagram(static_cast<uint32_t>(i), kCmdPush, 0, "x"), Source(i));
  ep->Inject(Datagram(500, kCmdPush, 0, "late"), Source(128));
  // Goes to the session of source 0, which needs no queue place; it brings the count to 128 + 1 =
  // 129.
  ep->Inject(Datagram(0, kCmdPush, 1, "sync"), Source(0));
  // Every datagram a session takes in is counted: once the last one is,
  // the 129th source has been handled too.
  Eventually([&] { return in_pkts.load() >= before + 129; });
  EXPECT_EQ(l->SessionCount(), 128u);
  auto first = Accept();  // frees one place in the queue
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetConv(), 0u);
  // Sent again because the first copy was dropped, not kept. The accepted session stays routed, so
  // the count grows to 129: the limit applies to the queue, not to the map.
  ep->Inject(Datagram(500, kCmdPush, 0, "late"), Source(128));
  Eventually([&] { return l->SessionCount() == 129; });
}

TEST_F(ListenerTest, DeadlinesAndOptions) {
  EXPECT_EQ(l->SetWriteDeadline(base::RealClock().Now()).error().Text(), "invalid operation");
  // With the deadline already passed and nothing queued, the wait ends at once and AcceptKCP falls
  // through to its timeout.
  EXPECT_TRUE(l->SetDeadline(base::RealClock().Now() - 1s).has_value());
  auto r = l->AcceptKCP();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "timeout");
  EXPECT_FALSE(l->SetReadBuffer(1 << 20).has_value());
  EXPECT_EQ(l->Addr().address, kServe);
}

TEST_F(ListenerTest, CloseStopsAcceptingButSessionsKeepWorking) {
  ep->Inject(Datagram(3, kCmdPush, 0, "a"), Source(1));
  auto s = Accept();
  ASSERT_TRUE(s);
  EXPECT_TRUE(l->Close().has_value());
  EXPECT_TRUE(l->Close().error().Is(base::ErrClosedPipe()));
  auto r = l->AcceptKCP();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrClosedPipe()));
  // A closed listener makes no new sessions, and keeps the old conversation.
  ep->Inject(Datagram(4, kCmdPush, 0, "new"), Source(2));
  ep->Inject(Datagram(9, kCmdPush, 0, "replace"), Source(1));
  // Being last from source 1, its arrival shows that conversation 9 did not replace conversation 3
  // despite its sn of 0.
  ep->Inject(Datagram(3, kCmdPush, 1, "b"), Source(1));
  EXPECT_EQ(ReadSome(*s), "a");
  EXPECT_EQ(ReadSome(*s), "b");
  EXPECT_EQ(l->SessionCount(), 1u);
  // Closing the session removes it from the listener.
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_EQ(l->SessionCount(), 0u);
}

TEST_F(ListenerTest, SocketReadErrorReachesAcceptAndSessions) {
  ep->Inject(Datagram(3, kCmdPush, 0, "a"), Source(1));
  auto s = Accept();
  ASSERT_TRUE(s);
  // Empties the session first, so the later Read has no data to return in place of the error.
  EXPECT_EQ(ReadSome(*s), "a");
  ep->Close();
  // A zero time removes the deadline left by Accept, so only the read error can end this wait.
  l->SetDeadline({});
  auto r = l->AcceptKCP();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrClosed()));
  char buf[10];
  auto n = s->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(base::ErrClosed()));
}

TEST_F(ListenerTest, SessionRepliesGoToTheSource) {
  // Replies travel through the network, which drops datagrams for unknown addresses, so this
  // source needs a real endpoint.
  auto peer = net->Listen(Source(7));
  ep->Inject(Datagram(3, kCmdPush, 0, "ping"), Source(7));
  auto s = Accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Write("pong").has_value());
  // The peer sees an ACK for sn 0 and a PUSH "pong", in some datagrams.
  std::string all;
  peer->SetReadDeadline(base::RealClock().Now() + 30s);
  // The ACK may come alone or share a datagram with the data, so the bytes are gathered until the
  // payload appears.
  while (all.find("pong") == std::string::npos) {
    char buf[1500];
    auto p = peer->ReadFrom(buf);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->from.address, kServe);
    all.append(buf, p->size);
  }
  peer->Close();
}

}  // namespace
}  // namespace quillora::kcp
