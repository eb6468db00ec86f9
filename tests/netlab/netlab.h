// The network lab: small networks of Linux network namespaces that a test
// builds for itself, with LANs behind NAT gateways of a chosen kind and a
// public side, so that port mapping, NAT-type discovery, hole punching and
// peer links run against real kernels and real gateways.
//
//   NETLAB_SKIP_IF_UNAVAILABLE();               // no root, no tools: skip
//   netlab::Lab lab("PunchTest.Symmetric");     // one name per test
//   auto& gw  = lab.AddGateway("gw", netlab::Nat::kSymmetric);
//   auto& pc  = lab.AddHost(gw, "pc");          // 192.168.101.2 behind gw
//   auto& srv = lab.AddPublicHost("srv");       // 198.20.0.101
//   auto l = srv.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:7000"); });
//   auto c = pc.Thread().Run([&] { return base::Dial("tcp", srv.Address() + ":7000"); });
//   pc.Uplink().SetRate(netlab::Dir::kUp, 2000);     // 2 Mbit/s out of pc
//   pc.Uplink().SetLoss(netlab::Dir::kDown, 0.05);   // 5% lost towards pc
//   pc.Uplink().SetDelay(20ms);                      // 20 ms on the way in
//   auto prog = gw.Start({"miniupnpd", "-d", ...});  // stopped with prog
//
// Topology and addresses (IPv4 only):
// - The public side is one switch (a bridge in namespace "<prefix>-sw",
//   198.20.0.0/24). Gateway i (from 0) has its WAN interface "wan0" at
//   198.20.0.(1+i); public host j has "eth0" at 198.20.0.(101+j). The block
//   is one that gateways accept as public (the documentation blocks are
//   refused by some); nothing leads out of the lab: no veth reaches the
//   host's own namespace and no public namespace has a default route.
// - Gateway i serves its LAN on the bridge "lan0" at <lan>.1, with
//   <lan> = 192.168.(101+i) by default (GatewayOptions::lan overrides it);
//   a firewall gateway's LAN is routed, 198.21.(1+i) by default, and every
//   public host and gateway gets a route to it. LAN hosts have "eth0" at
//   <lan>.2, .3, ... and a default route through their gateway.
// - Each host hangs on its network through one veth link (Host::Uplink);
//   a gateway's WAN is one too (Gateway::Wan). Rates (tbf; this kernel has
//   no netem) and random loss (iptables' statistic match in the mangle
//   table) apply per direction of a link; a fixed delay (netfilter queues
//   served by a task of the lab, delay.h) to what reaches a host.
//
// NAT kinds, built with the legacy iptables tables (the ones miniupnpd
// writes, so that both share one set of tables):
// - kOneToOne: everything arriving at the WAN address goes to the LAN's
//   first host (full cone); outgoing traffic is masqueraded.
// - kAddressRestricted: masqueraded; a remote IP the LAN has sent to may
//   reach the LAN's first host from any port (iptables' "recent" match).
// - kPortRestricted: masqueraded; only the exact remote IP and port a
//   mapping was made for get through (Linux conntrack).
// - kSymmetric: masqueraded with --random-fully: a new external port for
//   each remote address and port.
// - kUdpDropped: masqueraded, every forwarded UDP datagram dropped.
// - kFirewall: no NAT, a routed LAN; replies get in, new inbound
//   connections are dropped.
//
// Names and teardown: every namespace is called "ql<8 hex digits of the
// test name>-<role>". The Lab removes what a crashed earlier run of the same
// test left (killing programs still running there, and its temporary
// folder "<TMPDIR>/ql<8 hex digits>-*") before it builds, and
// tears everything down when it goes: programs it started, the namespace
// tasks, the namespaces (which take their veths with them) and its
// temporary folder. Setup failures throw netlab::Error with the failing
// command and its output.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/netlab/nsthread.h"
#include "tests/netlab/process.h"

namespace quillora::tests::netlab {

// Why the lab cannot run here (not root, a tool missing), or "" when it can.
std::string SkipReason();

// In a test body: skip with the reason when the lab cannot run.
#define NETLAB_SKIP_IF_UNAVAILABLE()                                             \
  do {                                                                           \
    if (auto netlab_reason = ::quillora::tests::netlab::SkipReason();            \
        !netlab_reason.empty()) {                                                \
      GTEST_SKIP() << netlab_reason;                                             \
    }                                                                            \
  } while (0)

enum class Nat { kOneToOne, kAddressRestricted, kPortRestricted, kSymmetric, kUdpDropped, kFirewall };
std::string_view NatName(Nat n);

// A direction on a link: kUp leaves the host (or the gateway's WAN) towards
// the network it hangs on; kDown comes back.
enum class Dir { kUp, kDown };

class Lab;
class Namespace;
class Delayer;

// One veth pair: the network end (on a bridge) and the member end (the
// host's "eth0", the gateway's "wan0").
class Link {
 public:
  // Limits what leaves in `dir` to `kbit` kbit/s with tbf; 0 lifts it.
  void SetRate(Dir dir, int kbit);
  // Drops what leaves in `dir` with `probability` (0 lifts it).
  void SetLoss(Dir dir, double probability);
  // Holds every packet that reaches the host over this link for `d` (zero
  // lifts it), keeping their order; for a delay both ways, give each host
  // its own. Only on the way in: a packet held on its way out stays the
  // sender's, whose TCP then counts it as not yet sent and crawls.
  void SetDelay(std::chrono::microseconds d);
  // Pulls the cable (true) or plugs it back in (false): the network end
  // goes down, so frames vanish both ways and neither end gets an error
  // for what it sends.
  void Cut(bool cut);

 private:
  friend class Lab;
  Link(Namespace& net, std::string net_if, Namespace& member, std::string member_if)
      : net_(net), net_if_(std::move(net_if)), member_(member), member_if_(std::move(member_if)) {}
  Namespace& net_;
  std::string net_if_;
  Namespace& member_;
  std::string member_if_;
};

class Namespace {
 public:
  virtual ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // The netns name ("ql1a2b3c4d-gw") and the role given by the test ("gw").
  const std::string& Name() const { return name_; }
  const std::string& Role() const { return role_; }
  // Runs a command inside (no shell), bounded; throws Error unless it
  // succeeds, answers its output.
  std::string Exec(const std::vector<std::string>& argv);
  // iptables on the legacy tables inside, waiting for the xtables lock.
  std::string Iptables(const std::vector<std::string>& args);
  // Writes a sysctl of this namespace ("net.ipv4.ip_forward", "1").
  void Sysctl(const std::string& key, const std::string& value);
  // The namespace's task (made on first use, joined at teardown).
  NsThread& Thread();
  // Starts a program inside; its output goes to a log in the lab's folder.
  // The handle stops it; the lab stops whatever is left at teardown.
  std::unique_ptr<Program> Start(const std::vector<std::string>& argv);

 protected:
  friend class Lab;
  friend class Link;
  Namespace(Lab& lab, std::string name, std::string role);
  // Drops traffic of `dev` at random: leaving it (kUp) or arriving (kDown).
  void SetLoss(const std::string& dev, Dir dir, double probability);
  // Delays what this namespace receives from `dev`.
  void SetDelay(const std::string& dev, std::chrono::microseconds d);

  Lab& lab_;
  const std::string name_, role_;
  std::unique_ptr<NsThread> thread_;
  bool loss_chains_ = false;
  std::map<std::pair<std::string, Dir>, double> loss_;
  std::unique_ptr<Delayer> delayer_;
  std::map<std::string, uint16_t> delay_queues_;  // netfilter queue by device
};

class Gateway;

class Host : public Namespace {
 public:
  // The address of "eth0" ("192.168.101.2", "198.20.0.101").
  const std::string& Address() const { return address_; }
  Link& Uplink() { return *uplink_; }
  // The gateway whose LAN holds the host; nullptr on the public side.
  Gateway* Gate() const { return gateway_; }

 private:
  friend class Lab;
  Host(Lab& lab, std::string name, std::string role) : Namespace(lab, std::move(name), std::move(role)) {}
  std::string address_;
  std::unique_ptr<Link> uplink_;
  Gateway* gateway_ = nullptr;
};

struct GatewayOptions {
  // The first three octets of the LAN ("10.9.8"); empty for the default.
  std::string lan;
};

class Gateway : public Namespace {
 public:
  Nat Kind() const { return kind_; }
  const std::string& WanAddress() const { return wan_address_; }
  // The LAN side: "<lan>.1", and the LAN as "<lan>.0/24".
  const std::string& LanAddress() const { return lan_address_; }
  std::string LanSubnet() const { return lan_ + ".0/24"; }
  static constexpr const char* kWanDevice = "wan0";
  static constexpr const char* kLanDevice = "lan0";
  Link& Wan() { return *wan_; }
  const std::vector<Host*>& Hosts() const { return hosts_; }

 private:
  friend class Lab;
  Gateway(Lab& lab, std::string name, std::string role) : Namespace(lab, std::move(name), std::move(role)) {}
  Nat kind_ = Nat::kPortRestricted;
  std::string lan_, lan_address_, wan_address_;
  std::unique_ptr<Link> wan_;
  std::vector<Host*> hosts_;
};

class Lab {
 public:
  // Builds an empty lab (the public switch) for the test called
  // `test_name`, after removing what an earlier run of it left. A run of
  // the same test in another process (two test runs on one machine) uses
  // the same names: the lab waits up to `busy_wait` for it to end instead
  // of removing its namespaces and the programs inside, then throws.
  explicit Lab(std::string_view test_name, std::chrono::milliseconds busy_wait = std::chrono::minutes(5));
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  Gateway& AddGateway(const std::string& role, Nat nat, GatewayOptions opts = {});
  Host& AddHost(Gateway& gw, const std::string& role);
  Host& AddPublicHost(const std::string& role);

  // "ql1a2b3c4d": the start of every namespace name of this lab.
  const std::string& Prefix() const { return prefix_; }
  // The lab's temporary folder (removed at teardown).
  const std::string& Folder() const { return folder_; }
  static constexpr const char* kPublicNet = "198.20.0";

  // Removes every namespace whose name starts with `prefix`, ending the
  // processes inside first.
  static void RemoveNamespaces(const std::string& prefix);
  // The prefix the lab of `test_name` uses.
  static std::string PrefixFor(std::string_view test_name);

 private:
  friend class Namespace;
  void Teardown();
  std::string NewNamespace(const std::string& role);
  std::string LogPath(const std::string& role, const std::string& program);
  void RouteFirewallLan(Namespace& ns, const Gateway& fw);
  void AddNatRules(Gateway& gw);
  void AddHostRules(Gateway& gw, Host& h);

  const std::string prefix_;
  // Held (flock) from before the clean-up of an earlier run until teardown.
  int lock_fd_ = -1;
  std::string folder_;
  std::unique_ptr<Namespace> switch_;
  std::vector<std::unique_ptr<Gateway>> gateways_;
  std::vector<std::unique_ptr<Host>> hosts_;
  int next_log_ = 0;
  int next_port_ = 0;
};

}  // namespace quillora::tests::netlab
