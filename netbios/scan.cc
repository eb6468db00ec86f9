/*
 * A scan runs the NetBIOS probe and the multicast-DNS browse as background tasks that append to
 * one shared ProbeProcess, while the caller waits for the probe or a time limit. Later callers for
 * the same range join that process instead of starting another. The bookkeeping of the latest scan
 * is guarded by mu_, which is released before any waiting. The two views merge the raw results by
 * answering address, then sort them by numeric address.
 */
#include "netbios/scan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "lib/base/stop.h"

namespace quillora::netbios {
namespace {

using std::chrono::seconds;

constexpr base::Duration kCacheWindow = seconds(60);
constexpr base::Duration kScanWait = seconds(10);
constexpr base::Duration kJoinedWait = seconds(4);
constexpr double kRate = 600;
// A /24 needs 256 status requests, which fit into the burst without waiting for new tokens.
constexpr int kBurst = 1800;
constexpr const char* kWorkgroup = "WORKGROUP";

// An IPv6 range parses too, but leaves v4 false and the numbers zero. For IPv4, net has its host
// bits cleared.
struct Cidr {
  bool v4 = false;
  uint32_t net = 0, mask = 0;
};

// A range in "address/bits" form, IPv4 or IPv6.
std::optional<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string ip(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // Only one to three digits pass, so stoi cannot throw and signs are refused.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int prefix = std::stoi(std::string(bits));
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    if (prefix > 32) return std::nullopt;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. A /24 gives
    // 0xFFFFFF00.
    Cidr c{true, 0, prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix)};
    c.net = ntohl(v4.s_addr) & c.mask;
    return c;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && prefix <= 128) return Cidr{};
  return std::nullopt;
}

// Text that is not an IPv4 address becomes 0 and so sorts first.
uint32_t IpNum(std::string_view ip) {
  auto n = IPv4_to_UInt(ip);
  return n ? *n : 0;
}

struct hostInfo {
  std::string ip, name, domain;
  uint32_t ipNum = 0;
};

std::vector<hostInfo> hostMapToSlice(const std::map<std::string, hostInfo>& m) {
  std::vector<hostInfo> out;
  for (const auto& [k, v] : m) out.push_back(v);
  // The map is in text order, where .10 comes before .9; sorting by number puts .9 first.
  std::stable_sort(out.begin(), out.end(), [](const hostInfo& a, const hostInfo& b) { return a.ipNum < b.ipNum; });
  return out;
}

std::string LowerHostName(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A host with several addresses may answer from one and list others; the first listed address
// inside the range is preferred, else the answering one is used.
std::string AddressOf(std::string_view cidr, const ScanResult& r) {
  std::string in = findHostInNets(cidr, r.Nets);
  return in.empty() ? r.Host : in;
}

}  // namespace

// False for a bad range, an IPv6 range or a bad address alike.
bool findHostInNet(std::string_view cidr, std::string_view address) {
  auto c = ParseCidr(cidr);
  if (!c || !c->v4) return false;
  auto n = IPv4_to_UInt(address);
  return n && (*n & c->mask) == c->net;
}

std::string findHostInNets(std::string_view cidr, const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    if (findHostInNet(cidr, a)) return a;
  }
  return "";
}

// clock_ reads o_ after opts has moved into it, which relies on o_ being declared first.
ProbeScan::ProbeScan(ScanOptions opts)
    : o_(std::move(opts)), clock_(o_.clock ? *o_.clock : base::RealClock()) {}

// The probe task uses mu_ and lastScanResult_ through this, so it must end before they are
// destroyed.
ProbeScan::~ProbeScan() { tasks_.Wait(); }

std::vector<ScanResult> ProbeScan::Scan(const std::string& cidr) {
  std::unique_lock lk(mu_);
  const base::TimePoint now = clock_.Now();
  // The age counts from the start of the scan, and exactly 60 seconds still joins. Only the latest
  // range is remembered.
  if (process_ && cidr == lastCidr_ && lastScanTime_ + kCacheWindow >= now) {
    // Joined: the complete result when there is one, else what the running
    // scan has once it is 4 seconds old.
    auto last = lastScanResult_;
    // The copy keeps the process alive if a newer scan replaces it during the sleep below.
    auto proc = process_;
    base::TimePoint started = lastScanTime_;
    lk.unlock();
    if (last) return *last;
    base::Duration age = clock_.Since(started);
    // Joining a scan that is 1.5 s old sleeps 2.5 s.
    if (age < kJoinedWait) clock_.Sleep(kJoinedWait - age);
    return proc->Scans();
  }

  auto probe = o_.new_probe ? o_.new_probe() : std::make_shared<ProbeNetbios>(clock_);
  auto proc = std::make_shared<ProbeProcess>(probe, cidr, std::make_shared<Limiter>(kRate, kBurst, clock_));
  process_ = proc;
  std::shared_ptr<Browser> browser;
  auto b = o_.new_browser ? o_.new_browser() : NewMdnsBrowser();
  if (b) browser = std::move(*b);
  lastScanTime_ = now;
  lastCidr_ = cidr;
  // Otherwise a caller joining this scan would be handed the previous one's result.
  lastScanResult_.reset();
  lk.unlock();

  // Shared, because the probe task can outlast this call when the wait below times out.
  auto done = std::make_shared<base::StopSignal>();
  tasks_.Go([this, proc, done] {
    proc->ProbeNetbios();
    done->Close();
    std::lock_guard g(mu_);
    // A scan that a newer one replaced keeps its result to itself.
    if (process_ == proc) lastScanResult_ = proc->Scans();
  });
  if (browser) {
    auto entries = std::make_shared<MdnsQueue>(0);
    tasks_.Go([proc, entries] {
      while (auto e = entries->Receive()) {
        // Host is taken from the first IPv4 address, so an entry needs at least one.
        if (e->AddrIPv4.empty()) continue;
        ScanResult r;
        r.Host = e->AddrIPv4.front();
        r.Nets = e->AddrIPv4;
        r.Name = e->HostName;
        // Seven is the length of ".local.", so "nas.local." becomes "nas".
        if (r.Name.ends_with(".local.")) r.Name.resize(r.Name.size() - 7);
        r.Proto = "smb";
        r.Probe = "mdns";
        r.Info = {{"domain", kWorkgroup}};
        proc->Append(std::move(r));
      }
    });
    base::TimePoint deadline = now + kScanWait;
    tasks_.Go([browser, entries, deadline] {
      (void)browser->Browse("_smb._tcp", "local.", deadline, *entries);
      // Ends the receiving loop above; without it that task, and the destructor's wait, would
      // never finish.
      entries->Close();
    });
  }
  (void)done->WaitFor(kScanWait, clock_);
  // After a timeout this is what has arrived so far; the tasks go on and later callers can still
  // pick up their results.
  return proc->Scans();
}

std::vector<SambaServer> ProbeScan::ScanSambaServers(const std::string& cidr) {
  // A bare address without "/bits" is refused here, although the probe itself would take it as a
  // range of one.
  if (!ParseCidr(cidr)) return {};
  std::map<std::string, hostInfo> hosts;
  for (const ScanResult& r : Scan(cidr)) {
    hostInfo h;
    h.ip = AddressOf(cidr, r);
    h.name = r.Name;
    auto d = r.Info.find("domain");
    h.domain = d != r.Info.end() ? d->second : kWorkgroup;
    h.ipNum = IpNum(h.ip);
    // A NetBIOS answer wins over a multicast-DNS one, in either order.
    if (r.Probe != "mdns" || !hosts.contains(r.Host)) hosts[r.Host] = h;
  }
  std::vector<SambaServer> out;
  for (const auto& h : hostMapToSlice(hosts)) out.push_back({h.domain, h.ip, h.name});
  return out;
}

std::vector<InterConnectionScanHost> ProbeScan::ScanLinkHosts(const std::string& cidr) {
  if (!ParseCidr(cidr)) return {};
  std::map<std::string, hostInfo> hosts;
  for (const ScanResult& r : Scan(cidr)) {
    hostInfo h;
    h.ip = AddressOf(cidr, r);
    h.name = LowerHostName(r.Name);
    h.ipNum = IpNum(h.ip);
    auto it = hosts.find(r.Host);
    // A nameless entry gives way to any later one, and a named NetBIOS answer replaces what is
    // there. A NetBIOS answer without a name leaves an mDNS "nas" in place.
    if (it == hosts.end() || it->second.name.empty() || (!h.name.empty() && r.Probe == "netbios")) {
      hosts[r.Host] = h;
    }
  }
  // The ARP table comes last and only fills gaps, so a hardware address never displaces a scanned
  // host. "3C:22:FB:01:02:03" is listed as "3c22fb010203".
  for (const auto& e : o_.arp_table ? o_.arp_table() : arp::Table()) {
    if (hosts.contains(e.IP) || !findHostInNet(cidr, e.IP)) continue;
    std::string mac;
    for (char c : e.MAC) {
      if (c != ':') mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    hosts[e.IP] = hostInfo{e.IP, mac, "", IpNum(e.IP)};
  }
  std::vector<InterConnectionScanHost> out;
  for (const auto& h : hostMapToSlice(hosts)) out.push_back({h.ip, h.name});
  return out;
}

}  // namespace quillora::netbios
