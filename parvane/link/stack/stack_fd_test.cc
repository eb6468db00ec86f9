// The stack over a datagram socket pair: crafted packets in, the stack's
// packets out, with neither a TUN device nor root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>

#include "lib/base/clock.h"
#include "parvane/link/device/fd/fd.h"
#include "parvane/link/stack/stack.h"
#include "parvane/link/stack/testing_test.h"

namespace parvane::link::stack {
namespace {

namespace base = quillora::base;
using namespace std::chrono_literals;
using namespace testing;

// Drives a running stack from both of its ends: the test plays the kernel by writing raw IP
// packets into one end of a socket pair, and plays the link runner through a handler that queues
// what the stack delivers. A packet goes from Peer through the fd device into the stack, and comes
// out either as a connection or datagram in Recorder or as an answer that Peer reads back. The
// fixture StackFD builds that chain with Start and takes it down with TearDown, which some tests
// call midway to start afresh with other options. Stack and test run on different threads, so
// tests wait with time limits, and call Sync or poll the counters before judging statistics.
class Recorder final : public Handler {
 public:
  void AddTcpConn(TCPConnPtr conn) override {
    std::lock_guard lk(mu_);
    conns_.push_back(std::move(conn));
    cv_.notify_all();
  }
  void AddUdpPacket(UDPPacketPtr pkt) override {
    std::lock_guard lk(mu_);
    udp_.push_back(std::move(pkt));
    cv_.notify_all();
  }
  // Hands out connections in arrival order. The wait tests the queue first, so a connection queued
  // before the call is returned at once; after five seconds without one the answer is null, which
  // callers assert on instead of hanging.
  TCPConnPtr NextConn() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 5s, [&] { return !conns_.empty(); })) return nullptr;
    auto c = conns_.front();
    conns_.pop_front();
    return c;
  }
  UDPPacketPtr NextUDP(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !udp_.empty(); })) return nullptr;
    auto p = udp_.front();
    udp_.pop_front();
    return p;
  }
  // Counts connections delivered but not yet taken by NextConn, so zero means that nothing is
  // waiting, not that nothing ever came.
  size_t Conns() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TCPConnPtr> conns_;
  std::deque<UDPPacketPtr> udp_;
};

// The far end of the device: what the kernel would see.
class Peer {
 public:
  // Takes ownership of the descriptor and closes it on destruction, so the test must not close
  // that end itself.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(fd_); }
  // The socket pair keeps message boundaries, so one write is exactly one packet for the device,
  // and a partial write would be a test failure rather than something to resume.
  void Send(const std::string& pkt) { ASSERT_EQ(write(fd_, pkt.data(), pkt.size()), static_cast<ssize_t>(pkt.size())); }
  // The next packet within the limit.
  std::optional<std::string> Read(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than the 65,535 bytes an IPv4 total length can express. The size matters because a
    // read from a SEQPACKET socket discards whatever does not fit.
    std::string buf(70000, '\0');
    ssize_t n = read(fd_, buf.data(), buf.size());
    // A read error or a closed far end gives the same empty answer as a timeout, so callers can't
    // tell these apart.
    if (n <= 0) return std::nullopt;
    buf.resize(n);
    return buf;
  }
  // The next TCP segment (other packets are skipped).
  std::optional<std::string> ReadTCP(std::chrono::milliseconds limit = 5s) {
    // The end time is fixed once and each Read gets only what remains, so a run of skipped packets
    // cannot stretch the total wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto p = Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!p) return std::nullopt;
      IPPacket ip;
      // A packet that fails the IP check is skipped here just like one of another protocol.
      if (CheckIP(*p, &ip) == Drop::kNone && ip.protocol == kProtoTCP) return p;
    }
    return std::nullopt;
  }
  // Nothing arrives within the limit.
  bool Silent(std::chrono::milliseconds limit = 100ms) { return !Read(limit); }

 private:
  int fd_;
};

// One segment taken apart. The strings are copies, so the result stays valid after the packet
// buffer is gone; src and dst hold addresses in the form IP() gives, so they compare directly with
// the tests' constants.
struct Parsed {
  std::string src, dst;
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  std::string payload;
  std::string options;
};

// A bad IP packet is recorded as a test failure but parsing still goes on, because EXPECT does not
// return.
Parsed ParseTCP(const std::string& pkt) {
  IPPacket p;
  EXPECT_EQ(CheckIP(pkt, &p), Drop::kNone);
  auto t = p.L4(pkt);
  // The upper four bits of byte 12 give the header length in 32-bit words: 0x50 means 5 * 4 = 20
  // bytes and no options, 0x60 means 24 bytes, of which the last 4 are options.
  size_t doff = (static_cast<uint8_t>(t[12]) >> 4) * 4u;
  return {std::string(p.Src(pkt)), std::string(p.Dst(pkt)), Get16(t, 0), Get16(t, 2), Get32(t, 4), Get32(t, 8),
          TCPFlags(t), std::string(t.substr(doff)), std::string(t.substr(20, doff - 20))};
}

// Owns one device, one stack and the far end. It holds no stack until Start is called, so a test
// can choose its options first.
class StackFD : public ::testing::Test {
 protected:
  // May be called again after TearDown. The new Peer replaces the old one, which closes the
  // previous far end, while rec_ is kept, so anything still queued there carries over into the
  // next run.
  void Start(std::vector<Option> opts = {WithDefault()}) {
    int sv[2];
    // SEQPACKET keeps each packet whole, as a TUN device would; a stream socket would run packets
    // together.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // Room for large datagrams in both directions.
    int sz = 1 << 20;
    // The results are not checked, since the kernel may grant less than the 1 MiB asked for.
    for (int f : sv) {
      setsockopt(f, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
      setsockopt(f, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    }
    peer_ = std::make_unique<Peer>(sv[1]);
    auto d = device::fd::FD::Open(std::to_string(sv[0]), 1500);
    ASSERT_TRUE(d) << d.error().Text();
    dev_ = std::move(*d);
    // The stack is given a pointer to rec_, so the recorder has to outlive it.
    auto s = New(dev_.get(), &rec_, std::move(opts));
    ASSERT_TRUE(s) << s.error().Text();
    stack_ = std::move(*s);
  }
  // The stack goes first because its Close detaches from the device and joins its tasks; closing
  // the device earlier would pull it from under them. The null checks cover a Start that failed
  // halfway and the second run, when gtest calls this after a test already has.
  void TearDown() override {
    if (stack_) stack_->Close();
    if (dev_) dev_->Close();
    stack_.reset();
    dev_.reset();
  }

  // Opens a flow from src:sport to dst:dport; answers the stack's initial
  // sequence number.
  uint32_t Handshake(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport) {
    peer_->Send(TCP({src, dst, sport, dport, 1000, 0, kSYN, 65535, std::string("\x02\x04\x05\xb4", 4)}));
    auto sa = peer_->ReadTCP();
    EXPECT_TRUE(sa);
    // Without an answer there is no sequence number to acknowledge. The failure is already
    // recorded, and zero lets the caller go on to its own assertions.
    if (!sa) return 0;
    Parsed p = ParseTCP(*sa);
    EXPECT_EQ(p.flags, kSYN | kACK);
    EXPECT_EQ(p.src, dst);
    EXPECT_EQ(p.dst, src);
    EXPECT_EQ(p.sport, dport);
    EXPECT_EQ(p.dport, sport);
    // A SYN takes up one sequence number, so the 1000 sent is acknowledged as 1001, and 1001 is
    // where the program's data starts.
    EXPECT_EQ(p.ack, 1001u);
    peer_->Send(TCP({src, dst, sport, dport, 1001, p.seq + 1, kACK}));
    // One past the number in the stack's SYN, so this is where its first data byte goes and what
    // the peer acknowledges until then. Tests use it directly as the expected seq of the first
    // payload.
    return p.seq + 1;
  }
  // Reads segments until the stack's FIN.
  bool WaitFIN() {
    // Everything before the FIN is read and thrown away, so a test that cares about those segments
    // must read them itself. The time limit applies to each segment, not to the whole loop.
    while (auto seg = peer_->ReadTCP()) {
      if (ParseTCP(*seg).flags & kFIN) return true;
    }
    return false;
  }

  // Declared first and therefore destroyed last, after the stack that points to it.
  Recorder rec_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<device::fd::FD> dev_;
  std::unique_ptr<Stack> stack_;
};

const std::string kApp4 = IP("10.255.0.1"), kApp6 = IP("fd00::1");

TEST_F(StackFD, FlowToAnyDestinationBothFamilies) {
  Start();
  struct Case {
    std::string src, dst;
    uint16_t dport;
  } cases[] = {
      {kApp4, IP("10.255.7.9"), 443},
      {kApp4, IP("198.51.100.3"), 22},
      {kApp6, IP("2001:db8::5"), 80},
  };
  for (const auto& c : cases) {
    uint32_t iss = Handshake(c.src, 40000, c.dst, c.dport);
    auto conn = rec_.NextConn();
    ASSERT_TRUE(conn);
    // Seen from the runner, the local side is the destination the program dialled and the remote
    // side is the program, the reverse of the SYN's source and destination.
    TransportEndpointID want{c.dport, c.dst, 40000, c.src};
    EXPECT_EQ(conn->ID(), want) << conn->ID().String();
    EXPECT_EQ(conn->LocalAddr().address, AddrString(c.dst, c.dport));

    peer_->Send(TCP({c.src, c.dst, 40000, c.dport, 1001, iss, kACK, 65535, "", "hello"}));
    char buf[16];
    // Bounds the Read, so that lost data fails the test instead of blocking it for good.
    ASSERT_TRUE(conn->SetReadDeadline(base::RealClock().Now() + 5s));
    auto n = conn->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf, *n), "hello");

    ASSERT_TRUE(conn->Write("world"));
    std::optional<std::string> seg;
    // Skips segments without payload, such as a bare acknowledgement of "hello", and ends on a
    // timeout, which the assertion below catches.
    while ((seg = peer_->ReadTCP()) && ParseTCP(*seg).payload.empty()) {
    }
    ASSERT_TRUE(seg);
    Parsed p = ParseTCP(*seg);
    EXPECT_EQ(p.payload, "world");
    EXPECT_EQ(p.seq, iss);
    EXPECT_EQ(p.src, c.dst);
    ASSERT_TRUE(conn->Close());
    ASSERT_TRUE(WaitFIN());
  }
  ASSERT_TRUE(stack_->Sync());
  // The peer never acknowledged the FINs, yet no flow is live: once the runner closes a flow it is
  // counted under closing. Sync makes sure the engine has got that far.
  EXPECT_EQ(stack_->GetStats().flows, 0u);
}

TEST_F(StackFD, InternalAddressesAreUnreachableFromTheDevice) {
  Start();
  // A segment addressed to the engine's own address and listen port, as if
  // from one of the internal sources, is a segment of no flow like any
  // other: it is answered with a reset and never reaches the engine.
  const std::string engine = IP("198.18.0.1"), internal = IP("198.19.0.1");
  peer_->Send(TCP({internal, engine, 1, 1, 10, 20, kACK}));
  auto r = peer_->ReadTCP();
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseTCP(*r).flags, kRST);
  EXPECT_EQ(ParseTCP(*r).dst, internal);
  // A SYN to it opens an ordinary captured flow with that destination.
  Handshake(kApp4, 45000, engine, 1);
  auto conn = rec_.NextConn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->LocalAddr().address, "198.18.0.1:1");
  EXPECT_EQ(conn->RemoteAddr().address, "10.255.0.1:45000");
}

TEST_F(StackFD, SegmentOfNoFlowGetsReset) {
  Start();
  const std::string dst = IP("10.255.1.1");
  peer_->Send(TCP({kApp4, dst, 41000, 80, 500, 777, kACK, 65535, "", "stray"}));
  auto r = peer_->ReadTCP();
  ASSERT_TRUE(r);
  Parsed p = ParseTCP(*r);
  EXPECT_EQ(p.flags, kRST);
  // The stray segment carried an acknowledgement, so the reset takes its sequence number from it,
  // 777, and has no ACK flag of its own.
  EXPECT_EQ(p.seq, 777u);
  EXPECT_EQ(p.src, dst);
  // A reset of no flow is not answered.
  peer_->Send(TCP({kApp4, dst, 41000, 80, 500, 0, kRST}));
  EXPECT_TRUE(peer_->Silent());
  EXPECT_EQ(stack_->GetStats().resets_sent, 1u);
  EXPECT_EQ(rec_.Conns(), 0u);
}

TEST_F(StackFD, ResetsPastTheCaps) {
  // The handshake cap is below the flow cap, so the third SYN can only fail on handshakes: two
  // live flows plus one would still fit in three.
  Start({WithDefault(), WithLimits({.max_handshakes = 2, .max_flows = 3, .max_closing = 4})});
  const std::string dst = IP("10.255.2.2");
  // Two handshakes in flight fill their cap: the third SYN is reset.
  for (uint16_t port : {50001, 50002}) {
    peer_->Send(TCP({kApp4, dst, port, 80, 1, 0, kSYN}));
    auto sa = peer_->ReadTCP();
    ASSERT_TRUE(sa);
    EXPECT_EQ(ParseTCP(*sa).flags, kSYN | kACK);
  }
  peer_->Send(TCP({kApp4, dst, 50003, 80, 1, 0, kSYN}));
  auto r = peer_->ReadTCP();
  ASSERT_TRUE(r);
  // A refused SYN acknowledges nothing, so its reset has to carry an ACK, unlike the bare reset
  // sent for a stray ACK segment.
  EXPECT_EQ(ParseTCP(*r).flags, kRST | kACK);
  EXPECT_EQ(ParseTCP(*r).dport, 50003);
  // A retransmitted SYN of a handshake in flight is no new flow.
  peer_->Send(TCP({kApp4, dst, 50001, 80, 1, 0, kSYN}));
  auto again = peer_->ReadTCP();
  ASSERT_TRUE(again);
  EXPECT_NE(ParseTCP(*again).flags & kSYN, 0);

  ASSERT_TRUE(stack_->Sync());
  auto st = stack_->GetStats();
  EXPECT_EQ(st.handshakes, 2u);
  // Still one after the repeated SYN for port 50001, which shows that a retransmission is not
  // charged against the full cap.
  EXPECT_EQ(st.syns_refused, 1u);

  // Live flows: three at most, established or not.
  TearDown();
  // Now the handshake cap is out of reach and only max_flows can refuse. The handshakes of the
  // first run were never completed, so no old connection waits in rec_.
  Start({WithDefault(), WithLimits({.max_handshakes = 8, .max_flows = 3, .max_closing = 4})});
  std::vector<TCPConnPtr> conns;
  for (uint16_t port = 51000; port < 51003; ++port) {
    Handshake(kApp4, port, dst, 80);
    conns.push_back(rec_.NextConn());
    ASSERT_TRUE(conns.back());
  }
  peer_->Send(TCP({kApp4, dst, 51003, 80, 1, 0, kSYN}));
  r = peer_->ReadTCP();
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseTCP(*r).flags, kRST | kACK);
  ASSERT_TRUE(stack_->Sync());
  EXPECT_EQ(stack_->GetStats().flows, 3u);
}

TEST_F(StackFD, HostilePacketsAreDroppedAndCounted) {
  Start();
  const std::string dst = IP("10.255.3.3");
  std::string syn = TCP({kApp4, dst, 42000, 80, 1, 0, kSYN});
  std::string syn6 = TCP({kApp6, IP("2001:db8::7"), 42000, 80, 1, 0, kSYN});
  // Recomputes the IPv4 header checksum after a field was changed, over the 20 bytes of a header
  // without options and with the checksum field zeroed first. Without this the packet could be
  // dropped for its checksum and not for the fault under test.
  auto fix = [](std::string p) {
    Put16(p.data() + 10, 0);
    Put16(p.data() + 10, static_cast<uint16_t>(~Fold(Sum16(std::string_view(p).substr(0, 20)))));
    return p;
  };
  // Byte 0 set to 0x43 claims a header of 3 words, below the minimum of 5. A total length of 1400
  // exceeds what was sent, and 16 is less than the header alone. 0x20 in byte 6 is the
  // more-fragments flag, and byte 36 is the start of the TCP checksum, 16 bytes past the 20-byte
  // IP header.
  struct Case {
    const char* name;
    std::string pkt;
    Drop reason;
  } cases[] = {
      {"short header", syn.substr(0, 12), Drop::kShort},
      {"IHL under 5", [&] { auto p = syn; p[0] = 0x43; return p; }(), Drop::kBadHeaderLength},
      {"length over", [&] { auto p = syn; Put16(p.data() + 2, 1400); return fix(p); }(), Drop::kBadTotalLength},
      {"length under", [&] { auto p = syn; Put16(p.data() + 2, 16); return fix(p); }(), Drop::kBadTotalLength},
      {"fragment", [&] { auto p = syn; p[6] = 0x20; return fix(p); }(), Drop::kFragment},
      {"header checksum", [&] { auto p = syn; p[10] ^= 1; return p; }(), Drop::kBadChecksum},
      {"tcp checksum", [&] { auto p = syn; p[36] ^= 1; return p; }(), Drop::kBadTransportChecksum},
      {"ipv6 extension header", [&] { auto p = syn6; p[6] = 60; return p; }(), Drop::kExtensionHeader},
  };
  for (const auto& c : cases) {
    auto before = stack_->GetStats();
    peer_->Send(c.pkt);
    // The device's task counts the drop once it has read the packet.
    bool counted = false;
    // Up to 1000 tries of 2 ms, so about two seconds at the least before a case counts as failed.
    for (int i = 0; i < 1000 && !counted; ++i) {
      counted = stack_->GetStats().Dropped(c.reason) == before.Dropped(c.reason) + 1;
      if (!counted) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(counted) << c.name;
    // The total also rises by exactly one, so no packet is counted under two reasons.
    EXPECT_EQ(stack_->GetStats().DroppedTotal(), before.DroppedTotal() + 1) << c.name;
    EXPECT_TRUE(peer_->Silent(20ms)) << c.name;
  }
  // The loop goes on: a good SYN still opens a flow.
  peer_->Send(syn);
  auto sa = peer_->ReadTCP();
  ASSERT_TRUE(sa);
  EXPECT_EQ(ParseTCP(*sa).flags, kSYN | kACK);
  EXPECT_EQ(stack_->GetStats().flows, 1u);
}

TEST_F(StackFD, ClosedFlowsLeaveTheTableAndTimeWaitIsCapped) {
  Start({WithDefault(), WithLimits({.max_handshakes = 8, .max_flows = 8, .max_closing = 1})});
  const std::string dst = IP("10.255.4.4");
  // The runner closes first: the engine goes through FIN_WAIT into
  // TIME_WAIT for both flows, and only one may stay.
  for (uint16_t port : {52000, 52001}) {
    uint32_t iss = Handshake(kApp4, port, dst, 80);
    auto conn = rec_.NextConn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Close());
    std::optional<std::string> fin;
    while ((fin = peer_->ReadTCP()) && !(ParseTCP(*fin).flags & kFIN)) {
    }
    ASSERT_TRUE(fin);
    EXPECT_EQ(ParseTCP(*fin).seq, iss);
    // Acknowledges the stack's FIN, which took up number iss, and sends the peer's own FIN at
    // 1001; that one takes a number too, hence the 1002 expected back.
    peer_->Send(TCP({kApp4, dst, port, 80, 1001, iss + 1, kACK | kFIN}));
    auto ack = peer_->ReadTCP();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ParseTCP(*ack).ack, 1002u);
  }
  ASSERT_TRUE(stack_->Sync());
  auto st = stack_->GetStats();
  EXPECT_EQ(st.flows, 0u);
  // Both flows finished their FIN exchange, but with max_closing at 1 the older one was dropped
  // when the second arrived.
  EXPECT_EQ(st.closing, 1u);

  // The peer closes first: once the runner closes too and the last ACK
  // comes, the flow is gone from both tables.
  uint32_t iss = Handshake(kApp4, 52010, dst, 80);
  auto conn = rec_.NextConn();
  ASSERT_TRUE(conn);
  peer_->Send(TCP({kApp4, dst, 52010, 80, 1001, iss, kACK | kFIN}));
  char buf[8];
  ASSERT_TRUE(conn->SetReadDeadline(base::RealClock().Now() + 5s));
  auto n = conn->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // end of stream
  ASSERT_TRUE(conn->Write("bye"));  // half-closed: writing goes on
  ASSERT_TRUE(conn->Close());
  std::optional<std::string> fin;
  while ((fin = peer_->ReadTCP()) && !(ParseTCP(*fin).flags & kFIN)) {
  }
  ASSERT_TRUE(fin);
  // "bye" fills iss to iss + 2, so the FIN sits at iss + 3. The sum holds both when the FIN rides
  // on the data (iss plus 3 bytes) and when it comes alone (iss + 3 plus none). The FIN takes a
  // number as well, so the peer acknowledges iss + 4.
  EXPECT_EQ(ParseTCP(*fin).payload.size() + ParseTCP(*fin).seq, iss + 3);
  peer_->Send(TCP({kApp4, dst, 52010, 80, 1002, iss + 4, kACK}));
  // The sweep runs every half second; a bounded wait for it.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stack_->Sync());
    auto s = stack_->GetStats();
    // One closing entry is allowed because a flow from the first half may still be in TIME_WAIT.
    gone = s.flows == 0 && s.closing <= 1;
  }
  EXPECT_TRUE(gone);
}

TEST_F(StackFD, ConnectionCallsAfterReset) {
  Start();
  const std::string dst = IP("10.255.5.5");
  uint32_t iss = Handshake(kApp4, 53000, dst, 80);
  auto conn = rec_.NextConn();
  ASSERT_TRUE(conn);
  std::thread reader([&] {
    char buf[8];
    auto n = conn->Read(buf);  // blocked until the reset
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().Text(), "connection reset by peer");
    }
  });
  // Gives the reader time to block in Read, so that the reset has to wake it.
  std::this_thread::sleep_for(20ms);
  // The reset carries 1001, exactly the next number the engine expects.
  peer_->Send(TCP({kApp4, dst, 53000, 80, 1001, iss, kRST | kACK}));
  reader.join();
  EXPECT_FALSE(conn->Write("x"));
  ASSERT_TRUE(stack_->Sync());
  EXPECT_EQ(stack_->GetStats().flows, 0u);
}

TEST_F(StackFD, DeadlinesAndCloseWakeBlockedCalls) {
  Start();
  const std::string dst = IP("10.255.6.6");
  Handshake(kApp4, 54000, dst, 80);
  auto conn = rec_.NextConn();
  ASSERT_TRUE(conn);
  char buf[8];
  ASSERT_TRUE(conn->SetReadDeadline(base::RealClock().Now() + 30ms));
  auto n = conn->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Timeout());
  // An empty time removes the deadline. Otherwise the expired one would end the next Read with a
  // timeout before Close could wake it.
  ASSERT_TRUE(conn->SetReadDeadline({}));
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    conn->Close();
  });
  n = conn->Read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrClosed()));
  ASSERT_TRUE(WaitFIN());

  // A writer waits for send room: the peer never acknowledges and its
  // window is small, so a large write times out.
  Handshake(kApp4, 54001, dst, 80);
  auto c2 = rec_.NextConn();
  ASSERT_TRUE(c2);
  ASSERT_TRUE(c2->SetWriteDeadline(base::RealClock().Now() + 200ms));
  // 1 << 20 is 1,048,576 bytes, about sixteen times the 65,535 offered in the SYN.
  auto w = c2->Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Timeout());
}

TEST_F(StackFD, UDPEdges) {
  Start();
  const std::string dns = IP("10.255.0.2");
  // A wrong checksum never reaches the handler; a zero one over IPv4 does.
  auto bad = UDP(kApp4, 5353, dns, 53, "bad");
  // Flips a payload bit after the checksum was computed, so the two no longer agree.
  bad.back() ^= 1;
  peer_->Send(bad);
  peer_->Send(UDP(kApp4, 5353, dns, 53, "zero", false));
  // Datagrams are queued in the order sent, so getting "zero" first proves that "bad" was already
  // handled and dropped, and the counters below can be read without a further wait.
  auto pkt = rec_.NextUDP();
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->Data(), "zero");
  EXPECT_EQ(pkt->LocalAddr().address, "10.255.0.2:53");
  EXPECT_EQ(pkt->RemoteAddr().address, "10.255.0.1:5353");
  auto st = stack_->GetStats();
  EXPECT_EQ(st.udp.checksum_errors, 1u);
  EXPECT_EQ(st.udp.packets_received, 1u);

  // The source of an answer follows the address given, if it is a usable UDP address; a missing
  // one, another network or a host name falls back to the address the datagram was sent to. A
  // mapped IPv4 address is reduced to plain IPv4.
  struct Case {
    const char* name;
    std::optional<base::Addr> from;
    std::string want_src;
    uint16_t want_sport;
  } cases[] = {
      {"no address", std::nullopt, dns, 53},
      {"another host", base::Addr{"udp", "10.255.9.9:5300"}, IP("10.255.9.9"), 5300},
      {"mapped IPv4", base::Addr{"udp", "[::ffff:10.255.8.8]:99"}, IP("10.255.8.8"), 99},
      {"not a UDP address", base::Addr{"tcp", "10.255.9.9:1"}, dns, 53},
      {"no IP", base::Addr{"udp", "name.invalid:1"}, dns, 53},
  };
  for (const auto& c : cases) {
    auto n = pkt->WriteBack("answer", c.from);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    auto out = peer_->Read();
    ASSERT_TRUE(out) << c.name;
    IPPacket ip;
    ASSERT_EQ(CheckIP(*out, &ip), Drop::kNone) << c.name;
    std::string_view payload;
    ASSERT_EQ(CheckUDP(*out, ip, &payload), UDPCheck::kOk) << c.name;
    EXPECT_EQ(payload, "answer");
    EXPECT_EQ(ip.Src(*out), c.want_src) << c.name;
    EXPECT_EQ(Get16(ip.L4(*out), 0), c.want_sport) << c.name;
    EXPECT_EQ(Get16(ip.L4(*out), 2), 5353) << c.name;
    EXPECT_EQ(Get16(ip.L4(*out), 6), 0) << c.name << ": IPv4 answers carry no checksum";
  }
  // An IPv6 source cannot answer an IPv4 datagram.
  auto no_route = pkt->WriteBack("x", base::Addr{"udp", "[2001:db8::1]:53"});
  ASSERT_FALSE(no_route);
  EXPECT_NE(no_route.error().Text().find("find route"), std::string::npos);
  EXPECT_NE(no_route.error().Text().find("LocalPort:53"), std::string::npos);

  // One byte over 65,535 is refused before any send is tried, so the error counter stays at zero.
  auto too_long = pkt->WriteBack(std::string(65536, 'x'), std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(stack_->GetStats().udp.packet_send_errors, 0u);
  // This length passes the first check, but with 20 bytes of IPv4 header and 8 of UDP it makes
  // 65,563, more than the 16-bit total length can hold; it counts as a failed send.
  EXPECT_FALSE(pkt->WriteBack(std::string(65535, 'x'), std::nullopt));  // attempted: cannot be encoded
  EXPECT_EQ(stack_->GetStats().udp.packet_send_errors, 1u);

  // IPv6: the answer carries a computed checksum.
  const std::string dns6 = IP("2001:db8::53");
  peer_->Send(UDP(kApp6, 6000, dns6, 53, "q6"));
  auto p6 = rec_.NextUDP();
  ASSERT_TRUE(p6);
  ASSERT_TRUE(p6->WriteBack("a6", std::nullopt));
  auto out6 = peer_->Read();
  ASSERT_TRUE(out6);
  IPPacket ip6;
  ASSERT_EQ(CheckIP(*out6, &ip6), Drop::kNone);
  EXPECT_NE(Get16(ip6.L4(*out6), 6), 0);
  std::string_view payload;
  EXPECT_EQ(CheckUDP(*out6, ip6, &payload), UDPCheck::kOk);
  EXPECT_EQ(payload, "a6");

  // After the stack closed an answer fails instead of touching the device.
  stack_->Close();
  EXPECT_FALSE(pkt->WriteBack("late", std::nullopt));
}

TEST_F(StackFD, EchoToAnyAddressWithinTheRateLimit) {
  // Time moves only through Advance, so the real time spent waiting for replies refills nothing
  // and the counts below are exact.
  base::ManualClock clock;
  Start({WithDefault(), WithClock(clock)});
  for (auto [src, dst] : {std::pair{kApp4, IP("10.255.44.1")}, std::pair{kApp6, IP("2001:db8::44")}}) {
    auto reply_to = [&](uint16_t seq) {
      peer_->Send(Echo(src, dst, 1, seq, "ping"));
      return peer_->Read(200ms);
    };
    auto r = reply_to(1);
    ASSERT_TRUE(r);
    IPPacket p;
    ASSERT_EQ(CheckIP(*r, &p), Drop::kNone);
    EXPECT_EQ(p.Src(*r), dst);
    clock.Advance(1s);  // a full bucket again
  }
  int answered = 0;
  // Sixty requests meet a full bucket of 50, which leaves 10 to be counted as rate limited.
  for (uint16_t seq = 0; seq < 60; ++seq) peer_->Send(Echo(kApp4, IP("10.255.44.2"), 2, seq, "burst"));
  while (peer_->Read(100ms)) ++answered;
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(stack_->GetStats().icmp_rate_limited, 10u);
  clock.Advance(3ms);  // 1,000 per second: three more
  for (uint16_t seq = 0; seq < 5; ++seq) peer_->Send(Echo(kApp4, IP("10.255.44.2"), 3, seq, "later"));
  answered = 0;
  while (peer_->Read(100ms)) ++answered;
  // The burst emptied the bucket, so only the three tokens from 3 ms are there for five requests.
  EXPECT_EQ(answered, 3);
  stack_->Close();  // the delivering task reads the clock: it ends before the clock does
}

// A valid Device that is not a link endpoint. Its Type() text ends up in the error New returns.
class NotAnEndpoint final : public device::Device {
 public:
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override { return "x"; }
  std::string Type() const override { return "plain"; }
};

TEST_F(StackFD, OptionsAndNewErrors) {
  struct Case {
    const char* name;
    Option opt;
    std::string want;  // "" for success
  } cases[] = {
      {"default", WithDefault(), ""},
      {"cubic", WithTCPCongestionControl("cubic"), "set TCP congestion control algorithm: invalid option value specified"},
      {"reno", WithTCPCongestionControl("reno"), ""},
      {"range out of order", WithTCPBufferSizeRange(4096, 8192, 1024),
       "set TCP receive buffer size range: invalid option value specified"},
      {"default under min", WithTCPBufferSizeRange(4096, 1024, 8192),
       "set TCP receive buffer size range: invalid option value specified"},
      {"range in order", WithTCPBufferSizeRange(1, 1, 1), ""},
      {"sack off", WithTCPSACKEnabled(false), ""},
      {"moderation off", WithTCPModerateReceiveBuffer(false), ""},
      {"ttl 0", WithDefaultTTL(0), "set ipv4 default TTL: invalid option value specified"},
  };
  // The accepted options come first, each with a full stack that is taken down again, since the
  // next Start would fail while one is running.
  for (auto& c : cases) {
    if (!c.want.empty()) continue;
    Start({c.opt});
    EXPECT_TRUE(stack_) << c.name;
    TearDown();
  }
  for (auto& c : cases) {
    if (c.want.empty()) continue;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    auto d = device::fd::FD::Open(std::to_string(sv[0]), 1500);
    ASSERT_TRUE(d);
    // The stack is refused before it runs, so there is nothing to close but the far end. The Start
    // further down also shows that these failures do not keep the process's single place occupied.
    auto s = New(d->get(), &rec_, {c.opt});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
    close(sv[1]);
  }
  auto none = New(nullptr, &rec_, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "empty device");
  NotAnEndpoint plain;
  auto bad = New(&plain, &rec_, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "device of type plain is no link endpoint of the stack");

  // One stack per process at a time.
  Start();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  auto d = device::fd::FD::Open(std::to_string(sv[0]), 1500);
  ASSERT_TRUE(d);
  // A device of its own does not help: the limit is per process, and the stack from Start is still
  // running.
  auto second = New(d->get(), &rec_, {});
  ASSERT_FALSE(second);
  close(sv[1]);
}

}  // namespace
}  // namespace parvane::link::stack
