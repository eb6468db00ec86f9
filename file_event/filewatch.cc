/*
 * Shares system folder watches among subscribers and restarts the ones that fail. AddWatch puts a
 * subscriber on an item of a path tree; a child of the root owns a watch task, and a deeper item
 * is fed from above. runWatch starts the system watch, whose events go down the tree through
 * processOutCh into the backlogs, while its errors reach the task's mailbox and lead to a restart.
 * An item that hits the system's watch limit moves to stealItems, its children get their own
 * watches, and it returns once a retry succeeds. mu guards the tree and the maps; cancelling and
 * stopping happen outside it.
 */
#include "file_event/filewatch.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <variant>

#include "file_event/backlog.h"
#include "file_event/log.h"
#include "lib/base/path.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/watch.h"
#include "platform/fsevents/fsevents.h"
#include "talvorine/lib/fs/basicfs.h"

namespace quillora::file_event {

namespace tfs = talvorine::fs;

namespace {

// Used when a subscriber gives no done signal, so the senders need no null check. It is never
// freed, so it outlasts any task that still reads it.
const base::StopSignal& NeverDone() {
  static auto* s = new base::StopSignal;
  return *s;
}

class zeroMatcherImpl final : public fs::Matcher {
 public:
  bool ShouldIgnore(std::string_view) const override { return false; }
  bool SkipIgnoredDirs() const override { return true; }
};

class defaultMatcherImpl final : public fs::Matcher {
 public:
  bool ShouldIgnore(std::string_view name) const override {
    if (name.ends_with(".syn") || name.ends_with(".ops")) return true;
    std::string_view last = name;
    if (auto i = last.rfind('/'); i != std::string_view::npos) last = last.substr(i + 1);
    // Only the last component is searched here: "a/.mutagen-x" matches, while "a/.mutagen-x/f"
    // doesn't match by this test.
    if (last.find(".zidov_data") != std::string_view::npos || last.find(".mutagen") != std::string_view::npos) {
      return true;
    }
    // The slash in the pattern means that the folder's own name, "a/.quillora_data", isn't
    // ignored, but whatever lies below it is.
    return name.find(".quillora_data/") != std::string_view::npos ||
           name.find(".quillora_recycle/") != std::string_view::npos;
  }
  bool SkipIgnoredDirs() const override { return true; }
};

// The engine's matcher seen as the application layer's.
class engineMatcher final : public fs::Matcher {
 public:
  explicit engineMatcher(tfs::MatcherPtr m) : m_(std::move(m)) {}
  bool ShouldIgnore(std::string_view name) const override { return m_ && m_->ShouldIgnore(name); }
  bool SkipIgnoredDirs() const override { return true; }

 private:
  tfs::MatcherPtr m_;
};

// Delivers into a queue of the engine's events.
class zidovSender final : public FileWatchSend {
 public:
  explicit zidovSender(std::shared_ptr<base::Queue<tfs::Event>> ch) : evtCh(std::move(ch)) {}
  bool SendEvt(const base::Context& ctx, const base::StopSignal& done, const std::string& name,
               fs::EventType type) override {
    if (done.Closed()) return false;
    // The cast needs both event type enums to give the same change the same value.
    return evtCh->Send(tfs::Event{name, static_cast<tfs::EventType>(type)}, ctx).has_value();
  }
  bool TrySendEvt(const std::string& name, fs::EventType type) override {
    return evtCh->TrySend(tfs::Event{name, static_cast<tfs::EventType>(type)});
  }
  std::shared_ptr<base::Queue<tfs::Event>> evtCh;
};

// Starts a system watch that delivers to sink on a task of the watch: the
// basic file system's tree watch, or a starter of queues with tasks that
// read them.
using sinkStarter = std::function<base::Result<fs::WatchStream>(const base::ContextPtr& ctx, const std::string& path,
                                                                MatcherPtr m, fs::WatchSink sink)>;

// The basic file system rooted at path, watching "." with no task between
// the system's watcher and the sink.
base::Result<fs::WatchStream> basicStart(const base::ContextPtr&, const std::string& path, MatcherPtr m,
                                         fs::WatchSink sink) {
  // The context goes unused: this watch ends only when the returned stream is dropped.
  std::string root = fs::NormalizeBasicRoot(path);
  return fs::WatchTreeTo(fs::PlatformWatcher(), fs::WatchTarget{fs::FilesystemTypeBasic, root, root}, ".",
                         std::move(m), std::move(sink));
}

// A watch started as queues: a task per queue hands what arrives to the
// sink. Ending it ends the watch's context and waits for both tasks and
// for the watch itself.
class queuePump final : public platform::fsevents::Stream {
 public:
  queuePump(base::ContextPtr ctx, base::CancelFunc cancel, fs::WatchQueues q, fs::WatchSink sink)
      : cancel_(std::move(cancel)), q_(std::move(q)) {
    events_ = std::thread([ctx, q = q_, sink] {
      for (;;) {
        auto e = q.events->Receive(*ctx);
        if (!e) return;
        sink.event(std::move(*e));
      }
    });
    errors_ = std::thread([ctx, q = q_, sink] {
      for (;;) {
        auto e = q.errors->Receive(*ctx);
        if (!e) return;
        sink.error(std::move(*e));
      }
    });
  }
  ~queuePump() override {
    // Cancelled before the joins, or they would wait on tasks still blocked in Receive. done is
    // null when the starter has nothing more to wait for.
    cancel_();
    events_.join();
    errors_.join();
    if (q_.done) q_.done->Wait();
  }

 private:
  base::CancelFunc cancel_;
  fs::WatchQueues q_;
  std::thread events_, errors_;
};

sinkStarter pumped(WatchStarter start) {
  return [start = std::move(start)](const base::ContextPtr& ctx, const std::string& path, MatcherPtr m,
                                    fs::WatchSink sink) -> base::Result<fs::WatchStream> {
    auto [qctx, cancel] = base::WithCancel(ctx);
    auto q = start(qctx, path, std::move(m));
    if (!q) {
      cancel();
      return base::Fail(q.error());
    }
    return fs::WatchStream(std::make_unique<queuePump>(qctx, cancel, *q, std::move(sink)));
  };
}

// A plain prefix test, which works because normalized paths end in "/": "/ab/" isn't under "/a/".
// A path is under itself, and every path is under the root's empty one.
bool under(const std::string& p, const std::string& q) { return p.starts_with(q); }

constexpr base::Duration kFirstDelay = std::chrono::seconds(60);
constexpr base::Duration kDoublingBelow = std::chrono::hours(8);

// From 60 s the delay doubles while it is below 8 h (28,800 s): 120, 240, up to 15,360 and then
// 30,720 s, where it stays. The longest delay is thus 8 h 32 min, not 8 h.
base::Duration nextDelay(base::Duration d) { return d < kDoublingBelow ? d * 2 : d; }

}  // namespace

// Points at the context's signal while sharing ownership of the context, so the signal stays valid
// as long as the handle does.
FileWatchDone DoneOf(const base::ContextPtr& ctx) { return FileWatchDone(ctx, &ctx->Done()); }

bool eventSender::SendEvt(const base::Context& ctx, const base::StopSignal& done, const std::string& name,
                          fs::EventType type) {
  // Checked first, so a subscriber that is done gets nothing more even if its queue has room.
  // Otherwise the send waits for room until ctx ends.
  if (done.Closed()) return false;
  return evtCh->Send(fs::Event{name, type}, ctx).has_value();
}

bool eventSender::TrySendEvt(const std::string& name, fs::EventType type) {
  return evtCh->TrySend(fs::Event{name, type});
}

MatcherPtr zeroMatcher() {
  static auto m = std::make_shared<zeroMatcherImpl>();
  return m;
}

MatcherPtr defaultMatcher() {
  static auto m = std::make_shared<defaultMatcherImpl>();
  return m;
}

std::string NormalizeWatchPath(std::string_view path) {
  // The empty path stays empty and so equals the root's absPath; any other result starts and ends
  // with "/", as under needs: "a/b/../c" gives "/a/c/".
  if (path.empty()) return "";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  // Cleaned first: "/a/b/../c" must meet "/a/c" in the tree.
  p = base::CleanPath(p);
  if (p.back() != '/') p.push_back('/');
  return p;
}

bool reachedMaxUserWatches(const base::Error& err) {
  // Matches the start of the text, so an error wrapped with words in front isn't recognised and is
  // retried without the steal state.
  return err.Text().starts_with(platform::fsevents::kWatchLimitText);
}

struct FileWatchManager::output {
  int64_t outputId = 0;
  MatcherPtr ignore;
  FileWatchDone doneCtx;
  std::shared_ptr<FileWatchSend> sendEvt;
  std::shared_ptr<base::Queue<base::Error>> errCh;
  std::shared_ptr<Backlog<fs::Event>> backlog;
};

// One watched path, held either by a parent in the tree or by stealItems. It keeps at least one
// output while it is in events. The root is an item too, with an empty path and no entry in
// events.
struct FileWatchManager::item {
  int64_t itemIndex = 0;
  std::string absPath;
  base::CancelFunc cancelFn;  // only while the item owns a watch task
  std::vector<std::shared_ptr<item>> childs;
  std::map<int64_t, std::shared_ptr<output>> outputs;
};

struct FileWatchManager::addState {
  int eventAddState = 0;  // 0 joined, 1 new top-level, 3 new stolen
  base::ContextPtr ctx;
  std::shared_ptr<item> curr;
  std::shared_ptr<output> out;
  std::vector<base::CancelFunc> cancelFns;
};

namespace {

using watchItemPtr = std::shared_ptr<FileWatchManager::item>;

// Descends to the deepest item that holds path. A match gives the item itself or, with exact
// false, its parent: with "/a/" and "/a/b/" in the tree, "/a/b/" gives "/a/b/" or "/a/". Siblings
// don't nest, so the first match decides. mu must be held.
watchItemPtr findWatchParent(const watchItemPtr& node, const std::string& path, bool exact) {
  for (const auto& c : node->childs) {
    if (c->absPath == path) return exact ? c : node;
    if (under(path, c->absPath)) return findWatchParent(c, path, exact);
  }
  return node;
}

// Moves node's children under it's path into it; appends it to node.
void mergeChilds(const watchItemPtr& node, const watchItemPtr& it, std::vector<base::CancelFunc>& cancelFns) {
  std::vector<watchItemPtr> keep;
  for (auto& c : node->childs) {
    // A child moved into it is fed by its watch from now on and gives up its own. The cancels are
    // only collected, as the caller holds mu; they run after it is released.
    if (c != it && under(c->absPath, it->absPath)) {
      if (c->cancelFn) {
        cancelFns.push_back(std::move(c->cancelFn));
        c->cancelFn = nullptr;
      }
      it->childs.push_back(c);
    } else if (c != it) {
      keep.push_back(c);
    }
  }
  keep.push_back(it);
  node->childs = std::move(keep);
}

// Takes it out of node's children; the last child takes its place.
bool takeOutWatch(const watchItemPtr& node, const watchItemPtr& it) {
  auto& cs = node->childs;
  auto i = std::find(cs.begin(), cs.end(), it);
  if (i == cs.end()) return false;
  *i = cs.back();
  cs.pop_back();
  return true;
}

}  // namespace

FileWatchManager::FileWatchManager(FileWatchOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::RealClock()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  rootEvent = std::make_shared<item>();
}

FileWatchManager::~FileWatchManager() {
  cancel_();
  std::vector<std::shared_ptr<output>> outs;
  {
    std::lock_guard lk(mu);
    auto collect = [&](const watchItemPtr& it) {
      for (auto& [_, o] : it->outputs) outs.push_back(o);
    };
    // The root is collected apart because it isn't in events, yet an empty path puts outputs on
    // it.
    collect(rootEvent);
    for (auto& [_, it] : events) collect(it);
  }
  for (auto& o : outs) o->backlog->Stop();
  tasks_.Wait();
}

void FileWatchManager::startOutput(const std::shared_ptr<item>& it, const std::shared_ptr<output>& out) {
  // The ids are captured, not the item, so a call that comes after removal merely fails with a
  // "not found" error.
  FileWatchInfo info{it->itemIndex, out->outputId};
  out->backlog->Start(tasks_, out->doneCtx, [this, info] { (void)RemoveWatch(info); });
}

FileWatchManager::addState FileWatchManager::addOrGetWatch(FileWatchDone done, const std::string& path,
                                                           MatcherPtr matcher, std::shared_ptr<FileWatchSend> send,
                                                           std::shared_ptr<base::Queue<base::Error>> errCh) {
  addState st;
  auto out = std::make_shared<output>();
  out->ignore = std::move(matcher);
  out->doneCtx = std::move(done);
  out->sendEvt = std::move(send);
  out->errCh = std::move(errCh);
  {
    auto sender = out->sendEvt;
    // d is a raw pointer into what keep owns, so the sending lambda must hold keep although it
    // never reads it.
    const base::StopSignal* d = out->doneCtx ? out->doneCtx.get() : &NeverDone();
    FileWatchDone keep = out->doneCtx;
    out->backlog = std::make_shared<Backlog<fs::Event>>(
        opts_.backlog == 0 ? kDefaultBacklogLimit : opts_.backlog, fs::Event{".", fs::EventType::Mixed},
        [sender, d, keep](const base::ContextPtr& ctx, std::vector<fs::Event> evs) {
          for (auto& e : evs) {
            if (!sender->SendEvt(*ctx, *d, e.Name, e.Type)) return false;
          }
          return true;
        },
        [sender](const fs::Event& e) { return sender->TrySendEvt(e.Name, e.Type); });
  }
  st.out = out;

  auto newItem = [&] {
    auto it = std::make_shared<item>();
    it->itemIndex = itemCurrId++;
    it->absPath = path;
    events[it->itemIndex] = it;
    return it;
  };
  auto addOut = [&](const watchItemPtr& it) {
    out->outputId = outputCurrId++;
    it->outputs[out->outputId] = out;
  };

  std::lock_guard lk(mu);
  if (auto s = stealItems.find(path); s != stealItems.end()) {
    addOut(s->second);
    st.curr = s->second;
    return st;
  }
  for (const auto& [p, _] : stealItems) {
    // A path above a stolen one would need that one's watches and more, so it starts out stolen as
    // well: with "/a/b/" stolen, "/a/" goes to stealItems and enters the tree after its first
    // successful start.
    if (!path.empty() && under(p, path)) {
      auto it = newItem();
      addOut(it);
      stealItems[path] = it;
      std::tie(st.ctx, it->cancelFn) = base::WithCancel(ctx_);
      st.curr = it;
      st.eventAddState = 3;
      return st;
    }
  }
  auto node = findWatchParent(rootEvent, path, true);
  if (node->absPath == path) {
    addOut(node);
    st.curr = node;
    return st;
  }
  auto it = newItem();
  addOut(it);
  mergeChilds(node, it, st.cancelFns);
  st.curr = it;
  // Only a child of the root needs a watch; below another item it rides on the watch above.
  if (node == rootEvent) {
    std::tie(st.ctx, it->cancelFn) = base::WithCancel(ctx_);
    st.eventAddState = 1;
  }
  return st;
}

FileWatchInfo FileWatchManager::AddWatch(FileWatchDone done, std::string_view path, MatcherPtr matcher,
                                         std::shared_ptr<FileWatchSend> send,
                                         std::shared_ptr<base::Queue<base::Error>> errCh) {
  auto st = addOrGetWatch(std::move(done), NormalizeWatchPath(path), std::move(matcher), std::move(send),
                          std::move(errCh));
  startOutput(st.curr, st.out);
  if (st.eventAddState == 1 || st.eventAddState == 3) {
    // The cancels go to the new task, which runs them before it asks for its own watch. The path
    // goes along as the caller wrote it, not normalized.
    startWatchTask(st.curr, st.ctx, std::string(path), st.eventAddState == 3, std::move(st.cancelFns));
  } else {
    for (auto& f : st.cancelFns) f();
  }
  return FileWatchInfo{st.curr->itemIndex, st.out->outputId};
}

base::Status FileWatchManager::RemoveWatch(const FileWatchInfo& info) {
  std::shared_ptr<output> gone;
  base::CancelFunc cancel;
  std::vector<std::pair<watchItemPtr, base::ContextPtr>> runChilds;
  {
    std::lock_guard lk(mu);
    auto e = events.find(info.item);
    if (e == events.end()) return base::Fail(base::Error("item not found"));
    auto it = e->second;
    auto o = it->outputs.find(info.outputId);
    if (o == it->outputs.end()) return base::Fail(base::Error("output not found"));
    gone = o->second;
    it->outputs.erase(o);
    if (it->outputs.empty()) {
      if (auto s = stealItems.find(it->absPath); s != stealItems.end() && s->second == it) {
        stealItems.erase(s);
      } else {
        auto parent = findWatchParent(rootEvent, it->absPath, false);
        takeOutWatch(parent, it);
        // The children move up one level. Under the root they have lost the watch that fed them
        // and need their own: removing "/a/" makes "/a/b/" top-level with a fresh context.
        for (auto& c : it->childs) {
          parent->childs.push_back(c);
          if (parent == rootEvent) {
            base::ContextPtr cctx;
            std::tie(cctx, c->cancelFn) = base::WithCancel(ctx_);
            runChilds.emplace_back(c, cctx);
          }
        }
        it->childs.clear();
      }
      events.erase(e);
      cancel = std::move(it->cancelFn);
      it->cancelFn = nullptr;
    }
  }
  // Done outside the lock, since the callback given to the backlog takes mu through RemoveWatch.
  gone->backlog->Stop();
  if (cancel) cancel();
  for (auto& [c, cctx] : runChilds) startWatchTask(c, cctx, base::CleanPath(c->absPath), false, {});
  return base::Ok();
}

bool FileWatchManager::IsWatchingError(std::string_view path) {
  std::string p = NormalizeWatchPath(path);
  std::lock_guard lk(mu);
  for (const auto& [s, _] : stealItems) {
    // True for a path at or above a stolen one: with "/a/b/" stolen, "/a" gives true and "/a/b/c"
    // false.
    if (under(s, p)) return true;
  }
  return false;
}

std::vector<std::string> FileWatchManager::TopLevelPaths() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (auto& c : rootEvent->childs) out.push_back(c->absPath);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> FileWatchManager::StolenPaths() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (auto& [p, _] : stealItems) out.push_back(p);
  return out;
}

size_t FileWatchManager::WatchTasks() {
  std::lock_guard lk(mu);
  return watchTasks_;
}

void FileWatchManager::startWatchTask(std::shared_ptr<item> it, base::ContextPtr ctx, std::string path, bool steal,
                                      std::vector<base::CancelFunc> cancelFns) {
  {
    std::lock_guard lk(mu);
    ++watchTasks_;
  }
  tasks_.Go([this, it = std::move(it), ctx = std::move(ctx), path = std::move(path), steal,
             fns = std::move(cancelFns)]() mutable {
    runWatch(std::move(it), std::move(ctx), std::move(path), steal, std::move(fns));
    std::lock_guard lk(mu);
    --watchTasks_;
  });
}

void FileWatchManager::processOutCh(const std::shared_ptr<item>& it, const std::string& name, fs::EventType type) {
  std::vector<std::shared_ptr<output>> outs;
  std::vector<watchItemPtr> childs;
  {
    std::lock_guard lk(mu);
    // Copied so that mu is free for the pushes and for the recursion, which takes it again.
    for (auto& [_, o] : it->outputs) outs.push_back(o);
    childs = it->childs;
  }
  for (auto& o : outs) {
    // Only this output misses the name; the children are still offered it and apply their own
    // matchers.
    if (o->ignore && o->ignore->ShouldIgnore(name)) continue;
    o->backlog->Push(fs::Event{name, type});
  }
  for (auto& c : childs) {
    std::string rel = c->absPath.substr(it->absPath.size());
    // With item "/a/" and child "/a/b/c/", rel is "b/c/". The names "b" and "b/c" cover the whole
    // child and become "."; "b/c/x" becomes "x"; "b/cd" passes neither test and isn't handed on.
    if (name == "." || rel.starts_with(name + "/")) {
      processOutCh(c, ".", type);
    } else if (name.starts_with(rel)) {
      processOutCh(c, name.substr(rel.size()), type);
    }
  }
}

void FileWatchManager::processErrCh(const std::shared_ptr<item>& it, const base::Error& err, bool withChilds,
                                    std::vector<FileWatchInfo>& removals) {
  std::vector<std::shared_ptr<output>> outs;
  std::vector<watchItemPtr> childs;
  {
    std::lock_guard lk(mu);
    for (auto& [_, o] : it->outputs) outs.push_back(o);
    if (withChilds) childs = it->childs;
  }
  for (auto& o : outs) {
    // An output whose queue takes the error is listed for removal by the caller. One with no
    // queue, or a full one, stays subscribed and goes on after a restart.
    if (o->errCh && o->errCh->TrySend(err)) removals.push_back(FileWatchInfo{it->itemIndex, o->outputId});
  }
  for (auto& c : childs) processErrCh(c, err, true, removals);
}

void FileWatchManager::stealWatch(const std::shared_ptr<item>& it) {
  std::vector<std::pair<watchItemPtr, base::ContextPtr>> runChilds;
  {
    std::lock_guard lk(mu);
    if (!takeOutWatch(rootEvent, it)) return;  // taken over meanwhile
    stealItems[it->absPath] = it;
    // The item's own task keeps retrying, while its children get separate watches so that they
    // needn't wait for it.
    for (auto& c : it->childs) {
      rootEvent->childs.push_back(c);
      base::ContextPtr cctx;
      std::tie(cctx, c->cancelFn) = base::WithCancel(ctx_);
      runChilds.emplace_back(c, cctx);
    }
    it->childs.clear();
  }
  for (auto& [c, cctx] : runChilds) startWatchTask(c, cctx, base::CleanPath(c->absPath), false, {});
}

void FileWatchManager::unstealWatch(const std::shared_ptr<item>& it) {
  std::vector<base::CancelFunc> cancelFns;
  {
    std::lock_guard lk(mu);
    auto s = stealItems.find(it->absPath);
    // The item may have been removed between the successful start and this lock.
    if (s == stealItems.end() || s->second != it) return;
    stealItems.erase(s);
    auto node = findWatchParent(rootEvent, it->absPath, false);
    mergeChilds(node, it, cancelFns);
    // Under a watched path now: it rides on that watch.
    if (node != rootEvent && it->cancelFn) {
      cancelFns.push_back(std::move(it->cancelFn));
      it->cancelFn = nullptr;
    }
  }
  for (auto& f : cancelFns) f();
}

namespace {

struct tick {};
using watchMsg = std::variant<base::Error, tick>;

// One running system watch. Its events are routed on the watch's own task
// (a run exists only outside the steal state, and Stop waits for that task
// before an error of the run is routed, so events and errors keep their
// order); its error comes into the watch task's mailbox.
struct runningWatch {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  fs::WatchStream stream;

  void Stop() {
    // Cancelled first: an error sink blocked on a full mailbox waits on this context, and dropping
    // the stream waits for the watch's tasks.
    cancel();
    stream.reset();
  }
};

}  // namespace

void FileWatchManager::runWatch(std::shared_ptr<item> it, base::ContextPtr ctx, std::string path, bool steal,
                                std::vector<base::CancelFunc> cancelFns) {
  for (auto& f : cancelFns) f();
  auto mailbox = std::make_shared<base::Queue<watchMsg>>(1024);
  base::Duration delay = kFirstDelay;
  std::optional<base::TimePoint> lastStart;
  std::unique_ptr<runningWatch> run;

  std::atomic<uint64_t> armedGen{0}, firedGen{0};
  std::unique_ptr<base::Timer> timer;
  auto arm = [&](base::Duration d) {
    // Each arming gets a number, so a replaced timer can't pass for the current one: after two
    // armings the first stores 1 while armedGen is 2, and the loop ignores it.
    uint64_t g = armedGen.fetch_add(1) + 1;
    timer = clock_.AfterFunc(d, [g, &firedGen, mailbox] {
      firedGen.store(g);
      mailbox->TrySend(tick{});
    });
  };
  auto stopRun = [&] {
    if (run) run->Stop();
    run.reset();
  };
  auto removeAll = [&](const std::vector<FileWatchInfo>& rs) {
    for (const auto& r : rs) (void)RemoveWatch(r);
  };
  const sinkStarter start = opts_.start ? pumped(opts_.start) : sinkStarter(basicStart);

  auto tryStart = [&] {
    auto rctx = base::WithCancel(ctx);
    auto rc = rctx.first;
    fs::WatchSink sink{
        [this, it](fs::Event e) {
          std::string name = std::move(e.Name);
          // An empty name is the watched folder itself. Its removal is dropped; other changes to
          // it become ".".
          if (name.empty()) {
            if (e.Type == fs::EventType::Remove) return;
            name = ".";
          }
          processOutCh(it, name, e.Type);
        },
        // The send fails only once the run is being ended, when its error
        // no longer matters.
        [rc, mailbox](base::Error e) { (void)mailbox->Send(watchMsg(std::move(e)), *rc); }};
    // A run is timed from when it was asked for: events may arrive (and
    // the clock move) before the starter returns.
    base::TimePoint asked = clock_.Now();
    auto r = start(rc, path, defaultMatcher(), std::move(sink));
    if (!r) {
      rctx.second();
      bool stolen = false;
      if (!steal && reachedMaxUserWatches(r.error())) {
        stealWatch(it);
        std::lock_guard lk(mu);
        // stealWatch gives up when the item is no longer top-level, so the outcome is read back
        // from the map.
        auto s = stealItems.find(it->absPath);
        stolen = s != stealItems.end() && s->second == it;
      }
      auto& l = FeventLog();
      if (l.DebugOn()) l.Debugln("watch path=", path, "failed, err=", r.error().Text(), "steal=", stolen);
      // Waits for the present delay and then doubles it: 60 s after the first failure, 120 s after
      // the second. Subscribers aren't told of a failed start.
      arm(delay);
      delay = nextDelay(delay);
      if (stolen) steal = true;
      return;
    }
    // Puts the item back into the tree. If it lands under a watched path, this cancels ctx, so the
    // loop below ends and stops the new run.
    if (steal) {
      unstealWatch(it);
      steal = false;
    }
    lastStart = asked;
    run = std::make_unique<runningWatch>();
    run->ctx = rc;
    run->cancel = rctx.second;
    run->stream = std::move(*r);
  };

  tryStart();
  for (;;) {
    auto m = mailbox->Receive(*ctx);
    if (!m) break;
    if (auto* err = std::get_if<base::Error>(&*m)) {
      if (!run) continue;
      stopRun();
      base::TimePoint now = clock_.Now();
      // After a run longer than the delay, the watch restarts at once and the delay goes back to
      // 60 s.
      if (lastStart && now - *lastStart > delay) {
        delay = kFirstDelay;
        tryStart();
      } else {
        // Otherwise only the rest is waited for, so that starts stay a full delay apart: with a
        // delay of 60 s and a run of 20 s, the next start comes after 40 s and the delay becomes
        // 120 s.
        base::Duration ran = lastStart ? now - *lastStart : base::Duration::zero();
        arm(delay - ran);
        delay = nextDelay(delay);
      }
      std::vector<FileWatchInfo> removals;
      // Children are told only while they depend on this watch; those of a stolen item have their
      // own.
      processErrCh(it, *err, !steal, removals);
      // Removing the last output cancels ctx, which ends the loop at the next Receive.
      removeAll(removals);
    }
    uint64_t g = armedGen.load();
    // Acts only on the newest timer, and clears firedGen so that one firing is used once.
    if (g != 0 && firedGen.load() == g) {
      firedGen.store(0);
      timer.reset();
      if (!run) tryStart();
    }
  }
  if (timer) timer->Stop();
  stopRun();
}

FileWatchManager& DefaultFileWatchManager() {
  static auto* m = [] {
    (void)FeventLog();
    return new FileWatchManager();
  }();
  return *m;
}

void InstallWatchHook(FileWatchManager& m) {
  tfs::SetWatchHook([&m](const base::ContextPtr& ctx, const std::string& watchPath,
                       tfs::MatcherPtr matcher) -> base::Result<tfs::WatchQueues> {
    // Trailing dots are cut, so "/sync/." is watched as "/sync/".
    std::string p = watchPath;
    while (!p.empty() && p.back() == '.') p.pop_back();
    auto events = std::make_shared<base::Queue<tfs::Event>>(512);
    // One slot is enough: the output is removed once this queue has taken an error.
    auto errs = std::make_shared<base::Queue<base::Error>>(1);
    // The handle is dropped, since the subscription ends through ctx or an error. m is held by
    // reference and must outlive the hook.
    m.AddWatch(DoneOf(ctx), p, std::make_shared<engineMatcher>(std::move(matcher)),
                                       std::make_shared<zidovSender>(events), errs);
    return tfs::WatchQueues{events, errs};
  });
}

}  // namespace quillora::file_event
