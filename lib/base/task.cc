#include "lib/base/task.h"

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

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(s_->mu);
    ReapLocked(*s_, finished);
    uint64_t id = s_->next_id++;
    s_->tasks.emplace(id, std::thread([s = s_, id, fn = std::move(fn)]() mutable {
                        fn();
                        fn = nullptr;  // what it held may end the group's owner
                        std::lock_guard lk(s->mu);
                        s->done.push_back(id);
                      }));
  }
  for (auto& t : finished) t.join();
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
