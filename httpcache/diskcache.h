// The file caches of the media and HTTP caches. `DiskCache` keeps every
// entry under a folder named after the month it was last stored or used in
// ("2025-03/<key>"): an entry found only in the previous month's folder
// moves into the current one when read, and `Refresh` removes old months,
// so media expire without any index. `levelCache` adds levels: registered
// key prefixes whose entries live in fixed folders of their own and never
// expire (the thumbnails of mirrored folders).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/cache.h"
#include "cedar/cedar.h"
#include "lib/base/clock.h"
#include "lib/logger/logger.h"

namespace quillora::httpcache {

namespace api = app::api;

// The "httpcache" facility.
logger::Logger& Log();

// Month folders of the local time t: "%04d-%02d" of its year and month,
// and of the month `months` away from it.
std::string yearMonth(base::TimePoint t);
std::string yearAdd(base::TimePoint t, int months);
inline std::string yearSubOne(base::TimePoint t) { return yearAdd(t, -1); }

// A key as a relative path that stays inside the folder it is joined to
// (".." elements go no higher than its start).
std::string cleanKey(std::string_view key);

class DiskCache final : public api::Cache {
 public:
  explicit DiskCache(std::string dir, base::Clock& clock = base::RealClock());

  // A month folder holds no levels: logged as a caller's fault and ignored.
  void AddCache(std::string_view prefix, std::string_view folder) override;
  void RemoveCache(std::string_view prefix) override;

  std::string CacheDir() override { return cacheDir_; }
  base::Status CacheSize(int64_t& size) override;
  bool Clear() override;
  void Delete(std::string_view key) override;
  base::Result<api::HttpFilePtr> Get(std::string_view key) override;
  base::Result<std::string> GetForPath(std::string_view key) override;
  bool Refresh() override;
  base::Result<api::WritableFilePtr> Set(std::string_view key) override;
  std::string SetForPath(std::string_view key) override;

  // The key's place in the current and in the previous month's folder.
  std::string currentPath(std::string_view key) const;
  std::string previousPath(std::string_view key) const;

 private:
  const std::string cacheDir_;
  base::Clock& clock_;
  std::mutex mu_;  // guards cacheSize_ and lastSizeTime_
  int64_t cacheSize_ = 0;
  base::TimePoint lastSizeTime_{};
};

class levelCache final : public api::Cache {
 public:
  explicit levelCache(std::string dir, base::Clock& clock = base::RealClock());

  void AddCache(std::string_view prefix, std::string_view folder) override;
  void RemoveCache(std::string_view prefix) override;

  std::string CacheDir() override { return timeCache_.CacheDir(); }
  base::Status CacheSize(int64_t& size) override { return timeCache_.CacheSize(size); }
  bool Clear() override { return timeCache_.Clear(); }
  bool Refresh() override { return timeCache_.Refresh(); }
  void Delete(std::string_view key) override;
  base::Result<api::HttpFilePtr> Get(std::string_view key) override;
  base::Result<std::string> GetForPath(std::string_view key) override;
  base::Result<api::WritableFilePtr> Set(std::string_view key) override;
  std::string SetForPath(std::string_view key) override;

  // A level of a key: its prefix and where the key lives in it.
  struct level {
    std::string prefix;
    std::string dir;   // the level's folder
    std::string path;  // the key inside it
  };
  // The levels whose prefixes begin the key, shortest first, each with
  // the key's path in it: read together under the lock, so a level removed
  // meanwhile is either wholly there or wholly gone.
  std::vector<level> getCacheLevels(std::string_view key);

 private:
  struct levelItem {
    std::string relPath;
    int rel = 0;
  };
  // Brings the key's entry to the deepest level's path from the month
  // folders or from a shallower level.
  base::Status moveToLevel(std::string_view key, const std::vector<level>& levels);

  std::mutex mu_;  // guards cachePaths_ and triePaths_
  std::map<std::string, levelItem, std::less<>> cachePaths_;
  cedar::Cedar triePaths_;
  DiskCache timeCache_;
};

std::shared_ptr<api::Cache> NewDiskCache(std::string dir);
std::shared_ptr<api::Cache> NewLevelCache(std::string dir);

}  // namespace quillora::httpcache
