/*
 * Builds small networks out of Linux network namespaces by running ip, iptables and tc, and takes
 * them down again. Lab owns the namespaces: its constructor takes a lock for the test name, clears
 * leftovers and makes the public bridge; the Add methods then plug veth pairs into bridges and set
 * addresses, routes and NAT rules. A gateway has to be added before the hosts behind it. Namespace
 * runs commands and writes sysctls inside one namespace, and Link turns a direction into the right
 * end of a veth pair, handing loss and delay to the member's namespace.
 */
#include "tests/netlab/netlab.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include "tests/netlab/delay.h"

namespace quillora::tests::netlab {
namespace {

std::string IpTool() { return FindTool("ip"); }

std::string IptablesTool() {
  // Plain "iptables" may be the nf_tables variant, whose rules live apart from the legacy tables,
  // so it is only the fallback.
  std::string t = FindTool("iptables-legacy");
  return t.empty() ? FindTool("iptables") : t;
}

void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{IpTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  MustRun(argv);
}

// Bridged frames skip iptables, so that a LAN or the public switch is a
// plain switch and only routed traffic meets the NAT and loss rules.
void PlainBridges(Namespace& ns) {
  struct stat st;
  if (stat("/proc/sys/net/bridge", &st) != 0) return;  // no bridge netfilter in this kernel
  ns.Sysctl("net.bridge.bridge-nf-call-iptables", "0");
  ns.Sysctl("net.bridge.bridge-nf-call-ip6tables", "0");
}

std::string Probability(double p) {
  char buf[32];
  // Fixed notation with six decimals: 0.05 becomes "0.050000", and anything that rounds to zero at
  // that precision drops nothing.
  std::snprintf(buf, sizeof buf, "%.6f", p);
  return buf;
}

}  // namespace

std::string SkipReason() {
  if (geteuid() != 0) return "the network lab needs root (network namespaces); CI runs as root";
  if (IpTool().empty() || IptablesTool().empty() || FindTool("tc").empty()) {
    return "the network lab needs ip, iptables and tc: run scripts/setup";
  }
  return "";
}

std::string_view NatName(Nat n) {
  switch (n) {
    case Nat::kOneToOne:
      return "one-to-one";
    case Nat::kAddressRestricted:
      return "address-restricted";
    case Nat::kPortRestricted:
      return "port-restricted";
    case Nat::kSymmetric:
      return "symmetric";
    case Nat::kUdpDropped:
      return "UDP dropped";
    case Nat::kFirewall:
      return "stateful firewall";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// ---- Namespace ----

Namespace::Namespace(Lab& lab, std::string name, std::string role)
    : lab_(lab), name_(std::move(name)), role_(std::move(role)) {}

Namespace::~Namespace() = default;

std::string Namespace::Exec(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("exec: nothing to run");
  // A bare name is looked up with FindTool; a name with a slash is taken as a path and used as it
  // is.
  std::string exe = argv[0].find('/') == std::string::npos ? FindTool(argv[0]) : argv[0];
  if (exe.empty()) throw Error(argv[0] + ": not found");
  std::vector<std::string> full{IpTool(), "netns", "exec", name_, exe};
  full.insert(full.end(), argv.begin() + 1, argv.end());
  return MustRun(full);
}

std::string Namespace::Iptables(const std::vector<std::string>& args) {
  // "-w 20" waits up to 20 seconds for the xtables lock instead of failing at once when another
  // iptables holds it.
  std::vector<std::string> argv{IptablesTool(), "-w", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(argv);
}

void Namespace::Sysctl(const std::string& key, const std::string& value) {
  // "net.ipv4.ip_forward" becomes "/proc/sys/net/ipv4/ip_forward". Every dot turns into a slash,
  // so no part of a key may contain a dot of its own.
  std::string path = "/proc/sys/" + key;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  // /proc/sys/net shows the namespace of the task that opens it.
  std::string err = Thread().Run([&]() -> std::string {
    std::ofstream f(path);
    if (!f) return "open " + path + ": " + std::strerror(errno);
    f << value << "\n";
    // The flush hands the value to the kernel now, so that a refusal shows in the stream's state;
    // left to the destructor, the error would be lost.
    f.flush();
    if (!f) return "write " + path + ": " + std::strerror(errno);
    return "";
  });
  if (!err.empty()) throw Error(name_ + ": " + err);
}

NsThread& Namespace::Thread() {
  if (!thread_) thread_ = std::make_unique<NsThread>(name_);
  return *thread_;
}

std::unique_ptr<Program> Namespace::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("start: nothing to run");
  std::string exe = argv[0].find('/') == std::string::npos ? FindTool(argv[0]) : argv[0];
  if (exe.empty()) throw Error(argv[0] + ": not found");
  std::vector<std::string> full{IpTool(), "netns", "exec", name_, exe};
  full.insert(full.end(), argv.begin() + 1, argv.end());
  return std::make_unique<Program>(full, lab_.LogPath(role_, std::filesystem::path(exe).filename()));
}

void Namespace::SetLoss(const std::string& dev, Dir dir, double probability) {
  if (!loss_chains_) {
    // The lab's own chains can be flushed without touching other rules. The raw table's PREROUTING
    // comes before connection tracking, so an arriving packet lost there leaves no NAT state; in
    // POSTROUTING the outgoing device is known for local and forwarded packets alike.
    Iptables({"-t", "mangle", "-N", "QLLOSSOUT"});
    Iptables({"-t", "mangle", "-A", "POSTROUTING", "-j", "QLLOSSOUT"});
    Iptables({"-t", "raw", "-N", "QLLOSSIN"});
    Iptables({"-t", "raw", "-A", "PREROUTING", "-j", "QLLOSSIN"});
    loss_chains_ = true;
  }
  loss_[{dev, dir}] = probability;
  // Both chains are emptied and refilled from loss_, so a new probability replaces the old rule
  // instead of adding a second drop on top, and the rules of other devices and directions come
  // back unchanged. Packets that pass during the refill may escape the loss.
  Iptables({"-t", "mangle", "-F", "QLLOSSOUT"});
  Iptables({"-t", "raw", "-F", "QLLOSSIN"});
  for (const auto& [key, p] : loss_) {
    // A lifted loss stays in the map but gets no rule.
    if (p <= 0) continue;
    const auto& [d, way] = key;
    if (way == Dir::kUp) {
      Iptables({"-t", "mangle", "-A", "QLLOSSOUT", "-o", d, "-m", "statistic", "--mode", "random", "--probability",
                Probability(p), "-j", "DROP"});
    } else {
      Iptables({"-t", "raw", "-A", "QLLOSSIN", "-i", d, "-m", "statistic", "--mode", "random", "--probability",
                Probability(p), "-j", "DROP"});
    }
  }
}

void Namespace::SetDelay(const std::string& dev, std::chrono::microseconds d) {
  if (!delayer_) {
    delayer_ = std::make_unique<Delayer>(Thread());
    // A chain of the filter table, apart from the loss rules, so that a
    // packet let go after its delay has met those already.
    Iptables({"-N", "QLDELAYIN"});
    Iptables({"-A", "INPUT", "-j", "QLDELAYIN"});
  }
  // The size is taken before the insertion: the first device gets queue 100, the second 101.
  // try_emplace leaves a known device's number as it was.
  auto [it, added] = delay_queues_.try_emplace(dev, static_cast<uint16_t>(100 + delay_queues_.size()));
  // The delay is set before the rule below sends packets to the queue. The rule is added once per
  // device; later calls only change the delay.
  delayer_->SetDelay(it->second, d);
  if (added) {
    Iptables({"-A", "QLDELAYIN", "-i", dev, "-j", "NFQUEUE", "--queue-num", std::to_string(it->second),
              "--queue-bypass"});
  }
}

// ---- Link ----

void Link::SetRate(Dir dir, int kbit) {
  // tbf shapes only what leaves a device, so the limit for kUp sits on the member's end and the
  // one for kDown on the network's end.
  Namespace& ns = dir == Dir::kUp ? member_ : net_;
  const std::string& dev = dir == Dir::kUp ? member_if_ : net_if_;
  if (kbit <= 0) {
    // The outcome is ignored: tc reports an error when there is no limit to remove, and lifting
    // one that was never set is fine.
    RunCommand({FindTool("tc"), "-n", ns.Name(), "qdisc", "del", "dev", dev, "root"});
    return;
  }
  // A bucket of at least 20 ms of traffic (and one large frame).
  int64_t burst = std::max<int64_t>(static_cast<int64_t>(kbit) * 1000 / 8 / 50, 3200);
  // At 2000 kbit the burst is 2000 * 1000 / 8 / 50 = 5000 bytes; below 1280 kbit the floor of 3200
  // applies. "replace" works with or without an earlier limit.
  MustRun({FindTool("tc"), "-n", ns.Name(), "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
           std::to_string(kbit) + "kbit", "burst", std::to_string(burst), "latency", "200ms"});
}

void Link::SetLoss(Dir dir, double probability) {
  // Both directions are dropped at the member end: what it sends on its way
  // out, what it receives on its way in (the network end is a bridge port,
  // whose frames iptables does not see).
  member_.SetLoss(member_if_, dir, probability);
}

void Link::SetDelay(std::chrono::microseconds d) { member_.SetDelay(member_if_, d); }

void Link::Cut(bool cut) { Ip({"-n", net_.Name(), "link", "set", net_if_, cut ? "down" : "up"}); }

// ---- Lab ----

std::string Lab::PrefixFor(std::string_view test_name) {
  // A 32-bit FNV-1a hash, which gives the same result in every process, so that a later run of the
  // test finds the namespaces and folders of an earlier one. The multiplication wraps around, as
  // unsigned arithmetic does.
  uint32_t h = 2166136261u;
  for (unsigned char c : test_name) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "ql%08x", h);
  return buf;
}

void Lab::RemoveNamespaces(const std::string& prefix) {
  // The names are collected first, because deleting a namespace changes the directory being read.
  // If the directory cannot be opened, the list stays empty and nothing is done.
  std::vector<std::string> names;
  if (DIR* d = opendir("/run/netns")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The dash makes the prefix match as a whole: "ql1" does not take in "ql12-gw".
      if (n.rfind(prefix + "-", 0) == 0) names.push_back(n);
    }
    closedir(d);
  }
  for (const auto& n : names) {
    Outcome pids = RunCommand({IpTool(), "netns", "pids", n});
    std::stringstream ss(pids.output);
    pid_t pid;
    while (ss >> pid) {
      // kill() takes 0 and negative numbers as process groups, so those are left out along with
      // process 1 and this process itself.
      if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
    }
    // Deleting only takes away the name; the kernel keeps a namespace and its devices while a
    // process still runs in it, which is why the processes are killed first.
    RunCommand({IpTool(), "netns", "del", n});
  }
}

Lab::Lab(std::string_view test_name, std::chrono::milliseconds busy_wait) : prefix_(PrefixFor(test_name)) {
  if (auto why = SkipReason(); !why.empty()) throw Error(why);
  // What is left under these names belongs to a run that ended without its
  // teardown only once no live run holds the lock (the kernel drops the
  // lock of a process that died).
  std::string lock_path = (std::filesystem::temp_directory_path() / (prefix_ + ".lock")).string();
  // A flock belongs to the open file, which a started program would share if it inherited the
  // descriptor; O_CLOEXEC keeps it from holding the lock after this lab is gone.
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw Error("open " + lock_path + ": " + std::strerror(errno));
  auto busy_end = std::chrono::steady_clock::now() + busy_wait;
  // Tried without blocking every 50 ms, since a blocking flock could not give up at busy_end. A
  // busy_wait of zero still makes one attempt.
  while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Saved first, because close() may overwrite errno.
      int e = errno;
      close(lock_fd_);
      lock_fd_ = -1;
      throw Error("flock " + lock_path + ": " + std::strerror(e));
    }
    if (std::chrono::steady_clock::now() >= busy_end) {
      close(lock_fd_);
      lock_fd_ = -1;
      throw Error("the lab \"" + std::string(test_name) + "\" is in use by another process (" + lock_path + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RemoveNamespaces(prefix_);
  // The folders of earlier runs that did not get to tear down.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    // The dash picks the folders "<prefix>-XXXXXX" but not "<prefix>.lock", the file this lab
    // holds its lock on.
    if (e.path().filename().string().rfind(prefix_ + "-", 0) == 0) std::filesystem::remove_all(e.path(), ec);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X's in tmpl itself.
  if (!mkdtemp(tmpl.data())) throw Error("mkdtemp: " + std::string(std::strerror(errno)));
  folder_ = tmpl;
  try {
    switch_.reset(new Namespace(*this, NewNamespace("sw"), "sw"));
    // With snooping off the bridge floods multicast to all its ports instead of tracking which
    // ones joined a group.
    Ip({"-n", switch_->Name(), "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
    Ip({"-n", switch_->Name(), "link", "set", "br0", "up"});
    PlainBridges(*switch_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the folder, the lock
    // and a half-made switch are given back here.
    Teardown();
    throw;
  }
}

Lab::~Lab() { Teardown(); }

void Lab::Teardown() {
  // Works on a partly built lab and when called again, as every step copes with nothing being
  // there. Hosts go before the gateways and the switch that their links refer to, and the lock
  // goes last, so that a waiting run of the same test starts only after the clean-up.
  RemoveNamespaces(prefix_);
  hosts_.clear();
  gateways_.clear();
  switch_.reset();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);  // releases the lock
    lock_fd_ = -1;
  }
}

std::string Lab::NewNamespace(const std::string& role) {
  // Checked before anything is created, since the role becomes part of the namespace's name and of
  // log file names. Two members of a lab cannot share a role: "ip netns add" fails on a name that
  // exists.
  for (char c : role) {
    if (!std::isalnum(static_cast<unsigned char>(c))) throw Error("role \"" + role + "\": letters and digits only");
  }
  if (role.empty() || role.size() > 20) throw Error("role \"" + role + "\": 1 to 20 characters");
  std::string name = prefix_ + "-" + role;
  Ip({"netns", "add", name});
  Ip({"-n", name, "link", "set", "lo", "up"});
  return name;
}

std::string Lab::LogPath(const std::string& role, const std::string& program) {
  // The counter keeps the logs apart when one program is started twice in the same role.
  return folder_ + "/" + role + "-" + program + "-" + std::to_string(next_log_++) + ".log";
}

void Lab::RouteFirewallLan(Namespace& ns, const Gateway& fw) {
  // There is no default route on the public side, so without this one, replies to a routed LAN
  // address would have nowhere to go.
  Ip({"-n", ns.Name(), "route", "add", fw.LanSubnet(), "via", fw.WanAddress()});
}

Gateway& Lab::AddGateway(const std::string& role, Nat nat, GatewayOptions opts) {
  const int i = static_cast<int>(gateways_.size());
  auto gw = std::unique_ptr<Gateway>(new Gateway(*this, NewNamespace(role), role));
  // Stays valid as more gateways are added: the vector moves its unique_ptrs when it grows, not
  // the gateways they own.
  Gateway& g = *gw;
  gateways_.push_back(std::move(gw));
  g.kind_ = nat;
  if (!opts.lan.empty()) {
    g.lan_ = opts.lan;
  } else if (nat == Nat::kFirewall) {
    g.lan_ = "198.21." + std::to_string(1 + i);
  } else {
    g.lan_ = "192.168." + std::to_string(101 + i);
  }
  g.lan_address_ = g.lan_ + ".1";
  g.wan_address_ = std::string(kPublicNet) + "." + std::to_string(1 + i);

  std::string port = "sp" + std::to_string(next_port_++);
  // Both ends are created directly in their namespaces, so the many devices called "wan0" or
  // "eth0" never meet, and none shows up in the namespace the test runs in.
  Ip({"link", "add", Gateway::kWanDevice, "netns", g.Name(), "type", "veth", "peer", "name", port, "netns",
      switch_->Name()});
  Ip({"-n", switch_->Name(), "link", "set", port, "master", "br0", "up"});
  Ip({"-n", g.Name(), "addr", "add", g.wan_address_ + "/24", "dev", Gateway::kWanDevice});
  Ip({"-n", g.Name(), "link", "set", Gateway::kWanDevice, "up"});
  Ip({"-n", g.Name(), "link", "add", Gateway::kLanDevice, "type", "bridge", "mcast_snooping", "0"});
  Ip({"-n", g.Name(), "addr", "add", g.lan_address_ + "/24", "dev", Gateway::kLanDevice});
  Ip({"-n", g.Name(), "link", "set", Gateway::kLanDevice, "up"});
  g.wan_.reset(new Link(*switch_, port, g, Gateway::kWanDevice));
  g.Sysctl("net.ipv4.ip_forward", "1");
  PlainBridges(g);

  // Routed LANs behind firewalls are reachable from the whole public side.
  for (const auto& other : gateways_) {
    if (other.get() == &g) continue;
    // Routes are set both ways, so the order in which gateways are added does not matter: the new
    // one learns the firewall LANs already there, and the earlier ones learn its LAN if it is a
    // firewall.
    if (other->kind_ == Nat::kFirewall) RouteFirewallLan(g, *other);
    if (nat == Nat::kFirewall) RouteFirewallLan(*other, g);
  }
  if (nat == Nat::kFirewall) {
    for (const auto& h : hosts_) {
      // Only public hosts need the route; a host on a LAN reaches everything through its gateway.
      if (!h->gateway_) RouteFirewallLan(*h, g);
    }
  }
  AddNatRules(g);
  return g;
}

void Lab::AddNatRules(Gateway& g) {
  const std::string wan = Gateway::kWanDevice, lan = Gateway::kLanDevice;
  switch (g.kind_) {
    case Nat::kFirewall:
      // This has to stand before the DROP, as the first matching rule decides. Traffic from the
      // LAN matches neither rule and passes.
      g.Iptables({"-A", "FORWARD", "-i", wan, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
      g.Iptables({"-A", "FORWARD", "-i", wan, "-j", "DROP"});
      return;
    case Nat::kSymmetric:
      // Returns instead of breaking, because the plain MASQUERADE at the end must not be added for
      // this kind.
      g.Iptables({"-t", "nat", "-A", "POSTROUTING", "-o", wan, "-j", "MASQUERADE", "--random-fully"});
      return;
    case Nat::kUdpDropped:
      g.Iptables({"-A", "FORWARD", "-o", wan, "-p", "udp", "-j", "DROP"});
      g.Iptables({"-A", "FORWARD", "-i", wan, "-p", "udp", "-j", "DROP"});
      break;
    case Nat::kAddressRestricted:
      // Remember every remote address the LAN sends to.
      g.Iptables({"-A", "FORWARD", "-i", lan, "-o", wan, "-m", "recent", "--name", "qlout", "--rdest", "--set"});
      break;
    case Nat::kOneToOne:
    case Nat::kPortRestricted:
      break;
  }
  // Without a random option MASQUERADE keeps the source port where it is free, so a LAN socket
  // normally shows the same external port to different remotes, unlike the symmetric kind.
  g.Iptables({"-t", "nat", "-A", "POSTROUTING", "-o", wan, "-j", "MASQUERADE"});
}

void Lab::AddHostRules(Gateway& g, Host& h) {
  // AddHost puts the host into hosts_ before calling this, so a size of 1 means that `h` is the
  // first one.
  if (g.hosts_.size() != 1) return;  // only the first host is reached from outside
  const std::string wan = Gateway::kWanDevice;
  if (g.kind_ == Nat::kOneToOne) {
    g.Iptables({"-t", "nat", "-A", "PREROUTING", "-i", wan, "-j", "DNAT", "--to-destination", h.address_});
  } else if (g.kind_ == Nat::kAddressRestricted) {
    g.Iptables({"-t", "nat", "-A", "PREROUTING", "-i", wan, "-m", "recent", "--name", "qlout", "--rcheck",
                "--rsource", "-j", "DNAT", "--to-destination", h.address_});
  }
}

Host& Lab::AddHost(Gateway& g, const std::string& role) {
  auto host = std::unique_ptr<Host>(new Host(*this, NewNamespace(role), role));
  Host& h = *host;
  hosts_.push_back(std::move(host));
  h.gateway_ = &g;
  // The host is not in g.hosts_ yet, so the first one gets .2, next to the gateway's .1.
  h.address_ = g.lan_ + "." + std::to_string(2 + g.hosts_.size());
  std::string port = "lp" + std::to_string(next_port_++);
  Ip({"link", "add", "eth0", "netns", h.Name(), "type", "veth", "peer", "name", port, "netns", g.Name()});
  Ip({"-n", g.Name(), "link", "set", port, "master", Gateway::kLanDevice, "up"});
  Ip({"-n", h.Name(), "addr", "add", h.address_ + "/24", "dev", "eth0"});
  Ip({"-n", h.Name(), "link", "set", "eth0", "up"});
  Ip({"-n", h.Name(), "route", "add", "default", "via", g.lan_address_});
  h.uplink_.reset(new Link(g, port, h, "eth0"));
  g.hosts_.push_back(&h);
  AddHostRules(g, h);
  return h;
}

Host& Lab::AddPublicHost(const std::string& role) {
  int j = 0;
  for (const auto& h : hosts_) j += h->gateway_ == nullptr;
  auto host = std::unique_ptr<Host>(new Host(*this, NewNamespace(role), role));
  Host& h = *host;
  hosts_.push_back(std::move(host));
  h.address_ = std::string(kPublicNet) + "." + std::to_string(101 + j);
  std::string port = "sp" + std::to_string(next_port_++);
  Ip({"link", "add", "eth0", "netns", h.Name(), "type", "veth", "peer", "name", port, "netns", switch_->Name()});
  Ip({"-n", switch_->Name(), "link", "set", port, "master", "br0", "up"});
  Ip({"-n", h.Name(), "addr", "add", h.address_ + "/24", "dev", "eth0"});
  Ip({"-n", h.Name(), "link", "set", "eth0", "up"});
  h.uplink_.reset(new Link(*switch_, port, h, "eth0"));
  // Covers the firewalls added before this host; AddGateway gives the route to public hosts that
  // are already there when a firewall comes later.
  for (const auto& g : gateways_) {
    if (g->kind_ == Nat::kFirewall) RouteFirewallLan(h, *g);
  }
  return h;
}

}  // namespace quillora::tests::netlab
