/*
 * Counts running tasks against chained limits and refuses work once a limit is reached. TryGo
 * takes a place in a budget and its parents, starts the task, and gives the place back when the
 * function returns or the thread cannot start. The limits come from one mutex-guarded settings
 * record, which the two process-wide budgets read when first used and SetBudgets later pushes into
 * them.
 */
#include "lib/base/budget.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "lib/base/budgetsettings.h"
#include "lib/base/duration.h"

namespace quillora::base {

bool TaskBudget::TryAcquire() {
  size_t cur = used_.load();
  // A failed exchange reloads cur and the limit is checked again, so two callers racing at 2 of 3
  // cannot both take the last place.
  do {
    if (cur >= limit_.load()) return false;
  } while (!used_.compare_exchange_weak(cur, cur + 1));
  if (parent_ && !parent_->TryAcquire()) {
    // Each level undoes its own count as the refusal travels back down the chain.
    used_.fetch_sub(1);
    return false;
  }
  return true;
}

void TaskBudget::Release() {
  used_.fetch_sub(1);
  if (parent_) parent_->Release();
}

namespace {

std::mutex settings_mu;
BudgetSettings& SettingsLocked() {
  static BudgetSettings s;  // guarded by settings_mu
  return s;
}

}  // namespace

const std::shared_ptr<TaskBudget>& ProcessTaskBudget() {
  static const std::shared_ptr<TaskBudget> b = std::make_shared<TaskBudget>(Budgets().process_tasks);
  return b;
}

const std::shared_ptr<TaskBudget>& PeerTaskBudget() {
  static const std::shared_ptr<TaskBudget> b =
      std::make_shared<TaskBudget>(Budgets().peer_tasks, ProcessTaskBudget());
  return b;
}

BudgetSettings Budgets() {
  std::lock_guard lk(settings_mu);
  return SettingsLocked();
}

void SetBudgets(const BudgetSettings& b) {
  size_t tasks, peer;
  {
    std::lock_guard lk(settings_mu);
    BudgetSettings& s = SettingsLocked();
    if (b.process_tasks > 0) s.process_tasks = b.process_tasks;
    if (b.peer_tasks > 0) s.peer_tasks = b.peer_tasks;
    if (b.link_streams > 0) s.link_streams = b.link_streams;
    if (b.listener_conns > 0) s.listener_conns = b.listener_conns;
    if (b.group_listeners > 0) s.group_listeners = b.group_listeners;
    if (b.read_header_timeout > Duration::zero()) s.read_header_timeout = b.read_header_timeout;
    if (b.idle_timeout > Duration::zero()) s.idle_timeout = b.idle_timeout;
    tasks = s.process_tasks;
    peer = s.peer_tasks;
  }
  // Runs after the lock is dropped: the first use of either budget calls Budgets(), which locks
  // settings_mu itself, and that mutex is not recursive.
  ProcessTaskBudget()->SetLimit(tasks);
  PeerTaskBudget()->SetLimit(peer);
}

Result<BudgetSettings> BudgetsFromEnvironment(std::string_view prefix, BudgetSettings from) {
  auto var = [&](const char* name) {
    std::string full = std::string(prefix) + name;
    const char* v = std::getenv(full.c_str());
    return std::pair{full, std::string(v ? v : "")};
  };
  bool peer_given = false, tasks_given = false;
  for (auto [name, field] : {std::pair{"MAX_TASKS", &BudgetSettings::process_tasks},
                             std::pair{"PEER_TASKS", &BudgetSettings::peer_tasks},
                             std::pair{"LINK_STREAMS", &BudgetSettings::link_streams},
                             std::pair{"LISTENER_CONNS", &BudgetSettings::listener_conns},
                             std::pair{"GROUP_LISTENERS", &BudgetSettings::group_listeners}}) {
    auto [full, v] = var(name);
    if (v.empty()) continue;
    size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // "-1" fails at once since from_chars takes no sign for an unsigned type, "12x" stops before
    // the end, and a number too large for size_t sets ec.
    if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
      return Fail(Error(full + ": not a whole number above zero: " + v));
    }
    from.*field = n;
    if (field == &BudgetSettings::process_tasks) tasks_given = true;
    if (field == &BudgetSettings::peer_tasks) peer_given = true;
  }
  // 10000 tasks give peers 5000; 1 task gives max(1, 0) = 1, keeping the bound above zero.
  if (tasks_given && !peer_given) from.peer_tasks = std::max<size_t>(1, from.process_tasks / 2);
  for (auto [name, field] : {std::pair{"HEADER_TIMEOUT", &BudgetSettings::read_header_timeout},
                             std::pair{"IDLE_TIMEOUT", &BudgetSettings::idle_timeout}}) {
    auto [full, v] = var(name);
    if (v.empty()) continue;
    auto d = ParseDuration(v);
    if (!d || *d <= Duration::zero()) return Fail(Error(full + ": not a duration above zero: " + v));
    from.*field = *d;
  }
  return from;
}

bool TryGo(TaskGroup& group, const std::shared_ptr<TaskBudget>& budget, std::function<void()> fn) {
  const std::shared_ptr<TaskBudget>& b = budget ? budget : ProcessTaskBudget();
  if (!b->TryAcquire()) return false;
  try {
    // The task keeps its budget alive until it has given its place back.
    group.Go([b, fn = std::move(fn)]() mutable {
      fn();
      // Destroys what fn captured while the place is still held, so those resources are gone
      // before another task can take it.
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
