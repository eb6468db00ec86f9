#include "talvorine/lib/config/migrations.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/log.h"

namespace talvorine::config {

namespace {

struct migration {
  int64_t targetVersion;
  void (*convert)(Configuration&);  // nullptr: the step only raises the version
};

// One step for every version from 11 to CurrentVersion.
std::vector<migration>& migrationSet() {
  static std::vector<migration> set = [] {
    std::vector<migration> s;
    for (int64_t v = 11; v <= CurrentVersion; v++) s.push_back({v, nullptr});
    return s;
  }();
  return set;
}

std::mutex& migrationsMut() {
  static std::mutex m;
  return m;
}

}  // namespace

void applyMigrations(Configuration& cfg) {
  if (cfg.Version > 0 && cfg.Version < 10) {
    Log().Warnf("Configuration version {} is deprecated. Attempting best effort conversion, but please verify manually.",
                cfg.Version);
  }
  std::lock_guard lock(migrationsMut());
  auto& set = migrationSet();
  std::sort(set.begin(), set.end(), [](const migration& a, const migration& b) { return a.targetVersion < b.targetVersion; });
  for (const migration& m : set) {
    if (cfg.Version >= m.targetVersion) continue;
    if (m.convert != nullptr) m.convert(cfg);
    cfg.Version = m.targetVersion;
  }
}

}  // namespace talvorine::config
