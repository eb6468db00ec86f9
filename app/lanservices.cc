/*
 * Gives the agent its presence on the local network: it advertises the device over SSDP, looks for
 * neighbouring devices and serves both the neighbour list and a path trace over HTTP. LanServices
 * builds the parts its options ask for, each from the ones before it: the probe scan, the drive
 * scanner on top of it, then crossNetSuper, the client that uses it and the discovery that owns
 * the client. Parts left out stay null, and the methods and routes test for that before use.
 */
#include "app/lanservices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "app/api/errors.h"
#include "app/log.h"
#include "app/wrappers.h"
#include "cross_net_disc/trace.h"
#include "lib/base/json.h"
#include "sdkbase/message/reply.h"
#include "sdkbase/message/transport.qpb.h"
#include "utils/addr.h"

namespace quillora::app {
namespace {

constexpr const char* kAdvertisedType = "quillora:agent";
constexpr int kMaxAge = 1800;
constexpr const char* kRouterPort = "8897";
constexpr int kTraceHops = 8;
constexpr base::Duration kTraceLimit = std::chrono::seconds(8);

// Returns the interface's first IPv4 address as text, or an empty string when the name is empty,
// the system call fails or the interface has no such address.
std::string InterfaceIPv4(const std::string& name) {
  ifaddrs* list = nullptr;
  if (name.empty() || getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before the family
    // is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    out = text;
  }
  freeifaddrs(list);
  return out;
}

std::string PortOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->second : "";
}

// Presents ProbeScan as a LanScanner by converting its results. It holds a reference, so the scan
// must outlive its use.
class probeDriveScanner final : public LanScanner {
 public:
  explicit probeDriveScanner(netbios::ProbeScan& scan) : scan_(scan) {}
  base::Result<std::vector<SambaServer>> ScanSambaServers(std::string_view network) override {
    std::vector<SambaServer> out;
    for (auto& s : scan_.ScanSambaServers(std::string(network)))
      out.push_back({std::move(s.Domain), std::move(s.NetbiosIP), std::move(s.NetbiosName)});
    return out;
  }
  base::Result<std::vector<ScannedHost>> ScanHosts(std::string_view network) override {
    std::vector<ScannedHost> out;
    for (auto& h : scan_.ScanLinkHosts(std::string(network))) out.push_back({std::move(h.DeviceIP), std::move(h.Hostname)});
    return out;
  }
  base::Result<std::vector<std::string>> ListShares(const url_virtual::DeviceVirtualAddSamba&) override {
    return base::Fail(api::ErrNotSupported());
  }

 private:
  netbios::ProbeScan& scan_;
};

}  // namespace

base::Status crossNetSuper::DiscRequestPeer(const sdkbase::message::Message& m, const sdkbase::protowire::Record& body,
                                            sdkbase::protowire::Record* reply) {
  // Not each App can carry peer requests; one that is no TransportApp gets "not supported" instead
  // of a call.
  auto* t = dynamic_cast<api::TransportApp*>(&app_);
  if (!t) return base::Fail(api::ErrNotSupported());
  return t->DiscRequestPeer(m, body, reply);
}

std::vector<std::string> crossNetSuper::GetLocalIPs() {
  std::vector<std::string> out;
  std::string outbound;
  if (auto ip = utils::GetOutboundIP()) outbound = *ip;
  // The outbound address keeps the first place even when it is empty because none was found. The
  // interface's address follows only if it is set and different.
  out.push_back(outbound);
  std::string intr = InterfaceIPv4(netbios_intr_);
  if (!intr.empty() && intr != outbound) out.push_back(intr);
  return out;
}

int crossNetSuper::GetTcpPort() {
  std::string port = PortOf(listen_addr_ ? listen_addr_() : "");
  // 0 stands for no port: no address callback, or an address without a port.
  return port.empty() ? 0 : std::atoi(port.c_str());
}

LanServices::LanServices(api::App& app, LanOptions opts) : app_(app), o_(std::move(opts)) {
  netbios::ScanOptions so = o_.scan;
  // A clock set in the scan options wins; the shared one fills the gap. Discovery does the same
  // below.
  if (!so.clock) so.clock = o_.clock;
  scan_ = std::make_unique<netbios::ProbeScan>(so);
  drive_scanner_ = std::make_unique<probeDriveScanner>(*scan_);
  if (o_.discovery) {
    super_ = std::make_unique<crossNetSuper>(app_, o_.listen_addr, o_.netbios_intr);
    auto client = std::make_unique<cross_net_disc::endpoint::CrossNetClient>(
        *super_, cross_net_disc::endpoint::ClientOptions{.clock = o_.clock});
    DiscoveryOptions d = o_.discovery_options;
    if (!d.clock) d.clock = o_.clock;
    discovery_ = std::make_unique<ssdpDiscovery>(std::move(client), d);
  }
  if (o_.advertise) {
    std::string port = PortOf(o_.listen_addr ? o_.listen_addr() : "");
    auto adv = ssdp::Advertise(kAdvertisedType, "unique:" + app_.DeviceId(), "http://" + o_.ssdp_host + ":" + port,
                               "DEVICE_SERIAL:" + o_.serial, kMaxAge);
    if (!adv) {
      // A failed advertisement does not stop the rest: advertiser_ stays null, and SsdpAlive and
      // Close skip it.
      Log().Warnln("start ssdp failed, err=", adv.error().Text());
    } else {
      advertiser_ = std::move(*adv);
    }
  }
}

LanServices::~LanServices() { Close(); }

void LanServices::Close() {
  if (advertiser_) (void)advertiser_->Close();
  // Discovery goes before the scan that its lookups are given. Afterwards the neighbour route
  // finds both null and answers "not supported".
  discovery_.reset();
  scan_.reset();
}

void LanServices::SsdpAlive() {
  if (advertiser_) (void)advertiser_->Alive();
}

void LanServices::RegisterRoutes(httpserver::Router& router) {
  RouteGet(router, "/api/device/scanNeighbors/",
           WrapDeviceModule(app_, [this](httpserver::ResponseWriter& w, httpserver::Request&,
                                         const httpserver::Params&, api::App& a) -> base::Status {
             if (!discovery_ || !scan_) return base::Fail(api::ErrNotSupported());
             sdkbase::message::NetInfo info;
             (void)a.GetLocalNetInfo(info);
             auto devices = discovery_->GetDevices(*scan_, info.LocalIpv4 + "/24", kRouterPort);
             if (!devices) return base::Fail(devices.error());
             for (auto& d : *devices) {
               if (UsesSetup(d.BoardName)) d.UseSetup = true;
             }
             sdkbase::message::RespJson(200, SsdpDeviceListJson(*devices), w);
             return base::Ok();
           }));
  RouteGet(router, "/api/device/tracepath/",
           WrapDeviceModule(app_, [](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                                     api::App&) -> base::Status {
             // Bounded by 8 seconds as well as 8 hops, and tied to the request's context when it
             // has one.
             auto [ctx, cancel] =
                 base::WithTimeout(r.ctx ? r.ctx : base::Background(), kTraceLimit);
             auto items = cross_net_disc::TracePath(ctx, cross_net_disc::TraceTarget(), kTraceHops);
             cancel();
             std::string out = "{\"result\":[";
             for (size_t i = 0; i < items.size(); ++i) {
               if (i) out += ',';
               out += "{\"TTL\":" + std::to_string(items[i].TTL) + ",\"Host\":";
               // Host is escaped as a JSON string, while TTL is a number and goes in as it is. No
               // hops at all gives {"result":[]}.
               base::AppendJsonString(out, items[i].Host);
               out += '}';
             }
             sdkbase::message::RespJson(200, out + "]}", w);
             return base::Ok();
           }));
}

}  // namespace quillora::app
