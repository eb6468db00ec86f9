// What each connected device reports of the files it is downloading: the
// blocks it already holds in temporary files, per folder and file version.
// The model asks it which devices can serve a block from a temporary file
// and how many bytes a device has fetched of what it still needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvorine/lib/protocol/messages.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::model {

// The block size of a file that gives none.
inline constexpr int64_t kDefaultDownloadBlockSize = 128 << 10;

struct deviceFolderFileDownloadState {
  std::vector<int64_t> blockIndexes;  // as reported, repeats included
  protocol::Vector version;
  int64_t blockSize = 0;  // 0: none given
};

// One device's reports for one folder.
class deviceFolderDownloadState {
 public:
  void Update(const std::vector<protocol::FileDownloadProgressUpdate>& updates);
  bool Has(const std::string& file, const protocol::Vector& version, int64_t index);
  std::map<std::string, int> GetBlockCounts();
  int64_t BytesDownloaded();

 private:
  std::unique_ptr<sync::RWMutex> mut_ = sync::NewRWMutex();
  std::map<std::string, deviceFolderFileDownloadState> files_;  // guarded by mut_
};

// One device's reports for every folder. A null pointer is a valid device
// without reports: the free functions below answer nothing for it.
class deviceDownloadState {
 public:
  void Update(const std::string& folder, const std::vector<protocol::FileDownloadProgressUpdate>& updates);
  bool Has(const std::string& folder, const std::string& file, const protocol::Vector& version, int64_t index);
  // Nothing (an empty optional) when the folder has no reports.
  std::optional<std::map<std::string, int>> GetBlockCounts(const std::string& folder);
  int64_t BytesDownloaded(const std::string& folder);

 private:
  std::unique_ptr<sync::RWMutex> mut_ = sync::NewRWMutex();
  // Folder records are made by the first update and never removed.
  std::map<std::string, std::shared_ptr<deviceFolderDownloadState>> folders_;  // guarded by mut_
};
using deviceDownloadStatePtr = std::shared_ptr<deviceDownloadState>;

// The same queries on a device that may have no record.
bool Has(const deviceDownloadStatePtr& s, const std::string& folder, const std::string& file,
         const protocol::Vector& version, int64_t index);
std::optional<std::map<std::string, int>> GetBlockCounts(const deviceDownloadStatePtr& s, const std::string& folder);
int64_t BytesDownloaded(const deviceDownloadStatePtr& s, const std::string& folder);

}  // namespace talvorine::model
