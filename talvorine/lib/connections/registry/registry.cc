/*
 * Keeps lists of opaque values by key under one mutex and lets the caller's ordering pick among
 * the matches. The free functions forward to a single process-wide instance.
 */
#include "talvorine/lib/connections/registry/registry.h"

#include <algorithm>

namespace talvorine::connections::registry {

Registry::Registry() : mut_(sync::NewMutex()) {}

void Registry::Register(const std::string& scheme, std::any value) {
  std::lock_guard lk(*mut_);
  available_[scheme].push_back(std::move(value));
}

std::optional<std::any> Registry::Get(std::string_view scheme, const Less& less) const {
  std::lock_guard lk(*mut_);
  // The pointers refer into the map and are valid only under the lock, so the winner is returned
  // as a copy.
  std::vector<const std::any*> candidates;
  for (const auto& [key, values] : available_) {
    if (!scheme.starts_with(key)) continue;
    for (const auto& v : values) candidates.push_back(&v);
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end(), [&](const std::any* a, const std::any* b) { return less(*a, *b); });
  return *candidates.front();
}

std::unique_ptr<Registry> New() { return std::make_unique<Registry>(); }

Registry& Default() {
  // Released from its owner so that it is never destroyed and stays usable while other statics are
  // torn down.
  static Registry* r = New().release();
  return *r;
}

void Register(const std::string& scheme, std::any value) { Default().Register(scheme, std::move(value)); }

std::optional<std::any> Get(std::string_view scheme, const Less& less) { return Default().Get(scheme, less); }

}  // namespace talvorine::connections::registry
