// One port mapping of the port-mapping service: a local protocol, address
// and port, the external addresses that gateways forward to it (one per
// gateway), its renewal time and the subscribers told of every change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/nat/address.h"
#include "lib/sync/sync.h"

namespace quillora::nat {

class Mapping;
using MappingPtr = std::shared_ptr<Mapping>;

// Called with the mapping, the external addresses added and those removed.
// It runs on the service's task under the mapping's read lock: it must not
// change the mapping, and should hand long work to a task of its own.
using MappingChangeSubscriber =
    std::function<void(const MappingPtr& m, const std::vector<Address>& added, const std::vector<Address>& removed)>;

class Mapping : public std::enable_shared_from_this<Mapping> {
 public:
  Mapping(std::string protocol, nat::Address local);
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Appends a subscriber; subscribers are called in this order.
  void OnChanged(MappingChangeSubscriber s);
  // Copies of the current external addresses, in gateway-ID order.
  std::vector<nat::Address> ExternalAddresses() const;
  const std::string& Protocol() const { return protocol_; }
  // The local address.
  const nat::Address& Address() const { return address_; }
  // "TCP 192.168.1.20:8896".
  std::string String() const;
  std::string GoString() const { return String(); }
  // When the mapping is next due for renewal; the zero time means now.
  base::TimePoint Expires() const;

 private:
  friend class Service;

  // Stores the address of gateway `id`, logging it when it is new.
  void setAddress(const std::string& id, const nat::Address& a);
  // Drops the address of gateway `id`, logging that the gateway is gone.
  void removeAddress(const std::string& id);
  // Drops every address, makes the mapping due, and tells the subscribers
  // of what went.
  void clearAddresses();
  void notify(const std::vector<nat::Address>& added, const std::vector<nat::Address>& removed);
  // Whether a gateway that reaches this computer at `ip` may map this
  // mapping's address.
  bool validGateway(const IP& ip) const;

  const std::string protocol_;
  const nat::Address address_;
  mutable sync::RWMutex mut_;
  std::map<std::string, nat::Address> extAddresses_;  // by gateway ID; guarded by mut_
  base::TimePoint expires_{};                          // guarded by mut_
  std::vector<MappingChangeSubscriber> subscribers_;   // guarded by mut_
};

}  // namespace quillora::nat
