// A peer's index messages (its records of a folder, whole or what changed)
// stored in the folder's file set, and its download progress (the blocks
// it holds in temporary files) kept for the availability query.
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "lib/base/json.h"
#include "lib/base/quote.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/model/model.h"

namespace talvorine::model {

namespace {

// A device's download progress: file name -> blocks it holds.
class downloadProgressData final : public events::EventData {
 public:
  downloadProgressData(std::string device, std::string folder, std::map<std::string, int> state)
      : device_(std::move(device)), folder_(std::move(folder)), state_(std::move(state)) {}
  void WriteJSON(base::JsonWriter& w) const override {
    // The inner EndObject closes "state", the outer one the event:
    // {"device":...,"folder":...,"state":{"a":2}}.
    w.BeginObject().Field("device", device_).Field("folder", folder_).Key("state").BeginObject();
    for (const auto& [name, n] : state_) w.Field(name, n);
    w.EndObject().EndObject();
  }
  std::string String() const override {
    return fmt::format("map[device:{} folder:{} state:map[{} files]]", device_, folder_, state_.size());
  }

 private:
  std::string device_, folder_;
  std::map<std::string, int> state_;
};

}  // namespace

base::Status model::Index(const protocol::DeviceID& device, const std::string& folder,
                          std::vector<protocol::FileInfo> files) {
  return handleIndex(device, folder, std::move(files), false);
}

base::Status model::IndexUpdate(const protocol::DeviceID& device, const std::string& folder,
                                std::vector<protocol::FileInfo> files) {
  return handleIndex(device, folder, std::move(files), true);
}

// Both message kinds end here and differ only in whether the peer's earlier records are dropped
// first. Each refusal returns before anything is stored, forgotten or scheduled, so a refused
// message leaves no trace but a log line.
base::Status model::handleIndex(const protocol::DeviceID& device, const std::string& folder,
                                std::vector<protocol::FileInfo> files, bool update) {
  const std::string op = update ? "Index update" : "Index";
  Log().Debugf("{} (in): {} / {}: {} files", op, device.String(), base::Quote(folder), files.size());

  auto [cfg, exists] = cfg_->Folder(folder);
  // A folder that exists but is not shared with the device gets the same error as an unknown one.
  // This check precedes the one for paused, so a device without a share is not told that the
  // folder is paused.
  if (!exists || !cfg.SharedWith(device)) {
    Log().Infof(
        "{} for unexpected folder ID {} sent from device {}; ensure that the folder exists and that this device is "
        "selected under \"Share With\" in the folder configuration.",
        op, base::Quote(folder), base::Quote(device.String()));
    return base::Fail(base::Error(folder + ": " + ErrFolderMissing().Text(), ErrFolderMissing()));
  }
  if (cfg.Paused) {
    Log().Debugf("{} for paused folder (ID {}) sent from device {}.", op, base::Quote(folder),
                 base::Quote(device.String()));
    return base::Fail(base::Error(folder + ": " + ErrFolderPaused().Text(), ErrFolderPaused()));
  }

  // The shared pointers are copied under the lock and keep their objects alive after it, so fmut_
  // is not held during the database work below.
  std::shared_ptr<db::FileSet> fset;
  servicePtr runner;
  {
    std::shared_lock fl(*fmut_);
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) fset = it->second;
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) runner = it->second;
  }
  if (!fset) {
    Log().Infof("{} for nonexistent folder {}", op, base::Quote(folder));
    return base::Fail(base::Error(folder + ": " + ErrFolderMissing().Text(), ErrFolderMissing()));
  }
  // The destructor asks for a pull when the function returns, which is after the new records are
  // stored and announced. A folder without a runner just skips it.
  struct pullOnReturn {
    servicePtr r;
    ~pullOnReturn() {
      if (r) r->SchedulePull();
    }
  } pull{runner};

  // A new version of a file ends what the peer announced of its download.
  if (auto state = downloadState(device)) {
    // Built while files still holds its records; they are moved into the file set further down.
    // Directories, symlinks and deletions are passed over, so progress announced under such a name
    // stays.
    std::vector<protocol::FileDownloadProgressUpdate> forget;
    for (const auto& f : files) {
      if (f.Type == protocol::FileInfoTypeDirectory || protocol::IsSymlink(f) || f.Deleted) continue;
      protocol::FileDownloadProgressUpdate u;
      u.UpdateType = protocol::FileDownloadProgressUpdateTypeForget;
      u.Name = f.Name;
      u.Version = f.Version;
      forget.push_back(std::move(u));
    }
    state->Update(folder, forget);
  }

  // A whole index replaces: with a, b and c stored, an index holding only d leaves d. An update
  // skips this step and adds to them or overwrites them.
  if (!update) fset->Drop(device);
  // Local-only attributes never come from the wire.
  for (auto& f : files) {
    f.LocalFlags = 0;
    f.VersionHash.clear();
  }
  // Counted before the move empties the vector.
  const auto items = static_cast<int64_t>(files.size());
  fset->Update(device, std::move(files));
  // Read after the update so that it covers the new records; the event carries this one number as
  // both "sequence" and "version".
  const int64_t seq = fset->Sequence(device);
  evLogger_->Log(events::RemoteIndexUpdated, events::Map({{"device", device.String()},
                                                          {"folder", folder},
                                                          {"items", items},
                                                          {"sequence", seq},
                                                          {"version", seq}}));
  return base::Ok();
}

// Unlike an index, progress that cannot be used is dropped with Ok: an unknown folder, temporary
// indexes turned off, no share with the device or no download state for it. None of these
// publishes an event.
base::Status model::DownloadProgress(const protocol::DeviceID& device, const std::string& folder,
                                     std::vector<protocol::FileDownloadProgressUpdate> updates) {
  config::FolderConfiguration cfg;
  {
    std::shared_lock g(*fmut_);
    auto it = folderCfgs_.find(folder);
    if (it == folderCfgs_.end()) return base::Ok();
    cfg = it->second;
  }
  if (cfg.DisableTempIndexes || !cfg.SharedWith(device)) return base::Ok();
  auto state = downloadState(device);
  if (!state) return base::Ok();
  state->Update(folder, updates);
  // Asked after the update, so the event reports the folder's counts as they now stand, not just
  // the names in this message. No counts gives an empty "state" object.
  auto counts = state->GetBlockCounts(folder).value_or(std::map<std::string, int>{});
  evLogger_->Log(events::RemoteDownloadProgress,
                 std::make_shared<downloadProgressData>(device.String(), folder, std::move(counts)));
  return base::Ok();
}

}  // namespace talvorine::model
