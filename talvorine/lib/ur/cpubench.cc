/*
 * Keeps the process start time and measures how fast the CPU hashes. CpuBench fills one buffer
 * with random bytes, has benchOnce hash it over and over in each round, and returns the best
 * round; it holds a mutex throughout, so two benchmarks do not slow each other down.
 */
#include "talvorine/lib/ur/cpubench.h"

#include <cmath>
#include <mutex>
#include <random>

#include "lib/base/io.h"
#include "talvorine/lib/scanner/blocks.h"

namespace talvorine::ur {

namespace {

// Set while the process starts.
const base::TimePoint kStart =
    std::chrono::time_point_cast<std::chrono::seconds>(base::RealClock().Now());

std::mutex& benchMutex() {
  static std::mutex m;
  return m;
}

constexpr size_t kBenchBuffer = 2 << 20;
constexpr int64_t kBenchBlock = 128 << 10;

double benchOnce(const base::ContextPtr& ctx, base::Duration duration, bool useWeakHash, const std::string& buf) {
  const auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  while (std::chrono::steady_clock::now() - start < duration) {
    base::StringReader r(buf);
    auto blocks = scanner::Blocks(ctx, r, kBenchBlock, static_cast<int64_t>(buf.size()), nullptr, useWeakHash);
    // A failed pass makes the whole round count as 0, which cannot beat a better round in
    // CpuBench.
    if (!blocks) return 0;
    bytes += static_cast<int64_t>(buf.size());
  }
  // The clock is checked only between passes, so the last one may run past duration; the speed
  // therefore uses the time really taken.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs <= 0) return 0;
  // Cuts and does not round: 1234.567 becomes 123456.7, then 123456, then 1234.56.
  return std::trunc(static_cast<double>(bytes) / secs / (1 << 20) * 100) / 100;
}

}  // namespace

base::TimePoint StartTime() { return kStart; }

int64_t UptimeS() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now() - kStart).count();
}

double CpuBench(const base::ContextPtr& ctx, int rounds, base::Duration duration, bool useWeakHash) {
  std::lock_guard g(benchMutex());
  std::string buf(kBenchBuffer, '\0');
  std::mt19937_64 gen(static_cast<uint64_t>(base::RealClock().Now().time_since_epoch().count()));
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    uint64_t v = gen();
    std::memcpy(buf.data() + i, &v, 8);
  }
  double best = 0;
  for (int i = 0; i < rounds; i++) best = std::max(best, benchOnce(ctx, duration, useWeakHash, buf));
  return best;
}

}  // namespace talvorine::ur
