/*
 * Stores cache entries as plain files whose paths are worked out from the key and the clock. A key
 * goes to a folder of the current local month; Get falls back to the month before and renames what
 * it finds forward, so entries in use survive while Refresh deletes older folders. With levels,
 * the longest registered prefix of a key decides its folder instead, and an entry missing there is
 * pulled in from the months or a shallower level. The locks cover the registrations and the
 * remembered size, not the file operations.
 */
#include "httpcache/diskcache.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "httpcache/entryfile.h"
#include "lib/base/path.h"

namespace quillora::httpcache {
namespace {

namespace sfs = std::filesystem;

// The walk of the whole cache for its size is repeated at most this often.
constexpr base::Duration kSizeEvery = std::chrono::minutes(8);

std::string parentOf(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? std::string(".") : p.substr(0, s);
}

// Creates the folder of path when a look says it is not there.
base::Status ensureParent(const std::string& path) {
  const std::string dir = parentOf(path);
  struct stat st;
  // stat follows links, so a parent that is a link to a folder counts as present. Only ENOENT
  // leads to creation; another failure, such as ENOTDIR, is returned with nothing made.
  if (::stat(dir.c_str(), &st) == 0) return base::Ok();
  if (errno != ENOENT) return base::Fail(base::ErrnoError("stat " + dir, errno));
  std::error_code ec;
  sfs::create_directories(dir, ec);
  if (ec) return base::Fail(base::ErrnoError("mkdir " + dir, ec.value()));
  return base::Ok();
}

base::Status renameEntry(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + from + " " + to, errno));
  return base::Ok();
}

// lstat does not follow links, so a dangling link still counts as there.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A regular file with bytes in it.
bool nonEmptyFile(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Tells whether p was there, which Refresh and Clear pass on; a removal that fails is logged and
// still gives true.
bool removeAll(const std::string& p) {
  if (!exists(p)) return false;
  std::error_code ec;
  sfs::remove_all(p, ec);
  if (ec) Log().Warnln("remove cache dir=", p, "failed, err=", ec.message());
  return true;
}

}  // namespace

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("httpcache", "the media and HTTP caches");
  return l;
}

// Counts in whole months, so the day never matters: 31 March less one month is February. For
// January 2025 and -1, 2025 * 12 + 0 - 1 = 24299, which gives year 2024 and month 24299 - 24288 +
// 1 = 12.
std::string yearAdd(base::TimePoint t, int months) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm;
  localtime_r(&secs, &tm);
  int64_t m = int64_t{tm.tm_year + 1900} * 12 + tm.tm_mon + months;
  // Integer division rounds toward zero; the second form rounds a negative m down, which keeps the
  // month within 1 to 12.
  int64_t year = m >= 0 ? m / 12 : (m - 11) / 12;
  int64_t month = m - year * 12 + 1;
  return fmt::format("{:04}-{:02}", year, month);
}

std::string yearMonth(base::TimePoint t) { return yearAdd(t, 0); }

// The leading slash roots the key before cleaning, so ".." finds nothing above to climb to:
// "../../escape" becomes "/escape" and then "escape". A key that cleans to the root gives an empty
// string.
std::string cleanKey(std::string_view key) {
  std::string c = base::CleanPath("/" + std::string(key));
  return c == "/" ? std::string() : c.substr(1);
}

// --- DiskCache

DiskCache::DiskCache(std::string dir, base::Clock& clock) : cacheDir_(std::move(dir)), clock_(clock) {}

void DiskCache::AddCache(std::string_view prefix, std::string_view) {
  Log().Warnln("AddCache on a cache without levels, prefix=", prefix, ": not support");
}

void DiskCache::RemoveCache(std::string_view prefix) {
  Log().Warnln("RemoveCache on a cache without levels, prefix=", prefix, ": not support");
}

std::string DiskCache::currentPath(std::string_view key) const {
  return cacheDir_ + "/" + yearMonth(clock_.Now()) + "/" + cleanKey(key);
}

std::string DiskCache::previousPath(std::string_view key) const {
  return cacheDir_ + "/" + yearSubOne(clock_.Now()) + "/" + cleanKey(key);
}

// Any failure to open the current entry leads to the previous month. When nothing is there either,
// the first error is returned, so the caller learns about the current path.
base::Result<api::HttpFilePtr> DiskCache::Get(std::string_view key) {
  const std::string cur = currentPath(key);
  auto f = OpenEntry(cur);
  if (f) return f;
  const std::string prev = previousPath(key);
  struct stat st;
  if (::lstat(prev.c_str(), &st) != 0) return f;
  // Checked before the rename, so an empty file or a folder is not carried into the current month.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return base::Fail("cache file type not match");
  if (auto s = ensureParent(cur); !s) return base::Fail(s.error());
  if (auto s = renameEntry(prev, cur); !s) return base::Fail(s.error());
  return OpenEntry(cur);
}

// Last month's copy stays where it is; Get tries the current path first, so the new entry hides it
// once installed.
base::Result<api::WritableFilePtr> DiskCache::Set(std::string_view key) {
  const std::string cur = currentPath(key);
  if (auto s = ensureParent(cur); !s) return base::Fail(s.error());
  return NewEntryWriter(cur);
}

// The path comes back even when its folder could not be made, so a caller must be ready for its
// own write to fail.
std::string DiskCache::SetForPath(std::string_view key) {
  const std::string cur = currentPath(key);
  if (auto s = ensureParent(cur); !s) Log().Debugln("SetForPath key=", key, "err=", s.error().Text());
  struct stat st;
  // An empty file counts as no entry here, and the rename below may replace it with last month's.
  const bool usable = ::lstat(cur.c_str(), &st) == 0 && st.st_size > 0;
  if (!usable) {
    const std::string prev = previousPath(key);
    if (nonEmptyFile(prev)) (void)renameEntry(prev, cur);  // a failed move only costs a new conversion
  }
  return cur;
}

// Only looks: a previous entry stays in its month, and a file of any kind or size will do, where
// Get insists on a regular one with bytes in it before moving it.
base::Result<std::string> DiskCache::GetForPath(std::string_view key) {
  const std::string cur = currentPath(key);
  if (exists(cur)) return cur;
  const std::string prev = previousPath(key);
  struct stat st;
  if (::lstat(prev.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + prev, errno));
  return prev;
}

// Both months are cleared, or the next Get would bring the older copy back.
void DiskCache::Delete(std::string_view key) {
  ::remove(currentPath(key).c_str());
  ::remove(previousPath(key).c_str());
}

bool DiskCache::Refresh() {
  const base::TimePoint now = clock_.Now();
  // Starts at 2 because Get still draws on the month before. A call removes at most one folder,
  // the newest first; in February 2025 it looks at 2024-12 back to 2024-09.
  for (int back = 2; back <= 5; ++back) {
    if (removeAll(cacheDir_ + "/" + yearAdd(now, -back))) return true;
  }
  return false;
}

bool DiskCache::Clear() {
  const base::TimePoint now = clock_.Now();
  bool any = false;
  // removeAll stands left of || so that it runs for each month; the other way round, the first
  // success would skip the rest.
  for (int back = 0; back <= 5; ++back) any = removeAll(cacheDir_ + "/" + yearAdd(now, -back)) || any;
  return any;
}

base::Status DiskCache::CacheSize(int64_t& size) {
  {
    std::lock_guard lk(mu_);
    // A total of zero also means "not measured yet", so an empty cache is walked on each call.
    if (cacheSize_ > 0 && clock_.Since(lastSizeTime_) < kSizeEvery) {
      size = cacheSize_;
      return base::Ok();
    }
  }
  int64_t sum = 0;
  std::error_code ec;
  struct stat st;
  if (::lstat(cacheDir_.c_str(), &st) != 0) {
    size = 0;
    return base::Fail(base::ErrnoError("lstat " + cacheDir_, errno));
  }
  // mu_ is not held during the walk, so callers arriving meanwhile may start a walk of their own.
  sfs::recursive_directory_iterator it(cacheDir_, sfs::directory_options::none, ec);
  for (const sfs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, hence the second test: a link to a folder is counted with the
    // link's own size and not entered.
    if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
    if (::lstat(it->path().c_str(), &st) == 0) sum += st.st_size;
  }
  size = sum;
  // A walk that breaks off hands out its partial sum with the error but does not remember it.
  if (ec) return base::Fail(base::ErrnoError("walk " + cacheDir_, ec.value()));
  std::lock_guard lk(mu_);
  cacheSize_ = sum;
  lastSizeTime_ = clock_.Now();
  return base::Ok();
}

// --- levelCache

levelCache::levelCache(std::string dir, base::Clock& clock) : timeCache_(std::move(dir), clock) {}

std::vector<levelCache::level> levelCache::getCacheLevels(std::string_view key) {
  std::vector<level> out;
  const std::string clean = cleanKey(key);
  std::lock_guard lk(mu_);
  for (int64_t id : triePaths_.PrefixMatch(key, 0)) {
    auto prefix = triePaths_.Key(id);
    if (!prefix) break;
    auto it = cachePaths_.find(*prefix);
    if (it == cachePaths_.end()) break;
    std::string dir = timeCache_.CacheDir() + "/" + it->second.relPath;
    // The whole key is kept below the level's folder, prefix included: "a/b/c.jpg" in folder "L2"
    // lies at L2/a/b/c.jpg. The relative path is thus the same in levels and months, and a move is
    // a plain rename.
    out.push_back(level{*prefix, dir, dir + "/" + clean});
  }
  return out;
}

// levels must not be empty, as back() is read at once; both callers check that first.
base::Status levelCache::moveToLevel(std::string_view key, const std::vector<level>& levels) {
  const std::string& deepest = levels.back().path;
  if (auto s = ensureParent(deepest); !s) return s;
  // A rename that fails falls through to the shallower levels.
  if (auto p = timeCache_.GetForPath(key); p && renameEntry(*p, deepest)) return base::Ok();
  // Runs from the second deepest level to the shallowest: with three levels, i takes 1 and then 0.
  for (size_t i = levels.size() - 1; i-- > 0;) {
    if (exists(levels[i].path) && renameEntry(levels[i].path, deepest)) return base::Ok();
  }
  return base::Fail(base::ErrnoError("open " + deepest, ENOENT));
}

base::Result<api::HttpFilePtr> levelCache::Get(std::string_view key) {
  auto levels = getCacheLevels(key);
  if (levels.empty()) return timeCache_.Get(key);
  if (auto f = OpenEntry(levels.back().path)) return f;
  if (auto s = moveToLevel(key, levels); !s) return base::Fail(s.error());
  return OpenEntry(levels.back().path);
}

// Unlike the month cache's GetForPath, this may move the file, so the path returned is in the
// deepest level.
base::Result<std::string> levelCache::GetForPath(std::string_view key) {
  auto levels = getCacheLevels(key);
  if (levels.empty()) return timeCache_.GetForPath(key);
  if (exists(levels.back().path)) return levels.back().path;
  if (auto s = moveToLevel(key, levels); !s) return base::Fail(s.error());
  return levels.back().path;
}

base::Result<api::WritableFilePtr> levelCache::Set(std::string_view key) {
  auto levels = getCacheLevels(key);
  if (levels.empty()) return timeCache_.Set(key);
  if (auto s = ensureParent(levels.back().path); !s) return base::Fail(s.error());
  return NewEntryWriter(levels.back().path);
}

std::string levelCache::SetForPath(std::string_view key) {
  auto levels = getCacheLevels(key);
  if (levels.empty()) return timeCache_.SetForPath(key);
  if (auto s = ensureParent(levels.back().path); !s) Log().Debugln("SetForPath key=", key, "err=", s.error().Text());
  return levels.back().path;
}

void levelCache::Delete(std::string_view key) {
  auto levels = getCacheLevels(key);
  if (levels.empty()) return timeCache_.Delete(key);
  // A copy left in a shallower level would be moved back by the next Get.
  for (const level& l : levels) ::remove(l.path.c_str());
}

// Registrations are counted per prefix, and each needs its own RemoveCache. A repeat keeps the
// first folder, whatever folder it names.
void levelCache::AddCache(std::string_view prefix, std::string_view folder) {
  std::lock_guard lk(mu_);
  auto it = cachePaths_.find(prefix);
  if (it != cachePaths_.end()) {
    ++it->second.rel;
    return;
  }
  cachePaths_.emplace(std::string(prefix), levelItem{cleanKey(folder), 1});
  if (auto s = triePaths_.Insert(prefix, 0); !s) Log().Warnln("add cache level prefix=", prefix, "err=", s.error().Text());
}

void levelCache::RemoveCache(std::string_view prefix) {
  std::string dropped;
  {
    std::lock_guard lk(mu_);
    auto it = cachePaths_.find(prefix);
    if (it == cachePaths_.end()) return;
    if (--it->second.rel > 0) return;
    dropped = timeCache_.CacheDir() + "/" + it->second.relPath;
    cachePaths_.erase(it);
    (void)triePaths_.Delete(prefix);  // the map decides: a prefix left in the trie alone is skipped
  }
  // getCacheLevels locks mu_ itself, so it must run after the block above has released it. The
  // dropped prefix serves as the key: a level whose prefix begins it also covers the keys below
  // it.
  auto remaining = getCacheLevels(prefix);
  if (!remaining.empty()) {
    const std::string& to = remaining.back().dir;
    // Listed first, moved after: the walk does not see its own moves.
    std::vector<std::string> entries;
    std::error_code ec;
    sfs::recursive_directory_iterator it(dropped, sfs::directory_options::none, ec);
    for (const sfs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
      // Cuts the folder and its slash: with dropped "/c/L2", "/c/L2/a/b/c.jpg" gives "a/b/c.jpg".
      entries.push_back(it->path().string().substr(dropped.size() + 1));
    }
    for (const std::string& rel : entries) {
      const std::string target = to + "/" + rel;
      if (auto s = ensureParent(target); !s) continue;
      // rename replaces a file already at the target, so the dropped level's copy wins.
      if (auto s = renameEntry(dropped + "/" + rel, target); !s) Log().Debugln("level entry left:", s.error().Text());
    }
  }
  removeAll(dropped);
}

std::shared_ptr<api::Cache> NewDiskCache(std::string dir) { return std::make_shared<DiskCache>(std::move(dir)); }

std::shared_ptr<api::Cache> NewLevelCache(std::string dir) { return std::make_shared<levelCache>(std::move(dir)); }

}  // namespace quillora::httpcache
