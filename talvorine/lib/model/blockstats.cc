/*
 * Keeps named counters for the whole process in one map behind a mutex, created on first use;
 * callers add to them and read copies.
 */
#include "talvorine/lib/model/blockstats.h"

#include <mutex>

namespace talvorine::model {

namespace {
struct Counters {
  std::mutex mu;
  std::map<std::string, int64_t> m;  // guarded by mu
};
Counters& Get() {
  static Counters c;
  return c;
}
}  // namespace

void AddBlockStat(const std::string& key, int64_t n) {
  Counters& c = Get();
  std::lock_guard g(c.mu);
  c.m[key] += n;
}

std::map<std::string, int64_t> BlockStats() {
  Counters& c = Get();
  std::lock_guard g(c.mu);
  return c.m;
}

std::map<std::string, int64_t> TakeBlockStats(bool reset) {
  Counters& c = Get();
  std::lock_guard g(c.mu);
  // Copy and reset share one lock, so no addition falls between them. Keys stay, with value 0.
  auto out = c.m;
  if (reset) {
    for (auto& [k, v] : c.m) v = 0;
  }
  return out;
}

}  // namespace talvorine::model
