#include "kcp/sched.h"

#include <algorithm>
#include <thread>

namespace quillora::kcp {
namespace {

// Wake-ups are rounded up to this step, so that tasks due close together
// run in one wake-up; tasks still run only after their deadlines.
constexpr base::Duration kWakeStep = std::chrono::milliseconds(1);

base::TimePoint RoundUp(base::TimePoint t) {
  auto d = t.time_since_epoch();
  auto r = (d + kWakeStep - base::Duration(1)) / kWakeStep * kWakeStep;
  return base::TimePoint(r);
}

}  // namespace

TimedSched::TimedSched(int parallel) {
  for (int i = 0; i < std::max(parallel, 1); i++) workers_.push_back(std::make_unique<Worker>());
  tasks_.Go([this] { Distribute(); });
  for (auto& w : workers_) tasks_.Go([this, raw = w.get()] { Work(*raw); });
}

TimedSched::~TimedSched() { Close(); }

void TimedSched::Close() {
  if (die_.Close()) {
    chPrependNotify_.Close();
    for (auto& w : workers_) {
      std::lock_guard lk(w->mu);
      w->die = true;
      w->cv.notify_one();
    }
  }
  tasks_.Wait();
}

// The scheduler and heap of the worker running on this thread, so that a
// task that puts its successor (a session rescheduling its update) keeps it
// on the same worker without waking anybody.
thread_local const TimedSched* tls_sched = nullptr;
thread_local std::vector<TimedSched::TimedFunc>* tls_heap = nullptr;

namespace {
bool Later(const TimedSched::TimedFunc& a, const TimedSched::TimedFunc& b) { return a.ts > b.ts; }
}  // namespace

void TimedSched::Put(std::function<void()> fn, base::TimePoint deadline) {
  if (tls_sched == this) {
    tls_heap->push_back({std::move(fn), deadline});
    std::push_heap(tls_heap->begin(), tls_heap->end(), Later);
    return;
  }
  {
    std::lock_guard lk(prependLock_);
    prependTasks_.push_back({std::move(fn), deadline});
  }
  chPrependNotify_.TrySend(true);  // a pending notice is enough
}

void TimedSched::Distribute() {
  std::vector<TimedFunc> batch;
  size_t next = 0;
  while (chPrependNotify_.Receive()) {
    {
      std::lock_guard lk(prependLock_);
      batch.swap(prependTasks_);
    }
    // Deal the batch out in put order, one worker after another.
    size_t n = workers_.size();
    size_t first = next;
    for (size_t k = 0; k < std::min(n, batch.size()); k++) {
      Worker& w = *workers_[(first + k) % n];
      std::lock_guard lk(w.mu);
      if (w.die) return;
      for (size_t i = k; i < batch.size(); i += n) w.inbox.push_back(std::move(batch[i]));
      w.cv.notify_one();
    }
    next = (first + batch.size()) % n;
    batch.clear();
  }
}

void TimedSched::Work(Worker& w) {
  auto later = Later;
  std::vector<TimedFunc> heap, arrived;
  tls_sched = this;
  tls_heap = &heap;
  auto& clock = base::RealClock();
  for (;;) {
    {
      std::unique_lock lk(w.mu);
      auto ready = [&] { return w.die || !w.inbox.empty(); };
      if (heap.empty()) {
        w.cv.wait(lk, ready);
      } else {
        w.cv.wait_until(lk, RoundUp(heap.front().ts), ready);
      }
      if (w.die) {
        tls_sched = nullptr;  // the thread may run other tasks next
        return;
      }
      arrived.swap(w.inbox);
    }
    for (auto& t : arrived) {
      if (clock.Now() > t.ts) {
        t.execute();
      } else {
        heap.push_back(std::move(t));
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    arrived.clear();
    auto now = clock.Now();
    while (!heap.empty() && now > heap.front().ts) {
      std::pop_heap(heap.begin(), heap.end(), later);
      TimedFunc t = std::move(heap.back());
      heap.pop_back();
      t.execute();
    }
  }
}

TimedSched& SystemTimedSched() {
  // Never closed or destroyed: sessions may be updated until the process
  // ends, and tearing it down among other static objects at exit would race
  // with the tasks still using them.
  static TimedSched* sched = new TimedSched(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return *sched;
}

}  // namespace quillora::kcp
