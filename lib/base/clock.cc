#include "lib/base/clock.h"

#include <map>
#include <thread>

namespace quillora::base {

// The armed timers of one clock, ordered by due time and sequence. The real
// clock runs them on one task of its own; the manual clock runs them when
// advanced.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  struct Key {
    TimePoint due;
    uint64_t seq;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  struct Entry {
    std::function<void()> fn;
    bool armed = false;
    Key key{};
  };

  // real: the queue of the real clock, whose task is woken only when a
  // timer is due before the time it sleeps until; a stopped timer leaves
  // it asleep (it wakes at the old time and finds nothing due). A timer
  // armed and stopped per request (a context's deadline) would otherwise
  // wake that task twice per request. The manual clock signals every
  // change, for WaitForTimers.
  explicit TimerQueue(bool real = false) : real(real) {}
  const bool real;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled on arm, fire and stop
  std::map<Key, std::shared_ptr<Entry>> armed;
  uint64_t next_seq = 0;
  // The entry whose callback is running, and on which task.
  Entry* running = nullptr;
  std::thread::id running_on;
  bool shutdown = false;
  // Until when the real clock's task sleeps: TimePoint::max() with no timer
  // armed, TimePoint::min() while it is awake (it reads the queue before it
  // sleeps again).
  TimePoint sleeps_until = TimePoint::min();

  void ArmLocked(const std::shared_ptr<Entry>& e, TimePoint due) {
    e->key = Key{due, next_seq++};
    e->armed = true;
    armed.emplace(e->key, e);
    if (!real || due < sleeps_until) cv.notify_all();
  }
  bool DisarmLocked(std::unique_lock<std::mutex>& lk, Entry* e) {
    bool was = e->armed;
    if (was) {
      armed.erase(e->key);
      e->armed = false;
    }
    while (running == e && running_on != std::this_thread::get_id()) cv.wait(lk);
    if (!real) cv.notify_all();
    return was;
  }
  // Pops the first entry due at or before `limit` and runs it unlocked.
  bool RunOneDue(std::unique_lock<std::mutex>& lk, TimePoint limit, TimePoint* fired_at) {
    if (armed.empty() || armed.begin()->first.due > limit) return false;
    auto e = armed.begin()->second;
    armed.erase(armed.begin());
    e->armed = false;
    if (fired_at) *fired_at = e->key.due;
    running = e.get();
    running_on = std::this_thread::get_id();
    auto fn = e->fn;
    lk.unlock();
    fn();
    lk.lock();
    running = nullptr;
    cv.notify_all();
    return true;
  }
};

namespace {

class QueueTimer final : public Timer {
 public:
  QueueTimer(std::shared_ptr<TimerQueue> q, std::function<TimePoint()> now)
      : q_(std::move(q)), now_(std::move(now)), e_(std::make_shared<TimerQueue::Entry>()) {}
  ~QueueTimer() override { Stop(); }

  void Arm(Duration d, std::function<void()> fn) {
    TimePoint due = now_() + d;
    std::lock_guard lk(q_->mu);
    e_->fn = std::move(fn);
    q_->ArmLocked(e_, due);
  }
  bool Stop() override {
    std::unique_lock lk(q_->mu);
    return q_->DisarmLocked(lk, e_.get());
  }
  bool Reset(Duration d) override {
    TimePoint due = now_() + d;
    std::unique_lock lk(q_->mu);
    bool was = e_->armed;
    if (was) {
      q_->armed.erase(e_->key);
      e_->armed = false;
    }
    q_->ArmLocked(e_, due);
    return was;
  }

 private:
  std::shared_ptr<TimerQueue> q_;
  std::function<TimePoint()> now_;
  std::shared_ptr<TimerQueue::Entry> e_;
};

TimePoint SystemNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

// Real time: due times are kept on the system clock's scale, waits use the
// steady clock so that a wall-clock step does not stall timers.
class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : q_(std::make_shared<TimerQueue>(true)) {
    worker_ = std::thread([q = q_] {
      std::unique_lock lk(q->mu);
      while (!q->shutdown) {
        if (q->armed.empty()) {
          q->sleeps_until = TimePoint::max();
          q->cv.wait(lk);
          q->sleeps_until = TimePoint::min();
          continue;
        }
        TimePoint now = SystemNow();
        if (q->RunOneDue(lk, now, nullptr)) continue;
        q->sleeps_until = q->armed.begin()->first.due;
        Duration wait = q->sleeps_until - now;
        q->cv.wait_for(lk, wait);
        q->sleeps_until = TimePoint::min();
      }
    });
  }
  ~RealClockImpl() override {
    {
      std::lock_guard lk(q_->mu);
      q_->shutdown = true;
      q_->cv.notify_all();
    }
    worker_.join();
  }
  TimePoint Now() const override { return SystemNow(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_unique<QueueTimer>(q_, &SystemNow);
    t->Arm(d, std::move(fn));
    return t;
  }

 private:
  std::shared_ptr<TimerQueue> q_;
  std::thread worker_;
};

}  // namespace

void Clock::Sleep(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto t = AfterFunc(d, [&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

Clock& RealClock() {
  // Never destroyed: timers may be stopped from static destructors.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

ManualClock::ManualClock(TimePoint start) : q_(std::make_shared<TimerQueue>()), now_(start) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() const {
  std::lock_guard lk(q_->mu);
  return now_;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_unique<QueueTimer>(q_, [this] { return Now(); });
  t->Arm(d, std::move(fn));
  return t;
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lk(q_->mu);
  TimePoint target = now_ + d;
  TimePoint fired;
  while (true) {
    if (q_->armed.empty() || q_->armed.begin()->first.due > target) break;
    // Move the clock to the timer's due time before it runs.
    if (q_->armed.begin()->first.due > now_) now_ = q_->armed.begin()->first.due;
    q_->RunOneDue(lk, target, &fired);
  }
  now_ = target;
}

size_t ManualClock::Pending() const {
  std::lock_guard lk(q_->mu);
  return q_->armed.size();
}

void ManualClock::WaitForTimers(size_t n) const {
  std::unique_lock lk(q_->mu);
  q_->cv.wait(lk, [&] { return q_->armed.size() >= n; });
}

bool ManualClock::WaitForTimers(size_t n, Duration limit) const {
  std::unique_lock lk(q_->mu);
  return q_->cv.wait_for(lk, limit, [&] { return q_->armed.size() >= n; });
}

}  // namespace quillora::base
