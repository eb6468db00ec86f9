// The engine's port-mapping service: the application's mapping machinery
// (gateways, leases, renewals, subscribers) driven by the engine's
// configuration (NATEnabled, NATLeaseM, NATRenewalM, NATTimeoutS) and by
// the engine's own list of gateway providers. That list is empty in this
// system: the engine never asks the application's gateways, so while
// enabled the service wakes up once per renewal interval and finds none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/nat/service.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::nat {

namespace base = quillora::base;
using quillora::nat::Address;
using quillora::nat::DiscoverFunc;
using quillora::nat::IP;
using quillora::nat::MappingPtr;

// "nat", "NAT discovery and port mapping".
logger::Logger& Log();

// The engine's providers; register before any engine starts. None are
// registered in this system.
void RegisterProvider(DiscoverFunc fn);
std::vector<DiscoverFunc> Providers();

struct ServiceOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  // The providers to ask; the engine's list when unset.
  std::optional<std::vector<DiscoverFunc>> providers;
};

// The seed of a gateway's port sequence: the first 8 bytes of the device
// ID, big-endian.
uint64_t seedFor(const protocol::DeviceID& id);

class Service final : public config::Committer {
 public:
  Service(const protocol::DeviceID& id, config::WrapperPtr cfg, ServiceOptions opts = {});
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Follows the configuration and maps until the context ends; then every
  // mapping's addresses are cleared (subscribers are told) and the
  // context's error is returned. One run per service.
  base::Status Serve(const base::ContextPtr& ctx);

  MappingPtr NewMapping(const std::string& protocol, const IP& ip, int port);
  void RemoveMapping(const MappingPtr& m);

  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;
  std::string String() const override;
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }

  // For tests: see quillora::nat::Service::WaitIdle.
  bool WaitIdle(base::Duration timeout) { return inner_->WaitIdle(timeout); }

 private:
  void Discovered(int gateways);

  const protocol::DeviceID id_;
  config::WrapperPtr cfg_;
  std::unique_ptr<quillora::nat::Service> inner_;
  std::mutex mu_;
  bool enabled_ = false;   // guarded by mu_
  bool detected_ = false;  // the "Detected" line of this run was written; guarded by mu_
};

}  // namespace talvorine::nat
