#include "lib/watchaggregator/watchaggregator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include "lib/base/duration.h"
#include "lib/base/task.h"
#include "lib/fs/path.h"
#include "lib/logger/logger.h"

namespace quillora::watchaggregator {

namespace {

logger::Logger& L() {
  static logger::Logger& l = logger::Facility("watchaggregator", "Filesystem event watcher");
  return l;
}
[[maybe_unused]] logger::Logger& registered_at_start = L();

// Queues cannot wake on a context, so waits on them run in short slices.
constexpr auto kSlice = std::chrono::milliseconds(50);
// The input forwarder holds its lock while it waits, so a Sync waits up to
// this long.
constexpr auto kInputSlice = std::chrono::milliseconds(5);

using fs::EventType;

struct aggregatedEvent {
  base::TimePoint firstModTime;
  base::TimePoint lastModTime;
  EventType evType;
};

struct eventDir {
  std::unordered_map<std::string, aggregatedEvent> events;
  std::unordered_map<std::string, std::unique_ptr<eventDir>> dirs;

  size_t childCount() const { return events.size() + dirs.size(); }

  // The or of all kinds below; 0 for an empty level.
  int64_t eventType() const {
    int64_t t = 0;
    for (const auto& [_, ev] : events) {
      t |= static_cast<int64_t>(ev.evType);
      if (t == static_cast<int64_t>(EventType::Mixed)) return t;
    }
    for (const auto& [_, d] : dirs) {
      t |= d->eventType();
      if (t == static_cast<int64_t>(EventType::Mixed)) return t;
    }
    return t;
  }

  std::optional<base::TimePoint> firstModTime() const {
    std::optional<base::TimePoint> first;
    for (const auto& [_, ev] : events) {
      if (!first || ev.firstModTime < *first) first = ev.firstModTime;
    }
    for (const auto& [_, d] : dirs) {
      auto f = d->firstModTime();
      if (f && (!first || *f < *first)) first = f;
    }
    return first;
  }
};

// Only the input events count against the bound; control messages never
// wait, so timer callbacks stay non-blocking.
template <typename M>
class mailbox {
 public:
  explicit mailbox(size_t inputLimit) : limit_(inputLimit) {}
  void Post(M m) {
    std::lock_guard lk(mu_);
    q_.emplace_back(std::move(m), false);
    cv_.notify_all();
  }
  // Waits while the bound is reached; false when the mailbox is closed.
  bool PostInput(M m, const std::atomic<bool>& stopping) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || inputs_ < limit_ || stopping; });
    if (closed_ || stopping) return false;
    q_.emplace_back(std::move(m), true);
    ++inputs_;
    cv_.notify_all();
    return true;
  }
  std::optional<M> ReceiveFor(base::Duration d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !q_.empty(); })) return std::nullopt;
    auto [m, input] = std::move(q_.front());
    q_.pop_front();
    if (input) --inputs_;
    cv_.notify_all();
    return std::move(m);
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    cv_.notify_all();
  }

 private:
  const size_t limit_;
  std::mutex mu_;  // guards q_, inputs_, closed_
  std::condition_variable cv_;
  std::deque<std::pair<M, bool>> q_;
  size_t inputs_ = 0;
  bool closed_ = false;
};

struct inputMsg {
  fs::Event ev;
};
struct busMsg {
  events::Event ev;
};
struct timerMsg {};
struct resetMsg {
  base::Duration d;
};
struct callMsg {
  std::function<void()> fn;
};
using Msg = std::variant<inputMsg, busMsg, timerMsg, resetMsg, callMsg>;

}  // namespace

class aggregator : public std::enable_shared_from_this<aggregator> {
 public:
  aggregator(base::ContextPtr ctx, std::shared_ptr<EventQueue> in, std::shared_ptr<BatchQueue> out,
             const config::FolderConfiguration& cfg, events::Logger& bus, base::Clock& clock)
      : folderCfg_(cfg.Copy()),
        notifyDelay_(std::chrono::seconds(cfg.FSWatcherDelayS)),
        notifyTimeout_(Timeout(cfg.FSWatcherDelayS)),
        ctx_(std::move(ctx)),
        in_(std::move(in)),
        out_(std::move(out)),
        bus_(bus),
        clock_(clock),
        name_(fmt::format("aggregator/{}:", folderCfg_.Description())),
        mailbox_(kMaxFiles) {}

  static base::Duration Timeout(int64_t delayS) {
    if (delayS < 10) return std::chrono::seconds(6 * delayS);
    if (delayS < 60) return std::chrono::seconds(60);
    return std::chrono::seconds(delayS);
  }

  void Start();
  const base::StopSignal& Done() const { return done_; }

  // Runs fn on the task after every input received so far; false when the
  // task has ended.
  bool RunOnTask(std::function<void()> fn) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    {
      // Holding the forwarder's lock while the input queue is empty means
      // every input taken so far is in the mailbox ahead of this call.
      for (;;) {
        if (done_.Closed()) return false;
        std::unique_lock lk(forward_mu_);
        if (in_->Size() != 0) {
          lk.unlock();
          std::this_thread::yield();
          continue;
        }
        mailbox_.Post(callMsg{[fn = std::move(fn), p] {
          fn();
          p->set_value();
        }});
        break;
      }
    }
    while (f.wait_for(kSlice) != std::future_status::ready) {
      if (done_.Closed()) return false;
    }
    return true;
  }

  int eventCount() const { return static_cast<int>(counts_[1] + counts_[2] + counts_[3]); }
  std::array<int64_t, 4> counts() const { return counts_; }
  void tracked(const eventDir& dir, const std::string& path, std::vector<std::string>& out) const {
    for (const auto& [n, d] : dir.dirs) tracked(*d, fs::JoinPath(path, n), out);
    for (const auto& [n, ev] : dir.events) out.push_back(fs::JoinPath(path, n) + " " + fs::String(ev.evType));
  }
  const eventDir& root() const { return root_; }
  bool inProgress(const std::string& p) const { return inProgress_.contains(p); }

 private:
  void mainLoop();
  void forwardInputs();
  void forwardBus(events::SubscriptionPtr sub);
  void newEvent(const fs::Event& ev, base::TimePoint now);
  void aggregateEvent(const std::string& path, EventType type, base::TimePoint t);
  void actOnTimer(base::TimePoint now);
  bool isOld(const aggregatedEvent& ev, base::TimePoint now, bool holdRemovals) const;
  void popOldEventsTo(std::vector<std::pair<std::string, EventType>>& to, eventDir& dir, const std::string& dirPath,
                      base::TimePoint now, bool holdRemovals);
  void notify(std::vector<std::pair<std::string, EventType>> evs, base::TimePoint start);
  void resetNotifyTimer(base::Duration d);
  void moveCount(EventType from, EventType to) {
    --counts_[static_cast<int>(from)];
    ++counts_[static_cast<int>(to)];
  }
  // Takes the events of a level that leaves the tree out of the counts.
  void uncount(const eventDir& dir) {
    for (const auto& [_, ev] : dir.events) --counts_[static_cast<int>(ev.evType)];
    for (const auto& [_, d] : dir.dirs) uncount(*d);
  }

  template <typename... Args>
  void Debugf(fmt::format_string<const std::string&, Args...> f, Args&&... args) {
    if (!L().DebugOn()) return;
    L().Output(logger::LevelDebug, fmt::format(f, name_, std::forward<Args>(args)...) + "\n");
  }
  void Debugln(std::string_view text) {
    if (!L().DebugOn()) return;
    L().Output(logger::LevelDebug, fmt::format("{} {}\n", name_, text));
  }
  void Debugln(std::string_view text, std::string_view value) {
    if (!L().DebugOn()) return;
    L().Output(logger::LevelDebug, fmt::format("{} {} {}\n", name_, text, value));
  }

  const config::FolderConfiguration folderCfg_;
  const base::Duration notifyDelay_;
  const base::Duration notifyTimeout_;
  const base::ContextPtr ctx_;
  const std::shared_ptr<EventQueue> in_;
  const std::shared_ptr<BatchQueue> out_;
  events::Logger& bus_;
  base::Clock& clock_;
  const std::string name_;

  // Owned by the task.
  std::unique_ptr<base::Timer> notifyTimer_;
  bool notifyTimerNeedsReset_ = false;
  std::array<int64_t, 4> counts_{};  // by kind: 1 non-remove, 2 remove, 3 mixed; the events held in root_
  eventDir root_;
  std::set<std::string, std::less<>> inProgress_;

  mailbox<Msg> mailbox_;
  std::mutex forward_mu_;  // held while an input moves from in_ to the mailbox
  std::atomic<bool> stopping_{false};
  base::TaskGroup tasks_;  // forwarders and the sending task
  base::StopSignal done_;
};

namespace {
// Aggregation tasks end when their context is cancelled; nobody owns them,
// so this group reaps them and is never destroyed.
base::TaskGroup& AggregationTasks() {
  static auto* g = new base::TaskGroup;
  return *g;
}
}  // namespace

void aggregator::Start() {
  auto self = shared_from_this();
  AggregationTasks().Go([self] { self->mainLoop(); });
}

void aggregator::forwardInputs() {
  while (!stopping_) {
    std::unique_lock lk(forward_mu_);
    auto ev = in_->ReceiveFor(kInputSlice);
    if (!ev) continue;
    if (!mailbox_.PostInput(inputMsg{std::move(*ev)}, stopping_)) return;
  }
}

void aggregator::forwardBus(events::SubscriptionPtr sub) {
  while (auto ev = sub->C().Receive()) mailbox_.Post(busMsg{std::move(*ev)});
}

void aggregator::mainLoop() {
  notifyTimer_ = clock_.AfterFunc(notifyDelay_, [this] { mailbox_.Post(timerMsg{}); });
  auto sub = bus_.Subscribe(static_cast<events::EventType>(events::ItemStarted | events::ItemFinished));
  tasks_.Go([this] { forwardInputs(); });
  tasks_.Go([this, sub] { forwardBus(sub); });

  for (;;) {
    if (ctx_->Done().Closed()) break;
    auto m = mailbox_.ReceiveFor(kSlice);
    if (!m) continue;
    if (ctx_->Done().Closed()) break;
    std::visit(
        [&](auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, inputMsg>) {
            newEvent(msg.ev, clock_.Now());
          } else if constexpr (std::is_same_v<T, busMsg>) {
            if (!msg.ev.data.is_object() || !msg.ev.data.contains("item") || !msg.ev.data["item"].is_string()) {
              return;
            }
            auto item = msg.ev.data["item"].template get<std::string>();
            if (msg.ev.type == events::ItemStarted) inProgress_.insert(item);
            if (msg.ev.type == events::ItemFinished) inProgress_.erase(item);
          } else if constexpr (std::is_same_v<T, timerMsg>) {
            actOnTimer(clock_.Now());
          } else if constexpr (std::is_same_v<T, resetMsg>) {
            resetNotifyTimer(msg.d);
          } else {
            msg.fn();
          }
        },
        *m);
  }
  Debugln("Stopped");
  stopping_ = true;
  bus_.Unsubscribe(sub);
  notifyTimer_->Stop();
  mailbox_.Close();
  tasks_.Wait();
  done_.Close();
}

void aggregator::newEvent(const fs::Event& ev, base::TimePoint now) {
  std::string path = ev.Name.empty() ? "." : ev.Name;
  if (root_.events.contains(".")) {
    Debugln("Will scan entire folder anyway; dropping:", path);
    return;
  }
  if (inProgress_.contains(path)) {
    Debugln("Skipping path we modified:", path);
    return;
  }
  aggregateEvent(path, ev.Type, now);
}

void aggregator::aggregateEvent(const std::string& path, EventType type, base::TimePoint t) {
  if (path == "." || eventCount() == kMaxFiles) {
    Debugln("Scan entire folder");
    base::TimePoint first = t;
    if (root_.childCount() != 0) {
      type = static_cast<EventType>(static_cast<int64_t>(type) | root_.eventType());
      if (auto f = root_.firstModTime()) first = *f;
    }
    root_ = eventDir{};
    root_.events["."] = aggregatedEvent{first, t, type};
    counts_ = {};
    counts_[static_cast<int>(type)] = 1;
    if (notifyTimerNeedsReset_) resetNotifyTimer(notifyDelay_);
    return;
  }

  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    size_t j = path.find('/', i);
    parts.push_back(std::string_view(path).substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }

  eventDir* parent = &root_;
  size_t limit = kMaxRootChildren;
  std::string soFar;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    soFar = soFar.empty() ? name : soFar + "/" + name;
    if (auto it = parent->events.find(name); it != parent->events.end()) {
      auto& ev = it->second;
      ev.lastModTime = t;
      EventType merged = fs::Merge(ev.evType, type);
      if (merged != ev.evType) {
        moveCount(ev.evType, merged);
        ev.evType = merged;
      }
      Debugf("{} Parent {} (type {}) already tracked: {}", soFar, fs::String(ev.evType), path);
      return;
    }
    if (parent->childCount() == limit) {
      Debugf("{} Parent dir {} already has {} children, tracking it instead: {}", soFar, limit, path);
      aggregateEvent(fs::DirPath(soFar), type, t);
      return;
    }
    auto& dir = parent->dirs[name];
    if (!dir) {
      dir = std::make_unique<eventDir>();
      Debugln("Creating eventDir at:", soFar);
    }
    parent = dir.get();
    limit = kMaxFilesPerDir;
  }

  std::string name(parts.back());
  if (auto it = parent->events.find(name); it != parent->events.end()) {
    auto& ev = it->second;
    ev.lastModTime = t;
    EventType merged = fs::Merge(ev.evType, type);
    if (merged != ev.evType) {
      moveCount(ev.evType, merged);
      ev.evType = merged;
    }
    Debugf("{} Already tracked (type {}): {}", fs::String(ev.evType), path);
    return;
  }
  auto dirIt = parent->dirs.find(name);
  if (dirIt == parent->dirs.end() && parent->childCount() == limit) {
    Debugf("{} Parent dir already has {} children, tracking it instead: {}", limit, path);
    aggregateEvent(fs::DirPath(path), type, t);
    return;
  }
  base::TimePoint first = t;
  if (dirIt != parent->dirs.end()) {
    if (auto f = dirIt->second->firstModTime()) first = *f;
    type = static_cast<EventType>(static_cast<int64_t>(type) | dirIt->second->eventType());
    // The level's events give way to the one event for the directory, so
    // the counts keep matching the events held.
    uncount(*dirIt->second);
    parent->dirs.erase(dirIt);
  }
  Debugf("{} Tracking (type {}): {}", fs::String(type), path);
  parent->events[name] = aggregatedEvent{first, t, type};
  ++counts_[static_cast<int>(type)];
  if (notifyTimerNeedsReset_) resetNotifyTimer(notifyDelay_);
}

bool aggregator::isOld(const aggregatedEvent& ev, base::TimePoint now, bool holdRemovals) const {
  if ((!holdRemovals || ev.evType == EventType::NonRemove) && 2 * (now - ev.lastModTime) > notifyDelay_) {
    return true;
  }
  return now - ev.firstModTime > notifyTimeout_;
}

void aggregator::popOldEventsTo(std::vector<std::pair<std::string, EventType>>& to, eventDir& dir,
                                const std::string& dirPath, base::TimePoint now, bool holdRemovals) {
  for (auto it = dir.dirs.begin(); it != dir.dirs.end();) {
    popOldEventsTo(to, *it->second, fs::JoinPath(dirPath, it->first), now, holdRemovals);
    if (it->second->childCount() == 0) {
      it = dir.dirs.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = dir.events.begin(); it != dir.events.end();) {
    if (isOld(it->second, now, holdRemovals)) {
      to.emplace_back(fs::JoinPath(dirPath, it->first), it->second.evType);
      --counts_[static_cast<int>(it->second.evType)];
      it = dir.events.erase(it);
    } else {
      ++it;
    }
  }
}

void aggregator::actOnTimer(base::TimePoint now) {
  if (eventCount() == 0) {
    Debugln("No tracked events, waiting for new event.");
    notifyTimerNeedsReset_ = true;
    return;
  }
  std::vector<std::pair<std::string, EventType>> oldevs;
  popOldEventsTo(oldevs, root_, ".", now, true);
  if (notifyDelay_ != notifyTimeout_ && counts_[1] == 0 && counts_[2] + counts_[3] > 0) {
    popOldEventsTo(oldevs, root_, ".", now, false);
  }
  if (oldevs.empty()) {
    Debugln("No old fs events");
    resetNotifyTimer(notifyDelay_);
    return;
  }
  // The timer stays idle until the sending reports the next delay.
  // The sending's start is the firing, not when its task gets to run.
  tasks_.Go([this, now, evs = std::move(oldevs)]() mutable { notify(std::move(evs), now); });
}

void aggregator::notify(std::vector<std::pair<std::string, EventType>> evs, base::TimePoint start) {
  Debugf("{} Notifying about {} fs events", evs.size());
  std::vector<std::string> batches[3];  // non-remove, mixed, remove
  for (auto& [p, t] : evs) {
    int i = t == EventType::NonRemove ? 0 : t == EventType::Mixed ? 1 : 2;
    batches[i].push_back(std::move(p));
  }
  for (auto& b : batches) {
    if (b.empty()) continue;
    for (;;) {
      if (ctx_->Done().Closed() || stopping_) return;
      if (out_->SendFor(b, kSlice)) break;
    }
  }
  const base::Duration d = clock_.Now() - start;
  base::Duration next;
  if (d < notifyDelay_ / 10) {
    next = notifyDelay_;
  } else if (d + std::chrono::milliseconds(1) > notifyDelay_) {
    next = std::chrono::milliseconds(1);
  } else {
    next = notifyDelay_ - d;
  }
  if (ctx_->Done().Closed()) return;
  mailbox_.Post(resetMsg{next});
}

void aggregator::resetNotifyTimer(base::Duration d) {
  Debugln("Resetting notifyTimer to", base::FormatDuration(d));
  notifyTimerNeedsReset_ = false;
  notifyTimer_->Reset(d);
}

const base::StopSignal& Aggregation::Done() const { return a_->Done(); }

bool Aggregation::Sync() {
  return a_->RunOnTask([] {});
}

int Aggregation::EventCount() {
  int n = -1;
  a_->RunOnTask([&] { n = a_->eventCount(); });
  return n;
}

int64_t Aggregation::Count(fs::EventType kind) {
  int64_t n = -1;
  a_->RunOnTask([&] { n = a_->counts()[static_cast<int>(kind)]; });
  return n;
}

std::vector<std::string> Aggregation::Tracked() {
  std::vector<std::string> out;
  a_->RunOnTask([&] { a_->tracked(a_->root(), ".", out); });
  std::sort(out.begin(), out.end());
  return out;
}

bool Aggregation::InProgress(const std::string& path) {
  bool in = false;
  a_->RunOnTask([&] { in = a_->inProgress(path); });
  return in;
}

std::shared_ptr<Aggregation> Aggregate(base::ContextPtr ctx, std::shared_ptr<EventQueue> in,
                                       std::shared_ptr<BatchQueue> out, const config::FolderConfiguration& cfg,
                                       events::Logger& bus, base::Clock& clock) {
  auto a = std::make_shared<aggregator>(std::move(ctx), std::move(in), std::move(out), cfg, bus, clock);
  a->Start();
  return std::make_shared<Aggregation>(a);
}

}  // namespace quillora::watchaggregator
