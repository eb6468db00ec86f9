/*
 * Settles needed items by writing database records, without reading or writing any file content
 * here. Both pull and override_ walk the need list of one snapshot, change a copy of each record
 * and hand it to a batch, which is flushed whenever it is full and once more after the walk. pull
 * stores its records through updateLocalsFromPulling, while override_ uses the batch made by
 * scanningBatch and is run through doInSync.
 */
#include "talvorine/lib/model/folder_sendonly.h"

#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/db/fileinfobatch.h"
#include "talvorine/lib/model/folder_manual.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::model {

sendOnlyFolder::sendOnlyFolder(folderModel* model, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                               const config::FolderConfiguration& cfg, events::LoggerPtr evLogger,
                               byteSemaphorePtr ioLimiter)
    : folder(model, std::move(fset), std::move(ignores), cfg, std::move(evLogger), std::move(ioLimiter), nullptr) {
  setPuller(this);
}

std::pair<bool, std::optional<base::Error>> sendOnlyFolder::pull() {
  db::FileInfoBatch batch([this](const std::vector<protocol::FileInfo>& fs) {
    updateLocalsFromPulling(fs);
    return base::Ok();
  });
  auto snap = dbSnapshot();
  if (!snap) return {false, snap.error()};
  const bool ignorePerms = cfg().IgnorePerms;

  (*snap)->WithNeed(protocol::LocalViewDeviceID(), [&](const db::FileIntf& intf) {
    (void)batch.FlushIfFull();
    protocol::FileInfo file = *intf.AsFileInfo();

    // The stored record keeps the global version but loses its blocks and size, so it claims no
    // content for an item that is ignored here.
    if (ignores() && ignores()->ShouldIgnore(file.Name)) {
      file.RawInvalid = false;
      file.LocalFlags = protocol::LocalFlagIgnored;
      file.Blocks.clear();
      file.BlocksHash.clear();
      file.Size = 0;
      Log().Debugln(String(), "Handling ignored file", file.Name);
      batch.Append(std::move(file));
      return true;
    }

    auto [cur, ok] = (*snap)->Get(protocol::LocalViewDeviceID(), file.Name);
    if (!ok) {
      // A valid item without a local record gets no record either: nothing here could equal it, so
      // it stays needed.
      if (protocol::IsInvalid(file)) {
        // The global invalid record exists only for the need counts.
        batch.Append(std::move(file));
      } else if (file.Deleted) {
        Log().Debugln("Should never get a deleted file as needed when we don't have it");
        db::LogFailure(evLogger(), "got deleted file that doesn't exist locally as needed when pulling on send-only");
      }
      return true;
    }

    // An item whose local state differs is passed over and stays needed; pull still returns true
    // for it.
    if (protocol::IsEquivalentOptional(file, cur, modTimeWindow(), ignorePerms, false, 0)) {
      // The same content under another version: take the version.
      Log().Debugln(String(), "Merging versions of identical file", file.Name);
      batch.Append(std::move(file));
    }
    return true;
  });
  (*snap)->Release();
  (void)batch.Flush();
  return {true, std::nullopt};
}

void sendOnlyFolder::Override() { (void)doInSync([this] { return override_(); }); }

base::Status sendOnlyFolder::override_() {
  Log().Infoln("Overriding global state on folder", cfg().Description());
  scanningWhileAlive scanning(*this);
  db::FileInfoBatch batch = scanningBatch(*this);
  auto snap = dbSnapshot();
  if (!snap) return base::Fail(snap.error());
  (*snap)->WithNeed(protocol::LocalViewDeviceID(), [&](const db::FileIntf& intf) {
    (void)batch.FlushIfFull();
    protocol::FileInfo need = *intf.AsFileInfo();
    auto [have, ok] = (*snap)->Get(protocol::LocalViewDeviceID(), need.Name);
    // An invalid local record is left alone, so it is never put forward as the winning state.
    if (ok && protocol::IsInvalid(have)) return true;
    if (!ok || have.Name != need.Name) {
      // Not here: our state of it is its deletion.
      protocol::SetDeleted(need, shortID());
    } else {
      // Ours, with a version newer than both.
      protocol::Vector v = have.Version;
      // Merging takes the higher of each counter: {A:3, B:1} with {A:2, B:4} gives {A:3, B:4}.
      // Raising this device's own counter afterwards puts the result above both inputs.
      protocol::Merge(v, need.Version);
      protocol::Update(v, shortID());
      need = std::move(have);
      need.Version = std::move(v);
    }
    // The number read from the snapshot belongs to the old record, so it is not carried into the
    // new one.
    need.Sequence = 0;
    batch.Append(std::move(need));
    return true;
  });
  (*snap)->Release();
  return batch.Flush();
}

void registerSendOnlyFolder() {
  registerFolderFactory(config::FolderTypeSendOnly,
                        [](folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                           versioner::VersionerPtr, events::LoggerPtr ev, byteSemaphorePtr lim,
                           const config::FolderConfiguration& cfg) -> servicePtr {
                          return std::make_shared<sendOnlyFolder>(m, std::move(fset), std::move(ignores), cfg,
                                                                  std::move(ev), std::move(lim));
                        });
}

}  // namespace talvorine::model
