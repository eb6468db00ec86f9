/*
 * Answers directory listings and stats of a remote device from earlier listings, and asks the
 * device again once these grow stale. List and Stat turn the caller's path into a key and go
 * through refreshPath, which lists the directory unless a fresh listing is held and folds the
 * answer into the trie and the expiring cache. The trie tells which paths lie in a directory, the
 * expiring cache what is known of each. invalidLocked clears a level after an expiry, a Flush or a
 * listing that proved out of date. mu_ keeps the two in step and is let go during device requests.
 */
#include "app/netdircache.h"

#include <mutex>
#include <set>

#include "cedar/cedar.h"
#include "lib/base/path.h"
#include "ttlcache/cache.h"
#include "utils/filehash.h"

namespace quillora::app {
namespace dircache_impl {

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::string sortable(const std::string& p) { return utils::ToSortablePath("", p); }

// The position of the last "/" of p not counting a trailing one.
size_t lastSlash(std::string_view p) {
  if (p.ends_with('/')) p.remove_suffix(1);
  return p.rfind('/');
}

}  // namespace dircache_impl
using namespace dircache_impl;

std::string DirCacheKey(std::string_view dir) {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  if (dir.empty()) return "";
  std::string d(dir);
  if (!d.ends_with('/')) d += '/';
  return d;
}

NetDirCache::NetDirCache(NetCacheSystemGet get, int64_t seconds, base::Clock& clock)
    : mu_(sync::NewMutex()), triePaths_(std::make_unique<cedar::Cedar>()), clock_(clock), get_(std::move(get)),
      cacheSec_(std::chrono::seconds(seconds)), alive_(std::make_shared<std::atomic<bool>>(true)),
      ttlPaths_(std::make_unique<ttlcache::Cache<NetDirItem>>(clock)) {
  ttlPaths_->SetTTL(2 * cacheSec_);
  // A hit must not prolong a record's life, or an entry that is asked for often would not expire.
  ttlPaths_->SkipTtlExtensionOnHit(true);
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  ttlPaths_->SetExpirationCallback([this, alive](const std::string& key, const NetDirItem& item) {
    if (!alive->load()) return;
    onExpire(key, item);
  });
}

NetDirCache::~NetDirCache() {
  // The expiring cache hands every record to the callback when it stops.
  alive_->store(false);
  (void)ttlPaths_->Stop();
}

size_t NetDirCache::Count() { return ttlPaths_->Count(); }

void NetDirCache::onExpire(const std::string& key, const NetDirItem& item) {
  // A file has nothing below it. A record without an entry is a directory listed but not seen in
  // its parent, so it goes on.
  if (item.fi && !item.fi->IsDir()) return;
  std::lock_guard<sync::Mutex> l(*mu_);
  std::string d = key;
  if (!d.ends_with('/')) d += '/';
  invalidLocked(d, false);
}

std::vector<std::string> NetDirCache::directLocked(const std::string& d) {
  std::string prefix = sortable(d + " ");
  prefix.resize(prefix.size() - 2);
  const std::string bound = d + " //";
  std::vector<std::string> out;
  for (int64_t id : triePaths_->PrefixPredict(prefix, 0)) {
    auto k = triePaths_->Key(id);
    if (!k) continue;
    std::string p = utils::FromSortablePath(*k);
    // The trie gives the direct entries before the deeper ones, so the first path past the bound
    // ends the walk.
    if (netfs::PathCompareV2(p, bound) > 0) break;
    out.push_back(std::move(p));
  }
  return out;
}

// Drops what is cached below d, but not d's own record, which the caller removes where needed. The
// caller holds mu_.
void NetDirCache::invalidLocked(const std::string& d, bool deep) {
  std::string prefix = sortable(d + " ");
  prefix.resize(prefix.size() - 2);
  const std::string bound = d + " //";
  std::vector<std::string> paths;
  for (int64_t id : triePaths_->PrefixPredict(prefix, 0)) {
    auto k = triePaths_->Key(id);
    if (!k) continue;
    std::string p = utils::FromSortablePath(*k);
    if (!deep && netfs::PathCompareV2(p, bound) > 0) break;
    paths.push_back(std::move(p));
  }
  std::string lastParent;
  for (const std::string& p : paths) {
    (void)triePaths_->Delete(sortable(p));
    ttlPaths_->Remove(p);
    size_t slash = lastSlash(p);
    if (slash == std::string::npos || slash < d.size()) continue;
    std::string parent = p.substr(0, slash + 1);
    if (parent == lastParent) continue;
    lastParent = parent;
    // The listing records of every directory between d and the parent.
    for (size_t pos = d.size(); pos <= slash;) {
      size_t next = parent.find('/', pos);
      if (next == std::string::npos) break;
      ttlPaths_->Remove(parent.substr(0, next + 1));
      pos = next + 1;
    }
  }
}

base::Result<bool> NetDirCache::refreshPath(const base::ContextPtr& ctx, const std::string& d) {
  const base::TimePoint now = clock_.Now();
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    auto rec = ttlPaths_->Get(d);
    if (rec && rec->listTime != base::TimePoint{} && rec->listTime >= now - cacheSec_) return false;
  }
  auto sys = get_();
  if (!sys) return base::Fail(sys.error());
  // The top level is listed as the device itself.
  auto list = (*sys)->ListFileNoneCache(ctx, d == "./" ? "" : d);
  if (!list) return base::Fail(list.error());

  std::lock_guard<sync::Mutex> l(*mu_);
  std::vector<std::string> before = directLocked(d);
  // Starts with the direct paths cached so far and loses those listed now; what remains has
  // vanished. A file "r/a" replaced by a folder comes back as "r/a/", so the file's key remains
  // and is removed.
  std::set<std::string> gone(before.begin(), before.end());
  NetDirItem self = ttlPaths_->Get(d).value_or(NetDirItem{});
  self.listTime = now;
  ttlPaths_->Set(d, self);
  for (const netfs::NetFileInfoPtr& e : *list) {
    std::string key = d + e->Name();
    if (e->IsDir()) key += '/';
    auto rec = ttlPaths_->Get(key);
    // Starting from the old record keeps a subdirectory's own list time, so it is not listed again
    // early.
    NetDirItem item = rec ? *rec : NetDirItem{};
    item.fi = e;
    ttlPaths_->Set(key, item);
    (void)triePaths_->Insert(sortable(key), 0);
    gone.erase(key);
  }
  for (const std::string& p : gone) {
    ttlPaths_->Remove(p);
    (void)triePaths_->Delete(sortable(p));
    if (p.ends_with('/')) invalidLocked(p, true);
  }
  return true;
}

base::Result<netfs::NetFileInfos> NetDirCache::List(const base::ContextPtr& ctx, const std::string& dir) {
  auto sys = get_();
  if (!sys) return base::Fail(sys.error());
  const std::string d = DirCacheKey(dir);
  // The empty path, which "/" also gives, goes to the device each time; "." is cached as "./".
  if (d.empty()) return (*sys)->ListFileNoneCache(ctx, "");
  if (auto r = refreshPath(ctx, d); !r) return base::Fail(r.error());
  std::lock_guard<sync::Mutex> l(*mu_);
  netfs::NetFileInfos out;
  for (const std::string& p : directLocked(d)) {
    auto rec = ttlPaths_->Get(p);
    if (rec && rec->fi) out.push_back(rec->fi);
  }
  return out;
}

base::Result<netfs::NetFileInfoPtr> NetDirCache::Stat(const base::ContextPtr& ctx, const std::string& path) {
  auto sys = get_();
  if (!sys) return base::Fail(sys.error());
  const std::string p = trimSlashes(path);
  if (!(*sys)->HasParent(p)) return (*sys)->StatFileNoneCache(ctx, p);
  size_t slash = p.rfind('/');
  // For "r/b" d is "r/" and key is "r/b"; for "top.txt" d is "./" and key is "./top.txt".
  const std::string d = (slash == std::string::npos ? std::string(".") : base::CleanPath(p.substr(0, slash))) + "/";
  const std::string key = d + (slash == std::string::npos ? p : p.substr(slash + 1));
  auto listed = refreshPath(ctx, d);
  if (!listed) return (*sys)->StatFileNoneCache(ctx, p);
  {
    std::lock_guard<sync::Mutex> l(*mu_);
    auto rec = ttlPaths_->Get(key);
    if (!rec || !rec->fi) rec = ttlPaths_->Get(key + "/");
    if (rec && rec->fi) return rec->fi;
  }
  // A listing made by this call is the latest word, so a path it lacks does not exist. An older
  // one may lack a new file, so the device is asked.
  if (*listed) return base::Fail(base::ErrNotExist());
  auto st = (*sys)->StatFileNoneCache(ctx, p);
  if (st) {
    // The device knows a path its listing lacked: list it again next time.
    std::lock_guard<sync::Mutex> l(*mu_);
    ttlPaths_->Remove(d);
    invalidLocked(d, false);
  }
  return st;
}

void NetDirCache::Flush(const base::ContextPtr&, const std::string& dir, bool deep) {
  std::lock_guard<sync::Mutex> l(*mu_);
  const std::string d = DirCacheKey(dir);
  if (d.empty()) {
    if (deep) {
      ttlPaths_->Purge();
      triePaths_ = std::make_unique<cedar::Cedar>();
    }
    return;
  }
  // Without d's record the next List or Stat in d asks the device again.
  ttlPaths_->Remove(d);
  invalidLocked(d, deep);
}

}  // namespace quillora::app
