/*
 * Exercises the DNS packet connection with fake packets that count their drops and record the
 * replies sent through them. Most cases push a packet, read it or let an inline handler take it,
 * then check which handle got the answer and which were released. The order matters in the queued
 * cases: a source entry appears when a datagram is read, not when it is pushed. The closing cases
 * use threads to check that Close wakes a blocked reader and that removing a handler waits for a
 * call in progress.
 */
#include "parvane/runner/dnsudpconn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "parvane/dnsserver/dnsserver.h"
#include "parvane/runner/testing_test.h"

namespace parvane::runner {
namespace {

namespace base = quillora::base;
using namespace std::chrono_literals;
using testing::FakePacket;

// Source and destination addresses are fixed, so the port alone decides which source entry a
// packet belongs to.
std::shared_ptr<FakePacket> Pkt(uint16_t sport, std::string data = "query") {
  return std::make_shared<FakePacket>("10.255.0.1", sport, "10.255.0.2", 53, std::move(data));
}

// Both packets share port 50000. The first becomes the stored handle when read, and the second is
// released by its own read, yet both replies must appear on the first.
TEST(DnsUdpConn, RepliesGoThroughTheFirstHandleOfASource) {
  base::ManualClock clock;
  base::StopSignal stop;
  DnsUdpConn c(4, "10.255.0.2:53", 60s, clock);
  auto first = Pkt(50000, "one"), second = Pkt(50000, "two");
  ASSERT_TRUE(c.Push(first, stop));
  ASSERT_TRUE(c.Push(second, stop));
  char buf[64];
  auto p1 = c.ReadFrom(buf);
  ASSERT_TRUE(p1);
  EXPECT_EQ(std::string_view(buf, p1->size), "one");
  EXPECT_EQ(p1->from.address, "10.255.0.1:50000");
  auto p2 = c.ReadFrom(buf);
  ASSERT_TRUE(p2);
  EXPECT_EQ(std::string_view(buf, p2->size), "two");
  EXPECT_EQ(second->drops.load(), 1) << "a known source's datagram is released once read";
  EXPECT_EQ(first->drops.load(), 0);
  EXPECT_EQ(c.Sources(), 1u);
  ASSERT_TRUE(c.WriteTo("r1", p1->from));
  ASSERT_TRUE(c.WriteTo("r2", p2->from));
  {
    std::lock_guard lk(first->mu);
    EXPECT_EQ(first->answers, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(first->froms, (std::vector<std::string>{"10.255.0.2:53", "10.255.0.2:53"}));
  }
  // Port 1 never sent anything, so there is no entry whose handle could carry the reply.
  auto nobody = c.WriteTo("x", base::Addr{"udp", "10.255.0.1:1"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Text(), "not ready");

  // The entry lives 60 seconds from the first datagram.
  clock.Advance(59s);
  EXPECT_TRUE(c.WriteTo("r3", p1->from));
  clock.Advance(2s);
  // Expiry may run on another thread after the manual clock moves to 61 seconds, so the test polls
  // in real time, for about 5 seconds at most (500 rounds of 10 ms).
  for (int i = 0; i < 500 && c.Sources() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.Sources(), 0u);
  EXPECT_EQ(first->drops.load(), 1) << "released when its time is over";
  auto late = c.WriteTo("r4", p1->from);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "not ready");
}

// The limit is 3 and five ports send in turn. Port 4 evicts port 1 and port 5 evicts port 2,
// leaving 3, 4 and 5. Reading after each push matters, since reading is what creates the entry.
TEST(DnsUdpConn, SourceEntriesAreCappedOldestFirst) {
  base::StopSignal stop;
  DnsUdpConn c(4, "10.255.0.2:53", 60s, base::RealClock(), 3);
  std::vector<std::shared_ptr<FakePacket>> pkts;
  char buf[64];
  for (uint16_t port = 1; port <= 5; ++port) {
    pkts.push_back(Pkt(port));
    ASSERT_TRUE(c.Push(pkts.back(), stop));
    auto p = c.ReadFrom(buf);
    ASSERT_TRUE(p);
    ASSERT_TRUE(c.WriteTo("answer", p->from)) << "every new source is answered: " << port;
  }
  EXPECT_EQ(c.Sources(), 3u);
  EXPECT_EQ(pkts[0]->drops.load(), 1);
  EXPECT_EQ(pkts[1]->drops.load(), 1);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(pkts[i]->drops.load(), 0);
  EXPECT_FALSE(c.WriteTo("x", base::Addr{"udp", "10.255.0.1:1"})) << "the oldest went first";
  EXPECT_TRUE(c.WriteTo("x", base::Addr{"udp", "10.255.0.1:5"}));
}

// Nothing is read until three packets have been pushed into two places, so a is released and b
// becomes the next to read.
TEST(DnsUdpConn, FullQueueDropsTheOldest) {
  base::StopSignal stop;
  DnsUdpConn c(1, "10.255.0.2:53");  // room for 2
  auto a = Pkt(1, "a"), b = Pkt(2, "b"), d = Pkt(3, "d");
  ASSERT_TRUE(c.Push(a, stop));
  ASSERT_TRUE(c.Push(b, stop));
  ASSERT_TRUE(c.Push(d, stop));
  EXPECT_EQ(a->drops.load(), 1);
  EXPECT_EQ(c.Queued(), 2u);
  char buf[8];
  auto p = c.ReadFrom(buf);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string_view(buf, p->size), "b");
  // The stop signal belongs to the pusher and not to the connection: c itself stays open, but this
  // push is refused.
  stop.Close();
  auto e = Pkt(4);
  EXPECT_FALSE(c.Push(e, stop));
  EXPECT_EQ(e->drops.load(), 1) << "after the stop nothing is queued";
}

// Ten bytes don't fit into four, so the first read fails. The next read must return the following
// datagram and not the rest of the first one.
TEST(DnsUdpConn, ShortBufferLosesTheDatagram) {
  base::StopSignal stop;
  DnsUdpConn c(1, "10.255.0.2:53");
  ASSERT_TRUE(c.Push(Pkt(1, "0123456789"), stop));
  ASSERT_TRUE(c.Push(Pkt(1, "ok"), stop));
  char small[4];
  auto p = c.ReadFrom(small);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "not enough buffer");
  auto q = c.ReadFrom(small);
  ASSERT_TRUE(q);
  EXPECT_EQ(std::string_view(small, q->size), "ok");
}

// Covers both places where a handle can wait: held has been read and sits in the source table,
// while the three later packets are still queued. The queue has room for 4, so none of them is
// dropped before Close.
TEST(DnsUdpConn, CloseReleasesEverythingAndReadsFailDie) {
  base::StopSignal stop;
  DnsUdpConn c(2, "10.255.0.2:53");
  auto held = Pkt(9);
  ASSERT_TRUE(c.Push(held, stop));
  char buf[16];
  ASSERT_TRUE(c.ReadFrom(buf));
  std::vector<std::shared_ptr<FakePacket>> queued;
  for (uint16_t i = 0; i < 3; ++i) {
    queued.push_back(Pkt(100 + i));
    ASSERT_TRUE(c.Push(queued.back(), stop));
  }
  // A reader blocked on an empty queue of another connection wakes at close.
  DnsUdpConn empty(2, "10.255.0.2:53");
  base::Status blocked_err;
  std::thread reader([&] {
    char b[16];
    auto r = empty.ReadFrom(b);
    blocked_err = r ? base::Ok() : base::Status(base::Fail(r.error()));
  });
  ASSERT_TRUE(c.Close());
  for (auto& q : queued) EXPECT_EQ(q->drops.load(), 1);
  EXPECT_EQ(held->drops.load(), 1) << "the reply handle is released";
  auto r = c.ReadFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "die");
  EXPECT_TRUE(r.error().Is(dnsserver::ErrDie()));
  auto again = c.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already die");
  auto late = Pkt(200);
  EXPECT_FALSE(c.Push(late, stop));
  EXPECT_EQ(late->drops.load(), 1);
  ASSERT_TRUE(empty.Close());
  // The join comes before blocked_err is read, because the reader thread writes it.
  reader.join();
  ASSERT_FALSE(blocked_err);
  EXPECT_EQ(blocked_err.error().Text(), "die");
}

// No ReadFrom is needed here: by the time Push returns, the handler has run and any reply has been
// written. The two packets from port 7000 share one entry, so the second is released and its reply
// goes through the first.
TEST(DnsUdpConn, InlineServingAnswersOnThePushingTask) {
  base::StopSignal stop;
  DnsUdpConn c(1, "10.255.0.2:53");
  std::vector<std::string> seen;
  c.ServeInline([&](std::string_view d, const base::Addr& from) -> std::optional<std::string> {
    seen.push_back(std::string(d) + "@" + from.address);
    if (d == "silent") return std::nullopt;
    return "re:" + std::string(d);
  });
  auto first = Pkt(7000, "one"), second = Pkt(7000, "two"), quiet = Pkt(7001, "silent");
  ASSERT_TRUE(c.Push(first, stop));
  ASSERT_TRUE(c.Push(second, stop));
  ASSERT_TRUE(c.Push(quiet, stop));
  EXPECT_EQ(c.Queued(), 0u) << "nothing waits for a reader";
  EXPECT_EQ(seen, (std::vector<std::string>{"one@10.255.0.1:7000", "two@10.255.0.1:7000", "silent@10.255.0.1:7001"}));
  {
    std::lock_guard lk(first->mu);
    EXPECT_EQ(first->answers, (std::vector<std::string>{"re:one", "re:two"})) << "through the source's first handle";
  }
  EXPECT_EQ(second->drops.load(), 1);
  EXPECT_TRUE(quiet->answers.empty());
  EXPECT_EQ(c.Sources(), 2u) << "an unanswered source is still an entry, as when read";

  // Back to queueing: the next datagram waits for ReadFrom.
  c.ServeInline(nullptr);
  ASSERT_TRUE(c.Push(Pkt(7002, "later"), stop));
  EXPECT_EQ(c.Queued(), 1u);

  // A stopped runner's datagram and a closed connection's are released
  // unanswered.
  c.ServeInline([&](std::string_view, const base::Addr&) -> std::optional<std::string> { return "x"; });
  ASSERT_TRUE(c.Close());
  auto late = Pkt(7003);
  EXPECT_FALSE(c.Push(late, stop));
  EXPECT_EQ(late->drops.load(), 1);
  EXPECT_TRUE(late->answers.empty());
  base::StopSignal stopped;
  // Here the connection is open and has a handler, but the pusher's signal is closed; that alone
  // must release the packet before the handler sees it.
  stopped.Close();
  DnsUdpConn d(1, "10.255.0.2:53");
  d.ServeInline([&](std::string_view, const base::Addr&) -> std::optional<std::string> { return "x"; });
  auto after = Pkt(7004);
  EXPECT_FALSE(d.Push(after, stopped));
  EXPECT_EQ(after->drops.load(), 1);
}

// The handler is held on a condition variable so that a call is surely in progress while another
// thread removes it.
TEST(DnsUdpConn, StoppingInlineServingWaitsForTheRunningCall) {
  base::StopSignal stop;
  DnsUdpConn c(1, "10.255.0.2:53");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  c.ServeInline([&](std::string_view, const base::Addr&) -> std::optional<std::string> {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return std::nullopt;
  });
  std::thread pusher([&] { (void)c.Push(Pkt(1), stop); });
  {
    std::unique_lock lk(mu);
    // Waiting for the handler to start is essential. If the stopper got the lock first, the push
    // would go to the queue and the handler would never run.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return inside; })) << "the handler was never called";
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    c.ServeInline(nullptr);
    stopped = true;
  });
  // Gives the stopper time to return too early, if it could. A slow start of that thread can't
  // make the check below fail, as the handler is still held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "returned while the handler still ran";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  pusher.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace parvane::runner
