// The service's side of the configuration: forgetting removed devices,
// waking the connect loop, and keeping one listener per listen address,
// each under a small supervisor of its own.
#include <fmt/format.h>

#include <set>

#include "lib/base/quote.h"
#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/util/utils.h"

namespace talvorine::connections {

void forgetDeviceWarnings(const DeviceID& id);

namespace {

std::vector<std::string> Texts(const std::vector<util::URL>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const auto& u : urls) out.push_back(u.String());
  return out;
}

}  // namespace

// Works in two passes under listenersMut_: the first starts listeners for new addresses and notes
// in seen which ones are wanted, the second stops those that are not wanted or whose factory no
// longer accepts the configuration. A bad address is logged and skipped, and the commit still
// returns true.
bool service::CommitConfiguration(const config::Configuration& from, const config::Configuration& to) {
  std::set<DeviceID> newDevices;
  for (const auto& d : to.Devices) newDevices.insert(d.DeviceID);
  for (const auto& d : from.Devices) {
    if (!newDevices.contains(d.DeviceID)) forgetDeviceWarnings(d.DeviceID);
  }

  checkAndSignalConnectLoopOnUpdatedDevices(from, to);

  std::lock_guard lk(*listenersMut_);
  std::set<std::string> seen;
  for (const std::string& addr : to.Options.ListenAddresses()) {
    if (addr.empty()) continue;
    auto uri = util::ParseURL(addr);
    if (!uri) {
      Log().Warnf("Skipping malformed listener URL {}: {}", base::Quote(addr), uri.error().Text());
      continue;
    }
    // The address is looked up and marked as seen by its configured text, while createListener
    // stores it under uri.String(). If the two differed, the sweep below would stop the listener
    // just started.
    if (uri->String() != addr) {
      Log().Warnf("Skipping malformed listener URL {} (not canonical)", base::Quote(addr));
      continue;
    }
    // Already running, so it is only marked here; the sweep checks whether its factory is still
    // valid.
    if (listeners_.contains(addr)) {
      seen.insert(addr);
      continue;
    }
    auto factory = getListenerFactory(listenerTable_, to, *uri);
    if (!factory) {
      // An unsupported scheme is logged at debug level, other refusals at info level.
      if (factory.error().Is(errSchemeUnsupported())) {
        Log().Debugf("Listener for {}: {}", uri->String(), factory.error().Text());
      } else {
        Log().Infof("Listener for {}: {}", uri->String(), factory.error().Text());
      }
      continue;
    }
    createListener(*factory, *uri);
    seen.insert(addr);
  }

  for (auto it = listeners_.begin(); it != listeners_.end();) {
    // addr refers to the key inside the map element, so the token must be removed and erased
    // before listeners_.erase(it) destroys that key.
    const auto& [addr, l] = *it;
    if (seen.contains(addr) && l->Factory()->Valid(to)) {
      ++it;
      continue;
    }
    Log().Debugln("Stopping listener", addr);
    // The listener finishes on its own; a new one for the same address
    // may start meanwhile.
    supervisor_->Remove(listenerTokens_[addr]);
    listenerTokens_.erase(addr);
    it = listeners_.erase(it);
  }
  return true;
}

// Signals at most once, for the first device that is new or has other addresses; removed devices
// do not signal. The vectors are compared in order, so the same addresses rearranged count as a
// change.
void service::checkAndSignalConnectLoopOnUpdatedDevices(const config::Configuration& from,
                                                        const config::Configuration& to) {
  std::map<DeviceID, const config::DeviceConfiguration*> old;
  // The pointers lead into from and are valid for this call only.
  for (const auto& d : from.Devices) old.emplace(d.DeviceID, &d);
  for (const auto& d : to.Devices) {
    auto it = old.find(d.DeviceID);
    bool changed = it == old.end() ||
                   static_cast<const std::vector<std::string>&>(it->second->Addresses) !=
                       static_cast<const std::vector<std::string>&>(d.Addresses);
    if (!changed) continue;
    deviceAddressesChanged_.TrySend(std::monostate{});
    return;
  }
}

// Callers hold listenersMut_, as both listener maps are written here.
void service::createListener(const listenerFactory* factory, const util::URL& uri) {
  Log().Debugln("Starting listener", uri.String());
  genericListenerPtr l = factory->New(uri, cfg_, tlsCfg_, &conns_, natService_.get());
  // Set before the listener is handed to a supervisor, so that changes made while it serves are
  // reported.
  l->OnAddressesChanged([this](const ListenerAddresses& a) { logListenAddressesChangedEvent(a); });

  svcutil::Spec spec = svcutil::SpecWithInfoLogger(LogPtr());
  // These settings belong to this listener's own supervisor, so its failures are counted apart
  // from those of other listeners.
  spec.failure_threshold = 2;
  spec.failure_backoff = std::chrono::seconds(60);
  spec.backoff_jitter = svcutil::NoJitter;
  auto sup = std::make_shared<svcutil::Supervisor>(fmt::format("listenerSupervisor@{}", l->String()), std::move(spec),
                                                   clock_);
  // The lambda keeps its own copy of l, so the listener stays alive while it finishes, even after
  // it was erased from listeners_.
  sup->Add(svcutil::AsService([l](const base::ContextPtr& ctx) { return l->Serve(ctx); }, l->String()));

  // Both maps use the same key, because the sweep in CommitConfiguration finds the token by the
  // listener's address.
  std::string key = uri.String();
  listeners_[key] = l;
  listenerTokens_[key] = supervisor_->Add(std::move(sup));
}

void service::logListenAddressesChangedEvent(const ListenerAddresses& a) {
  // Without an event logger, address changes go unreported.
  if (!evLogger_) return;
  evLogger_->Log(events::ListenAddressesChanged, events::Map({{"address", a.URI.String()},
                                                              {"lan", Texts(a.LANAddresses)},
                                                              {"wan", Texts(a.WANAddresses)}}));
}

// Collects copies under the shared lock and releases it before removing duplicates, which needs
// just the local list. Several listeners may report the same address.
std::vector<std::string> service::AllAddresses() {
  std::vector<std::string> out;
  {
    std::shared_lock lk(*listenersMut_);
    for (const auto& [key, l] : listeners_) {
      for (const auto& u : l->LANAddresses()) out.push_back(u.String());
      for (const auto& u : l->WANAddresses()) out.push_back(u.String());
    }
  }
  return util::UniqueTrimmedStrings(out);
}

std::vector<std::string> service::ExternalAddresses() {
  // Delegates before taking the lock, since AllAddresses takes it itself and one thread must not
  // lock a shared mutex twice.
  if (cfg_->Options().AnnounceLANAddresses) return AllAddresses();
  std::vector<std::string> out;
  {
    std::shared_lock lk(*listenersMut_);
    for (const auto& [key, l] : listeners_) {
      for (const auto& u : l->WANAddresses()) out.push_back(u.String());
    }
  }
  return util::UniqueTrimmedStrings(out);
}

std::map<std::string, ListenerStatusEntry> service::ListenerStatus() {
  std::map<std::string, ListenerStatusEntry> out;
  std::shared_lock lk(*listenersMut_);
  for (const auto& [key, l] : listeners_) {
    ListenerStatusEntry e;
    // Error keeps its default when the listener reports none.
    if (auto err = l->Error()) e.Error = err->Text();
    e.LANAddresses = Texts(l->LANAddresses());
    e.WANAddresses = Texts(l->WANAddresses());
    out[key] = std::move(e);
  }
  return out;
}

std::string service::NATType() {
  std::shared_lock lk(*listenersMut_);
  for (const auto& [key, l] : listeners_) {
    // The first listener that knows its type decides, in the order of the map. With no listeners,
    // or none that knows, the answer is "unknown".
    if (std::string t = l->NATType(); t != "unknown") return t;
  }
  return "unknown";
}

}  // namespace talvorine::connections
