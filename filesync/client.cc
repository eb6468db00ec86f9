/*
 * Keeps the registry of mirrors and backups and runs the two transfers that fill a mirror: its
 * listing and its thumbnails. Both maps use one key made of user, device, root and cleaned target,
 * and both are guarded by path_mu_, which is held for map work but not during loading, transfers
 * or closing. A mirror has to be registered before a backup can be made for it. The transfers take
 * the record itself and refuse one that is marked removed; the application does the fetching and
 * the record does the merging and storing.
 */
#include "filesync/client.h"

#include <fmt/format.h>

#include "lib/netfs/failure.h"
#include "utils/filekind.h"

namespace quillora::filesync {

namespace api = app::api;
namespace msg = sdkbase::message;

const base::Error& ErrMirrorPathNotFound() {
  static const base::Error e("mirror path not found");
  return e;
}

namespace {

// Relies on cleanTargetPath ending a non-empty result with a slash: "B", "main", "pics" become
// "B/main/pics/", and the last slash is then dropped. Empty parts are skipped and leave no double
// slash.
std::string joinClean(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    std::string c = cleanTargetPath(p);
    if (!c.empty()) out += c;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

uint32_t fnv32(std::string_view s) {
  uint32_t h = 2166136261u;
  // The bytes are taken as unsigned: a negative char would be sign-extended in the xor and give
  // another hash for non-ASCII names.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

class cacheCacher final : public MirrorCacher {
 public:
  explicit cacheCacher(std::shared_ptr<api::Cache> c) : c_(std::move(c)) {}
  void AddCache(std::string_view prefix, std::string_view dir) override { c_->AddCache(prefix, dir); }
  void RemoveCache(std::string_view prefix) override { c_->RemoveCache(prefix); }
  std::string SetForPath(std::string_view path) override { return c_->SetForPath(path); }

 private:
  std::shared_ptr<api::Cache> c_;
};

}  // namespace

std::string thumbnailCachePrefix(const MirrorPath& mp) {
  std::string tail = joinClean({mp.Root, mp.TargetPath});
  return fmt::format("{}/imageonline/small/{}/{}/", mp.DeviceId, mp.DeviceId, tail);
}

// The last element alone would collide between mirrors, so the hash of the whole path is added:
// "B/main/pics" gives "pics-3228079161". A change to the hash or the joining changes the directory
// of existing mirrors.
std::string remoteToCacheDir(const MirrorPath& mp) {
  std::string joined = joinClean({mp.DeviceId, mp.Root, mp.TargetPath});
  return fmt::format("{}-{}", LastFileName(joined), fnv32(joined));
}

// No cache gives a null cacher, which the client tests for before each use.
MirrorCacherPtr CacheAsMirrorCacher(std::shared_ptr<api::Cache> cache) {
  if (!cache) return nullptr;
  return std::make_shared<cacheCacher>(std::move(cache));
}

std::shared_ptr<api::FileSyncClient> NewFileSyncClient(DbPtr ldb, std::shared_ptr<api::Cache> cache) {
  if (!ldb) return nullptr;
  return std::make_shared<FileSyncClient>(std::move(ldb), CacheAsMirrorCacher(std::move(cache)));
}

FileSyncClient::FileSyncClient(DbPtr ldb, MirrorCacherPtr cacher, base::Clock& clock)
    : ldb_(std::move(ldb)), cacher_(std::move(cacher)), clock_(clock) {}

FileSyncClient::~FileSyncClient() {
  std::map<std::string, MirrorPathBackupPtr> backups;
  {
    // The map is emptied under the lock and the backups are closed after it is released, so
    // path_mu_ is not held while Close runs.
    std::lock_guard g(path_mu_);
    backups.swap(mirror_backups_);
  }
  for (auto& [k, b] : backups) (void)b->Close();
}

std::string FileSyncClient::registryKey(std::string_view user_token, const MirrorPath& mp) {
  std::string k(user_token);
  for (std::string_view p : {std::string_view(mp.DeviceId), std::string_view(mp.Root)}) {
    // The zero byte keeps neighbouring parts from running together: "ab" with "c" and "a" with
    // "bc" stay different keys.
    k += '\0';
    k += p;
  }
  k += '\0';
  k += cleanTargetPath(mp.TargetPath);
  return k;
}

std::pair<MirrorPathPtr, bool> FileSyncClient::CreateMirrorPath(std::string_view user_token, const MirrorPath& mp) {
  MirrorPathPtr rec;
  {
    std::lock_guard g(path_mu_);
    auto& slot = mirror_paths_[registryKey(user_token, mp)];
    // A repeat returns here, so one registration loads its state and adds its cache entry once. It
    // reports false even when nothing has been synced yet.
    if (slot) return {slot, false};
    slot = std::make_shared<MirrorPathProcess>(ldb_, user_token, mp, cacher_);
    rec = slot;
  }
  int64_t total = rec->loadState();
  if (cacher_) cacher_->AddCache(thumbnailCachePrefix(rec->GetRemote()), remoteToCacheDir(rec->GetRemote()));
  return {rec, total <= 0};
}

base::Result<MirrorPathPtr> FileSyncClient::GetMirrorPath(std::string_view user_token, const MirrorPath& mp) {
  std::lock_guard g(path_mu_);
  auto it = mirror_paths_.find(registryKey(user_token, mp));
  if (it == mirror_paths_.end()) return base::Fail(ErrMirrorPathNotFound());
  return it->second;
}

base::Result<MirrorPathPtr> FileSyncClient::RemoveMirrorPath(std::string_view user_token, const MirrorPath& mp) {
  MirrorPathPtr rec;
  {
    std::lock_guard g(path_mu_);
    auto it = mirror_paths_.find(registryKey(user_token, mp));
    if (it == mirror_paths_.end()) return base::Fail(ErrMirrorPathNotFound());
    // The record is moved out before the erase, which destroys the map's element; the caller still
    // receives it, marked as removed.
    rec = std::move(it->second);
    mirror_paths_.erase(it);
  }
  rec->markRemoved();
  if (cacher_) cacher_->RemoveCache(thumbnailCachePrefix(rec->GetRemote()));
  return rec;
}

base::Result<SyncCounts> FileSyncClient::SyncMirrorPath(const base::ContextPtr& ctx, api::FileSyncApp& app,
                                                        const MirrorPathPtr& record, bool force,
                                                        base::Queue<int64_t>* progress) {
  // Set up before the first return, so the queue is closed on failures too and a reader waiting
  // for the end is released.
  struct closer {
    base::Queue<int64_t>* q;
    ~closer() {
      if (q) q->Close();
    }
  } close_progress{progress};
  auto offer = [&](int64_t v) {
    if (progress) (void)progress->Send(v, *ctx);
  };
  if (record->isRemoved()) return base::Fail(ErrMirrorPathRemoved());
  msg::MirrorPathRequest req;
  req.MirrorPath = sdkbase::protowire::Box<msg::MirrorPath>(record->GetRemote());
  // Tells the other device which listing is held here, which lets it answer "already the same"
  // instead of sending one.
  req.ModTime = static_cast<uint64_t>(record->cacheTick());
  req.Force = force;
  auto answer = app.FetchMirrorPath(ctx, record->GetUserToken(), req);
  if (!answer) {
    const std::string& t = answer.error().Text();
    if (t == base::ErrNotExist().Text()) return base::Fail(base::ErrNotExist());
    // This error text is a success: nothing was merged, so the counts are zero and progress gets
    // the total already known.
    if (t == "already the same") {
      offer(record->TotalCount());
      return SyncCounts{};
    }
    return base::Fail(answer.error());
  }
  base::ConnPtr stream = answer->stream;
  struct streamCloser {
    base::ConnPtr s;
    ~streamCloser() {
      if (s) (void)s->Close();
    }
  } close_stream{stream};
  offer(0);
  const int64_t tick = answer->message ? static_cast<int64_t>(answer->message->ModTime) : 0;
  auto r = record->doSync(ctx, stream, tick, progress);
  if (r) {
    // Saved after a complete merge only; a failed sync leaves the stored total as it was.
    record->saveTotal(record->TotalCount());
    offer(record->TotalCount());
  }
  return r;
}

base::Status FileSyncClient::SyncMirrorThumbnail(const base::ContextPtr& ctx, api::FileSyncApp& app,
                                                 std::string_view user_token, const MirrorPathPtr& record,
                                                 bool restart, base::Queue<int64_t>* progress) {
  struct closer {
    base::Queue<int64_t>* q;
    ~closer() {
      if (q) q->Close();
    }
  } close_progress{progress};
  if (record->isRemoved()) return base::Fail(ErrMirrorPathRemoved());
  // The walk reads one fixed state of the listing, even if a sync changes it during the slow
  // fetches.
  auto snap = ldb_->GetSnapshot();
  if (!snap) return base::Fail(snap.error());
  SnapshotRef s(std::move(*snap));
  std::string from = restart ? std::string() : record->getThumbnailFrom();
  int64_t fetched = 0, failures = 0;
  const MirrorPath remote = record->GetRemote();
  base::Status walked = record->TimeFs().Walk(s, from, [&](const std::string& path, const SyncFi& fi) -> base::Status {
    if ((fi.Mode & kModeDir) != 0 || utils::GetFileIcon(fi.Key, false) != "image") return base::Ok();
    const std::string target = joinClean({remote.Root, remote.TargetPath}) + "/" + fi.Key;
    std::optional<base::Error> last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto f = app.FetchMirrorThumbnail(ctx, user_token, remote.DeviceId, target);
      if (f) {
        last.reset();
        // Moves on success alone, so the saved start point names a thumbnail that was really
        // fetched.
        from = path;
        ++fetched;
        failures = 0;
        if (fetched % 64 == 0) record->saveThumbnailFrom(from);
        break;
      }
      last = f.error();
      // Other errors count as a failure at once. The third network error does too, so there are at
      // most two sleeps per file.
      if (!netfs::IsNetworkFailed(f.error()) || attempt == 3) {
        ++failures;
        break;
      }
      clock_.Sleep(kThumbnailRetry);
    }
    // A success resets the count, so scattered failures are passed over and the fourth in a row
    // ends the walk.
    if (failures > 3 && last) return base::Fail(*last);
    if (progress) (void)progress->TrySend(fetched);
    if (ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
    return base::Ok();
  });
  // Also runs when the walk failed or was cancelled. With nothing fetched the stored point is
  // kept; a restart would otherwise overwrite it with an empty one.
  if (fetched > 0) record->saveThumbnailFrom(from);
  return walked;
}

base::Result<MirrorPathBackupPtr> FileSyncClient::CreateMirrorBackup(api::FileSyncApp& app,
                                                                     const MirrorPathPtr& record) {
  const std::string key = registryKey(record->GetUserToken(), record->GetRemote());
  std::lock_guard g(path_mu_);
  auto it = mirror_paths_.find(key);
  // Checked before the backup map is touched, since operator[] below would leave an empty slot
  // behind for an unknown mirror.
  if (it == mirror_paths_.end()) return base::Fail(ErrMirrorPathNotFound());
  auto& slot = mirror_backups_[key];
  if (slot && !slot->IsClosed()) return slot;
  slot = MirrorPathBackup::New(it->second, ldb_, app, "sb1:", clock_);
  return slot;
}

base::Status FileSyncClient::RemoveMirrorBackup(const MirrorPath& mp, const MirrorPathBackupPtr& backup) {
  if (!backup) return base::Fail(ErrMirrorPathNotFound());
  {
    std::lock_guard g(path_mu_);
    const std::string key = registryKey(backup->Mirror()->GetUserToken(), mp);
    auto it = mirror_backups_.find(key);
    // The backup may have been replaced under the same key by now, and an old handle must not
    // unregister its successor.
    if (it != mirror_backups_.end() && it->second == backup) mirror_backups_.erase(it);
  }
  return backup->Close();
}

}  // namespace quillora::filesync
