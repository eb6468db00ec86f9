/*
 * Exercises the connection engine over real loopback UDP sockets, with sockets owned by the test
 * playing the peer. The step tests fill the attempts list by hand, send STUN messages to the
 * engine's socket, call xmit, read or decide, and then look at the attempts, the link and what
 * arrives at the peer. The tests that start a run call init or run instead, with lambdas in place
 * of the candidate exchange and the sync and a local responder as the STUN service. Waits for
 * datagrams carry deadlines, so a lost message fails a test instead of hanging it.
 */
#include "peer/engine.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "conn/rand.h"
#include "peer/stun/stun.h"
#include "peer/testing.h"
#include "router/router.h"

namespace quillora::peer {
namespace {

using namespace std::chrono_literals;

base::TimePoint Now() { return base::RealClock().Now(); }

// A UDP socket on loopback standing for one peer address.
struct Peer {
  base::PacketConnPtr sock;
  UDPAddr addr;
  // The same address as addr, in the form sockets take as a destination and report as a source.
  base::Addr net;

  // Port 0 lets the system pick a free port, so two peers in one test share an IP but differ in
  // port.
  Peer() {
    sock = *base::ListenPacket("udp4", "127.0.0.1:0");
    net = sock->LocalAddr();
    addr = *stun::ParseUDPAddr(net.address);
  }
  void Send(std::string_view msg, const base::Addr& to) const { ASSERT_TRUE(sock->WriteTo(msg, to).has_value()); }
  // The next datagram, or nullopt after a short wait.
  std::optional<std::pair<std::string, base::Addr>> Receive(base::Duration wait = 2s) const {
    char buf[1500];
    // The deadline is a point in time, not a span, so it is set anew for each call; a passed one
    // would make the read fail at once.
    sock->SetReadDeadline(Now() + wait);
    auto p = sock->ReadFrom(buf);
    if (!p) return std::nullopt;
    return std::pair{std::string(buf, p->size), p->from};
  }
};

// An engine on its own loopback socket, driven step by step.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    e.socket = *base::ListenPacket("udp4", "127.0.0.1:0");
    self = e.socket->LocalAddr();
  }
  ~EngineTest() override { e.socket->Close(); }

  // The timeout stays zero unless the caller sets it, which xmit treats as due now. Tests finish
  // with the returned reference before the next Add, so it need not survive growth of the list.
  attempt& Add(const Peer& p, int64_t prio, std::string tid = "") {
    attempt a;
    a.Addr = p.addr;
    a.Prio = prio;
    a.tid = std::move(tid);
    e.attempts.push_back(a);
    return e.attempts.back();
  }
  // Handles one datagram, waiting for it at most 2 s.
  base::Status ReadOne() {
    // A read that times out also returns success, so a good status alone does not prove that a
    // datagram came. Tests look at the attempts, the link or the peer's socket afterwards.
    e.socket->SetReadDeadline(Now() + 2s);
    return e.read();
  }
  // The default mapped address is not a loopback one, so finding it in an attempt proves that it
  // came out of the message. The response has a fingerprint and no MAC.
  static std::string Response(std::string_view tid, const char* mapped = "198.51.100.7:3000") {
    return *stun::BindResponse(tid, *stun::ParseUDPAddr(mapped), std::nullopt, false);
  }
  static std::string Request(std::string_view tid, bool use_candidate) {
    return *stun::BindRequest(tid, std::nullopt, false, use_candidate);
  }

  attemptEngine e;
  base::Addr self;
  // Both are exactly 12 bytes, the size of a STUN transaction id; BindRequest and BindResponse
  // refuse other lengths.
  const std::string tid1 = "tid-number-1", tid2 = "tid-number-2";
};

TEST_F(EngineTest, ResponseFromAnotherSourceChangesNothing) {
  Peer p, other;
  Add(p, 65536, tid1);
  // The id is the right one and only the source port differs, so this shows that the id alone is
  // not enough to match an attempt.
  other.Send(Response(tid1), self);
  ASSERT_TRUE(ReadOne().has_value());
  EXPECT_FALSE(e.attempts[0].success);
  EXPECT_EQ(e.attempts[0].timeout, base::TimePoint{});

  // The engine reads the clock somewhere between this moment and the last check, so the new
  // timeout must lie within the two bounds however slow the machine is.
  base::TimePoint before = Now();
  p.Send(Response(tid1), self);
  ASSERT_TRUE(ReadOne().has_value());
  EXPECT_TRUE(e.attempts[0].success);
  EXPECT_EQ(e.attempts[0].localaddr.String(), "198.51.100.7:3000");
  EXPECT_GE(e.attempts[0].timeout, before + e.config.ProbeInterval);
  EXPECT_LE(e.attempts[0].timeout, Now() + e.config.ProbeInterval);
  // An answer to an attempt that is not chosen only records success; it makes no link.
  EXPECT_EQ(e.link, nullptr);
}

TEST_F(EngineTest, StaleResponsesAreDropped) {
  Peer p;
  Add(p, 65536, tid1);
  ASSERT_TRUE(e.xmit().has_value());  // a fresh id for the due attempt
  auto probe = p.Receive();
  ASSERT_TRUE(probe.has_value());
  std::string fresh = e.attempts[0].tid;
  ASSERT_NE(fresh, tid1);
  // The source address is right this time and only the id is old. The probe sent by xmit replaced
  // tid1, so a late answer to the earlier probe must not count.
  p.Send(Response(tid1), self);
  ASSERT_TRUE(ReadOne().has_value());
  EXPECT_FALSE(e.attempts[0].success);
  p.Send(Response(fresh), self);
  ASSERT_TRUE(ReadOne().has_value());
  EXPECT_TRUE(e.attempts[0].success);
}

TEST_F(EngineTest, ProbesWhatIsDue) {
  Peer a, b, c;
  Add(a, 1);
  Add(b, 2).chosen = true;
  // This has to lie closer than config.ProbeTimeout. Probing a and b moves their timeouts to about
  // now plus ProbeTimeout, and xmit returns the earliest timeout in the list, which is then c's.
  base::TimePoint later = Now() + 500ms;
  Add(c, 3).timeout = later;
  base::TimePoint before = Now();
  auto due = e.xmit();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, later);

  // The pointers into e.attempts are taken after the last Add, and by then xmit has stored the new
  // ids that the probes must carry.
  struct Want {
    const Peer* peer;
    const attempt* at;
    bool use_candidate;
  } wants[] = {{&a, &e.attempts[0], false}, {&b, &e.attempts[1], true}};
  for (const auto& w : wants) {
    auto got = w.peer->Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, self);
    auto pkt = stun::ParsePacket(got->first, std::nullopt);
    ASSERT_TRUE(pkt.has_value()) << pkt.error().Text();
    EXPECT_EQ(pkt->Class, stun::Class::kRequest);
    EXPECT_EQ(pkt->TidView(), w.at->tid);
    EXPECT_EQ(pkt->UseCandidate, w.use_candidate);
    // ParsePacket also accepts a message without a fingerprint, so its presence needs this check
    // of its own.
    EXPECT_TRUE(stun::checkFp(got->first).valid);
    EXPECT_GE(w.at->timeout, before + e.config.ProbeTimeout);
  }
  EXPECT_FALSE(c.Receive(100ms).has_value()) << "an attempt not due was probed";
  EXPECT_EQ(e.attempts[2].timeout, later);

  // With no attempts there is nothing to wait for, and the zero time says so.
  attemptEngine empty;
  empty.socket = e.socket;
  auto none = empty.xmit();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, base::TimePoint{});
}

TEST_F(EngineTest, RandomSourceFailureEndsProbing) {
  Peer a;
  Add(a, 1);
  conn::SetRandSourceForTest([](std::span<char>) -> base::Status { return base::Fail("entropy gone"); });
  auto due = e.xmit();
  // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and the
  // failing source would stay in place for later tests.
  conn::SetRandSourceForTest(nullptr);
  ASSERT_FALSE(due.has_value());
  EXPECT_EQ(due.error().Text(), "entropy gone");
}

TEST_F(EngineTest, RequestsAreAnsweredAndUseCandidateChecked) {
  Peer known, stranger;
  Add(known, 65536);

  // Any source is answered with the address it was seen at.
  stranger.Send(Request(tid1, true), self);
  ASSERT_TRUE(ReadOne().has_value());
  auto answer = stranger.Receive();
  ASSERT_TRUE(answer.has_value());
  auto pkt = stun::ParsePacket(answer->first, std::nullopt);
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ(pkt->Class, stun::Class::kSuccessResponse);
  EXPECT_EQ(pkt->TidView(), tid1);
  EXPECT_EQ(*pkt->Addr, stranger.addr);
  // The request carried USE-CANDIDATE, but the stranger's address belongs to no attempt, so it is
  // answered and otherwise ignored without an error.
  EXPECT_EQ(e.link, nullptr);

  // USE-CANDIDATE from an address probed without success.
  known.Send(Request(tid2, true), self);
  // The attempt for this address has success still false, so the peer is choosing a path that this
  // side never saw working, and the step fails.
  auto bad = ReadOne();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Initiator told us to use bad link");
  EXPECT_TRUE(known.Receive().has_value()) << "the request is answered first";
}

TEST_F(EngineTest, UseCandidateFromAnAnsweredAddressMakesTheLink) {
  Peer p;
  attempt& a = Add(p, 65536);
  // Puts the attempt by hand into the state an earlier response would leave: answered, with the
  // mapped address stored.
  a.success = true;
  a.localaddr = *stun::ParseUDPAddr("198.51.100.7:3000");
  e.socket->SetWriteDeadline(Now() + 1h);

  p.Send(Request(tid1, false), self);  // a plain check changes nothing
  ASSERT_TRUE(ReadOne().has_value());
  EXPECT_EQ(e.link, nullptr);
  ASSERT_TRUE(p.Receive().has_value());

  p.Send(Request(tid2, true), self);
  ASSERT_TRUE(ReadOne().has_value());
  ASSERT_NE(e.link, nullptr);
  // The local end is the mapped address stored in the attempt, not the loopback address the socket
  // is bound to.
  EXPECT_EQ(e.link->Local().String(), "198.51.100.7:3000");
  EXPECT_EQ(e.link->Remote(), p.addr);
  EXPECT_EQ(e.link->RemoteAddr(), p.net);

  // The socket's deadlines were cleared: a read now waits for data.
  p.Send("payload", self);
  char buf[64];
  auto n = e.link->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "payload");
}

TEST_F(EngineTest, ResponseToTheChosenProbeMakesTheLink) {
  Peer p;
  attempt& a = Add(p, 65536, tid1);
  a.success = true;
  a.chosen = true;
  a.localaddr = *stun::ParseUDPAddr("198.51.100.7:3000");
  p.Send(Response(tid1, "198.51.100.8:4000"), self);
  ASSERT_TRUE(ReadOne().has_value());
  ASSERT_NE(e.link, nullptr);
  EXPECT_EQ(e.link->Local().String(), "198.51.100.7:3000");
  EXPECT_EQ(e.link->Remote(), p.addr);
}

TEST_F(EngineTest, DatagramsThatAreNoBindingAreDropped) {
  Peer p;
  Add(p, 65536, tid1);
  stun::header h;
  // ParsePacket takes the class from bits 4 and 8: 0x0102 has only bit 8 set, giving class 2, and
  // its method is 2 where Binding is 1.
  h.TypeCode = 0x0102;  // a success response of another method
  // The three built messages carry the attempt's own id and come from its address, so only their
  // type can be the reason to drop them.
  std::copy(tid1.begin(), tid1.end(), h.Tid.begin());
  std::string other_method = *stun::buildPacket("", std::nullopt, false, h);
  h.TypeCode = 0x0111;  // a Binding error response
  std::string error_response = *stun::buildPacket("", std::nullopt, false, h);
  h.TypeCode = 0x0011;  // a Binding indication
  std::string indication = *stun::buildPacket("", std::nullopt, false, h);
  // The first message has 16 bytes, fewer than the 20 of a STUN header.
  for (const std::string& m : {std::string("\x01\x02 a KCP segment"), other_method, error_response, indication}) {
    p.Send(m, self);
    ASSERT_TRUE(ReadOne().has_value());
    EXPECT_FALSE(e.attempts[0].success);
  }
  EXPECT_FALSE(p.Receive(100ms).has_value()) << "nothing is answered";

  // A read time-out ends the step quietly; a closed socket ends the run.
  e.socket->SetReadDeadline(Now() + 10ms);
  EXPECT_TRUE(e.read().has_value());
  e.socket->Close();
  EXPECT_FALSE(e.read().has_value());
}

// The answered attempt with the greatest priority wins, but it must be above 0, and an equal later
// one does not replace an earlier one. In "greatest priority" the answered values are 65536,
// 196608 and 131072, so index 1 wins although the unanswered index 3 holds 4294967296.
TEST_F(EngineTest, Decision) {
  struct A {
    int64_t prio;
    bool success;
  };
  struct Case {
    const char* name;
    std::vector<A> attempts;
    int chosen;  // -1: "No feasible connection to peer"
  } cases[] = {
      {"nothing answered", {{65536, false}, {4294967296, false}}, -1},
      {"only priority 0 answered", {{0, true}, {65536, false}}, -1},
      {"negative priority", {{-5, true}}, -1},
      {"greatest priority", {{65536, true}, {196608, true}, {131072, true}, {4294967296, false}}, 1},
      {"ties go to the first", {{0, true}, {131072, true}, {131072, true}}, 1},
      {"private first", {{4294967296, true}, {65536, true}, {131072, true}, {196608, true}}, 0},
  };
  // All attempts can share one address, since the cases differ only in priority and success.
  Peer p;
  for (const auto& c : cases) {
    e.attempts.clear();
    for (const auto& a : c.attempts) {
      attempt& at = Add(p, a.prio);
      at.success = a.success;
      // A timeout in the future makes the check for a zero one below meaningful: decide has to
      // make the chosen attempt due at once, so that the next xmit sends its probe with
      // USE-CANDIDATE.
      at.timeout = Now() + 1s;
    }
    auto s = e.decide();
    if (c.chosen < 0) {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Text(), "No feasible connection to peer") << c.name;
      for (const auto& a : e.attempts) EXPECT_FALSE(a.chosen) << c.name;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.name;
    for (size_t i = 0; i < e.attempts.size(); i++) {
      EXPECT_EQ(e.attempts[i].chosen, static_cast<int>(i) == c.chosen) << c.name << " " << i;
    }
    EXPECT_EQ(e.attempts[c.chosen].timeout, base::TimePoint{}) << c.name;
  }
}

TEST(SetTTL, SetsTheSocketsTimeToLive) {
  // An IPv4 socket, and a socket on every address (IPv6 with IPv4 mapped),
  // as the product's punching socket is.
  for (auto [network, address] : {std::pair{"udp4", "127.0.0.1:0"}, std::pair{"udp", ":0"}}) {
    auto sock = base::ListenPacket(network, address);
    if (!sock) {
      ADD_FAILURE() << network << " " << address << ": " << sock.error().Text();
      continue;
    }
    ASSERT_TRUE(setTTL(**sock, 5).has_value()) << network;
    int ttl = 0;
    // Asks the system for the value through the raw descriptor, so the test does not rest on
    // setTTL's own word.
    ASSERT_TRUE(base::ControlPacketConn(**sock, [&](int fd) -> base::Status {
                  socklen_t len = sizeof ttl;
                  if (getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &len) != 0) return base::Fail("getsockopt");
                  return base::Ok();
                }).has_value());
    EXPECT_EQ(ttl, 5) << network;
    // Wrapped or closed sockets cannot be reached.
    auto wrapped = conn::NewAESStunConn(*sock);
    EXPECT_TRUE(setTTL(*wrapped, 5).error().Is(base::ErrNotSupported()));
    (*sock)->Close();
    EXPECT_TRUE(setTTL(**sock, 5).error().Is(base::ErrClosed()));
  }
}

// Starting a run: gathering, the swap of lists, the checks of the peer's
// list, the first probes and the barrier.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseInterfaces({"192.0.2.10"});
    // Bound to all addresses, because gathering refuses a loopback socket and lists the interfaces
    // only for an unspecified address.
    e.socket = *base::ListenPacket("udp4", "0.0.0.0:0");
    e.stunServer = stun_.Address();
    // Records the order of the barrier's two halves; true stands for waiting on the peer, false
    // for signalling it.
    e.syncPeer = [this](bool read) {
      syncs.push_back(read);
      return base::Ok();
    };
  }
  void TearDown() override {
    e.socket->Close();
    // The faked interface list is shared by the whole process and would otherwise leak into later
    // tests.
    router::SetSourcesForTest({});
  }
  // The peer's list the exchange answers.
  void PeerSends(std::string json) {
    // The text is captured by value because the lambda runs in init, long after PeerSends has
    // returned.
    e.exchangeCandidates = [this, json](std::string_view local) {
      sent = std::string(local);
      return json;
    };
  }

  testing::StunResponder stun_{*base::ListenPacket("udp4", "127.0.0.1:0")};
  attemptEngine e;
  std::string sent;
  std::vector<bool> syncs;
};

TEST_F(InitTest, SwapsListsAndHoldsTheBarrier) {
  // The peer's loopback candidate is dropped: nothing is probed.
  Peer peer;
  PeerSends(EncodeCandidates({candidate{peer.addr, 65536, false}}));
  for (bool initiator : {true, false}) {
    syncs.clear();
    e.initiator = initiator;
    base::TimePoint before = Now();
    ASSERT_TRUE(e.init().has_value());
    auto local = DecodeCandidates(sent);
    ASSERT_TRUE(local.has_value()) << sent;
    ASSERT_EQ(local->size(), 3u);  // the interface address, the reflexive address and its guess
    EXPECT_EQ((*local)[0].Addr.IP.String(), "192.0.2.10");
    // The responder is reached over loopback, so that is the address it sees.
    EXPECT_EQ((*local)[1].Addr.IP.String(), "127.0.0.1");
    EXPECT_EQ((*local)[0].Prio, 0);
    // The initiator reads first and then writes, the follower the other way round. If both began
    // by reading, each would wait for the other.
    EXPECT_EQ(syncs, (std::vector<bool>{initiator, !initiator}));
    EXPECT_TRUE(e.attempts.empty());
    EXPECT_GE(e.decideAt, before + e.config.DecisionTime);
  }
  EXPECT_FALSE(peer.Receive(100ms).has_value()) << "a loopback candidate was probed";
}

TEST_F(InitTest, FailuresBeforeTheProbes) {
  Peer peer;
  // Both lists are one over their limit, 33 against 32 and 3 against 2. They hold only loopback
  // addresses, which a run drops, so the refusal shows that counting comes before dropping.
  std::vector<candidate> hostile;
  for (int i = 0; i < 33; i++) hostile.push_back(candidate{peer.addr, 0, false});
  std::vector<candidate> ranged(3, candidate{peer.addr, 0, true});
  struct Case {
    std::string peer_json;
    std::string want;
  } cases[] = {
      {"", "xchg failed"},
      {"{not json", "invalid character in candidate list"},
      {EncodeCandidates(hostile), "peer offered 33 candidates, more than the 32 allowed"},
      {EncodeCandidates(ranged), "peer asked for 3 ranged candidates, more than the 2 allowed"},
  };
  for (const auto& c : cases) {
    PeerSends(c.peer_json);
    syncs.clear();
    auto s = e.init();
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    // A refused list ends init before the barrier, so no half of the sync has run.
    EXPECT_TRUE(syncs.empty());
    EXPECT_TRUE(e.attempts.empty());
  }
  EXPECT_FALSE(peer.Receive(100ms).has_value()) << "a refused list was probed";
}

TEST_F(InitTest, SyncFailureEndsTheRun) {
  // "null" decodes as an empty list, so init gets past the exchange and reaches the barrier.
  PeerSends("null");
  e.syncPeer = [](bool read) -> base::Status {
    if (read) return base::Fail("read tcp: i/o timeout");
    return base::Ok();
  };
  // The follower writes first, which succeeds here, so the failure comes from the second half of
  // the barrier.
  e.initiator = false;
  auto s = e.init();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "read tcp: i/o timeout");
}

TEST_F(InitTest, PeerThatNeverChoosesTimesOut) {
  // A peer list with nothing to probe: the follower hears nothing and gives
  // up PeerDeadline after the barrier.
  PeerSends("null");
  e.initiator = false;
  // Shortened to keep the test quick; the error text prints this value.
  e.config.PeerDeadline = 300ms;
  base::TimePoint before = Now();
  auto link = e.run();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Text(), "haven't heard from my peer after 300ms");
  EXPECT_GE(Now(), before + 300ms);
}

}  // namespace
}  // namespace quillora::peer
