// The database handle of an engine instance: it wraps the backend (and
// offers every backend operation, so it stands wherever a backend is
// expected), owns the folder and device indexes and the key builder, and
// applies batches of one folder's file records, drops folders and devices
// and keeps index IDs. It is a supervised service whose child runs the
// periodic indirection garbage collection; it runs the folder checks and
// recounts (the maintenance) and repairs a database marked for repair
// before it is handed out.
//
// A database error that the file sets cannot live with ends the engine
// instance, never the process: ReportFatal records it, every file set then
// behaves as over a closed database, and a served handle returns it from
// Serve as a fatal error with exit status 1, which stops the instance's
// supervisor tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/keyer.h"
#include "talvorine/lib/db/meta.h"
#include "talvorine/lib/db/smallindex.h"
#include "talvorine/lib/db/transactions.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/svcutil/supervisor.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::db {

inline constexpr base::Duration kDefaultIndirectGCInterval = std::chrono::hours(13);
inline constexpr base::Duration kDefaultRecheckInterval = std::chrono::hours(30 * 24);
// The first indirection GC waits at least this long after the runner starts.
inline constexpr base::Duration kGCFirstDelay = std::chrono::seconds(60);
// A GC running longer than this is announced.
inline constexpr base::Duration kGCAnnounceAfter = std::chrono::seconds(10);
// Misc-data key of the end of the last indirection GC (Unix seconds).
inline constexpr std::string_view kIndirectGCTimeKey = "lastIndirectGCTime";
// Filter size floor of the indirection GC.
inline constexpr int64_t kGCMinFilterKeys = 100000;

class Lowlevel;
using Option = std::function<void(Lowlevel&)>;
// Each sets its interval when d > 0, else keeps the default.
Option WithRecheckInterval(base::Duration d);
Option WithIndirectGCInterval(base::Duration d);
// The clock of the GC runner, the time records and the counts' ages.
Option WithClock(base::Clock& clock);

class Lowlevel final : public backend::Backend,
                       public svcutil::Service,
                       public std::enable_shared_from_this<Lowlevel> {
 public:
  ~Lowlevel() override;

  // ---- the backend, passed through ----
  base::Result<std::string> Get(std::string_view key) override { return db_->Get(key); }
  base::Result<backend::IteratorPtr> NewPrefixIterator(std::string_view prefix) override {
    return db_->NewPrefixIterator(prefix);
  }
  base::Result<backend::IteratorPtr> NewRangeIterator(std::string_view first, std::string_view last) override {
    return db_->NewRangeIterator(first, last);
  }
  base::Status Close() override { return db_->Close(); }
  base::Status Compact() override { return db_->Compact(); }
  base::Status Delete(std::string_view key) override { return db_->Delete(key); }
  base::Status Put(std::string_view key, std::string_view value) override { return db_->Put(key, value); }
  std::string Location() const override { return db_->Location(); }
  base::Result<backend::ReadTransactionPtr> NewReadTransaction() override { return db_->NewReadTransaction(); }
  base::Result<backend::WriteTransactionPtr> NewWriteTransaction(std::vector<backend::CommitHook> hooks) override {
    return db_->NewWriteTransaction(std::move(hooks));
  }

  // ---- the service ----
  // Runs the GC runner until ctx ends; returns the fatal error of the
  // engine instance (FatalErr, status 1) once one was reported.
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override { return "db.Lowlevel"; }
  svcutil::Supervisor* OwnSupervisor() override { return sup_.get(); }

  // ---- transactions ----
  base::Result<std::unique_ptr<ReadOnlyTransaction>> NewReadOnlyTransaction();
  base::Result<std::unique_ptr<ReadWriteTransaction>> NewReadWriteTransaction(
      std::vector<backend::CommitHook> hooks = {});

  // ---- file records ----
  // Every folder of the folder index, sorted.
  std::vector<std::string> ListFolders() { return folder_idx_->Values(); }
  // The caller has copied, normalised and de-duplicated files; local
  // records get their sequence numbers here.
  base::Status UpdateLocalFiles(std::string_view folder, std::vector<protocol::FileInfo>& files,
                                MetadataTracker& meta);
  base::Status UpdateRemoteFiles(std::string_view folder, std::string_view device,
                                 std::vector<protocol::FileInfo>& files, MetadataTracker& meta);
  base::Status DropFolder(std::string_view folder);
  base::Status DropDeviceFolder(std::string_view device, std::string_view folder, MetadataTracker& meta);
  base::Result<protocol::IndexID> GetIndexID(std::string_view device, std::string_view folder);
  base::Status SetIndexID(std::string_view device, std::string_view folder, protocol::IndexID id);
  base::Status DropFolderIndexIDs(std::string_view folder);
  base::Status DropIndexIDs();
  base::Status DropMtimes(std::string_view folder);
  base::Status DropFolderMeta(std::string_view folder);
  base::Status DropPrefix(std::string_view prefix);

  // ---- maintenance ----
  base::Status GCRunner(const base::ContextPtr& ctx);
  base::Status GCIndirect(const base::ContextPtr& ctx);
  void RecordTime(std::string_view key);
  base::Duration TimeUntil(std::string_view key, base::Duration interval);
  base::Result<std::unique_ptr<MetadataTracker>> LoadMetadataTracker(std::string_view folder);
  base::Result<std::unique_ptr<MetadataTracker>> RecalcMeta(std::string_view folder);
  // What differs between the stored counts and the folder's records, or
  // empty when they agree: each device's counts (items and bytes per flag,
  // a remote device's sequence) against a count of its records, and the
  // local records against the sequence index, entry for entry.
  base::Result<std::string> CountsDisagreement(std::string_view folder, MetadataTracker& stored);
  base::Result<std::unique_ptr<MetadataTracker>> GetMetaAndCheck(std::string_view folder);
  // The caller holds gcMut shared (or exclusively, as the migrations do).
  base::Result<std::unique_ptr<MetadataTracker>> GetMetaAndCheckGCLocked(std::string_view folder);
  base::Status CheckRepair();
  base::Result<int> CheckLocalNeed(std::string_view folder);
  base::Result<int> CheckGlobals(std::string_view folder);
  base::Result<int> RepairSequenceGCLocked(std::string_view folder, MetadataTracker& meta);
  // The marker path: the location without one trailing "/", plus
  // ".needsrepair"; empty without a location.
  std::string NeedsRepairPath() const;
  // Leaves the marker when err shows global lists out of step with the
  // file records.
  void CheckErrorForRepair(const base::Error& err);
  // The marker as above, and a Failure event unless err only concerns the
  // database's own files.
  void HandleFailure(const base::Error& err);

  // ---- the fatal path ----
  // Ends the engine instance with err (status 1); the first report wins.
  void ReportFatal(const base::Error& err);
  bool Failed() const { return fatal_signal_.Closed(); }
  std::optional<base::Error> FatalError();

  // ---- what the file sets and migrations share ----
  Keyer& keyer() { return *keyer_; }
  SmallIndex& folder_idx() { return *folder_idx_; }
  SmallIndex& device_idx() { return *device_idx_; }
  sync::RWMutex& gc_mut() { return *gc_mut_; }
  base::StopSignal& one_file_set_created() { return one_file_set_created_; }
  const events::LoggerPtr& ev_logger() const { return ev_logger_; }
  base::Clock& clock() const { return *clock_; }
  base::Duration recheck_interval() const { return recheck_interval_; }
  base::Duration indirect_gc_interval() const { return indirect_gc_interval_; }
  int64_t gc_key_count() const { return gc_key_count_; }
  const backend::BackendPtr& backend() const { return db_; }

 private:
  friend base::Result<std::shared_ptr<Lowlevel>> NewLowlevel(backend::BackendPtr, events::LoggerPtr,
                                                             std::vector<Option>);
  friend Option WithRecheckInterval(base::Duration);
  friend Option WithIndirectGCInterval(base::Duration);
  friend Option WithClock(base::Clock&);
  Lowlevel(backend::BackendPtr db, events::LoggerPtr ev_logger);

  backend::BackendPtr db_;
  std::unique_ptr<svcutil::Supervisor> sup_;
  std::unique_ptr<SmallIndex> folder_idx_;
  std::unique_ptr<SmallIndex> device_idx_;
  std::unique_ptr<Keyer> keyer_;
  // Writers of file records hold it shared, the indirection GC exclusively.
  std::unique_ptr<sync::RWMutex> gc_mut_ = sync::NewRWMutex();
  // Used by the GC only, which holds gc_mut_ exclusively.
  int64_t gc_key_count_ = 0;
  base::Duration indirect_gc_interval_ = kDefaultIndirectGCInterval;
  base::Duration recheck_interval_ = kDefaultRecheckInterval;
  base::StopSignal one_file_set_created_;
  events::LoggerPtr ev_logger_;
  base::Clock* clock_ = &base::RealClock();

  std::mutex fatal_mu_;
  std::optional<base::Error> fatal_;  // guarded by fatal_mu_
  base::StopSignal fatal_signal_;
};

// Opens the handle over db; repairs a database marked for repair first (an
// error of that repair is reported and returned, and no handle is made).
base::Result<std::shared_ptr<Lowlevel>> NewLowlevel(backend::BackendPtr db, events::LoggerPtr ev_logger,
                                                    std::vector<Option> opts = {});

// Whether two records differ in nothing that storing would change: equal
// versions, the same invalid state and the same local flags.
bool Unchanged(const FileIntf& nf, const FileIntf& ef);

// Whether an error only concerns a file inside the database directory
// (such errors are not reported as Failure events).
bool ShouldReportFailure(const base::Error& err);
// The text with the path of a file inside the database directory left out:
// "open /x/y/index-v0.14.0.db/000001.log: ..." reads "open x: ...".
std::string CleanDatabasePaths(std::string_view text);

}  // namespace talvorine::db
