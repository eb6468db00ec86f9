/*
 * Refills a token bucket lazily, from the time passed between calls to Allow.
 */
#include "netbios/limiter.h"

#include <algorithm>
#include <chrono>

namespace quillora::netbios {

Limiter::Limiter(double rate, int burst, base::Clock& clock)
    : rate_(rate), burst_(burst), clock_(clock), tokens_(burst), last_(clock.Now()) {}

bool Limiter::Allow() {
  std::lock_guard g(mu_);
  base::TimePoint now = clock_.Now();
  // A clock that has not advanced adds nothing. At rate 5, 0.1 s adds half a token.
  if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace quillora::netbios
