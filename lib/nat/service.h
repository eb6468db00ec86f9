// The port-mapping service: asks the NAT gateways of the local networks
// (through the registered providers) to forward external TCP ports to local
// addresses of this computer, renews those leases, notices gateways that
// come and go, and tells each mapping's subscribers which external addresses
// it has.
//
// One service runs per application instance; its loop (Serve) runs on a
// task of the owner's, on the service's clock:
//
//   nat::Service svc(device_id);
//   std::thread loop([&] { svc.Serve(); });
//   auto m = svc.NewMapping("TCP", local_ip, 8896);   // mapped ~1 s later
//   m->OnChanged([](auto& m, auto& added, auto& removed) { ... });
//   ...
//   svc.Stop();  loop.join();   // subscribers get every address as removed
//
// Leases last 60 minutes and are renewed every 30; nothing is deleted on the
// gateways at stop (the leases lapse by themselves).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/nat/address.h"
#include "lib/nat/device.h"
#include "lib/nat/mapping.h"
#include "lib/sync/sync.h"

namespace quillora::nat {

inline constexpr base::Duration kRenewal = std::chrono::minutes(30);
inline constexpr base::Duration kLease = std::chrono::minutes(60);
inline constexpr base::Duration kDiscoverTimeout = std::chrono::seconds(10);

struct ServiceOptions {
  // The clock of the loop's timer and of the mappings' expiry (the real
  // clock when null).
  base::Clock* clock = nullptr;
  // The discover functions to call; the process-wide registry when unset.
  std::optional<std::vector<DiscoverFunc>> discoverers;
  // How long discovery may take (shorter in lab tests).
  base::Duration discover_timeout = kDiscoverTimeout;
  // The lease asked of gateways and the interval of renewals (zero means
  // kRenewal); SetTimes changes all three later.
  base::Duration lease = kLease;
  base::Duration renewal = kRenewal;
  // A mapping's description on a gateway: this text and the external port.
  std::string description_prefix = "quillora-";
  // The seed of each gateway's port sequence (before the port and the
  // gateway's ID are added); the first 8 bytes of the id when unset.
  std::optional<uint64_t> seed;
  // Told the number of gateways after every discovery.
  std::function<void(int gateways)> on_discovered;
  // Runs no pass until SetEnabled(true).
  bool disabled = false;
};

class Service {
 public:
  using Options = ServiceOptions;

  // A service for the device `id`, its timer armed to fire at once.
  explicit Service(std::string id, Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The loop; returns after Stop, once every mapping's addresses are
  // cleared and reported as removed.
  void Serve();
  // Ends the loop; later calls do nothing. Does not wait for the loop.
  void Stop();

  // A new mapping without external addresses, acquired on the run about a
  // second from now.
  MappingPtr NewMapping(std::string protocol, IP ip, int port);
  // Clears the mapping's addresses (reported as removed) and drops it from
  // the service; a mapping the service does not hold is ignored.
  void RemoveMapping(const MappingPtr& m);
  // Makes the mapping due on a run about a second from now. Never waits:
  // while one reload is pending, another is dropped.
  void Reload(const MappingPtr& m);
  // The mappings, in list order.
  std::vector<MappingPtr> Mappings() const;
  // While disabled the loop runs no pass (a firing timer is not re-armed);
  // enabling runs one at once.
  void SetEnabled(bool on);
  bool Enabled() const;
  // New lease, renewal interval (zero means kRenewal) and discovery
  // time-out, from the next pass on.
  void SetTimes(base::Duration lease, base::Duration renewal, base::Duration discover_timeout);

  // Gathers the gateways of every discover function, by ID (a later one
  // with the same ID replaces an earlier one).
  std::map<std::string, DevicePtr> discoverAll(base::Duration renewal, base::Duration timeout);
  // Asks one gateway for a lease: first for `external_port` again when it
  // is not 0, then for up to 10 ports of the gateway's own sequence.
  base::Result<Address> tryNATDevice(Device& d, int internal_port, int external_port, base::Duration lease);

  // For tests: blocks until the loop waits with nothing to do (no pending
  // timer firing or reload), at most `timeout` of real time; false then.
  bool WaitIdle(base::Duration timeout);

 private:
  void process();
  void updateMapping(const MappingPtr& m, const std::map<std::string, DevicePtr>& devices, bool renew);
  void verifyExistingMappings(const MappingPtr& m, const std::map<std::string, DevicePtr>& devices, bool renew,
                              std::vector<Address>& added, std::vector<Address>& removed);
  void acquireNewMappings(const MappingPtr& m, const std::map<std::string, DevicePtr>& devices,
                          std::vector<Address>& added);
  void Wake();
  base::Duration Lease() const;

  const std::string id_;
  base::Clock& clock_;
  const std::vector<DiscoverFunc> discoverers_;
  const std::string description_prefix_;
  const std::optional<uint64_t> seed_;
  const std::function<void(int)> on_discovered_;
  base::Duration discover_timeout_;  // guarded by mut_
  base::Duration lease_;             // guarded by mut_
  base::Duration renewal_;           // guarded by mut_
  bool enabled_;                     // guarded by mut_
  base::StopSignal stop_;
  base::Queue<MappingPtr> mappingReloadCh_{1};
  std::vector<MappingPtr> mappings_;  // guarded by mut_
  std::unique_ptr<base::Timer> timer_;  // re-armed under mut_
  mutable sync::RWMutex mut_;

  // The loop's wake-up: the timer, a reload or the stop signal.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool timer_fired_ = false;  // guarded by wake_mu_
  bool idle_ = false;         // the loop waits; guarded by wake_mu_
};

}  // namespace quillora::nat
