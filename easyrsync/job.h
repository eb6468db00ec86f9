// The contract of transfer jobs. RsyncJob is what the task manager drives
// (queueing, running, cancelling, closing, errors); RsyncJobDetail is what
// each job kind supplies (its work, its info for the task lists, speed and
// progress, an optional finish check). RsyncJobBase implements RsyncJob once
// for every kind: a kind holds one as its member `jobBase`, points it at
// itself and hands it to the manager. RsyncTransport and StreamFactory are
// how the engine obtains transfer streams; fileRecvJob is the entry the
// server side keeps for a file a peer is pushing to this device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/api/transport.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/stop.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::easyrsync {

using sdkbase::message::DeviceType;
using sdkbase::message::JobBasicInfo;
using sdkbase::message::JobInfo;
using sdkbase::message::RsyncJobInfo;

// The peer transport's stream control (0 ordinary, 1 a big transfer),
// passed through unchanged.
using app::api::TransportControl;

// Job types: one queue of the task manager each.
inline constexpr int kJobTypeFilePush = 0;     // RsyncFileJob
inline constexpr int kJobTypeDirPush = 1;      // RsyncDirJob
inline constexpr int kJobTypeNetFile = 2;      // NetFileJob, ServerCopyJob
inline constexpr int kJobTypeNetDir = 3;       // NetDirJob
inline constexpr int kJobTypeExtand = 4;       // ExtandJob
inline constexpr int kJobTypeCount = 5;

// How many bytes of the destination file a receiver signs at most: 2^44 - 20,480.
inline constexpr int64_t kAcceptSize = 17592186023936;

// Errors of jobs and of the task manager (compared by identity).
#define QUILLORA_EASYRSYNC_ERROR(name, text)  \
  inline const base::Error& name() {          \
    static const base::Error e(text);         \
    return e;                                 \
  }
QUILLORA_EASYRSYNC_ERROR(ErrTaskExist, "task already exist")
QUILLORA_EASYRSYNC_ERROR(ErrJobNotFound, "job not found")
QUILLORA_EASYRSYNC_ERROR(ErrManagerExit, "task manager already exit")
QUILLORA_EASYRSYNC_ERROR(ErrGetJobFailed, "get job failed")
QUILLORA_EASYRSYNC_ERROR(ErrGetJobsFailed, "get jobs failed")
QUILLORA_EASYRSYNC_ERROR(ErrTaskTimeout, "task timeout")
QUILLORA_EASYRSYNC_ERROR(ErrAlreadyClosed, "already closed")
QUILLORA_EASYRSYNC_ERROR(ErrTaskStopped, "task stopped")
QUILLORA_EASYRSYNC_ERROR(ErrUnexpectedClosed, "unexpected closed")
#undef QUILLORA_EASYRSYNC_ERROR
// A cancel records base::ErrCanceled() ("context canceled").

// The 19 bytes with which a receiver confirms a complete file.
inline constexpr std::string_view kFinishMarker = "vezoz-markas-finish";

class RsyncTaskManager;
class RelayFactory;  // the relay contract of whole-file copies
class RsyncJob;
class RsyncJobDetail;
using RsyncJobPtr = std::shared_ptr<RsyncJob>;
// A job's error: none, or the first one recorded.
using JobError = std::optional<base::Error>;

// One job waiting for its finish marker.
struct jobFinCheck {
  RsyncJobPtr job;
  base::ConnPtr c;        // the kept stream on which the marker comes
  base::TimePoint finAt;  // when the job finished sending
  int check = 0;          // time-outs so far
};
using jobFinCheckPtr = std::shared_ptr<jobFinCheck>;

// What the task manager drives.
class RsyncJob {
 public:
  virtual ~RsyncJob() = default;
  // Records "task stopped" (stop) or "context canceled", closes the job and
  // cancels its context; "already closed" when it had closed before.
  virtual base::Status Cancel(RsyncTaskManager& mgr, bool stop) = 0;
  virtual const base::StopSignal& Closed() const = 0;
  virtual JobError Err() const = 0;
  // Fires when the job is completely done (its finish check settled).
  virtual const base::StopSignal& Finished() const = 0;
  virtual std::string GetKey() const = 0;
  virtual std::string GetParentKey() const = 0;
  virtual RsyncJobDetail& JobDetail() const = 0;
  virtual int JobType() const = 0;
  // Runs the job on a worker of the manager; the job's error.
  virtual base::Status Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) = 0;
  // Records err unless an error is recorded, and closes the job.
  virtual void SetErr(base::Error err) = 0;
  // Closes the job and cancels its context; "already closed" the second time.
  virtual base::Status doExit() = 0;
  // doExit in two halves, for the manager to take the job out of its maps
  // between them, so that whoever wakes on the closed signal finds the key
  // free: closeQuiet marks the job closed and cancels its context ("already
  // closed" the second time), fireClosed then fires the closed signal.
  virtual base::Status closeQuiet() = 0;
  virtual void fireClosed() = 0;
};

// What each job kind supplies.
class RsyncJobDetail {
 public:
  virtual ~RsyncJobDetail() = default;
  virtual int64_t GetAcceptSize() const { return kAcceptSize; }
  // A new info describing the job now.
  virtual RsyncJobInfo GetInfo() = 0;
  virtual const JobInfo& GetJobInfo() const = 0;
  virtual std::string GetKey() const = 0;
  virtual std::string GetParentKey() const = 0;
  // The job's base.
  virtual RsyncJobPtr Job() = 0;
  // The kind's work; failures are recorded as the job's error.
  virtual void Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) = 0;
  virtual void UpdateProgress(int64_t progress) = 0;
  // Finish checks; kinds without one keep these defaults.
  virtual void finChecked(RsyncTaskManager& mgr, const JobError& outcome) {
    (void)mgr;
    (void)outcome;
  }
  virtual jobFinCheckPtr finChecker() { return nullptr; }
  virtual const base::StopSignal* finished() const { return nullptr; }
  virtual bool needFinCheck() const { return false; }
  // Recomputes speed and progress (the manager's tick, and once at the end).
  virtual void updateSpeed() {}
};

// Jobs over a tree count files.
struct FileSentCount {
  int64_t sent = 0;
  int64_t total = 0;
  base::TimePoint start{};
};
class FileAccount {
 public:
  virtual ~FileAccount() = default;
  virtual FileSentCount FileSent() = 0;
};

// The one implementation of RsyncJob. `err` and the closing are guarded by
// the job's lock; cancel functions are called outside it.
class RsyncJobBase final : public RsyncJob {
 public:
  RsyncJobBase(int jobType, RsyncJobDetail* detail) : jobType_(jobType), jobDetail_(detail) {}
  RsyncJobBase(const RsyncJobBase&) = delete;
  RsyncJobBase& operator=(const RsyncJobBase&) = delete;

  // A context chosen by the creator (a parent that wants the child to end
  // with it); without one the job runs under a child of the worker's.
  void SetContext(base::ContextPtr ctx, base::CancelFunc cancel);

  std::string String() const { return "jobbase:" + GetKey(); }

  base::Status Cancel(RsyncTaskManager& mgr, bool stop) override;
  const base::StopSignal& Closed() const override { return closed_; }
  JobError Err() const override;
  const base::StopSignal& Finished() const override;
  std::string GetKey() const override;
  std::string GetParentKey() const override;
  RsyncJobDetail& JobDetail() const override { return *jobDetail_; }
  int JobType() const override { return jobType_; }
  base::Status Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void SetErr(base::Error err) override;
  base::Status doExit() override;
  base::Status closeQuiet() override;
  void fireClosed() override { closed_.Close(); }

  // Records err unless an error is recorded; nothing else.
  void setErrOnly(base::Error err);
  // setErrOnly, then cancels the job's context.
  void cancelWithError(base::Error err);

 private:
  const int jobType_;
  RsyncJobDetail* const jobDetail_;
  mutable std::mutex mu_;
  JobError err_;                 // guarded by mu_
  bool closing_ = false;         // guarded by mu_: the closed signal is (being) set
  base::ContextPtr ctx_;         // guarded by mu_
  base::CancelFunc cancelFn_;    // guarded by mu_
  base::StopSignal closed_;
};

// The job face of a kind that holds its base as `jobBase`: shares the kind's
// ownership.
template <typename Kind>
RsyncJobPtr JobOf(const std::shared_ptr<Kind>& kind) {
  return RsyncJobPtr(kind, &kind->jobBase);
}

// A transfer stream and the kind of link that carries it (the peer
// transport's slot number).
struct TransferStream {
  base::ConnPtr stream;
  int peerType = 0;
};

// What the engine needs of the application.
class RsyncTransport {
 public:
  virtual ~RsyncTransport() = default;
  // The relay of whole-file copies, or nullptr when the application has none.
  virtual std::shared_ptr<RelayFactory> GetRelayFactory() = 0;
  // A stream to the device for one transfer request, ready for its first
  // message; big asks for a stream striped over several connections.
  virtual base::Result<TransferStream> OpenStream(const base::ContextPtr& ctx, const std::string& userToken,
                                                  const std::string& deviceId, DeviceType deviceType,
                                                  TransportControl control, bool big) = 0;
};

// A source of transfer streams toward one peer.
class StreamFactory {
 public:
  virtual ~StreamFactory() = default;
  virtual std::shared_ptr<RelayFactory> GetRelayFactory() = 0;
  virtual base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx) = 0;
  virtual base::Result<TransferStream> OpenStream2(const base::ContextPtr& ctx, TransportControl control,
                                                   bool big) = 0;
};

// The stream factory of a file push: the manager's transport toward the
// job's destination device.
class fileStreamFactory final : public StreamFactory {
 public:
  fileStreamFactory(std::shared_ptr<const JobBasicInfo> basicInfo, RsyncTaskManager& mgr)
      : basicInfo_(std::move(basicInfo)), mgr_(mgr) {}
  std::shared_ptr<RelayFactory> GetRelayFactory() override;
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx) override;
  base::Result<TransferStream> OpenStream2(const base::ContextPtr& ctx, TransportControl control,
                                           bool big) override;

 private:
  std::shared_ptr<const JobBasicInfo> basicInfo_;
  RsyncTaskManager& mgr_;
};

// The entry of one incoming file. The receiving connection adds to the byte
// count; the manager's actor updates speed and progress; the server side
// sets the end state.
class fileRecvJob {
 public:
  fileRecvJob(JobInfo jobInfo, uint64_t sourceFileSize, base::TimePoint createdAt);

  const std::string& Key() const { return jobInfo_.Key; }
  const JobInfo& GetJobInfo() const { return jobInfo_; }
  uint64_t SourceFileSize() const { return sourceFileSize_; }
  // Bytes written so far (the receiver file writer adds each operation).
  void AddRead(int64_t n) { readTotal_.fetch_add(n, std::memory_order_relaxed); }
  int64_t ReadTotal() const { return readTotal_.load(std::memory_order_relaxed); }
  // The end of the transfer: 100 after success, or the failure's text.
  void SetProgress(int64_t p) { progress_.store(p, std::memory_order_relaxed); }
  void SetErr(std::string text);
  std::string Err() const;

  // Speed and progress as of now (the manager's actor).
  void updateSpeed(base::TimePoint now);
  RsyncJobInfo GetInfo() const;

 private:
  const JobInfo jobInfo_;
  const uint64_t sourceFileSize_;
  std::atomic<int64_t> readTotal_{0};
  uint64_t lastRead_ = 0;            // actor only
  base::TimePoint lastTime_;         // actor only
  std::atomic<uint64_t> downloadSecondBytes_{0};
  std::atomic<int64_t> progress_{0};
  mutable std::mutex mu_;
  std::string err_;  // guarded by mu_
};
using fileRecvJobPtr = std::shared_ptr<fileRecvJob>;

}  // namespace quillora::easyrsync
