#include "lib/base/budget.h"

#include <exception>

namespace quillora::base {

bool TaskBudget::TryAcquire() {
  size_t cur = used_.load();
  do {
    if (cur >= limit_.load()) return false;
  } while (!used_.compare_exchange_weak(cur, cur + 1));
  if (parent_ && !parent_->TryAcquire()) {
    used_.fetch_sub(1);
    return false;
  }
  return true;
}

void TaskBudget::Release() {
  used_.fetch_sub(1);
  if (parent_) parent_->Release();
}

const std::shared_ptr<TaskBudget>& ProcessTaskBudget() {
  static const std::shared_ptr<TaskBudget> b = std::make_shared<TaskBudget>(4096);
  return b;
}

bool TryGo(TaskGroup& group, const std::shared_ptr<TaskBudget>& budget, std::function<void()> fn) {
  const std::shared_ptr<TaskBudget>& b = budget ? budget : ProcessTaskBudget();
  if (!b->TryAcquire()) return false;
  try {
    // The task keeps its budget alive until it has given its place back.
    group.Go([b, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      b->Release();
    });
  } catch (const std::exception&) {
    // No thread could be made (a thread or address-space limit).
    b->Release();
    return false;
  }
  return true;
}

}  // namespace quillora::base
