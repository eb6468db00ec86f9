// The application instance's port-mapping holder: it owns one port-mapping
// service, runs its loop on a task of its own, and keeps one mapping per
// protocol, local IP and port, each with one change callback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/task.h"
#include "lib/nat/service.h"
#include "lib/sync/sync.h"

namespace quillora::utils {

class NatMapping {
 public:
  // Receives the mapping and the external addresses added and removed.
  using Callback = std::function<void(const nat::MappingPtr& m, const std::vector<nat::Address>& added,
                                      const std::vector<nat::Address>& removed)>;

  // The table is guarded by `mu` (the owner's lock), which must outlive the
  // holder. `opts` is for tests: a clock and discover functions of their own.
  NatMapping(sync::RWMutex& mu, std::string id, nat::Service::Options opts);
  ~NatMapping();
  NatMapping(const NatMapping&) = delete;
  NatMapping& operator=(const NatMapping&) = delete;

  // Registers a mapping of protocol/ip/port, or, when it is known, replaces
  // its callback and has it renewed at once. `cb` may be empty: changes are
  // then dropped until a callback is set.
  void OnMapping(const std::string& protocol, const nat::IP& ip, int port, Callback cb);
  // Stops the service, whose loop reports every mapping's addresses as
  // removed, and joins the loop and every callback task. Later calls do
  // nothing.
  void Stop();

  nat::Service& Service() { return *natService_; }

 private:
  struct mapping {
    nat::MappingPtr mp;
    Callback cb;
  };
  void onMappingChanged(const std::string& key, const std::vector<nat::Address>& added,
                        const std::vector<nat::Address>& removed);

  sync::RWMutex& mu_;
  std::unique_ptr<nat::Service> natService_;
  std::map<std::string, mapping> mappings_;  // guarded by mu_
  base::TaskGroup loop_;
  base::TaskGroup callbacks_;
};

// A holder for the device `id` whose service uses the registered providers
// and the real clock.
std::unique_ptr<NatMapping> NewNatMapping(sync::RWMutex& mu, std::string id);

}  // namespace quillora::utils
