#include "lib/base/budget.h"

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

BudgetSettings Budgets() {
  std::lock_guard lk(settings_mu);
  return SettingsLocked();
}

void SetBudgets(const BudgetSettings& b) {
  size_t tasks;
  {
    std::lock_guard lk(settings_mu);
    BudgetSettings& s = SettingsLocked();
    if (b.process_tasks > 0) s.process_tasks = b.process_tasks;
    if (b.link_streams > 0) s.link_streams = b.link_streams;
    if (b.listener_conns > 0) s.listener_conns = b.listener_conns;
    if (b.group_listeners > 0) s.group_listeners = b.group_listeners;
    if (b.read_header_timeout > Duration::zero()) s.read_header_timeout = b.read_header_timeout;
    if (b.idle_timeout > Duration::zero()) s.idle_timeout = b.idle_timeout;
    tasks = s.process_tasks;
  }
  ProcessTaskBudget()->SetLimit(tasks);
}

Result<BudgetSettings> BudgetsFromEnvironment(std::string_view prefix, BudgetSettings from) {
  auto var = [&](const char* name) {
    std::string full = std::string(prefix) + name;
    const char* v = std::getenv(full.c_str());
    return std::pair{full, std::string(v ? v : "")};
  };
  for (auto [name, field] : {std::pair{"MAX_TASKS", &BudgetSettings::process_tasks},
                             std::pair{"LINK_STREAMS", &BudgetSettings::link_streams},
                             std::pair{"LISTENER_CONNS", &BudgetSettings::listener_conns},
                             std::pair{"GROUP_LISTENERS", &BudgetSettings::group_listeners}}) {
    auto [full, v] = var(name);
    if (v.empty()) continue;
    size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
      return Fail(Error(full + ": not a whole number above zero: " + v));
    }
    from.*field = n;
  }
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
