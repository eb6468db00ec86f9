// The directory listings of one remote device, kept for a short time so
// that the many stat and list calls of a WebDAV client cost one list
// request per directory and period. Every cached path sits in a trie under
// its sortable form (which gives a directory's entries in order with one
// prefix walk) and has a record in an expiring cache (its entry, and for a
// listed directory the time of its listing).
//
// Keys: a directory's key ends with "/", a file's does not; the entries of
// a listing of directory key D are D + name (+ "/" for a directory), the
// top level included (D = "./"), and a leading "/" of a caller's path is
// dropped, so that a path is found under one key whichever call cached it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netfs/netfs.h"
#include "lib/sync/sync.h"

namespace quillora::cedar {
class Cedar;
}
namespace quillora::ttlcache {
template <typename V>
class Cache;
}

namespace quillora::app {

// What the cache asks of the device's file system.
class NetCacheSystem {
 public:
  virtual ~NetCacheSystem() = default;
  virtual bool HasParent(const std::string& path) = 0;
  virtual base::Result<netfs::NetFileInfos> ListFileNoneCache(const base::ContextPtr& ctx,
                                                              const std::string& path) = 0;
  virtual base::Result<netfs::NetFileInfoPtr> StatFileNoneCache(const base::ContextPtr& ctx,
                                                                const std::string& path) = 0;
};
// Asked for the device's file system on every call (an error when the
// device is no longer known).
using NetCacheSystemGet = std::function<base::Result<std::shared_ptr<NetCacheSystem>>()>;

struct NetDirItem {
  // When this directory was last listed; zero for an entry only seen in its
  // parent's listing.
  base::TimePoint listTime{};
  // The entry from its parent's listing; none for a directory listed but not
  // seen in its parent's listing.
  netfs::NetFileInfoPtr fi;
};

class NetDirCache {
 public:
  // Listings are fresh for `seconds`; records live twice as long.
  NetDirCache(NetCacheSystemGet get, int64_t seconds, base::Clock& clock = base::RealClock());
  ~NetDirCache();
  NetDirCache(const NetDirCache&) = delete;
  NetDirCache& operator=(const NetDirCache&) = delete;

  base::Result<netfs::NetFileInfos> List(const base::ContextPtr& ctx, const std::string& dir);
  base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& path);
  // Drops the listing of dir and its direct entries (deep: everything below
  // it). An empty dir with deep empties the cache.
  void Flush(const base::ContextPtr& ctx, const std::string& dir, bool deep);

  // Records held (tests).
  size_t Count();

 private:
  // Whether D was listed now; an error of the device.
  base::Result<bool> refreshPath(const base::ContextPtr& ctx, const std::string& d);
  // The paths cached directly inside D (not deeper), in trie order.
  std::vector<std::string> directLocked(const std::string& d);
  void invalidLocked(const std::string& d, bool deep);
  void onExpire(const std::string& key, const NetDirItem& item);

  std::unique_ptr<sync::Mutex> mu_;
  std::unique_ptr<cedar::Cedar> triePaths_;  // guarded by mu_
  base::Clock& clock_;
  NetCacheSystemGet get_;
  base::Duration cacheSec_;
  std::shared_ptr<std::atomic<bool>> alive_;
  // Last: destroyed first, while the lock and the trie still exist.
  std::unique_ptr<ttlcache::Cache<NetDirItem>> ttlPaths_;
};

// The key of a caller's directory: without leading slashes, with one
// trailing "/"; "" stays "" and "." becomes "./".
std::string DirCacheKey(std::string_view dir);

}  // namespace quillora::app
