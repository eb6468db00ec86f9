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

}  // namespace talvorine::model
