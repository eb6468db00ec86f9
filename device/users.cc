// The device's users: one instance per user who may use this device's files
// (the cloud's device users, the user logged in on this computer, the local
// anonymous user), each with its roots, explorer and caches; the getters of
// the contract that read them, and the device-token check.
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "device/log.h"
#include "device/explorer.h"
#include "device/rootsexplorer.h"
#include "device/service_impl.h"
#include "lib/base/path.h"
#include "lib/fs/path.h"
#include "sdkbase/message/rootnames.h"
#include "utils/blockcipher.h"
#include "utils/realpath.h"

namespace quillora::device {
namespace {

// How long the app user's set-up waits for the control session before it
// reports the device.
constexpr int kAppUserPeerWait = 5;

// The function-local static is built once and lives until exit, so the returned reference stays
// valid for the getters below.
const base::Error& ErrUserNotInDevice() {
  static const base::Error e("user not in device");
  return e;
}

}  // namespace

// Climbs from dir until it meets an existing folder, noting the missing ones, then makes them
// outermost first. For "/a/b/c" with only "/a" present, missing is {"/a/b/c", "/a/b"}: "/a/b" gets
// 0755 and "/a/b/c" gets mode. Folders that exist already keep their mode, and so does dir itself.
base::Status MakeDirs(const std::string& dir, unsigned mode) {
  std::vector<std::string> missing;
  for (std::string p = base::CleanPath(dir); p != "/" && p != ".";) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as an existing folder.
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError("mkdir " + p, ENOTDIR));
      break;
    }
    missing.push_back(p);
    std::string parent = fs::DirPath(p);
    // Ends the climb at a path that is its own parent, which would otherwise loop for good.
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Made closed first, so that it is never more open than meant.
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Someone else made the folder between the stat above and this call; it is left with the
      // mode its maker gave it.
      if (errno == EEXIST) continue;
      return base::Fail(base::ErrnoError("mkdir " + *it, errno));
    }
    // The deepest folder was pushed first, so front() is the one the caller asked for; parents
    // made on the way get 0755. The mode is set by chmod because mkdir's own mode argument is cut
    // by the umask.
    mode_t want = *it == missing.front() ? mode : 0755;
    if (::chmod(it->c_str(), want) != 0) return base::Fail(base::ErrnoError("chmod " + *it, errno));
  }
  return base::Ok();
}

namespace {

// A root's folder: "private" for its owner alone, the others readable by all.
void MakeRootDir(const std::string& path, std::string_view root_name) {
  // An empty path means the resolver knows no such root. A failure below is only logged, so the
  // user's set-up goes on without the folder.
  if (path.empty()) return;
  auto s = MakeDirs(path, root_name == "private" ? 0700 : 0755);
  if (!s) Log().Warnln("create path=", path, "failed, err=", s.error().Text());
}

msg::DeviceRoot Root(std::string name, const api::RootPath& def, bool search) {
  msg::DeviceRoot r;
  r.Name = std::move(name);
  r.DisplayName = def.display_name;
  r.AbsPath = def.abs_path;
  r.SearchSupported = search;
  return r;
}

// Lets an unset box be compared like a root whose fields are all empty.
const msg::DeviceRoot& RootOf(const sdkbase::protowire::Box<msg::DeviceRoot>& b) {
  static const msg::DeviceRoot empty;
  return b ? *b : empty;
}

}  // namespace

// Without a resolver the result has an empty abs_path, the same sign that callers read as "no such
// root".
api::RootPath deviceService::defaultRoot(std::string_view user_token, std::string_view root_name) {
  api::AppPathResolver* r = app_.GetPathResolver();
  return r ? r->DefaultDeviceRootPath(user_token, root_name) : api::RootPath{};
}

// Tries the injected factory, then the device explorer, and falls back to a plain explorer over
// the roots when both give null. Callers use the result without a null check, so the last step has
// to yield one.
UserExplorerPtr deviceService::newExplorer(std::string_view user_token, const api::RootMap& roots, bool recycle) {
  if (factories_.explorer) {
    if (auto ex = factories_.explorer(user_token, roots, recycle, app_)) return ex;
  }
  if (auto ex = newDeviceExplorer(user_token, roots, recycle, app_)) return ex;
  return NewRootsExplorer(deviceId_, roots);
}

std::shared_ptr<api::ImageCache> deviceService::newImageCache(std::shared_ptr<api::Cache> cache) {
  if (!factories_.image_cache) return nullptr;
  const api::AppStaticInfo& info = app_.GetStaticInfo();
  const api::AppFeature& f = app_.GetAppFeature();
  return factories_.image_cache(info.FfmpegPath, info.HeicPath, std::move(cache), f.ImageThumbnail, f.VideoThumbnail);
}

// Both maps change under one write lock, so that VerifyDeviceToken, which goes from id to token to
// instance under one read lock, sees them agree. A replaced instance lives on for those who still
// hold its pointer.
void deviceService::storeInstance(const std::string& token, int32_t user_id, userInstancePtr ins) {
  sync::WriteLock lk(mu_);
  instances_[token] = std::move(ins);
  uuids_[user_id] = token;
}

// Hands out a shared pointer, so the caller can go on using the instance after the lock is
// released, even if a set-up replaces it meanwhile. Null means the user is unknown.
deviceService::userInstancePtr deviceService::instance(std::string_view user_token) {
  sync::ReadLock lk(mu_);
  auto it = instances_.find(user_token);
  return it == instances_.end() ? nullptr : it->second;
}

// Copies the map, so the caller can walk the users without holding mu_.
std::vector<std::pair<std::string, deviceService::userInstancePtr>> deviceService::instancesForUpdate() {
  sync::ReadLock lk(mu_);
  return {instances_.begin(), instances_.end()};
}

// --- device users

bool deviceService::deviceUserIsEqual(const msg::DeviceUser& a, const msg::DeviceUser& b) {
  // Only these fields and the roots decide whether an instance is rebuilt; a changed Nickname, for
  // one, keeps the old instance. The size check also matters to the loop below.
  if (a.UserId != b.UserId || a.UserToken != b.UserToken || a.UserAddr != b.UserAddr || a.TransKey != b.TransKey ||
      a.DeviceToken != b.DeviceToken || a.DeviceHash != b.DeviceHash || a.RootPaths.size() != b.RootPaths.size()) {
    return false;
  }
  // With equal sizes, finding each key of a in b proves that both have the same keys, so no second
  // pass over b is needed.
  for (const auto& [key, box] : a.RootPaths) {
    auto it = b.RootPaths.find(key);
    if (it == b.RootPaths.end()) return false;
    const msg::DeviceRoot &ra = RootOf(box), &rb = RootOf(it->second);
    if (ra.AbsPath != rb.AbsPath || ra.DisplayName != rb.DisplayName || ra.SearchSupported != rb.SearchSupported) {
      return false;
    }
  }
  return true;
}

// Turns a record into the form that instances store: default paths filled in and given paths
// resolved. Records must pass through here before deviceUserIsEqual, or a root given as "auto"
// would differ from its stored path and force a rebuild at each set-up. It also makes the default
// folders on disk.
msg::DeviceUser deviceService::normalizedDeviceUser(const msg::DeviceUser& given) {
  msg::DeviceUser user = given;
  const bool search = app_.GetStaticInfo().SearchDefault;
  for (auto& [key, box] : user.RootPaths) {
    msg::DeviceRoot& root = box.mut();
    // The default is looked up by the root's Name, not by its map key. If there is none, AbsPath
    // ends up empty and deviceUserInstance drops the root.
    if (root.AbsPath.empty() || root.AbsPath == "auto") {
      api::RootPath def = defaultRoot(user.UserToken, root.Name);
      root.DisplayName = def.display_name;
      root.AbsPath = def.abs_path;
      root.SearchSupported = search;
      MakeRootDir(root.AbsPath, root.Name);
    } else {
      root.AbsPath = utils::RealPathNormalize(root.AbsPath, "");
    }
  }
  return user;
}

// Normalizes the record, then under the user's lock keeps a matching instance or builds and stores
// a new one.
base::Status deviceService::DeviceUserSetup(const msg::DeviceUser& given, const msg::DeviceRepo* repo) {
  msg::DeviceUser user = normalizedDeviceUser(given);
  // The instance is looked at and replaced under the user's lock, which a
  // sign-in's setup takes too: otherwise a sign-in that looked before this
  // store could put its own instance over this one for good.
  auto locker = km_.Locker("uinstance:" + user.UserToken);
  std::lock_guard g(locker);
  // An instance made by a sign-in (app set) is replaced even when the record is equal, because its
  // roots are this computer's local ones.
  if (auto old = instance(user.UserToken); old && !old->app && old->explorer && deviceUserIsEqual(old->deviceUser, user)) {
    return base::Ok();
  }
  // Built without holding mu_, so lookups still answer, with the earlier instance if there is one,
  // while folders and caches are set up.
  userInstancePtr ins = deviceUserInstance(user, repo);
  storeInstance(user.UserToken, user.UserId, std::move(ins));
  return base::Ok();
}

// Builds an instance but does not store it; both callers hold the user's lock and pass a
// normalized record.
deviceService::userInstancePtr deviceService::deviceUserInstance(const msg::DeviceUser& user,
                                                                 const msg::DeviceRepo* repo) {
  const std::string& token = user.UserToken;
  const bool search = app_.GetStaticInfo().SearchDefault;
  auto ins = std::make_shared<userInstance>();
  ins->deviceUser = user;
  if (repo) ins->deviceRepo = *repo;

  api::RootMap roots;
  const std::string default_share = defaultRoot("", "share").abs_path;
  for (const auto& [key, box] : user.RootPaths) {
    if (!box || box->AbsPath.empty()) continue;
    msg::DeviceRoot root = *box;
    // Trailing slashes go first, leaving a lone "/" alone, then a bare drive gets a leading slash:
    // "/Volumes/Data/" becomes "/Volumes/Data", and "D:/" becomes "D:" and then "/D:".
    std::string& p = root.AbsPath;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!p.starts_with("/") && p.ends_with(":")) p = "/" + p;
    // Of the explicit paths in a record, only the default share folder is made here; other given
    // paths are taken as they are.
    if (root.Name == "share" && !default_share.empty() && p == default_share) MakeRootDir(p, root.Name);
    roots[key] = std::move(root);
  }
  const api::RootPath cache = defaultRoot(token, "cache");
  // A "cache" root named by the record is overwritten with the default one, yet it still counts as
  // a root: a record with only "cache" gets no private or share folder.
  if (!roots.empty()) {
    roots["cache"] = Root("cache", cache, false);
  } else {
    roots["private"] = Root("private", defaultRoot(token, "private"), search);
    // The admin user gets no default "share" root, only "private" and "cache".
    if (token != app_.GetAdminUserToken()) roots["share"] = Root("share", defaultRoot(token, "share"), search);
    roots["cache"] = Root("cache", cache, false);
    for (const auto& [name, root] : roots) MakeRootDir(root.AbsPath, name);
  }
  ins->roots = roots;
  ins->explorer = newExplorer(token, roots, app_.GetAppFeature().RecycleSupported);

  api::AppPathResolver* r = app_.GetPathResolver();
  // Each device user has a disk cache of its own, with the HTTP cache built on top of it. Without
  // a resolver or factory both stay null, and a failed Refresh does not stop the set-up.
  if (r && factories_.disk_cache) {
    ins->cache = factories_.disk_cache(r->HttpCachePath(token, ""));
    if (ins->cache && factories_.http_cache) ins->httpCache = factories_.http_cache(ins->cache);
    if (ins->cache) (void)ins->cache->Refresh();
  }
  ins->explorer->SetImageCache(newImageCache(ins->cache));
  setupUserInstanceRouter(*ins, user, roots, r);
  return ins;
}

// --- the app user and the anonymous user

api::RootMap deviceService::GetLocalRoots(std::string_view user_token) {
  const bool search = app_.GetStaticInfo().SearchDefault;
  api::RootMap roots;
  api::RootPath cache = defaultRoot(user_token, "cache");
  if (!cache.abs_path.empty()) {
    // MakeDirs makes missing parents, so this also creates the cache folder itself.
    MakeRootDir(cache.abs_path + "/download", "download");
    roots["cache"] = Root("cache", cache, false);
  }
  if (api::RootPath abs = defaultRoot(user_token, "abs"); !abs.abs_path.empty()) roots["abs"] = Root("abs", abs, false);
  if (app_.GetStaticInfo().ShowHomeDir) {
    for (const char* name : {"home", "desktop"}) {
      if (api::RootPath p = defaultRoot(user_token, name); !p.abs_path.empty()) roots[name] = Root(name, p, search);
    }
  }
  // The download folder may lie in any of the roots above; without its root
  // the user gets no "dl".
  std::string dl = app_.GetDownloadDir();
  // A device path such as "/<device>/home/Downloads" gives root "home", and the rest is resolved
  // below that root's AbsPath. This must come after the roots above are filled in. A path that
  // does not split and a root that is not there, such as "home" without ShowHomeDir, both end in
  // the warning.
  auto split = api::SplitDeviceRoot(dl);
  auto base = split ? roots.find(split->root) : roots.end();
  if (base == roots.end()) {
    Log().Warnln("download dir has no root, dir=", dl);
  } else {
    api::RootPath p{sdkbase::message::DefaultPathByName("dl"),
                    utils::RealPathNormalize(base->second.AbsPath, split->rest)};
    roots["dl"] = Root("dl", p, search);
  }
  return roots;
}

// Gives a signed-in user local roots, unless this is a storage that has, or can get from the
// session, the user's device record.
void deviceService::appRootSetup(const msg::DeviceUser& user) {
  auto locker = km_.Locker("uinstance:" + user.UserToken);
  std::lock_guard g(locker);
  // On a storage the cloud's device-user record decides a user's roots: a
  // sign-in on the storage itself must not swap the user's private and share
  // folders for this computer's local roots.
  if (app_.DeviceType() == api::DeviceType::DeviceTypeShare) {
    if (auto old = instance(user.UserToken); old && !old->app) return;
    // Signed in before the control session's users were set up (their
    // setup runs on a task of its own once the session is there): the
    // session's record of the user gives the roots at once, so that
    // nothing in between (the sync folders' load, a file request) finds
    // the local roots in their place.
    if (auto peers = app_.ServerPeerCache()) {
      if (auto du = peers->GetDeviceUser(user.UserToken)) {
        msg::DeviceUser rec = normalizedDeviceUser(*du);
        // Stored without the app mark and in normalized form, so a later DeviceUserSetup with the
        // same record finds it equal and keeps it.
        storeInstance(rec.UserToken, rec.UserId, deviceUserInstance(rec, nullptr));
        return;
      }
    }
  }
  auto ins = std::make_shared<userInstance>();
  // Marks the roots as local, which lets a later DeviceUserSetup replace this instance and a later
  // sign-in rebuild it.
  ins->app = true;
  ins->deviceUser = user;
  ins->roots = GetLocalRoots(user.UserToken);
  ins->explorer = newExplorer(user.UserToken, ins->roots, false);
  // App users share the service-wide caches instead of getting a disk cache of their own.
  ins->cache = cache_;
  ins->httpCache = httpCache_;
  ins->explorer->SetImageCache(newImageCache(cache_));
  setupUserInstanceRouter(*ins, user, ins->roots, app_.GetPathResolver());
  storeInstance(user.UserToken, user.UserId, std::move(ins));
}

base::Status deviceService::AppUserSetup(const msg::DeviceUser& user) {
  (void)app_.ResetServerPeer();
  (void)app_.GetServerPeer(0);
  // The instance is stored before the task below starts, so the report to the server can already
  // include this user. The caller gets Ok without waiting for that report.
  appRootSetup(user);
  (void)Go([this] {
    // Without a session in time the task ends here, skipping both the report and the removal of
    // outdated folders. A failed report is only logged and does not stop the removal.
    auto peer = app_.GetServerPeer(kAppUserPeerWait);
    if (!peer) return;
    auto s = UpdateDeviceToServer(*peer);
    Log().Warnln("updated device to server err=", s ? std::string("<nil>") : s.error().Text());
    (void)removeOutdateDirs();
  });
  return base::Ok();
}

// Builds the roots anew from the stored record, for example after the download folder has changed.
// On a storage, a user whose instance came from a device record keeps it unchanged.
base::Status deviceService::AppUserResetup(std::string_view user_token) {
  userInstancePtr ins = instance(user_token);
  if (!ins) return base::Fail("userToken not found");
  appRootSetup(ins->deviceUser);
  return base::Ok();
}

// The anonymous user gets at most "cache" and "abs", and shares the service-wide caches. Its token
// doubles as the device hash, which is why VerifyDeviceToken turns this user away.
void deviceService::AnonymousSetup() {
  const std::string token = api::GetCloudSettings().anonymous_token;
  msg::DeviceUser user;
  user.UserToken = token;
  user.DeviceToken = token;
  user.DeviceHash = token;
  user.UserId = 0;
  auto ins = std::make_shared<userInstance>();
  ins->deviceUser = user;
  if (api::RootPath cache = defaultRoot(token, "cache"); !cache.abs_path.empty()) {
    MakeRootDir(cache.abs_path + "/download", "download");
    ins->roots["cache"] = Root("cache", cache, false);
  }
  if (api::RootPath abs = defaultRoot(token, "abs"); !abs.abs_path.empty()) ins->roots["abs"] = Root("abs", abs, false);
  ins->explorer = newExplorer(token, ins->roots, false);
  ins->cache = cache_;
  ins->httpCache = httpCache_;
  ins->explorer->SetImageCache(newImageCache(cache_));
  setupUserInstanceRouter(*ins, user, ins->roots, app_.GetPathResolver());
  storeInstance(token, 0, std::move(ins));
}

// --- the device token

base::Result<std::string> deviceService::VerifyDeviceToken(std::string_view device_token) {
  const std::string anonymous = api::GetCloudSettings().anonymous_token;
  // Gives the device hash and the user token for an id, or two empty strings when the id is
  // unknown. The strings are copies, so they outlive the lock.
  auto lookup = [&](int64_t id) -> std::pair<std::string, std::string> {
    // Ids are kept as 32 bits. Without this check the cast below would wrap, and 4294967307 would
    // be looked up as user 11.
    if (id < INT32_MIN || id > INT32_MAX) return {};
    sync::ReadLock lk(mu_);
    auto u = uuids_.find(static_cast<int32_t>(id));
    // The anonymous user's key is a known setting: nobody else may sign
    // in its name.
    if (u == uuids_.end() || u->second == anonymous) return {};
    auto it = instances_.find(u->second);
    if (it == instances_.end()) return {};
    return {it->second->deviceUser.DeviceHash, it->first};
  };
  std::string user = utils::DeviceVerify(device_token, lookup, clock_);
  if (!user.empty()) return user;
  // A stale token is refused whoever's it is; asking the cloud for the
  // users again cannot help it.
  if (!utils::DeviceTokenOutsideWindow(device_token, clock_)) {
    app_.Logger().Log(events::StateChanged, {{"item", "devicetokennotfound"}});
  }
  return base::Fail(api::ErrDeviceTokenNotFound());
}

// --- getters

base::Result<api::UserVirtualDevicePtr> deviceService::GetLocalDevice(std::string_view t) {
  // As in the getters below, the local pointer keeps the instance alive during the call even if a
  // set-up swaps it out.
  auto ins = instance(t);
  if (!ins) return base::Fail(ErrUserNotInDevice());
  return ins->explorer->LocalDevice();
}

base::Result<api::FileExplorerPtr> deviceService::GetExplorer(std::string_view t) {
  auto ins = instance(t);
  if (!ins) return base::Fail(ErrUserNotInDevice());
  return ins->explorer->Explorer();
}

base::Result<std::shared_ptr<netfs::NetFileSystem>> deviceService::GetNetFileSystem(std::string_view t) {
  auto ins = instance(t);
  if (!ins) return base::Fail(ErrUserNotInDevice());
  return ins->explorer->LocalNetfs();
}

base::Result<api::HttpHandler> deviceService::GetWebDavRouter(std::string_view t) {
  auto ins = instance(t);
  if (!ins) return base::Fail(ErrUserNotInDevice());
  return ins->explorer->WebDavRouter();
}

base::Result<api::HttpHandler> deviceService::GetFileRouter(std::string_view t) {
  auto ins = instance(t);
  if (!ins) return base::Fail(ErrUserNotInDevice());
  return ins->explorer->FileRouter();
}

// Returns a copy of the stored record; for a device user its root paths are the normalized ones,
// not those first received.
base::Result<msg::DeviceUser> deviceService::GetDeviceUser(std::string_view t) {
  auto ins = instance(t);
  if (!ins) return base::Fail(ErrUserNotInDevice());
  return ins->deviceUser;
}

base::Result<api::UserVirtualDevicePtr> deviceService::GetVersionDevice(std::string_view) {
  return base::Fail("version backup not supported");
}

base::Status deviceService::VersionBackup() { return base::Fail(api::ErrNotSupported()); }

std::shared_ptr<api::HttpCache> deviceService::GetHttpCache(std::string_view t) {
  // A device of type DeviceTypeUser answers the service-wide cache for every token, even an
  // unknown one.
  if (t.empty() || app_.DeviceType() == api::DeviceType::DeviceTypeUser) return httpCache_;
  if (auto ins = instance(t)) return ins->httpCache;
  // An unknown user on other device types gets a separate wrapper made around the service-wide
  // cache, or null without that factory.
  return factories_.http_none_cache ? factories_.http_none_cache(httpCache_) : nullptr;
}

// Unlike GetHttpCache, an unknown user gets null here on device types other than DeviceTypeUser,
// so callers must check.
std::shared_ptr<api::Cache> deviceService::GetCache(std::string_view t) {
  if (t.empty() || app_.DeviceType() == api::DeviceType::DeviceTypeUser) return cache_;
  if (auto ins = instance(t)) return ins->cache;
  return nullptr;
}

void deviceService::versionSetup(const api::ServerPeerPtr& peer, const api::DeviceRepoMap& repos) {
  peer->UpdateUserRepos(repos);
}

}  // namespace quillora::device
