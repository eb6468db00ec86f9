// The system resolver's per-link settings through systemd-resolved's
// resolvectl: which name server a link's lookups go to, the routing domain
// that sends a private domain's names there, and the cache flush. Without
// resolvectl (no systemd-resolved) there is nothing to set; callers say so
// with a warning and rely on their resolver file instead.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::platform::resolver {

struct Options {
  // The tool; empty: "resolvectl" on PATH.
  std::string resolvectl;
  // Each command's time limit.
  base::Duration limit = std::chrono::seconds(15);
};

class Resolver {
 public:
  explicit Resolver(Options opts = {});

  // Whether resolvectl is there to ask.
  bool Available() const { return !tool_.empty(); }
  // What "resolvectl domain <dev>" prints: the link's domains.
  base::Result<std::string> Domains(std::string_view dev) const;
  // Lookups of names under `domain` go to `server` through `dev`:
  // "resolvectl dns <dev> <server>", then "resolvectl domain <dev> ~<domain>".
  base::Status SetLink(std::string_view dev, std::string_view server, std::string_view domain) const;
  // Drops the link's settings: "resolvectl revert <dev>".
  base::Status Revert(std::string_view dev) const;
  // "resolvectl flush-caches".
  base::Status FlushCaches() const;

 private:
  base::Result<std::string> Run(std::vector<std::string> args) const;
  const Options opts_;
  const std::string tool_;
};

}  // namespace quillora::platform::resolver
