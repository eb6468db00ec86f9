/*
 * Runs a job under a cancellable context and settles how it ends, then supplies the streams of a
 * push and the progress figures of a receive. Run, SetErr and the cancel calls may race, so the
 * error, the closing flag and the cancel function share one lock. The first error stays, and the
 * closing flag is set once, which decides who may fire the closed signal. Callbacks run after the
 * lock is released.
 */
#include "easyrsync/job.h"

#include <exception>

#include "easyrsync/task_manager.h"

namespace quillora::easyrsync {

// --- RsyncJobBase ---

void RsyncJobBase::SetContext(base::ContextPtr ctx, base::CancelFunc cancel) {
  // Call this before Run, which uses a stored cancel function and context as they are; the
  // function must therefore end that same context.
  std::lock_guard lk(mu_);
  ctx_ = std::move(ctx);
  cancelFn_ = std::move(cancel);
}

std::string RsyncJobBase::GetKey() const { return jobDetail_->GetKey(); }
std::string RsyncJobBase::GetParentKey() const { return jobDetail_->GetParentKey(); }

JobError RsyncJobBase::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

// For a job with a finish check, closed_ means only that it has left the queue; its result is
// known when the detail's own signal fires.
const base::StopSignal& RsyncJobBase::Finished() const {
  if (jobDetail_->needFinCheck()) {
    if (const base::StopSignal* f = jobDetail_->finished()) return *f;
  }
  return closed_;
}

void RsyncJobBase::SetErr(base::Error err) {
  bool close = false;
  {
    std::lock_guard lk(mu_);
    // With an error already kept, the call does nothing, not even close the job.
    if (err_) return;
    err_ = std::move(err);
    if (!closing_) closing_ = close = true;
  }
  // Watchers of the signal run on this task: never under the job's lock.
  if (close) closed_.Close();
}

void RsyncJobBase::setErrOnly(base::Error err) {
  std::lock_guard lk(mu_);
  if (!err_) err_ = std::move(err);
}

void RsyncJobBase::cancelWithError(base::Error err) {
  base::CancelFunc cancel;
  {
    // The error is stored before the cancel, so failures that the cancel causes in the run can't
    // replace the reason. The job is not marked closing here.
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(err);
    cancel = cancelFn_;
  }
  if (cancel) cancel();
}

base::Status RsyncJobBase::doExit() {
  auto st = closeQuiet();
  if (st) fireClosed();
  return st;
}

// Claims the close without firing the signal, so that Cancel can take the job out of the manager
// before watchers wake. Only the first caller succeeds.
base::Status RsyncJobBase::closeQuiet() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (closing_) return base::Fail(ErrAlreadyClosed());
    closing_ = true;
    cancel = cancelFn_;
  }
  if (cancel) cancel();
  return base::Ok();
}

base::Status RsyncJobBase::Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  base::ContextPtr jobCtx;
  {
    // Checking the closed state and arming the cancel function under one
    // hold of the lock: a cancel either finds the job closed before it runs
    // or finds the function that ends its run.
    std::lock_guard lk(mu_);
    if (closing_) {
      if (!err_) err_ = ErrAlreadyClosed();
      return base::Fail(ErrAlreadyClosed());
    }
    // A context set without a cancel function becomes the parent of the new one; otherwise the
    // caller's context does.
    if (!cancelFn_) {
      auto [c, cancel] = base::WithCancel(ctx_ ? ctx_ : ctx);
      ctx_ = c;
      cancelFn_ = cancel;
    }
    jobCtx = ctx_;
  }
  // An exception becomes the job's error, so closeJob below is still reached.
  try {
    jobDetail_->Run(jobCtx, mgr);
  } catch (const std::exception& e) {
    setErrOnly(base::Error(std::string("job failed: ") + e.what()));
  } catch (...) {
    setErrOnly(base::Error("job failed: unknown exception"));
  }
  // Read before closeJob, so an error recorded during or after the close doesn't change what Run
  // returns.
  JobError err = Err();
  (void)mgr.closeJob(*this);
  {
    // The run is over: let its context go, so that a job object kept after
    // it ended holds no watcher on the manager's life.
    std::lock_guard lk(mu_);
    ctx_.reset();
  }
  if (err) return base::Fail(*err);
  return base::Ok();
}

base::Status RsyncJobBase::Cancel(RsyncTaskManager& mgr, bool stop) {
  // Recorded before the signal fires, so watchers find the reason; an earlier error is kept.
  setErrOnly(stop ? ErrTaskStopped() : base::ErrCanceled());
  auto st = closeQuiet();
  if (st) {
    (void)mgr.removeJob(*this);
    fireClosed();
  } else {
    // Closed already, perhaps waiting for its finish check: abandon it.
    mgr.cancelFinCheck(GetKey());
  }
  // ErrAlreadyClosed comes back even when the call has just abandoned a waiting finish check.
  return st;
}

// --- fileStreamFactory ---

std::shared_ptr<RelayFactory> fileStreamFactory::GetRelayFactory() {
  RsyncTransport* t = mgr_.transport();
  return t ? t->GetRelayFactory() : nullptr;
}

base::Result<TransferStream> fileStreamFactory::OpenStream2(const base::ContextPtr& ctx, TransportControl control,
                                                            bool big) {
  RsyncTransport* t = mgr_.transport();
  // The manager may have no transport; here that is an error, while GetRelayFactory answers null.
  if (t == nullptr) return base::Fail("no transport");
  return t->OpenStream(ctx, basicInfo_->UserToken, basicInfo_->ToDevice,
                       static_cast<DeviceType>(basicInfo_->ToDeviceType), control, big);
}

base::Result<base::ConnPtr> fileStreamFactory::OpenStream(const base::ContextPtr& ctx) {
  auto r = OpenStream2(ctx, 0, false);
  if (!r) return base::Fail(r.error());
  return r->stream;
}

// --- fileRecvJob ---

fileRecvJob::fileRecvJob(JobInfo jobInfo, uint64_t sourceFileSize, base::TimePoint createdAt)
    : jobInfo_(std::move(jobInfo)), sourceFileSize_(sourceFileSize), lastTime_(createdAt) {}

void fileRecvJob::SetErr(std::string text) {
  // The latest text wins here, unlike the first error in RsyncJobBase.
  std::lock_guard lk(mu_);
  err_ = std::move(text);
}

std::string fileRecvJob::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

// Uses lastTime_ and lastRead_ without the lock, so calls must not overlap. An empty source
// returns early because progress divides by its size.
void fileRecvJob::updateSpeed(base::TimePoint now) {
  if (sourceFileSize_ == 0) return;
  uint64_t r = static_cast<uint64_t>(readTotal_.load(std::memory_order_relaxed));
  uint64_t m =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTime_).count()) + 1;
  // The added millisecond keeps the divisor above zero: 5,000,000 bytes after 499 ms give m = 500
  // and 10,000,000 bytes per second.
  uint64_t speed = (r - lastRead_) * 1000 / m;
  // The base moves only after more than 100 ms, so quick successive calls measure from the same
  // point instead of over tiny intervals.
  if (m > 100) {
    lastTime_ = now;
    lastRead_ = r;
  }
  downloadSecondBytes_.store(speed, std::memory_order_relaxed);
  progress_.store(static_cast<int64_t>(r * 100 / sourceFileSize_), std::memory_order_relaxed);
}

RsyncJobInfo fileRecvJob::GetInfo() const {
  RsyncJobInfo info;
  info.Key = jobInfo_.Key;
  info.FromRelPath = jobInfo_.FromRelPath;
  info.ToRelPath = jobInfo_.ToRelPath;
  // Without BasicInfo the device and token fields keep their defaults.
  if (jobInfo_.BasicInfo) {
    info.FromDevice = jobInfo_.BasicInfo->FromDevice;
    info.ToDevice = jobInfo_.BasicInfo->ToDevice;
    info.UserToken = jobInfo_.BasicInfo->UserToken;
  }
  info.Progress = progress_.load(std::memory_order_relaxed);
  // UploadSpeed carries the receiving rate here.
  info.UploadSpeed = static_cast<int64_t>(downloadSecondBytes_.load(std::memory_order_relaxed));
  info.TotalSize = sourceFileSize_;
  return info;
}

}  // namespace quillora::easyrsync
