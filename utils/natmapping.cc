#include "utils/natmapping.h"

namespace quillora::utils {

NatMapping::NatMapping(sync::RWMutex& mu, std::string id, nat::Service::Options opts)
    : mu_(mu), natService_(std::make_unique<nat::Service>(std::move(id), std::move(opts))) {
  loop_.Go([svc = natService_.get()] { svc->Serve(); });
}

NatMapping::~NatMapping() { Stop(); }

std::unique_ptr<NatMapping> NewNatMapping(sync::RWMutex& mu, std::string id) {
  return std::make_unique<NatMapping>(mu, std::move(id), nat::Service::Options{});
}

void NatMapping::OnMapping(const std::string& protocol, const nat::IP& ip, int port, Callback cb) {
  const std::string key = protocol + "/" + ip.String() + "/" + std::to_string(port);
  bool existing = false;
  nat::MappingPtr mp;
  mu_.Lock();
  if (auto it = mappings_.find(key); it != mappings_.end()) {
    existing = true;
    mp = it->second.mp;
    it->second.cb = std::move(cb);
    mu_.Unlock();
  } else {
    // The service takes its own lock: never call it while holding the
    // owner's.
    mu_.Unlock();
    nat::MappingPtr made = natService_->NewMapping(protocol, ip, port);
    made->OnChanged([this, key](const nat::MappingPtr&, const std::vector<nat::Address>& added,
                                const std::vector<nat::Address>& removed) { onMappingChanged(key, added, removed); });
    mu_.Lock();
    if (auto again = mappings_.find(key); again != mappings_.end()) {
      // Another caller registered the key meanwhile: keep its mapping.
      existing = true;
      mp = again->second.mp;
      mu_.Unlock();
      natService_->RemoveMapping(made);
      mu_.Lock();
      // Look the entry up again: the table may have changed while unlocked.
      mappings_[key].cb = std::move(cb);
    } else {
      mappings_[key] = mapping{made, std::move(cb)};
    }
    mu_.Unlock();
  }
  // A new mapping is already scheduled a second from now; a known one is
  // made due again.
  if (existing) natService_->Reload(mp);
}

void NatMapping::onMappingChanged(const std::string& key, const std::vector<nat::Address>& added,
                                  const std::vector<nat::Address>& removed) {
  sync::ReadLock lk(mu_);
  auto it = mappings_.find(key);
  if (it == mappings_.end() || !it->second.cb) return;
  callbacks_.Go([cb = it->second.cb, mp = it->second.mp, added, removed] { cb(mp, added, removed); });
}

void NatMapping::Stop() {
  natService_->Stop();
  loop_.Wait();
  callbacks_.Wait();
}

}  // namespace quillora::utils
