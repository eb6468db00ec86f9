// The record of one mirror path: another device's folder as one user sees
// it here, kept as two listings (by path and by time) and a state record in
// the device service's database, plus a cached copy of the last listing
// received, which the next listing sync offers as its delta base.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesync/syncfs.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "sdkbase/message/fi.qpb.h"

namespace quillora::easyrsync {
class TranFiQueue;
}  // namespace quillora::easyrsync

namespace quillora::filesync {

using MirrorPath = sdkbase::message::MirrorPath;

const base::Error& ErrMirrorPathRemoved();   // "mirror path removed"
const base::Error& ErrCacheFailed();         // "cache failed"
const base::Error& ErrCannotRemoveDir();     // "cannot remove dir"
const base::Error& ErrRecordNotAllowed();    // "listing record not allowed"

// Where cached listings live: the device service's media cache.
class MirrorCacher {
 public:
  virtual ~MirrorCacher() = default;
  virtual void AddCache(std::string_view prefix, std::string_view dir) = 0;
  virtual void RemoveCache(std::string_view prefix) = 0;
  // The absolute file for the relative path; empty when there is none.
  virtual std::string SetForPath(std::string_view path) = 0;
};
using MirrorCacherPtr = std::shared_ptr<MirrorCacher>;

// The target path as the records keep it: no leading, doubled or "." parts,
// a trailing "/" when not empty.
std::string cleanTargetPath(std::string_view target);
// FNV-1a 32 of text as lower-case hex without leading zeros.
std::string hashKey(std::string_view text);
// The prefix of one kind of record ("sf2p:", "sf2t:", "sf2s:") of a mirror.
std::string remotePathKey(std::string_view kind, std::string_view user_token, const MirrorPath& mp);
// "YYYY/MM/DD/<time of day in ms, 8 hex digits> <hashKey(path)>", date and
// time of day in the computer's zone.
std::string TimePath(std::string_view path, int64_t mod_ms);
// Every prefix of path that ends with "/", shortest first.
std::vector<std::string> getParents(std::string_view path);
std::string LastFileName(std::string_view path);
// "mirrorc/<device>-<root>-<fnv64(target, token)>.<iconVal>".
std::string mirrorCacheName(std::string_view user_token, const MirrorPath& mp);
// True when a relative path may name an entry of a listing: not empty, not
// absolute, no empty, "." or ".." element, no NUL and no key separator.
bool listingPathAllowed(std::string_view path);

struct SyncCounts {
  int64_t stored = 0;
  int64_t dropped = 0;
};

class MirrorPathProcess {
 public:
  MirrorPathProcess(DbPtr ldb, std::string_view user_token, MirrorPath remote, MirrorCacherPtr cacher);

  int64_t loadState();
  void saveTotal(int64_t total);
  void saveThumbnailFrom(std::string_view from);
  int64_t TotalCount();
  std::string getThumbnailFrom();
  bool isRemoved();
  bool getValid();
  void setValid(bool valid);

  SyncFs& PathFs() { return *path_fs_; }
  SyncFs& TimeFs() { return *time_fs_; }
  const MirrorPath& GetRemote() const { return remote_; }
  const std::string& GetUserToken() const { return user_token_; }
  DbPtr Db() const { return ldb_; }
  // The key all records of this mirror path share (user, device, root,
  // target), without a kind tag.
  const std::string& Key() const { return key_; }

  base::Status AddPathFromLocal(SyncOps& ops, std::string_view path, int64_t mod_ms, int64_t size);
  base::Status RemovePathFromLocal(SyncOps& ops, std::string_view path);
  void markRemoved();
  std::string cachePath();
  int64_t cacheTick();

  // Brings both listings to the listing that follows on stream (stamped
  // tick, Unix ms). Offers the running count of records to progress every
  // 256 records, never waiting. Syncs of one mirror path run one at a time.
  base::Result<SyncCounts> doSync(const base::ContextPtr& ctx, base::ConnPtr stream, int64_t tick,
                                  base::Queue<int64_t>* progress);

 private:
  void saveState(int64_t total, const std::string& from);
  base::Result<SyncCounts> merge(SyncOps& ops, easyrsync::TranFiQueue& records,
                                 base::Queue<int64_t>* progress);
  // Removes the day, month and year entries of the time listing that have
  // nothing below them.
  void removeEmptyTimeDirs(SyncOps& ops);

  DbPtr ldb_;
  std::shared_ptr<SyncFsPath> path_fs_, time_fs_;
  MirrorPath remote_;
  std::string user_token_;
  MirrorCacherPtr cacher_;
  std::string key_;
  std::string state_key_;
  std::mutex sync_mu_;  // held for a whole doSync
  std::mutex mu_;
  bool cache_valid_ = false;   // guarded by mu_
  int64_t total_count_ = 0;    // guarded by mu_
  std::string thumbnail_from_; // guarded by mu_
  bool removed_ = false;       // guarded by mu_
};
using MirrorPathPtr = std::shared_ptr<MirrorPathProcess>;

}  // namespace quillora::filesync
