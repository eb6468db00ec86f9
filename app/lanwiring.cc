// How an instance builds its LAN services: every instance has its scanner;
// an instance with the SSDP flag advertises itself; the client instance
// discovers nearby devices.
#include "app/appbase.h"
#include "app/lanservices.h"

namespace quillora::app {

void AppBase::BuildLan() {
  LanOptions lo;
  lo.clock = opts_.clock;
  std::string listen = listener_ ? listener_->ListenAddr().address : opts_.listen;
  lo.listen_addr = [listen] { return listen; };
  lo.netbios_intr = opts_.static_info.NetbiosIntr;
  lo.advertise = feature_.SsdpAdvertise;
  lo.ssdp_host = opts_.static_info.SsdpHost;
  bool client = opts_.device_type == api::DeviceType::DeviceTypeUser;
  lo.serial = client || !opts_.serial.empty() ? opts_.serial : "serial-" + opts_.device_id;
  lo.discovery = client;
  lan_ = std::make_unique<LanServices>(*this, std::move(lo));
  lan_->RegisterRoutes(http_router_);
}

void AppBase::SsdpAlive() {
  if (lan_) lan_->SsdpAlive();
}

}  // namespace quillora::app
