// The model: the hub of one engine instance. It owns the running folders
// (a file set, an ignore matcher, a versioner and a runner each), the live
// peer connections with their index senders and download states, the
// request and folder I/O limiters, and the per-device statistics. It
// applies configuration changes (it is the configuration's committer) and
// answers the folder queries and commands of the REST API and the host.
//
// Lock order: a folder's restart lock, then fmut_, then pmut_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/db/pending.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/fs/layers.h"
#include "talvorine/lib/ignore/ignore.h"
#include "talvorine/lib/locations/locations.h"
#include "talvorine/lib/model/bytesemaphore.h"
#include "talvorine/lib/model/deadlock.h"
#include "talvorine/lib/model/deviceactivity.h"
#include "talvorine/lib/model/devicedownloadstate.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/folder_summary.h"
#include "talvorine/lib/model/indexsender.h"
#include "talvorine/lib/model/progressemitter.h"
#include "talvorine/lib/model/statistics.h"
#include "talvorine/lib/model/supervised.h"
#include "talvorine/lib/protocol/buffers.h"
#include "talvorine/lib/stats/stats.h"
#include "talvorine/lib/svcutil/supervisor.h"
#include "talvorine/lib/sync/sync.h"
#include "talvorine/lib/versioner/versioner.h"

namespace talvorine::model {

// One entry of the global index as a tree.
struct TreeEntry {
  std::string Name;                // "name"
  base::TimePoint ModTime{};       // "modTime"
  int64_t Size = 0;                // "size"
  protocol::FileInfoType Type{};   // "type"
  std::vector<TreeEntry> Children;  // "children", left out when empty
};

// A device that can serve a block ("id", "fromTemporary"): deviceactivity.h.
using availabilityList = std::vector<Availability>;

// Errors of the running test and of the versions operations.
const base::Error& ErrFolderPaused();        // "folder is paused"
const base::Error& ErrFolderNotRunning();    // "folder is not running"
const base::Error& ErrFolderMissing();       // "no such folder"
const base::Error& ErrFolderNoVersioner();   // "folder has no versioner"

// An error whose path may not be shown: the text stays, `redacted` leaves
// the path out.
struct redactedError {
  base::Error err;
  base::Error redacted;
};
// For a path error of the filesystem ("<op> <path>: <cause>" with the
// path known), the error and its form without the path.
std::optional<redactedError> redactPathError(const base::Error& err, const std::string& op, const std::string& path);

// The capacity in bytes of the global request limiter for the option.
int64_t requestLimiterCapacity(const config::OptionsConfiguration& opts);

// The folder's configuration for a folder accepted automatically: the
// default folder with these replaced.
config::FolderConfiguration newFolderConfiguration(const config::Wrapper& w, const std::string& id,
                                                   const std::string& label, fs::FilesystemType fsType,
                                                   const std::string& path);

struct ModelOptions {
  base::Clock* clock = &base::RealClock();
  // How long a stopping model waits for each of its services.
  base::Duration stopTimeout = std::chrono::seconds(10);
};

// The response to one incoming block request: a pool buffer of the
// requested size that holds budget bytes of each limiter until released.
class requestResponse final : public protocol::RequestResponse {
 public:
  // Takes size bytes of each present limiter in order (waiting), then a
  // buffer of exactly size bytes.
  requestResponse(int64_t size, std::vector<byteSemaphorePtr> limiters);
  ~requestResponse() override;
  void Close() override;
  std::string_view Data() const override { return buf_.view(); }
  void Wait() override { closed_.Wait(); }
  char* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  protocol::Buffer buf_;
  int64_t size_;
  std::vector<byteSemaphorePtr> limiters_;
  std::once_flag once_;
  base::StopSignal closed_;
};
std::unique_ptr<requestResponse> newLimitedRequestResponse(int64_t size, std::vector<byteSemaphorePtr> limiters);
// Bytes held by unreleased responses of the process now, and the most
// held at once since the last reset.
std::pair<int64_t, int64_t> requestResponseBytes();
void resetRequestResponsePeak();

// Reads at offset into the whole buffer: the bytes read and the read's
// error (ErrEOF when the file ended first).
std::pair<size_t, std::optional<base::Error>> readOffsetIntoBuf(fs::Filesystem& fsys, const std::string& name,
                                                                int64_t offset, std::span<char> buf);

// The encryption token file of a receive-encrypted folder.
base::Result<std::string> readEncryptionToken(const config::FolderConfiguration& cfg);
base::Status writeEncryptionToken(const std::string& token, const config::FolderConfiguration& cfg);

// Refusals of a peer after the hello exchange, and of cluster
// configurations.
const base::Error& errDeviceIgnored();              // "device is ignored"
const base::Error& errDeviceUnknown();              // "unknown device"
const base::Error& errDevicePaused();               // "device is paused"
const base::Error& errNetworkNotAllowed();          // "network not allowed"
const base::Error& errConnLimitReached();           // "connection limit reached"
const base::Error& errMissingRemoteInClusterConfig();  // "remote device missing in cluster config"
const base::Error& errMissingLocalInClusterConfig();   // "local device missing in cluster config"
const base::Error& errEncryptionNeedToken();        // "require password token for receive-encrypted token"
// The encryption consistency errors.
const base::Error& errEncryptionInvConfigLocal();   // rule 3
const base::Error& errEncryptionInvConfigRemote();  // rule 4
const base::Error& errEncryptionNotEncryptedRemote();  // rule 5
const base::Error& errEncryptionNotEncryptedLocal();   // rule 6
const base::Error& errEncryptionPlainForRemoteEncrypted();  // rule 7
const base::Error& errEncryptionPassword();         // "different encryption passwords used"
const base::Error& errEncryptionPlainForReceiveEncrypted();  // rule 1 (untrusted)

// The need list of a folder, one page: the puller's files in progress and
// queued, then the rest of what the local device needs.
struct needFolderFilesResult {
  std::vector<db::FileInfoTruncated> progress;
  std::vector<db::FileInfoTruncated> queued;
  std::vector<db::FileInfoTruncated> rest;
};

class model final : public folderModel,
                    public summaryModel,
                    public config::Committer,
                    public svcutil::Service,
                    public connections::Model {
 public:
  model(config::WrapperPtr cfg, protocol::DeviceID id, std::string clientName, std::string clientVersion,
        std::shared_ptr<db::Lowlevel> ldb, std::vector<std::string> protectedFiles, events::LoggerPtr evLogger,
        locations::LocationDirs locDirs, ModelOptions opts = {});
  ~model() override;

  // ---- the service: runs the supervisor "model" until ctx ends ----
  base::Status Serve(const base::ContextPtr& ctx) override;
  // "model@0x..."
  std::string String() const override;
  svcutil::Supervisor* OwnSupervisor() override { return sup_.get(); }
  void StartDeadlockDetector(base::Duration timeout);

  // ---- the committer ----
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;
  base::Result<std::map<protocol::DeviceID, db::ObservedDevice>> PendingDevices();
  // Offered by the device, or by any device when it is the zero ID.
  base::Result<std::map<std::string, db::PendingFolder>> PendingFolders(const protocol::DeviceID& device);

  // ---- folder queries and commands ----
  std::tuple<protocol::FileInfo, bool, std::optional<base::Error>> CurrentFolderFile(const std::string& folder,
                                                                                      const std::string& file);
  std::tuple<protocol::FileInfo, bool, std::optional<base::Error>> CurrentGlobalFile(const std::string& folder,
                                                                                      const std::string& file);
  base::Result<fs::MtimeMapping> GetMtimeMapping(const std::string& folder, const std::string& file);
  // (lines, patterns, error)
  std::tuple<std::vector<std::string>, std::vector<std::string>, std::optional<base::Error>> LoadIgnores(
      const std::string& folder);
  std::tuple<std::vector<std::string>, std::vector<std::string>, std::optional<base::Error>> CurrentIgnores(
      const std::string& folder) override;
  base::Status SetIgnores(const std::string& folder, const std::vector<std::string>& lines);
  std::map<std::string, base::Error> ScanFolders();
  base::Status ScanFolder(const std::string& folder);
  base::Status ScanFolderSubdirs(const std::string& folder, const std::vector<std::string>& subdirs);
  void DelayScan(const std::string& folder, base::Duration d);

  // ---- folder state queries and versions ----
  // (state name, changed, error); ("", zero, none) for a folder without runner.
  std::tuple<std::string, base::TimePoint, std::optional<base::Error>> State(const std::string& folder) override;
  base::Result<fileErrorList> FolderErrors(const std::string& folder) override;
  std::optional<base::Error> WatchError(const std::string& folder) override;
  void Override(const std::string& folder);
  void Revert(const std::string& folder);
  void BringToFront(const std::string& folder, const std::string& file);
  void ResetFolder(const std::string& folder);
  base::Result<std::vector<TreeEntry>> GlobalDirectoryTree(const std::string& folder, const std::string& prefix,
                                                           int levels, bool dirsOnly);
  base::Result<versioner::VersionMap> GetFolderVersions(const std::string& folder);
  base::Result<std::map<std::string, base::Error>> RestoreFolderVersions(
      const std::string& folder, const std::map<std::string, base::TimePoint>& versions);
  base::Result<availabilityList> Availability(const std::string& folder, const protocol::FileInfo& file,
                                                       const protocol::BlockInfo& block);
  availabilityList availabilityInSnapshot(const config::FolderConfiguration& cfg,
                                                          db::Snapshot& snap, const protocol::FileInfo& file,
                                                          const protocol::BlockInfo& block) override;

  // ---- peers ----
  protocol::Hello GetHello(const protocol::DeviceID& remote) override;
  base::Status OnHello(const protocol::DeviceID& remote, const base::Addr& addr, const protocol::Hello& hello) override;
  // Registers and starts the connection (after closing and waiting out an
  // earlier one of the device) and sends it the first cluster
  // configuration.
  void AddConnection(protocol::ConnectionPtr conn, const protocol::Hello& hello) override;
  // The connection is gone: its senders stop, its download state goes, its
  // closed signal closes.
  void Closed(const protocol::DeviceID& device, const base::Error& err) override;
  std::pair<protocol::ConnectionPtr, bool> Connection(const protocol::DeviceID& device) override;
  int NumConnections() override;
  base::Result<std::map<protocol::DeviceID, connections::DeviceStatisticsEntry>> DeviceStatistics() override;
  indexSenderRegistryPtr indexSenders(const protocol::DeviceID& device);
  deviceDownloadStatePtr downloadState(const protocol::DeviceID& device);
  byteSemaphorePtr connRequestLimiter(const protocol::DeviceID& device);
  std::optional<std::set<std::string>> remotePausedFolders(const protocol::DeviceID& device);

  // ---- statistics, completion and need lists (statistics.cc) ----
  // The own ID (or the local pseudo ID) is this device; an empty folder
  // sums over the folders shared with the device.
  base::Result<FolderCompletion> Completion(const protocol::DeviceID& device, const std::string& folder) override;
  ConnectionStatsResult ConnectionStats();
  // The caller releases the snapshot.
  base::Result<std::unique_ptr<db::Snapshot>> DBSnapshot(const std::string& folder) override;
  base::Result<std::map<std::string, stats::FolderStatistics>> FolderStatistics();
  int64_t FolderProgressBytesCompleted(const std::string& folder) override;
  // Pages count from 1; a page below 1, a perpage below 1 or a page past
  // the end is empty.
  base::Result<needFolderFilesResult> NeedFolderFiles(const std::string& folder, int page, int perpage);
  base::Result<std::vector<db::FileInfoTruncated>> RemoteNeedFolderFiles(const std::string& folder,
                                                                         const protocol::DeviceID& device, int page,
                                                                         int perpage);
  base::Result<std::vector<db::FileInfoTruncated>> LocalChangedFolderFiles(const std::string& folder, int page,
                                                                           int perpage);
  // Fills the report's block, transport and ignore figures (version 3 and
  // above); the block counters restart from 0 unless preview.
  void UsageReportingStats(UsageReport& report, int version, bool preview);

  // ---- messages from peers ----
  base::Status ClusterConfig(const protocol::DeviceID& device, protocol::ClusterConfig cm) override;
  base::Status Index(const protocol::DeviceID& device, const std::string& folder,
                     std::vector<protocol::FileInfo> files) override;
  base::Status IndexUpdate(const protocol::DeviceID& device, const std::string& folder,
                           std::vector<protocol::FileInfo> files) override;
  base::Status DownloadProgress(const protocol::DeviceID& device, const std::string& folder,
                                std::vector<protocol::FileDownloadProgressUpdate> updates) override;
  base::Result<protocol::RequestResponsePtr> Request(const protocol::DeviceID& device, const std::string& folder,
                                                     const std::string& name, int32_t blockNo, int32_t size,
                                                     int64_t offset, const std::string& hash, uint32_t weakHash,
                                                     bool fromTemporary) override;
  // A block of a peer's file, for the puller.
  base::Result<std::string> requestGlobal(const base::ContextPtr& ctx, const protocol::DeviceID& device,
                                          const std::string& folder, const std::string& name, int32_t blockNo,
                                          int64_t offset, int32_t size, const std::string& hash, uint32_t weakHash,
                                          bool fromTemporary) override;

  // ---- cluster configurations ----
  // The message for one peer, with the passwords of the folders it gets
  // encrypted.
  std::tuple<protocol::ClusterConfig, std::map<std::string, std::string>, std::optional<base::Error>>
  generateClusterConfig(const protocol::DeviceID& to);
  // Builds and sends a fresh message to each listed device that is
  // connected.
  void sendClusterConfig(const std::set<protocol::DeviceID>& devices);

  // ---- folderModel, for the runners ----
  config::WrapperPtr cfg() const override { return cfg_; }
  std::shared_ptr<db::Lowlevel> db() const override { return db_; }
  protocol::ShortID shortID() const override { return shortID_; }
  const locations::LocationDirs& locDirs() const override { return locDirs_; }
  int numHashers(const std::string& folder) const override;
  std::atomic<int64_t>& foldersRunning() override { return foldersRunning_; }
  base::Clock& clock() const override { return clock_; }
  protocol::DeviceID id() const override { return id_; }
  bool deviceConnected(const protocol::DeviceID& device) override { return Connection(device).second; }
  db::BlockFinder* blockFinder() override { return finder_.get(); }
  ProgressEmitter* progressEmitter() override { return progressEmitter_.get(); }

  // ---- what tests read ----
  // The folder's file set, null when no such folder runs (takes fmut_ shared).
  std::shared_ptr<db::FileSet> folderFileSet(const std::string& folder);
  int64_t globalRequestLimiterCapacity() const { return globalRequestLimiter_->capacity(); }
  int64_t folderIOLimiterCapacity() const { return folderIOLimiter_->capacity(); }
  const base::StopSignal& started() const { return started_; }
  bool hasDeviceStatistics(const protocol::DeviceID& device);
  // The devices the last commit or start sent cluster configurations to.
  std::set<protocol::DeviceID> lastClusterConfigDevices();

  // ---- the folder lifecycle ----
  base::Status newFolder(const config::FolderConfiguration& cfg, bool cacheIgnoredFiles);
  base::Status restartFolder(const config::FolderConfiguration& from, const config::FolderConfiguration& to,
                             bool cacheIgnoredFiles);
  void removeFolder(const config::FolderConfiguration& cfg);
  void cleanPending(const std::map<protocol::DeviceID, config::DeviceConfiguration>& existingDevices,
                    const std::map<std::string, config::FolderConfiguration>& existingFolders,
                    const std::set<protocol::DeviceID>& ignoredDevices,
                    const std::set<std::string>& removedFolders);

 private:
  base::Status serve(const base::ContextPtr& ctx);
  base::Status initFolders(const config::Configuration& cfg);
  base::Status addAndStartFolderLocked(const config::FolderConfiguration& cfg, std::shared_ptr<db::FileSet> fset,
                                       bool cacheIgnoredFiles);
  base::Status addAndStartFolderLockedWithIgnores(const config::FolderConfiguration& cfg,
                                                  std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores);
  void warnAboutOverwritingProtectedFiles(const config::FolderConfiguration& cfg, const ignore::MatcherPtr& ignores);
  void cleanupFolderLocked(const config::FolderConfiguration& cfg);
  void closeAllConnectionsAndWait();
  base::Error checkFolderRunningLocked(const std::string& folder);
  base::Result<FolderCompletion> folderCompletion(const protocol::DeviceID& device, const std::string& folder);
  base::Status handleIndex(const protocol::DeviceID& device, const std::string& folder,
                           std::vector<protocol::FileInfo> files, bool update);
  // (folders taking temporary indexes, folders the sender paused, error)
  std::tuple<std::vector<std::string>, std::set<std::string>, std::optional<base::Error>> ccHandleFolders(
      const std::vector<protocol::Folder>& folders, const config::DeviceConfiguration& deviceCfg,
      const std::map<std::string, indexSenderStartInfo>& startInfos, indexSenderRegistry& senders);
  std::optional<base::Error> ccCheckEncryption(const config::FolderConfiguration& fcfg,
                                               const config::FolderDeviceConfiguration& folderDevice,
                                               const indexSenderStartInfo& startInfo, bool deviceUntrusted);
  void recheckFile(const protocol::DeviceID& device, const std::string& folder, const std::string& name,
                   int64_t offset, const std::string& hash, uint32_t weakHash);
  void deviceWasSeen(const protocol::DeviceID& device);
  void deviceDidClose(const protocol::DeviceID& device, base::Duration d);
  void offerFatal(const base::Error& err);
  sync::Mutex& restartMutex(const std::string& folder);

  config::WrapperPtr cfg_;
  const protocol::DeviceID id_;
  const std::string clientName_, clientVersion_;
  std::shared_ptr<db::Lowlevel> db_;
  const std::vector<std::string> protectedFiles_;
  events::LoggerPtr evLogger_;
  const locations::LocationDirs locDirs_;
  base::Clock& clock_;
  std::unique_ptr<db::BlockFinder> finder_;
  const protocol::ShortID shortID_;
  byteSemaphorePtr globalRequestLimiter_;
  byteSemaphorePtr folderIOLimiter_;
  ProgressEmitterPtr progressEmitter_;
  std::unique_ptr<svcutil::Supervisor> sup_;
  // An error here stops the model; room for one, offers never wait.
  base::Queue<base::Error> fatalChan_{1};
  base::StopSignal started_;
  std::shared_ptr<deadlockDetector> detector_;

  std::shared_ptr<sync::RWMutex> fmut_ = sync::NewRWMutex();
  std::map<std::string, config::FolderConfiguration> folderCfgs_;                        // guarded by fmut_
  std::map<std::string, std::shared_ptr<db::FileSet>> folderFiles_;                      // guarded by fmut_
  std::map<protocol::DeviceID, std::unique_ptr<stats::DeviceStatisticsReference>> deviceStatRefs_;  // fmut_
  std::map<std::string, ignore::MatcherPtr> folderIgnores_;                              // guarded by fmut_
  std::map<std::string, servicePtr> folderRunners_;                                      // guarded by fmut_
  std::map<std::string, serviceHandle> folderRunnerToken_;                               // guarded by fmut_
  std::map<std::string, versioner::VersionerPtr> folderVersioners_;                      // guarded by fmut_
  std::map<std::string, std::string> folderEncryptionPasswordTokens_;                    // guarded by fmut_
  std::map<std::string, std::map<protocol::DeviceID, base::Error>> folderEncryptionFailures_;  // fmut_

  std::mutex restartMutsMu_;
  std::map<std::string, std::unique_ptr<sync::Mutex>> folderRestartMuts_;  // guarded by restartMutsMu_

  std::shared_ptr<sync::RWMutex> pmut_ = sync::NewRWMutex();
  std::map<protocol::DeviceID, protocol::ConnectionPtr> conn_;                        // guarded by pmut_
  std::map<protocol::DeviceID, byteSemaphorePtr> connRequestLimiters_;                // guarded by pmut_
  std::map<protocol::DeviceID, std::shared_ptr<base::StopSignal>> closed_;            // guarded by pmut_
  std::map<protocol::DeviceID, protocol::Hello> helloMessages_;                       // guarded by pmut_
  std::map<protocol::DeviceID, deviceDownloadStatePtr> deviceDownloads_;              // guarded by pmut_
  std::map<protocol::DeviceID, std::set<std::string>> remotePausedFolders_;          // guarded by pmut_
  std::map<protocol::DeviceID, indexSenderRegistryPtr> indexSenders_;                // guarded by pmut_

  std::atomic<int64_t> foldersRunning_{0};

  std::mutex ccMu_;
  std::set<protocol::DeviceID> lastClusterConfig_;  // guarded by ccMu_
  // Closes of connections on tasks of their own; joined by the destructor.
  base::TaskGroup closers_;
  // Connections whose close is being handled (Closed past its bookkeeping
  // but not yet done); the destructor waits for none before freeing the
  // supervisor their index senders ran in.
  std::mutex closingMu_;
  std::condition_variable closingDone_;
  int closing_ = 0;  // guarded by closingMu_
};
using modelPtr = std::shared_ptr<model>;

// The model of an engine instance; it starts nothing until served.
modelPtr NewModel(config::WrapperPtr cfg, protocol::DeviceID id, std::string clientName, std::string clientVersion,
                  std::shared_ptr<db::Lowlevel> ldb, std::vector<std::string> protectedFiles,
                  events::LoggerPtr evLogger, locations::LocationDirs locDirs, ModelOptions opts = {});

}  // namespace talvorine::model
