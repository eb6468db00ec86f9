// The model's side of a peer connection's life: the hello it sends, the
// decision after the hello exchange, the registry of live connections with
// their per-connection state, and the device statistics they update.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "talvorine/lib/connections/structs.h"
#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/model/model.h"

namespace talvorine::model {

namespace {

// A connection without a configured limit still holds at most this much
// in responses at once.
constexpr int64_t kDefaultConnRequestLimit = 32 << 20;

}  // namespace

// The refusals are function-local statics, built on first use in a thread-safe way and returned by
// reference for the life of the program. Callers and tests see their texts, so changing a wording
// changes what they compare against.
const base::Error& errDeviceIgnored() {
  static const base::Error e("device is ignored");
  return e;
}
const base::Error& errDeviceUnknown() {
  static const base::Error e("unknown device");
  return e;
}
const base::Error& errDevicePaused() {
  static const base::Error e("device is paused");
  return e;
}
const base::Error& errNetworkNotAllowed() {
  static const base::Error e("network not allowed");
  return e;
}
const base::Error& errConnLimitReached() {
  static const base::Error e("connection limit reached");
  return e;
}

protocol::Hello model::GetHello(const protocol::DeviceID& remote) {
  protocol::Hello h;
  h.ClientName = clientName_;
  h.ClientVersion = clientVersion_;
  // Our name only to devices we know.
  if (auto [_, known] = cfg_->Device(remote); known) {
    // An unknown device still gets the client name and version, with the device name left empty.
    if (auto [me, ok] = cfg_->Device(id_); ok) h.DeviceName = me.Name;
  }
  return h;
}

// The first matching refusal wins, so the order is part of the behaviour. Ignored comes before
// unknown because an ignored device need not have a device record and would otherwise be reported
// as unknown. Nothing is registered or logged here.
base::Status model::OnHello(const protocol::DeviceID& remote, const base::Addr& addr, const protocol::Hello&) {
  if (cfg_->IgnoredDevice(remote)) return std::unexpected(errDeviceIgnored());
  auto [dev, ok] = cfg_->Device(remote);
  if (!ok) return std::unexpected(errDeviceUnknown());
  if (dev.Paused) return std::unexpected(errDevicePaused());
  // An empty list means that the device may connect from any network.
  if (!dev.AllowedNetworks.empty()) {
    std::vector<std::string> allowed(dev.AllowedNetworks.begin(), dev.AllowedNetworks.end());
    if (!connections::IsAllowedNetwork(addr.String(), allowed)) return std::unexpected(errNetworkNotAllowed());
  }
  const int64_t limit = cfg_->Options().ConnectionLimitMax;
  // Zero or a negative limit means no limit. With a limit of 1 the first hello passes (0 >= 1 is
  // false), and once one device is connected the next is refused (1 >= 1).
  if (limit > 0 && NumConnections() >= limit) return std::unexpected(errConnLimitReached());
  return base::Ok();
}

// Registers the connection, starts it and sends the first cluster configuration. The maps keyed by
// device are filled under pmut_ before the start, and Closed empties them again.
void model::AddConnection(protocol::ConnectionPtr conn, const protocol::Hello& hello) {
  const auto dev = conn->ID();
  auto [devCfg, known] = cfg_->Device(dev);
  if (!known) {
    Log().Infoln("Trying to add connection to unknown device");
    return;
  }

  std::unique_lock pl(*pmut_);
  // An earlier connection of the device ends first, and its Closed runs,
  // before the new one takes its place.
  while (true) {
    // The lookup is repeated after each wait because the lock was released meanwhile and another
    // connection of the same device may have been registered.
    auto old = conn_.find(dev);
    if (old == conn_.end()) break;
    Log().Infoln("Replacing old connection", old->second->String(), "with", conn->String(), "for", dev.String());
    // Both pointers are copied while the lock is held; the iterator must not be used once it is
    // released.
    auto oldConn = old->second;
    auto oldClosed = closed_[dev];
    // Closed takes pmut_ exclusively, so waiting for it with the lock held would deadlock.
    pl.unlock();
    oldConn->Close(base::Error("replacing connection"));
    if (oldClosed) oldClosed->Wait();
    pl.lock();
  }

  conn_[dev] = conn;
  // Each connection gets its own signal. Closed fires it as one of its last steps, and a replacing
  // AddConnection waits on it.
  auto closed = std::make_shared<base::StopSignal>();
  closed_[dev] = closed;
  deviceDownloads_[dev] = std::make_shared<deviceDownloadState>();
  indexSenders_[dev] = std::make_shared<indexSenderRegistry>(dev, conn, closed, *sup_, evLogger_, clock_);
  // The budget is in bytes: 100 KiB gives 102400, zero gives the default of 33554432, and a
  // negative value leaves no entry, so connRequestLimiter returns null.
  if (devCfg.MaxRequestKiB > 0) {
    connRequestLimiters_[dev] = newByteSemaphore(1024 * devCfg.MaxRequestKiB);
  } else if (devCfg.MaxRequestKiB == 0) {
    connRequestLimiters_[dev] = newByteSemaphore(kDefaultConnRequestLimit);
  } else {
    connRequestLimiters_.erase(dev);
  }
  helloMessages_[dev] = hello;

  auto data = std::make_shared<events::MapData>();
  data->values = {{"id", dev.String()},
                  {"deviceName", hello.DeviceName},
                  {"clientName", hello.ClientName},
                  {"clientVersion", hello.ClientVersion},
                  {"type", conn->Type()}};
  if (auto addr = conn->RemoteAddr(); !addr.address.empty()) data->values["addr"] = addr.String();
  // Logged under the lock and before the start, so the connected event precedes the disconnected
  // event that Closed logs for the same connection.
  evLogger_->Log(events::DeviceConnected, data);
  Log().Debugf("Device {} client is \"{} {}\" named \"{}\" at {}", dev.String(), hello.ClientName,
               hello.ClientVersion, hello.DeviceName, conn->String());
  // Started with pmut_ still held: if the connection fails at once, its Closed has to wait for the
  // lock and then finds every entry in place.
  conn->Start();
  pl.unlock();

  // Done without pmut_, so building and sending the configuration does not hold up other users of
  // the registry.
  auto [cm, passwords, err] = generateClusterConfig(dev);
  // A missing encryption token is not reported as a failure. Any other error is, but the
  // configuration is sent in either case.
  if (err && !err->Is(errEncryptionNeedToken())) {
    db::LogFailure(evLogger_, "unexpected error occurred in generateClusterConfig");
  }
  conn->SetFolderPasswords(passwords);
  conn->ClusterConfig(std::move(cm));

  // An empty name in the hello never replaces a recorded one. With "desk" recorded and "laptop"
  // received, "desk" stays unless OverwriteRemoteDevNames is set.
  if (!hello.DeviceName.empty() && (devCfg.Name.empty() || cfg_->Options().OverwriteRemoteDevNames)) {
    // Not awaited: the change commits on the configuration's own task.
    closers_.Go([cfg = cfg_, dev, name = hello.DeviceName] {
      auto w = cfg->Modify([&](config::Configuration& c) {
        for (auto& d : c.Devices) {
          if (d.DeviceID != dev) continue;
          // Checked again on the configuration being changed, since devCfg was read earlier and
          // the name or the option may have changed since.
          if (d.Name.empty() || c.Options.OverwriteRemoteDevNames) d.Name = name;
          break;
        }
      });
      if (!w) Log().Debugln("Adopting the device name of", dev.String(), "failed:", w.error().Text());
    });
  }
  deviceWasSeen(dev);
}

void model::Closed(const protocol::DeviceID& device, const base::Error& err) {
  indexSenderRegistryPtr reg;
  std::shared_ptr<base::StopSignal> closed;
  protocol::ConnectionPtr conn;
  {
    std::lock_guard pl(*pmut_);
    auto it = conn_.find(device);
    // Without a registered connection there is nothing to undo, so a repeated call logs no second
    // event.
    if (it == conn_.end()) return;
    conn = it->second;
    conn_.erase(it);
    std::lock_guard cl(closingMu_);
    // Raised while pmut_ is still held, so whoever takes that lock and no longer finds the
    // connection can still see that a close is in progress.
    ++closing_;
    if (auto r = indexSenders_.find(device); r != indexSenders_.end()) {
      // Moved out of the map so that the senders are stopped further down, without pmut_ held.
      reg = r->second;
      indexSenders_.erase(r);
    }
    if (auto c = closed_.find(device); c != closed_.end()) {
      closed = c->second;
      closed_.erase(c);
    }
    connRequestLimiters_.erase(device);
    helloMessages_.erase(device);
    deviceDownloads_.erase(device);
    remotePausedFolders_.erase(device);
  }
  progressEmitter_->temporaryIndexUnsubscribe(conn);
  deviceDidClose(device, clock_.Now() - conn->EstablishedAt());
  Log().Debugf("Connection to {} at {} closed: {}", device.String(), conn->String(), err.Text());
  // Logged before the close is signalled, so on a replacement the old connection's disconnect
  // comes before the new one's connected event.
  evLogger_->Log(events::DeviceDisconnected, events::Map({{"id", device.String()}, {"error", err.Text()}}));
  // Dropping the registry stops its senders and waits for them. Only then is
  // the close signalled: the model's stop waits on that signal and then frees
  // the supervisor the senders ran in, so nothing of this connection may
  // still be running by then.
  reg.reset();
  if (closed) closed->Close();
  std::lock_guard cl(closingMu_);
  // The count drops only after the senders are gone and the signal is given; the last close to
  // finish wakes the waiters.
  if (--closing_ == 0) closingDone_.notify_all();
}

// A successful lookup also records the device as seen. pmut_ is released first, so it is not held
// while deviceWasSeen takes fmut_.
std::pair<protocol::ConnectionPtr, bool> model::Connection(const protocol::DeviceID& device) {
  protocol::ConnectionPtr c;
  {
    std::shared_lock pl(*pmut_);
    auto it = conn_.find(device);
    if (it == conn_.end()) return {nullptr, false};
    c = it->second;
  }
  deviceWasSeen(device);
  return {c, true};
}

int model::NumConnections() {
  std::shared_lock pl(*pmut_);
  return static_cast<int>(conn_.size());
}

// This and the lookups below return a shared pointer taken under the lock, so the object outlives
// its removal by Closed. Null means that there is no entry for the device.
indexSenderRegistryPtr model::indexSenders(const protocol::DeviceID& device) {
  std::shared_lock pl(*pmut_);
  auto it = indexSenders_.find(device);
  return it == indexSenders_.end() ? nullptr : it->second;
}

deviceDownloadStatePtr model::downloadState(const protocol::DeviceID& device) {
  std::shared_lock pl(*pmut_);
  auto it = deviceDownloads_.find(device);
  return it == deviceDownloads_.end() ? nullptr : it->second;
}

byteSemaphorePtr model::connRequestLimiter(const protocol::DeviceID& device) {
  std::shared_lock pl(*pmut_);
  auto it = connRequestLimiters_.find(device);
  return it == connRequestLimiters_.end() ? nullptr : it->second;
}

std::optional<std::set<std::string>> model::remotePausedFolders(const protocol::DeviceID& device) {
  std::shared_lock pl(*pmut_);
  auto it = remotePausedFolders_.find(device);
  // No entry is different from an empty set: nullopt says that nothing has been recorded for this
  // connection, an empty set that no folder is paused.
  if (it == remotePausedFolders_.end()) return std::nullopt;
  return it->second;
}

// Statistics are best effort: a device without a reference is skipped, and a failed write is only
// logged at debug level.
void model::deviceWasSeen(const protocol::DeviceID& device) {
  std::shared_lock g(*fmut_);
  if (auto it = deviceStatRefs_.find(device); it != deviceStatRefs_.end()) {
    if (auto st = it->second->WasSeen(); !st) Log().Debugln("Recording", device.String(), "as seen:", st.error().Text());
  }
}

void model::deviceDidClose(const protocol::DeviceID& device, base::Duration d) {
  std::shared_lock g(*fmut_);
  if (auto it = deviceStatRefs_.find(device); it != deviceStatRefs_.end()) {
    if (auto st = it->second->LastConnectionDuration(d); !st) {
      Log().Debugln("Recording the connection of", device.String(), "failed:", st.error().Text());
    }
  }
}

base::Result<std::map<protocol::DeviceID, connections::DeviceStatisticsEntry>> model::DeviceStatistics() {
  std::shared_lock g(*fmut_);
  std::map<protocol::DeviceID, connections::DeviceStatisticsEntry> out;
  for (const auto& [dev, ref] : deviceStatRefs_) {
    auto st = ref->GetStatistics();
    // One unreadable entry fails the whole call; no partial map is returned.
    if (!st) return std::unexpected(st.error());
    out[dev] = {st->LastSeen, st->LastConnectionDurationS};
  }
  return out;
}

}  // namespace talvorine::model
