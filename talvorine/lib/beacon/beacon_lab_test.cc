// The beacon between two hosts of one LAN of the network lab: broadcasts
// and multicasts stay on the lab's bridge.
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "talvorine/lib/beacon/beacon.h"
#include "tests/netlab/netlab.h"

namespace talvorine::beacon {
namespace {

namespace netlab = quillora::tests::netlab;

// A beacon served on a task that lives in a namespace of the lab.
class NsBeacon {
 public:
  NsBeacon(netlab::Host& h, std::function<InterfacePtr()> make) {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx_ = c;
    cancel_ = cancel;
    b_ = make();
    // Tasks started from the namespace's task live in the namespace.
    h.Thread().Run([this] { task_ = std::thread([this] { (void)b_->Serve(ctx_); }); });
  }
  ~NsBeacon() {
    cancel_();
    if (task_.joinable()) task_.join();
    // Receivers still waiting returned when the beacon stopped.
    for (auto& t : helpers) t.join();
  }
  Interface& operator*() { return *b_; }
  Interface* operator->() { return b_.get(); }
  std::vector<std::thread> helpers;

 private:
  InterfacePtr b_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

// The next datagram of a beacon within a limit, on a helper task (Recv has
// no limit of its own).
std::optional<recv> RecvWithin(NsBeacon& b, std::chrono::seconds limit) {
  auto got = std::make_shared<std::optional<recv>>();
  auto done = std::make_shared<base::StopSignal>();
  b.helpers.emplace_back([&b, got, done] {
    *got = b->Recv();
    done->Close();
  });
  // A receiver that waits on ends when the beacon stops.
  if (!done->WaitFor(limit)) return std::nullopt;
  return *got;
}

// Sends until the other side hears one (its reader may bind later).
std::optional<recv> SendUntilHeard(NsBeacon& from, NsBeacon& to, const std::string& payload) {
  for (int i = 0; i < 50; ++i) {
    from->Send(payload);
    if (auto r = RecvWithin(to, std::chrono::seconds(1))) return r;
  }
  return std::nullopt;
}

struct LanLab {
  explicit LanLab(const std::string& name) : lab(name) {
    gw = &lab.AddGateway("gw", netlab::Nat::kPortRestricted);
    a = &lab.AddHost(*gw, "a");
    b = &lab.AddHost(*gw, "b");
  }
  netlab::Lab lab;
  netlab::Gateway* gw;
  netlab::Host *a, *b;
};

constexpr int kPort = 21027;

TEST(BeaconLab, DirectedBroadcastReachesTheOtherHost) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  LanLab l("BeaconLab.DirectedBroadcast");
  NsBeacon rx(*l.b, [] { return NewBroadcast(kPort); });
  NsBeacon tx(*l.a, [] { return NewBroadcast(kPort); });
  // The destination the sender computes for its 192.168.101.2/24.
  auto dsts = l.a->Thread().Run([] { return broadcastDestinations(*SystemInterfaces()); });
  EXPECT_EQ(dsts, std::vector<std::string>{"192.168.101.255"});
  auto r = SendUntilHeard(tx, rx, "hello lan");
  ASSERT_TRUE(r) << "nothing heard on the other host";
  EXPECT_EQ(r->data, "hello lan");
  EXPECT_EQ(base::SplitHostPort(r->src.address)->first, l.a->Address());
}

TEST(BeaconLab, LimitedBroadcastWithoutGlobalUnicastAddress) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  LanLab l("BeaconLab.LimitedBroadcast");
  NsBeacon rx(*l.b, [] { return NewBroadcast(kPort); });
  // The sender's interfaces without their IPv4 addresses.
  Options noIPv4{[]() -> base::Result<std::vector<NetInterface>> {
    auto ifs = SystemInterfaces();
    if (!ifs) return ifs;
    for (auto& i : *ifs) std::erase_if(i.addrs, [](const IPNet& n) { return n.ip.size() == 4; });
    return ifs;
  }};
  NsBeacon tx(*l.a, [noIPv4] { return NewBroadcast(kPort, noIPv4); });
  auto dsts = l.a->Thread().Run([&] { return broadcastDestinations(*noIPv4.interfaces()); });
  EXPECT_EQ(dsts, std::vector<std::string>{"255.255.255.255"});
  auto r = SendUntilHeard(tx, rx, "to everyone");
  ASSERT_TRUE(r) << "the limited broadcast was not heard";
  EXPECT_EQ(r->data, "to everyone");
}

// Reads one datagram within the limit; nullopt when none came.
std::optional<std::string> ReadWithin(base::PacketConn& pc, std::chrono::milliseconds limit) {
  (void)pc.SetReadDeadline(base::RealClock().Now() + limit);
  char buf[2048];
  auto p = pc.ReadFrom(buf);
  if (!p) return std::nullopt;
  return std::string(buf, p->size);
}

TEST(BeaconLab, LinkLocalAddressIsNoSource) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  LanLab l("BeaconLab.LinkLocal");
  // Both hosts also hold an address of 169.254.0.0/16 on the LAN.
  l.a->Exec({"ip", "addr", "add", "169.254.3.4/16", "dev", "eth0"});
  l.b->Exec({"ip", "addr", "add", "169.254.3.5/16", "dev", "eth0"});
  auto dsts = l.a->Thread().Run([] { return broadcastDestinations(*SystemInterfaces()); });
  EXPECT_EQ(dsts, std::vector<std::string>{"192.168.101.255"});

  // On B, one socket per broadcast address: each hears only what is sent
  // to its own.
  const std::string port = std::to_string(kPort);
  auto lan = l.b->Thread().Run([&] { return base::ListenPacket("udp4", "192.168.101.255:" + port); });
  ASSERT_TRUE(lan) << lan.error().Text();
  auto ll = l.b->Thread().Run([&] { return base::ListenPacket("udp4", "169.254.255.255:" + port); });
  ASSERT_TRUE(ll) << ll.error().Text();
  // The link-local broadcast does reach B when someone sends to it.
  base::ListenConfig bcast{[](std::string_view, std::string_view, int fd) -> base::Status {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return base::Fail("SO_BROADCAST");
    return base::Ok();
  }};
  auto probe = l.a->Thread().Run([&] { return bcast.ListenPacket("udp4", "0.0.0.0:0"); });
  ASSERT_TRUE(probe) << probe.error().Text();
  auto to = base::Addr{"udp", "169.254.255.255:" + port};
  ASSERT_TRUE((*probe)->WriteTo("probe", to));
  EXPECT_EQ(ReadWithin(**ll, std::chrono::seconds(5)), "probe") << "the link-local broadcast does not reach B";
  (void)(*probe)->Close();

  // The beacon sends only to the LAN's directed broadcast.
  NsBeacon tx(*l.a, [] { return NewBroadcast(kPort); });
  for (int i = 0; i < 3; ++i) {
    tx->Send("beacon " + std::to_string(i));
    EXPECT_EQ(ReadWithin(**lan, std::chrono::seconds(5)), "beacon " + std::to_string(i));
  }
  // Each pass sent to every destination before the next began: a send to
  // 169.254.255.255 would be waiting by now.
  EXPECT_EQ(ReadWithin(**ll, std::chrono::milliseconds(200)), std::nullopt)
      << "the beacon sent to the link-local broadcast address";

  // With the link-local address as its only IPv4 one, A has no source:
  // the limited broadcast is used.
  l.a->Exec({"ip", "addr", "del", "192.168.101.2/24", "dev", "eth0"});
  dsts = l.a->Thread().Run([] { return broadcastDestinations(*SystemInterfaces()); });
  EXPECT_EQ(dsts, std::vector<std::string>{"255.255.255.255"});
  (void)(*lan)->Close();
  (void)(*ll)->Close();
}

TEST(BeaconLab, MulticastOverLinkLocalAddresses) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  LanLab l("BeaconLab.Multicast");
  // Wait for both hosts' link-local addresses to leave the tentative state.
  for (auto* h : {l.a, l.b}) {
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      std::string out = h->Exec({"ip", "-6", "addr", "show", "dev", "eth0"});
      ready = out.find("fe80::") != std::string::npos && out.find("tentative") == std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << h->Role() << " has no usable link-local address";
  }
  const std::string group = "[ff12::8384]:" + std::to_string(kPort);
  NsBeacon rx(*l.b, [group] { return NewMulticast(group); });
  NsBeacon tx(*l.a, [group] { return NewMulticast(group); });
  auto r = SendUntilHeard(tx, rx, "hello group");
  ASSERT_TRUE(r) << "the multicast was not heard";
  EXPECT_EQ(r->data, "hello group");
  // From the sender's link-local address on the LAN.
  EXPECT_EQ(r->src.address.rfind("[fe80::", 0), 0u) << r->src.address;
}

// Local discovery's defaults put both beacons on one port: the multicast
// reader, bound first here, must leave the IPv4 port to the broadcast one.
TEST(BeaconLab, BroadcastAndMulticastShareTheirPort) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  LanLab l("BeaconLab.SharedPort");
  for (auto* h : {l.a, l.b}) {
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      std::string out = h->Exec({"ip", "-6", "addr", "show", "dev", "eth0"});
      ready = out.find("fe80::") != std::string::npos && out.find("tentative") == std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << h->Role() << " has no usable link-local address";
  }
  const std::string group = "[ff12::8384]:" + std::to_string(kPort);
  NsBeacon mrx(*l.b, [group] { return NewMulticast(group); });
  NsBeacon mtx(*l.a, [group] { return NewMulticast(group); });
  // The multicast reader is bound once it hears something.
  ASSERT_TRUE(SendUntilHeard(mtx, mrx, "multicast first")) << "the multicast was not heard";
  NsBeacon brx(*l.b, [] { return NewBroadcast(kPort); });
  NsBeacon btx(*l.a, [] { return NewBroadcast(kPort); });
  auto r = SendUntilHeard(btx, brx, "broadcast beside it");
  ASSERT_TRUE(r) << "the broadcast reader never got its port";
  EXPECT_EQ(r->data, "broadcast beside it");
  // And the multicast reader still hears its group.
  auto m = SendUntilHeard(mtx, mrx, "multicast again");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "multicast again");
}

}  // namespace
}  // namespace talvorine::beacon
