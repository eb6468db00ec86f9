/*
 * Clears a receive-encrypted folder of local items whose records carry the receive-only-changed
 * mark, and registers the factory for this folder type. The revert takes one turn of the folder's
 * loop. Walking the local records, it removes marked files at once and batches deleted records for
 * them, while marked directories are only collected. These are deleted after the walk, and their
 * paths reach the scan that ends the turn through revertScans_.
 */
#include "talvorine/lib/model/folder_recvenc.h"

#include <algorithm>
#include <utility>

#include "talvorine/lib/db/fileinfobatch.h"
#include "talvorine/lib/model/folder_manual.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/model/sharedpullerstate.h"

namespace talvorine::model {

void receiveEncryptedFolder::Revert() {
  // The directories touched are scanned once the revert is over.
  doInSyncThenScan(*this, [this] { return revert(); }, revertScans_);
}

base::Status receiveEncryptedFolder::revert() {
  Log().Infof("Reverting unexpected items in folder {} (receive-encrypted)", cfg().Description());
  scanningWhileAlive scanning(*this);
  db::FileInfoBatch batch = scanningBatch(*this);
  auto snap = dbSnapshot();
  if (!snap) return base::Fail(snap.error());
  // Declared after snap and so destroyed before it: Release runs on every later return while the
  // snapshot object still exists.
  struct release {
    db::Snapshot& s;
    ~release() { s.Release(); }
  } rel{**snap};

  // The walk's callback can only answer go on or stop, so a flush error leaves it through this
  // variable.
  std::optional<base::Error> iterErr;
  std::vector<std::string> dirs;
  (*snap)->WithHaveTruncated(protocol::LocalViewDeviceID(), [&](const db::FileIntf& intf) {
    if (auto st = batch.FlushIfFull(); !st) {
      iterErr = st.error();
      return false;
    }
    // An item already recorded as deleted needs no second removal.
    if (!intf.IsReceiveOnlyChanged() || intf.IsDeleted()) return true;
    const db::FileInfoTruncated& fit = *intf.AsTruncated();
    if (intf.IsDirectory()) {
      dirs.push_back(fit.Name);
      return true;
    }
    auto r = inWritableDir([&](const std::string& name) { return mtimefs()->Remove(name); }, *mtimefs(), fit.Name,
                           cfg().IgnorePerms);
    if (!r && !fs::IsNotExist(r.error())) {
      newScanError(fit.Name, base::Wrap("deleting unexpected item", r.error()));
    }
    protocol::FileInfo fi = db::ConvertToDeletedFileInfo(fit, shortID());
    // Older than any valid version, which is then pulled again.
    fi.Version = protocol::Vector{};
    batch.Append(std::move(fi));
    return true;
  });

  revertHandleDirs(std::move(dirs), **snap);
  if (iterErr) return base::Fail(*iterErr);
  return batch.Flush();
}

void receiveEncryptedFolder::revertHandleDirs(std::vector<std::string> dirs, db::Snapshot& snap) {
  if (dirs.empty()) return;
  scanPaths scanChan;
  // Descending order puts "a/b" before "a", so children are gone when their parent's turn comes.
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  for (const auto& dir : dirs) {
    if (auto r = deleteDirOnDisk(dir, snap, scanChan); !r) {
      newScanError(dir, base::Wrap("deleting unexpected dir", r.error()));
    }
    // No record is written here: the scan after the revert records what
    // became of the directory (without it, a removed directory stayed a
    // local change until the next full scan).
    scanChan.Send(dir);
  }
  // doInSyncThenScan empties this list right after revert() returns, so nothing carries over to
  // the next revert.
  revertScans_ = scanChan.Take();
}

void registerReceiveEncryptedFolder() {
  registerFolderFactory(config::FolderTypeReceiveEncrypted,
                        [](folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                           versioner::VersionerPtr ver, events::LoggerPtr ev, byteSemaphorePtr lim,
                           const config::FolderConfiguration& cfg) -> servicePtr {
                          // The factory receives cfg last, but the constructor takes it fourth.
                          return std::make_shared<receiveEncryptedFolder>(m, std::move(fset), std::move(ignores), cfg,
                                                                          std::move(ver), std::move(ev),
                                                                          std::move(lim));
                        });
}

}  // namespace talvorine::model
