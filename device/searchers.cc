// The search indexes of the users' roots (one index per index folder,
// shared by every user root that indexes the same folder), the removal of
// index folders nobody uses, and the instance's key-value database with
// the stores built on it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "actionlvdb/actiondb.h"
#include "app/api/errors.h"
#include "auto_close_db/db.h"
#include "auto_close_db/kvdb.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "lib/base/path.h"
#include "lib/fs/path.h"

namespace quillora::device {
namespace {

// The action database finds a user's roots here: the roots the user's
// explorer was built with, which never change for one instance.
class fixedRoots final : public actionlvdb::RootResolver {
 public:
  explicit fixedRoots(api::RootMap roots) : roots_(std::move(roots)) {}
  std::map<std::string, msg::DeviceRoot> RootPaths() override { return roots_; }

 private:
  const api::RootMap roots_;
};

// A store that keeps the database it uses alive: the service closes the
// database when it ends, and a store used after that fails instead of
// reading freed memory.
class sharedKVDB final : public auto_close_db::KVDB {
 public:
  sharedKVDB(std::shared_ptr<auto_close_db::DbWrapper> db, std::unique_ptr<auto_close_db::KVDB> kv)
      : db_(std::move(db)), kv_(std::move(kv)) {}
  base::Result<int64_t> Add(std::string_view prefix, auto_close_db::KVValue& v) override { return kv_->Add(prefix, v); }
  base::Status Delete(std::string_view prefix, int64_t id) override { return kv_->Delete(prefix, id); }
  base::Status Fetch(std::string_view prefix, const auto_close_db::FetchFunc& fn) override {
    return kv_->Fetch(prefix, fn);
  }
  base::Result<std::string> Get(std::string_view prefix, int64_t id) override { return kv_->Get(prefix, id); }
  base::Status Set(std::string_view prefix, const auto_close_db::KVValue& v) override { return kv_->Set(prefix, v); }

 private:
  std::shared_ptr<auto_close_db::DbWrapper> db_;
  std::unique_ptr<auto_close_db::KVDB> kv_;
};

}  // namespace

void deviceService::setupUserInstanceRouter(userInstance& ins, const msg::DeviceUser& user, const api::RootMap& roots,
                                            api::AppPathResolver* resolver) {
  const std::string& token = user.UserToken;
  std::set<std::string> indexed;
  for (const auto& [name, root] : roots) {
    Log().Debugln("searchSupported", root.SearchSupported, "rootName=", name);
    if (!root.SearchSupported || !resolver) continue;
    // A root that is a symbolic link indexes the folder it names.
    std::string dir = root.AbsPath;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      std::filesystem::path target = std::filesystem::read_symlink(dir, ec);
      if (ec) {
        Log().Warnln("read link of root=", name, "path=", dir, "failed, err=", ec.message());
        continue;
      }
      dir = target.string();
    }
    std::string index_dir = resolver->SearchDataPath(root.AbsPath, name);
    if (api::SearchRootPtr s = getSearcher(name, dir, index_dir, token, name)) {
      ins.explorer->SetSearcher(name, s);
      indexed.insert(name);
    }
  }
  // The user's roots that index nothing now give up their old index.
  std::vector<std::pair<userRootKey, std::pair<api::SearchRootPtr, std::string>>> gone;
  {
    sync::WriteLock lk(mu_);
    for (auto it = userIndexers_.lower_bound({token, ""}); it != userIndexers_.end() && it->first.first == token;) {
      if (indexed.contains(it->first.second)) {
        ++it;
        continue;
      }
      gone.emplace_back(*it);
      it = userIndexers_.erase(it);
    }
  }
  for (const auto& [key, old] : gone) releaseUserRoot(key, old.first, old.second);

  if (app_.DeviceType() == api::DeviceType::DeviceTypeUser || !app_.GetAppFeature().ActionSupported) return;
  if (!kvdb_) return;
  // The action database keeps the service's database alive while it lives.
  std::shared_ptr<auto_close_db::DbWrapper> db = kvdb_;
  auto* adb = new actionlvdb::UserActionDB(db.get(), std::make_shared<fixedRoots>(roots), deviceId_, token, false, clock_);
  ins.explorer->SetActionDB(
      std::shared_ptr<actionlvdb::UserActionDB>(adb, [db](actionlvdb::UserActionDB* p) { delete p; }));
}

api::SearchRootPtr deviceService::getSearcher(const std::string& root_name, const std::string& dir,
                                              const std::string& index_dir_given, const std::string& user_token,
                                              const std::string& user_root_name) {
  const std::string index_dir = base::CleanPath(index_dir_given);
  api::SearchRootPtr s;
  {
    auto locker = km_.Locker("search:" + index_dir);
    std::lock_guard g(locker);
    {
      sync::ReadLock lk(mu_);
      if (auto it = searcherDirs_.find(index_dir); it != searcherDirs_.end()) s = it->second;
    }
    if (!s && factories_.root_index && !closed_.Closed()) {
      api::GetAllFilesFn all_files;
      const auto& trees = app_.GetStaticInfo().FileTrees;
      if (auto t = trees.find(root_name); t != trees.end()) all_files = t->second;
      auto made = factories_.root_index(base::Background(), root_name, dir, index_dir_given, app_.Logger(), all_files);
      if (made && *made) {
        bool stored = false;
        {
          sync::WriteLock lk(mu_);
          // Once the service is closing, closeAll would miss it.
          if (!closed_.Closed()) {
            searcherDirs_[index_dir] = *made;
            stored = true;
          }
        }
        if (stored) s = *made;
        else (void)(*made)->Close();
      }
    }
    if (s) s->AddUserRoot(user_token, user_root_name);
  }
  const userRootKey key{user_token, user_root_name};
  api::SearchRootPtr old;
  std::string old_dir;
  {
    sync::WriteLock lk(mu_);
    if (auto it = userIndexers_.find(key); it != userIndexers_.end()) {
      old = it->second.first;
      old_dir = it->second.second;
    }
    if (s) userIndexers_[key] = {s, index_dir};
    else userIndexers_.erase(key);
  }
  if (old) releaseUserRoot(key, old, old_dir);
  return s;
}

void deviceService::releaseUserRoot(const userRootKey& key, const api::SearchRootPtr& old, const std::string& old_dir) {
  // Under the folder's lock nobody takes the index up again while its
  // last use goes; the folder then leaves the map with it.
  auto locker = km_.Locker("search:" + old_dir);
  std::lock_guard g(locker);
  {
    sync::WriteLock lk(mu_);
    bool used = false;
    for (const auto& [k, v] : userIndexers_) used = used || v.first == old;
    if (auto it = searcherDirs_.find(old_dir); !used && it != searcherDirs_.end() && it->second == old) {
      searcherDirs_.erase(it);
    }
  }
  old->RemoveUserRoot(key.first, key.second);
}

void deviceService::closeAll() {
  std::vector<api::SearchRootPtr> all;
  {
    sync::WriteLock lk(mu_);
    for (auto& [dir, s] : searcherDirs_) all.push_back(s);
    for (auto& [key, v] : userIndexers_) all.push_back(v.first);
    searcherDirs_.clear();
    userIndexers_.clear();
  }
  std::set<api::SearchRoot*> done;
  for (const auto& s : all) {
    // A second close answers "already die".
    if (done.insert(s.get()).second) (void)s->Close();
  }
}

void deviceService::indexRefreshAll() {
  std::vector<api::SearchRootPtr> all;
  {
    sync::ReadLock lk(mu_);
    for (auto& [dir, s] : searcherDirs_) all.push_back(s);
  }
  for (const auto& s : all) s->IndexRefresh();
}

void deviceService::IndexAll() { indexRefreshAll(); }

bool deviceService::checkPathExist(const std::string& index_dir) {
  sync::ReadLock lk(mu_);
  return searcherDirs_.contains(base::CleanPath(index_dir));
}

bool deviceService::isSearcherPath(const std::string& dir) {
  for (const char* name : {"CURRENT", "LOG", "LOCK"}) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) return false;
  }
  return true;
}

base::Status deviceService::removeOutdateDirs() {
  api::AppPathResolver* r = app_.GetPathResolver();
  if (!r) return base::Fail(api::ErrNotSupported());
  const std::string base = r->SearchDataPath("", "");
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return base::Fail(base::Error("read dir " + base + ": " + ec.message()));
  for (const auto& name : names) {
    const std::string path = base::CleanPath(base + "/" + name);
    // An index being opened on the folder holds its lock until it is in
    // the map.
    auto locker = km_.Locker("search:" + path);
    std::lock_guard g(locker);
    if (checkPathExist(path) || !isSearcherPath(path)) continue;
    std::filesystem::remove_all(path, ec);
    if (ec) Log().Debugln("remove index dir=", path, "err=", ec.message());
  }
  return base::Ok();
}

api::IconStatMap deviceService::IconStats(std::string_view user_token, std::string_view root_name) {
  api::SearchRootPtr s;
  {
    sync::ReadLock lk(mu_);
    auto it = userIndexers_.find(userRootKey{std::string(user_token), std::string(root_name)});
    if (it != userIndexers_.end()) s = it->second.first;
  }
  return s ? s->IconStats() : api::IconStatMap{};
}

// --- the database

void deviceService::setupDB() {
  api::AppPathResolver* r = app_.GetPathResolver();
  if (!r) {
    Log().Warnln("create key value db failed, err=", "no path resolver");
    return;
  }
  const std::string path = r->ActionDBPath();
  if (auto s = MakeDirs(fs::DirPath(path), 0755); !s) {
    Log().Warnln("create key value db failed, err=", s.error().Text());
    return;
  }
  auto db = auto_close_db::OpenDb(path, clock_);
  if (!db) {
    Log().Warnln("create key value db failed, err=", db.error().Text());
    return;
  }
  kvdb_ = std::shared_ptr<auto_close_db::DbWrapper>(std::move(*db));
}

base::Result<std::unique_ptr<auto_close_db::KVDB>> deviceService::CreateKVDB() {
  if (!kvdb_) return base::Fail(api::ErrNotSupported());
  auto kv = auto_close_db::NewKVDB(kvdb_.get());
  if (!kv) return base::Fail(kv.error());
  return std::make_unique<sharedKVDB>(kvdb_, std::move(*kv));
}

std::shared_ptr<api::FileSyncClient> deviceService::CreateFileSync() {
  if (!kvdb_ || !factories_.file_sync) return nullptr;
  return factories_.file_sync(kvdb_, cache_);
}

}  // namespace quillora::device
