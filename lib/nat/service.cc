/*
 * Runs the port-mapping loop: Serve sleeps until the timer fires, a reload arrives or the service
 * is stopped, and does the gateway work on its own thread. A pass in process sorts mappings into
 * due and not due, sets the timer, discovers gateways if something is due, then checks old
 * addresses and asks for new ones. mut_ guards the mapping list and settings, while wake_mu_
 * guards the wake-up flags. Where both are needed, a mapping's own lock is taken after mut_.
 */
#include "lib/nat/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>

#include "lib/base/task.h"
#include "lib/nat/log.h"

namespace quillora::nat {
namespace {

constexpr base::Duration kSoon = std::chrono::seconds(1);
constexpr int kNewPortAttempts = 10;
constexpr int kFirstPort = 1024;
constexpr uint64_t kPortChoices = 64511;  // 1024..65534

// FNV-1a, with the multiplication wrapping modulo 2^64. Unlike std::hash its result is fixed by
// the algorithm, which the repeatable port choice in tryNATDevice relies on.
uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The first 8 bytes of the id as a big-endian number, or the first 4 of a
// shorter id; bytes an id lacks count as zero.
uint64_t IdPrefix(std::string_view id) {
  // An id "ab" is read as four bytes and gives 0x61620000.
  size_t n = id.size() >= 8 ? 8 : 4;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0);
  return v;
}

// A number drawn uniformly from [0, n) with rejection, so that the sequence
// depends only on the generator, never on a library's distribution.
uint64_t Uniform(std::mt19937_64& g, uint64_t n) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Values above max - rem are drawn again, which leaves a whole multiple of n. For n = 10, rem is
  // 6 and the last six values are refused; for a power of two rem is 0 and none are.
  const uint64_t rem = (max % n + 1) % n;  // 2^64 mod n
  uint64_t v;
  do {
    v = g();
  } while (v > max - rem);
  return v % n;
}

}  // namespace

Service::Service(std::string id, Options opts)
    : id_(std::move(id)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      discoverers_(opts.discoverers ? std::move(*opts.discoverers) : Registered()),
      description_prefix_(std::move(opts.description_prefix)),
      seed_(opts.seed),
      on_discovered_(std::move(opts.on_discovered)),
      discover_timeout_(opts.discover_timeout),
      lease_(opts.lease),
      renewal_(opts.renewal > base::Duration::zero() ? opts.renewal : kRenewal),
      enabled_(!opts.disabled) {
  // The callback only raises a flag and wakes the loop, so no gateway is contacted on the timer's
  // thread.
  timer_ = clock_.AfterFunc(base::Duration::zero(), [this] {
    {
      std::lock_guard lk(wake_mu_);
      timer_fired_ = true;
    }
    wake_cv_.notify_all();
  });
}

// Serve uses this object throughout, so it must have returned before destruction.
Service::~Service() { timer_->Stop(); }

// Taking the lock, though nothing is changed under it, means Serve is either already waiting or
// has yet to test its conditions. Otherwise the notification could fall between its test and its
// wait and be lost.
void Service::Wake() {
  { std::lock_guard lk(wake_mu_); }
  wake_cv_.notify_all();
}

void Service::Serve() {
  {
    sync::WriteLock lk(mut_);
    timer_->Reset(base::Duration::zero());
  }
  while (true) {
    {
      std::unique_lock lk(wake_mu_);
      while (!stop_.Closed() && !timer_fired_ && mappingReloadCh_.Size() == 0) {
        idle_ = true;
        // WaitIdle waits on the same condition variable and has to learn that idle_ became true.
        wake_cv_.notify_all();
        wake_cv_.wait(lk);
      }
      idle_ = false;
    }
    // Stopping is tested first, so it wins over a pending timer or reload. Clearing tells the
    // subscribers, but sends nothing to the gateways.
    if (stop_.Closed()) {
      timer_->Stop();
      sync::ReadLock lk(mut_);
      for (const auto& m : mappings_) m->clearAddresses();
      return;
    }
    // The zero time makes the mapping due in the next pass. The one-second delay lets several
    // reloads share one discovery.
    if (auto m = mappingReloadCh_.TryReceive()) {
      {
        sync::WriteLock ml((*m)->mut_);
        (*m)->expires_ = base::TimePoint{};
      }
      sync::WriteLock lk(mut_);
      timer_->Reset(kSoon);
      continue;
    }
    {
      // Cleared before the pass, not after it, so that a timer firing during process leads to
      // another pass.
      std::lock_guard lk(wake_mu_);
      timer_fired_ = false;
    }
    if (!Enabled()) continue;  // the timer stays stopped until enabled
    process();
  }
}

base::Duration Service::Lease() const {
  sync::ReadLock lk(mut_);
  return lease_;
}

void Service::SetEnabled(bool on) {
  sync::WriteLock lk(mut_);
  // Only the change from off to on starts a pass. Switching off leaves the addresses already held
  // in place.
  if (on && !enabled_) timer_->Reset(base::Duration::zero());
  enabled_ = on;
}

bool Service::Enabled() const {
  sync::ReadLock lk(mut_);
  return enabled_;
}

void Service::SetTimes(base::Duration lease, base::Duration renewal, base::Duration discover_timeout) {
  // The timer is not touched: a new renewal time counts from the next pass, and expiry times
  // already set stay as they are.
  sync::WriteLock lk(mut_);
  lease_ = lease;
  renewal_ = renewal > base::Duration::zero() ? renewal : kRenewal;
  discover_timeout_ = discover_timeout;
}

void Service::Stop() {
  {
    sync::WriteLock lk(mut_);
    stop_.Close();
  }
  Wake();
}

MappingPtr Service::NewMapping(std::string protocol, IP ip, int port) {
  auto m = std::make_shared<Mapping>(std::move(protocol), Address{ip, port});
  sync::WriteLock lk(mut_);
  mappings_.push_back(m);
  // A new mapping has the zero expiry time and so is due at once; the short delay lets mappings
  // created together share one discovery.
  timer_->Reset(kSoon);
  return m;
}

void Service::RemoveMapping(const MappingPtr& m) {
  sync::WriteLock lk(mut_);
  auto it = std::find(mappings_.begin(), mappings_.end(), m);
  if (it == mappings_.end()) return;
  // Subscribers are called from here with mut_ still held. The last mapping then fills the gap, so
  // order is not kept: removing A from A, B, C leaves C, B.
  m->clearAddresses();
  *it = mappings_.back();
  mappings_.pop_back();
}

void Service::Reload(const MappingPtr& m) {
  // Serve sleeps on wake_cv_ and not on the channel, so a reload that was accepted still needs the
  // wake-up.
  if (mappingReloadCh_.TrySend(m)) Wake();
}

std::vector<MappingPtr> Service::Mappings() const {
  sync::ReadLock lk(mut_);
  return mappings_;
}

bool Service::WaitIdle(base::Duration timeout) {
  std::unique_lock lk(wake_mu_);
  return wake_cv_.wait_for(lk, timeout, [&] {
    // idle_ alone is not enough: a timer or reload may have come in while Serve has not yet woken
    // to clear it. The answer is false on a timeout, and also once the service is stopped.
    return idle_ && !timer_fired_ && mappingReloadCh_.Size() == 0 && !stop_.Closed();
  });
}

void Service::process() {
  base::TimePoint now = clock_.Now();
  std::vector<MappingPtr> renew, others;
  base::Duration renewal, discover_timeout;
  {
    sync::ReadLock lk(mut_);
    renewal = renewal_;
    discover_timeout = discover_timeout_;
    base::Duration next = renewal;
    for (const auto& m : mappings_) {
      base::TimePoint expires = m->Expires();
      if (expires < now) {
        renew.push_back(m);
      } else {
        others.push_back(m);
        // The timer follows the earliest mapping not yet due: with a renewal of 30 minutes and one
        // due in 12, the next pass comes in 12.
        next = std::min(next, expires - now);
      }
    }
    // Set under mut_ and before the slow discovery, so that a shorter delay set meanwhile by
    // NewMapping is not overwritten.
    timer_->Reset(next);
  }
  // Mappings that are not due are checked only when another one has caused a discovery anyway.
  if (renew.empty()) return;

  auto devices = discoverAll(renewal, discover_timeout);
  if (on_discovered_) on_discovered_(static_cast<int>(devices.size()));
  for (const auto& m : renew) updateMapping(m, devices, true);
  for (const auto& m : others) updateMapping(m, devices, false);
}

void Service::updateMapping(const MappingPtr& m, const std::map<std::string, DevicePtr>& devices, bool renew) {
  // Only a renewed mapping moves its next renewal. Moving it for a mapping
  // that is merely verified (because another one fell due) would push its
  // renewal past the end of its 60-minute lease while its address is still
  // reported.
  if (renew) {
    base::Duration renewal;
    {
      sync::ReadLock lk(mut_);
      renewal = renewal_;
    }
    sync::WriteLock lk(m->mut_);
    m->expires_ = clock_.Now() + renewal;
  }
  std::vector<Address> added, removed;
  // Checking comes before acquiring, so a gateway that refused a renewal is tried afresh in the
  // same pass. Its address may then appear in both lists, and subscribers hear of both in one
  // call.
  verifyExistingMappings(m, devices, renew, added, removed);
  acquireNewMappings(m, devices, added);
  if (!added.empty() || !removed.empty()) m->notify(added, removed);
}

void Service::verifyExistingMappings(const MappingPtr& m, const std::map<std::string, DevicePtr>& devices,
                                     bool renew, std::vector<Address>& added, std::vector<Address>& removed) {
  // The loop works on a copy because removeAddress and setAddress change the map, and because the
  // lock should not be held during gateway requests.
  std::map<std::string, Address> snapshot;
  {
    sync::ReadLock lk(m->mut_);
    snapshot = m->extAddresses_;
  }
  for (const auto& [id, addr] : snapshot) {
    auto dev = devices.find(id);
    // A gateway missing from this discovery loses its address even if the mapping is not due.
    if (dev == devices.end()) {
      m->removeAddress(id);
      removed.push_back(addr);
      continue;
    }
    if (!renew) continue;
    if (!m->validGateway(dev->second->GetLocalIPAddress())) {
      Log().Debugln("Skipping", id, "for", m->String(), "because of IP mismatch");
      continue;
    }
    Log().Debugln("Renewing", m->String(), "-> external port", addr.port, "on", id);
    auto got = tryNATDevice(*dev->second, m->Address().port, addr.port, Lease());
    if (!got) {
      Log().Debugln("Failed to renew", m->String(), "-> external port", addr.port, "on", id);
      m->removeAddress(id);
      removed.push_back(addr);
      continue;
    }
    // If the gateway moves external port 40000 to 40001, subscribers see the old address removed
    // and the new one added. An unchanged address is not reported.
    if (!(*got == addr)) {
      m->removeAddress(id);
      m->setAddress(id, *got);
      removed.push_back(addr);
      added.push_back(*got);
    }
  }
}

void Service::acquireNewMappings(const MappingPtr& m, const std::map<std::string, DevicePtr>& devices,
                                 std::vector<Address>& added) {
  for (const auto& [id, dev] : devices) {
    {
      sync::ReadLock lk(m->mut_);
      if (m->extAddresses_.count(id)) continue;
    }
    if (!m->validGateway(dev->GetLocalIPAddress())) {
      Log().Debugln("Skipping", id, "for", m->String(), "because of IP mismatch");
      continue;
    }
    Log().Debugln("Acquiring", m->String(), "on", id);
    // Port 0 means there is no earlier port to extend, so tryNATDevice goes straight to random
    // ones.
    auto got = tryNATDevice(*dev, m->Address().port, 0, Lease());
    if (!got) {
      Log().Debugln("Failed to acquire", m->String(), "on", id);
      continue;
    }
    m->setAddress(id, *got);
    added.push_back(*got);
  }
}

std::map<std::string, DevicePtr> Service::discoverAll(base::Duration renewal, base::Duration timeout) {
  base::Queue<DevicePtr> found(0);
  base::TaskGroup providers, closer;
  for (const auto& fn : discoverers_) {
    providers.Go([&found, fn, renewal, timeout] {
      for (auto& d : fn(renewal, timeout)) {
        if (d) found.Send(std::move(d));
      }
    });
  }
  // Waiting for the providers happens on another task so that this one can take devices off the
  // queue as they arrive. Closing the queue is what ends the loop below.
  closer.Go([&] {
    providers.Wait();
    found.Close();
  });
  std::map<std::string, DevicePtr> out;
  while (auto d = found.Receive()) {
    std::string id = (*d)->ID();
    // Devices with the same ID collapse into one, and the last received is kept.
    out[id] = std::move(*d);
  }
  closer.Wait();
  return out;
}

base::Result<Address> Service::tryNATDevice(Device& d, int internal_port, int external_port,
                                            base::Duration lease) {
  const std::string dev_id = d.ID();
  // The same seed for the same device, port and gateway: a restarted device
  // asks a gateway for the same ports in the same order.
  std::mt19937_64 rng(static_cast<uint64_t>(internal_port) + (seed_ ? *seed_ : IdPrefix(id_)) + Fnv1a64(dev_id));
  std::optional<base::Error> last;
  std::optional<int> granted;

  // An existing port is asked for first, to keep the external address stable. If that fails, up to
  // ten random ports follow, so a renewal makes at most eleven requests.
  if (external_port != 0) {
    auto r = d.AddPortMapping("TCP", internal_port, external_port, description_prefix_ + std::to_string(external_port), lease);
    if (r) {
      granted = *r;
    } else {
      Log().Debugln("Error extending lease on", dev_id, r.error().Text());
      last = r.error();
    }
  }
  for (int i = 0; !granted && i < kNewPortAttempts; i++) {
    // Uniform gives 0 to 64510, so the port lies between 1024 and 65534.
    int port = kFirstPort + static_cast<int>(Uniform(rng, kPortChoices));
    auto r = d.AddPortMapping("TCP", internal_port, port, description_prefix_ + std::to_string(port), lease);
    if (r) {
      // The gateway's answer counts, which may differ from the port asked for.
      granted = *r;
    } else {
      Log().Debugln("Error getting new lease on", dev_id, r.error().Text());
      last = r.error();
    }
  }
  if (!granted) return base::Fail(last ? *last : base::Error("no port mapping"));

  IP ip;
  if (auto ext = d.GetExternalIPAddress()) {
    ip = *ext;
  } else {
    Log().Debugln("Error getting external ip on", dev_id, ext.error().Text());
  }
  return Address{ip, *granted};
}

}  // namespace quillora::nat
