// The transfer task manager against plain code doing the same work:
// - 100,000 no-op jobs from AddJob to their close report, against the same
//   jobs run on a plain pool of 5 threads over base::Queue (target <= 3x);
// - the task list over 1,000 top-level jobs and 20,000 children, against
//   building and sorting the same infos directly (target <= 1.5x).
// Prints each ratio beside its anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/common/reporter.h"
#include "easyrsync/job.h"
#include "easyrsync/task_manager.h"
#include "lib/base/queue.h"
#include "lib/logger/logger.h"

namespace {

using namespace quillora;
using namespace quillora::easyrsync;

// A job kind that does nothing; optionally a directory job with file
// counts, or a child that waits for a finish check that never starts.
class NoopJob final : public RsyncJobDetail, public FileAccount, public std::enable_shared_from_this<NoopJob> {
 public:
  // jobBase keeps a link to this object, so the job must stay at one address. BasicInfo is filled
  // here because GetInfo reads it without a null check.
  NoopJob(std::string key, int type, std::string parent) : jobBase(type, this) {
    rec.Key = std::move(key);
    rec.ParentKey = std::move(parent);
    rec.FromRelPath = "main/src";
    rec.ToRelPath = "main/dst";
    rec.BasicInfo = std::make_shared<JobBasicInfo>();
    rec.BasicInfo->FromDevice = "AAAA0001";
    rec.BasicInfo->ToDevice = "BBBB0002";
    rec.BasicInfo->UserToken = "user";
  }
  RsyncJobBase jobBase;
  JobInfo rec;
  bool isDir = false;
  bool needFin = false;
  // Not owned: the signal must outlive the job's Run.
  const base::StopSignal* hold = nullptr;  // Run waits for it when set
  base::StopSignal finCh;

  // Builds a fresh copy on each call, strings included. That copying is a large part of what the
  // list benchmarks measure on both sides.
  RsyncJobInfo GetInfo() override {
    RsyncJobInfo i;
    i.Key = rec.Key;
    i.ParentKey = rec.ParentKey;
    i.UserToken = rec.BasicInfo->UserToken;
    i.FromDevice = rec.BasicInfo->FromDevice;
    i.ToDevice = rec.BasicInfo->ToDevice;
    i.FromRelPath = rec.FromRelPath;
    i.ToRelPath = rec.ToRelPath;
    i.Progress = 40;
    i.IsDir = isDir;
    auto e = jobBase.Err();
    if (e) i.Err = e->Text();
    return i;
  }
  const JobInfo& GetJobInfo() const override { return rec; }
  std::string GetKey() const override { return rec.Key; }
  std::string GetParentKey() const override { return rec.ParentKey; }
  // shared_from_this needs an existing shared owner, so jobs have to be created through NewNoop
  // and not on the stack.
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr&, RsyncTaskManager&) override {
    if (hold) hold->Wait();
  }
  void UpdateProgress(int64_t) override {}
  // Constant counts give the manager and the direct code the same input for a directory's
  // progress.
  FileSentCount FileSent() override { return {10, 40, base::TimePoint(std::chrono::seconds(1))}; }
  bool needFinCheck() const override { return needFin; }
  // The check holds a shared reference, so the job stays alive as long as its pending check does.
  jobFinCheckPtr finChecker() override {
    auto e = std::make_shared<jobFinCheck>();
    e->job = Job();
    return e;
  }
  const base::StopSignal* finished() const override { return &finCh; }
};

std::shared_ptr<NoopJob> NewNoop(std::string key, int type = kJobTypeFilePush, std::string parent = "") {
  return std::make_shared<NoopJob>(std::move(key), type, std::move(parent));
}

// Counts close reports and wakes a waiter at a target.
class Counter {
 public:
  // fetch_add returns the old value, so exactly one caller sees the target reached and notifies.
  // Taking the lock first closes the gap between the waiter's test and its sleep, in which the
  // wake-up would be lost. Wait may return before that caller has the lock, so the Counter must
  // outlive the threads that call Add.
  void Add() {
    if (n_.fetch_add(1, std::memory_order_relaxed) + 1 == target_) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  // target_ is a plain integer read by Add, so this has to run before other threads start
  // counting.
  void Reset(int64_t target) {
    n_ = 0;
    target_ = target;
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_.load() >= target_; });
  }

 private:
  std::atomic<int64_t> n_{0};
  int64_t target_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

constexpr int kJobs = 100000;

// Gives each job its own key. Both pool benchmarks call this with timing paused, so building
// 100,000 jobs is not measured.
std::vector<std::shared_ptr<NoopJob>> MakeJobs() {
  std::vector<std::shared_ptr<NoopJob>> jobs;
  jobs.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) jobs.push_back(NewNoop("rsync:/BBBB0002/main/n" + std::to_string(i)));
  return jobs;
}

// Times the span from the first AddJob to the last close report. Creating and starting the
// manager, and tearing it down, fall in the paused parts.
void BM_ManagerNoopJobs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto jobs = MakeJobs();
    Counter closed;
    closed.Reset(kJobs);
    // The callback refers to closed, which is declared before mgr and is therefore still there
    // while the manager shuts down.
    auto mgr = NewRsyncTaskManager(nullptr, nullptr, [&](const RsyncJobInfo&) { closed.Add(); });
    mgr->Start(base::Background());
    state.ResumeTiming();
    for (auto& j : jobs) {
      if (!mgr->AddJob(JobOf(j))) state.SkipWithError("AddJob failed");
    }
    closed.Wait();
    state.PauseTiming();
    mgr.reset();
    jobs.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_PlainPoolNoopJobs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto jobs = MakeJobs();
    Counter closed;
    closed.Reset(kJobs);
    // Declared before the manager that uses it, so that it is destroyed after it.
    base::ManualClock clock;
    RsyncTaskManager idle(nullptr, nullptr, nullptr, clock);  // the kinds' Run takes a manager
    base::Queue<std::shared_ptr<NoopJob>> q(1024);
    std::vector<std::thread> pool;
    auto ctx = base::Background();
    for (int t = 0; t < 5; ++t) {
      pool.emplace_back([&] {
        // Receive yields an empty value once the queue is closed and drained, which ends the
        // thread.
        while (auto j = q.Receive()) {
          (*j)->Run(ctx, idle);
          // The manager hands an info to its close report, so the anchor builds one too;
          // DoNotOptimize stops the compiler from dropping the unused result.
          RsyncJobInfo info = (*j)->GetInfo();
          benchmark::DoNotOptimize(info);
          closed.Add();
        }
      });
    }
    state.ResumeTiming();
    for (auto& j : jobs) q.Send(j);
    closed.Wait();
    state.PauseTiming();
    // Closing comes before joining: without it the pool threads would stay blocked in Receive and
    // join would not return.
    q.Close();
    for (auto& t : pool) t.join();
    jobs.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

// 1,000 top-level directory jobs (two running, the rest queued) and 20,000
// children waiting for their finish check.
struct ListFixture {
  static constexpr int kTop = 1000, kChildren = 20000;

  ListFixture() : mgr(NewRsyncTaskManager(nullptr, nullptr, nullptr, clock)) {
    mgr->Start(base::Background());
    for (int i = 0; i < kTop; ++i) {
      auto j = NewNoop("rsync:/BBBB0002/main/top" + std::to_string(i), kJobTypeDirPush);
      j->isDir = true;
      // Keeps a started job inside Run until the fixture is torn down, so the list stays the same
      // while it is measured.
      j->hold = &release;
      top.push_back(j);
      (void)mgr->AddJob(JobOf(j));
    }
    for (int i = 0; i < kChildren; ++i) {
      // Children are dealt out in turn, 20 to each parent. Child 1234 goes to top-level job 234
      // and gets the key "rsync:/BBBB0002/main/top234/c1234".
      const std::string& parent = top[i % kTop]->rec.Key;
      auto c = NewNoop(parent + "/c" + std::to_string(i), kJobTypeFilePush, parent);
      c->needFin = true;
      children.push_back(c);
      (void)mgr->AddJob(JobOf(c));
    }
    // Wait until every child has left its queue for the finish checks.
    while (true) {
      // The listing is complete at 21,000 jobs, 1,000 parents and 20,000 children. Measuring
      // sooner would time a shorter list.
      auto jobs = mgr->getJobs("");
      if (jobs && jobs->size() == static_cast<size_t>(kTop + kChildren)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto all = mgr->getJobs("");
    // A snapshot of the manager's own job list, so that the direct benchmark walks the same jobs
    // in the same order.
    listed = *all;
  }
  // Releases the held jobs first; a manager destroyed while its jobs still sit in Run would have
  // workers that cannot finish.
  ~ListFixture() {
    release.Close();
    mgr.reset();
  }

  // This clock and the release signal stand before mgr because members are built in order and
  // destroyed in reverse: the manager's constructor already needs the clock.
  base::ManualClock clock;  // no ticks: the finish checks never start
  base::StopSignal release;
  std::unique_ptr<RsyncTaskManager> mgr;
  std::vector<std::shared_ptr<NoopJob>> top, children;
  std::vector<RsyncJobPtr> listed;
};

// Built on the first call and shared by both list benchmarks, which call it before their timed
// loop. They only read from it.
ListFixture& Fixture() {
  static ListFixture f;
  return f;
}

void BM_ManagerRunningJobs(benchmark::State& state) {
  ListFixture& f = Fixture();
  for (auto _ : state) {
    auto r = f.mgr->RunningJobs(true, true);
    // Children are nested under their parents, so the result must hold 1,000 entries and not
    // 21,000.
    if (!r || r->Result.size() != ListFixture::kTop) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(r);
  }
}

// The same infos built and sorted directly from the same jobs.
void BM_DirectRunningJobs(benchmark::State& state) {
  ListFixture& f = Fixture();
  for (auto _ : state) {
    std::vector<RsyncJobInfo> result;
    std::unordered_map<std::string, std::vector<RsyncJobInfo>> childs;
    std::unordered_map<std::string, FileSentCount> sent;
    for (const RsyncJobPtr& j : f.listed) {
      RsyncJobInfo info = j->JobDetail().GetInfo();
      if (!info.ParentKey.empty()) {
        // The map entry is looked up before push_back moves the info's contents, so ParentKey is
        // still intact when it serves as the key.
        childs[info.ParentKey].push_back(std::move(info));
        continue;
      }
      // The cast from the job detail to its file counts throws if a directory job does not
      // implement FileAccount; NoopJob derives from both.
      if (info.IsDir) sent[info.Key] = dynamic_cast<FileAccount&>(j->JobDetail()).FileSent();
      result.push_back(std::move(info));
    }
    for (RsyncJobInfo& info : result) {
      // Folds the children into their parent: speeds are added up and progress is summed. Twenty
      // children at 40 give a sum of 800, which goes into EstimateProgress with the child count
      // and the parent's file counts.
      auto it = childs.find(info.Key);
      if (it == childs.end()) continue;
      int64_t sum = 0;
      for (auto& c : it->second) {
        info.DownloadSpeed += c.DownloadSpeed;
        info.UploadSpeed += c.UploadSpeed;
        sum += c.Progress;
      }
      const FileSentCount& s = sent[info.Key];
      info.Progress = EstimateProgress(info.Progress, static_cast<int64_t>(it->second.size()), s.sent, s.total, sum,
                                       true, 5000, 3000);
      // Moved last, because the child count passed above is read from the same vector.
      info.Childs = std::move(it->second);
    }
    // Parents all have an empty ParentKey here, so Key decides. The order is that of text, which
    // puts "top10" before "top2".
    std::sort(result.begin(), result.end(), [](const RsyncJobInfo& a, const RsyncJobInfo& b) {
      return a.ParentKey != b.ParentKey ? a.ParentKey < b.ParentKey : a.Key < b.Key;
    });
    benchmark::DoNotOptimize(result);
  }
}

// Real time is needed because the work happens on other threads; the calling thread's CPU time
// would leave most of it out.
BENCHMARK(BM_ManagerNoopJobs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PlainPoolNoopJobs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ManagerRunningJobs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DirectRunningJobs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// Prints each manager figure as a multiple of its anchor.
class RatioReporter : public quillora::bench::common::TimeReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* what, const char* mine, const char* anchor, double target) {
      double m = time_[mine], a = time_[anchor];
      // A benchmark left out by a filter has no time, so its line is skipped and nothing is
      // divided by zero. For example, 300 ms against 150 ms prints 2.00x.
      if (m > 0 && a > 0) std::printf("%s: %.1f ms against %.1f ms: %.2fx (target <= %.1fx)\n", what, m, a, m / a, target);
    };
    ratio("100,000 no-op jobs, AddJob to close report", "BM_ManagerNoopJobs", "BM_PlainPoolNoopJobs", 3.0);
    ratio("task list of 1,000 jobs and 20,000 children", "BM_ManagerRunningJobs", "BM_DirectRunningJobs", 1.5);
  }
};

}  // namespace

int main(int argc, char** argv) {
  (void)logger::SwitchDefault(logger::Discard());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
