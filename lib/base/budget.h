// Budgets of tasks: a cap on the tasks that what others send us (streams,
// connections, handshakes) can make us start at once, shared by the groups
// that draw on it, chained up to one budget for the whole process.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "lib/base/task.h"

namespace quillora::base {

// A budget may draw on a wider one too (a link's streams on the process's),
// so a task holds a place in every budget up the chain.
class TaskBudget {
 public:
  explicit TaskBudget(size_t limit, std::shared_ptr<TaskBudget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}
  TaskBudget(const TaskBudget&) = delete;
  TaskBudget& operator=(const TaskBudget&) = delete;

  // Takes a place here and up the chain; false (nothing taken) when one of
  // them is full.
  bool TryAcquire();
  void Release();
  size_t InUse() const { return used_.load(); }
  size_t Limit() const { return limit_.load(); }
  // A lower limit refuses new tasks until enough running ones end.
  void SetLimit(size_t limit) { limit_.store(limit); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
  const std::shared_ptr<TaskBudget> parent_;
};

// The budget every budgeted task of the process draws on, whatever
// narrower budget it has: 4,096 tasks unless the program sets another.
const std::shared_ptr<TaskBudget>& ProcessTaskBudget();
// The part of the process's budget that peers' work draws on (a link's
// streams, its connection on the shared port, relayed and grouped streams),
// 2,048 tasks unless the program sets another; what peers hold can then
// never take the places the local listener's callers need.
const std::shared_ptr<TaskBudget>& PeerTaskBudget();

// Starts fn on a task of group when budget has room (the process's budget
// when null) and a thread could be made; the place is given back when fn
// returns. False, with fn never run, otherwise: the caller refuses the
// work in its protocol's terms (a closed stream, a 503). Never throws.
[[nodiscard]] bool TryGo(TaskGroup& group, const std::shared_ptr<TaskBudget>& budget, std::function<void()> fn);

}  // namespace quillora::base
