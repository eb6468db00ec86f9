// The LAN scan of one IPv4 range: the NetBIOS probe over every address and
// a multicast-DNS browse for SMB servers at once. The last scan's result is
// kept for 60 seconds, so callers within a minute share one scan. Two views
// are built on it: the SMB servers of the range and every named host
// (with the ARP table's silent hosts).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arp/arp.h"
#include "lib/base/clock.h"
#include "lib/base/task.h"
#include "netbios/mdns.h"
#include "netbios/probe.h"

namespace quillora::netbios {

// JSON records of the two views.
struct SambaServer {
  std::string Domain;       // "domain"
  std::string NetbiosIP;    // "netbiosIp"
  std::string NetbiosName;  // "netbiosName"
  bool operator==(const SambaServer&) const = default;
};
struct InterConnectionScanHost {
  std::string DeviceIP;  // "deviceIp"
  std::string Hostname;  // "hostname"
  bool operator==(const InterConnectionScanHost&) const = default;
};

struct ScanOptions {
  base::Clock* clock = nullptr;  // none: real time
  // Makes the probe of a new scan; none: ProbeNetbios on port 137.
  std::function<std::shared_ptr<Prober>()> new_probe;
  // Makes the browser of a new scan; none: the mDNS browser. May answer an
  // error: the scan then runs without one.
  std::function<base::Result<std::unique_ptr<Browser>>()> new_browser;
  // The ARP table; none: arp::Table.
  std::function<std::vector<arp::ArpEntry>()> arp_table;
};

class ProbeScan {
 public:
  explicit ProbeScan(ScanOptions opts = {});
  // Waits for the tasks of every scan still running.
  ~ProbeScan();
  ProbeScan(const ProbeScan&) = delete;
  ProbeScan& operator=(const ProbeScan&) = delete;

  // Runs or joins a scan of the range; results in order of arrival. A new
  // scan's caller waits at most 10 s; a caller joining a running scan at
  // most until it is 4 s old.
  std::vector<ScanResult> Scan(const std::string& cidr);
  // Empty at once for a range that does not parse.
  std::vector<SambaServer> ScanSambaServers(const std::string& cidr);
  std::vector<InterConnectionScanHost> ScanLinkHosts(const std::string& cidr);

 private:
  struct Current;
  ScanOptions o_;
  base::Clock& clock_;
  std::mutex mu_;
  std::string lastCidr_;                                  // guarded by mu_
  base::TimePoint lastScanTime_{};                        // guarded by mu_
  std::optional<std::vector<ScanResult>> lastScanResult_;  // guarded by mu_
  std::shared_ptr<ProbeProcess> process_;                 // guarded by mu_
  base::TaskGroup tasks_;
};

// Whether `address` is an IP address inside `cidr`; the first of
// `addresses` that is, or empty.
bool findHostInNet(std::string_view cidr, std::string_view address);
std::string findHostInNets(std::string_view cidr, const std::vector<std::string>& addresses);

}  // namespace quillora::netbios
