// A token bucket on the injectable clock: a rate in bytes per second (the
// largest double meaning unlimited), a capacity, and waits that take tokens
// and end early when their connection closes.
#pragma once

#include <condition_variable>
#include <limits>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/stop.h"

namespace talvorine::connections {

namespace base = quillora::base;

inline constexpr double kUnlimited = std::numeric_limits<double>::max();

class tokenBucket {
 public:
  // Starts full.
  tokenBucket(double rate, int64_t capacity, base::Clock& clock = base::RealClock());

  double Limit() const;
  // Later waits use the new rate; tokens gathered so far stay.
  void SetLimit(double rate);
  // Blocks until n tokens are there and takes them. Ends early with
  // ErrClosed once `cancel` (when given) is closed, giving the tokens back.
  // n above the capacity fails at once.
  base::Status WaitN(int64_t n, const base::StopSignal* cancel = nullptr);
  // Tokens taken so far at a limited rate (waits at the unlimited rate
  // and cancelled ones take none): what the bucket actually held back.
  int64_t Paid() const;

 private:
  // Tokens at `now` at the current rate; may be negative while waits are
  // owed. Guarded by mu_.
  void AdvanceLocked(base::TimePoint now);

  base::Clock& clock_;
  const int64_t capacity_;
  mutable std::mutex mu_;
  double rate_;             // guarded by mu_
  double tokens_;           // guarded by mu_
  base::TimePoint last_{};  // guarded by mu_
  int64_t paid_ = 0;        // guarded by mu_
};

}  // namespace talvorine::connections
