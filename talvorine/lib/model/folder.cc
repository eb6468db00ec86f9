/*
 * Runs one synchronized folder: a single service loop does its scans, pulls, watcher restarts and
 * version cleanups one after another. Timers and other tasks never do that work themselves; they
 * set a flag or queue a value under mu_ and wake the loop, which picks one ready source per round.
 * Callers that need an answer go through doInSync and wait for the loop to run their function.
 * Alongside the loop, monitorWatch keeps a filesystem watch alive and feeds batches of changed
 * paths back to it. Errors returned to the loop either end it, if fatal, or become the folder's
 * error state.
 */
#include "talvorine/lib/model/folder.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/util/utils.h"
#include "talvorine/lib/watchaggregator/watchaggregator.h"

namespace talvorine::model {

// Orders by path alone. std::sort is not stable, so when a path has several errors their relative
// order is unspecified.
void sortFileErrors(fileErrorList& l) {
  std::sort(l.begin(), l.end(), [](const FileError& a, const FileError& b) { return a.Path < b.Path; });
}

// The result is at least 1: an unknown folder and a setting of zero or less both give 1, while a
// setting of 4 gives 4.
int numHashers(const config::Wrapper& cfg, const std::string& folder) {
  auto [fcfg, ok] = cfg.Folder(folder);
  if (!ok || fcfg.Hashers <= 0) return 1;
  return static_cast<int>(fcfg.Hashers);
}

namespace {
// Maps each folder type to the factory for it. Both access functions lock mu, so registration and
// lookup may come from different threads.
struct Registry {
  std::mutex mu;
  std::map<config::FolderType, folderFactory> m;  // guarded by mu
};
// Built on first use, so a factory can be registered from a static initializer in another source
// file whatever the initialization order.
Registry& Factories() {
  static Registry r;
  return r;
}

// Runs fn when the scope ends.
template <typename F>
struct OnExit {
  // Called from the destructor, so it runs on every return path. Guards in one scope run in
  // reverse order of declaration, which pullOnce and versionCleanupTimerFired depend on. Locals
  // captured by reference must be declared before the guard.
  F fn;
  ~OnExit() { fn(); }
};
// Lets the guard be written as OnExit name{lambda}, with the closure type deduced.
template <typename F>
OnExit(F) -> OnExit<F>;
}  // namespace

// Registering a type again replaces its earlier factory.
void registerFolderFactory(config::FolderType t, folderFactory f) {
  std::lock_guard g(Factories().mu);
  Factories().m[t] = std::move(f);
}

// Returns null for a type with no factory. The pointer is used after the lock is released;
// std::map keeps its elements in place while others are inserted, so adding further types does not
// invalidate it.
const folderFactory* lookupFolderFactory(config::FolderType t) {
  std::lock_guard g(Factories().mu);
  auto it = Factories().m.find(t);
  return it == Factories().m.end() ? nullptr : &it->second;
}

// Spreads rescans around the configured interval. With r from 0 up to twice the interval, the
// result runs from 3/4 to just under 5/4 of it: for 3600 s, r = 0 gives 2700 s, r = 3600 s gives
// 3600 s, and r near 7200 s gives almost 4500 s.
base::Duration rescanDelay(base::Duration interval, int64_t r) { return (3 * interval + base::Duration(r)) / 4; }

// Members are initialized in the order the class declares them, not the order written here. fset_
// must be declared before mtimefs_, and basePullPause_ before pullPause_, since the later ones
// read the earlier ones.
folder::folder(folderModel* model, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
               const config::FolderConfiguration& cfg, events::LoggerPtr evLogger, byteSemaphorePtr ioLimiter,
               versioner::VersionerPtr ver)
    : stateTracker(cfg.ID, std::move(evLogger), model->clock()),
      model_(model),
      cfg_(cfg),
      stats_(std::make_unique<stats::FolderStatisticsReference>(model->db(), cfg.ID, model->clock())),
      ioLimiter_(std::move(ioLimiter)),
      locDirs_(model->locDirs()),
      shortID_(model->shortID()),
      fset_(std::move(fset)),
      ignores_(std::move(ignores)),
      mtimefs_(fset_->MtimeFS()),
      modTimeWindow_(cfg.ModTimeWindow()),
      clock_(model->clock()),
      scanInterval_(std::chrono::seconds(cfg.RescanIntervalS)),
      versionCleanupInterval_(std::chrono::seconds(cfg.Versioning.CleanupIntervalS)),
      basePullPause_(cfg.PullerPauseS == 0 ? kDefaultPullerPause : base::Duration(std::chrono::seconds(cfg.PullerPauseS))),
      pullPause_(basePullPause_),
      versioner_(std::move(ver)) {
  // A zero delay makes the initial scan due at once. The callback only raises a flag, so it may
  // fire before Serve runs; the loop finds the flag when it starts.
  scanTimer_ = clock_.AfterFunc(base::Duration(0), [this] { signal(&folder::scanTimerFired_); });
  versionCleanupTimer_ = clock_.AfterFunc(versionCleanupInterval_, [this] { signal(&folder::versionCleanupFired_); });
  // Created only so that the timer object exists for resetTimer. It is stopped straight away and
  // armed when a pull fails.
  pullFailTimer_ = clock_.AfterFunc(std::chrono::hours(24), [this] { signal(&folder::pullFailFired_); });
  pullFailTimer_->Stop();
}

folder::~folder() = default;

// Includes the object's address, so log lines tell apart two instances made for the same folder.
std::string folder::String() const {
  return fmt::format("{}/{}@{}", config::String(cfg_.Type), cfg_.ID, fmt::ptr(this));
}

base::ContextPtr folder::ctx() const {
  std::lock_guard g(mu_);
  // Before Serve (a scan run directly, as benchmarks do) nothing ends it.
  return ctx_ ? ctx_ : base::Background();
}

// ---- the mailbox ----

void folder::signal(bool folder::*flag) {
  // The flag is a plain bool, so several signals before the loop's next turn collapse into one
  // round of work.
  std::lock_guard g(mu_);
  this->*flag = true;
  cv_.notify_all();
}

// Queues a value for the service loop and blocks until the loop takes it, the loop ends, or the
// optional context ends. Returns true only if the value was taken. Only the loop takes values, so
// calling this from the loop's own task would leave it waiting for itself.
template <typename T>
bool folder::handTo(std::deque<std::shared_ptr<handOver<T>>> folder::*slot, T value, const base::Context* also) {
  auto h = std::make_shared<handOver<T>>(handOver<T>{std::move(value)});
  uint64_t watch = 0;
  if (also != nullptr) {
    // The context's end has to wake the wait below, which sleeps on cv_. The callback takes mu_,
    // so it is registered and removed while mu_ is not held.
    watch = also->Done().OnClose([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
  }
  bool taken = false;
  {
    std::unique_lock lk(mu_);
    // Checked under mu_: Serve closes done_ first and then notifies under the same lock, so a
    // sender either sees the end here or is already waiting when the notification comes.
    if (!done_.Closed()) {
      (this->*slot).push_back(h);
      cv_.notify_all();
      cv_.wait(lk, [&] { return h->taken || done_.Closed() || (also != nullptr && also->Done().Closed()); });
      // Taken wins over a simultaneous end: once the loop has the value it will act on it. An
      // entry not taken is removed here, still under the lock, so the loop cannot pick up a value
      // whose sender has given up.
      taken = h->taken;
      if (!taken) std::erase(this->*slot, h);
    }
  }
  if (also != nullptr) also->Done().RemoveOnClose(watch);
  return taken;
}

void folder::stopTimer(std::unique_ptr<base::Timer>& t, bool folder::*flag) {
  // Never under mu_: stopping waits for a running callback, which takes it.
  t->Stop();
  // Clearing the flag after the stop also discards a firing that the loop has not handled yet. In
  // the opposite order, a callback still running could raise the flag again.
  std::lock_guard g(mu_);
  this->*flag = false;
}

void folder::resetTimer(std::unique_ptr<base::Timer>& t, bool folder::*flag, base::Duration d) {
  stopTimer(t, flag);
  t->Reset(d);
}

// ---- requests from other tasks ----

void folder::SchedulePull() { signal(&folder::pullScheduled_); }

// Blocks until the loop accepts the delay or has ended; in the latter case the delay is dropped.
// The loop then restarts the scan timer with it, replacing whatever time was pending.
void folder::DelayScan(base::Duration d) { handTo(&folder::scanDelay_, d); }

void folder::ScheduleForceRescan(const std::string& path) {
  {
    // The path is stored before the signal, so the round that the signal starts finds it in the
    // set.
    std::lock_guard g(*forcedRescanPathsMut_);
    forcedRescanPaths_.insert(path);
  }
  signal(&folder::forcedRescanRequested_);
}

// Runs fn on the service loop, so it cannot overlap a scan or a pull done there, and returns its
// status. If the loop ends before taking the request, the result is ErrCanceled and fn is not run.
// An error from fn also reaches the loop's own error handling and can set the folder's error
// state.
base::Status folder::doInSync(std::function<base::Status()> fn) {
  syncRequest req{std::move(fn)};
  // Keeps a handle on the result queue, because req is moved into the mailbox on the next line.
  auto result = req.err;
  if (!handTo(&folder::doInSyncChan_, std::move(req))) return base::Fail(base::ErrCanceled());
  auto r = result->Receive();
  if (!r) return base::Fail(base::ErrCanceled());
  return *r;
}

base::Status folder::Scan(const std::vector<std::string>& subdirs) {
  // Wait for the initial scan, or the end of the runner.
  {
    std::mutex m;
    std::condition_variable cv;
    auto wake = [&] {
      std::lock_guard g(m);
      cv.notify_all();
    };
    uint64_t w1 = initialScanFinished_.OnClose(wake);
    uint64_t w2 = done_.OnClose(wake);
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return initialScanFinished_.Closed() || done_.Closed(); });
    }
    // wake refers to m and cv on this stack frame, so both registrations must be gone before the
    // block ends.
    initialScanFinished_.RemoveOnClose(w1);
    done_.RemoveOnClose(w2);
  }
  // The initial scan counts as finished even if it failed. If the loop has ended as well, doInSync
  // reports the cancellation.
  if (!initialScanFinished_.Closed()) return base::Fail(base::ErrCanceled());
  return doInSync([this, subdirs] { return scanSubdirs(subdirs); });
}

fileErrorList folder::Errors() {
  fileErrorList out;
  {
    // Copies both lists under the lock and sorts the copy after releasing it. A path with both a
    // scan error and a pull error appears twice.
    std::lock_guard g(*errorsMut_);
    out = scanErrors_;
    out.insert(out.end(), pullErrors_.begin(), pullErrors_.end());
  }
  sortFileErrors(out);
  return out;
}

base::Result<stats::FolderStatistics> folder::GetStatistics() { return stats_->GetStatistics(); }

void folder::receivedFile(const std::string& name, bool deleted) {
  if (auto r = stats_->ReceivedFile(name, deleted); !r) Log().Debugln(String(), "folder statistics:", r.error().Text());
}

std::optional<base::Error> folder::WatchError() {
  std::lock_guard g(*watchMut_);
  return watchErr_;
}

// ---- the service loop ----

base::Status folder::Serve(const base::ContextPtr& ctx) {
  // Paired with the decrement at the end; serveLoop reports failure through its return value, so
  // both lines are reached on every ordinary exit.
  model_->foldersRunning().fetch_add(1);
  {
    std::lock_guard g(mu_);
    ctx_ = ctx;
  }
  uint64_t ctxWatch = ctx->Done().OnClose([this] { signal(&folder::ctxDone_); });
  Log().Debugln(String(), "starting");

  // If the folder is unhealthy the watch stays off for now. When a folder error is later cleared,
  // setError requests a watcher restart.
  if (cfg_.FSWatcherEnabled && !getHealthErrorAndLoadIgnores()) startWatch();
  // An interval of zero makes the timer from the constructor fire at once, so the stop must also
  // drop a flag already raised. This also keeps versionCleanupTimerFired, which uses versioner_
  // without checking it, from running without a versioner.
  if (versionCleanupInterval_ == base::Duration(0) || !versioner_) {
    stopTimer(versionCleanupTimer_, &folder::versionCleanupFired_);
  }

  bool initialScanRef = true;
  base::Status st = serveLoop(initialScanRef);

  ctx->Done().RemoveOnClose(ctxWatch);
  // Every way out releases the callers waiting for the loop: a fatal end
  // too, so nobody waits on a loop that is gone.
  done_.Close();
  {
    std::lock_guard g(mu_);
    cv_.notify_all();
  }
  base::CancelFunc cancelWatch;
  {
    std::lock_guard g(*watchMut_);
    cancelWatch = watchCancel_;
  }
  // Called after done_ is closed, so watch tasks blocked in handTo are released too, and the wait
  // below can finish. The wait comes before the folder is reported idle.
  if (cancelWatch) cancelWatch();
  watchTasks_.Wait();
  stopTimer(scanTimer_, &folder::scanTimerFired_);
  stopTimer(versionCleanupTimer_, &folder::versionCleanupFired_);
  setState(FolderIdle);
  Log().Debugln(String(), "exiting");
  model_->foldersRunning().fetch_sub(1);
  return st;
}

base::Status folder::serveLoop(bool& initialScanRef) {
  for (;;) {
    Source src;
    std::shared_ptr<handOver<syncRequest>> req;
    std::optional<base::Duration> delay;
    std::optional<std::vector<std::string>> batch;
    {
      std::unique_lock lk(mu_);
      std::vector<Source> ready;
      // The list is rebuilt each time the predicate runs, so it reflects the mailbox as it is
      // under the lock. initialScanFinished_ needs no notification of its own: scanTimerFired
      // closes it on this same task, before the next wait.
      cv_.wait(lk, [&] {
        ready.clear();
        if (ctxDone_) ready.push_back(SrcCtxDone);
        if (pullScheduled_) ready.push_back(SrcPull);
        if (pullFailFired_) ready.push_back(SrcPullFail);
        if (initialScanRef && initialScanFinished_.Closed()) ready.push_back(SrcInitialScan);
        if (forcedRescanRequested_) ready.push_back(SrcForcedRescan);
        if (scanTimerFired_) ready.push_back(SrcScanTimer);
        if (!doInSyncChan_.empty()) ready.push_back(SrcSyncRequest);
        if (!scanDelay_.empty()) ready.push_back(SrcScanDelay);
        if (!watchChan_.empty()) ready.push_back(SrcWatch);
        if (restartWatchRequested_) ready.push_back(SrcRestartWatch);
        if (versionCleanupFired_) ready.push_back(SrcVersionCleanup);
        return !ready.empty();
      });
      // No priority among ready sources.
      src = ready[ready.size() == 1 ? 0 : static_cast<size_t>(rand::Intn(static_cast<int64_t>(ready.size())))];
      // The chosen source is consumed in the same critical section that found it ready. Signals
      // arriving while the work runs therefore raise the flag anew and lead to another round
      // instead of being lost.
      switch (src) {
        case SrcCtxDone: break;
        case SrcPull: pullScheduled_ = false; break;
        case SrcPullFail: pullFailFired_ = false; break;
        case SrcInitialScan: initialScanRef = false; break;
        case SrcForcedRescan: forcedRescanRequested_ = false; break;
        case SrcScanTimer: scanTimerFired_ = false; break;
        case SrcSyncRequest:
          req = doInSyncChan_.front();
          doInSyncChan_.pop_front();
          req->taken = true;
          break;
        case SrcScanDelay:
          delay = scanDelay_.front()->value;
          scanDelay_.front()->taken = true;
          scanDelay_.pop_front();
          break;
        case SrcWatch:
          batch = std::move(watchChan_.front()->value);
          watchChan_.front()->taken = true;
          watchChan_.pop_front();
          break;
        case SrcRestartWatch: restartWatchRequested_ = false; break;
        case SrcVersionCleanup: versionCleanupFired_ = false; break;
      }
      // Senders in handTo sleep on the same cv_ as the loop, so all waiters are woken and each
      // checks its own entry.
      if (req || delay || batch) cv_.notify_all();
    }

    std::optional<base::Error> err;
    switch (src) {
      case SrcCtxDone: return base::Ok();
      case SrcPull: err = pull().second; break;
      case SrcPullFail: {
        auto [ok, e] = pull();
        // Grows the pause after repeated failed retries. Doubling goes on while the pause is below
        // 60 times the base, so it passes through 1, 2, 4 and so on to 32 and stops at 64 times: a
        // base of 60 s tops out at 3840 s. pullOnce has already armed the timer with the old
        // value, so the new one applies to the following failure.
        if ((e || !ok) && pullPause_ < 60 * basePullPause_) pullPause_ *= 2;
        err = std::move(e);
        break;
      }
      case SrcInitialScan: err = pull().second; break;
      case SrcForcedRescan:
        if (auto st = handleForcedRescans(); !st) err = st.error();
        break;
      case SrcScanTimer:
        Log().Debugln(String(), "Scanning due to timer");
        if (auto st = scanTimerFired(); !st) err = st.error();
        break;
      case SrcSyncRequest: {
        Log().Debugln(String(), "Running something due to request");
        base::Status st = req->value.fn();
        // The error is copied out before st is moved to the waiting caller.
        if (!st) err = st.error();
        (void)req->value.err->TrySend(std::move(st));  // room for one, sent once
        break;
      }
      case SrcScanDelay:
        Log().Debugln(String(), "Delaying scan");
        resetTimer(scanTimer_, &folder::scanTimerFired_, *delay);
        break;
      case SrcWatch:
        Log().Debugln(String(), "Scan due to watcher");
        if (auto st = scanSubdirs(std::move(*batch)); !st) err = st.error();
        break;
      case SrcRestartWatch:
        Log().Debugln(String(), "Restart watcher");
        if (auto st = restartWatch(); !st) err = st.error();
        break;
      case SrcVersionCleanup:
        Log().Debugln(String(), "Doing version cleanup");
        versionCleanupTimerFired();
        break;
    }
    if (!err) continue;
    // Only a fatal error, such as a failed database snapshot, ends the loop. Others become the
    // folder's state and the loop carries on.
    if (svcutil::FindFatalErr(*err) != nullptr) return base::Fail(*err);
    setError(*err);
  }
}

std::pair<bool, std::optional<base::Error>> folder::pull() {
  auto res = pullOnce();
  // Paths the pull changed or found changed are scanned once its I/O unit
  // is given back.
  std::vector<std::string> paths;
  {
    std::lock_guard g(*errorsMut_);
    // Empties the shared list while taking it, so each path is scanned for one pull only.
    paths = std::exchange(scanAfterPull_, {});
  }
  if (!paths.empty() && !ctx()->Done().Closed()) {
    for (const auto& p : paths) Log().Debugln(String(), "scheduling scan after pulling for", p);
    (void)scanSubdirs(paths);  // the scan reports its own errors
  }
  return res;
}

void folder::scanAfterPull(std::vector<std::string> paths) {
  std::lock_guard g(*errorsMut_);
  scanAfterPull_.insert(scanAfterPull_.end(), paths.begin(), paths.end());
}

std::pair<bool, std::optional<base::Error>> folder::pullOnce() {
  // This attempt replaces any retry still pending; a failure further down arms the timer again.
  stopTimer(pullFailTimer_, &folder::pullFailFired_);
  // Before the initial scan has finished there is nothing to compare against. The loop starts a
  // pull by itself once that scan is over, so nothing has to be remembered here.
  if (!initialScanFinished_.Closed()) return {true, std::nullopt};
  // Every way out with success resets the pause.

  auto snap = dbSnapshot();
  if (!snap) return {false, snap.error()};
  // One needed record is enough to go on, so the callback returns false at the first. The snapshot
  // is released before the possibly long wait for an I/O unit.
  bool needed = false;
  (*snap)->WithNeedTruncated(protocol::LocalViewDeviceID(), [&](const db::FileIntf&) {
    needed = true;
    return false;
  });
  (*snap)->Release();
  if (!needed) {
    std::lock_guard g(*errorsMut_);
    pullErrors_.clear();
    pullPause_ = basePullPause_;
    return {true, std::nullopt};
  }

  if (auto err = getHealthErrorWithoutIgnores()) {
    Log().Debugln("Skipping pull of", cfg_.Description(), "due to folder error:", err->Text());
    return {false, err};
  }
  // If this clears an earlier error, setError also schedules another pull and, with the watcher
  // enabled, a watcher restart.
  setError(std::nullopt);

  bool haveUnit = false;
  if (cfg_.Type != config::FolderTypeSendOnly) {
    setState(FolderSyncWaiting);
    if (auto st = ioLimiter_->takeWithContext(ctx(), 1); !st) {
      setState(FolderIdle);
      pullPause_ = basePullPause_;
      return {true, st.error()};
    }
    haveUnit = true;
  }
  // Send-only folders take no unit, so for them this neither gives one back nor touches the state.
  OnExit give{[&] {
    if (haveUnit) {
      ioLimiter_->give(1);
      setState(FolderIdle);
    }
  }};

  base::TimePoint startTime = clock_.Now();
  std::string oldHash = ignores_->Hash();
  // Loading the ignores below may change the patterns. A running watch was started with the old
  // ones, so a changed hash requests a restart, also when the pull fails.
  OnExit hashCheck{[&] {
    if (ignores_->Hash() != oldHash && cfg_.FSWatcherEnabled) signal(&folder::restartWatchRequested_);
  }};

  if (auto err = getHealthErrorAndLoadIgnores()) {
    Log().Debugln("Skipping pull of", cfg_.Description(), "due to folder error:", err->Text());
    return {false, err};
  }

  std::pair<bool, std::optional<base::Error>> res{true, std::nullopt};
  if (puller_ != nullptr) res = puller_->pull();
  if (res.first && !res.second) {
    pullPause_ = basePullPause_;
    return {true, std::nullopt};
  }

  // The time already spent is added to the pause, so a slow failing pull is retried less often: a
  // 60 s pause after a 20 s attempt gives 80 s.
  base::Duration delay = pullPause_ + clock_.Since(startTime);
  Log().Infof("Folder {} isn't making sync progress - retrying in {}.", cfg_.Description(),
              util::NiceDurationString(delay));
  resetTimer(pullFailTimer_, &folder::pullFailFired_, delay);
  return {false, res.second};
}

base::Status folder::scanTimerFired() {
  base::Status st = scanSubdirs({});
  if (!initialScanFinished_.Closed()) {
    Log().Infoln(st ? "Completed" : "Failed", "initial scan of", config::String(cfg_.Type), "folder",
                 cfg_.Description());
    // Closed after a failed scan too. Otherwise callers blocked in Scan would stay there until the
    // loop ended, and pullOnce would keep returning early.
    initialScanFinished_.Close();
  }
  // An interval of zero means no periodic rescans; the timer then runs again only when a scan
  // delay is handed in.
  if (scanInterval_ != base::Duration(0)) {
    int64_t r = rand::Intn(2 * scanInterval_.count());
    base::Duration next = rescanDelay(scanInterval_, r);
    Log().Debugln(String(), "next rescan in", base::FormatDuration(next));
    resetTimer(scanTimer_, &folder::scanTimerFired_, next);
  }
  return st;
}

void folder::versionCleanupTimerFired() {
  setState(FolderCleanWaiting);
  // Declared before the guard for the I/O unit, so it runs last: the unit is given back first,
  // then the folder turns idle.
  OnExit idle{[&] { setState(FolderIdle); }};
  if (!ioLimiter_->takeWithContext(ctx(), 1)) return;
  OnExit give{[&] { ioLimiter_->give(1); }};
  setState(FolderCleaning);
  if (auto st = versioner_->Clean(ctx()); !st) {
    Log().Infof("Failed to clean versions in {}: {}", cfg_.Description(), st.error().Text());
  }
  resetTimer(versionCleanupTimer_, &folder::versionCleanupFired_, versionCleanupInterval_);
}

// ---- errors ----

void folder::setError(std::optional<base::Error> err) {
  // Once the context has ended, errors are mostly effects of the shutdown, so the state is left
  // alone.
  if (auto c = ctx(); c && c->Done().Closed()) return;
  auto oldErr = std::get<2>(getState());
  // Errors are compared by text, so the same failure on each scan neither repeats the log line nor
  // stops the watcher again.
  if (err && oldErr && err->Text() == oldErr->Text()) return;
  if (!err && !oldErr) return;
  if (!err) {
    Log().Infoln("Cleared error on folder", cfg_.Description());
    // Pulls are skipped while the folder is unhealthy, so one is scheduled as soon as the error
    // goes away.
    signal(&folder::pullScheduled_);
  } else if (oldErr) {
    Log().Infof("Error on folder {} changed: {} -> {}", cfg_.Description(), base::Quote(oldErr->Text()),
                base::Quote(err->Text()));
  } else {
    Log().Warnf("Error on folder {}: {}", cfg_.Description(), err->Text());
  }
  if (cfg_.FSWatcherEnabled) {
    if (err) {
      stopWatch();
    } else {
      // The restart is left to the loop, which also scans the whole folder then.
      signal(&folder::restartWatchRequested_);
    }
  }
  stateTracker::setError(std::move(err));
}

void folder::newScanError(const std::string& path, const base::Error& err) {
  std::lock_guard g(*errorsMut_);
  Log().Infof("Scanner (folder {}, item {}): {}", cfg_.Description(), base::Quote(path), err.Text());
  scanErrors_.push_back({path, err.Text()});
}

void folder::clearScanErrors(const std::vector<std::string>& subDirs) {
  std::lock_guard g(*errorsMut_);
  // An empty list stands for the whole folder, as it does for scanSubdirs.
  if (subDirs.empty()) {
    scanErrors_.clear();
    return;
  }
  std::erase_if(scanErrors_, [&](const FileError& fe) {
    for (const auto& sub : subDirs) {
      if (fe.Path == sub || fs::IsParent(fe.Path, sub)) return true;
    }
    return false;
  });
}

void folder::setPullErrors(fileErrorList errs) {
  std::lock_guard g(*errorsMut_);
  pullErrors_ = std::move(errs);
}

// ---- health ----

std::optional<base::Error> folder::getHealthErrorWithoutIgnores() {
  if (auto st = cfg_.CheckPath(); !st) return st.error();
  std::string dbPath = locDirs_.Get(locations::Database);
  auto dbfs = fs::NewFilesystem(fs::FilesystemTypeBasic, dbPath);
  auto usage = dbfs->GetUsage(".");
  // When the disk usage can't be read, the free space check is skipped rather than reported as a
  // folder error.
  if (!usage) return std::nullopt;
  if (auto st = config::CheckFreeSpace(model_->cfg()->Options().MinHomeDiskFree, *usage); !st) {
    return base::Wrap(fmt::format("insufficient space on disk for database ({})", dbPath), st.error());
  }
  return std::nullopt;
}

std::optional<base::Error> folder::getHealthErrorAndLoadIgnores() {
  if (auto err = getHealthErrorWithoutIgnores()) return err;
  if (cfg_.Type != config::FolderTypeReceiveEncrypted) {
    // A missing ignore file is normal and not an error. Receive-encrypted folders don't load
    // ignores at all.
    if (auto st = ignores_->Load(".tvignore"); !st && !fs::IsNotExist(st.error())) {
      return base::Wrap("loading ignores", st.error());
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<db::Snapshot>> folder::dbSnapshot() {
  auto snap = fset_->Snapshot();
  // Marked fatal so that serveLoop ends with this error instead of treating it as a folder state.
  if (!snap) return base::Fail(svcutil::AsFatalErr(snap.error(), svcutil::ExitStatus::Error));
  return snap;
}

// ---- local changes ----

void folder::updateLocals(const std::vector<protocol::FileInfo>& fs) {
  fset_->Update(protocol::LocalViewDeviceID(), fs);
  std::vector<std::string> filenames;
  filenames.reserve(fs.size());
  for (const auto& f : fs) filenames.push_back(f.Name);
  {
    std::lock_guard g(*forcedRescanPathsMut_);
    // Paths whose records were just written are dropped from the pending forced rescans.
    for (const auto& n : filenames) forcedRescanPaths_.erase(n);
  }
  int64_t seq = fset_->Sequence(protocol::LocalViewDeviceID());
  if (!evLogger()) return;
  auto data = std::make_shared<events::MapData>();
  data->values["folder"] = cfg_.ID;
  data->values["items"] = static_cast<int64_t>(fs.size());
  data->values["filenames"] = std::move(filenames);
  data->values["sequence"] = seq;
  data->values["version"] = seq;
  evLogger()->Log(events::LocalIndexUpdated, std::move(data));
}

void folder::updateLocalsFromScanning(const std::vector<protocol::FileInfo>& fs) {
  updateLocals(fs);
  emitDiskChangeEvents(fs, events::LocalChangeDetected);
}

void folder::updateLocalsFromPulling(const std::vector<protocol::FileInfo>& fs) {
  updateLocals(fs);
  emitDiskChangeEvents(fs, events::RemoteChangeDetected);
}

void folder::emitDiskChangeEvents(const std::vector<protocol::FileInfo>& fs, events::EventType typeOfEvent) {
  if (!evLogger()) return;
  for (const auto& f : fs) {
    // Invalid records produce no event. For the others, a deleted directory "docs" gives action
    // "deleted", type "dir" and path "docs".
    if (protocol::IsInvalid(f)) continue;
    std::string objType = "file";
    if (protocol::IsSymlink(f)) {
      objType = "symlink";
    } else if (protocol::IsDirectory(f)) {
      objType = "dir";
    }
    evLogger()->Log(typeOfEvent, events::Map({
                                     {"folder", cfg_.ID},
                                     {"folderID", cfg_.ID},
                                     {"label", cfg_.Label},
                                     {"action", std::string(f.Deleted ? "deleted" : "modified")},
                                     {"type", objType},
                                     {"path", f.Name},
                                     {"modifiedBy", protocol::ShortIDString(f.ModifiedBy)},
                                 }));
  }
}

// ---- watching ----

void folder::startWatch() {
  // A child of the folder's context: the watch ends with the folder, and stopWatch can end it
  // alone. Each start has its own context and queue, so tasks of a previous watch that are still
  // winding down don't mix with the new one.
  auto [watchCtx, cancel] = base::WithCancel(ctx());
  {
    std::lock_guard g(*watchMut_);
    watchCancel_ = std::move(cancel);
  }
  auto out = std::make_shared<base::Queue<std::vector<std::string>>>(0);
  watchTasks_.Go([this, w = watchCtx, out] { monitorWatch(w, out); });
  // Hands the aggregator's batches to the loop, one at a time.
  watchTasks_.Go([this, w = watchCtx, out] {
    for (;;) {
      auto batch = out->Receive(*w);
      if (!batch) return;
      if (!handTo(&folder::watchChan_, std::move(*batch), w.get())) return;
    }
  });
}

void folder::stopWatch() {
  base::CancelFunc cancel;
  {
    std::lock_guard g(*watchMut_);
    // Copied under the lock and called outside it, because monitorWatch takes watchMut_ too. The
    // cancelled tasks are not waited for here; Serve does that at its end.
    cancel = watchCancel_;
  }
  if (cancel) cancel();
  setWatchError(std::nullopt, base::Duration(0));
}

base::Status folder::restartWatch() {
  stopWatch();
  startWatch();
  // Changes made while no watch was running went unreported, so the whole folder is scanned.
  return scanSubdirs({});
}

namespace {
bool IsOutsideRoot(const base::Error& err) {
  return err.Text().starts_with("Watching for changes encountered an event outside of the filesystem root");
}
}  // namespace

void folder::monitorWatch(const base::ContextPtr& watchCtx, std::shared_ptr<base::Queue<std::vector<std::string>>> out) {
  // The task's own mailbox: the retry timer, the watch's end and one
  // error of the running watch.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    bool retry = false;                 // guarded by mu
    bool ended = false;                 // guarded by mu
    std::optional<base::Error> failed;  // guarded by mu
    uint64_t gen = 0;                   // the watch whose error counts; guarded by mu
  };
  auto box = std::make_shared<Box>();
  auto wake = [box](auto set) {
    std::lock_guard g(box->mu);
    set(*box);
    box->cv.notify_all();
  };
  // This callback captures wake by reference, so it has to be removed before the function returns.
  uint64_t endWatch = watchCtx->Done().OnClose([&] { wake([](Box& b) { b.ended = true; }); });
  // Fires at once, so the first start takes the same path as any later retry.
  auto timer = clock_.AfterFunc(base::Duration(0), [wake] { wake([](Box& b) { b.retry = true; }); });
  auto resetRetry = [&](base::Duration d) {
    // Same order as stopTimer: stop without the lock the callback needs, clear a firing not yet
    // handled, then arm again.
    timer->Stop();
    {
      std::lock_guard g(box->mu);
      box->retry = false;
    }
    timer->Reset(d);
  };

  base::TaskGroup errTasks;
  auto aggr = base::WithCancel(watchCtx);
  base::ContextPtr aggrCtx = aggr.first;
  base::CancelFunc aggrCancel = aggr.second;
  std::shared_ptr<watchaggregator::Aggregation> aggregation;
  base::TimePoint lastWatch{};
  base::Duration pause = kWatchRetryPause;
  bool warnedOutside = false;

  for (;;) {
    enum { Ended, Retry, Failed } what;
    std::optional<base::Error> failure;
    {
      std::unique_lock lk(box->mu);
      box->cv.wait(lk, [&] { return box->ended || box->retry || box->failed; });
      if (box->ended) {
        what = Ended;
      } else if (box->retry && box->failed) {
        what = rand::Intn(2) == 0 ? Retry : Failed;
      } else {
        what = box->retry ? Retry : Failed;
      }
      if (what == Retry) box->retry = false;
      if (what == Failed) {
        failure = std::move(box->failed);
        box->failed.reset();
        // An error task reports only if its generation is still current. A watch started at
        // generation 0 that fails moves this to 1, so anything late from generation 0 is dropped.
        box->gen++;  // stop listening to that watch's errors
      }
    }
    if (what == Ended) break;

    if (what == Retry) {
      auto queues = cfg_.Filesystem()->Watch(".", ignores_, watchCtx, cfg_.IgnorePerms);
      // Must come before setWatchError, which replaces the stored error this call looks at. After
      // an earlier failure, a scan is requested whether or not this attempt succeeded.
      scanOnWatchErr(watchCtx.get());
      if (!queues) {
        setWatchError(queues.error(), pause);
        resetRetry(pause);
        // Doubles for the next attempt; the timer already has the old value. The last doubling may
        // pass kMaxWatchRetryPause but stays below twice that.
        if (pause < kMaxWatchRetryPause) pause *= 2;
        continue;
      }
      setWatchError(std::nullopt, pause);
      lastWatch = clock_.Now();
      aggregation = watchaggregator::Aggregate(aggrCtx, queues->events, out, cfg_, model_->cfg(), evLogger(), clock_);
      Log().Debugln("Started filesystem watcher for folder", cfg_.Description());
      if (queues->errors) {
        uint64_t gen;
        {
          std::lock_guard g(box->mu);
          gen = box->gen;
        }
        errTasks.Go([box, errs = queues->errors, c = aggrCtx, gen] {
          auto e = errs->Receive(*c);
          if (!e) return;
          std::lock_guard g(box->mu);
          if (box->gen != gen) return;
          box->failed = std::move(*e);
          box->cv.notify_all();
        });
      }
      continue;
    }

    // The running watch failed.
    base::Duration d = clock_.Since(lastWatch);
    base::Duration delay;
    // A watch that outlived the pause is restarted at once and the pause goes back to its start.
    // Otherwise only the rest is waited: with a pause of 60 s, failing after 15 s waits 45 s and
    // makes the next pause 120 s, if the maximum allows, while failing after 90 s waits 0 s.
    if (d > pause) {
      delay = base::Duration(0);
      pause = kWatchRetryPause;
    } else {
      delay = pause - d;
      if (pause < kMaxWatchRetryPause) pause *= 2;
    }
    resetRetry(delay);
    setWatchError(*failure, delay);
    if (IsOutsideRoot(*failure)) {
      if (!warnedOutside) {
        Log().Warnln(failure->Text());
        warnedOutside = true;
      }
      db::LogFailure(evLogger(), "watching for changes encountered an event outside of the filesystem root");
    }
    // Ends the aggregator and error task of the failed watch only. The next watch needs a fresh
    // context, since a cancelled one can't be used again.
    aggrCancel();
    aggr = base::WithCancel(watchCtx);
    aggrCtx = aggr.first;
    aggrCancel = aggr.second;
  }
  // Cancelling first lets error tasks blocked in Receive return, so the wait at the end can
  // finish.
  aggrCancel();
  timer->Stop();
  watchCtx->Done().RemoveOnClose(endWatch);
  errTasks.Wait();
}

void folder::setWatchError(std::optional<base::Error> err, base::Duration nextTryIn) {
  std::optional<base::Error> prev;
  {
    std::lock_guard g(*watchMut_);
    prev = watchErr_;
    watchErr_ = err;
  }
  // The same error again, or none before and after, publishes no event. A repeated error is logged
  // at debug level only, so a watch that keeps failing doesn't fill the log.
  bool same = prev.has_value() == err.has_value() && (!err || *prev == *err);
  if (!same && evLogger()) {
    auto data = std::make_shared<events::MapData>();
    data->values["folder"] = cfg_.ID;
    if (prev) data->values["from"] = prev->Text();
    if (err) data->values["to"] = err->Text();
    evLogger()->Log(events::FolderWatchStateChanged, std::move(data));
  }
  if (!err) return;
  std::string msg = fmt::format("Error while trying to start filesystem watcher for folder {}, trying again in {}: {}",
                                cfg_.Description(), base::FormatDuration(nextTryIn), err->Text());
  if (!same) {
    Log().Infoln(msg);
  } else {
    Log().Debugln(msg);
  }
}

void folder::scanOnWatchErr(const base::Context* watchCtx) {
  bool failing;
  {
    std::lock_guard g(*watchMut_);
    failing = watchErr_.has_value();
  }
  // A zero delay makes the scan timer fire immediately, which scans the whole folder. Passing the
  // watch's context ends the wait if the watch is stopped before the loop takes the value.
  if (failing) handTo(&folder::scanDelay_, base::Duration(0), watchCtx);
}

}  // namespace talvorine::model
