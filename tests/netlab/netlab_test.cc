#include "tests/netlab/netlab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>

#include "lib/base/conn.h"

namespace quillora::tests::netlab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

base::TimePoint In(base::Duration d) { return base::RealClock().Now() + d; }

base::PacketConnPtr Udp(Host& h, int port) {
  auto c = h.Thread().Run([&] { return base::ListenPacket("udp4", "0.0.0.0:" + std::to_string(port)); });
  if (!c) throw Error(h.Role() + ": udp " + std::to_string(port) + ": " + c.error().Text());
  return *c;
}

// The sender's address as the receiver sees it, or nullopt when nothing
// came within `wait`.
std::optional<std::string> Receive(base::PacketConn& c, base::Duration wait) {
  char buf[256];
  c.SetReadDeadline(In(wait));
  auto p = c.ReadFrom(buf);
  if (!p) return std::nullopt;
  return p->from.address;
}

void Send(base::PacketConn& c, const std::string& to) { ASSERT_TRUE(c.WriteTo("hello", base::Addr{"udp", to})); }

std::string Ip(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }
std::string Port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

bool NamespaceExists(const std::string& name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

TEST(NetlabTest, NatKinds) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab lab("NetlabTest.NatKinds");
  auto& a = lab.AddPublicHost("a");
  auto& b = lab.AddPublicHost("b");
  auto& c3 = lab.AddPublicHost("c");
  auto a1 = Udp(a, 7000), a2 = Udp(a, 7001), b1 = Udp(b, 7000), c1 = Udp(c3, 7000);

  struct Case {
    Nat nat;
    bool out;              // the LAN reaches the public side over UDP
    bool other_port;       // the peer answers from another port
    bool other_host;       // a public host never contacted reaches the mapping
    bool same_mapping;     // one external port for both peers
  } cases[] = {
      {Nat::kOneToOne, true, true, true, true},
      {Nat::kAddressRestricted, true, true, false, true},
      {Nat::kPortRestricted, true, false, false, true},
      {Nat::kSymmetric, true, false, false, false},
      {Nat::kUdpDropped, false, false, false, false},
      {Nat::kFirewall, true, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(NatName(c.nat)));
    auto& gw = lab.AddGateway("gw" + std::to_string(n), c.nat);
    auto& pc = lab.AddHost(gw, "pc" + std::to_string(n));
    n++;
    auto sock = Udp(pc, 40000);

    Send(*sock, a.Address() + ":7000");
    auto seen = Receive(*a1, c.out ? seconds(5) : milliseconds(300));
    if (!c.out) {
      EXPECT_FALSE(seen) << "UDP got out";
      continue;
    }
    ASSERT_TRUE(seen) << "nothing reached the public side";
    EXPECT_EQ(Ip(*seen), c.nat == Nat::kFirewall ? pc.Address() : gw.WanAddress());
    if (c.nat != Nat::kSymmetric) {
      EXPECT_EQ(Port(*seen), "40000") << "the mapping keeps the port";
    }

    Send(*a1, *seen);
    EXPECT_TRUE(Receive(*sock, seconds(5))) << "the reply did not come back";
    Send(*a2, *seen);
    EXPECT_EQ(Receive(*sock, c.other_port ? seconds(5) : milliseconds(300)).has_value(), c.other_port)
        << "the same peer from another port";
    // Another peer before any stranger knocks (a refused knock holds a
    // conntrack entry that would move the next mapping to another port).
    Send(*sock, b.Address() + ":7000");
    auto seen_b = Receive(*b1, seconds(5));
    ASSERT_TRUE(seen_b);
    EXPECT_EQ(*seen_b == *seen, c.same_mapping) << *seen << " and " << *seen_b;
    Send(*c1, *seen);
    EXPECT_EQ(Receive(*sock, c.other_host ? seconds(5) : milliseconds(300)).has_value(), c.other_host)
        << "a public host never contacted";
  }
}

TEST(NetlabTest, TcpThroughNatAndFirewall) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab lab("NetlabTest.Tcp");
  auto& nat = lab.AddGateway("nat", Nat::kPortRestricted);
  auto& fw = lab.AddGateway("fw", Nat::kFirewall);
  auto& pc = lab.AddHost(nat, "pc");
  auto& server = lab.AddHost(fw, "server");
  auto& peer = lab.AddPublicHost("peer");
  EXPECT_EQ(peer.Address(), "198.20.0.101");
  EXPECT_EQ(pc.Address(), "192.168.101.2");
  EXPECT_EQ(server.Address(), "198.21.2.2");

  auto l = peer.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:7000"); });
  ASSERT_TRUE(l) << l.error().Text();
  auto c = pc.Thread().Run([&] { return base::Dial("tcp", peer.Address() + ":7000", seconds(5)); });
  ASSERT_TRUE(c) << c.error().Text();
  auto in = (*l)->Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ(Ip((*in)->RemoteAddr().address), nat.WanAddress());

  // Behind the firewall the host keeps its own address, and is not reached.
  auto from_fw = server.Thread().Run([&] { return base::Dial("tcp", peer.Address() + ":7000", seconds(5)); });
  ASSERT_TRUE(from_fw) << from_fw.error().Text();
  auto in2 = (*l)->Accept();
  ASSERT_TRUE(in2);
  EXPECT_EQ(Ip((*in2)->RemoteAddr().address), server.Address());
  auto sl = server.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:7001"); });
  ASSERT_TRUE(sl);
  auto blocked = peer.Thread().Run([&] { return base::Dial("tcp", server.Address() + ":7001", milliseconds(500)); });
  EXPECT_FALSE(blocked) << "the firewall let a new connection in";
}

TEST(NetlabTest, LossPerDirection) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab lab("NetlabTest.Loss");
  auto& gw = lab.AddGateway("gw", Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto& peer = lab.AddPublicHost("peer");
  auto from = Udp(pc, 40000), to = Udp(peer, 7000), back = Udp(peer, 7001);
  auto count = [](base::PacketConn& src, base::PacketConn& dst, const std::string& addr, int n) {
    for (int i = 0; i < n; i++) {
      src.WriteTo("datagram", base::Addr{"udp", addr});
      if (i % 50 == 49) std::this_thread::sleep_for(milliseconds(2));  // stay under the socket buffer
    }
    int got = 0;
    while (Receive(dst, milliseconds(300))) got++;
    return got;
  };
  const std::string peer_addr = peer.Address() + ":7000";
  EXPECT_EQ(count(*from, *to, peer_addr, 200), 200);
  pc.Uplink().SetLoss(Dir::kUp, 1.0);
  EXPECT_EQ(count(*from, *to, peer_addr, 50), 0);
  pc.Uplink().SetLoss(Dir::kUp, 0.5);
  int half = count(*from, *to, peer_addr, 400);
  EXPECT_GT(half, 100);  // 200 expected; the bounds are 10 standard deviations away
  EXPECT_LT(half, 300);
  pc.Uplink().SetLoss(Dir::kUp, 0);
  EXPECT_EQ(count(*from, *to, peer_addr, 200), 200);

  // Towards the host: the peer answers through the mapping just made.
  Send(*from, peer.Address() + ":7001");
  auto mapped = Receive(*back, seconds(5));
  ASSERT_TRUE(mapped);
  pc.Uplink().SetLoss(Dir::kDown, 1.0);
  EXPECT_EQ(count(*back, *from, *mapped, 50), 0);
  pc.Uplink().SetLoss(Dir::kDown, 0);
  EXPECT_EQ(count(*back, *from, *mapped, 100), 100);
}

TEST(NetlabTest, RateLimitsOneDirection) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab lab("NetlabTest.Rate");
  auto& gw = lab.AddGateway("gw", Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto& peer = lab.AddPublicHost("peer");
  pc.Uplink().SetRate(Dir::kUp, 800);  // 100 KB/s
  EXPECT_NE(pc.Exec({"tc", "qdisc", "show", "dev", "eth0"}).find("tbf"), std::string::npos);

  auto l = peer.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:7000"); });
  ASSERT_TRUE(l);
  auto c = pc.Thread().Run([&] { return base::Dial("tcp", peer.Address() + ":7000", seconds(5)); });
  ASSERT_TRUE(c);
  auto in = (*l)->Accept();
  ASSERT_TRUE(in);
  const size_t total = 200 * 1024;
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] { (void)(*c)->Write(std::string(total, 'x')); });
  (*in)->SetReadDeadline(In(seconds(60)));
  std::string got;
  char buf[16384];
  while (got.size() < total) {
    auto r = (*in)->Read(buf);
    if (!r || *r == 0) {
      ADD_FAILURE() << (r ? "end of stream" : r.error().Text());
      break;
    }
    got.append(buf, *r);
  }
  (*c)->Close();
  writer.join();
  ASSERT_EQ(got.size(), total);
  // A limiter can only slow the transfer down: 200 KiB at 100 KB/s needs
  // about two seconds less the bucket, whatever the load of the machine.
  EXPECT_GT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  pc.Uplink().SetRate(Dir::kUp, 0);
  EXPECT_EQ(pc.Exec({"tc", "qdisc", "show", "dev", "eth0"}).find("tbf"), std::string::npos);
}

// A delay can only lengthen a round trip: one at each host gives at least
// their sum to the connect (SYN there, SYN-ACK back) and to every exchange;
// a stream arrives whole and in order while packets are held.
TEST(NetlabTest, DelayHoldsWhatReachesAHost) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab lab("NetlabTest.Delay");
  auto& a = lab.AddPublicHost("a");
  auto& b = lab.AddPublicHost("b");
  a.Uplink().SetDelay(milliseconds(100));
  b.Uplink().SetDelay(milliseconds(50));
  auto l = b.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:7000"); });
  ASSERT_TRUE(l);
  auto start = std::chrono::steady_clock::now();
  auto c = a.Thread().Run([&] { return base::Dial("tcp", b.Address() + ":7000", seconds(10)); });
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
  auto in = (*l)->Accept();
  ASSERT_TRUE(in);
  (*in)->SetReadDeadline(In(seconds(60)));
  (*c)->SetReadDeadline(In(seconds(60)));

  char one;
  for (int i = 0; i < 3; i++) {
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*c)->Write("p"));
    ASSERT_TRUE((*in)->Read(std::span<char>(&one, 1)));
    ASSERT_TRUE((*in)->Write("q"));
    ASSERT_TRUE((*c)->Read(std::span<char>(&one, 1)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150)) << "round trip " << i;
  }

  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] { (void)(*c)->Write(sent); });
  std::string got;
  char buf[16384];
  while (got.size() < sent.size()) {
    auto r = (*in)->Read(buf);
    if (!r || *r == 0) {
      ADD_FAILURE() << (r ? "end of stream" : r.error().Text());
      break;
    }
    got.append(buf, *r);
  }
  writer.join();
  EXPECT_TRUE(got == sent) << "the stream arrived changed";

  // Lifted: the link carries on.
  a.Uplink().SetDelay(milliseconds(0));
  b.Uplink().SetDelay(milliseconds(0));
  ASSERT_TRUE((*c)->Write("p"));
  ASSERT_TRUE((*in)->Read(std::span<char>(&one, 1)));
  EXPECT_EQ(one, 'p');
}

TEST(NetlabTest, ProgramsRunInsideAndStop) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab lab("NetlabTest.Programs");
  auto& gw = lab.AddGateway("gw", Nat::kPortRestricted);
  auto p = gw.Start({"ip", "-o", "-4", "addr", "show", "dev", "wan0"});
  EXPECT_TRUE(p->WaitOutput(gw.WanAddress())) << p->Output();
  auto sleeper = gw.Start({"sleep", "600"});
  EXPECT_TRUE(sleeper->Running());
  sleeper->Stop();
  EXPECT_FALSE(sleeper->Running());
  EXPECT_THROW(gw.Exec({"false"}), Error);
}

// A second run of the same lab (another test process on the machine) uses
// the same names: it must not take the first run's namespaces for leftovers
// and end the programs inside, but wait for it (here not at all) and fail.
TEST(NetlabTest, ARunInUseIsNotTakenForLeftovers) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab first("NetlabTest.InUse");
  auto& h = first.AddPublicHost("h");
  auto sleeper = h.Start({"sleep", "600"});
  ASSERT_TRUE(sleeper->Running());
  try {
    Lab second("NetlabTest.InUse", std::chrono::milliseconds(0));
    ADD_FAILURE() << "a second lab of the same name was built while the first lives";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another process"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(sleeper->Running());
  EXPECT_TRUE(NamespaceExists(h.Name()));
  sleeper->Stop();
}

TEST(NetlabTest, TeardownAndLeftoversOfACrashedRun) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  const std::string prefix = Lab::PrefixFor("NetlabTest.Leftovers");
  // What a crashed run leaves: a namespace with a program still inside.
  MustRun({"ip", "netns", "add", prefix + "-old"});
  const auto old_folder = std::filesystem::temp_directory_path() / (prefix + "-crashed");
  std::filesystem::create_directories(old_folder);
  Program stray({FindTool("ip"), "netns", "exec", prefix + "-old", FindTool("sleep"), "600"}, "/dev/null");
  ASSERT_TRUE(stray.Running());
  // Until it has joined the namespace, the stray is not yet what a crashed
  // run leaves, and the lab could not find it there.
  bool inside = false;
  for (int i = 0; i < 500 && !inside; i++) {
    inside = !RunCommand({FindTool("ip"), "netns", "pids", prefix + "-old"}).output.empty();
    if (!inside) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(inside) << "the stray program never entered its namespace";
  std::string folder;
  std::unique_ptr<Program> forgotten;  // outlives the lab, which must end it
  {
    Lab lab("NetlabTest.Leftovers");
    EXPECT_FALSE(NamespaceExists(prefix + "-old"));
    EXPECT_FALSE(std::filesystem::exists(old_folder));
    // The stray program was ended (and is reaped here).
    for (int i = 0; i < 500 && stray.Running(); i++) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(stray.Running());
    auto& gw = lab.AddGateway("gw", Nat::kSymmetric);
    lab.AddHost(gw, "pc");
    lab.AddPublicHost("peer");
    folder = lab.Folder();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(NamespaceExists(gw.Name()));
    EXPECT_EQ(gw.Name(), prefix + "-gw");
    forgotten = gw.Start({"sleep", "600"});
  }
  for (int i = 0; i < 500 && forgotten->Running(); i++) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(forgotten->Running()) << "a program outlived its lab";
  for (const char* role : {"sw", "gw", "pc", "peer"}) EXPECT_FALSE(NamespaceExists(prefix + "-" + role)) << role;
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the lab's folder stayed";
}

TEST(NetlabTest, BadRoleIsRefused) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  Lab lab("NetlabTest.BadRole");
  EXPECT_THROW(lab.AddPublicHost("no-dash"), Error);
  EXPECT_THROW(lab.AddPublicHost(""), Error);
}

}  // namespace
}  // namespace quillora::tests::netlab
