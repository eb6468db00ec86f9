/*
 * Shows a user's other devices as one WebDAV tree of the form /device/root/path. The upper levels
 * (top, device, root) are synthetic and answered from a table built out of the device list; what
 * lies below is passed to the file system of the device concerned. Requests split their path, get
 * the table through getDevices, which fetches it again when needed, and let resolve turn shown
 * names into real ones. One mutex guards the table, its index by device ID and the per-device
 * caches, and is not held during the fetch, so a refresh builds a new table aside and then swaps
 * it in.
 */
#include "app/webdavviews.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>

#include "app/api/errors.h"
#include "app/api/pathresolver.h"
#include "app/api/user.h"
#include "app/log.h"
#include "app/netfilecache.h"
#include "app/remotefs.h"
#include "lib/netfs/failure.h"

namespace quillora::app {

namespace msg = sdkbase::message;
using namespace std::chrono_literals;

namespace {

// What a device's listing leaves out, and what the view adds to such names.
constexpr std::string_view kHiddenUploadSuffix = ".syn";
// Makes "home/n.txt.syn" reach the device as "home/n.txt.syn-dav", which no longer ends in the
// hidden suffix.
constexpr std::string_view kShownUploadMark = "-dav";

// Feeds a view from the mono device list. It keeps only a reference, so the caches must outlive
// the source and the view that owns it.
class monoSource final : public remoteDeviceList {
 public:
  explicit monoSource(DeviceListCaches& c) : c_(c) {}
  base::Result<std::vector<DeviceEntry>> getDeviceList(std::string_view uuid, std::string_view session,
                                                       api::App& app) override {
    return c_.MonoDeviceList(app, uuid, session);
  }
  bool needUpdate(api::App&, base::Duration interval) override { return c_.MonoNeedUpdate(interval); }

 private:
  DeviceListCaches& c_;
};

// The same for the storage list, which is fetched by session alone; the user's UUID is not used.
// The caches must outlive this one too.
class storageSource final : public remoteDeviceList {
 public:
  explicit storageSource(DeviceListCaches& c) : c_(c) {}
  base::Result<std::vector<DeviceEntry>> getDeviceList(std::string_view, std::string_view session,
                                                       api::App& app) override {
    return c_.StorageDeviceList(app, session);
  }
  bool needUpdate(api::App&, base::Duration interval) override { return c_.StorageNeedUpdate(interval); }

 private:
  DeviceListCaches& c_;
};

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string webdavLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The entry of a synthetic folder.
class webdavRootInfo final : public netfs::NetFileInfo {
 public:
  // Expects a path without slashes at either end: "" for the top, "A" for a device, "A/home" for a
  // root.
  explicit webdavRootInfo(std::string p) : p_(std::move(p)) {}
  std::string Hash(const netfs::HashType&) const override { return ""; }
  bool IsDir() const override { return true; }
  bool IsSymlink() const override { return false; }
  std::string Link() const override { return ""; }
  base::TimePoint ModTime() const override { return {}; }
  netfs::FileMode Mode() const override { return netfs::kModeDir | 0755; }
  std::string Name() const override {
    // An empty path has no last part to use as a name, so the top gets a fixed one.
    if (p_.empty()) return "root";
    auto i = p_.rfind('/');
    return i == std::string::npos ? p_ : p_.substr(i + 1);
  }
  std::string Path() const override { return p_; }
  bool Readonly() const override { return false; }
  int64_t Size() const override { return 0; }

 private:
  std::string p_;
};

// An open synthetic folder: listed, never read or written.
class webdavRoot final : public netfs::WebDavFile {
 public:
  // Keeps a reference to the view, so an open folder must not outlive it.
  webdavRoot(std::string p, RemoteWebDavFs& mfs) : p_(std::move(p)), mfs_(mfs) {}
  base::Status Close() override { return {}; }
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(api::ErrNotSupported()); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail(api::ErrNotSupported()); }
  base::Result<size_t> Write(std::string_view) override { return base::Fail(api::ErrNotSupported()); }
  base::Result<netfs::NetFileInfos> Readdir(int count) override { return ReaddirCtx(base::Background(), count); }
  base::Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx) override { return ReaddirCtx(ctx, 0); }
  // Built from the path alone, so it makes no lookup and succeeds even if the device has left the
  // list since.
  base::Result<netfs::NetFileInfoPtr> Stat() override { return netfs::NetFileInfoPtr(new webdavRootInfo(p_)); }
  base::Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override { return Stat(); }

 private:
  base::Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx, int count) {
    // Lists afresh on each call instead of keeping a snapshot from opening time, so devices added
    // meanwhile appear. A null context is replaced before it reaches the device.
    auto all = mfs_.listRoot(ctx ? ctx : base::Background(), p_);
    if (!all) return all;
    // Zero or a negative count returns everything. With 5 entries, a count of 2 keeps the first 2.
    if (count > 0 && all->size() > static_cast<size_t>(count)) all->resize(static_cast<size_t>(count));
    return all;
  }
  std::string p_;
  RemoteWebDavFs& mfs_;
};

// A network failure looks like a missing file to WebDAV clients.
base::Error notExistOnNetwork(const base::Error& e) { return netfs::IsNetworkFailed(e) ? base::ErrNotExist() : e; }

// The maker used when the options bring none. The same object is returned twice, as the file
// system the view calls and as the source its caches read from.
ViewDeviceFs defaultFs(api::App& app, const msg::User& user, const msg::UserDevice& device,
                       std::shared_ptr<NetDirCache> dir, std::shared_ptr<NetFileCache> file) {
  auto fs = std::make_shared<RemoteNetFileSystem>(app, user.SessionId, user.UUID, std::to_string(user.UID), device);
  // The file cache may be null here: getDeviceCache hands out none when there is no cache folder
  // or when creating the cache failed.
  fs->SetCache(std::move(dir), std::move(file));
  return {fs, fs};
}

}  // namespace

std::shared_ptr<remoteDeviceList> MonoDeviceSource(DeviceListCaches& caches) {
  return std::make_shared<monoSource>(caches);
}
std::shared_ptr<remoteDeviceList> StorageDeviceSource(DeviceListCaches& caches) {
  return std::make_shared<storageSource>(caches);
}

// Gives a device a folder name that is unique among those already taken. Characters in kRemoved
// are dropped, the slash among them because it would split the path. If nothing is left the
// lower-case ID serves, and on a clash it is added: a second "Office Mac" with ID BBB2 becomes
// "Office Mac_bbb2". The result depends on the order of the list.
std::string webdavDeviceName(const DeviceEntry& e, const std::map<std::string, remoteWebDavDevice>& taken) {
  static constexpr std::string_view kRemoved = "!#$%^&*(),.?':{}|<>@\"\\/";
  if (e.name.empty()) return webdavLower(e.id);
  std::string name;
  for (char c : e.name) {
    if (kRemoved.find(c) == std::string_view::npos) name += c;
  }
  if (name.empty()) return webdavLower(e.id);
  if (taken.contains(name)) name += "_" + webdavLower(e.id);
  return name;
}

// Options left out fall back to the real clock and to defaultFs. The handler gets a shared pointer
// without ownership; an owning one would form a cycle, as the view holds the handler. No devices
// are fetched yet, that waits for the first request.
RemoteWebDavFs::RemoteWebDavFs(api::App& app, std::string prefix, std::shared_ptr<remoteDeviceList> list,
                               base::Duration interval, RemoteWebDavOptions opts)
    : app_(app),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      prefix_(std::move(prefix)),
      devList_(std::move(list)),
      devListTimeout_(interval),
      cacheRoot_(std::move(opts.cache_root)),
      makeFs_(opts.make_fs ? std::move(opts.make_fs) : ViewFsMaker(defaultFs)) {
  // Without a path resolver the root stays empty, and the view then runs without file caches.
  if (cacheRoot_.empty() && app_.GetPathResolver()) cacheRoot_ = app_.GetPathResolver()->HttpCachePath("", "");
  // The handler does not own the view: the view owns it.
  webdavRouter_ = std::make_unique<webdav::Handler>(prefix_, webdav::FileSystemPtr(webdav::FileSystemPtr(), this),
                                                    webdav::NewMemLS(clock_));
}

RemoteWebDavFs::~RemoteWebDavFs() = default;

// Cuts a path into at most three parts, device, root and the rest: "/A/home/x/y/" gives "A",
// "home" and "x/y". Callers go by the number of parts: none is the top, fewer than three is
// synthetic.
RemoteWebDavFs::Parts RemoteWebDavFs::split(const std::string& name) {
  std::string_view s = name;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  Parts out;
  if (s.empty()) return out;
  for (int i = 0; i < 2; ++i) {
    auto k = s.find('/');
    if (k == std::string_view::npos) break;
    out.p.emplace_back(s.substr(0, k));
    s.remove_prefix(k + 1);
  }
  out.p.emplace_back(s);
  return out;
}

// Creates a device's caches at first use and keeps them by ID as long as the view lives. A device
// that is renamed, or leaves and comes back, thus finds its old caches again.
void RemoteWebDavFs::getDeviceCache(const std::string& device_id, std::shared_ptr<NetDirCache>& dir,
                                    std::shared_ptr<NetFileCache>& file) {
  std::lock_guard lk(mu_);
  auto& d = dirCaches_[device_id];
  if (!d) {
    // The callback looks the device up by ID each time it is called, so the cache follows table
    // refreshes instead of holding on to an outdated file system.
    d = std::make_shared<NetDirCache>([this, device_id] { return GetCacheSystem(device_id); }, 10, clock_);
  }
  if (!fileCaches_.contains(device_id) && !cacheRoot_.empty()) {
    auto fc = NetFileCache::New(cacheRoot_, "webdav-%x", device_id, 604800, clock_);
    if (fc) {
      // Only a cache that was really made is stored. After a failure the device works without one,
      // and the next refresh tries again.
      fileCaches_[device_id] = *fc;
    } else {
      Log().Warnln("webdav file cache not made, device=", device_id, "err=", fc.error().Text());
    }
  }
  dir = d;
  auto it = fileCaches_.find(device_id);
  file = it == fileCaches_.end() ? nullptr : it->second;
}

// Goes from ID to shown name to table entry. It fails for a device not in the current table, even
// if its caches are still kept.
base::Result<std::shared_ptr<NetCacheSystem>> RemoteWebDavFs::GetCacheSystem(const std::string& device_id) {
  std::lock_guard lk(mu_);
  auto n = nameToDevices_.find(device_id);
  if (n == nameToDevices_.end()) return base::Fail(api::ErrDeviceNotFound());
  auto d = cacheRemoteDevices_.find(n->second);
  if (d == cacheRemoteDevices_.end() || !d->second.rfs.cache) return base::Fail(api::ErrDeviceNotFound());
  return d->second.rfs.cache;
}

// Returns shared pointers, so the caches can be worked on after the lock is released. Devices that
// have left the list are included.
std::vector<std::shared_ptr<NetFileCache>> RemoteWebDavFs::FileCaches() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<NetFileCache>> out;
  for (const auto& [id, c] : fileCaches_) out.push_back(c);
  return out;
}

// Returns the table for a request; name is the first path part, empty for the top. Deeper names
// take the table at hand, so a client walking through folders doesn't keep asking for the list.
base::Result<RemoteDeviceTable> RemoteWebDavFs::getDevices(const std::string& name) {
  api::UserService* us = app_.GetUserService();
  if (!us) return base::Fail(api::ErrNotSupported());
  auto user = us->GetUser("app-any");
  if (!user) return base::Fail(user.error());
  bool force = false;
  RemoteDeviceTable table;
  {
    std::lock_guard lk(mu_);
    // A change of user or an empty table forces a fetch, however deep the requested name lies.
    if (!cacheUser_ || cacheUser_->UUID != user->UUID || cacheRemoteDevices_.empty()) {
      cacheUser_ = *user;
      force = true;
    } else {
      // A copy, so the caller can walk it without the lock while another request swaps in a new
      // one.
      table = cacheRemoteDevices_;
    }
  }
  // The order of the conditions keeps needUpdate from being asked for anything but the top.
  if (!force && !(name.empty() && devList_->needUpdate(app_, devListTimeout_))) return table;
  // Runs after the lock is released: it waits for remote answers and takes the same mutex itself.
  return refresh(*user);
}

// Builds the whole table before publishing it. Each error returns early and leaves the previous
// table in use.
base::Result<RemoteDeviceTable> RemoteWebDavFs::refresh(const msg::User& user) {
  auto list = devList_->getDeviceList(user.UUID, user.SessionId, app_);
  if (!list) return base::Fail(list.error());
  api::UserService* us = app_.GetUserService();
  if (!us) return base::Fail(api::ErrNotSupported());
  RemoteDeviceTable table;
  const std::string self = app_.DeviceId();
  for (const DeviceEntry& e : *list) {
    if (e.id == self) continue;
    auto dev = us->GetDevice(user.SessionId, e.id);
    // One device that can't be looked up fails the whole refresh; a partial table is never
    // published.
    if (!dev) return base::Fail(dev.error());
    std::shared_ptr<NetDirCache> dc;
    std::shared_ptr<NetFileCache> fc;
    getDeviceCache(e.id, dc, fc);
    remoteWebDavDevice d;
    d.deviceId = e.id;
    d.rfs = makeFs_(app_, user, *dev, dc, fc);
    for (const std::string& root : e.roots) {
      // Hidden by its real name, whatever display name it has.
      if (root == "cache") continue;
      std::string shown = root;
      auto r = dev->RootPaths.find(root);
      if (r != dev->RootPaths.end() && !r->second.DisplayName.empty()) shown = r->second.DisplayName;
      // Maps the shown name to the real one: requests arrive with the former, the device
      // understands only the latter.
      d.rdev[shown] = root;
    }
    d.name = webdavDeviceName(e, table);
    // Copied beforehand, since d is moved into the table by the same call that takes the key.
    std::string key = d.name;
    table.emplace(std::move(key), std::move(d));
  }
  // The lock covers only the swap. Table and index change together, so an ID never leads to a name
  // from another table.
  std::lock_guard lk(mu_);
  cacheUser_ = user;
  cacheRemoteDevices_ = table;
  nameToDevices_.clear();
  for (const auto& [name, d] : table) nameToDevices_[d.deviceId] = name;
  return table;
}

// Needs at least two parts and doesn't check for them; its callers come here with three. With a
// root "home" shown as "Home", "/A/Home/x/y" gives device A and the path "home/x/y".
base::Result<std::pair<remoteWebDavDevice, std::string>> RemoteWebDavFs::resolve(const Parts& parts) {
  auto table = getDevices(parts.p.empty() ? "" : parts.p[0]);
  if (!table) return base::Fail(table.error());
  auto d = table->find(parts.p[0]);
  if (d == table->end()) return base::Fail(base::ErrNotExist());
  auto r = d->second.rdev.find(parts.p[1]);
  if (r == d->second.rdev.end()) return base::Fail(base::ErrNotExist());
  std::string path = r->second;
  if (parts.p.size() > 2) path += "/" + parts.p[2];
  // A device's listing hides names ending ".syn" (its uploads in
  // progress), so a file written under such a name (the handler's
  // temporary copy of a body) could never be found again: the view keeps
  // it under a name the device shows. Its own hidden files stay hidden.
  if (path.ends_with(kHiddenUploadSuffix)) path += kShownUploadMark;
  // The device is returned as a copy, so the request can finish with it even if a refresh replaces
  // the table meanwhile.
  return std::pair{d->second, std::move(path)};
}

base::Result<webdav::FileInfoPtr> RemoteWebDavFs::Stat(const base::ContextPtr& ctx, const std::string& name) {
  Parts parts = split(name);
  if (parts.p.empty()) return webdav::FileInfoPtr(new webdavRootInfo(""));
  // Devices and roots are answered from the table. Such a folder therefore exists for the client
  // even while its device can't be reached.
  if (parts.p.size() < 3) {
    auto table = getDevices(parts.p[0]);
    if (!table) return base::Fail(table.error());
    auto d = table->find(parts.p[0]);
    if (d == table->end()) return base::Fail(base::ErrNotExist());
    if (parts.p.size() == 1) return webdav::FileInfoPtr(new webdavRootInfo(parts.p[0]));
    if (!d->second.rdev.contains(parts.p[1])) return base::Fail(base::ErrNotExist());
    return webdav::FileInfoPtr(new webdavRootInfo(parts.p[0] + "/" + parts.p[1]));
  }
  auto dp = resolve(parts);
  if (!dp) return base::Fail(dp.error());
  auto fi = dp->first.rfs.fs->StatNetFile(ctx, dp->second);
  // Only network failures are turned into a missing file; others, such as a permission error, pass
  // through.
  if (!fi) return base::Fail(notExistOnNetwork(fi.error()));
  return fi;
}

base::Result<webdav::FilePtr> RemoteWebDavFs::OpenFile(const base::ContextPtr& ctx, const std::string& name,
                                                       int flags, netfs::FileMode perm) {
  Parts parts = split(name);
  // The top opens without fetching the device list, which happens only when it is listed.
  if (parts.p.empty()) return webdav::FilePtr(new webdavRoot("", *this));
  if (parts.p.size() < 3) {
    auto table = getDevices(parts.p[0]);
    if (!table) return base::Fail(table.error());
    auto d = table->find(parts.p[0]);
    if (d == table->end()) return base::Fail(base::ErrNotExist());
    if (parts.p.size() == 1) return webdav::FilePtr(new webdavRoot(parts.p[0], *this));
    if (!d->second.rdev.contains(parts.p[1])) return base::Fail(base::ErrNotExist());
    return webdav::FilePtr(new webdavRoot(parts.p[0] + "/" + parts.p[1], *this));
  }
  auto dp = resolve(parts);
  if (!dp) return base::Fail(dp.error());
  // The handler receives a body under a fresh name (write, create,
  // exclusive) and writes through with write and truncate; a device's file
  // system opens to read, to read and write, or to create and truncate.
  int f = flags & ~(O_NOFOLLOW | O_CLOEXEC);
  if ((f & O_CREAT) != 0) {
    // The flags passed on no longer carry O_EXCL, so the rule that the file must be new is kept
    // here, by asking for it first.
    if ((f & O_EXCL) != 0) {
      auto fi = dp->first.rfs.fs->StatNetFile(ctx, dp->second);
      if (fi) return base::Fail(base::ErrExist());
      // Only a clear "not there" lets the creation go on. On any other error the file may exist,
      // and opening it would truncate it.
      if (!fi.error().Is(base::ErrNotExist())) return base::Fail(fi.error());
    }
    f = O_RDWR | O_CREAT | O_TRUNC;
  } else if ((f & O_ACCMODE) != O_RDONLY) {
    // Write-only and read-write both end up as O_RDWR, as the device offers no write-only mode.
    // Read-only requests skip both branches.
    f = O_RDWR;
  }
  return dp->first.rfs.fs->OpenWebDavFile(ctx, dp->second, f, perm);
}

base::Status RemoteWebDavFs::Mkdir(const base::ContextPtr& ctx, const std::string& name, netfs::FileMode perm) {
  Parts parts = split(name);
  // Devices and roots come from the device list, so a client can't create them here; at least one
  // part below a root is required.
  if (parts.p.size() < 3) return base::Fail(base::ErrPermission());
  auto dp = resolve(parts);
  if (!dp) return base::Fail(dp.error());
  return dp->first.rfs.fs->MakeNetDir(ctx, dp->second, perm, clock_.Now());
}

base::Status RemoteWebDavFs::RemoveAll(const base::ContextPtr& ctx, const std::string& name) {
  Parts parts = split(name);
  // Keeps a client from deleting a whole root or device through the view.
  if (parts.p.size() < 3) return base::Fail(base::ErrPermission());
  auto dp = resolve(parts);
  if (!dp) return base::Fail(dp.error());
  return dp->first.rfs.fs->RemoveNetFile(ctx, dp->second);
}

base::Status RemoteWebDavFs::Rename(const base::ContextPtr& ctx, const std::string& old_name,
                                   const std::string& new_name) {
  Parts a = split(old_name), b = split(new_name);
  // Nothing moves between devices or roots.
  if (a.p.size() < 3 || b.p.size() < 3 || a.p[0] != b.p[0] || a.p[1] != b.p[1]) {
    return base::Fail(base::ErrPermission());
  }
  // Both names are resolved, as each may need its own change of root name and suffix. The device
  // is the same for both, so the file system of the first serves.
  auto from = resolve(a);
  if (!from) return base::Fail(from.error());
  auto to = resolve(b);
  if (!to) return base::Fail(to.error());
  return from->first.rfs.fs->Rename(ctx, from->second, to->second);
}

// Lists a synthetic folder: the top gives devices, a device gives its shown roots, and a root
// gives the device's own entries. Only that last case makes a remote call.
base::Result<netfs::NetFileInfos> RemoteWebDavFs::listRoot(const base::ContextPtr& ctx, const std::string& p) {
  Parts parts = split(p);
  auto table = getDevices(parts.p.empty() ? "" : parts.p[0]);
  if (!table) return base::Fail(table.error());
  netfs::NetFileInfos out;
  if (parts.p.empty()) {
    for (const auto& [name, d] : *table) out.emplace_back(new webdavRootInfo(name));
    return out;
  }
  auto d = table->find(parts.p[0]);
  if (d == table->end()) return base::Fail(base::ErrNotExist());
  if (parts.p.size() == 1) {
    for (const auto& [shown, root] : d->second.rdev) out.emplace_back(new webdavRootInfo(parts.p[0] + "/" + shown));
    return out;
  }
  auto r = d->second.rdev.find(parts.p[1]);
  if (r == d->second.rdev.end()) return base::Fail(base::ErrNotExist());
  auto list = d->second.rfs.fs->ListNetFile(ctx, r->second);
  if (!list) return base::Fail(notExistOnNetwork(list.error()));
  for (auto& fi : *list) {
    // Null entries and symbolic links are dropped, and names starting with a dot after them. This
    // filter applies to the first level of a root, the one listed here.
    if (!fi || fi->IsSymlink()) continue;
    std::string n = fi->Name();
    if (n.starts_with(".")) continue;
    out.push_back(std::move(fi));
  }
  return out;
}

}  // namespace quillora::app
