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

// Offers v on an unbuffered queue until it is taken or ctx is cancelled.
// The queue has no way to wake a blocked sender, so the send is retried in
// short slices.
constexpr auto kSlice = std::chrono::milliseconds(50);

template <typename T>
bool SendOrCancel(base::Queue<T>& q, const T& v, const base::Context& ctx) {
  while (!ctx.Done().Closed()) {
    if (q.SendFor(v, kSlice)) return true;
  }
  return false;
}

struct watchTask {
  WatchTarget target;
  std::string name;
  std::string resolvedRoot;
  std::shared_ptr<const Matcher> matcher;
  base::ContextPtr ctx;
  RawWatcher* watcher;
  std::shared_ptr<fsevents::EventQueue> raw;
  std::shared_ptr<base::Queue<Event>> events;
  std::shared_ptr<base::Queue<Error>> errors;
  std::shared_ptr<base::StopSignal> done;

  template <typename... Args>
  void Debug(std::string_view msg, const Args&... values) {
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

  void Run() {
    Loop();
    watcher->Stop(raw);
    done->Close();
  }

  void Loop() {
    for (;;) {
      if (raw->Size() >= kWatchRawQueue) {
        std::optional<std::string> limit;
        while (auto d = raw->TryReceive()) {
          if (d->Flags & fsevents::WatchLimitReached) limit = d->Path;
        }
        if (limit) return LimitReached(*limit);
        if (!Overflow()) return;
      }
      if (ctx->Done().Closed()) {
        Debug("Watch: Stopped");
        return;
      }
      // Contexts cannot wake a queue's receiver: wait in short slices.
      auto ev = raw->ReceiveFor(kSlice);
      if (!ev) continue;
      if (ctx->Done().Closed()) {
        Debug("Watch: Stopped");
        return;
      }
      if (ev->Flags & fsevents::WatchLimitReached) return LimitReached(ev->Path);
      if (ev->Flags & fsevents::MustScanSubDirs) {
        // The watcher itself lost events: same as a full queue.
        std::optional<std::string> limit;
        while (auto d = raw->TryReceive()) {
          if (d->Flags & fsevents::WatchLimitReached) limit = d->Path;
        }
        if (limit) return LimitReached(*limit);
        if (!Overflow()) return;
        continue;
      }
      auto rel = RelativeToRoot(ev->Path, resolvedRoot);
      if (!rel) {
        Error err = OutsideRoot(ev->Path);
        if (SendOrCancel(*errors, err, *ctx)) Debug("Watch: Sending error", err.Text());
        Debug("Watch: Stopped due to", err.Text());
        return;
      }
      if (matcher->ShouldIgnore(*rel)) {
        Debug("Watch: Ignoring", *rel);
        continue;
      }
      EventType type = (ev->Flags & kWatchRemoveMask) != 0 ? EventType::Remove : EventType::NonRemove;
      if (!SendOrCancel(*events, Event{*rel, type}, *ctx)) {
        Debug("Watch: Stopped");
        return;
      }
      Debug("Watch: Sending", *rel, String(type));
    }
  }

  // A directory made later could not be watched for lack of watches: the
  // tree is no longer watched whole, which the reader learns as an error of
  // the watch (so that it can watch smaller trees instead); the watch ends.
  void LimitReached(const std::string& dir) {
    Error err = fsevents::WatchLimitError(dir, ENOSPC);
    if (SendOrCancel(*errors, err, *ctx)) Debug("Watch: Sending error", err.Text());
    Debug("Watch: Stopped due to", err.Text());
  }

  // Tells the reader that anything below the watched name may have changed.
  bool Overflow() {
    if (!SendOrCancel(*events, Event{name, EventType::NonRemove}, *ctx)) {
      Debug("Watch: Stopped");
      return false;
    }
    Debug("Watch: Event overflow, send \".\"");
    return true;
  }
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
  char buf[PATH_MAX];
  if (::realpath(target.root.c_str(), buf) == nullptr) {
    return Fail(base::ErrnoError("lstat " + target.root, errno));
  }
  std::string resolved = buf;
  auto watchPath = Rooted(name, resolved);
  if (!watchPath) return Fail(watchPath.error());

  auto raw = std::make_shared<fsevents::EventQueue>(kWatchRawQueue);
  fsevents::SkipFunc skip;
  if (matcher->SkipIgnoredDirs()) {
    skip = [matcher, resolved](const std::string& abs) {
      auto rel = RelativeToRoot(abs, resolved);
      return !rel || matcher->ShouldIgnore(*rel);
    };
  }
  std::string recursive = *watchPath == "/" ? "/..." : *watchPath + "/...";
  if (auto s = watcher.Start(recursive, raw, std::move(skip), kWatchEventSet); !s) {
    watcher.Stop(raw);
    return Fail(s.error());
  }

  auto task = std::make_shared<watchTask>();
  task->target = target;
  task->name = std::string(name);
  task->resolvedRoot = resolved;
  task->matcher = std::move(matcher);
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

Result<WatchQueues> BasicFilesystem::Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                                           base::ContextPtr ctx, bool) {
  // The same event set is asked for whether permissions are ignored or not.
  return WatchTree(PlatformWatcher(), WatchTarget{Type(), URI(), root_}, name, std::move(matcher), std::move(ctx));
}

}  // namespace quillora::fs
