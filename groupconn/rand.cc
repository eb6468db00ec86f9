/*
 * Backs Rand with a 64-bit Mersenne Twister, so equal seeds repeat the same draws.
 */
#include "groupconn/rand.h"

#include <random>

namespace quillora::groupconn {
namespace {

class mtRand final : public Rand {
 public:
  explicit mtRand(int64_t seed) : g_(static_cast<uint64_t>(seed)) {}
  // Both bounds are inclusive: n = 6 draws 0 to 5.
  int Intn(int n) override { return std::uniform_int_distribution<int>(0, n - 1)(g_); }

 private:
  std::mt19937_64 g_;
};

}  // namespace

std::shared_ptr<Rand> NewRand(int64_t seed) { return std::make_shared<mtRand>(seed); }

}  // namespace quillora::groupconn
