// Scanning of the folder runner: new and changed items from the walk (with
// moved files found by their block list), then the records whose items are
// gone from disk or whose ignore state changed, in batches that are
// published as local changes.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/model/scan.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/encryption.h"
#include "talvorine/lib/scanner/walk.h"

namespace talvorine::model {

namespace {

template <typename F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

// The local records of a snapshot, for the walk to skip unchanged items.
// Every read of the snapshot is made under the filer's lock: the walk reads
// directories ahead on a task of its own.
class cFiler final : public scanner::CurrentFiler {
 public:
  explicit cFiler(db::Snapshot& snap) : snap_(snap) {}
  std::optional<protocol::FileInfo> CurrentFile(const std::string& name) override {
    std::lock_guard g(mu_);
    auto [f, ok] = snap_.Get(protocol::LocalViewDeviceID(), name);
    if (!ok) return std::nullopt;
    return f;
  }
  std::unique_ptr<scanner::CurrentFiler> Dir(const std::string& dir) override {
    std::lock_guard g(mu_);
    auto d = snap_.Dir(protocol::LocalViewDeviceID(), dir);
    if (!d) return nullptr;
    return std::make_unique<dirFiler>(std::move(d), mu_);
  }

 private:
  // One directory's records; names it did not read go to the snapshot,
  // under the filer's lock.
  class dirFiler final : public scanner::CurrentFiler {
   public:
    dirFiler(std::unique_ptr<db::DirRecords> d, std::mutex& mu) : d_(std::move(d)), mu_(mu) {}
    std::optional<protocol::FileInfo> CurrentFile(const std::string& name) override {
      if (auto r = d_->GetRead(name)) {
        if (!r->second) return std::nullopt;
        return std::move(r->first);
      }
      std::lock_guard g(mu_);
      auto [f, ok] = d_->Get(name);
      if (!ok) return std::nullopt;
      return f;
    }

   private:
    std::unique_ptr<db::DirRecords> d_;
    std::mutex& mu_;
  };

  std::mutex mu_;
  db::Snapshot& snap_;
};

protocol::FileInfo fullRecord(const db::FileIntf& fi) {
  if (const protocol::FileInfo* f = fi.AsFileInfo()) return *f;
  return db::CopyToFileInfo(*fi.AsTruncated());
}

db::FileInfoTruncated truncatedRecord(const db::FileIntf& fi) {
  if (const db::FileInfoTruncated* t = fi.AsTruncated()) return *t;
  const protocol::FileInfo& f = *fi.AsFileInfo();
  db::FileInfoTruncated t;
  t.Name = f.Name;
  t.Size = f.Size;
  t.ModifiedS = f.ModifiedS;
  t.ModifiedBy = f.ModifiedBy;
  t.Version = f.Version;
  t.Sequence = f.Sequence;
  t.SymlinkTarget = f.SymlinkTarget;
  t.BlocksHash = f.BlocksHash;
  t.Encrypted = f.Encrypted;
  t.Type = f.Type;
  t.Permissions = f.Permissions;
  t.ModifiedNs = f.ModifiedNs;
  t.RawBlockSize = f.RawBlockSize;
  t.LocalFlags = f.LocalFlags;
  t.VersionHash = f.VersionHash;
  t.Deleted = f.Deleted;
  t.RawInvalid = f.RawInvalid;
  t.NoPermissions = f.NoPermissions;
  return t;
}

bool ctxEnded(const base::ContextPtr& c) { return c && c->Done().Closed(); }

// Rename searches that each seek the database before one pass over the
// local records lists every blocks hash the snapshot holds (a pass costs
// about one seek per hundred records).
constexpr int kSearchesBeforeHashIndex = 64;

// The first 8 bytes of a hash (zero padded).
uint64_t hashPrefix(std::string_view h) {
  unsigned char b[8] = {};
  std::memcpy(b, h.data(), std::min(h.size(), sizeof b));
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// What the pass for deleted and ignored items reads of its folder.
struct deletedPass {
  ignore::MatcherPtr ignores;
  fs::FilesystemPtr mtimefs;
  config::FolderType type;
  protocol::ShortID shortID;
  uint32_t localFlags;
  base::ContextPtr ctx;
};

// The records below subDirs whose items are gone from disk or whose ignore
// state changed, in name order, each handed to add as the record to store.
// flushIfFull runs before each record is looked at. The first error of
// either stops the pass and is returned.
std::optional<base::Error> findDeletedAndIgnored(const deletedPass& p, const std::vector<std::string>& subDirs,
                                                 db::Snapshot& snap, const std::function<base::Status()>& flushIfFull,
                                                 const std::function<base::Status(protocol::FileInfo)>& add) {
  const base::ContextPtr& c = p.ctx;
  std::vector<db::FileInfoTruncated> toIgnore;
  std::string ignoredParent;
  std::optional<base::Error> iterError;
  // Whether a name is still there needs no virtual modification times: the
  // check looks below that layer, saving a database read per look.
  const fs::FilesystemPtr present =
      p.mtimefs->GetWrapperType() == fs::WrapperMtime ? p.mtimefs->Underlying() : p.mtimefs;
  osutil::DeletionCheck deleted(*present);

  auto emit = [&](protocol::FileInfo nf) {
    if (auto st = add(std::move(nf)); !st) {
      iterError = st.error();
      return false;
    }
    return true;
  };
  // Marks the queued directories ignored; false when a flush failed.
  auto markQueued = [&] {
    for (const auto& file : toIgnore) {
      protocol::FileInfo nf = db::ConvertToIgnoredFileInfo(file);
      Log().Debugln("marking file as ignored", nf.Name);
      if (!emit(std::move(nf))) return false;
      if (auto st = flushIfFull(); !st) {
        iterError = st.error();
        return false;
      }
    }
    return true;
  };

  for (const auto& sub : subDirs) {
    snap.WithPrefixedHaveTruncated(protocol::LocalViewDeviceID(), sub, [&](const db::FileIntf& fi) {
      if (ctxEnded(c)) return false;
      if (auto st = flushIfFull(); !st) {
        iterError = st.error();
        return false;
      }
      // Most records are read truncated and only looked at: copied only
      // when one is the other form.
      db::FileInfoTruncated converted;
      const db::FileInfoTruncated* record = fi.AsTruncated();
      if (record == nullptr) {
        converted = truncatedRecord(fi);
        record = &converted;
      }
      const db::FileInfoTruncated& file = *record;

      if (!ignoredParent.empty() && !fs::IsParent(file.Name, ignoredParent)) {
        if (!markQueued()) return false;
        toIgnore.clear();
        ignoredParent.clear();
      }

      const bool ignoredNow = p.ignores->Match(file.Name).IsIgnored();
      const bool wasIgnored = db::IsIgnored(file);
      if (wasIgnored && ignoredNow) return true;

      if (!wasIgnored && ignoredNow) {
        if (db::IsDirectory(file)) {
          // Its children decide: one that is still wanted keeps it.
          if (ignoredParent.empty()) ignoredParent = file.Name;
          toIgnore.push_back(file);
          return true;
        }
        protocol::FileInfo nf = db::ConvertToIgnoredFileInfo(file);
        Log().Debugln("marking file as ignored", nf.Name);
        return emit(std::move(nf));
      }

      if (wasIgnored || (!file.Deleted && !db::IsUnsupported(file))) {
        if (deleted.IsDeleted(file.Name)) {
          protocol::FileInfo nf = db::ConvertToDeletedFileInfo(file, p.shortID);
          nf.LocalFlags = p.localFlags;
          // Not to override the global version: the item gets in sync on
          // the next pull.
          if (file.LocalFlags & protocol::LocalFlagsConflict) nf.Version = protocol::Vector{};
          Log().Debugln("marking file as deleted", nf.Name);
          return emit(std::move(nf));
        }
        if (!ignoredParent.empty()) {
          toIgnore.clear();
          ignoredParent.clear();
        }
        return true;
      }

      if (file.Deleted && db::IsReceiveOnlyChanged(file)) {
        if (p.type == config::FolderTypeReceiveOnly && !snap.Availability(file.Name).empty()) return true;
        db::FileInfoTruncated nf = file;
        if (p.type == config::FolderTypeReceiveOnly) {
          nf.Version = protocol::Vector{};
          nf.LocalFlags &= ~protocol::LocalFlagReceiveOnlyChanged;
          Log().Debugln("marking deleted item that doesn't exist anywhere as not receive-only", nf.Name);
        } else {
          nf.LocalFlags &= ~protocol::LocalFlagReceiveOnlyChanged;
          Log().Debugln("removing receive-only flag on deleted item", nf.Name);
        }
        return emit(db::ConvertDeletedToFileInfo(nf));
      }
      return true;
    });

    if (ctxEnded(c)) return c->Err().value_or(base::ErrCanceled());
    if (!iterError && !toIgnore.empty()) {
      if (markQueued()) toIgnore.clear();
    }
    if (iterError) return iterError;
  }
  return std::nullopt;
}

// The pass for deleted and ignored items run beside the walk, over the
// records as they were before it, on a task of its own. What it finds is
// kept, not stored: it holds only when the walk reported nothing (the
// records it read are then the ones the pass after the walk would read),
// so the scan's first report stops it. A pass that finds more than
// kMaxAhead records gives up, leaving a mass deletion to the pass after
// the walk, which writes as it goes.
class deletedAhead {
 public:
  static constexpr size_t kMaxAhead = 4096;

  deletedAhead(deletedPass p, std::vector<std::string> subDirs, std::unique_ptr<db::Snapshot> snap)
      : p_(std::move(p)), subDirs_(std::move(subDirs)), snap_(std::move(snap)) {
    task_.Go([this] { run(); });
  }
  ~deletedAhead() { Stop(); }
  deletedAhead(const deletedAhead&) = delete;
  deletedAhead& operator=(const deletedAhead&) = delete;

  // Ends the pass early (its finds are then of no use) and waits for it.
  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    task_.Wait();
  }
  // Waits for the pass: its finds in order, or nullopt when it did not run
  // through (stopped, over the limit, cancelled or failed).
  std::optional<std::vector<protocol::FileInfo>> Take() {
    task_.Wait();
    // A pass that ran through before Stop holds no more than one stopped.
    if (!complete_ || stop_.load(std::memory_order_relaxed)) return std::nullopt;
    return std::move(found_);
  }

 private:
  void run() {
    auto err = findDeletedAndIgnored(
        p_, subDirs_, *snap_,
        [this]() -> base::Status {
          if (stop_.load(std::memory_order_relaxed)) return base::Fail(base::ErrCanceled());
          return base::Ok();
        },
        [this](protocol::FileInfo nf) -> base::Status {
          if (found_.size() >= kMaxAhead) return base::Fail(base::ErrCanceled());
          found_.push_back(std::move(nf));
          return base::Ok();
        });
    snap_->Release();
    complete_ = !err && !stop_.load(std::memory_order_relaxed);
  }

  deletedPass p_;
  std::vector<std::string> subDirs_;
  std::unique_ptr<db::Snapshot> snap_;  // the task's
  std::vector<protocol::FileInfo> found_;  // the task's until it ends
  bool complete_ = false;                  // the task's until it ends
  std::atomic<bool> stop_{false};
  base::TaskGroup task_;
};

}  // namespace

// Writes a scan's full batches on a task of its own, one at a time and in
// order, so that the walk and the hashers go on while the database takes
// the last batch. After a failed write nothing more is written: every later
// call returns that write's error.
class folder::scanWriter {
 public:
  using WriteFunc = std::function<base::Status(const std::vector<protocol::FileInfo>&)>;
  explicit scanWriter(WriteFunc write) : write_(std::move(write)) {}
  ~scanWriter() { tasks_.Wait(); }
  scanWriter(const scanWriter&) = delete;
  scanWriter& operator=(const scanWriter&) = delete;

  // Starts writing a copy of the records once the write before is done.
  base::Status Write(const std::vector<protocol::FileInfo>& fs) {
    if (auto st = Wait(); !st) return st;
    auto records = std::make_shared<const std::vector<protocol::FileInfo>>(fs);
    tasks_.Go([this, records] {
      if (auto st = write_(*records); !st) {
        std::lock_guard g(mu_);
        err_ = st.error();
        failed_.store(true, std::memory_order_release);
      }
    });
    return base::Ok();
  }
  // Waits for the write in flight.
  base::Status Wait() {
    tasks_.Wait();
    if (auto e = Err()) return base::Fail(*e);
    return base::Ok();
  }
  // The error of a failed write, without waiting.
  std::optional<base::Error> Err() const {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard g(mu_);
    return err_;
  }

 private:
  WriteFunc write_;
  mutable std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
  std::atomic<bool> failed_{false};
  base::TaskGroup tasks_;  // the write in flight
};

base::Status folder::scanSubdirs(std::vector<std::string> subDirs) {
  Log().Debugf("{} scanning", String());
  const std::string oldHash = ignores_->Hash();

  if (auto err = getHealthErrorAndLoadIgnores()) return base::Fail(*err);
  setError(std::nullopt);

  OnExit ignoresChanged{[&] {
    if (ignores_->Hash() == oldHash) return;
    Log().Debugln("Folder", cfg_.Description(), "ignore patterns change detected while scanning; triggering puller");
    if (cfg_.FSWatcherEnabled) signal(&folder::restartWatchRequested_);
    signal(&folder::pullScheduled_);
  }};

  setState(FolderScanWaiting);
  OnExit idle{[&] { setState(FolderIdle); }};
  if (auto st = ioLimiter_->takeWithContext(ctx(), 1); !st) return st;
  OnExit give{[&] { ioLimiter_->give(1); }};

  for (auto& sub : subDirs) {
    sub = osutil::NativeFilename(sub);
    if (sub.empty()) {
      subDirs.clear();
      break;
    }
  }

  {
    auto snap = dbSnapshot();
    if (!snap) return base::Fail(snap.error());
    subDirs = unifySubs(std::move(subDirs), [&](const std::string& sub) {
      return (*snap)->Get(protocol::LocalViewDeviceID(), sub).second;
    });
    (*snap)->Release();
  }

  setState(FolderScanning);
  clearScanErrors(subDirs);

  // Each full batch is checked for the folder's health and written while
  // the scan goes on; the passes below wait for the last write.
  scanWriter writer([this](const std::vector<protocol::FileInfo>& fs) -> base::Status {
    if (auto err = getHealthErrorWithoutIgnores()) {
      Log().Debugf("Stopping scan of folder {} due to: {}", cfg_.Description(), err->Text());
      return base::Fail(*err);
    }
    updateLocalsFromScanning(fs);
    return base::Ok();
  });
  db::FileInfoBatch batch([&writer](const std::vector<protocol::FileInfo>& fs) { return writer.Write(fs); });
  auto flushAndWait = [&]() -> base::Status {
    if (auto st = batch.Flush(); !st) return st;
    return writer.Wait();
  };
  appendFunc append = scanSubdirsBatchAppendFunc(batch);

  int changes = 0;
  OnExit finished{[&] {
    Log().Debugf("{} finished scanning, detected {} changes", String(), changes);
    if (changes > 0) signal(&folder::pullScheduled_);
  }};

  std::vector<std::string> deletedSubs = subDirs.empty() ? std::vector<std::string>{""} : subDirs;
  std::optional<deletedAhead> ahead;
  {
    auto snap = dbSnapshot();
    if (!snap) return base::Fail(snap.error());
    ahead.emplace(deletedPass{ignores_, mtimefs_, cfg_.Type, shortID_, localFlags_, ctx()}, deletedSubs,
                  std::move(*snap));
  }
  {
    // The walk's first report makes the pass ahead useless.
    bool reported = false;
    appendFunc walkAppend = [&](protocol::FileInfo fi, db::Snapshot& snap) {
      if (!reported) {
        reported = true;
        ahead->Stop();
      }
      return append(std::move(fi), snap);
    };
    auto [n, err] = scanSubdirsChangedAndNew(subDirs, batch, writer, walkAppend);
    changes += n;
    if (err) return base::Fail(*err);
  }
  if (auto st = flushAndWait(); !st) return st;

  if (auto found = ahead->Take()) {
    ahead.reset();
    if (!found->empty()) {
      auto snapR = dbSnapshot();
      if (!snapR) return base::Fail(snapR.error());
      db::Snapshot& snap = **snapR;
      OnExit release{[&] { snap.Release(); }};
      for (auto& nf : *found) {
        if (auto st = batch.FlushIfFull(); !st) return st;
        if (append(std::move(nf), snap)) changes++;
      }
    }
  } else {
    ahead.reset();
    auto [n, err] = scanSubdirsDeletedAndIgnored(deletedSubs, batch, append);
    changes += n;
    if (err) return base::Fail(*err);
  }
  if (auto st = flushAndWait(); !st) return st;

  if (auto st = stats_->ScanCompleted(); !st) {
    Log().Debugln(String(), "recording the scan in the statistics:", st.error().Text());
  }
  return base::Ok();
}

folder::appendFunc folder::scanSubdirsBatchAppendFunc(db::FileInfoBatch& batch) {
  switch (cfg_.Type) {
    case config::FolderTypeReceiveOnly:
      return [this, &batch](protocol::FileInfo fi, db::Snapshot& snap) {
        auto [gf, ok] = snap.GetGlobal(fi.Name);
        if (ok) {
          if (protocol::IsEquivalentOptional(fi, gf, modTimeWindow_, false, false,
                                             protocol::LocalFlagReceiveOnlyChanged)) {
            Log().Debugf("{} scanning: Merging identical locally changed item with global", String());
            fi.Version = gf.Version;
            Log().Debugf("{} scanning: Marking item as not locally changed", String());
            fi.LocalFlags &= ~protocol::LocalFlagReceiveOnlyChanged;
          } else if (fi.Deleted && (protocol::IsReceiveOnlyChanged(gf) || gf.Deleted)) {
            Log().Debugf("{} scanning: Marking item as not locally changed", String());
            fi.LocalFlags &= ~protocol::LocalFlagReceiveOnlyChanged;
          }
        }
        batch.Append(std::move(fi));
        return true;
      };
    case config::FolderTypeReceiveEncrypted:
      return [this, &batch](protocol::FileInfo fi, db::Snapshot&) {
        if (protocol::IsDirectory(fi)) {
          auto comps = fs::PathComponents(fi.Name);
          if (protocol::IsEncryptedParent(comps)) {
            // The storage levels of encrypted names are the encryption's,
            // not the user's: never recorded, and removed once empty.
            if (auto names = mtimefs_->DirNames(fi.Name); names && names->empty()) {
              if (auto st = mtimefs_->Remove(fi.Name); !st) {
                Log().Debugln(String(), "removing empty encrypted storage directory", fi.Name, st.error().Text());
              }
            }
            return false;
          }
        }
        fi.LocalFlags = protocol::LocalFlagReceiveOnlyChanged;
        batch.Append(std::move(fi));
        return true;
      };
    default:
      return [&batch](protocol::FileInfo fi, db::Snapshot&) {
        batch.Append(std::move(fi));
        return true;
      };
  }
}

std::pair<int, std::optional<base::Error>> folder::scanSubdirsChangedAndNew(const std::vector<std::string>& subDirs,
                                                                            db::FileInfoBatch& batch,
                                                                            const scanWriter& writer,
                                                                            const appendFunc& append) {
  auto snapR = dbSnapshot();
  if (!snapR) return {0, snapR.error()};
  db::Snapshot& snap = **snapR;
  OnExit release{[&] { snap.Release(); }};
  auto scan = base::WithCancel(ctx());
  const base::ContextPtr scanCtx = scan.first;
  const base::CancelFunc cancel = scan.second;
  OnExit stop{[&] { cancel(); }};

  scanner::Config sc;
  sc.Folder = cfg_.ID;
  sc.Subs = subDirs;
  sc.Matcher = ignores_;
  sc.TempLifetime = std::chrono::hours(model_->cfg()->Options().KeepTemporariesH);
  sc.CurrentFiler = std::make_shared<cFiler>(snap);
  sc.Filesystem = mtimefs_;
  sc.IgnorePerms = cfg_.IgnorePerms;
  sc.AutoNormalize = cfg_.AutoNormalize;
  sc.Hashers = model_->numHashers(cfg_.ID);
  sc.ShortID = shortID_;
  sc.ProgressTickIntervalS = static_cast<int>(cfg_.ScanProgressIntervalS);
  sc.LocalFlags = localFlags_;
  sc.ModTimeWindow = modTimeWindow_;
  sc.EventLogger = evLogger();
  sc.Clock = &clock_;

  const bool encrypted = cfg_.Type == config::FolderTypeReceiveEncrypted;
  auto results = encrypted ? scanner::WalkWithoutHashing(scanCtx, std::move(sc)) : scanner::Walk(scanCtx, std::move(sc));
  const bool detectRenames = cfg_.Type != config::FolderTypeReceiveOnly && !encrypted;

  renameSearch renames;
  int changes = 0;
  while (auto res = results->Receive()) {
    if (res->Err) {
      newScanError(res->Path, *res->Err);
      continue;
    }
    // A failed write stops the walk at once, not only at the next flush.
    std::optional<base::Error> failed = writer.Err();
    if (!failed) {
      if (auto st = batch.FlushIfFull(); !st) failed = st.error();
    }
    if (failed) {
      cancel();
      while (results->Receive()) {
      }
      return {changes, failed};
    }
    if (append(res->File, snap)) changes++;
    if (!detectRenames) continue;
    if (auto old = findRename(snap, res->File, renames)) {
      if (append(std::move(*old), snap)) changes++;
    }
  }
  return {changes, std::nullopt};
}

std::optional<protocol::FileInfo> folder::findRename(db::Snapshot& snap, const protocol::FileInfo& file,
                                                     renameSearch& search) {
  if (file.Blocks.empty() || file.Size == 0) return std::nullopt;
  std::pair<std::string, int64_t> content{file.BlocksHash, file.Size};
  if (search.exhausted.contains(content)) return std::nullopt;
  const base::ContextPtr c = ctx();
  if (!search.hashPrefixes && ++search.searches > kSearchesBeforeHashIndex) {
    // Every candidate is a local record with this blocks hash (a map entry
    // that no record matches is passed over), so the local records' hashes
    // cover every search that can find something.
    std::vector<uint64_t> prefixes;
    snap.WithHaveTruncated(protocol::LocalViewDeviceID(), [&](const db::FileIntf& fi) {
      if (ctxEnded(c)) return false;
      const std::string& h = fi.AsTruncated() ? fi.AsTruncated()->BlocksHash : fi.AsFileInfo()->BlocksHash;
      if (!h.empty()) prefixes.push_back(hashPrefix(h));
      return true;
    });
    if (ctxEnded(c)) return std::nullopt;
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    search.hashPrefixes = std::move(prefixes);
  }
  if (search.hashPrefixes &&
      !std::binary_search(search.hashPrefixes->begin(), search.hashPrefixes->end(), hashPrefix(file.BlocksHash))) {
    return std::nullopt;
  }
  std::set<std::string>& alreadyUsedOrExisting = search.alreadyUsedOrExisting;
  std::optional<protocol::FileInfo> found;
  snap.WithBlocksHash(file.BlocksHash, [&](const db::FileIntf& fi) {
    if (ctxEnded(c)) return false;
    std::string name(fi.FileName());
    if (name == file.Name) {
      alreadyUsedOrExisting.insert(name);
      return true;
    }
    if (alreadyUsedOrExisting.contains(name)) return true;
    if (fi.ShouldConflict() || ignores_->Match(name).IsIgnored() || fi.FileSize() != file.Size) return true;
    alreadyUsedOrExisting.insert(name);
    if (!osutil::IsDeleted(*mtimefs_, name)) return true;
    protocol::FileInfo nf = fullRecord(fi);
    protocol::SetDeleted(nf, shortID_);
    nf.LocalFlags = localFlags_;
    found = std::move(nf);
    return false;
  });
  if (!found && !ctxEnded(c)) search.exhausted.insert(std::move(content));
  return found;
}

std::pair<int, std::optional<base::Error>> folder::scanSubdirsDeletedAndIgnored(
    const std::vector<std::string>& subDirs, db::FileInfoBatch& batch, const appendFunc& append) {
  auto snapR = dbSnapshot();
  if (!snapR) return {0, snapR.error()};
  db::Snapshot& snap = **snapR;
  OnExit release{[&] { snap.Release(); }};
  int changes = 0;
  auto err = findDeletedAndIgnored(
      deletedPass{ignores_, mtimefs_, cfg_.Type, shortID_, localFlags_, ctx()}, subDirs, snap,
      [&] { return batch.FlushIfFull(); },
      [&](protocol::FileInfo nf) {
        if (append(std::move(nf), snap)) changes++;
        return base::Ok();
      });
  return {changes, err};
}

base::Status folder::handleForcedRescans() {
  std::set<std::string> paths;
  {
    std::lock_guard g(*forcedRescanPathsMut_);
    paths.swap(forcedRescanPaths_);
  }
  if (paths.empty()) return base::Ok();

  db::FileInfoBatch batch([this](const std::vector<protocol::FileInfo>& fs) {
    fset_->Update(protocol::LocalViewDeviceID(), fs);
    return base::Ok();
  });
  {
    auto snapR = dbSnapshot();
    if (!snapR) return base::Fail(snapR.error());
    db::Snapshot& snap = **snapR;
    OnExit release{[&] { snap.Release(); }};
    for (const auto& path : paths) {
      if (auto st = batch.FlushIfFull(); !st) return st;
      auto [fi, ok] = snap.Get(protocol::LocalViewDeviceID(), path);
      if (!ok) continue;
      fi.RawInvalid = false;
      fi.LocalFlags = protocol::LocalFlagMustRescan;
      fi.Blocks.clear();
      fi.BlocksHash.clear();
      fi.Size = 0;
      batch.Append(std::move(fi));
    }
    if (auto st = batch.Flush(); !st) return st;
  }
  return scanSubdirs(std::vector<std::string>(paths.begin(), paths.end()));
}

}  // namespace talvorine::model
