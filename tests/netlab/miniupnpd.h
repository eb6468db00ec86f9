// miniupnpd (Debian's miniupnpd-iptables) as the UPnP IGD and NAT-PMP
// gateway of a lab gateway: configuration, the iptables chains it writes
// its forwards into, start, stop and its lease file.
//
//   auto upnpd = netlab::Miniupnpd::Start(lab, gw, {.natpmp = false});
//   ... map ports from a LAN host ...
//   for (auto& l : upnpd->Leases()) ...   // "TCP", 40000, "192.168.101.2", ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/netlab/netlab.h"

namespace quillora::tests::netlab {

struct MiniupnpdOptions {
  bool upnp = true;
  bool natpmp = true;
};

class Miniupnpd {
 public:
  struct Lease {
    std::string protocol;  // "TCP"
    int external_port = 0;
    std::string client;
    int internal_port = 0;
    int64_t expires = 0;  // Unix seconds
    std::string description;
  };

  // Why miniupnpd cannot run here (not installed), or "" when it can.
  static std::string SkipReason();
  // Starts it on `gw` (serving the LAN, mapping on the WAN address) and
  // waits until it listens. Throws netlab::Error with its output otherwise.
  static std::unique_ptr<Miniupnpd> Start(Lab& lab, Gateway& gw, MiniupnpdOptions opts = {});
  ~Miniupnpd();

  // Ends it (its forwards stay in the tables; leases are not deleted).
  void Stop();
  // The leases it has written, in file order.
  std::vector<Lease> Leases() const;
  std::string Output() const { return program_->Output(); }

 private:
  Miniupnpd() = default;
  std::unique_ptr<Program> program_;
  std::string lease_file_;
};

}  // namespace quillora::tests::netlab
