/*
 * Runs miniupnpd inside one lab gateway's namespace and reads back the leases it stores. Start
 * goes through its steps in order: configuration file, iptables chains, program, then a wait for
 * the daemon's own log lines, so the caller gets an object only after those have appeared. The
 * lease file path set in Start is what ties it to Leases, which parses the file afresh on each
 * call.
 */
#include "tests/netlab/miniupnpd.h"

#include <fstream>
#include <sstream>

namespace quillora::tests::netlab {
namespace {

constexpr const char* kUuid = "9b2a7c3e-51d4-4f0a-8e6b-2c1d0e9f8a77";

}  // namespace

std::string Miniupnpd::SkipReason() {
  if (FindTool("miniupnpd").empty()) return "miniupnpd is not installed: run scripts/setup";
  return "";
}

std::unique_ptr<Miniupnpd> Miniupnpd::Start(Lab& lab, Gateway& gw, MiniupnpdOptions opts) {
  auto d = std::unique_ptr<Miniupnpd>(new Miniupnpd());
  const std::string base = lab.Folder() + "/miniupnpd-" + gw.Role();
  d->lease_file_ = base + ".leases";
  const std::string conf = base + ".conf";
  {
    // The enclosing block closes the stream, and so flushes it, before the daemon is told to read
    // the file.
    std::ofstream f(conf);
    f << "ext_ifname=" << Gateway::kWanDevice << "\n"
      << "listening_ip=" << Gateway::kLanDevice << "\n"
      << "enable_upnp=" << (opts.upnp ? "yes" : "no") << "\n"
      << "enable_natpmp=" << (opts.natpmp ? "yes" : "no") << "\n"
      << "lease_file=" << d->lease_file_ << "\n"
      << "secure_mode=yes\n"
      << "system_uptime=yes\n"
      << "uuid=" << kUuid << "\n"
      << "allow 1024-65535 " << gw.LanSubnet() << " 1024-65535\n"
      << "deny 0-65535 0.0.0.0/0 0-65535\n";
    if (!f) throw Error("cannot write " + conf);
  }
  // The chains it writes its forwards into, hooked where a router's start
  // script hooks them; made once per gateway.
  if (gw.Iptables({"-t", "nat", "-S"}).find("-N MINIUPNPD") == std::string::npos) {
    // "-S" prints a "-N name" line for each chain made by hand, so a second Start on this gateway
    // adds no second set of jumps.
    const std::string wan = Gateway::kWanDevice;
    gw.Iptables({"-t", "nat", "-N", "MINIUPNPD"});
    // "-I" puts the jump ahead of a catch-all DNAT rule the gateway already has, so a mapped port
    // is matched first.
    gw.Iptables({"-t", "nat", "-I", "PREROUTING", "-i", wan, "-j", "MINIUPNPD"});
    gw.Iptables({"-t", "nat", "-N", "MINIUPNPD-POSTROUTING"});
    gw.Iptables({"-t", "nat", "-I", "POSTROUTING", "-o", wan, "-j", "MINIUPNPD-POSTROUTING"});
    gw.Iptables({"-N", "MINIUPNPD"});
    gw.Iptables({"-I", "FORWARD", "-i", wan, "!", "-o", wan, "-j", "MINIUPNPD"});
  }
  d->program_ = gw.Start({"miniupnpd", "-d", "-f", conf, "-P", base + ".pid"});
  // With NAT-PMP on, its line is awaited here and the HTTP line further down; with UPnP alone the
  // HTTP line answers both waits.
  const char* ready = opts.natpmp ? "Listening for NAT-PMP" : "HTTP listening on port";
  if (!d->program_->WaitOutput(ready, std::chrono::seconds(10))) {
    std::string out = d->program_->Output();
    d->program_->Stop();
    throw Error("miniupnpd did not start: " + out);
  }
  if (opts.upnp && !d->program_->WaitOutput("HTTP listening on port", std::chrono::seconds(10))) {
    std::string out = d->program_->Output();
    d->program_->Stop();
    throw Error("miniupnpd serves no UPnP: " + out);
  }
  return d;
}

Miniupnpd::~Miniupnpd() { Stop(); }

void Miniupnpd::Stop() {
  // program_ is still null when Start throws before launching the daemon and the destructor runs.
  if (program_) program_->Stop();
}

std::vector<Miniupnpd::Lease> Miniupnpd::Leases() const {
  std::vector<Lease> out;
  std::ifstream f(lease_file_);
  std::string line;
  // PROTO:EXTPORT:CLIENT:INTPORT:EXPIRES:DESCRIPTION
  while (std::getline(f, line)) {
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string p;
    for (int i = 0; i < 5 && std::getline(ss, p, ':'); i++) parts.push_back(p);
    std::string rest;
    std::getline(ss, rest);
    if (parts.size() != 5) continue;
    Lease l;
    l.protocol = parts[0];
    l.external_port = std::atoi(parts[1].c_str());
    l.client = parts[2];
    l.internal_port = std::atoi(parts[3].c_str());
    l.expires = std::atoll(parts[4].c_str());
    l.description = rest;
    out.push_back(l);
  }
  return out;
}

}  // namespace quillora::tests::netlab
