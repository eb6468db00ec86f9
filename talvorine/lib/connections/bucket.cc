/*
 * Meters bytes by letting the balance in tokens_ go into debt. A wait first credits the time
 * passed since last_, then subtracts its tokens at once and, if the balance falls below zero,
 * sleeps for as long as the rate needs to repay it. Callers thus line up through tokens_ itself,
 * each sleeping behind the debt left before it. mu_ guards the balance, the rate and the count,
 * and is not held during the sleep.
 */
#include "talvorine/lib/connections/bucket.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace talvorine::connections {

tokenBucket::tokenBucket(double rate, int64_t capacity, base::Clock& clock)
    : clock_(clock), capacity_(capacity), rate_(rate), tokens_(static_cast<double>(capacity)), last_(clock.Now()) {}

double tokenBucket::Limit() const {
  std::lock_guard lk(mu_);
  return rate_;
}

int64_t tokenBucket::Paid() const {
  std::lock_guard lk(mu_);
  return paid_;
}

void tokenBucket::AdvanceLocked(base::TimePoint now) {
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (rate_ >= kUnlimited) {
    tokens_ = static_cast<double>(capacity_);
    return;
  }
  // Capped before it can grow without bound: a long idle spell at a high
  // rate fills the bucket and no more.
  double gained = elapsed * rate_;
  tokens_ = std::min(static_cast<double>(capacity_), tokens_ + (std::isfinite(gained) ? gained : capacity_));
}

void tokenBucket::SetLimit(double rate) {
  std::lock_guard lk(mu_);
  // Credits the time passed so far at the old rate; without this the new rate would apply to it as
  // well.
  AdvanceLocked(clock_.Now());
  rate_ = rate > 0 ? rate : 0;
}

base::Status tokenBucket::WaitN(int64_t n, const base::StopSignal* cancel) {
  if (n > capacity_) return base::Fail("rate: wait of " + std::to_string(n) + " exceeds the bucket's capacity");
  if (n <= 0) return base::Ok();
  base::Duration wait{};
  {
    std::lock_guard lk(mu_);
    if (rate_ >= kUnlimited) return base::Ok();
    AdvanceLocked(clock_.Now());
    // At rate 100, capacity 200 and 50 tokens, a wait for 150 leaves -100 and sleeps 1 s; a wait
    // for 100 right after it leaves -200 and sleeps 2 s.
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) {
      if (rate_ <= 0) {
        // Nothing refills at rate zero, so the debt is undone and the call fails instead of
        // sleeping.
        tokens_ += static_cast<double>(n);
        return base::Fail("rate: no tokens at a rate of zero");
      }
      // At most capacity/rate seconds per waiter in line; kept well inside
      // the range of a duration.
      double secs = std::min(-tokens_ / rate_, 1e9);
      wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
    }
    paid_ += n;
  }
  if (wait <= base::Duration::zero()) return base::Ok();

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false, cancelled = false;
  };
  // Shared with both callbacks, whose copies of ring keep it alive however late they run.
  auto w = std::make_shared<Waiter>();
  auto ring = [w](bool cancelled) {
    {
      std::lock_guard lk(w->mu);
      (cancelled ? w->cancelled : w->due) = true;
    }
    w->cv.notify_all();
  };
  auto timer = clock_.AfterFunc(wait, [ring] { ring(false); });
  uint64_t watch = cancel ? cancel->OnClose([ring] { ring(true); }) : 0;
  bool cancelled;
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->due || w->cancelled; });
    // If the timer and the close both rang, the tokens count as taken.
    cancelled = !w->due;
  }
  timer->Stop();
  if (cancel) cancel->RemoveOnClose(watch);
  if (cancelled) {
    std::lock_guard lk(mu_);
    tokens_ = std::min(static_cast<double>(capacity_), tokens_ + static_cast<double>(n));
    paid_ -= n;
    return base::Fail(base::ErrClosed());
  }
  return base::Ok();
}

}  // namespace talvorine::connections
