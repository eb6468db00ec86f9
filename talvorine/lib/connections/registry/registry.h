// Where listeners record the local addresses they listen on, by URL scheme
// or network name, so that a dialer may reuse one. Values are opaque here:
// the registering and the asking side agree on their type.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvorine/lib/sync/sync.h"

namespace talvorine::connections::registry {

// True when the first value is preferred to the second.
using Less = std::function<bool(const std::any&, const std::any&)>;

class Registry {
 public:
  Registry();
  // Appends the value to the scheme's list; nothing is ever removed, and a
  // value registered twice is held twice.
  void Register(const std::string& scheme, std::any value);
  // The most preferred value among those of every key that the asked
  // scheme begins with ("tcp" serves "tcp4"), or nothing. `less` runs under
  // the registry's lock and must not call back into it.
  std::optional<std::any> Get(std::string_view scheme, const Less& less) const;

 private:
  std::unique_ptr<sync::Mutex> mut_;
  std::map<std::string, std::vector<std::any>> available_;  // guarded by mut_
};

// An empty registry.
std::unique_ptr<Registry> New();

// The process-wide registry.
Registry& Default();
void Register(const std::string& scheme, std::any value);
std::optional<std::any> Get(std::string_view scheme, const Less& less);

}  // namespace talvorine::connections::registry
