/*
 * Carries one push from start to verdict. Run gives the job to cdcClientConn, which calls back
 * into startTransfer, AddWritten and setFinish. A transfer that sent data leaves its stream in
 * finishConn_, and finChecked later settles the job from what became of that stream. Meanwhile
 * updateSpeed turns the counters behind pstat_ into the speeds that GetInfo and GetSpeed return.
 * Pointers and the parent key are shared under mu_, while plain numbers are relaxed atomics, so a
 * snapshot can mix values of slightly different moments.
 */
#include "easyrsync/file_job.h"

#include <chrono>

#include "easyrsync/file_transfer.h"
#include "easyrsync/receiver.h"
#include "easyrsync/task_manager.h"
#include "easyrsync/wire.h"
#include "lib/fs/install.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {
namespace {

int64_t Nanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

RsyncFileJob::RsyncFileJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo,
                           base::Clock& clock)
    : jobBase(kJobTypeFilePush, this),
      clock_(clock),
      source_(std::move(source)),
      dest_(std::move(dest)),
      copySubAction_(std::move(copySubAction)),
      jobInfo_(std::move(jobInfo)) {
  // The first speed window opens at creation, not at the start of the transfer. 1000 bytes seen
  // 550 ms after creation therefore give 1000 * 1000 / 551 = 1814 bytes per second.
  lastTimeNs_.store(Nanos(clock_.Now()), std::memory_order_relaxed);
}

RsyncFileJobPtr NewFileJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo,
                           base::Clock& clock) {
  return std::make_shared<RsyncFileJob>(std::move(source), std::move(dest), std::move(copySubAction),
                                        std::move(jobInfo), clock);
}

std::string RsyncFileJob::GetParentKey() const {
  std::lock_guard lk(mu_);
  return jobInfo_.ParentKey;
}

void RsyncFileJob::SetParentKey(std::string key) {
  std::lock_guard lk(mu_);
  jobInfo_.ParentKey = std::move(key);
}

RsyncJobInfo RsyncFileJob::GetInfo() {
  RsyncJobInfo info;
  // Copying the pointer under the lock keeps the counters alive after it is released, even if
  // startTransfer swaps in new ones meanwhile.
  std::shared_ptr<progressStat> p;
  {
    std::lock_guard lk(mu_);
    info.Key = jobInfo_.Key;
    info.ParentKey = jobInfo_.ParentKey;
    if (jobInfo_.BasicInfo) {
      const JobBasicInfo& b = *jobInfo_.BasicInfo;
      info.UserToken = b.UserToken;
      info.FromDevice = b.FromDevice;
      info.FromDeviceName = b.FromDeviceName;
      info.ToDevice = b.ToDevice;
      info.ToDeviceName = b.ToDeviceName;
    }
    info.FromRelPath = jobInfo_.FromRelPath;
    info.ToRelPath = jobInfo_.ToRelPath;
    p = pstat_;
  }
  info.Progress = progress_.load(std::memory_order_relaxed);
  info.DownloadSpeed = downloadSecondBytes_.load(std::memory_order_relaxed);
  info.UploadSpeed = uploadSecondBytes_.load(std::memory_order_relaxed);
  // Read from the live counter, so it includes bytes that updateSpeed has not seen yet; it is 0
  // before startTransfer.
  info.WriteTotal = p ? static_cast<uint64_t>(p->writeTotal.load(std::memory_order_relaxed)) : 0;
  info.ReadTotal = readTotal_.load(std::memory_order_relaxed);
  info.TotalSize = static_cast<uint64_t>(totalSize_.load(std::memory_order_relaxed));
  info.CopySubAction = copySubAction_;
  info.IsDir = false;
  if (JobError e = jobBase.Err()) info.Err = e->Text();
  return info;
}

// A failed transfer returns before setFinish, so needFinCheck stays false and the error recorded
// here is its result.
void RsyncFileJob::Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  mgr.reportJobStarted(*this);
  // Read without mu_, because only ParentKey changes after construction.
  std::shared_ptr<const JobBasicInfo> basic = jobInfo_.BasicInfo;
  if (!basic) basic = std::make_shared<const JobBasicInfo>();
  fileStreamFactory factory(std::move(basic), mgr);
  if (auto s = cdcClientConn(ctx, factory, source_, dest_, copySubAction_, this); !s) jobBase.setErrOnly(s.error());
}

void RsyncFileJob::startTransfer(int64_t totalSize) {
  totalSize_.store(totalSize, std::memory_order_relaxed);
  auto p = std::make_shared<progressStat>();
  std::lock_guard lk(mu_);
  pstat_ = std::move(p);
}

// Bytes reported before startTransfer has made the counters are dropped.
void RsyncFileJob::AddWritten(int64_t n) {
  std::shared_ptr<progressStat> p;
  {
    std::lock_guard lk(mu_);
    p = pstat_;
  }
  if (p) p->writeTotal.fetch_add(n, std::memory_order_relaxed);
}

// Stream and time are set under one lock, so finChecker cannot pair a new stream with an old time.
void RsyncFileJob::setFinish(base::ConnPtr stream, base::TimePoint at) {
  std::lock_guard lk(mu_);
  finishConn_ = std::move(stream);
  finAt_ = at;
}

bool RsyncFileJob::needFinCheck() const {
  std::lock_guard lk(mu_);
  return finishConn_ != nullptr;
}

// shared_from_this needs a job that a shared_ptr already owns, which is why jobs come from
// NewFileJob.
jobFinCheckPtr RsyncFileJob::finChecker() {
  auto e = std::make_shared<jobFinCheck>();
  e->job = JobOf(shared_from_this());
  std::lock_guard lk(mu_);
  e->c = finishConn_;
  e->finAt = finAt_;
  return e;
}

// The exchange lets the first verdict win; a later or concurrent call returns without closing,
// reporting or removing again.
void RsyncFileJob::finChecked(RsyncTaskManager& mgr, const JobError& outcome) {
  if (checked_.exchange(true)) return;
  base::ConnPtr c;
  {
    std::lock_guard lk(mu_);
    c = finishConn_;
  }
  if (c) (void)c->Close();
  if (outcome) {
    jobBase.SetErr(*outcome);
  } else {
    progress_.store(100, std::memory_order_relaxed);
    // Confirmed by the receiver (installed and synced there): the source
    // may go, and one that stayed fails the job.
    if (copySubAction_ == "move") {
      const std::string src = utils::RealPathNormalize(source_, "");
      fs::NoteDurable(fs::DurableStep::kRemoveSource, src);
      // A source that is already gone counts as moved. Another failure becomes the job's error,
      // although progress already stands at 100.
      if (auto s = LocalFs()->Remove(src); !s && !fs::IsNotExist(s.error())) {
        jobBase.SetErr(base::Error(s.error().Text() + ": " + fs::ErrSourceStayed().Text(), fs::ErrSourceStayed()));
      }
    }
  }
  mgr.reportJobClosed(*this);
  {
    std::lock_guard lk(mu_);
    finishConn_.reset();
  }
  // Last: whoever waits on it finds the verdict recorded.
  finCh_.Close();
}

// Speed is the bytes since the window start, times 1000, divided by the elapsed milliseconds. The
// added 1 prevents a division by zero when two calls fall in the same millisecond.
void RsyncFileJob::updateSpeed() {
  std::shared_ptr<progressStat> p;
  {
    std::lock_guard lk(mu_);
    p = pstat_;
  }
  if (!p) return;
  auto r = static_cast<uint64_t>(p->readTotal.load(std::memory_order_relaxed));
  auto w = static_cast<uint64_t>(p->writeTotal.load(std::memory_order_relaxed));
  int64_t now = Nanos(clock_.Now());
  uint64_t elapsed = static_cast<uint64_t>((now - lastTimeNs_.load(std::memory_order_relaxed)) / 1000000) + 1;
  uint64_t down = (r - readTotal_.load(std::memory_order_relaxed)) * 1000 / elapsed;
  uint64_t up = (w - writeTotal_.load(std::memory_order_relaxed)) * 1000 / elapsed;
  // Shorter windows keep their start, so frequent calls average over a growing span. With 1000 new
  // bytes, 30 ms gives 1000000 / 31 = 32258; at 110 ms it gives 1000000 / 111 = 9009 and the next
  // window starts from here.
  if (elapsed > 100) {
    lastTimeNs_.store(now, std::memory_order_relaxed);
    readTotal_.store(r, std::memory_order_relaxed);
    writeTotal_.store(w, std::memory_order_relaxed);
  }
  downloadSecondBytes_.store(static_cast<int64_t>(down), std::memory_order_relaxed);
  uploadSecondBytes_.store(static_cast<int64_t>(up), std::memory_order_relaxed);
}

std::pair<int64_t, int64_t> RsyncFileJob::GetSpeed() const {
  return {downloadSecondBytes_.load(std::memory_order_relaxed), uploadSecondBytes_.load(std::memory_order_relaxed)};
}

}  // namespace quillora::easyrsync
