#include "kcp/sched.h"

#include <algorithm>
#include <thread>

namespace quillora::kcp {

TimedSched::TimedSched(int parallel) {
  tasks_.Go([this] { Distribute(); });
  for (int i = 0; i < std::max(parallel, 1); i++) tasks_.Go([this] { Work(); });
}

TimedSched::~TimedSched() { Close(); }

void TimedSched::Close() {
  if (die_.Close()) {
    chPrependNotify_.Close();
    chTask_.Close();
  }
  tasks_.Wait();
}

void TimedSched::Put(std::function<void()> fn, base::TimePoint deadline) {
  {
    std::lock_guard lk(prependLock_);
    prependTasks_.push_back({std::move(fn), deadline});
  }
  chPrependNotify_.TrySend(true);  // a pending notice is enough
}

void TimedSched::Distribute() {
  std::vector<TimedFunc> batch;
  while (chPrependNotify_.Receive()) {
    {
      std::lock_guard lk(prependLock_);
      batch.swap(prependTasks_);
    }
    for (auto& t : batch) {
      if (!chTask_.Send(std::move(t))) return;
    }
    batch.clear();
  }
}

void TimedSched::Work() {
  auto later = [](const TimedFunc& a, const TimedFunc& b) { return a.ts > b.ts; };
  std::vector<TimedFunc> heap;
  auto& clock = base::RealClock();
  for (;;) {
    base::Result<TimedFunc> next = base::Fail(base::ErrTimeout());
    if (heap.empty()) {
      auto v = chTask_.Receive();
      if (!v) return;
      next = std::move(*v);
    } else {
      auto wait = heap.front().ts - clock.Now();
      if (wait > base::Duration::zero()) next = chTask_.ReceiveFor(wait);
      if (!next && !next.error().Is(base::ErrTimeout())) return;
    }
    if (next) {
      if (clock.Now() > next->ts) {
        next->execute();
      } else {
        heap.push_back(std::move(*next));
        std::push_heap(heap.begin(), heap.end(), later);
      }
      continue;
    }
    // The earliest task is due: run everything that is.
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
