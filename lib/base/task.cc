#include "lib/base/task.h"

#include <atomic>
#include <exception>
#include <system_error>

#include "lib/base/task_testing.h"

namespace quillora::base {

void TaskGroup::ReapLocked(State& s, std::vector<std::thread>& out) {
  for (uint64_t id : s.done) {
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) continue;  // taken by Wait already
    out.push_back(std::move(it->second));
    s.tasks.erase(it);
  }
  s.done.clear();
}

namespace {

std::atomic<int> failing_starts{0};

void CheckThreadStart() {
  int n = failing_starts.load();
  while (n > 0) {
    if (failing_starts.compare_exchange_weak(n, n - 1)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }
}

}  // namespace

void FailThreadStartsForTest(int n) { failing_starts.store(n); }

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  std::exception_ptr failed;
  {
    std::lock_guard lk(s_->mu);
    ReapLocked(*s_, finished);
    uint64_t id = s_->next_id++;
    // The place first, so that nothing but the thread's creation can fail
    // once it runs.
    auto slot = s_->tasks.emplace(id, std::thread()).first;
    try {
      CheckThreadStart();
      slot->second = std::thread([s = s_, id, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // what it held may end the group's owner
        std::lock_guard lk(s->mu);
        s->done.push_back(id);
      });
    } catch (...) {
      s_->tasks.erase(slot);
      failed = std::current_exception();
    }
  }
  // The reaped threads are joined whatever happened: one left joinable
  // would end the process.
  for (auto& t : finished) t.join();
  if (failed) std::rethrow_exception(failed);
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  while (true) {
    std::vector<std::thread> all;
    {
      std::lock_guard lk(s_->mu);
      if (s_->tasks.empty()) return;
      for (auto& [id, t] : s_->tasks) all.push_back(std::move(t));
      s_->tasks.clear();
    }
    for (auto& t : all) {
      if (t.get_id() == self) {
        t.detach();  // the caller is this task, at its end
      } else {
        t.join();
      }
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(s_->mu);
  size_t finished = 0;
  for (uint64_t id : s_->done) finished += s_->tasks.count(id);
  return s_->tasks.size() - finished;
}

}  // namespace quillora::base
