// The LAN device discovery service of the client instance: finds the
// maker's storage devices and routers near this computer from an SSDP
// search, the SMB servers of the local network whose NetBIOS names mark a
// router, and cross-network discovery (when a trace function is
// installed); confirms each LAN candidate at its "/api/pre/ssdpInfo/"
// endpoint and keeps the list of the last run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cross_net_disc/endpoint/client.h"
#include "lib/base/clock.h"
#include "lib/base/jsonrec.h"
#include "lib/base/task.h"
#include "lib/httpclient/client.h"
#include "lib/sync/sync.h"
#include "netbios/scan.h"
#include "ssdp/ssdp.h"

namespace quillora::app {

struct SsdpDeviceInfo {
  bool Bind = false;
  std::string BoardName;
  std::string Brand;
  std::string DeviceID;
  std::string DeviceSerial;
  int64_t DeviceType = 0;
  std::string Location;
  bool NeedInitial = false;
  std::string ReverseLocalIP;
  std::string ReversePublicIP;
  bool ServerConnected = false;
  bool UseSetup = false;
  std::string Version;
  bool operator==(const SsdpDeviceInfo&) const = default;

  static constexpr auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::tuple(JsonField("bind", &SsdpDeviceInfo::Bind, kOmitEmpty),
                      JsonField("boardName", &SsdpDeviceInfo::BoardName, kOmitEmpty),
                      JsonField("brand", &SsdpDeviceInfo::Brand, kOmitEmpty),
                      JsonField("deviceId", &SsdpDeviceInfo::DeviceID, kOmitEmpty),
                      JsonField("deviceSerial", &SsdpDeviceInfo::DeviceSerial, kOmitEmpty),
                      JsonField("deviceType", &SsdpDeviceInfo::DeviceType, kOmitEmpty),
                      JsonField("location", &SsdpDeviceInfo::Location, kOmitEmpty),
                      JsonField("needInitial", &SsdpDeviceInfo::NeedInitial, kOmitEmpty),
                      JsonField("reverseLocalIP", &SsdpDeviceInfo::ReverseLocalIP, kOmitEmpty),
                      JsonField("reversePublicIP", &SsdpDeviceInfo::ReversePublicIP, kOmitEmpty),
                      JsonField("serverConnected", &SsdpDeviceInfo::ServerConnected, kOmitEmpty),
                      JsonField("useSetup", &SsdpDeviceInfo::UseSetup, kOmitEmpty),
                      JsonField("version", &SsdpDeviceInfo::Version, kOmitEmpty));
  }
};

// What a device's "/api/pre/ssdpInfo/" answers.
struct SsdpDeviceInfoResult {
  std::optional<SsdpDeviceInfo> device;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("device", &SsdpDeviceInfoResult::device, base::kOmitEmpty));
  }
};
struct SsdpDeviceInfoResponse {
  std::string error;
  std::string scope;
  int64_t success = 0;
  std::optional<SsdpDeviceInfoResult> result;
  static constexpr auto JsonFields() {
    using base::JsonField, base::kOmitEmpty;
    return std::tuple(JsonField("error", &SsdpDeviceInfoResponse::error, kOmitEmpty),
                      JsonField("scope", &SsdpDeviceInfoResponse::scope, kOmitEmpty),
                      JsonField("success", &SsdpDeviceInfoResponse::success, kOmitEmpty),
                      JsonField("result", &SsdpDeviceInfoResponse::result, kOmitEmpty));
  }
};

// {"result":{"devices":[...]}}: the list always written.
std::string SsdpDeviceListJson(const std::vector<SsdpDeviceInfo>& devices);

// Whether the list offers the device's setup: board names beginning with
// "brisvel,", "zedevoder" or "Realtek,".
bool UsesSetup(std::string_view board_name);

struct DiscoveryOptions {
  base::Clock* clock = nullptr;  // none: real time
  // The SSDP search; none: ssdp::Search.
  std::function<base::Result<std::vector<ssdp::Service>>(std::string_view st, int wait_seconds,
                                                         std::string_view local_addr)>
      search;
  base::Duration http_timeout = std::chrono::seconds(3);
  // How long the cross-network source listens, and how much longer after
  // each device that arrives.
  base::Duration cross_window = std::chrono::seconds(15);
  base::Duration cross_extend = std::chrono::seconds(5);
};

class ssdpDiscovery {
 public:
  // `cross` may be null (no cross-network source).
  ssdpDiscovery(std::unique_ptr<cross_net_disc::endpoint::CrossNetClient> cross, DiscoveryOptions opts = {});
  // Waits for a run still going.
  ~ssdpDiscovery();
  ssdpDiscovery(const ssdpDiscovery&) = delete;
  ssdpDiscovery& operator=(const ssdpDiscovery&) = delete;

  // Runs discovery (or joins the run in progress) and answers the devices
  // known then, sorted by identifier. `cidr` is the range of the SMB scan,
  // `port` the port of devices it finds. Never fails.
  base::Result<std::vector<SsdpDeviceInfo>> GetDevices(netbios::ProbeScan& scanner, const std::string& cidr,
                                                       const std::string& port);

  struct ssdpDevice {
    SsdpDeviceInfo sdev;
    std::optional<base::TimePoint> lastFound;
    bool access = false;
  };
  using DeviceMap = std::map<std::string, ssdpDevice>;

 private:
  struct Candidate {
    int source;                      // 0 SSDP, 1 SMB, 2 cross-network
    std::optional<ssdpDevice> dev;  // none: the source ended
  };
  using SourceQueue = base::Queue<Candidate>;

  void start(netbios::ProbeScan& scanner, std::string cidr, std::string port, std::shared_ptr<base::StopSignal> done);
  void startSsdp(SourceQueue& q);
  void startSambaScan(netbios::ProbeScan& scanner, const std::string& cidr, const std::string& port,
                      SourceQueue& q);
  void startCrossNetScan(base::TimePoint start, SourceQueue& q);
  void access(DeviceMap& run, const httpclient::Client& client, const ssdpDevice& cand);
  std::pair<ssdpDevice, bool> add(const ssdpDevice& cand, base::TimePoint start);
  void addNewDevices(DeviceMap& run, const ssdpDevice& rec, base::TimePoint start);

  std::unique_ptr<cross_net_disc::endpoint::CrossNetClient> cross_;
  DiscoveryOptions o_;
  base::Clock& clock_;
  std::unique_ptr<sync::Mutex> mu_ = sync::NewMutex();
  std::optional<DeviceMap> lastDevices_;  // guarded by mu_
  bool starting_ = false;                 // guarded by mu_
  base::TaskGroup runs_;
};

// Converts a cross-network answer into a candidate.
ssdpDiscovery::ssdpDevice crossDeviceToSsdpDevice(const cross_net_disc::endpoint::CrossDevice& d);

}  // namespace quillora::app
