// Test doubles of the transfer-job tests: a scripted job kind whose Run
// waits on a latch, a scripted stream whose read deadlines follow a manual
// clock, and a manager harness that records start and close reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "easyrsync/job.h"
#include "easyrsync/task_manager.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"

namespace quillora::easyrsync::testing {

using namespace std::chrono_literals;

// Every wait of these tests is bounded by this much real time.
inline constexpr auto kBound = 20s;

// Polls pred every 200 microseconds on the calling thread and holds no lock, so pred must do its
// own locking. The time limit is looked at only after pred returned false, so pred runs at least
// once. The limit is real time and does not depend on a manual clock.
template <typename Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

inline bool Fired(const base::StopSignal& s) { return s.WaitFor(kBound); }

// No error gives the empty string, so an expected "" means success.
inline std::string Text(const JobError& e) { return e ? e->Text() : ""; }

// A job kind driven by the test.
class ScriptedJob final : public RsyncJobDetail, public FileAccount, public std::enable_shared_from_this<ScriptedJob> {
 public:
  // The jobBase member is declared first, so it receives this before rec and the other members are
  // constructed. BasicInfo is allocated here because GetInfo dereferences it unchecked.
  ScriptedJob(std::string key, int jobType, std::string parentKey) : jobBase(jobType, this) {
    rec.Key = std::move(key);
    rec.ParentKey = std::move(parentKey);
    rec.FromRelPath = "main/src";
    rec.ToRelPath = "main/dst";
    rec.BasicInfo = std::make_shared<JobBasicInfo>();
    rec.BasicInfo->FromDevice = "AAAA0001";
    rec.BasicInfo->ToDevice = "BBBB0002";
    rec.BasicInfo->UserToken = "user-1";
  }
  // Jobs must be owned by a shared_ptr: job() calls shared_from_this, which throws on an object
  // that has no such owner.
  static std::shared_ptr<ScriptedJob> New(std::string key, int jobType = kJobTypeFilePush,
                                          std::string parentKey = "") {
    return std::make_shared<ScriptedJob>(std::move(key), jobType, std::move(parentKey));
  }
  RsyncJobPtr job() { return JobOf(shared_from_this()); }

  RsyncJobBase jobBase;
  JobInfo rec;

  // The script: Run waits for Release (or the end of its context) unless
  // waitRelease is off, then records failWith, or throws.
  bool waitRelease = true;
  bool keepRunCtx = true;  // off: only a weak reference to the run's context is kept
  std::optional<base::Error> failWith;
  bool throwInRun = false;
  void Release() { released.Close(); }

  // What the task lists read.
  std::atomic<int64_t> progress{0};
  std::atomic<int64_t> downloadSpeed{0};
  std::atomic<int64_t> uploadSpeed{0};
  bool isDir = false;
  FileSentCount sent;

  // A finish check over finConn, wanted while needFin is set.
  std::atomic<bool> needFin{false};
  // finConn and finAt are plain fields that finChecker reads, so set both before storing true in
  // needFin; the atomic store then makes them visible to the thread that sees it.
  base::ConnPtr finConn;
  base::TimePoint finAt;
  base::StopSignal finCh;

  // Observations.
  base::StopSignal started;
  base::StopSignal released;
  std::atomic<int> runs{0};
  std::atomic<int> speedUpdates{0};

  std::thread::id RunThread() {
    std::lock_guard lk(mu_);
    return runThread_;
  }
  base::ContextPtr RunCtx() {
    std::lock_guard lk(mu_);
    return runCtx_;
  }
  std::weak_ptr<base::Context> RunCtxWeak() {
    std::lock_guard lk(mu_);
    return runCtxWeak_;
  }
  std::vector<JobError> FinOutcomes() {
    std::lock_guard lk(mu_);
    return finOutcomes_;
  }

  RsyncJobInfo GetInfo() override {
    RsyncJobInfo i;
    i.Key = rec.Key;
    i.ParentKey = rec.ParentKey;
    i.UserToken = rec.BasicInfo->UserToken;
    i.FromDevice = rec.BasicInfo->FromDevice;
    i.ToDevice = rec.BasicInfo->ToDevice;
    i.FromRelPath = rec.FromRelPath;
    i.ToRelPath = rec.ToRelPath;
    i.Progress = progress.load();
    i.DownloadSpeed = downloadSpeed.load();
    i.UploadSpeed = uploadSpeed.load();
    i.IsDir = isDir;
    i.CopySubAction = "rsync";
    i.Err = Text(jobBase.Err());
    return i;
  }
  const JobInfo& GetJobInfo() const override { return rec; }
  std::string GetKey() const override { return rec.Key; }
  std::string GetParentKey() const override { return rec.ParentKey; }
  RsyncJobPtr Job() override { return job(); }
  // Records what the test observes first, then acts out the script: throw, or wait and then record
  // failWith. The end of the context counts as a release, so failWith is recorded after a
  // cancelled wait too.
  void Run(const base::ContextPtr& ctx, RsyncTaskManager&) override {
    {
      std::lock_guard lk(mu_);
      runThread_ = std::this_thread::get_id();
      // With keepRunCtx off, runCtx_ stays null and this job does not prolong the context's life,
      // so a test can use the weak reference to see whether the context is gone.
      if (keepRunCtx) runCtx_ = ctx;
      runCtxWeak_ = ctx;
    }
    runs++;
    // Closed last, so that a test woken by started already finds the thread, the context and the
    // run count in place.
    started.Close();
    if (throwInRun) throw std::runtime_error("scripted failure");
    if (waitRelease) {
      // Joins two signals into one wait: whichever closes first closes any. Both callbacks refer
      // to this local, so they must be removed before the block ends.
      base::StopSignal any;
      uint64_t a = released.OnClose([&] { any.Close(); });
      uint64_t b = ctx->Done().OnClose([&] { any.Close(); });
      bool ok = any.WaitFor(kBound);
      released.RemoveOnClose(a);
      ctx->Done().RemoveOnClose(b);
      // A forgotten Release shows up as a job error after kBound instead of hanging the test.
      if (!ok) jobBase.setErrOnly(base::Error("scripted job was never released"));
    }
    if (failWith) jobBase.setErrOnly(*failWith);
  }
  void UpdateProgress(int64_t p) override { progress = p; }
  FileSentCount FileSent() override { return sent; }
  bool needFinCheck() const override { return needFin.load(); }
  jobFinCheckPtr finChecker() override {
    auto e = std::make_shared<jobFinCheck>();
    e->job = job();
    e->c = finConn;
    e->finAt = finAt;
    return e;
  }
  const base::StopSignal* finished() const override { return &finCh; }
  void finChecked(RsyncTaskManager& mgr, const JobError& outcome) override {
    // The first outcome stands: a later call records nothing and sends no second report.
    if (finCh.Closed()) return;
    {
      std::lock_guard lk(mu_);
      finOutcomes_.push_back(outcome);
    }
    if (finConn) (void)finConn->Close();
    if (outcome) {
      jobBase.SetErr(*outcome);
    } else {
      progress = 100;
    }
    // Closed after the outcome, the error and the progress are stored, so whoever waits on finCh
    // can read them at once.
    finCh.Close();
    mgr.reportJobClosed(*this);
  }
  void updateSpeed() override { speedUpdates++; }

 private:
  std::mutex mu_;
  std::thread::id runThread_;
  base::ContextPtr runCtx_;
  std::weak_ptr<base::Context> runCtxWeak_;
  std::vector<JobError> finOutcomes_;
};
using ScriptedPtr = std::shared_ptr<ScriptedJob>;

// A stream fed by the test; its read deadline follows the given clock.
class ScriptConn final : public base::Conn {
 public:
  explicit ScriptConn(base::Clock& clock) : clock_(clock) {}
  ~ScriptConn() override {
    // Declared outside the locked block so that the timer is destroyed after mu_ is released: its
    // callback takes mu_, and a destructor waiting for a running callback would otherwise
    // deadlock.
    std::unique_ptr<base::Timer> t;
    {
      std::lock_guard lk(mu_);
      t = std::move(timer_);
    }
  }

  void Push(std::string_view data) {
    std::lock_guard lk(mu_);
    buf_.append(data);
    cv_.notify_all();
  }
  // The peer closes: reads see the end of the stream after the data.
  void CloseRemote() {
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  // Waits until n reads have blocked for want of data.
  bool WaitBlocked(size_t n) {
    // Counts the reads that have ever blocked, not those blocked now: after one read has blocked
    // and returned, waiting for the next takes n = 2.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return blocked_.size() >= n; });
  }
  // The time limit each blocked read had when it began waiting.
  std::vector<base::Duration> Limits() {
    std::lock_guard lk(mu_);
    return blocked_;
  }
  bool LocallyClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Buffered data goes out before a local close, the end of the stream or a timeout is reported,
  // in that order of rank. After Push("abcdef"), a 4-byte buffer gets "abcd", the next read "ef",
  // and a third blocks.
  base::Result<size_t> Read(std::span<char> b) override {
    std::unique_lock lk(mu_);
    bool counted = false;
    while (true) {
      if (!buf_.empty()) {
        size_t n = std::min(b.size(), buf_.size());
        std::memcpy(b.data(), buf_.data(), n);
        buf_.erase(0, n);
        return n;
      }
      if (closed_) return base::Fail(base::ErrClosed());
      if (eof_) return size_t{0};
      if (expired_) return base::Fail(base::ErrTimeout());
      // A read counts once however often it is woken, and keeps the limit it first had. Zero
      // stands for no deadline; a deadline 30 s ahead of the clock records 30 s.
      if (!counted) {
        counted = true;
        blocked_.push_back(deadline_ == base::TimePoint{} ? base::Duration::zero() : deadline_ - clock_.Now());
        cv_.notify_all();
      }
      // No real-time limit here: only data, a close or a deadline change or expiry ends the wait.
      cv_.wait(lk);
    }
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"pipe", "local"}; }
  base::Addr RemoteAddr() const override { return {"pipe", "remote"}; }
  // Replaces the deadline and clears an earlier expiry; a default TimePoint means none. The old
  // timer is moved out and destroyed after the lock is released, as in the destructor.
  base::Status SetReadDeadline(base::TimePoint t) override {
    std::unique_ptr<base::Timer> old;
    {
      std::lock_guard lk(mu_);
      old = std::move(timer_);
      uint64_t gen = ++gen_;
      deadline_ = t;
      expired_ = false;
      if (t != base::TimePoint{}) {
        base::Duration d = t - clock_.Now();
        // A deadline already reached expires at once without a timer, and the notify below wakes
        // blocked reads to see it.
        if (d <= base::Duration::zero()) {
          expired_ = true;
        } else {
          timer_ = clock_.AfterFunc(d, [this, gen] {
            std::lock_guard g(mu_);
            // A callback of a replaced timer may still be waiting for mu_. If it carries 1 and
            // gen_ is now 2, it returns without expiring the new deadline.
            if (gen != gen_) return;
            expired_ = true;
            cv_.notify_all();
          });
        }
      }
      cv_.notify_all();
    }
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool eof_ = false;
  bool closed_ = false;
  bool expired_ = false;
  uint64_t gen_ = 0;
  base::TimePoint deadline_;
  std::unique_ptr<base::Timer> timer_;
  std::vector<base::Duration> blocked_;
};

// A started manager on a manual clock that records its reports.
class Harness {
 public:
  explicit Harness(RsyncTaskManager::TestHooks hooks = {}, bool withClosedFn = true,
                   std::shared_ptr<RsyncTransport> transport = nullptr) {
    // Stays empty when withClosedFn is off; closed_ then never fills, and WaitClosedReports for
    // one or more runs into its time limit.
    OnJobEventFunc closedFn;
    if (withClosedFn) {
      closedFn = [this](const RsyncJobInfo& i) {
        std::lock_guard lk(mu_);
        closed_.push_back(i);
        cv_.notify_all();
      };
    }
    mgr = NewRsyncTaskManager(
        std::move(transport),
        [this](const RsyncJobInfo& i) {
          // No notify here, since cv_ is waited on only for closed_.
          std::lock_guard lk(mu_);
          started_.push_back(i);
        },
        closedFn, clock);
    // Set before Start, so that the running manager has the hooks from its beginning.
    mgr->SetTestHooks(std::move(hooks));
    mgr->Start(base::Background());
  }
  // The manager must go first: mu_, cv_ and the report lists are declared after mgr and would
  // otherwise be destroyed before it, while its callbacks still use them.
  ~Harness() { mgr.reset(); }

  // Waits until the actor has served every request sent before.
  bool Barrier() {
    // Shared with the request, because the actor may run it after this wait has given up.
    auto done = std::make_shared<base::StopSignal>();
    if (!mgr->syncFunc(nullptr, [done](const base::ContextPtr&) { done->Close(); })) return false;
    return Fired(*done);
  }
  std::vector<RsyncJobInfo> Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::vector<RsyncJobInfo> Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  bool WaitClosedReports(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return closed_.size() >= n; });
  }
  // Waits until no accepted job holds key any more.
  bool WaitLeft(const std::string& key) {
    return Eventually([&] {
      // A failed lookup counts as not yet left, so only a successful, empty answer ends the wait.
      auto r = mgr->getJobs(key);
      return r && r->empty();
    });
  }

  // Declared before mgr so that it outlives the manager that was given it.
  base::ManualClock clock;
  std::unique_ptr<RsyncTaskManager> mgr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RsyncJobInfo> closed_;
  std::vector<RsyncJobInfo> started_;
};

}  // namespace quillora::easyrsync::testing
