/*
 * Counts durations into timers that have no background thread: Update and Snapshot first catch up
 * on the 5-second ticks that have passed, then add or read under the timer's lock. The rates are
 * moving averages fed by the ticks, the percentiles come from the last 1028 durations.
 */
#include "talvorine/lib/api/metrics.h"

#include <algorithm>
#include <cmath>

namespace talvorine::api {

namespace {

constexpr auto kTick = std::chrono::seconds(5);
constexpr size_t kRecent = 1028;

// The weight of a 5-second tick in an average over so many minutes: alpha(1) = 1 - exp(-1/12),
// about 0.08.
double alpha(double minutes) { return 1 - std::exp(-5.0 / 60.0 / minutes); }

}  // namespace

void Timer::tickLocked() {
  const base::TimePoint now = clock_.Now();
  // After a long pause the first tick takes all uncounted events and the later ones count as 0, so
  // the rates decay.
  while (now - lastTick_ >= kTick) {
    const double instant = static_cast<double>(uncounted_) / 5.0;
    uncounted_ = 0;
    if (!ratesSet_) {
      r1_ = r5_ = r15_ = instant;
      ratesSet_ = true;
    } else {
      r1_ += alpha(1) * (instant - r1_);
      r5_ += alpha(5) * (instant - r5_);
      r15_ += alpha(15) * (instant - r15_);
    }
    lastTick_ += kTick;
  }
}

void Timer::Update(base::Duration d) {
  std::lock_guard g(mu_);
  tickLocked();
  count_++;
  sum_ += d;
  uncounted_++;
  if (recent_.size() < kRecent) {
    recent_.push_back(d);
  } else {
    recent_[next_] = d;
    next_ = (next_ + 1) % kRecent;
  }
}

TimerSnapshot Timer::Snapshot() {
  std::lock_guard g(mu_);
  tickLocked();
  TimerSnapshot s;
  s.count = count_;
  s.sum = sum_;
  s.rate1 = r1_;
  s.rate5 = r5_;
  s.rate15 = r15_;
  if (!recent_.empty()) {
    std::vector<base::Duration> sorted = recent_;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
      // The nearest rank at or above q of the sorted durations.
      size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))) ;
      return sorted[std::min(sorted.size() - 1, i == 0 ? 0 : i - 1)];
    };
    s.p50 = at(0.50);
    s.p95 = at(0.95);
    s.p99 = at(0.99);
  }
  return s;
}

std::shared_ptr<Timer> Registry::GetOrRegisterTimer(const std::string& name) {
  std::lock_guard g(mu_);
  auto& t = timers_[name];
  if (!t) t = std::make_shared<Timer>(clock_);
  return t;
}

std::map<std::string, TimerSnapshot> Registry::Snapshot() {
  std::map<std::string, std::shared_ptr<Timer>> timers;
  {
    // Copied first, so that sorting the timers' durations does not hold up a lookup by name.
    std::lock_guard g(mu_);
    timers = timers_;
  }
  std::map<std::string, TimerSnapshot> out;
  for (const auto& [name, t] : timers) out[name] = t->Snapshot();
  return out;
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace talvorine::api
