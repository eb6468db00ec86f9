// The pseudo-random source of a group stream half, injectable in tests.
#pragma once

#include <cstdint>
#include <memory>

namespace quillora::groupconn {

class Rand {
 public:
  virtual ~Rand() = default;
  // Uniform in 0 .. n-1; n > 0.
  virtual int Intn(int n) = 0;
};

// A generator seeded with seed (the halves use their creation time in whole
// seconds). Not safe for concurrent use; each half's owning task uses it.
std::shared_ptr<Rand> NewRand(int64_t seed);

}  // namespace quillora::groupconn
