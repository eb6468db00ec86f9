// Mirror backups: local files queued for copying into the folder a mirror
// path mirrors. The queue lives in the database under a prefix of the
// mirror's own; one task owns the queue and its counters, asks the
// application for a copy job when there is work, and hands the job the
// queued files one round (one snapshot of the queue) at a time. Each copied
// file enters the mirror's listings at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <leveldb/write_batch.h>

#include "app/api/filesync.h"
#include "filesync/mirrorpath.h"
#include "lib/base/clock.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"

namespace quillora::filesync {

const base::Error& ErrTargetInput();  // "target input error"
const base::Error& ErrDie();          // "die"
const base::Error& ErrAlreadyDie();   // "already die"

// Queue record states.
inline constexpr int kBackupWaiting = 1;
inline constexpr int kBackupFailed = 2;
inline constexpr int kBackupTakeBack = 3;

class MirrorPathBackup final : public app::api::FileBackup, public std::enable_shared_from_this<MirrorPathBackup> {
 public:
  static constexpr base::Duration kTick = std::chrono::seconds(5);
  static constexpr base::Duration kJobGate = std::chrono::seconds(8);

  // Starts the backup's task. app must outlive the backup; its RunSyncJob
  // must start the job on a task of its own.
  static std::shared_ptr<MirrorPathBackup> New(MirrorPathPtr mirror, DbPtr ldb, app::api::FileSyncApp& app,
                                               std::string_view prefix, base::Clock& clock = base::RealClock());
  ~MirrorPathBackup() override;

  base::Status UploadPath(std::string_view abs, std::string_view rel);
  base::Status RemovePath(std::string_view abs, std::string_view rel);
  base::Status Flush();
  base::Result<std::string> Cancel();
  base::Result<std::string> Stop();
  // Ends the task after it wrote what was pending; "already die" later.
  base::Status Close();
  bool IsClosed() const { return die_.Closed(); }
  MirrorPath GetRemote() const { return mirror_->GetRemote(); }
  const MirrorPathPtr& Mirror() const { return mirror_; }
  bool HasTask();
  const std::string& QueuePrefix() const { return db_prefix_; }
  const std::string& RunMarker() const { return marker_; }

  // The copy job's side.
  bool TryRun() override;
  bool Next() override;
  app::api::FileBackupItemPtr Entry() override;
  void Done(const app::api::FileBackupItemPtr& entry, std::string_view error_text,
            app::api::NetFileInfoPtr info) override;
  bool NextRound() override;
  void EndRun() override;
  int64_t FileCount() override;
  std::shared_ptr<app::api::FileBackupState> State() override;

 private:
  struct Reply {
    int64_t round = 0;
    int64_t count = 0;  // command 0 and 1; the job round's count for 3
    int64_t waiting = 0;
    int64_t done = 0;
    int64_t errors = 0;
    std::string job_key;
  };
  using ReplyQ = base::Queue<Reply>;
  struct Input {
    std::string abs;
    size_t prefix = 0;
    int state = 0;
  };
  struct DoneMsg {
    app::api::FileBackupItemPtr item;
    std::string err;
    app::api::NetFileInfoPtr info;
  };
  struct Cmd {
    int command = 0;
    std::shared_ptr<ReplyQ> reply;
  };
  struct Tick {};
  using Msg = std::variant<Input, DoneMsg, Cmd, Tick>;

  struct Round {
    SnapshotRef snapshot;
    auto_close_db::IteratorPtr iter;
    bool started = false;
    app::api::FileBackupItemPtr entry;
    int64_t iter_round = 0;
    int64_t round_count = 0;
  };

  MirrorPathBackup(MirrorPathPtr mirror, DbPtr ldb, app::api::FileSyncApp& app, std::string_view prefix,
                   base::Clock& clock);
  base::Status input(std::string_view abs, std::string_view rel, int state);
  std::optional<Reply> command(int c);
  void run();
  void processInput(const Input& in);
  void processDone(const DoneMsg& d);
  void processCommand(const Cmd& c);
  void loadExistTasks();
  void clearExistTasks();
  void flushDb();
  void runNewJob();
  void putBatch(bool sync);
  bool openRound(Round& r);

  MirrorPathPtr mirror_;
  DbPtr ldb_;
  app::api::FileSyncApp& app_;
  base::Clock& clock_;
  std::string db_prefix_;
  std::string marker_;

  // Owned by the task.
  std::unique_ptr<SyncOps> done_ops_;
  leveldb::WriteBatch batch_;
  int batch_count_ = 0;
  int64_t round_ = 0;
  int64_t round_count_ = 0;
  int64_t done_count_ = 0;
  int64_t error_count_ = 0;
  std::set<std::string> running_jobs_;
  bool job_cancel_ = true;
  std::string job_key_;

  std::atomic<int64_t> job_round_count_{0};  // files of the job's round
  std::mutex job_mu_;
  Round job_round_;             // guarded by job_mu_
  base::TimePoint last_run_job_{};  // guarded by job_mu_
  bool job_running_ = false;    // guarded by job_mu_

  base::Queue<Msg> mailbox_{1024};
  base::StopSignal die_;
  utils::Signal app_die_;
  uint64_t app_die_watch_ = 0;
  std::mutex ticker_mu_;
  std::unique_ptr<base::Timer> ticker_;  // guarded by ticker_mu_
  bool ticker_stopped_ = false;           // guarded by ticker_mu_
  std::mutex close_mu_;
  std::thread task_;
};
using MirrorPathBackupPtr = std::shared_ptr<MirrorPathBackup>;

}  // namespace quillora::filesync
