// The LAN services of an application instance: its LAN scanner (NetBIOS
// and multicast DNS), its SSDP advertiser (when the instance advertises),
// and, for the client instance, the discovery of nearby devices with its
// cross-network client; plus the two discovery routes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/api/app.h"
#include "app/ssdpdiscovery.h"
#include "app/virtualroutes.h"
#include "cross_net_disc/endpoint/client.h"
#include "lib/httpserver/router.h"
#include "netbios/scan.h"
#include "ssdp/ssdp.h"

namespace quillora::app {

// The instance as the cross-network client sees it.
class crossNetSuper final : public cross_net_disc::endpoint::CrossNetSuper {
 public:
  // `netbios_intr` names the interface whose address is announced second.
  crossNetSuper(api::App& app, std::function<std::string()> listen_addr, std::string netbios_intr)
      : app_(app), listen_addr_(std::move(listen_addr)), netbios_intr_(std::move(netbios_intr)) {}
  std::string DeviceId() override { return app_.DeviceId(); }
  base::Status DiscRequestPeer(const sdkbase::message::Message& m, const sdkbase::protowire::Record& body,
                               sdkbase::protowire::Record* reply) override;
  // The outbound IPv4 address, then the named interface's when it differs.
  std::vector<std::string> GetLocalIPs() override;
  // The port of the local API's listen address; 0 when it cannot be read.
  int GetTcpPort() override;

 private:
  api::App& app_;
  std::function<std::string()> listen_addr_;
  std::string netbios_intr_;
};

struct LanOptions {
  base::Clock* clock = nullptr;
  // The listen address of the instance's local API ("0.0.0.0:8896").
  std::function<std::string()> listen_addr;
  std::string netbios_intr;
  // Advertise over SSDP with this host in the location and this serial.
  bool advertise = false;
  std::string ssdp_host;
  std::string serial;
  // Build the discovery of nearby devices (the client instance).
  bool discovery = false;
  netbios::ScanOptions scan;
  DiscoveryOptions discovery_options;
};

class LanServices {
 public:
  LanServices(api::App& app, LanOptions opts);
  ~LanServices();
  // Closes the advertiser and waits for scans and discovery runs.
  void Close();
  // Sends an alive notice when the instance advertises.
  void SsdpAlive();
  netbios::ProbeScan& Scanner() { return *scan_; }
  // The drive routes' LAN lists over the scanner. Listing a server's shares
  // needs the SMB client, which no drive kind brings yet: "not supported".
  LanScanner& DriveScanner() { return *drive_scanner_; }
  ssdpDiscovery* Discovery() { return discovery_.get(); }
  ssdp::Advertiser* Advertiser() { return advertiser_.get(); }
  // GET and HEAD "/api/device/scanNeighbors/" and "/api/device/tracepath/".
  void RegisterRoutes(httpserver::Router& router);

 private:
  api::App& app_;
  LanOptions o_;
  std::unique_ptr<crossNetSuper> super_;
  std::unique_ptr<netbios::ProbeScan> scan_;
  std::unique_ptr<LanScanner> drive_scanner_;
  std::unique_ptr<ssdpDiscovery> discovery_;
  std::unique_ptr<ssdp::Advertiser> advertiser_;
};

}  // namespace quillora::app
