/*
 * Keeps finder answers in one map under one mutex and returns copies, so callers hold no reference
 * into the map after the lock is released.
 */
#include "talvorine/lib/discover/cache.h"

#include <algorithm>

namespace talvorine::discover {

void cache::Set(const DeviceID& id, CacheEntry e) {
  std::lock_guard lk(mu_);
  entries_[id] = std::move(e);
}

void cache::SetBounded(const DeviceID& id, CacheEntry e, size_t limit, base::TimePoint now, base::Duration maxAge) {
  std::lock_guard lk(mu_);
  // Replacing a known device does not grow the map, so nothing is evicted for it. A limit of 0
  // means no bound.
  if (!entries_.contains(id) && limit > 0 && entries_.size() >= limit) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.when > maxAge; });
    // A limit above 0 keeps the map non-empty here, so min_element always finds an entry to erase.
    while (entries_.size() >= limit) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
      entries_.erase(oldest);
    }
  }
  entries_[id] = std::move(e);
}

std::pair<CacheEntry, bool> cache::Get(const DeviceID& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {CacheEntry{}, false};
  return {it->second, true};
}

std::map<DeviceID, CacheEntry> cache::Cache() const {
  std::lock_guard lk(mu_);
  return entries_;
}

size_t cache::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace talvorine::discover
