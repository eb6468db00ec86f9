/*
 * Gives up the local changes of a receive-only folder in favour of the global state. The revert
 * walks the marked local records: items known only to this device go through deleteQueue, which
 * deletes files at once and holds directories back until flush(), while the others just lose their
 * mark and version. Both classes add to one scanPaths, whose paths are scanned in the same loop
 * turn. A pull is then due to fetch what was reset.
 */
#include "talvorine/lib/model/folder_recvonly.h"

#include <algorithm>
#include <utility>

#include "talvorine/lib/db/fileinfobatch.h"
#include "talvorine/lib/model/folder_manual.h"
#include "talvorine/lib/model/log.h"

namespace talvorine::model {

// The first value is false when nothing was deleted: the item is ignored and not deletable, or it
// is a directory left for flush(). It is also true beside an error, so callers must check the
// error first.
std::pair<bool, std::optional<base::Error>> deleteQueue::handle(const protocol::FileInfo& item, db::Snapshot& snap) {
  if (ignores_) {
    auto m = ignores_->Match(item.Name);
    if (m.IsIgnored() && !m.IsDeletable()) return {false, std::nullopt};
  }
  if (protocol::IsDirectory(item)) {
    dirs_.push_back(item.Name);
    return {false, std::nullopt};
  }
  auto r = handler_.deleteItemOnDisk(item, snap, scanChan_);
  if (!r) return {true, r.error()};
  return {true, std::nullopt};
}

// One failing directory does not stop the rest. Only the first error is kept, and the returned
// names are just those deleted, so the caller records no deletion that did not happen.
std::pair<std::vector<std::string>, std::optional<base::Error>> deleteQueue::flush(db::Snapshot& snap) {
  // Descending byte order puts every directory before its parents.
  std::sort(dirs_.begin(), dirs_.end(), std::greater<>());
  std::vector<std::string> deleted;
  std::optional<base::Error> first;
  for (const auto& dir : dirs_) {
    auto r = handler_.deleteDirOnDisk(dir, snap, scanChan_);
    if (r) {
      deleted.push_back(dir);
    } else if (!first) {
      first = r.error();
    }
  }
  return {std::move(deleted), std::move(first)};
}

receiveOnlyFolder::receiveOnlyFolder(folderModel* model, std::shared_ptr<db::FileSet> fset,
                                     ignore::MatcherPtr ignores, const config::FolderConfiguration& cfg,
                                     versioner::VersionerPtr ver, events::LoggerPtr evLogger,
                                     byteSemaphorePtr ioLimiter)
    : sendReceiveFolder(model, std::move(fset), std::move(ignores), cfg, std::move(ver), std::move(evLogger),
                        std::move(ioLimiter)) {
  // The same bit that revert() clears from the records it resets.
  setLocalFlags(protocol::LocalFlagReceiveOnlyChanged);
}

void receiveOnlyFolder::Revert() {
  // What the revert touched on disk is scanned once it is over.
  doInSyncThenScan(*this, [this] { return revert(); }, revertScans_);
}

base::Status receiveOnlyFolder::revert() {
  Log().Infof("Reverting folder {}", cfg().Description());
  scanningWhileAlive scanning(*this);
  scanPaths scanChan;
  // A destructor hands the paths over, so they reach revertScans_ on every return, before
  // doInSyncThenScan reads it.
  struct collectScans {
    receiveOnlyFolder* f;
    scanPaths& scans;
    ~collectScans() { f->revertScans_ = scans.Take(); }
  } collect{this, scanChan};

  deleteQueue delQueue(*this, ignores(), scanChan);
  db::FileInfoBatch batch = scanningBatch(*this);
  auto snap = dbSnapshot();
  if (!snap) return base::Fail(snap.error());
  struct release {
    db::Snapshot& s;
    ~release() { s.Release(); }
  } rel{**snap};

  const protocol::ShortID me = shortID();
  (*snap)->WithHave(protocol::LocalViewDeviceID(), [&](const db::FileIntf& intf) {
    if (!intf.IsReceiveOnlyChanged()) return true;
    protocol::FileInfo fi = *intf.AsFileInfo();
    fi.LocalFlags &= ~protocol::LocalFlagReceiveOnlyChanged;
    // A single counter with this device's ID means no other device has a part in the version. For
    // example, {me:3} is deleted, while {me:3, peer:1} and {peer:2} keep their file and are only
    // reset.
    if (fi.Version.Counters.size() == 1 && fi.Version.Counters[0].ID == me) {
      // Exists only through a change made here.
      auto [deleted, err] = delQueue.handle(fi, **snap);
      // The record is left as it was, still marked, so a later revert finds the item again.
      if (err) {
        Log().Infof("Revert: deleting {}: {}", fi.Name, err->Text());
        return true;
      }
      if (!deleted) return true;
      protocol::SetDeleted(fi, me);
    }
    // Older than every other version: the next pull takes the global one
    // without a conflict copy.
    fi.Version = protocol::Vector{};
    batch.Append(std::move(fi));
    (void)batch.FlushIfFull();
    return true;
  });
  (void)batch.Flush();

  // Directories wait until the walk is over, since the files inside them have to go first.
  auto [dirs, err] = delQueue.flush(**snap);
  if (err) Log().Infoln("Revert:", err->Text());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
  // These records are built afresh, so they carry no version, like the files' records above. A
  // directory that could not be deleted gets none and stays marked.
  for (const auto& dir : dirs) {
    protocol::FileInfo d;
    d.Name = dir;
    d.Type = protocol::FileInfoTypeDirectory;
    d.Deleted = true;
    d.ModifiedS = now;
    d.ModifiedBy = me;
    batch.Append(std::move(d));
  }
  (void)batch.Flush();
  // This only signals the loop, which is still busy with this request, so the pull comes after the
  // scan of the touched paths.
  SchedulePull();
  return base::Ok();
}

void registerReceiveOnlyFolder() {
  registerFolderFactory(config::FolderTypeReceiveOnly,
                        [](folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                           versioner::VersionerPtr ver, events::LoggerPtr ev, byteSemaphorePtr lim,
                           const config::FolderConfiguration& cfg) -> servicePtr {
                          return std::make_shared<receiveOnlyFolder>(m, std::move(fset), std::move(ignores), cfg,
                                                                     std::move(ver), std::move(ev), std::move(lim));
                        });
}

}  // namespace talvorine::model
