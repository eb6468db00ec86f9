// A token bucket: `rate` tokens a second up to `burst`, full at the start.
#pragma once

#include <mutex>

#include "lib/base/clock.h"

namespace quillora::netbios {

class Limiter {
 public:
  Limiter(double rate, int burst, base::Clock& clock = base::RealClock());
  // Takes one token when there is one; never waits.
  bool Allow();

 private:
  const double rate_;
  const double burst_;
  base::Clock& clock_;
  std::mutex mu_;
  double tokens_;         // guarded by mu_
  base::TimePoint last_;  // guarded by mu_
};

}  // namespace quillora::netbios
