/*
 * Keeps the local record of one mirrored remote folder in a key-value database: one listing keyed
 * by path, a second keyed by local date and time, and a small state record with the total. The
 * free functions derive the keys, date paths and cache file name that the class builds on. Adding
 * or removing a file touches both listings and the in-memory total, which reaches the database
 * when a save method runs. A mutex guards the total, the flags and the thumbnail source, and is
 * released before database or file access.
 */
#include "filesync/mirrorpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <set>
#include <unordered_set>

#include "easyrsync/syncpath.h"
#include "lib/netfs/netfs.h"
#include "sdkbase/message/objstream.h"
#include "utils/randstring.h"

namespace quillora::filesync {

namespace msg = sdkbase::message;

// The static is built on the first call, so this is usable even while other static objects are
// still being initialised.
const base::Error& ErrMirrorPathRemoved() {
  static const base::Error e("mirror path removed");
  return e;
}
const base::Error& ErrCacheFailed() {
  static const base::Error e("cache failed");
  return e;
}
const base::Error& ErrCannotRemoveDir() {
  static const base::Error e("cannot remove dir");
  return e;
}
const base::Error& ErrRecordNotAllowed() {
  static const base::Error e("listing record not allowed");
  return e;
}

// Drops empty and "." elements and ends each kept one with a slash: "/a//./b" becomes "a/b/",
// while "", "." and "/" all become "".
std::string cleanTargetPath(std::string_view target) {
  std::string out;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    // With no slash left, the end of the text acts as one; start then becomes size + 1 and the
    // loop ends.
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view el = target.substr(start, slash - start);
    if (!el.empty() && el != ".") {
      out.append(el);
      out += '/';
    }
    start = slash + 1;
  }
  return out;
}

// 32-bit FNV-1a, printed as hex without padding, so the length varies. Stored keys contain this
// value, so changing the hash would orphan existing entries.
std::string hashKey(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:x}", h);
}

std::string remotePathKey(std::string_view kind, std::string_view user_token, const MirrorPath& mp) {
  return fmt::format("{}{} {} {}:{}:", kind, hashKey(user_token), mp.DeviceId, mp.Root, hashKey(mp.TargetPath));
}

// Builds the time listing's key, year/month/day/time plus a hash of the path, which separates
// files changed in the same millisecond.
std::string TimePath(std::string_view path, int64_t mod_ms) {
  int64_t secs = mod_ms / 1000;
  int64_t ms = mod_ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives secs 0 and ms -1,
  // corrected to secs -1 and ms 999.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  // The time of day in the same zone as the date, so that the listing of
  // one local day sorts by its local hours.
  int64_t day_ms = (static_cast<int64_t>(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000 + ms;
  // Zero padding makes text order equal time order. One hour is 3600000 ms, written 0036ee80; the
  // last millisecond of a day, 05265bff, still fits in eight digits.
  return fmt::format("{:04d}/{:02d}/{:02d}/{:08x} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     static_cast<uint32_t>(day_ms), hashKey(path));
}

// Returns the directory prefixes, outermost first, each with its slash: "2024/05/07/x" gives
// "2024/", "2024/05/" and "2024/05/07/".
std::vector<std::string> getParents(std::string_view path) {
  std::vector<std::string> out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') out.emplace_back(path.substr(0, i + 1));
  }
  return out;
}

// One trailing slash is ignored, so "2024/05/" gives "05". A path whose last slash is its first
// character comes back whole: "/x" stays "/x".
std::string LastFileName(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// IconVal is part of this name but not of the database keys, so mirrors differing just in IconVal
// get separate cache files.
std::string mirrorCacheName(std::string_view user_token, const MirrorPath& mp) {
  uint64_t h = 14695981039346656037ull;
  auto run = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  run(mp.TargetPath);
  run(user_token);
  return fmt::format("mirrorc/{}-{}-{}.{}", mp.DeviceId, mp.Root, h, mp.IconVal);
}

bool listingPathAllowed(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.find("\x01\xff") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view el = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty element also catches a doubled or trailing slash: "a/" yields "a", then "", and is
    // refused.
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

MirrorPathProcess::MirrorPathProcess(DbPtr ldb, std::string_view user_token, MirrorPath remote,
                                     MirrorCacherPtr cacher)
    : ldb_(std::move(ldb)), remote_(std::move(remote)), user_token_(user_token), cacher_(std::move(cacher)) {
  // Must come before the keys are built: "sub" and "sub/" then hash alike and reach the same
  // listings.
  remote_.TargetPath = cleanTargetPath(remote_.TargetPath);
  path_fs_ = std::make_shared<SyncFsPath>(ldb_, remotePathKey("sf2p:", user_token_, remote_));
  time_fs_ = std::make_shared<SyncFsPath>(ldb_, remotePathKey("sf2t:", user_token_, remote_));
  state_key_ = remotePathKey("sf2s:", user_token_, remote_);
  key_ = remotePathKey("", user_token_, remote_);
}

// A missing, empty or unreadable record returns 0 and leaves the fields as they were.
int64_t MirrorPathProcess::loadState() {
  auto v = ldb_->Get(state_key_);
  if (!v || v->empty()) return 0;
  msg::MirrorPathState st;
  if (!st.Unmarshal(*v)) return 0;
  std::lock_guard g(mu_);
  total_count_ = static_cast<int64_t>(st.Total);
  thumbnail_from_ = st.ThumbnailFrom;
  return total_count_;
}

void MirrorPathProcess::saveState(int64_t total, const std::string& from) {
  msg::MirrorPathState st;
  st.Total = static_cast<uint64_t>(total);
  st.ThumbnailFrom = from;
  leveldb::WriteOptions wo;
  wo.sync = true;
  (void)ldb_->Put(state_key_, st.Marshal(), &wo);  // a lost state only costs a full sync later
}

// The record holds total and thumbnail source together, so each saver copies the other value under
// the lock too; otherwise saving one would wipe the other.
void MirrorPathProcess::saveTotal(int64_t total) {
  std::string from;
  {
    std::lock_guard g(mu_);
    total_count_ = total;
    from = thumbnail_from_;
  }
  saveState(total, from);
}

void MirrorPathProcess::saveThumbnailFrom(std::string_view from) {
  int64_t total;
  {
    std::lock_guard g(mu_);
    thumbnail_from_ = from;
    total = total_count_;
  }
  saveState(total, std::string(from));
}

int64_t MirrorPathProcess::TotalCount() {
  std::lock_guard g(mu_);
  return total_count_;
}
std::string MirrorPathProcess::getThumbnailFrom() {
  std::lock_guard g(mu_);
  return thumbnail_from_;
}
bool MirrorPathProcess::isRemoved() {
  std::lock_guard g(mu_);
  return removed_;
}
bool MirrorPathProcess::getValid() {
  std::lock_guard g(mu_);
  return cache_valid_;
}
void MirrorPathProcess::setValid(bool valid) {
  std::lock_guard g(mu_);
  cache_valid_ = valid;
}

// A path already listed is left as it is, even if size or time differ, so a changed file has to be
// removed before it is added again. The total changes in memory alone until saveTotal writes it.
base::Status MirrorPathProcess::AddPathFromLocal(SyncOps& ops, std::string_view path, int64_t mod_ms, int64_t size) {
  if (path_fs_->Stat(ops.GetSnapshot(), path)) return base::Ok();
  SyncFi fi;
  fi.FileSize = static_cast<uint64_t>(size);
  fi.ModTime = static_cast<uint64_t>(mod_ms);
  fi.Name = LastFileName(path);
  (void)path_fs_->AddPath(ops, path, fi);
  const std::string tp = TimePath(path, mod_ms);
  // Set after the path entry is written, so just the time entry carries it; it leads from a date
  // back to the file's path.
  fi.Key = std::string(path);
  (void)time_fs_->AddPath(ops, tp, fi);
  for (const std::string& dir : getParents(tp)) {
    if (time_fs_->Stat(ops.GetSnapshot(), dir)) continue;
    SyncFi d;
    d.Mode = kModeDir;
    d.Name = LastFileName(dir);
    (void)time_fs_->AddPath(ops, dir, d);
  }
  std::lock_guard g(mu_);
  ++total_count_;
  return base::Ok();
}

// Removing an unlisted path succeeds and leaves the total alone. Directory entries are refused.
base::Status MirrorPathProcess::RemovePathFromLocal(SyncOps& ops, std::string_view path) {
  auto fi = path_fs_->Stat(ops.GetSnapshot(), path);
  if (!fi) {
    if (fi.error().Is(base::ErrNotExist())) return base::Ok();
    return base::Fail(fi.error());
  }
  if ((fi->Mode & kModeDir) != 0) return base::Fail(ErrCannotRemoveDir());
  auto r = path_fs_->RemovePath(ops, path);
  (void)time_fs_->RemovePath(ops, TimePath(path, static_cast<int64_t>(fi->ModTime)));
  if (r) {
    std::lock_guard g(mu_);
    --total_count_;
  }
  return base::Ok();
}

// The flag is set before the entries are deleted, and stays set even if no write batch can be
// opened.
void MirrorPathProcess::markRemoved() {
  {
    std::lock_guard g(mu_);
    removed_ = true;
  }
  auto ops = SyncOps::New(ldb_);
  if (!ops) return;
  (void)path_fs_->RemoveAll(**ops);
  (void)time_fs_->RemoveAll(**ops);
  (void)(*ops)->Delete(state_key_);
  (void)(*ops)->Close();
}

std::string MirrorPathProcess::cachePath() {
  if (!cacher_) return "";
  return cacher_->SetForPath(mirrorCacheName(user_token_, remote_));
}

// Gives the cached listing's modification time in milliseconds, or 0 when there is no usable one:
// marked invalid, total of zero, no cache path, or no file. An mtime of 1700000000 s and 250000000
// ns gives 1700000000250.
int64_t MirrorPathProcess::cacheTick() {
  {
    std::lock_guard g(mu_);
    if (!cache_valid_ || total_count_ == 0) return 0;
  }
  std::string p = cachePath();
  if (p.empty()) return 0;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace quillora::filesync
