#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "lib/base/task.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/fslog.h"
#include "lib/fs/watch.h"

namespace quillora::fs {

namespace {

using base::Fail;

class platformWatcher final : public RawWatcher {
 public:
  Status Start(std::string_view path, std::shared_ptr<fsevents::EventQueue> q, fsevents::SkipFunc skip,
               uint32_t events) override {
    return fsevents::Watch(path, std::move(q), std::move(skip), events);
  }
  void Stop(const std::shared_ptr<fsevents::EventQueue>& q) override { fsevents::Stop(q); }
  Result<std::unique_ptr<fsevents::Stream>> Open(std::string_view path, fsevents::EventFunc f,
                                                 fsevents::SkipFunc skip, uint32_t events) override {
    return fsevents::Open(path, std::move(f), std::move(skip), events);
  }
};

class noMatcher final : public Matcher {
 public:
  bool ShouldIgnore(std::string_view) const override { return false; }
  bool SkipIgnoredDirs() const override { return false; }
};

// Watch tasks end on their own when their context is cancelled; nobody
// owns them, so this group reaps them and is never destroyed.
base::TaskGroup& WatchTasks() {
  static auto* g = new base::TaskGroup;
  return *g;
}

std::mutex support_mu;
std::string& SupportAddress() {
  static auto* s = new std::string("https://forum.quillora.example");
  return *s;
}

// The rules of one watch, shared by its two forms: what a raw event means
// for the reader, and the texts of its errors and log lines.
struct watchRules {
  WatchTarget target;
  std::string name;
  std::string resolvedRoot;
  std::shared_ptr<const Matcher> matcher;

  enum class Kind { Deliver, Ignore, Overflow, Limit, Outside };
  struct Step {
    Kind kind;
    Event ev;  // Deliver; the ignored name for Ignore
  };

  Step Translate(const fsevents::EventInfo& ev) const {
    if (ev.Flags & fsevents::WatchLimitReached) return {Kind::Limit, {}};
    // The watcher itself lost events: the reader learns that anything may
    // have changed.
    if (ev.Flags & fsevents::MustScanSubDirs) return {Kind::Overflow, {}};
    auto rel = RelativeToRoot(ev.Path, resolvedRoot);
    if (!rel) return {Kind::Outside, {}};
    if (matcher->ShouldIgnore(*rel)) return {Kind::Ignore, Event{std::move(*rel), EventType::NonRemove}};
    EventType type = (ev.Flags & kWatchRemoveMask) != 0 ? EventType::Remove : EventType::NonRemove;
    return {Kind::Deliver, Event{std::move(*rel), type}};
  }

  template <typename... Args>
  void Debug(std::string_view msg, const Args&... values) const {
    auto& l = FsLogger();
    if (!l.DebugOn()) return;
    l.Debugln(FilesystemTypeString(target.type), target.uri, msg, values...);
  }

  Error OutsideRoot(const std::string& path) const {
    std::string text = "Watching for changes encountered an event outside of the filesystem root: f.root==" +
                       target.root + ", root==" + resolvedRoot + ", path==" + path +
                       ". This should never happen, please report this message to " + WatchSupportAddress() + ".";
    return Error(text, ErrWatchEventOutsideRoot());
  }

  // A directory made later could not be watched for lack of watches: the
  // tree is no longer watched whole, which the reader learns as an error of
  // the watch (so that it can watch smaller trees instead); the watch ends.
  static Error LimitReached(const std::string& dir) { return fsevents::WatchLimitError(dir, ENOSPC); }

  // The event that tells the reader anything below the watched name may
  // have changed.
  Event Overflow() const { return Event{name, EventType::NonRemove}; }
};

// What a watch of either form starts its watcher with.
struct watchSetup {
  std::string resolvedRoot;
  std::string recursivePath;
  fsevents::SkipFunc skip;
};

Result<watchSetup> Prepare(const WatchTarget& target, std::string_view name,
                           const std::shared_ptr<const Matcher>& matcher) {
  char buf[PATH_MAX];
  if (::realpath(target.root.c_str(), buf) == nullptr) {
    return Fail(base::ErrnoError("lstat " + target.root, errno));
  }
  watchSetup out;
  out.resolvedRoot = buf;
  auto watchPath = Rooted(name, out.resolvedRoot);
  if (!watchPath) return Fail(watchPath.error());
  if (matcher->SkipIgnoredDirs()) {
    out.skip = [matcher, resolved = out.resolvedRoot](const std::string& abs) {
      auto rel = RelativeToRoot(abs, resolved);
      return !rel || matcher->ShouldIgnore(*rel);
    };
  }
  out.recursivePath = *watchPath == "/" ? "/..." : *watchPath + "/...";
  return out;
}

// The queue form: a task of its own reads the watcher's queue and offers
// each event on an unbuffered queue until it is taken or ctx ends.
struct watchTask {
  watchRules rules;
  base::ContextPtr ctx;
  RawWatcher* watcher;
  std::shared_ptr<fsevents::EventQueue> raw;
  std::shared_ptr<base::Queue<Event>> events;
  std::shared_ptr<base::Queue<Error>> errors;
  std::shared_ptr<base::StopSignal> done;

  void Run() {
    Loop();
    watcher->Stop(raw);
    done->Close();
  }

  template <typename T>
  bool SendOrCancel(base::Queue<T>& q, T v) {
    return q.Send(std::move(v), *ctx).has_value();
  }

  // Empties the raw queue after events were lost; the limit notice found
  // there, if any.
  std::optional<std::string> Drain() {
    std::optional<std::string> limit;
    while (auto d = raw->TryReceive()) {
      if (d->Flags & fsevents::WatchLimitReached) limit = d->Path;
    }
    return limit;
  }

  void Loop() {
    for (;;) {
      // A queue found full means events were lost.
      if (raw->Size() >= kWatchRawQueue) {
        if (auto limit = Drain()) return LimitReached(*limit);
        if (!Overflow()) return;
      }
      auto ev = raw->Receive(*ctx);
      if (!ev || ctx->Done().Closed()) {
        rules.Debug("Watch: Stopped");
        return;
      }
      auto step = rules.Translate(*ev);
      switch (step.kind) {
        case watchRules::Kind::Limit:
          return LimitReached(ev->Path);
        case watchRules::Kind::Overflow:
          if (auto limit = Drain()) return LimitReached(*limit);
          if (!Overflow()) return;
          break;
        case watchRules::Kind::Outside: {
          Error err = rules.OutsideRoot(ev->Path);
          if (SendOrCancel(*errors, err)) rules.Debug("Watch: Sending error", err.Text());
          rules.Debug("Watch: Stopped due to", err.Text());
          return;
        }
        case watchRules::Kind::Ignore:
          rules.Debug("Watch: Ignoring", step.ev.Name);
          break;
        case watchRules::Kind::Deliver: {
          std::string name = step.ev.Name;
          EventType type = step.ev.Type;
          if (!SendOrCancel(*events, std::move(step.ev))) {
            rules.Debug("Watch: Stopped");
            return;
          }
          rules.Debug("Watch: Sending", name, String(type));
          break;
        }
      }
    }
  }

  void LimitReached(const std::string& dir) {
    Error err = watchRules::LimitReached(dir);
    if (SendOrCancel(*errors, err)) rules.Debug("Watch: Sending error", err.Text());
    rules.Debug("Watch: Stopped due to", err.Text());
  }

  bool Overflow() {
    if (!SendOrCancel(*events, rules.Overflow())) {
      rules.Debug("Watch: Stopped");
      return false;
    }
    rules.Debug("Watch: Event overflow, send \".\"");
    return true;
  }
};

// The direct form: the rules run on the watcher's own task and hand each
// event to the sink there.
class directWatch final : public fsevents::Stream {
 public:
  directWatch(watchRules rules, WatchSink sink) : rules_(std::move(rules)), sink_(std::move(sink)) {}
  ~directWatch() override { inner_.reset(); }  // joins the watcher's task before the rules go

  Status Open(RawWatcher& watcher, const watchSetup& setup) {
    auto s = watcher.Open(
        setup.recursivePath, [this](fsevents::EventInfo ev) { return Take(std::move(ev)); }, setup.skip,
        kWatchEventSet);
    if (!s) return Fail(s.error());
    inner_ = std::move(*s);
    return base::Ok();
  }

 private:
  // On the watcher's task only.
  bool Take(fsevents::EventInfo ev) {
    if (ended_) return true;
    auto step = rules_.Translate(ev);
    switch (step.kind) {
      case watchRules::Kind::Limit:
        End(watchRules::LimitReached(ev.Path));
        break;
      case watchRules::Kind::Outside:
        End(rules_.OutsideRoot(ev.Path));
        break;
      case watchRules::Kind::Overflow:
        rules_.Debug("Watch: Event overflow, send \".\"");
        sink_.event(rules_.Overflow());
        break;
      case watchRules::Kind::Ignore:
        rules_.Debug("Watch: Ignoring", step.ev.Name);
        break;
      case watchRules::Kind::Deliver:
        rules_.Debug("Watch: Sending", step.ev.Name, String(step.ev.Type));
        sink_.event(std::move(step.ev));
        break;
    }
    return true;
  }

  void End(Error err) {
    ended_ = true;
    rules_.Debug("Watch: Stopped due to", err.Text());
    sink_.error(std::move(err));
  }

  const watchRules rules_;
  const WatchSink sink_;
  bool ended_ = false;  // an error was delivered; used by the watcher's task
  std::unique_ptr<fsevents::Stream> inner_;
};

}  // namespace

RawWatcher& PlatformWatcher() {
  static platformWatcher w;
  return w;
}

const Error& ErrWatchEventOutsideRoot() {
  static const Error e("event outside of the filesystem root");
  return e;
}

std::string WatchSupportAddress() {
  std::lock_guard lk(support_mu);
  return SupportAddress();
}

void SetWatchSupportAddress(std::string address) {
  std::lock_guard lk(support_mu);
  SupportAddress() = std::move(address);
}

std::optional<std::string> RelativeToRoot(std::string_view path, std::string_view resolvedRoot) {
  if (resolvedRoot == "/") {
    if (!path.starts_with("/")) return std::nullopt;
    return std::string(path.substr(1));
  }
  if (!path.starts_with(resolvedRoot)) return std::nullopt;
  std::string_view rest = path.substr(resolvedRoot.size());
  if (rest.empty()) return std::string();
  if (rest[0] != '/') return std::nullopt;
  return std::string(rest.substr(1));
}

Result<WatchQueues> WatchTree(RawWatcher& watcher, const WatchTarget& target, std::string_view name,
                              std::shared_ptr<const Matcher> matcher, base::ContextPtr ctx) {
  if (!matcher) matcher = std::make_shared<noMatcher>();
  auto setup = Prepare(target, name, matcher);
  if (!setup) return Fail(setup.error());

  auto raw = std::make_shared<fsevents::EventQueue>(kWatchRawQueue);
  if (auto s = watcher.Start(setup->recursivePath, raw, std::move(setup->skip), kWatchEventSet); !s) {
    watcher.Stop(raw);
    return Fail(s.error());
  }

  auto task = std::make_shared<watchTask>();
  task->rules = watchRules{target, std::string(name), setup->resolvedRoot, std::move(matcher)};
  task->ctx = std::move(ctx);
  task->watcher = &watcher;
  task->raw = raw;
  task->events = std::make_shared<base::Queue<Event>>(0);
  task->errors = std::make_shared<base::Queue<Error>>(0);
  task->done = std::make_shared<base::StopSignal>();
  WatchQueues out{task->events, task->errors, task->done};
  WatchTasks().Go([task] { task->Run(); });
  return out;
}

Result<WatchStream> WatchTreeTo(RawWatcher& watcher, const WatchTarget& target, std::string_view name,
                                std::shared_ptr<const Matcher> matcher, WatchSink sink) {
  if (!matcher) matcher = std::make_shared<noMatcher>();
  auto setup = Prepare(target, name, matcher);
  if (!setup) return Fail(setup.error());
  auto w = std::make_unique<directWatch>(
      watchRules{target, std::string(name), setup->resolvedRoot, std::move(matcher)}, std::move(sink));
  if (auto s = w->Open(watcher, *setup); !s) return Fail(s.error());
  return WatchStream(std::move(w));
}

Result<WatchQueues> BasicFilesystem::Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                                           base::ContextPtr ctx, bool) {
  // The same event set is asked for whether permissions are ignored or not.
  return WatchTree(PlatformWatcher(), WatchTarget{Type(), URI(), root_}, name, std::move(matcher), std::move(ctx));
}

}  // namespace quillora::fs
