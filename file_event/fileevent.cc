/*
 * Routes changed paths to subscribers. Each of two groups keeps a tree of watched folders in which
 * an item's children lie below its path, and each item holds the outputs subscribed to it. A
 * change enters at a top-level item, either from a signal matched through the prefix index or from
 * that item's own file system watch (second group only), and processOutCh carries it down the
 * tree, making the path relative to each item on the way. Outputs take it through their backlogs,
 * so routing never waits for a subscriber. The group's mutex guards the tree and is released
 * before anything is pushed, stopped or cancelled.
 */
#include "file_event/fileevent.h"

#include <algorithm>

#include "cedar/cedar.h"
#include "file_event/backlog.h"
#include "file_event/eventpath.h"
#include "file_event/log.h"
#include "lib/base/path.h"
#include "lib/config/config.h"
#include "lib/events/events.h"
#include "lib/watchaggregator/watchaggregator.h"

namespace quillora::file_event {

// One subscription. The backlog sits between routing and eventCh, so a slow reader of eventCh
// holds up only its own hand-over task.
struct FileEventManager::output {
  int64_t outputId = 0;
  FileWatchDone closeCh;
  std::shared_ptr<BatchQueue> eventCh;
  std::shared_ptr<Backlog<std::string>> backlog;
};

// A watched path, shared by all outputs added for it. The tree and running watch tasks both hold
// it by shared_ptr, so it can leave the tree while a task still uses it.
struct FileEventManager::item {
  int64_t itemIndex = 0;
  std::string absPath;
  base::CancelFunc cancelFn;  // top-level items only
  std::vector<std::shared_ptr<item>> childs;
  std::map<int64_t, std::shared_ptr<output>> outputs;
};

// Rule of the tree: among siblings, no path is a prefix of another. AddEvent keeps it by
// descending into a matching item and by moving longer paths below a new one; findParent and the
// single prefix match in ProcessEvent rely on it. The numbers only grow, so stale ones never name
// a newer item.
struct FileEventManager::group {
  explicit group(bool watch) : watchLocalFile(watch), rootEvent(std::make_shared<item>()) {}
  const bool watchLocalFile;
  std::mutex mu;  // guards the fields below and the tree
  int64_t outputCurrId = 1;
  int64_t itemCurrId = 1;
  std::shared_ptr<item> rootEvent;
  std::map<int64_t, std::shared_ptr<item>> events;
  cedar::Cedar signalPaths;  // top-level paths -> item numbers
};

namespace {

using itemPtr = std::shared_ptr<FileEventManager::item>;

// Descends to the deepest item whose path is a prefix of path. When an item has exactly this path,
// exact returns that item and otherwise its parent; with no match at all the result is the
// starting node.
itemPtr findParent(const itemPtr& node, const std::string& path, bool exact) {
  for (const auto& c : node->childs) {
    if (c->absPath == path) return exact ? c : node;
    if (path.starts_with(c->absPath)) return findParent(c, path, exact);
  }
  return node;
}

// Fills the gap with the last child, so sibling order is not kept.
bool takeOut(const itemPtr& node, const itemPtr& it) {
  auto& cs = node->childs;
  auto i = std::find(cs.begin(), cs.end(), it);
  if (i == cs.end()) return false;
  *i = cs.back();
  cs.pop_back();
  return true;
}

template <typename... Args>
void debug(const Args&... args) {
  auto& l = FeventLog();
  if (l.DebugOn()) l.Debugln(args...);
}

}  // namespace

FileEventManager::FileEventManager(FileEventOptions opts)
    : opts_(std::move(opts)),
      watches_(opts_.watches ? *opts_.watches : DefaultFileWatchManager()),
      bus_(opts_.bus ? *opts_.bus : events::Default()),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      eventPathCh_(std::make_shared<base::Queue<std::string>>(kEventPathQueueSize)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  groups_[0] = std::make_unique<group>(false);
  groups_[1] = std::make_unique<group>(true);
  tasks_.Go([this, q = eventPathCh_] {
    while (auto p = q->Receive()) processSignal(*p);
  });
}

// The backlogs run on contexts of their own, which cancel_ does not reach, so each must be stopped
// before the wait or its task would keep the wait from returning.
FileEventManager::~FileEventManager() {
  cancel_();
  eventPathCh_->Close();
  std::vector<std::shared_ptr<output>> outs;
  for (auto& g : groups_) {
    std::lock_guard lk(g->mu);
    for (auto& [_, o] : g->rootEvent->outputs) outs.push_back(o);
    for (auto& [_, it] : g->events) {
      for (auto& [_, o] : it->outputs) outs.push_back(o);
    }
  }
  for (auto& o : outs) o->backlog->Stop();
  tasks_.Wait();
}

FileEventInfo FileEventManager::AddEvent(std::string_view rawPath, bool watchLocal, std::shared_ptr<BatchQueue> ch,
                                         FileWatchDone closeCh) {
  group& g = *groups_[watchLocal ? 1 : 0];
  std::string path = NormalizeWatchPath(rawPath);
  auto out = std::make_shared<output>();
  out->closeCh = std::move(closeCh);
  out->eventCh = std::move(ch);
  // On overflow the backlog shrinks to ".", which stands for the whole folder. A send that fails
  // because the context ended counts as the subscriber being gone.
  out->backlog = std::make_shared<Backlog<std::string>>(
      opts_.backlog == 0 ? kDefaultBacklogLimit : opts_.backlog, ".",
      [eventCh = out->eventCh](const base::ContextPtr& ctx, Batch batch) {
        return eventCh->Send(std::move(batch), *ctx).has_value();
      });

  int state = 0;
  itemPtr curr;
  base::ContextPtr ictx;
  std::vector<base::CancelFunc> cancelFns;
  {
    std::lock_guard lk(g.mu);
    auto node = findParent(g.rootEvent, path, true);
    if (node->absPath == path) {
      curr = node;
    } else {
      curr = std::make_shared<item>();
      curr->itemIndex = g.itemCurrId++;
      curr->absPath = path;
      g.events[curr->itemIndex] = curr;
      // Take over the node's children under the new path.
      std::vector<itemPtr> keep;
      for (auto& c : node->childs) {
        if (!c->absPath.starts_with(path)) {
          keep.push_back(c);
          continue;
        }
        // Only top-level items carry a cancel function. It is kept for later, because the old
        // watch has to run until the wider one is in place.
        if (c->cancelFn) {
          cancelFns.push_back(std::move(c->cancelFn));
          c->cancelFn = nullptr;
        }
        if (node == g.rootEvent) {
          (void)g.signalPaths.Delete(c->absPath);
          debug("delete", c->absPath);
        }
        curr->childs.push_back(c);
      }
      keep.push_back(curr);
      node->childs = std::move(keep);
      if (node == g.rootEvent) {
        std::tie(ictx, curr->cancelFn) = base::WithCancel(ctx_);
        debug("insert", path);
        (void)g.signalPaths.Insert(path, curr->itemIndex);
        state = 1;
      }
    }
    out->outputId = g.outputCurrId++;
    curr->outputs[out->outputId] = out;
  }
  // No gone callback is given: when closeCh fires only the hand-over ends, and the output stays in
  // the tree until RemoveEvent.
  out->backlog->Start(tasks_, out->closeCh, nullptr);
  if (state == 1 && g.watchLocalFile) {
    tasks_.Go([this, &g, curr, ictx, p = std::string(rawPath), fns = std::move(cancelFns)]() mutable {
      runEventAfter(g, curr, ictx, std::move(p), std::move(fns));
    });
  } else {
    // Without a local watch there is nothing to wait for, so the contexts of the items taken over
    // end at once.
    for (auto& f : cancelFns) f();
  }
  return FileEventInfo{curr->itemIndex, out->outputId, watchLocal};
}

// Ends one subscription. When it was the item's last, the item leaves the tree and its children
// move up to its parent; those that become top-level get an index entry, a context and, in the
// watching group, a watch of their own. A second call with the same info fails with an error.
base::Status FileEventManager::RemoveEvent(const FileEventInfo& info) {
  group& g = *groups_[info.watch ? 1 : 0];
  std::shared_ptr<output> gone;
  base::CancelFunc cancel;
  std::vector<std::pair<itemPtr, base::ContextPtr>> runChilds;
  {
    std::lock_guard lk(g.mu);
    auto e = g.events.find(info.item);
    if (e == g.events.end()) return base::Fail(base::Error("item not found"));
    auto it = e->second;
    auto o = it->outputs.find(info.outputId);
    if (o == it->outputs.end()) return base::Fail(base::Error("output not found"));
    gone = o->second;
    it->outputs.erase(o);
    if (it->outputs.empty()) {
      debug("removeEvent", it->absPath);
      auto parent = findParent(g.rootEvent, it->absPath, false);
      if (parent == g.rootEvent) (void)g.signalPaths.Delete(it->absPath);
      takeOut(parent, it);
      for (auto& c : it->childs) {
        parent->childs.push_back(c);
        if (parent == g.rootEvent) {
          base::ContextPtr cctx;
          std::tie(cctx, c->cancelFn) = base::WithCancel(ctx_);
          (void)g.signalPaths.Insert(c->absPath, c->itemIndex);
          debug("insert", c->absPath);
          runChilds.emplace_back(c, cctx);
        }
      }
      // The old watch task may still route a last batch through this item; with no children left,
      // it cannot reach those that moved.
      it->childs.clear();
      g.events.erase(e);
      cancel = std::move(it->cancelFn);
      it->cancelFn = nullptr;
    }
  }
  gone->backlog->Stop();
  if (cancel) cancel();
  if (g.watchLocalFile) {
    for (auto& [c, cctx] : runChilds) {
      FeventLog().Warnln("runEventAfterRemove watched", c->absPath);
      tasks_.Go([this, &g, c, cctx] { runEventAfter(g, c, cctx, base::CleanPath(c->absPath), {}); });
    }
  }
  return base::Ok();
}

// May wait while the queue is full. The default manager uses the process-wide queue, whose
// consumer leads back to processSignal.
void FileEventManager::Signal(std::string path) {
  if (viaChangeQueue_) {
    PostEventPath(std::move(path));
    return;
  }
  eventPathCh_->Send(std::move(path));
}

void FileEventManager::processSignal(const std::string& path) {
  (void)ProcessEvent(0, path);
  (void)ProcessEvent(1, path);
}

base::Status FileEventManager::ProcessEvent(int gi, std::string_view rawPath) {
  group& g = *groups_[gi == 0 ? 0 : 1];
  std::string path(rawPath);
  if (!path.starts_with("/")) path.insert(path.begin(), '/');
  itemPtr it;
  {
    std::lock_guard lk(g.mu);
    // One match is enough, since top-level paths are never prefixes of each other.
    auto ids = g.signalPaths.PrefixMatch(path, 1);
    if (!ids.empty()) {
      if (auto v = g.signalPaths.Value(ids.front())) {
        if (auto e = g.events.find(*v); e != g.events.end()) it = e->second;
      }
    }
  }
  if (!it) return base::Fail(base::ErrnoError("stat " + path, ENOENT));
  // With the item at /d/, the path /d/a/f becomes a/f.
  processOutCh(g, it, Batch{path.substr(it->absPath.size())});
  return base::Ok();
}

void FileEventManager::processOutCh(group& g, const std::shared_ptr<item>& it, const Batch& batch) {
  std::vector<std::shared_ptr<output>> outs;
  std::vector<itemPtr> childs;
  {
    // Copied under the lock and used after it: the mutex is not recursive, and the call for each
    // child locks it again.
    std::lock_guard lk(g.mu);
    for (auto& [_, o] : it->outputs) outs.push_back(o);
    childs = it->childs;
  }
  for (auto& o : outs) {
    o->backlog->PushAll(batch);
  }
  for (auto& c : childs) {
    std::string rel = c->absPath.substr(it->absPath.size());
    Batch list;
    for (const auto& p : batch) {
      // With this item at /d/ and a child at /d/a/b/, rel is a/b/. A change of a or a/b covers the
      // child's whole folder, so its list collapses to "."; a/b/c reaches it as c, and x is not
      // passed on.
      if (p == "." || rel.starts_with(p + "/")) {
        list.assign(1, ".");
      } else if (p.starts_with(rel)) {
        list.push_back(p.substr(rel.size()));
      }
    }
    if (!list.empty()) processOutCh(g, c, list);
  }
}

// Runs for as long as a top-level item is watched: file system events pass through the aggregator
// and come out as batches for the tree. It ends when ctx is cancelled, by RemoveEvent, by a wider
// item taking over, or by the destructor.
void FileEventManager::runEventAfter(group& g, std::shared_ptr<item> it, base::ContextPtr ctx, std::string path,
                                     std::vector<base::CancelFunc> cancelFns) {
  auto evs = std::make_shared<watchaggregator::EventQueue>(512);
  watches_.AddWatch(DoneOf(ctx), path, zeroMatcher(), std::make_shared<eventSender>(evs), nullptr);
  auto batches = std::make_shared<BatchQueue>(0);
  config::FolderConfiguration cfg;
  cfg.Path = path;
  cfg.FilesystemType = fs::FilesystemTypeBasic;
  cfg.FSWatcherDelayS = opts_.delayS;
  auto agg = watchaggregator::Aggregate(ctx, evs, batches, cfg, bus_, clock_);
  // Only now do the narrower watches end. While both run a change may arrive twice, which is
  // preferred to losing it.
  for (auto& f : cancelFns) f();
  debug("watched absPath=", it->absPath);
  for (;;) {
    auto b = batches->Receive(*ctx);
    if (!b) break;
    processOutCh(g, it, *b);
  }
  // The aggregation uses our clock and bus: it ends before we do.
  agg->Done().Wait();
}

// Feeds a batch of relative paths in as if the watch had delivered it. Only an exact top-level
// path of the watching group is accepted; a nested one gives false.
bool FileEventManager::ProcessBatch(std::string_view path, const Batch& batch) {
  group& g = *groups_[1];
  std::string p = NormalizeWatchPath(path);
  itemPtr it;
  {
    std::lock_guard lk(g.mu);
    for (auto& c : g.rootEvent->childs) {
      if (c->absPath == p) it = c;
    }
  }
  if (!it) return false;
  processOutCh(g, it, batch);
  return true;
}

std::vector<std::string> FileEventManager::TopLevelPaths(int gi) {
  group& g = *groups_[gi == 0 ? 0 : 1];
  std::lock_guard lk(g.mu);
  std::vector<std::string> out;
  for (auto& c : g.rootEvent->childs) out.push_back(c->absPath);
  std::sort(out.begin(), out.end());
  return out;
}

FileEventManager& DefaultFileEventManager() {
  // Never deleted, because the consumer installed below keeps a bare pointer to it.
  static auto* m = [] {
    (void)FeventLog();
    auto* made = new FileEventManager();
    made->viaChangeQueue_ = true;
    SetEventPathConsumer([made](const std::string& p) { made->processSignal(p); });
    return made;
  }();
  return *m;
}

// Building the manager here installs the consumer early; until then the drain task drops the paths
// it receives.
void Start() {
  (void)FeventLog();
  (void)DefaultFileEventManager();
  InstallWatchHook(DefaultFileWatchManager());
}

}  // namespace quillora::file_event
