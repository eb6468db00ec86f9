// Hole punching between two hosts of the network lab: each side runs the
// engine on a task inside its own namespace, the candidate lists and the
// barrier travel over an in-process pipe (the cloud's side channel in the
// product), and the fake cloud's obfuscated STUN service answers on the
// public side.
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/conn.h"
#include "peer/engine.h"
#include "peer/stun/stun.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/netlab.h"

namespace quillora::peer {
namespace {

using namespace std::chrono_literals;
namespace netlab = tests::netlab;
namespace fakecloud = tests::fakecloud;

constexpr int kStunPort = 3478;

base::TimePoint Now() { return base::RealClock().Now(); }

// One end of the side channel: length-prefixed lists, 32-byte sync tokens,
// every wait bounded.
class SideChannel {
 public:
  explicit SideChannel(base::ConnPtr c) : c_(std::move(c)) {}

  std::string Exchange(std::string_view local) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; i++) frame[i] = static_cast<char>(local.size() >> (24 - 8 * i));
    frame += local;
    c_->SetWriteDeadline(Now() + 10s);
    if (!base::WriteAll(*c_, frame)) return "";
    c_->SetReadDeadline(Now() + 30s);
    char len[4];
    if (!base::ReadFull(*c_, len)) return "";
    size_t n = 0;
    for (char b : len) n = n << 8 | static_cast<uint8_t>(b);
    std::string peer(n, '\0');
    if (!base::ReadFull(*c_, peer)) return "";
    c_->SetReadDeadline({});
    return peer;
  }

  base::Status Sync(bool read) {
    char token[32] = {};
    if (read) {
      c_->SetReadDeadline(Now() + 10s);
      auto s = base::ReadFull(*c_, token);
      c_->SetReadDeadline({});
      return s;
    }
    c_->SetWriteDeadline(Now() + 10s);
    return base::WriteAll(*c_, std::string_view(token, sizeof token));
  }

 private:
  base::ConnPtr c_;
};

struct Side {
  netlab::Host* host = nullptr;
  bool initiator = false;
  base::Result<std::shared_ptr<Conn>> result = base::Fail("not run");
  base::PacketConnPtr sock;  // closed when the side goes
  base::Duration took{};

  ~Side() {
    if (sock) sock->Close();
  }
};

// Runs both engines at once and waits for both.
void RunPair(Side& a, Side& b, const Config& cfg, int ttl = 5) {
  auto [ca, cb] = base::ConnPair();
  SideChannel cha(ca), chb(cb);
  std::thread ta, tb;
  auto start = [&](Side& s, SideChannel& ch, std::thread& t) {
    s.host->Thread().Run([&] {
      // The product's punching socket: every address, an ephemeral port.
      auto sock = base::ListenPacket("udp", ":0");
      ASSERT_TRUE(sock.has_value()) << sock.error().Text();
      s.sock = *sock;
      t = std::thread([&s, &ch, &cfg, ttl] {
        base::TimePoint t0 = Now();
        s.result = ConnectSockOpt(
            s.sock, [&ch](std::string_view local) { return ch.Exchange(local); },
            [&ch](bool read) { return ch.Sync(read); }, s.initiator, ttl, cfg);
        s.took = Now() - t0;
      });
    });
  };
  start(a, cha, ta);
  start(b, chb, tb);
  if (ta.joinable()) ta.join();
  if (tb.joinable()) tb.join();
}

// Sends a payload over one link and reads it on the other, skipping probes
// that were still on their way.
void ExpectCarries(Conn& from, Conn& to) {
  ASSERT_TRUE(from.Write("over the punched hole").has_value());
  to.SetReadDeadline(Now() + 5s);
  char buf[1500];
  while (true) {
    auto n = to.Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    std::string_view got(buf, *n);
    if (stun::ParsePacket(got, std::nullopt).has_value()) continue;
    EXPECT_EQ(got, "over the punched hole");
    return;
  }
}

// Both sides made a link, each reporting the other's pair mirrored, and it
// carries a datagram from the initiator.
void ExpectLinked(const Side& a, const Side& b) {
  ASSERT_TRUE(a.result.has_value()) << "initiator: " << a.result.error().Text();
  ASSERT_TRUE(b.result.has_value()) << "follower: " << b.result.error().Text();
  Conn& la = **a.result;
  Conn& lb = **b.result;
  EXPECT_EQ(la.Local(), lb.Remote());
  EXPECT_EQ(la.Remote(), lb.Local());
  ExpectCarries(la, lb);
}

// Home routers drop datagrams sent to themselves that nothing asked for, so
// a peer's early probe leaves no state on the gateway that would make it
// map the other way onto another port.
void DropUnsolicited(netlab::Gateway& gw) {
  gw.Iptables({"-A", "INPUT", "-i", netlab::Gateway::kWanDevice, "-p", "udp", "-m", "conntrack", "--ctstate", "NEW",
               "-j", "DROP"});
}

struct Lab {
  explicit Lab(const std::string& name) : lab(name) {}
  netlab::Lab lab;
  std::unique_ptr<fakecloud::FakeCloud> cloud;

  // The fake cloud's STUN service (obfuscated, as the cloud's) on a public
  // host, which gets the second address the service wants; its other
  // services stay on that host's loopback.
  Config StunOn(netlab::Host& host) {
    std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    host.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    auto fc = fakecloud::FakeCloud::Start(
        {.prefix = {netlab::FindTool("ip"), "netns", "exec", host.Name()},
         .args = {"-stun-ip1", host.Address(), "-stun-ip2", second, "-stun-port1", std::to_string(kStunPort)}});
    Config cfg;
    if (!fc) {
      ADD_FAILURE() << fc.error().Text();
      return cfg;
    }
    cloud = std::move(*fc);
    cfg.StunServer = cloud->Addrs().stun;
    EXPECT_EQ(cfg.StunServer, host.Address() + ":" + std::to_string(kStunPort));
    return cfg;
  }

  // Two LANs behind gateways of one kind, host "a" (the initiator) on the
  // first and "b" on the second, and the STUN service.
  Config TwoLans(netlab::Nat nat, Side& a, Side& b) {
    auto& gwa = lab.AddGateway("gwa", nat);
    auto& gwb = lab.AddGateway("gwb", nat);
    DropUnsolicited(gwa);
    DropUnsolicited(gwb);
    a = Side{&lab.AddHost(gwa, "a"), true};
    b = Side{&lab.AddHost(gwb, "b"), false};
    return StunOn(lab.AddPublicHost("stun"));
  }
};

TEST(PunchLab, TwoLansBehindMasqueradeGetALink) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab l("PunchLab.TwoLansBehindMasqueradeGetALink");
  Side a, b;
  Config cfg = l.TwoLans(netlab::Nat::kPortRestricted, a, b);

  RunPair(a, b, cfg);
  ASSERT_NO_FATAL_FAILURE(ExpectLinked(a, b));
  // The pair is the gateways' public addresses.
  EXPECT_EQ((*a.result)->Local().IP.String(), a.host->Gate()->WanAddress());
  EXPECT_EQ((*a.result)->Remote().IP.String(), b.host->Gate()->WanAddress());
  ExpectCarries(**b.result, **a.result);
}

TEST(PunchLab, OneLanLinksOverPrivateAddresses) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab l("PunchLab.OneLanLinksOverPrivateAddresses");
  auto& gw = l.lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& ha = l.lab.AddHost(gw, "a");
  auto& hb = l.lab.AddHost(gw, "b");
  Config reachable = l.StunOn(l.lab.AddPublicHost("stun"));
  Config unreachable = reachable;
  unreachable.StunServer = std::string(netlab::Lab::kPublicNet) + ".250:" + std::to_string(kStunPort);

  struct Case {
    const char* name;
    const Config& cfg;
  } cases[] = {{"STUN answers", reachable}, {"STUN unreachable", unreachable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side a{&ha, true}, b{&hb, false};
    RunPair(a, b, c.cfg);
    ASSERT_NO_FATAL_FAILURE(ExpectLinked(a, b));
    EXPECT_EQ((*a.result)->Remote().IP.String(), hb.Address());
    EXPECT_EQ((*b.result)->Remote().IP.String(), ha.Address());
  }
}

TEST(PunchLab, RandomPortsOnBothSidesFail) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab l("PunchLab.RandomPortsOnBothSidesFail");
  Side a, b;
  Config cfg = l.TwoLans(netlab::Nat::kSymmetric, a, b);

  RunPair(a, b, cfg);
  ASSERT_FALSE(a.result.has_value());
  EXPECT_EQ(a.result.error().Text(), "No feasible connection to peer");
  ASSERT_FALSE(b.result.has_value());
  EXPECT_EQ(b.result.error().Text(), "haven't heard from my peer after 6s");
  // The initiator decides at DecisionTime, the follower gives up at
  // PeerDeadline (both after the barrier).
  EXPECT_GE(a.took, cfg.DecisionTime);
  EXPECT_GE(b.took, cfg.PeerDeadline);
}

}  // namespace
}  // namespace quillora::peer
