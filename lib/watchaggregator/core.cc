/*
 * Gathers file change events into a tree, merges those that pile up in one directory, and passes
 * them on in batches once they are old enough. One task, mainLoop, owns the tree, the counts, the
 * delays and the items in progress; other threads reach them by messages through the mailbox. An
 * input goes from the front end through forwardInputs to aggregateEvent, and the timer later takes
 * it out through actOnTimer to notify, which sends from a task of its own and reports back the
 * next delay.
 */
#include "lib/watchaggregator/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include "lib/base/duration.h"
#include "lib/base/task.h"
#include "lib/fs/path.h"

namespace quillora::watchaggregator {

// Longest time an event may be held back, counted from its first change. 5 gives 30 s, 10 to 59
// give 60 s, and from 60 on it equals the delay itself, a case actOnTimer tests for.
base::Duration NotifyTimeout(int64_t delayS) {
  if (delayS < 10) return std::chrono::seconds(6 * delayS);
  if (delayS < 60) return std::chrono::seconds(60);
  return std::chrono::seconds(delayS);
}

namespace {

// Test calls wait on their reply in slices, watching for the task's end.
constexpr auto kSlice = std::chrono::milliseconds(50);
// The input forwarder holds its lock while it waits, so a Sync waits up to
// this long.
constexpr auto kInputSlice = std::chrono::milliseconds(5);

using fs::EventType;

// firstModTime stays put while an event is refreshed, so the timeout runs from the first change;
// lastModTime moves with each refresh and tells whether the path has gone quiet.
struct aggregatedEvent {
  base::TimePoint firstModTime;
  base::TimePoint lastModTime;
  EventType evType;
};

// One directory level. A name is a key in events or in dirs, not in both: an event for a directory
// stands for everything below it.
struct eventDir {
  std::unordered_map<std::string, aggregatedEvent> events;
  std::unordered_map<std::string, std::unique_ptr<eventDir>> dirs;

  size_t childCount() const { return events.size() + dirs.size(); }

  // The or of all kinds below; 0 for an empty level.
  int64_t eventType() const {
    int64_t t = 0;
    for (const auto& [_, ev] : events) {
      t |= static_cast<int64_t>(ev.evType);
      // Mixed has both kind bits set (1 | 2 = 3), so nothing further can change the result.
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
    // Messages after Close are dropped, so a caller that needs an answer must also watch for the
    // end of the context or of the task.
    if (closed_) return;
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
  // Blocks until a message is there. Close empties the queue and does not end this wait, so the
  // task must not call it afterwards.
  M Receive() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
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

// A reply that either the task or the end of the context settles.
struct reply {
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;  // guarded by mu
  bool taken = false;    // guarded by mu
  // The first call wins, so the task and a cancelled context can race without changing an answer
  // already given.
  void Settle(bool t) {
    std::lock_guard lk(mu);
    if (settled) return;
    settled = true;
    taken = t;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return settled; });
    return taken;
  }
};

struct inputMsg {
  fs::Event ev;
};
struct itemMsg {
  std::string path;
  bool started;
};
struct timerMsg {};
struct resetMsg {
  base::Duration d;
};
struct callMsg {
  std::function<void()> fn;
};
// Has no branch in mainLoop: its arrival alone makes Receive return, so that the loop sees the
// cancelled context.
struct wakeMsg {};
using Msg = std::variant<inputMsg, itemMsg, timerMsg, resetMsg, callMsg, wakeMsg>;

// Aggregation tasks end when their context is cancelled; nobody owns them,
// so this group reaps them and is never destroyed.
base::TaskGroup& AggregationTasks() {
  static auto* g = new base::TaskGroup;
  return *g;
}

}  // namespace

class aggregator final : public Core, public std::enable_shared_from_this<aggregator> {
 public:
  aggregator(base::ContextPtr ctx, std::shared_ptr<Frontend> fe, std::shared_ptr<BatchQueue> out, int64_t delayS,
             std::string name, DebugSink debug, base::Clock& clock)
      : ctx_(std::move(ctx)),
        fe_(std::move(fe)),
        out_(std::move(out)),
        clock_(clock),
        name_(std::move(name)),
        debug_(std::move(debug)),
        notifyDelay_(std::chrono::seconds(delayS)),
        notifyTimeout_(NotifyTimeout(delayS)),
        mailbox_(kMaxFiles) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr. The
  // captured `self` keeps the object alive while the loop runs; the jobs in tasks_ can use a plain
  // `this`, since mainLoop waits for them before it returns.
  void Start() {
    auto self = shared_from_this();
    AggregationTasks().Go([self] { self->mainLoop(); });
  }
  const base::StopSignal& Done() const { return done_; }

  // Core.
  void Go(std::function<void()> fn) override { tasks_.Go(std::move(fn)); }
  bool Stopping() const override { return stopping_; }
  void ItemStarted(std::string path) override { mailbox_.Post(itemMsg{std::move(path), true}); }
  void ItemFinished(std::string path) override { mailbox_.Post(itemMsg{std::move(path), false}); }
  // Blocks until the task has stored both values, or returns false when the context ends first. It
  // must not be called on the task, which would then wait for itself. A timer already running
  // keeps its old time.
  bool SetDelay(int64_t delayS) override {
    auto r = std::make_shared<reply>();
    uint64_t watch = ctx_->Done().OnClose([r] { r->Settle(false); });
    mailbox_.Post(callMsg{[this, delayS, r] {
      notifyDelay_ = std::chrono::seconds(delayS);
      notifyTimeout_ = NotifyTimeout(delayS);
      r->Settle(true);
    }});
    bool taken = r->Wait();
    ctx_->Done().RemoveOnClose(watch);
    return taken;
  }

  // Runs fn on the task after every input received so far; false when the
  // task has ended.
  bool RunOnTask(std::function<void()> fn) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    // Holding the forwarder's lock while the input queue is empty means
    // every input taken so far is in the mailbox ahead of this call.
    for (;;) {
      if (done_.Closed()) return false;
      if (fe_->Pending() != 0) {
        std::this_thread::yield();
        continue;
      }
      syncWaiters_++;
      std::unique_lock lk(forward_mu_);
      syncWaiters_--;
      // An input may have arrived between the test above and taking the lock, so the queue is
      // looked at again; going round releases the lock for the forwarder.
      if (fe_->Pending() != 0) continue;
      mailbox_.Post(callMsg{[fn = std::move(fn), p] {
        fn();
        p->set_value();
      }});
      break;
    }
    // A message dropped by a closed mailbox never sets the promise, so the end of the task is
    // watched too. done_ closes after the last message has run, so fn may refer to the caller's
    // locals: it does not run after this returns.
    while (f.wait_for(kSlice) != std::future_status::ready) {
      if (done_.Closed()) return false;
    }
    return true;
  }

  // These getters read state owned by the task, so other threads must go through RunOnTask.
  int eventCount() const { return static_cast<int>(counts_[1] + counts_[2] + counts_[3]); }
  std::array<int64_t, 4> counts() const { return counts_; }
  void tracked(const eventDir& dir, const std::string& path, std::vector<std::string>& out) const {
    for (const auto& [n, d] : dir.dirs) tracked(*d, fs::JoinPath(path, n), out);
    for (const auto& [n, ev] : dir.events) out.push_back(fs::JoinPath(path, n) + " " + fs::String(ev.evType));
  }
  const eventDir& root() const { return root_; }
  bool inProgress(const std::string& p) const { return inProgress_.contains(p); }
  std::pair<base::Duration, base::Duration> delays() const { return {notifyDelay_, notifyTimeout_}; }

 private:
  void mainLoop();
  void forwardInputs();
  void newEvent(const fs::Event& ev, base::TimePoint now);
  void aggregateEvent(const std::string& path, EventType type, base::TimePoint t);
  void actOnTimer(base::TimePoint now);
  bool isOld(const aggregatedEvent& ev, base::TimePoint now, bool holdRemovals) const;
  void popOldEventsTo(std::vector<std::pair<std::string, EventType>>& to, eventDir& dir, const std::string& dirPath,
                      base::TimePoint now, bool holdRemovals);
  void notify(std::vector<std::pair<std::string, EventType>> evs, base::TimePoint start, base::Duration delay);
  void resetNotifyTimer(base::Duration d);
  // A tracked event covers a new one: its last time and merged kind, the
  // count moving with the kind.
  void refresh(aggregatedEvent& ev, EventType type, base::TimePoint t) {
    ev.lastModTime = t;
    EventType merged = fs::Merge(ev.evType, type);
    if (merged == ev.evType) return;
    --counts_[static_cast<int>(ev.evType)];
    ++counts_[static_cast<int>(merged)];
    ev.evType = merged;
  }
  // Takes the events of a level that leaves the tree out of the counts.
  void uncount(const eventDir& dir) {
    for (const auto& [_, ev] : dir.events) --counts_[static_cast<int>(ev.evType)];
    for (const auto& [_, d] : dir.dirs) uncount(*d);
  }

  bool debugOn() const { return debug_.on && debug_.on(); }
  template <typename... Args>
  void Debugf(fmt::format_string<const std::string&, Args...> f, Args&&... args) {
    if (!debugOn()) return;
    debug_.out(fmt::format(f, name_, std::forward<Args>(args)...));
  }
  void Debugln(std::string_view text) {
    if (!debugOn()) return;
    debug_.out(fmt::format("{} {}", name_, text));
  }
  void Debugln(std::string_view text, std::string_view value) {
    if (!debugOn()) return;
    debug_.out(fmt::format("{} {} {}", name_, text, value));
  }

  const base::ContextPtr ctx_;
  const std::shared_ptr<Frontend> fe_;
  const std::shared_ptr<BatchQueue> out_;
  base::Clock& clock_;
  const std::string name_;
  const DebugSink debug_;

  // Owned by the task.
  base::Duration notifyDelay_;
  base::Duration notifyTimeout_;
  std::unique_ptr<base::Timer> notifyTimer_;
  bool notifyTimerNeedsReset_ = false;
  std::array<int64_t, 4> counts_{};  // by kind: 1 non-remove, 2 remove, 3 mixed; the events held in root_
  eventDir root_;
  std::set<std::string, std::less<>> inProgress_;

  mailbox<Msg> mailbox_;
  std::mutex forward_mu_;  // held while an input moves from the front end to the mailbox
  std::atomic<int> syncWaiters_{0};  // callers of RunOnTask waiting for forward_mu_
  std::atomic<bool> stopping_{false};
  base::TaskGroup tasks_;  // the front end's forwarders, the input forwarder and the sending task
  base::StopSignal done_;
};

void aggregator::forwardInputs() {
  while (!stopping_) {
    // The lock is not fair: a caller of RunOnTask gets it between rounds.
    while (syncWaiters_ > 0 && !stopping_) std::this_thread::yield();
    std::unique_lock lk(forward_mu_);
    auto ev = fe_->Receive(kInputSlice);
    if (!ev) continue;
    // With the mailbox at its bound this waits while holding the lock. The task makes room by
    // taking messages, so a waiting RunOnTask gets its turn as well.
    if (!mailbox_.PostInput(inputMsg{std::move(*ev)}, stopping_)) return;
  }
}

void aggregator::mainLoop() {
  // The callbacks only post messages, which leaves the tree to this task alone. The context is
  // watched before the front end starts, so a cancellation during its start still wakes Receive.
  notifyTimer_ = clock_.AfterFunc(notifyDelay_, [this] { mailbox_.Post(timerMsg{}); });
  uint64_t watch = ctx_->Done().OnClose([this] { mailbox_.Post(wakeMsg{}); });
  fe_->Start(*this);
  tasks_.Go([this] { forwardInputs(); });

  while (!ctx_->Done().Closed()) {
    auto m = mailbox_.Receive();
    // The context may have ended while Receive was waiting; the message in hand is then dropped
    // unhandled.
    if (ctx_->Done().Closed()) break;
    std::visit(
        [&](auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, inputMsg>) {
            newEvent(msg.ev, clock_.Now());
          } else if constexpr (std::is_same_v<T, itemMsg>) {
            if (msg.started) {
              inProgress_.insert(std::move(msg.path));
            } else {
              inProgress_.erase(msg.path);
            }
          } else if constexpr (std::is_same_v<T, timerMsg>) {
            actOnTimer(clock_.Now());
          } else if constexpr (std::is_same_v<T, resetMsg>) {
            resetNotifyTimer(msg.d);
          } else if constexpr (std::is_same_v<T, callMsg>) {
            msg.fn();
          }
        },
        m);
  }
  Debugln("Stopped");
  // The order matters. stopping_ ends the loops in forwardInputs and notify, and Close wakes a
  // PostInput blocked on the bound, because setting the flag notifies nobody. After that
  // tasks_.Wait can return, and done_ closes last, so whoever sees it closed knows that the jobs
  // in tasks_ have ended.
  stopping_ = true;
  fe_->Stop();
  notifyTimer_->Stop();
  mailbox_.Close();
  tasks_.Wait();
  ctx_->Done().RemoveOnClose(watch);
  done_.Close();
}

void aggregator::newEvent(const fs::Event& ev, base::TimePoint now) {
  std::string path = ev.Name.empty() ? "." : ev.Name;
  // Dropped events do not renew the time of ".", so further changes cannot put the scan off.
  if (root_.events.contains(".")) {
    Debugln("Will scan entire folder anyway; dropping:", path);
    return;
  }
  // Only an exact match is skipped: a change below an item in progress is still tracked.
  if (inProgress_.contains(path)) {
    Debugln("Skipping path we modified:", path);
    return;
  }
  aggregateEvent(path, ev.Type, now);
}

// For "a/b/c" the walk goes through the levels of a and b and puts an event for c into the latter.
// It stops early when a parent is itself tracked, and calls itself with the parent directory when
// a level is full, so the tree gets coarser instead of larger.
void aggregator::aggregateEvent(const std::string& path, EventType type, base::TimePoint t) {
  if (path == "." || eventCount() == kMaxFiles) {
    Debugln("Scan entire folder");
    base::TimePoint first = t;
    // The single event takes over the kinds and the earliest first change of all it replaces, so
    // collapsing does not restart the timeout. Kinds 1 and 2 in the tree make it 3.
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
      refresh(ev, type, t);
      Debugf("{} Parent {} (type {}) already tracked: {}", soFar, fs::String(ev.evType), path);
      return;
    }
    // Tested before dirs is looked at, so a full level is given up even for a path through a
    // directory it already holds. soFar ends in `name` by now, so its parent is the full level.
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
    refresh(ev, type, t);
    Debugf("{} Already tracked (type {}): {}", fs::String(ev.evType), path);
    return;
  }
  // A name already held as a directory is exempt from the limit: its event takes the directory's
  // place, and the level does not grow.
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
  // The flag is set when the timer fired on an empty tree; this event is then the first since and
  // has to start it again.
  if (notifyTimerNeedsReset_) resetNotifyTimer(notifyDelay_);
}

// With a delay of 10 s an event is old once it has been quiet for more than 5 s: at 6 s, 2 * 6 >
// 10. While removals are held, remove and mixed events wait until more than 60 s after their first
// change. That timeout also ends the wait for a path that never goes quiet.
bool aggregator::isOld(const aggregatedEvent& ev, base::TimePoint now, bool holdRemovals) const {
  if ((!holdRemovals || ev.evType == EventType::NonRemove) && 2 * (now - ev.lastModTime) > notifyDelay_) {
    return true;
  }
  return now - ev.firstModTime > notifyTimeout_;
}

// Directories go first, so one that is emptied here is dropped in the same pass and no longer
// counts against its parent's limit. Events taken leave counts_ at once, which the test between
// the two passes in actOnTimer relies on.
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
  // Removals were held in the first pass. If no non-remove event is left in the tree, those quiet
  // for more than half the delay need not wait for the timeout, and a second pass adds them to the
  // same sending. With equal delay and timeout, as from 60 s on, it is left out.
  if (notifyDelay_ != notifyTimeout_ && counts_[1] == 0 && counts_[2] + counts_[3] > 0) {
    popOldEventsTo(oldevs, root_, ".", now, false);
  }
  if (oldevs.empty()) {
    Debugln("No old fs events");
    resetNotifyTimer(notifyDelay_);
    return;
  }
  // The timer stays idle until the sending reports the next delay. The
  // sending's start is the firing, not when its task gets to run; the delay
  // is the one of the firing, whatever changes meanwhile.
  tasks_.Go([this, now, delay = notifyDelay_, evs = std::move(oldevs)]() mutable {
    notify(std::move(evs), now, delay);
  });
}

// Sends one batch for each kind present: non-remove paths, then mixed, then removed ones. It runs
// beside the main loop, so it gets the delay as an argument and reports back by message instead of
// touching the timer.
void aggregator::notify(std::vector<std::pair<std::string, EventType>> evs, base::TimePoint start,
                        base::Duration delay) {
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
      // The wait is sliced so that a cancelled context is noticed while nobody takes the batch;
      // whatever is still unsent is then dropped.
      if (out_->SendFor(b, kSlice)) break;
    }
  }
  const base::Duration d = clock_.Now() - start;
  base::Duration next;
  // With a delay of 10 s, a sending of 0.5 s is below a tenth and the full 10 s follow; one of 4 s
  // leaves 6 s; one of 12 s leaves 1 ms, where the subtraction would go negative.
  if (d < delay / 10) {
    next = delay;
  } else if (d + std::chrono::milliseconds(1) > delay) {
    next = std::chrono::milliseconds(1);
  } else {
    next = delay - d;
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

// Returns -1 when the task ended before the count could be taken.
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
  // The maps of the tree have no fixed order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// False also when the task has ended, so it does not prove that the task looked.
bool Aggregation::InProgress(const std::string& path) {
  bool in = false;
  a_->RunOnTask([&] { in = a_->inProgress(path); });
  return in;
}

std::pair<base::Duration, base::Duration> Aggregation::Delays() {
  std::pair<base::Duration, base::Duration> d{};
  a_->RunOnTask([&] { d = a_->delays(); });
  return d;
}

// Blocks until each aggregation started so far has ended, so their contexts must be cancelled
// first.
void JoinAll() { AggregationTasks().Wait(); }

std::shared_ptr<Aggregation> StartAggregation(base::ContextPtr ctx, std::shared_ptr<Frontend> frontend,
                                              std::shared_ptr<BatchQueue> out, int64_t delayS, std::string name,
                                              DebugSink debug, base::Clock& clock) {
  auto a = std::make_shared<aggregator>(std::move(ctx), std::move(frontend), std::move(out), delayS, std::move(name),
                                        std::move(debug), clock);
  a->Start();
  return std::make_shared<Aggregation>(a);
}

}  // namespace quillora::watchaggregator
