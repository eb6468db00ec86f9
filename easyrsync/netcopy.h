// The copy of one file between two NetFileSystems (job type 2): skipped
// when the destination already holds the source's digest, written into a
// local destination through P + ".ops" and moved into place only when
// complete (and, with a known digest, verified; an interrupted verified
// copy resumes), and otherwise handed to the destination's upload.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "easyrsync/job.h"
#include "easyrsync/localfs.h"
#include "lib/netfs/netfs.h"

namespace quillora::easyrsync {

// The source as the copy reads it: every byte read is counted.
class sFile final : public base::Reader {
 public:
  explicit sFile(netfs::NetFile& f) : f_(f) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  int64_t ReadTotal() const { return readTotal_.load(std::memory_order_relaxed); }

 private:
  netfs::NetFile& f_;
  std::atomic<int64_t> readTotal_{0};
};

// The temporary file tmpName of a local destination name, both in the
// opened folder dir: installed onto name by Close, removed by Discard.
class removableFile {
 public:
  removableFile(std::unique_ptr<OsFile> f, std::shared_ptr<const fs::UniqueFd> dir, std::string dirLabel,
                std::string tmpName, std::string name, base::TimePoint modTime)
      : file(std::move(f)),
        dir(std::move(dir)),
        dirLabel(std::move(dirLabel)),
        tmpName(std::move(tmpName)),
        name(std::move(name)),
        modTime(modTime) {}
  ~removableFile();
  base::Status Close();
  base::Status Discard();

  std::unique_ptr<OsFile> file;
  const std::shared_ptr<const fs::UniqueFd> dir;
  const std::string dirLabel, tmpName, name;
  const base::TimePoint modTime;

 private:
  bool closed_ = false;
};

// Opens tmpName in the folder dir, never through a link: created
// exclusively and empty with mode (create), or opened for reading and
// writing as it is when it is a regular file.
base::Result<std::unique_ptr<removableFile>> openRemovableFile(std::shared_ptr<const fs::UniqueFd> dir,
                                                               std::string dirLabel, std::string tmpName,
                                                               std::string name, bool create, unsigned mode,
                                                               base::TimePoint modTime);

class NetFileJob final : public RsyncJobDetail, public std::enable_shared_from_this<NetFileJob> {
 public:
  NetFileJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs, netfs::NetFileInfoPtr fromFileInfo,
             std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo, base::Clock& clock);
  RsyncJobBase jobBase;

  RsyncJobInfo GetInfo() override;
  const JobInfo& GetJobInfo() const override { return jobInfo_; }
  std::string GetKey() const override { return jobInfo_.Key; }
  std::string GetParentKey() const override;
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int64_t progress) override { progress_.store(progress, std::memory_order_relaxed); }
  void updateSpeed() override;

  void SetParentKey(std::string key);
  std::pair<int64_t, int64_t> GetSpeed() const;
  int64_t Progress() const { return progress_.load(std::memory_order_relaxed); }

 private:
  base::Status copy(const base::ContextPtr& ctx);
  base::Status localCopy(const base::ContextPtr& ctx, netfs::NetFile& src, const netfs::NetFileInfoPtr& info,
                         const std::optional<netfs::HashType>& h, const std::string& digest);

  base::Clock& clock_;
  const netfs::NetFileSystemPtr fromFs_, destFs_;
  const netfs::NetFileInfoPtr fromFileInfo_;
  const std::string source_, dest_, copySubAction_;
  mutable std::mutex mu_;
  JobInfo jobInfo_;                   // ParentKey guarded by mu_ (set before the job runs)
  std::shared_ptr<sFile> file_;       // guarded by mu_; set when the transfer starts
  std::atomic<int64_t> readTotal_{0};  // the counter at the last sample (manager's task)
  std::atomic<int64_t> lastTimeNs_{0};
  std::atomic<int64_t> downloadSecondBytes_{0};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> totalSize_{0};
};
using NetFileJobPtr = std::shared_ptr<NetFileJob>;

// The record fields every job kind copies from its JobInfo: key, parent
// key, both relative paths, user and devices.
void FillJobInfo(RsyncJobInfo& info, const JobInfo& j);

// Waits until sig closes or ctx ends; false when ctx ended first.
bool WaitClosedOrDone(const base::StopSignal& sig, const base::Context& ctx);
// Waits d on clock unless ctx ends first; false when ctx ended.
bool PauseOrDone(base::Clock& clock, base::Duration d, const base::Context& ctx);

// Queues the child that make() builds. A key still held by an earlier child
// that has closed but not yet left the manager (a retry of the same file)
// is waited out: the manager's actor is asked for a turn and a fresh child
// is queued, up to 100 times. The child last queued, which may have ended
// with "task already exist" when another job really holds the key.
RsyncJobPtr AddChildJob(RsyncTaskManager& mgr, const base::ContextPtr& ctx, const std::function<RsyncJobPtr()>& make);

NetFileJobPtr NewNetFileJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs,
                            netfs::NetFileInfoPtr fromFileInfo, std::string source, std::string dest,
                            std::string copySubAction, JobInfo jobInfo, base::Clock& clock = base::RealClock());

}  // namespace quillora::easyrsync
