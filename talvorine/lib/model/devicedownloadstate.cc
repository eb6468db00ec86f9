/*
 * Keeps a device's block reports in two levels, a map of folders and in each folder a map of
 * files, each level with its own read-write lock. Update finds or makes the folder record and
 * applies the updates to it in order; the queries look up the folder and then ask its record.
 * Where both locks are held, the one of the folder map is taken first, and a folder record never
 * reaches back for it.
 */
#include "talvorine/lib/model/devicedownloadstate.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "talvorine/lib/protocol/vector.h"

namespace talvorine::model {

void deviceFolderDownloadState::Update(const std::vector<protocol::FileDownloadProgressUpdate>& updates) {
  std::lock_guard g(*mut_);
  for (const auto& u : updates) {
    auto it = files_.find(u.Name);
    switch (u.UpdateType) {
      case protocol::FileDownloadProgressUpdateTypeForget:
        // A forget for another version is ignored, so a late one cannot drop the record of a newer
        // version.
        if (it != files_.end() && protocol::Equal(it->second.version, u.Version)) files_.erase(it);
        break;
      case protocol::FileDownloadProgressUpdateTypeAppend:
        if (it == files_.end()) {
          files_.emplace(u.Name, deviceFolderFileDownloadState{
                                     {u.BlockIndexes.begin(), u.BlockIndexes.end()}, u.Version, u.BlockSize});
        } else if (!protocol::Equal(it->second.version, u.Version)) {
          // Indexes of the old version say nothing about the new one, so they are replaced and not
          // added to.
          it->second.blockIndexes.assign(u.BlockIndexes.begin(), u.BlockIndexes.end());
          it->second.version = u.Version;
          it->second.blockSize = u.BlockSize;
        } else {
          // Repeats stay: {0, 1} and then {1, 2} leave four entries, which count as four blocks in
          // GetBlockCounts and BytesDownloaded. The block size of this update is not looked at.
          it->second.blockIndexes.insert(it->second.blockIndexes.end(), u.BlockIndexes.begin(), u.BlockIndexes.end());
        }
        break;
      default:
        break;
    }
  }
}

bool deviceFolderDownloadState::Has(const std::string& file, const protocol::Vector& version, int64_t index) {
  std::shared_lock g(*mut_);
  auto it = files_.find(file);
  if (it == files_.end() || !protocol::Equal(it->second.version, version)) return false;
  const auto& l = it->second.blockIndexes;
  return std::find(l.begin(), l.end(), index) != l.end();
}

std::map<std::string, int> deviceFolderDownloadState::GetBlockCounts() {
  std::shared_lock g(*mut_);
  std::map<std::string, int> res;
  for (const auto& [name, st] : files_) res[name] = static_cast<int>(st.blockIndexes.size());
  return res;
}

int64_t deviceFolderDownloadState::BytesDownloaded() {
  std::shared_lock g(*mut_);
  int64_t total = 0;
  for (const auto& [name, st] : files_) {
    // A peer's negative block size counts nothing: subtracted from what
    // the peer needs, it would make its completion fall below 0 %.
    if (st.blockSize < 0) continue;
    // Three blocks with no size given count as 3 * 131072 = 393216 bytes.
    int64_t bs = st.blockSize == 0 ? kDefaultDownloadBlockSize : st.blockSize;
    total += static_cast<int64_t>(st.blockIndexes.size()) * bs;
  }
  return total;
}

void deviceDownloadState::Update(const std::string& folder,
                                 const std::vector<protocol::FileDownloadProgressUpdate>& updates) {
  // Holding the record by pointer lets the folder map's lock go before the update is applied, so a
  // long update of one folder does not hold up the others.
  std::shared_ptr<deviceFolderDownloadState> f;
  {
    std::shared_lock g(*mut_);
    if (auto it = folders_.find(folder); it != folders_.end()) f = it->second;
  }
  if (!f) {
    // A record another update made meanwhile is kept, with what it holds.
    std::lock_guard g(*mut_);
    f = folders_.try_emplace(folder, std::make_shared<deviceFolderDownloadState>()).first->second;
  }
  f->Update(updates);
}

bool deviceDownloadState::Has(const std::string& folder, const std::string& file, const protocol::Vector& version,
                              int64_t index) {
  std::shared_ptr<deviceFolderDownloadState> f;
  {
    std::shared_lock g(*mut_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return false;
    f = it->second;
  }
  return f->Has(file, version, index);
}

std::optional<std::map<std::string, int>> deviceDownloadState::GetBlockCounts(const std::string& folder) {
  std::shared_lock g(*mut_);
  auto it = folders_.find(folder);
  // A folder whose files were all forgotten still has its record and gives an empty map, unlike an
  // unknown folder.
  if (it == folders_.end()) return std::nullopt;
  return it->second->GetBlockCounts();
}

int64_t deviceDownloadState::BytesDownloaded(const std::string& folder) {
  std::shared_lock g(*mut_);
  auto it = folders_.find(folder);
  if (it == folders_.end()) return 0;
  return it->second->BytesDownloaded();
}

// A null device and an unknown folder both give false, so callers need not tell them apart.
bool Has(const deviceDownloadStatePtr& s, const std::string& folder, const std::string& file,
         const protocol::Vector& version, int64_t index) {
  return s != nullptr && s->Has(folder, file, version, index);
}

std::optional<std::map<std::string, int>> GetBlockCounts(const deviceDownloadStatePtr& s, const std::string& folder) {
  if (s == nullptr) return std::nullopt;
  return s->GetBlockCounts(folder);
}

int64_t BytesDownloaded(const deviceDownloadStatePtr& s, const std::string& folder) {
  return s == nullptr ? 0 : s->BytesDownloaded(folder);
}

}  // namespace talvorine::model
