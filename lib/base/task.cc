#include "lib/base/task.h"

namespace quillora::base {

void TaskGroup::ReapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : done_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;  // taken by Wait already
    out.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  done_.clear();
}

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    ReapLocked(finished);
    uint64_t id = next_id_++;
    tasks_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard lk(mu_);
                     done_.push_back(id);
                   }));
  }
  for (auto& t : finished) t.join();
}

void TaskGroup::Wait() {
  while (true) {
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      for (auto& [id, t] : tasks_) all.push_back(std::move(t));
      tasks_.clear();
    }
    for (auto& t : all) t.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t finished = 0;
  for (uint64_t id : done_) finished += tasks_.count(id);
  return tasks_.size() - finished;
}

}  // namespace quillora::base
