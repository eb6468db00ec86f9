/*
 * Runs the configured folders as services of one supervisor and answers queries about them. The
 * serve method subscribes to the configuration, starts the folders and then waits for a fatal
 * error or cancellation, while CommitConfiguration applies later changes by adding, restarting or
 * removing folders and closing connections. The folder maps are guarded by fmut_, the connection
 * and index sender maps by pmut_; where both are held, fmut_ is taken first. Calls into a runner
 * go through a pointer copied out under a shared lock, so that fmut_ is free while the runner
 * works.
 */
#include "talvorine/lib/model/model.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "lib/base/base64.h"
#include "lib/base/duration.h"
#include "lib/base/json.h"
#include "lib/base/quote.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/folder_recvenc.h"
#include "talvorine/lib/model/folder_recvonly.h"
#include "talvorine/lib/model/folder_sendonly.h"
#include "talvorine/lib/model/folder_sendrecv.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::model {

namespace {

constexpr std::string_view kIgnoreFile = ".tvignore";
constexpr std::string_view kVersionsDir = ".tvversions";

// For broken invariants, such as starting a folder that already has a runner. Failures that should
// end just this engine instance are returned as svcutil fatal errors instead.
[[noreturn]] void stopProgram(const std::string& msg) {
  std::fputs((msg + "\n").c_str(), stderr);
  std::abort();
}

std::string addrOf(const void* p) { return fmt::format("{}", p); }

// The runner as a service of the supervisor.
class runnerService final : public svcutil::Service {
 public:
  explicit runnerService(servicePtr r) : r_(std::move(r)) {}
  base::Status Serve(const base::ContextPtr& ctx) override { return r_->Serve(ctx); }
  std::string String() const override {
    // A runner derived from folder names itself. For another type the cast gives null and the
    // address serves as the name, so the supervisor has a label either way.
    if (auto f = dynamic_cast<const folder*>(r_.get())) return f->String();
    return "folder@" + addrOf(r_.get());
  }

 private:
  servicePtr r_;
};

bool sameDevices(const std::vector<protocol::DeviceID>& l, const protocol::DeviceID& d) {
  return std::find(l.begin(), l.end(), d) != l.end();
}

// The "removed" list of a pending-records change: maps of one or two keys.
class pendingChanges final : public events::EventData {
 public:
  // A pair is (id, device). With the key "folderID" the device says whose offer was dropped, and
  // an empty one means the folder was dropped for all devices. With the key "deviceID" the second
  // element is left empty.
  pendingChanges(std::vector<std::pair<std::string, std::string>> removed, std::string key)
      : removed_(std::move(removed)), key_(std::move(key)) {}
  void WriteJSON(base::JsonWriter& w) const override {
    w.BeginObject().Key("removed").BeginArray();
    for (const auto& [id, dev] : removed_) {
      w.BeginObject();
      // Folder F offered by device D gives an object with deviceID D and folderID F; without a
      // device the object has the folderID key alone.
      if (key_ == "folderID" && !dev.empty()) w.Field("deviceID", dev);
      w.Field(key_, id);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  std::string String() const override {
    std::string out = "map[removed:[";
    for (const auto& [id, dev] : removed_) {
      out += "map[";
      if (key_ == "folderID" && !dev.empty()) out += "deviceID:" + dev + " ";
      out += key_ + ":" + id + "] ";
    }
    // Entries are written with a trailing space and the last one is cut here, so one pair gives
    // map[removed:[map[deviceID:D folderID:F]]]. An empty list has no such space, and the pop
    // would eat the opening bracket.
    if (!removed_.empty()) out.pop_back();
    return out + "]]";
  }
  const std::vector<std::pair<std::string, std::string>>& removed() const { return removed_; }

 private:
  std::vector<std::pair<std::string, std::string>> removed_;
  std::string key_;
};

}  // namespace

// Returned for a folder that runs without a versioner, which lets callers tell that case from a
// folder that is not running.
const base::Error& ErrFolderNoVersioner() {
  static const base::Error e("folder has no versioner");
  return e;
}

// Strips the path from an error whose text starts with operation and path: for op "open" and path
// "/a/b", the text "open /a/b: denied" becomes "open: denied", with the original error kept beside
// it. A text of another shape, or an empty op or path, gives nullopt.
std::optional<redactedError> redactPathError(const base::Error& err, const std::string& op, const std::string& path) {
  const std::string head = op + " " + path + ": ";
  const std::string& t = err.Text();
  if (op.empty() || path.empty() || t.rfind(head, 0) != 0) return std::nullopt;
  return redactedError{err, base::Error(op + ": " + t.substr(head.size()))};
}

int64_t requestLimiterCapacity(const config::OptionsConfiguration& opts) {
  // The option is in KiB and the limiter counts bytes, so a setting of 2 becomes 2048.
  return 1024 * opts.MaxConcurrentIncomingRequestKiB();
}

config::FolderConfiguration newFolderConfiguration(const config::Wrapper& w, const std::string& id,
                                                   const std::string& label, fs::FilesystemType fsType,
                                                   const std::string& path) {
  // Starting from the configured default folder means that settings other than identity and
  // location follow the user's defaults.
  auto f = w.DefaultFolder();
  f.ID = id;
  f.Label = label;
  f.FilesystemType = fsType;
  f.Path = path;
  return f;
}

// ---- construction ----

model::model(config::WrapperPtr cfg, protocol::DeviceID id, std::string clientName, std::string clientVersion,
             std::shared_ptr<db::Lowlevel> ldb, std::vector<std::string> protectedFiles, events::LoggerPtr evLogger,
             locations::LocationDirs locDirs, ModelOptions opts)
    : cfg_(std::move(cfg)),
      id_(id),
      clientName_(std::move(clientName)),
      clientVersion_(std::move(clientVersion)),
      db_(std::move(ldb)),
      protectedFiles_(std::move(protectedFiles)),
      evLogger_(std::move(evLogger)),
      locDirs_(std::move(locDirs)),
      clock_(*opts.clock),
      finder_(db::NewBlockFinder(db_)),
      shortID_(id.Short()) {
  auto spec = svcutil::SpecWithDebugLogger(LogPtr());
  spec.pass_through_panics = true;
  spec.timeout = opts.stopTimeout;
  sup_ = std::make_unique<svcutil::Supervisor>("model", spec, clock_);
  auto options = cfg_->Options();
  globalRequestLimiter_ = newByteSemaphore(requestLimiterCapacity(options));
  // A negative setting is clamped to 0 before it becomes a capacity; CommitConfiguration clamps in
  // the same way when the option changes.
  folderIOLimiter_ = newByteSemaphore(std::max<int64_t>(options.MaxFolderConcurrency(), 0));
  // One statistics reference per configured device. CommitConfiguration adds and erases entries
  // later as devices come and go.
  for (const auto& [devID, dev] : cfg_->Devices()) {
    deviceStatRefs_[devID] = std::make_unique<stats::DeviceStatisticsReference>(db_, devID.String(), clock_);
  }
  progressEmitter_ = NewProgressEmitter(cfg_, evLogger_, clock_);
  // The service loop is itself a child of the supervisor, next to the progress emitter and the
  // folder runners, so Serve has nothing to do but run the supervisor. The folders are added
  // later, from initFolders and from configuration commits.
  sup_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return serve(ctx); }, String()));
  sup_->Add(progressEmitter_);
}

model::~model() {
  // Senders live in the supervisor: they go before it does.
  std::map<protocol::DeviceID, indexSenderRegistryPtr> regs;
  {
    std::lock_guard pl(*pmut_);
    // The registries are swapped out under pmut_ and destroyed after it is released, so their
    // destructors do not run with the lock held.
    regs.swap(indexSenders_);
  }
  regs.clear();
  // Tasks on closers_ may use this object, as the scan after a restore does, so the members must
  // stay alive until they have finished.
  closers_.Wait();
  {
    // A connection that closed on its own may still be dropping its senders.
    std::unique_lock l(closingMu_);
    closingDone_.wait(l, [this] { return closing_ == 0; });
  }
  sup_.reset();
}

modelPtr NewModel(config::WrapperPtr cfg, protocol::DeviceID id, std::string clientName, std::string clientVersion,
                  std::shared_ptr<db::Lowlevel> ldb, std::vector<std::string> protectedFiles,
                  events::LoggerPtr evLogger, locations::LocationDirs locDirs, ModelOptions opts) {
  // The folder types are served by the engine itself; a factory registered
  // before (a test's stand-in) stays.
  if (lookupFolderFactory(config::FolderTypeSendReceive) == nullptr) registerSendReceiveFolder();
  if (lookupFolderFactory(config::FolderTypeSendOnly) == nullptr) registerSendOnlyFolder();
  if (lookupFolderFactory(config::FolderTypeReceiveOnly) == nullptr) registerReceiveOnlyFolder();
  if (lookupFolderFactory(config::FolderTypeReceiveEncrypted) == nullptr) registerReceiveEncryptedFolder();
  return std::make_shared<model>(std::move(cfg), id, std::move(clientName), std::move(clientVersion), std::move(ldb),
                                 std::move(protectedFiles), std::move(evLogger), std::move(locDirs), opts);
}

std::string model::String() const { return "model@" + addrOf(this); }

base::Status model::Serve(const base::ContextPtr& ctx) { return sup_->Serve(ctx); }

void model::StartDeadlockDetector(base::Duration timeout) {
  Log().Infof("Starting deadlock detector with {} timeout", base::FormatDuration(timeout));
  detector_ = newDeadlockDetector(timeout);
  // The monitors outlive the model: they hold the locks they watch.
  for (const auto& [name, mu] : {std::pair{"fmut", fmut_}, std::pair{"pmut", pmut_}}) {
    // The lambdas capture the mutex pointer by value, which also keeps the raw HolderReporter
    // pointer valid for as long as they exist. The cast gives null for a mutex type that does not
    // report its holder.
    detector_->Watch(name, lockable{[mu] { mu->Lock(); }, [mu] { mu->Unlock(); },
                                    dynamic_cast<sync::HolderReporter*>(mu.get())});
  }
}

// The qualified call picks the namespace function; the plain name would find this member, which
// takes one argument.
int model::numHashers(const std::string& folder) const { return talvorine::model::numHashers(*cfg_, folder); }

// Gives one mutex per folder ID, created on first use. The map stores pointers to the mutexes, so
// the reference stays valid after restartMutsMu_ is released and while other folders get theirs.
sync::Mutex& model::restartMutex(const std::string& folder) {
  std::lock_guard g(restartMutsMu_);
  auto& m = folderRestartMuts_[folder];
  if (!m) m = sync::NewMutex();
  return *m;
}

// Hands the error to serve, which wakes from Receive and ends with it. The result of TrySend is
// ignored, since one fatal error reaching serve is enough to stop the engine.
void model::offerFatal(const base::Error& err) { (void)fatalChan_.TrySend(err); }

// ---- the service loop ----

base::Status model::serve(const base::ContextPtr& ctx) {
  // Subscribing also returns the configuration in force, so the folders start from the state that
  // later commits are compared with. Those commits wait on started_ until the folders are up.
  auto current = cfg_->Subscribe(this);
  // A scope guard, so that a failed start and a normal stop both unsubscribe first and then close
  // the connections and wait for them.
  struct cleanup {
    model* m;
    ~cleanup() {
      m->cfg_->Unsubscribe(m);
      m->closeAllConnectionsAndWait();
    }
  } onExit{this};

  if (auto st = initFolders(current); !st) {
    // Closed on failure too: a CommitConfiguration waiting on started_ would otherwise hang for
    // good.
    started_.Close();
    return std::unexpected(svcutil::AsFatalErr(st.error(), svcutil::ExitStatus::Error));
  }
  started_.Close();

  auto err = fatalChan_.Receive(*ctx);
  // A failed Receive, as when the context ends, is passed on unchanged. An error that was received
  // came from offerFatal and is marked fatal with an exit status.
  if (!err) return std::unexpected(err.error());
  return std::unexpected(svcutil::AsFatalErr(*err, svcutil::ExitStatus::Error));
}

// Starts the unpaused folders, then cleans the pending records and sends the cluster config. The
// first folder that fails to start ends the whole start with its error.
base::Status model::initFolders(const config::Configuration& cfg) {
  std::set<protocol::DeviceID> clusterConfigDevices;
  for (const auto& f : cfg.Folders) {
    // A paused folder gets its root directory but no runner, and its devices are not put on the
    // list for the cluster config. A failure to create the root is ignored here.
    if (f.Paused) {
      (void)f.CreateRoot();
      continue;
    }
    if (auto st = newFolder(f, cfg.Options.CacheIgnoredFiles); !st) return st;
    for (const auto& d : f.DeviceIDs()) clusterConfigDevices.insert(d);
  }
  std::set<protocol::DeviceID> ignoredDevices;
  for (const auto& d : cfg.IgnoredDevices) ignoredDevices.insert(d.ID);
  std::map<protocol::DeviceID, config::DeviceConfiguration> devices;
  for (const auto& d : cfg.Devices) devices[d.DeviceID] = d;
  std::map<std::string, config::FolderConfiguration> folders;
  for (const auto& f : cfg.Folders) folders[f.ID] = f;
  // Nothing has been removed at start, hence the empty set of removed folders.
  cleanPending(devices, folders, ignoredDevices, {});
  sendClusterConfig(clusterConfigDevices);
  return base::Ok();
}

// ---- the folder lifecycle ----

base::Status model::newFolder(const config::FolderConfiguration& cfg, bool cacheIgnoredFiles) {
  // The file set is opened before fmut_ is taken, so this database work does not hold up readers
  // of the folder maps.
  auto fset = db::NewFileSet(cfg.ID, cfg.Filesystem(), db_);
  if (!fset) return base::Fail(fmt::format("adding {}: {}", cfg.Description(), fset.error().Text()));

  std::lock_guard fl(*fmut_);
  {
    std::shared_lock pl(*pmut_);
    for (const auto& d : cfg.DeviceIDs()) {
      // Registries that exist already are given the file set before the runner starts; a device
      // without one is skipped.
      if (auto it = indexSenders_.find(d); it != indexSenders_.end()) it->second->resume(cfg, *fset);
    }
  }
  return addAndStartFolderLocked(cfg, *fset, cacheIgnoredFiles);
}

base::Status model::addAndStartFolderLocked(const config::FolderConfiguration& cfg,
                                            std::shared_ptr<db::FileSet> fset, bool cacheIgnoredFiles) {
  auto ignores = ignore::New(cfg.Filesystem(), {ignore::WithCache(cacheIgnoredFiles)});
  // A missing ignore file is normal and not logged. Another load error gives a warning and the
  // folder still starts, with the matcher as Load left it. Receive-encrypted folders do not read
  // the file at all.
  if (cfg.Type != config::FolderTypeReceiveEncrypted) {
    if (auto st = ignores->Load(std::string(kIgnoreFile)); !st && !fs::IsNotExist(st.error())) {
      Log().Warnln("Loading ignores:", st.error().Text());
    }
  }
  return addAndStartFolderLockedWithIgnores(cfg, std::move(fset), std::move(ignores));
}

base::Status model::addAndStartFolderLockedWithIgnores(const config::FolderConfiguration& cfg,
                                                       std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores) {
  // The caller holds fmut_ exclusively, and on a restart must have run cleanupFolderLocked first.
  // A second runner for the same ID would put two services to work on one folder, so this stops
  // the process.
  if (folderRunners_.contains(cfg.ID)) {
    Log().Warnln("Cannot start already running folder", cfg.Description());
    stopProgram("cannot start already running folder");
  }
  // A folder type nobody serves ends this engine instance, not the process.
  const folderFactory* factory = lookupFolderFactory(cfg.Type);
  if (factory == nullptr) {
    return std::unexpected(svcutil::NewFatalErr(
        base::Error(fmt::format("unknown folder type 0x{:x}", static_cast<int>(cfg.Type))), svcutil::ExitStatus::Error));
  }

  const auto configured = cfg.DeviceIDs();
  // Devices the folder is no longer shared with lose their index data. The local and global views
  // are not peers and must survive, and a sequence of 0 or less means that there is nothing to
  // drop.
  for (const auto& d : fset->ListDevices()) {
    if (d == protocol::LocalViewDeviceID() || d == protocol::GlobalViewDeviceID() || sameDevices(configured, d)) {
      continue;
    }
    if (fset->Sequence(d) <= 0) continue;
    Log().Debugln("dropping", cfg.ID, "state for", d.String());
    fset->Drop(d);
  }

  auto fsys = cfg.Filesystem();
  // Root and marker only for a folder that never stored anything: a
  // folder whose root went missing later (an unmounted disk) must not look
  // empty and have its files deleted everywhere.
  if (fset->Sequence(protocol::LocalViewDeviceID()) < 1) {
    // The marker is attempted only once the root exists. Either failure is logged and does not
    // stop the folder from being started.
    if (auto st = cfg.CreateRoot(); !st) {
      Log().Warnln("Failed to create folder root directory", st.error().Text());
    } else if (auto mst = cfg.CreateMarker(); !mst) {
      Log().Warnln("Failed to create folder marker:", mst.error().Text());
    }
  }

  if (cfg.Type == config::FolderTypeReceiveEncrypted) {
    // The token is remembered by folder ID. A missing token file leaves the map as it is and is
    // not logged; other read errors give a warning, and the start goes on.
    if (auto tok = readEncryptionToken(cfg); tok) {
      folderEncryptionPasswordTokens_[cfg.ID] = *tok;
    } else if (!fs::IsNotExist(tok.error())) {
      Log().Warnf("Failed to read encryption token: {}", tok.error().Text());
    }
  }

  (void)fsys->Hide(std::string(config::DefaultMarkerName));
  (void)fsys->Hide(std::string(kVersionsDir));
  (void)fsys->Hide(std::string(kIgnoreFile));

  versioner::VersionerPtr ver;
  // An empty type means no versioning: ver stays null, and the version queries answer with
  // ErrFolderNoVersioner. A versioner that can not be built is fatal, and this returns before the
  // folder maps are touched.
  if (!cfg.Versioning.Type.empty()) {
    versioner::Runtime rt;
    rt.clock = &clock_;
    auto v = versioner::New(cfg, rt);
    if (!v) {
      return std::unexpected(svcutil::NewFatalErr(base::Error("creating versioner: " + v.error().Text(), v.error()),
                                                  svcutil::ExitStatus::Error));
    }
    ver = *v;
  }

  auto runner = (*factory)(this, fset, ignores, ver, evLogger_, folderIOLimiter_, cfg);
  // These maps are filled before the service is added, so the model knows the folder by the time
  // its runner is served. An entry in folderRunners_ is what the query methods take as the sign
  // that a folder is running.
  folderCfgs_[cfg.ID] = cfg;
  folderFiles_[cfg.ID] = fset;
  folderIgnores_[cfg.ID] = ignores;
  folderVersioners_[cfg.ID] = ver;
  folderRunners_[cfg.ID] = runner;

  warnAboutOverwritingProtectedFiles(cfg, ignores);

  // The token identifies this service to the supervisor; restartFolder and removeFolder look it up
  // to stop the runner and wait for it.
  folderRunnerToken_[cfg.ID] = addService(*sup_, std::make_shared<runnerService>(runner));
  Log().Infof("Ready to synchronize {} ({})", cfg.Description(), config::String(cfg.Type));
  return base::Ok();
}

// Logs one warning that lists the protected files lying inside the folder; nothing is blocked.
// Send-only folders and folders on a filesystem other than the basic one are left out.
void model::warnAboutOverwritingProtectedFiles(const config::FolderConfiguration& cfg,
                                               const ignore::MatcherPtr& ignores) {
  if (cfg.Type == config::FolderTypeSendOnly) return;
  if (cfg.FilesystemType != fs::FilesystemTypeBasic) return;
  const std::string root = fs::Clean(cfg.Filesystem()->URI());
  std::vector<std::string> atRisk;
  for (const auto& p : protectedFiles_) {
    const std::string cp = fs::Clean(p);
    if (cp != root && !fs::IsParent(cp, root)) continue;
    // Turns the path into one relative to the root, as the matcher expects: root "/data" and file
    // "/data/x/key" give substr(6), "x/key". The root "/" already ends in the separator, so just
    // one character is cut there.
    std::string rel = cp == root ? "." : cp.substr(root == "/" ? 1 : root.size() + 1);
    // A file that the ignore patterns cover is not synchronised and so not at risk. A null matcher
    // counts as having no patterns.
    if (ignores && ignores->Match(rel).IsIgnored()) continue;
    atRisk.push_back(p);
  }
  if (atRisk.empty()) return;
  std::string list;
  for (const auto& p : atRisk) list += (list.empty() ? "" : ", ") + p;
  Log().Warnln(
      "Some protected files may be overwritten and cause issues.",
      "The engine's own database, configuration, certificate and key must stay outside synchronised folders "
      "(or be ignored there); see docs/syncengine.md.",
      "The at risk files are:", list);
}

// Forgets a folder whose runner has been stopped. The caller holds fmut_ exclusively, and the maps
// are emptied together so that no method sees a half-removed folder.
void model::cleanupFolderLocked(const config::FolderConfiguration& cfg) {
  folderCfgs_.erase(cfg.ID);
  folderFiles_.erase(cfg.ID);
  folderIgnores_.erase(cfg.ID);
  folderRunners_.erase(cfg.ID);
  folderRunnerToken_.erase(cfg.ID);
  folderVersioners_.erase(cfg.ID);
}

base::Status model::restartFolder(const config::FolderConfiguration& from, const config::FolderConfiguration& to,
                                  bool cacheIgnoredFiles) {
  // Both checks guard the rest of the method, which stops the folder under from.ID and starts it
  // under to.ID; with different IDs that would remove one folder and start another.
  if (to.ID.empty()) stopProgram("bug: cannot restart empty folder ID");
  if (to.ID != from.ID) {
    Log().Warnf("bug: folder restart cannot change ID {} -> {}", base::Quote(from.ID), base::Quote(to.ID));
    stopProgram("bug: folder restart cannot change ID");
  }
  // Two restarts of one folder must not overlap. The stop below runs without fmut_ held, so a
  // second restart could otherwise pick up the same token and then try to start a folder that is
  // already running.
  std::lock_guard restartLock(restartMutex(to.ID));

  serviceHandle token;
  {
    std::shared_lock g(*fmut_);
    if (auto it = folderRunnerToken_.find(from.ID); it != folderRunnerToken_.end()) token = it->second;
  }
  // Stopping can take a while, so it is done without fmut_, and queries about other folders go on
  // meanwhile. A folder that was paused has no token in the map, and the default one is passed.
  removeAndWait(*sup_, token);

  std::lock_guard fl(*fmut_);
  std::shared_ptr<db::FileSet> fset;
  bool hadFset = false;
  // The open file set is carried over to the new runner. A folder that was paused has none in the
  // map, and one is opened below when the folder is to run.
  if (auto it = folderFiles_.find(from.ID); it != folderFiles_.end()) {
    fset = it->second;
    hadFset = true;
  }
  cleanupFolderLocked(from);

  if (!to.Paused) {
    if (!fset) {
      auto s = db::NewFileSet(to.ID, to.Filesystem(), db_);
      if (!s) return base::Fail(fmt::format("restarting {}: {}", to.Description(), s.error().Text()));
      fset = *s;
    }
    // On failure the old entries are gone already and the folder is left stopped.
    // CommitConfiguration hands the error to offerFatal.
    if (auto st = addAndStartFolderLocked(to, fset, cacheIgnoredFiles); !st) return st;
  }

  {
    std::shared_lock pl(*pmut_);
    const auto oldDevices = from.DeviceIDs();
    for (const auto& d : to.DeviceIDs()) {
      auto it = indexSenders_.find(d);
      if (it == indexSenders_.end()) continue;
      // Pausing reaches the registry of each device the folder is shared with. Otherwise resume is
      // called where sending has to begin: for a device new to the folder, without an earlier file
      // set, or after a pause. Going from devices A and B to A, B and C on a running folder
      // resumes just C.
      if (to.Paused) {
        it->second->pause(to.ID);
      } else if (!sameDevices(oldDevices, d) || !hadFset || from.Paused) {
        it->second->resume(to, fset);
      }
    }
  }

  // The new state is looked at first, so a folder going from running to paused reads "Paused" and
  // one going the other way reads "Unpaused".
  std::string what = to.Paused ? "Paused" : from.Paused ? "Unpaused" : "Restarted";
  Log().Infof("{} folder {} ({})", what, to.Description(), config::String(to.Type));
  return base::Ok();
}

void model::removeFolder(const config::FolderConfiguration& cfg) {
  serviceHandle token;
  {
    std::shared_lock g(*fmut_);
    if (auto it = folderRunnerToken_.find(cfg.ID); it != folderRunnerToken_.end()) token = it->second;
  }
  // The runner has to be gone before the marker and the database records are removed, or it could
  // still be working with them.
  removeAndWait(*sup_, token);

  {
    std::lock_guard fl(*fmut_);
    std::shared_lock pl(*pmut_);
    // Two folder IDs may be set to the same path, and the marker then still serves the other one.
    // The paths are compared as configured text, among the folders in folderCfgs_.
    bool shared = false;
    for (const auto& [id, other] : folderCfgs_) {
      if (id != cfg.ID && other.Path == cfg.Path) shared = true;
    }
    if (!shared) {
      auto fsys = cfg.Filesystem();
      const std::string marker(config::DefaultMarkerName);
      // When the marker can not be removed, for instance because it is a directory with files in
      // it, it is renamed with a local time suffix instead. Either way the path no longer carries
      // a marker under the default name if the step succeeds.
      if (auto st = fsys->Remove(marker); !st && !fs::IsNotExist(st.error())) {
        std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        (void)fsys->Rename(marker, marker + ".removed-" + stamp);
      }
    }
    cleanupFolderLocked(cfg);
    // The registries are told under the same locks, so a device that is still connected stops
    // sending the folder as it leaves the maps.
    for (const auto& [dev, reg] : indexSenders_) reg->remove(cfg.ID);
  }
  // The records are dropped last, with the runner stopped, the senders told and both locks
  // released.
  db::DropFolder(*db_, cfg.ID);
}

void model::closeAllConnectionsAndWait() {
  std::vector<std::shared_ptr<base::StopSignal>> closed;
  {
    std::shared_lock pl(*pmut_);
    for (const auto& [dev, c] : conn_) {
      if (auto it = closed_.find(dev); it != closed_.end()) closed.push_back(it->second);
      // Close runs as a task, so that one slow connection does not delay the others or keep pmut_
      // held. The pointer is captured by value and keeps the connection alive until then.
      closers_.Go([c] { c->Close(base::Error("Talvorine is being stopped")); });
    }
  }
  // Waiting happens after pmut_ is released, so that close handling which needs the lock can
  // finish and raise the signal.
  for (const auto& s : closed) s->Wait();
}

// ---- configuration commits ----

bool model::CommitConfiguration(const config::Configuration& from, const config::Configuration& to) {
  // A commit can arrive as soon as serve has subscribed. Waiting here keeps it from changing the
  // folders while initFolders is still starting them.
  started_.Wait();

  // Keying both sides by ID turns the comparison into lookups: an ID found just in the new map was
  // added, one found just in the old map was removed, and one in both may have changed.
  std::map<std::string, config::FolderConfiguration> fromFolders, toFolders;
  for (const auto& f : from.Folders) fromFolders[f.ID] = f;
  for (const auto& f : to.Folders) toFolders[f.ID] = f;
  std::set<protocol::DeviceID> clusterConfigDevices;
  std::set<std::string> removedFolders;
  const bool cache = to.Options.CacheIgnoredFiles;

  for (const auto& [id, cfg] : toFolders) {
    if (fromFolders.contains(id)) continue;
    if (cfg.Paused) {
      Log().Infoln("Paused folder", cfg.Description());
    } else {
      Log().Infoln("Adding folder", cfg.Description());
      if (auto st = newFolder(cfg, cache); !st) {
        // The failure goes to serve, which shuts the engine down, so the remaining changes are not
        // applied. The return value speaks of options that need a restart, not of success.
        offerFatal(st.error());
        return true;
      }
    }
    for (const auto& d : cfg.DeviceIDs()) clusterConfigDevices.insert(d);
  }

  for (const auto& [id, fromCfg] : fromFolders) {
    auto it = toFolders.find(id);
    if (it == toFolders.end()) {
      removeFolder(fromCfg);
      // Devices that shared a removed folder are told as well, since the folder has to vanish from
      // the cluster config they are sent.
      for (const auto& d : fromCfg.DeviceIDs()) clusterConfigDevices.insert(d);
      removedFolders.insert(id);
      continue;
    }
    const auto& toCfg = it->second;
    // Paused before and after means there is no runner to restart; the new settings are read when
    // the folder is resumed.
    if (fromCfg.Paused && toCfg.Paused) continue;
    // RequiresRestartOnly() gives the part of the settings that a running folder can not take
    // over, so a change elsewhere leaves the runner alone. The ignore cache is a global option,
    // but it is fixed when the matcher is made, so a change restarts the folders that are not
    // paused on both sides.
    if (!(fromCfg.RequiresRestartOnly() == toCfg.RequiresRestartOnly()) ||
        from.Options.CacheIgnoredFiles != to.Options.CacheIgnoredFiles) {
      if (auto st = restartFolder(fromCfg, toCfg, cache); !st) {
        offerFatal(st.error());
        return true;
      }
      // Old and new devices are both collected: a device taken off the folder has to learn of it
      // just as a new one does.
      for (const auto& d : fromCfg.DeviceIDs()) clusterConfigDevices.insert(d);
      for (const auto& d : toCfg.DeviceIDs()) clusterConfigDevices.insert(d);
    }
    if (fromCfg.Paused != toCfg.Paused) {
      evLogger_->Log(toCfg.Paused ? events::FolderPaused : events::FolderResumed,
                     events::Map({{"id", toCfg.ID}, {"label", toCfg.Label}}));
    }
  }

  std::map<protocol::DeviceID, config::DeviceConfiguration> fromDevices, toDevices;
  for (const auto& d : from.Devices) fromDevices[d.DeviceID] = d;
  for (const auto& d : to.Devices) toDevices[d.DeviceID] = d;
  std::vector<protocol::DeviceID> closeDevices, removedDevices;
  for (const auto& [devID, toDev] : toDevices) {
    auto it = fromDevices.find(devID);
    if (it == fromDevices.end()) {
      // The reference is built before fmut_ is taken, and the lock then covers just the insertion.
      auto ref = std::make_unique<stats::DeviceStatisticsReference>(db_, devID.String(), clock_);
      std::lock_guard fl(*fmut_);
      deviceStatRefs_[devID] = std::move(ref);
      continue;
    }
    // A copy, because the erase on the next line destroys the entry. Erasing the devices that
    // still exist leaves fromDevices holding the removed ones for the loop further down.
    auto fromDev = it->second;
    fromDevices.erase(it);
    if (fromDev.Paused == toDev.Paused) continue;
    if (!toDev.Paused && fromDev.IgnoredFolders.size() > toDev.IgnoredFolders.size()) closeDevices.push_back(devID);
    if (toDev.Paused) {
      Log().Infoln("Pausing", devID.String());
      closeDevices.push_back(devID);
      // Its connection is about to be closed, so a cluster config for it would be pointless, even
      // if a changed folder put it in the set earlier.
      clusterConfigDevices.erase(devID);
      evLogger_->Log(events::DevicePaused, events::Map({{"device", devID.String()}}));
    } else {
      evLogger_->Log(events::DeviceResumed, events::Map({{"device", devID.String()}}));
    }
  }
  {
    std::lock_guard fl(*fmut_);
    // What is left in fromDevices is no longer configured. Statistics references are guarded by
    // fmut_, whereas the connections are closed below under pmut_.
    for (const auto& [devID, dev] : fromDevices) {
      deviceStatRefs_.erase(devID);
      removedDevices.push_back(devID);
      clusterConfigDevices.erase(devID);
    }
  }
  {
    std::shared_lock pl(*pmut_);
    for (const auto& d : closeDevices) {
      if (auto it = conn_.find(d); it != conn_.end()) {
        // The close runs on closers_, since pmut_ is held here and the commit should not wait for
        // the peer.
        closers_.Go([c = it->second] { c->Close(base::Error("device is paused")); });
      }
    }
    for (const auto& d : removedDevices) {
      if (auto it = conn_.find(d); it != conn_.end()) {
        closers_.Go([c = it->second] { c->Close(base::Error("device has been removed")); });
      }
    }
  }

  // Sent after the folder and device changes have been applied, so that the message can describe
  // the new state. A device involved in several changed folders is in the set just once.
  sendClusterConfig(clusterConfigDevices);

  std::set<protocol::DeviceID> ignoredDevices;
  for (const auto& d : to.IgnoredDevices) ignoredDevices.insert(d.ID);
  cleanPending(toDevices, toFolders, ignoredDevices, removedFolders);

  // Both limiters are resized in place, so runners that were handed folderIOLimiter_ at their
  // start see the new capacity without a restart.
  globalRequestLimiter_->setCapacity(requestLimiterCapacity(to.Options));
  folderIOLimiter_->setCapacity(std::max<int64_t>(to.Options.MaxFolderConcurrency(), 0));

  // Returning false tells the configuration side that the new options take effect after a restart.
  // The changes above have been applied by then.
  if (!(from.Options.RequiresRestartOnly() == to.Options.RequiresRestartOnly())) {
    Log().Debugln(String(), "requires restart, options differ");
    return false;
  }
  return true;
}

void model::cleanPending(const std::map<protocol::DeviceID, config::DeviceConfiguration>& existingDevices,
                         const std::map<std::string, config::FolderConfiguration>& existingFolders,
                         const std::set<protocol::DeviceID>& ignoredDevices,
                         const std::set<std::string>& removedFolders) {
  // Drops pending records that the configuration has settled: offers of removed folders, offers
  // from devices that are unknown, ignore the folder or already share it, and devices that are now
  // ignored or configured. One event per kind lists what went.
  db::PendingRecords pending(db_, db_->keyer(), clock_);
  auto folders = pending.PendingFoldersForDevice(protocol::ZeroDeviceID());
  std::map<std::string, db::PendingFolder> pfolders;
  // A failed read leaves the map empty, and the device records further down are still cleaned.
  if (!folders) {
    Log().Infof("Could not iterate through pending folder entries for cleanup: {}", folders.error().Text());
  } else {
    pfolders = std::move(*folders);
  }
  std::vector<std::pair<std::string, std::string>> removedPendingFolders;  // (folder, device or "")
  for (const auto& [folderID, pf] : pfolders) {
    // A folder that was just removed loses its offers from all devices at once, noted by a single
    // entry with an empty device.
    if (removedFolders.contains(folderID)) {
      Log().Debugf("Discarding pending removed folder {} from all devices", folderID);
      pending.RemovePendingFolder(folderID);
      removedPendingFolders.emplace_back(folderID, "");
      continue;
    }
    // The tests run in order and the first match gives the logged reason: unknown device, then
    // folder ignored for the device, then folder already shared with it. An offer that matches
    // none stays pending.
    for (const auto& [devID, of] : pf.OfferedBy) {
      auto dev = existingDevices.find(devID);
      bool discard = false;
      if (dev == existingDevices.end()) {
        Log().Debugf("Discarding pending folder {} from unknown device {}", folderID, devID.String());
        discard = true;
      } else if (std::any_of(dev->second.IgnoredFolders.begin(), dev->second.IgnoredFolders.end(),
                             [&](const config::ObservedFolder& f) { return f.ID == folderID; })) {
        Log().Debugf("Discarding now ignored pending folder {} for device {}", folderID, devID.String());
        discard = true;
      } else if (auto f = existingFolders.find(folderID);
                 f != existingFolders.end() && f->second.SharedWith(devID)) {
        Log().Debugf("Discarding now shared pending folder {} for device {}", folderID, devID.String());
        discard = true;
      }
      if (!discard) continue;
      pending.RemovePendingFolderForDevice(folderID, devID);
      removedPendingFolders.emplace_back(folderID, devID.String());
    }
  }
  // Without a removal there is no event, so listeners are not woken by commits that leave the
  // pending folders as they are.
  if (!removedPendingFolders.empty()) {
    evLogger_->Log(events::PendingFoldersChanged, std::make_shared<pendingChanges>(removedPendingFolders, "folderID"));
  }

  auto devices = pending.PendingDevices();
  if (!devices) {
    Log().Infof("Could not iterate through pending device entries for cleanup: {}", devices.error().Text());
    return;
  }
  std::vector<std::pair<std::string, std::string>> removedPendingDevices;
  for (const auto& [devID, od] : *devices) {
    // A device on both lists is logged as ignored, since that test comes first; the record is
    // removed in either case.
    if (ignoredDevices.contains(devID)) {
      Log().Debugf("Discarding now ignored pending device {}", devID.String());
    } else if (existingDevices.contains(devID)) {
      Log().Debugf("Discarding now added pending device {}", devID.String());
    } else {
      continue;
    }
    pending.RemovePendingDevice(devID);
    removedPendingDevices.emplace_back(devID.String(), "");
  }
  if (!removedPendingDevices.empty()) {
    evLogger_->Log(events::PendingDevicesChanged, std::make_shared<pendingChanges>(removedPendingDevices, "deviceID"));
  }
}

base::Result<std::map<protocol::DeviceID, db::ObservedDevice>> model::PendingDevices() {
  db::PendingRecords pending(db_, db_->keyer(), clock_);
  return pending.PendingDevices();
}

base::Result<std::map<std::string, db::PendingFolder>> model::PendingFolders(const protocol::DeviceID& device) {
  db::PendingRecords pending(db_, db_->keyer(), clock_);
  return pending.PendingFoldersForDevice(device);
}

std::set<protocol::DeviceID> model::lastClusterConfigDevices() {
  // Returns a copy made under ccMu_, so the caller can go through it without a lock.
  std::lock_guard g(ccMu_);
  return lastClusterConfig_;
}

bool model::hasDeviceStatistics(const protocol::DeviceID& device) {
  std::shared_lock g(*fmut_);
  return deviceStatRefs_.contains(device);
}

// ---- running test and folder queries ----

base::Error model::checkFolderRunningLocked(const std::string& folder) {
  // Called once no runner was found, so it gives an error in every case: missing from the
  // configuration, paused, or configured but not running. It asks the configuration itself,
  // because folderCfgs_ holds just the started folders. The caller holds fmut_.
  auto [cfg, ok] = cfg_->Folder(folder);
  if (!ok) return ErrFolderMissing();
  if (cfg.Paused) return ErrFolderPaused();
  return ErrFolderNotRunning();
}

// Gives null for a folder that is not in the maps, which includes a paused one. The shared pointer
// keeps the file set usable after the lock is gone, even if the folder is removed meanwhile.
std::shared_ptr<db::FileSet> model::folderFileSet(const std::string& folder) {
  std::shared_lock g(*fmut_);
  auto it = folderFiles_.find(folder);
  return it != folderFiles_.end() ? it->second : nullptr;
}

std::tuple<protocol::FileInfo, bool, std::optional<base::Error>> model::CurrentFolderFile(const std::string& folder,
                                                                                           const std::string& file) {
  auto fset = folderFileSet(folder);
  if (!fset) return {protocol::FileInfo{}, false, ErrFolderMissing()};
  auto snap = fset->Snapshot();
  if (!snap) return {protocol::FileInfo{}, false, snap.error()};
  // Looks at the local device's own record. A file without one gives false and no error, so
  // callers have to check the flag apart from the error.
  auto [f, ok] = (*snap)->Get(protocol::LocalViewDeviceID(), file);
  (*snap)->Release();
  return {f, ok, std::nullopt};
}

std::tuple<protocol::FileInfo, bool, std::optional<base::Error>> model::CurrentGlobalFile(const std::string& folder,
                                                                                           const std::string& file) {
  auto fset = folderFileSet(folder);
  if (!fset) return {protocol::FileInfo{}, false, ErrFolderMissing()};
  auto snap = fset->Snapshot();
  if (!snap) return {protocol::FileInfo{}, false, snap.error()};
  // The same lookup as in CurrentFolderFile, but against the global version of the file.
  auto [f, ok] = (*snap)->GetGlobal(file);
  (*snap)->Release();
  return {f, ok, std::nullopt};
}

base::Result<fs::MtimeMapping> model::GetMtimeMapping(const std::string& folder, const std::string& file) {
  auto fset = folderFileSet(folder);
  if (!fset) return std::unexpected(ErrFolderMissing());
  auto mfs = fset->MtimeFS();
  // A file set without an mtime filesystem is reported like a missing folder.
  if (!mfs) return std::unexpected(ErrFolderMissing());
  return fs::GetMtimeMapping(mfs, file);
}

std::tuple<std::vector<std::string>, std::vector<std::string>, std::optional<base::Error>> model::LoadIgnores(
    const std::string& folder) {
  config::FolderConfiguration cfg;
  ignore::MatcherPtr ignores;
  bool running = false;
  {
    std::shared_lock g(*fmut_);
    // A started folder lends its own matcher, so the Load below acts on the patterns its runner
    // uses. A paused folder is not in this map and falls back to the configuration with a fresh
    // matcher.
    if (auto it = folderCfgs_.find(folder); it != folderCfgs_.end()) {
      cfg = it->second;
      running = true;
      if (auto m = folderIgnores_.find(folder); m != folderIgnores_.end()) ignores = m->second;
    }
  }
  if (!running) {
    auto [c, ok] = cfg_->Folder(folder);
    if (!ok) return {{}, {}, base::Error(fmt::format("folder {} does not exist", folder))};
    cfg = c;
  }
  if (cfg.Type == config::FolderTypeReceiveEncrypted) return {{}, {}, std::nullopt};
  // A missing marker is tolerated, so that the patterns can be read before the folder has ever
  // been set up. Other path errors end the call.
  if (auto st = cfg.CheckPath(); !st && !st.error().Is(config::ErrFolderMarkerMissing())) {
    return {{}, {}, st.error()};
  }
  if (!ignores) ignores = ignore::New(cfg.Filesystem());
  auto st = ignores->Load(std::string(kIgnoreFile));
  // No ignore file means no patterns, which is not an error. Other load errors are returned along
  // with whatever lines and patterns the matcher holds.
  if (!st && fs::IsNotExist(st.error())) return {{}, {}, std::nullopt};
  std::optional<base::Error> err;
  if (!st) err = st.error();
  return {ignores->Lines(), ignores->Patterns(), err};
}

std::tuple<std::vector<std::string>, std::vector<std::string>, std::optional<base::Error>> model::CurrentIgnores(
    const std::string& folder) {
  // Reports the patterns held in memory without reading the file, unlike LoadIgnores, and knows
  // started folders alone. The lock is kept while the lines are copied out.
  std::shared_lock g(*fmut_);
  if (!folderCfgs_.contains(folder)) return {{}, {}, base::Error(fmt::format("folder {} does not exist", folder))};
  auto it = folderIgnores_.find(folder);
  if (it == folderIgnores_.end() || !it->second) return {{}, {}, std::nullopt};
  return {it->second->Lines(), it->second->Patterns(), std::nullopt};
}

base::Status model::SetIgnores(const std::string& folder, const std::vector<std::string>& lines) {
  auto [cfg, ok] = cfg_->Folder(folder);
  if (!ok) return base::Fail(fmt::format("folder {} does not exist", folder));
  auto st = cfg.CheckPath();
  // The root may not exist yet, so that patterns can be written before the first scan. The path is
  // checked again after it is created, and a missing marker is accepted then.
  if (!st && st.error().Is(config::ErrFolderPathMissing())) {
    if (auto cr = cfg.CreateRoot(); !cr) return base::Fail("failed to create folder root: " + cr.error().Text());
    st = cfg.CheckPath();
  }
  if (!st && !st.error().Is(config::ErrFolderMarkerMissing())) return st;
  if (auto w = ignore::WriteIgnores(cfg.Filesystem(), std::string(kIgnoreFile), lines); !w) {
    Log().Warnln("Saving .tvignore:", w.error().Text());
    return w;
  }
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) runner = it->second;
  }
  // A scan of the complete folder follows, and its result becomes the result of this call,
  // although the file has been written by then. Without a runner the file is simply left for the
  // next start.
  if (runner) return runner->Scan({});
  return base::Ok();
}

std::map<std::string, base::Error> model::ScanFolders() {
  std::vector<std::string> folders;
  {
    std::shared_lock g(*fmut_);
    // Only the IDs are collected here; ScanFolderSubdirs takes fmut_ itself and should not be
    // called with it held.
    for (const auto& [id, cfg] : folderCfgs_) folders.push_back(id);
  }
  std::mutex mu;
  std::map<std::string, base::Error> errors;
  {
    base::TaskGroup tasks;
    for (const auto& f : folders) {
      // The folders are scanned at the same time, so mu guards the shared error map. References to
      // the locals are valid because Wait returns before they go out of scope; f is copied, as the
      // tasks may outlive the loop step.
      tasks.Go([&, f] {
        if (auto st = ScanFolderSubdirs(f, {}); !st) {
          std::lock_guard g(mu);
          errors.emplace(f, st.error());
        }
      });
    }
    tasks.Wait();
  }
  return errors;
}

base::Status model::ScanFolder(const std::string& folder) { return ScanFolderSubdirs(folder, {}); }

base::Status model::ScanFolderSubdirs(const std::string& folder, const std::vector<std::string>& subdirs) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    // The reason is worked out while fmut_ is still held, as checkFolderRunningLocked asks for.
    if (it == folderRunners_.end()) return std::unexpected(checkFolderRunningLocked(folder));
    runner = it->second;
  }
  // Scan runs on the copied pointer with the lock released, so a long scan does not block
  // configuration changes, and the runner stays alive even if the folder is removed meanwhile.
  return runner->Scan(subdirs);
}

void model::DelayScan(const std::string& folder, base::Duration d) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    // Nothing to delay without a runner, and the caller is not told.
    if (it == folderRunners_.end()) return;
    runner = it->second;
  }
  runner->DelayScan(d);
}

// ---- folder state queries and versions ----

std::tuple<std::string, base::TimePoint, std::optional<base::Error>> model::State(const std::string& folder) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    // A folder that is not running gives an empty state and no error, so callers have to take the
    // empty string as the sign.
    if (it == folderRunners_.end()) return {"", base::TimePoint{}, std::nullopt};
    runner = it->second;
  }
  auto [state, changed, err] = runner->getState();
  // The qualified call turns the state value into text; a plain String would find the member,
  // which takes no argument.
  return {talvorine::model::String(state), changed, err};
}

base::Result<fileErrorList> model::FolderErrors(const std::string& folder) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    if (it == folderRunners_.end()) return std::unexpected(checkFolderRunningLocked(folder));
    runner = it->second;
  }
  return runner->Errors();
}

std::optional<base::Error> model::WatchError(const std::string& folder) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    // No runner gives nullopt, the same answer as a watcher without an error.
    if (it == folderRunners_.end()) return std::nullopt;
    runner = it->second;
  }
  return runner->WatchError();
}

void model::Override(const std::string& folder) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    // An unknown or paused folder is passed over in silence; the same holds for Revert and
    // BringToFront below.
    if (it == folderRunners_.end()) return;
    runner = it->second;
  }
  runner->Override();
}

void model::Revert(const std::string& folder) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    if (it == folderRunners_.end()) return;
    runner = it->second;
  }
  runner->Revert();
}

void model::BringToFront(const std::string& folder, const std::string& file) {
  servicePtr runner;
  {
    std::shared_lock g(*fmut_);
    auto it = folderRunners_.find(folder);
    if (it == folderRunners_.end()) return;
    runner = it->second;
  }
  runner->BringToFront(file);
}

void model::ResetFolder(const std::string& folder) {
  Log().Infof("Cleaning data for folder {}", base::Quote(folder));
  // Works on the database alone: the folder maps and the connections are not touched.
  db::DropFolder(*db_, folder);
}

base::Result<std::vector<TreeEntry>> model::GlobalDirectoryTree(const std::string& folder, const std::string& prefixIn,
                                                                int levels, bool dirsOnly) {
  auto fset = folderFileSet(folder);
  if (!fset) return std::unexpected(ErrFolderMissing());

  std::string prefix = osutil::NativeFilename(prefixIn);
  // A prefix gets one trailing slash, so that "a" stands for the content of directory "a" and does
  // not also match "ab".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';

  auto snap = fset->Snapshot();
  if (!snap) return std::unexpected(snap.error());
  TreeEntry root;
  std::optional<base::Error> failure;
  (*snap)->WithPrefixedGlobalTruncated(prefix, [&](const db::FileIntf& f) {
    if (f.IsInvalid() || f.IsDeleted()) return true;
    std::string name(f.FileName());
    if (prefix.rfind(name, 0) == 0) return true;  // the prefix itself and its parents
    name = name.substr(std::min(prefix.size(), name.size()));
    // Depth is counted in slashes below the prefix. With prefix "a/" the file "a/b/c" becomes
    // "b/c", which has one slash: levels 0 skips it, levels 1 keeps it, and a negative value sets
    // no limit.
    if (levels >= 0 && std::count(name.begin(), name.end(), '/') > levels) return true;

    // The walk starts at the root for each file. A pointer kept from an earlier one could dangle,
    // since push_back may move the children.
    TreeEntry* parent = &root;
    auto slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!dir.empty()) {
      size_t start = 0;
      // Goes down one path element per round: for "b/d" it looks up "b", then "d", and stops when
      // start reaches 4, past the length of 3.
      while (start <= dir.size()) {
        auto end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        std::string elem = dir.substr(start, end - start);
        auto child = std::find_if(parent->Children.begin(), parent->Children.end(),
                                  [&](const TreeEntry& e) { return e.Name == elem; });
        // Directories have to be reported before their content. If one is missing, the walk stops
        // and the call fails rather than returning a tree with misplaced files.
        if (child == parent->Children.end()) {
          failure = base::Error(
              fmt::format("could not find child '{}' for path '{}' in parent '{}'", elem, name, parent->Name));
          return false;
        }
        parent = &*child;
        start = end + 1;
      }
    }
    // Tested after the descent, so a file without its parent directory is an error even when only
    // directories are wanted.
    if (dirsOnly && !f.IsDirectory()) return true;
    parent->Children.push_back(TreeEntry{base, f.ModTime(), f.FileSize(), f.FileType(), {}});
    return true;
  });
  (*snap)->Release();
  if (failure) return std::unexpected(*failure);
  return std::move(root.Children);
}

base::Result<versioner::VersionMap> model::GetFolderVersions(const std::string& folder) {
  versioner::VersionerPtr ver;
  {
    std::shared_lock g(*fmut_);
    // A folder that is not running gets its own reason as the error, which keeps that apart from a
    // running folder without versioning.
    if (!folderRunners_.contains(folder)) return std::unexpected(checkFolderRunningLocked(folder));
    if (auto it = folderVersioners_.find(folder); it != folderVersioners_.end()) ver = it->second;
  }
  if (!ver) return std::unexpected(ErrFolderNoVersioner());
  return ver->GetVersions();
}

base::Result<std::map<std::string, base::Error>> model::RestoreFolderVersions(
    const std::string& folder, const std::map<std::string, base::TimePoint>& versions) {
  versioner::VersionerPtr ver;
  config::FolderConfiguration cfg;
  {
    std::shared_lock g(*fmut_);
    if (!folderRunners_.contains(folder)) return std::unexpected(checkFolderRunningLocked(folder));
    cfg = folderCfgs_[folder];
    if (auto it = folderVersioners_.find(folder); it != folderVersioners_.end()) ver = it->second;
  }
  if (!ver) return std::unexpected(ErrFolderNoVersioner());

  std::map<std::string, base::Error> restoreErrors;
  // A path that fails is noted under the name the caller used, not the cleaned one, and the others
  // are still restored. An empty map as the result means that all of them worked.
  for (const auto& [path, when] : versions) {
    // Paths come from the caller: only names inside the folder are taken.
    auto clean = fs::Canonicalize(path);
    if (!clean) {
      restoreErrors.emplace(path, clean.error());
      continue;
    }
    if (auto st = ver->Restore(*clean, when); !st) restoreErrors.emplace(path, st.error());
  }
  // Without the watcher the restored files would go unnoticed until some later scan, so one is
  // started. It runs on closers_, which the destructor waits for, so the captured this stays
  // valid.
  if (!cfg.FSWatcherEnabled) {
    closers_.Go([this, folder] { (void)ScanFolderSubdirs(folder, {}); });
  }
  return restoreErrors;
}

base::Result<availabilityList> model::Availability(const std::string& folder, const protocol::FileInfo& file,
                                                            const protocol::BlockInfo& block) {
  std::shared_ptr<db::FileSet> fset;
  config::FolderConfiguration cfg;
  std::shared_lock fl(*fmut_);
  std::shared_lock pl(*pmut_);
  if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) {
    fset = it->second;
    // The settings are copied while fmut_ is held, since they are used after it has been released.
    cfg = folderCfgs_[folder];
  }
  fl.unlock();
  if (!fset) return std::unexpected(ErrFolderMissing());
  auto snap = fset->Snapshot();
  if (!snap) return std::unexpected(snap.error());
  pl.unlock();  // availabilityInSnapshot takes it itself
  auto r = availabilityInSnapshot(cfg, **snap, file, block);
  (*snap)->Release();
  return r;
}

// Lists where a block can be fetched: first connected devices that have the file, marked false,
// then devices that hold the block in an unfinished download, marked true. A device can appear in
// both roles. The caller must not hold pmut_, which is taken here, and keeps ownership of the
// snapshot.
availabilityList model::availabilityInSnapshot(const config::FolderConfiguration& cfg, db::Snapshot& snap,
                                                        const protocol::FileInfo& file,
                                                        const protocol::BlockInfo& block) {
  availabilityList out;
  std::shared_lock pl(*pmut_);
  for (const auto& d : snap.Availability(file.Name)) {
    auto paused = remotePausedFolders_.find(d);
    // A device is skipped if it has this folder in its paused set, but also if it has no entry at
    // all, as nothing is then known about its folders.
    if (paused == remotePausedFolders_.end() || paused->second.contains(cfg.ID)) continue;
    if (!conn_.contains(d)) continue;
    out.push_back({d, false});
  }
  // A block size of 0 in the record stands for the default size.
  int64_t bs = file.RawBlockSize == 0 ? kDefaultDownloadBlockSize : file.RawBlockSize;
  for (const auto& d : cfg.DeviceIDs()) {
    auto it = deviceDownloads_.find(d);
    if (it == deviceDownloads_.end()) continue;
    // Downloads are tracked by block index, so the offset is divided by the block size: offset
    // 524288 with blocks of 262144 is index 2. The version is passed as well, because blocks of
    // another version of the file would be of no use.
    if (talvorine::model::Has(it->second, cfg.ID, file.Name, file.Version, block.Offset / bs)) out.push_back({d, true});
  }
  return out;
}

}  // namespace talvorine::model
