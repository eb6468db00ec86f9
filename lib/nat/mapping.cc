/*
 * Holds the external addresses of one mapping behind a lock and reports changes to them.
 * setAddress and removeAddress only store and log; the service collects what they changed and
 * calls notify once. clearAddresses does its own notifying.
 */
#include "lib/nat/mapping.h"

#include "lib/logger/plainlog.h"
#include "lib/nat/log.h"

namespace quillora::nat {

Mapping::Mapping(std::string protocol, nat::Address local)
    : protocol_(std::move(protocol)), address_(std::move(local)) {}

void Mapping::OnChanged(MappingChangeSubscriber s) {
  sync::WriteLock lk(mut_);
  subscribers_.push_back(std::move(s));
}

std::vector<nat::Address> Mapping::ExternalAddresses() const {
  sync::ReadLock lk(mut_);
  std::vector<nat::Address> out;
  out.reserve(extAddresses_.size());
  for (const auto& [id, a] : extAddresses_) out.push_back(a);
  return out;
}

// Reads only const members, so it needs no lock and may be called with mut_ held, as
// clearAddresses does.
std::string Mapping::String() const { return protocol_ + " " + address_.String(); }

base::TimePoint Mapping::Expires() const {
  sync::ReadLock lk(mut_);
  return expires_;
}

void Mapping::setAddress(const std::string& id, const nat::Address& a) {
  sync::WriteLock lk(mut_);
  auto it = extAddresses_.find(id);
  // A renewal that returns the same address is stored again without a log line.
  if (it == extAddresses_.end() || !(it->second == a)) {
    logger::PlainPrintln("New NAT port mapping: external " + protocol_ + " address " + a.String() +
                         " to local address " + address_.String());
  }
  extAddresses_[id] = a;
}

void Mapping::removeAddress(const std::string& id) {
  sync::WriteLock lk(mut_);
  auto it = extAddresses_.find(id);
  if (it == extAddresses_.end()) return;
  Log().Infof("Removing NAT port mapping: external {} address {}, NAT {} is no longer available.", protocol_,
              it->second.String(), id);
  extAddresses_.erase(it);
}

void Mapping::clearAddresses() {
  // Copies outlive the map entries, and the inner block gives up the write lock before notify
  // takes mut_ for reading.
  std::vector<nat::Address> removed;
  {
    sync::WriteLock lk(mut_);
    for (const auto& [id, a] : extAddresses_) {
      Log().Debugf("Clearing mapping {}: ID: {} IP: {} Port: {}", String(), id, a.ip.String(), a.port);
      removed.push_back(a);
    }
    extAddresses_.clear();
    expires_ = base::TimePoint{};
  }
  if (!removed.empty()) notify({}, removed);
}

void Mapping::notify(const std::vector<nat::Address>& added, const std::vector<nat::Address>& removed) {
  // This needs the mapping to be owned by a shared_ptr already, as NewMapping arranges.
  MappingPtr self = shared_from_this();
  sync::ReadLock lk(mut_);
  for (const auto& s : subscribers_) s(self, added, removed);
}

bool Mapping::validGateway(const IP& ip) const {
  // An unknown or unspecified address on either side cannot rule the gateway out, so it counts as
  // a match.
  if (address_.ip.Empty() || address_.ip.IsUnspecified() || ip.Empty() || ip.IsUnspecified()) return true;
  return address_.ip == ip;
}

}  // namespace quillora::nat
