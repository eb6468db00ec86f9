// The search index of one root as the services see it (`SearchRoot`), and
// the progress record of a snapshot build (`IndexProgress`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/explorer.h"
#include "app/api/fwd.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"

namespace quillora::app::api {

// How a snapshot build reports: running totals of indexed files and errors.
struct IndexProgress {
  std::shared_ptr<base::Queue<int64_t>> TotalCount;
  std::shared_ptr<base::Queue<base::Error>> ErrorCh;
};

// Counts of files by icon type.
using IconStatMap = std::map<std::string, int64_t>;

class SearchRoot {
 public:
  virtual ~SearchRoot() = default;
  // One more use of the index by that user's root.
  virtual void AddUserRoot(std::string_view user_token, std::string_view root_name) = 0;
  // "already die" the second time.
  virtual base::Status Close() = 0;
  // The index directory.
  virtual std::string DataDir() = 0;
  virtual IconStatMap IconStats() = 0;
  // Starts a build from the file system; returns at once.
  virtual void IndexFs(IndexProgress progress) = 0;
  // Starts a build when the index needs one.
  virtual void IndexRefresh() = 0;
  // One use less; the index closes itself after the last.
  virtual void RemoveUserRoot(std::string_view user_token, std::string_view root_name) = 0;
  virtual base::Result<SearchPage> Search(std::string_view filter, std::string_view ext, std::string_view text,
                                          std::string_view dir, std::string_view cursor, int64_t page_size) = 0;
  // The newest files of one icon type.
  virtual base::Result<SearchPage> SearchFileType(std::string_view icon_type, std::string_view cursor,
                                                  int64_t page_size) = 0;
  virtual sdkbase::models::RootSearchStatus SearchStatus() = 0;
};
using SearchRootPtr = std::shared_ptr<SearchRoot>;

}  // namespace quillora::app::api
