/*
 * Lists and describes the files under a device's named roots and translates virtual paths (device
 * id, root, rest) into paths on disk. A request's path is split, its device id compared, the root
 * looked up and the caller's access checked; then the target is opened through OpenLanded and read
 * by its descriptor. newDeviceExplorer assembles the explorer with its merged file system, recycle
 * helpers and routers. The roots are set at construction, whereas the searchers, image cache and
 * action database can be replaced later and are guarded by mu_.
 */
#include "device/explorer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "actionlvdb/actiondb.h"
#include "device/explorer_changes.h"
#include "device/explorer_services.h"
#include "device/log.h"
#include "device/recycle.h"
#include "device/searchfilter.h"
#include "easyrsync/localfs.h"
#include "easyrsync/mergedfs.h"
#include "fileserve/router.h"
#include "filesort/filesort.h"
#include "lib/base/path.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/beneath.h"
#include "lib/fs/filemode.h"
#include "lib/httpserver/response.h"
#include "lib/webdav/webdav.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/models/listing.h"
#include "utils/filekind.h"
#include "utils/realpath.h"
#include "utils/timetext.h"

namespace quillora::device {
namespace {

using sdkbase::models::FileBasicEntry;

std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }
std::unexpected<base::Error> NotFound() { return base::Fail(base::ErrNotExist()); }

base::TimePoint ModTimeOf(const struct stat& st) {
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Devices, named pipes, sockets and character devices have no record.
bool IsSpecial(const struct stat& st) {
  return S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// "/" + root + rest + "/" + name, cleaned.
std::string EntryRootPath(std::string_view root, std::string_view rest, std::string_view name) {
  // rest brings its own leading slash: "share", "/docs" and "a.txt" give "/share/docs/a.txt".
  std::string p;
  p.reserve(root.size() + rest.size() + name.size() + 3);
  p += '/';
  p += root;
  p += rest;
  p += '/';
  p += name;
  return base::CleanPath(p);
}

// The link path of a bare "abs" root: '/<device id>/abs/<link>/'.
std::string AbsLinkPath(std::string_view device_id, std::string_view link) {
  std::string p = "/";
  p += device_id;
  p += "/abs/";
  p += link;
  p += '/';
  return p;
}

// All entries of the open folder dirFd (named dir in messages) with their
// own status (links not followed). An entry that vanished between the two
// reads is left out. dirFd stays open.
base::Result<std::vector<DirEntry>> ReadDir(int dirFd, const std::string& dir) {
  // Opened anew because closedir also closes the descriptor given to fdopendir. The new one has
  // its own read position as well, which a dup of dirFd would share with the caller.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved because close may overwrite errno. fdopendir takes over the descriptor only when it
    // succeeds, so here fd is still ours to close.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("open " + dir, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(d);
        return base::Fail(base::ErrnoError("readdirent " + dir, err));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry ent;
    ent.name = name;
    // Looked up relative to the open folder, so a rename of the folder meanwhile does no harm. A
    // failure other than a vanished entry fails the whole listing.
    if (::fstatat(fd, e->d_name, &ent.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      const int err = errno;
      ::closedir(d);
      return base::Fail(base::ErrnoError("lstat " + dir + "/" + std::string(name), err));
    }
    out.push_back(std::move(ent));
  }
  ::closedir(d);
  return out;
}

// One root under the virtual root, as the root file lists it.
class fileStat final : public fs::FileInfo {
 public:
  // Without a status the entry still reports a folder, with owner and group -1, size 0, mode 0777
  // and a zero time. rootFile::Stat uses this for the virtual root, which has no place on disk.
  fileStat(std::string name, std::optional<struct stat> st) : name_(std::move(name)), st_(st) {}
  int64_t Group() const override { return st_ ? st_->st_gid : -1; }
  bool IsDir() const override { return true; }
  bool IsRegular() const override { return false; }
  bool IsSymlink() const override { return false; }
  base::TimePoint ModTime() const override { return st_ ? ModTimeOf(*st_) : base::TimePoint{}; }
  fs::FileMode Mode() const override { return st_ ? fs::FileModeFromStat(st_->st_mode) : fs::FileMode(0777); }
  std::string Name() const override { return name_; }
  int64_t Owner() const override { return st_ ? st_->st_uid : -1; }
  int64_t Size() const override { return st_ ? st_->st_size : 0; }

 private:
  std::string name_;
  std::optional<struct stat> st_;
};

// A folder handle that exists only in memory: it can be listed and asked for its status, while
// reading and seeking are refused.
class rootFile final : public api::HttpFile {
 public:
  rootFile(std::string name, api::RootMap roots) : name_(std::move(name)), rootPaths_(std::move(roots)) {}
  base::Result<size_t> Read(std::span<char>) override { return NotSupported(); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return NotSupported(); }
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int count) override {
    std::vector<api::FileInfoPtr> out;
    for (const auto& [name, root] : rootPaths_) {
      struct stat st {};
      // A root whose status cannot be read is left out rather than failing the listing.
      if (::stat(root.AbsPath.c_str(), &st) != 0) continue;
      out.push_back(std::make_shared<fileStat>(name, st));
    }
    // Zero or a negative count returns the whole list; a positive one cuts it, and no position is
    // kept between calls.
    if (count > 0 && static_cast<size_t>(count) < out.size()) out.resize(static_cast<size_t>(count));
    return out;
  }
  base::Result<api::FileInfoPtr> Stat() override { return std::make_shared<fileStat>(name_, std::nullopt); }

 private:
  const std::string name_;
  const api::RootMap rootPaths_;
};

}  // namespace

api::HttpFilePtr NewRootFile(std::string name, api::RootMap roots) {
  return std::make_unique<rootFile>(std::move(name), std::move(roots));
}

// Works from the map alone without touching the disk, so a root is listed even if its folder is
// missing, unlike in rootFile::Readdir. Only "abs" can carry a link, and only when abs_link_to is
// set.
api::FileEntries fileEntriesFromRoots(std::string_view device_id, std::string_view abs_link_to,
                                      const api::RootMap& roots) {
  api::FileEntries out;
  out.reserve(roots.size());
  for (const auto& [name, root] : roots) {
    FileBasicEntry e;
    e.FileType = "dir";
    e.Mode = 0777;
    e.Name = name;
    e.Size = "0";
    e.Readonly = true;
    if (name == "abs" && !abs_link_to.empty()) e.Link = AbsLinkPath(device_id, abs_link_to);
    out.push_back(std::move(e));
  }
  return out;
}

// Drops the "share" entry from a listing of the top of private when the share root is that very
// folder, which would otherwise show up both as a root and inside private. With private at /d/u
// and share at /d/u/share the entry goes; with share at /d/other the list stays as it is.
void removeShareFolderInRoot(api::FileEntries& entries, const api::RootMap& roots) {
  auto priv = roots.find("private");
  auto share = roots.find("share");
  if (priv == roots.end() || share == roots.end()) return;
  if (share->second.AbsPath != netfs::JoinPath(priv->second.AbsPath, "share")) return;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->Name == "share") {
      // erase invalidates the iterator, so the loop must not go on; a folder has no second entry
      // of that name anyway.
      entries.erase(it);
      return;
    }
  }
}

DeviceExplorer::DeviceExplorer(std::string user_token, api::RootMap roots, api::App& app)
    : userUUID_(std::move(user_token)),
      deviceId_(app.DeviceId()),
      rootPaths_(std::move(roots)),
      app_(app),
      changes_(std::make_unique<ExplorerChangesState>()),
      services_(std::make_unique<ExplorerServicesState>()) {
  // A root with an empty path gets no RootDir: root() still finds it, while rootDir() answers
  // null.
  for (const auto& [name, r] : rootPaths_) {
    if (!r.AbsPath.empty()) rootDirs_[name] = std::make_shared<const fs::RootDir>(r.AbsPath);
  }
}

// Defined here because a unique_ptr needs the complete state types to delete them, and this file
// includes their headers.
DeviceExplorer::~DeviceExplorer() = default;

// The returned pointer shares ownership, so a caller's database stays alive even if SetActionDB
// replaces it meanwhile.
std::shared_ptr<actionlvdb::UserActionDB> DeviceExplorer::ActionDB() {
  std::shared_lock lk(mu_);
  return actionDb_;
}

api::RootMap DeviceExplorer::RootPaths() { return rootPaths_; }

void DeviceExplorer::SetSearcher(const std::string& root_name, api::SearchRootPtr searcher) {
  std::unique_lock lk(mu_);
  searchers_[root_name] = std::move(searcher);
}

void DeviceExplorer::SetActionDB(std::shared_ptr<actionlvdb::UserActionDB> db) {
  std::unique_lock lk(mu_);
  actionDb_ = std::move(db);
}

void DeviceExplorer::SetImageCache(std::shared_ptr<api::ImageCache> cache) {
  std::unique_lock lk(mu_);
  imageCache_ = std::move(cache);
}

api::SearchRootPtr DeviceExplorer::searcher(std::string_view root_name) const {
  std::shared_lock lk(mu_);
  auto it = searchers_.find(root_name);
  return it == searchers_.end() ? nullptr : it->second;
}

std::shared_ptr<api::ImageCache> DeviceExplorer::imageCache() const {
  std::shared_lock lk(mu_);
  return imageCache_;
}

// Reads without the lock, as newDeviceExplorer fills the map before it hands the explorer out.
// Null means an unknown root or an explorer made without recycling.
std::shared_ptr<RecycleUtil> DeviceExplorer::recycle(std::string_view root_name) const {
  auto it = recycles_.find(root_name);
  return it == recycles_.end() ? nullptr : it->second;
}

// Points into rootPaths_, so the result must not be used after the explorer is gone. Null for an
// unknown root.
const sdkbase::message::DeviceRoot* DeviceExplorer::root(std::string_view name) const {
  auto it = rootPaths_.find(std::string(name));
  return it == rootPaths_.end() ? nullptr : &it->second;
}

std::shared_ptr<const fs::RootDir> DeviceExplorer::rootDir(std::string_view name) const {
  auto it = rootDirs_.find(name);
  return it == rootDirs_.end() ? nullptr : it->second;
}

bool DeviceExplorer::isClientRole() const { return app_.DeviceType() == api::DeviceType::DeviceTypeUser; }

bool DeviceExplorer::isAccessFromLocal(const base::ContextPtr& ctx) const { return app_.IsAccessFromLocal(ctx); }

// On a device of the user type, remote callers reach only "dl". A remote request for "private" is
// answered as if it did not exist, which does not reveal the root; the same request from the local
// side passes. Other device types pass here for every root.
base::Status DeviceExplorer::checkRootAccess(const base::ContextPtr& ctx, std::string_view root) const {
  if (root == "dl" || !isClientRole()) return base::Ok();
  if (isAccessFromLocal(ctx)) return base::Ok();
  return NotFound();
}

// A path without a root passes with only its device id checked, and a root is not looked up in the
// map, so callers must still handle both an empty and an unknown root.
base::Result<api::DeviceRootPath> DeviceExplorer::splitClean(const base::ContextPtr& ctx,
                                                             std::string_view path) const {
  auto s = SplitCleanPath(path);
  if (!s) return s;
  if (s->device_id != deviceId_) return base::Fail(api::ErrDeviceNotMatched());
  if (!s->root.empty() && s->root != "/") {
    if (auto ok = checkRootAccess(ctx, s->root); !ok) return base::Fail(ok.error());
  }
  return s;
}

base::Result<std::string> DeviceExplorer::toAbsPath(const base::ContextPtr& ctx, std::string_view path) const {
  auto s = SplitCleanPath(path);
  if (!s) return base::Fail(s.error());
  if (s->device_id != deviceId_) return base::Fail(api::ErrDeviceNotMatched());
  // The virtual root has no folder on disk, so there is nothing to translate it to.
  if (s->root.empty() || s->root == "/") return NotSupported();
  const auto* r = root(s->root);
  if (r == nullptr) return NotFound();
  if (auto ok = checkRootAccess(ctx, s->root); !ok) return base::Fail(ok.error());
  return utils::RealPathNormalize(r->AbsPath, s->rest);
}

base::Result<std::vector<std::string>> DeviceExplorer::toAbsPaths(const base::ContextPtr& ctx,
                                                                  const std::vector<std::string>& paths) const {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto s = SplitCleanPath(p);
    if (!s) return base::Fail(s.error());
    if (s->device_id != deviceId_) return base::Fail(api::ErrDeviceNotMatched());
    // An empty rest means a bare root, refused here although toAbsPath accepts it. The first bad
    // path fails the whole batch and no partial list is returned.
    if (s->rest.empty()) return NotSupported();
    const auto* r = root(s->root);
    if (r == nullptr) return NotFound();
    if (auto ok = checkRootAccess(ctx, s->root); !ok) return base::Fail(ok.error());
    out.push_back(utils::RealPathNormalize(r->AbsPath, s->rest));
  }
  return out;
}

// Fills a record from a status already taken, without touching the disk. What is not a folder
// becomes "file", including a link whose status was read without following it. rest is the folder
// that holds the entry, not the entry's own path, since name is appended to it.
FileBasicEntry DeviceExplorer::entryFromStat(std::string_view root_name, std::string_view rest,
                                             std::string_view name, const struct stat& st) const {
  FileBasicEntry e;
  const fs::FileMode mode = fs::FileModeFromStat(st.st_mode);
  e.FileType = mode.IsDir() ? "dir" : "file";
  e.Name = name;
  e.Size = std::to_string(st.st_size);
  e.Mode = mode.Bits();
  e.Rights = mode.String();
  const base::TimePoint t = ModTimeOf(st);
  e.ModifiedTime = utils::TimeToLocalString(t, utils::DisplayZone());
  e.ModifiedTick = utils::TimeToString(t);
  e.IconType = utils::GetFileIcon(name, mode.IsDir());
  e.RootPath = EntryRootPath(root_name, rest, name);
  return e;
}

base::Result<api::ListPage> DeviceExplorer::ListDir(const base::ContextPtr& ctx,
                                                    const sdkbase::models::FileBasicListRequest& req) {
  auto s = SplitCleanPath(req.Path);
  if (!s) return base::Fail(s.error());
  if (s->device_id.empty() && s->root == "/") return NotSupported();
  if (s->device_id != deviceId_) return base::Fail(api::ErrDeviceNotMatched());
  const std::string& abs_link = app_.GetStaticInfo().AbsLinkTo;
  if ((s->root.empty() || s->root == "/") && s->rest.empty()) {
    // The request's order, page size, search and filter do not apply to the list of roots; total
    // is simply its length.
    api::ListPage page;
    page.entries = fileEntriesFromRoots(s->device_id, abs_link, rootPaths_);
    page.total = static_cast<int64_t>(page.entries.size());
    return page;
  }
  const auto* r = root(s->root);
  if (r == nullptr) return NotFound();
  if (auto ok = checkRootAccess(ctx, s->root); !ok) return base::Fail(ok.error());
  // The failure carries the path to go to instead: for device "D" and link "vol1" its text is
  // "/D/abs/vol1/", and kAbsLinkCode sets it apart from other errors. Only the bare root is
  // answered this way; deeper paths are listed.
  if (s->root == "abs" && s->rest.empty() && !abs_link.empty()) {
    return base::Fail(
        sdkbase::errscope::NewScopeErr(base::Error(AbsLinkPath(s->device_id, abs_link)), kAbsLinkCode, "filebasic"));
  }
  // Opened from the root it lands in: a link on the way that leads out of
  // the caller's roots is refused.
  auto opened = OpenLanded(*this, ctx, s->root, s->rest, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    // Passed on as it is. Other failures gain the "readdir failed" prefix, with the original error
    // kept as the cause.
    if (opened.error().Is(api::ErrForbidden())) return base::Fail(opened.error());
    return base::Fail(base::Error("readdir failed: " + opened.error().Text(), opened.error()));
  }
  // The label only names the folder in messages; reading goes through the descriptor.
  const std::string& dir = opened->label;
  auto list = ReadDir(opened->fd.Get(), dir);
  if (!list) return base::Fail(base::Error("readdir failed: " + list.error().Text(), list.error()));
  // Filters before sorting and paging, so that the pages and the total are made from matching
  // entries.
  SearchFilter(*list, s->root, s->rest, req.Search, req.Filter, req.ShowHidden);

  api::FileEntries records;
  records.reserve(list->size());
  for (const DirEntry& d : *list) {
    FileBasicEntry e = entryFromStat(s->root, s->rest, d.name, d.st);
    if (S_ISLNK(d.st.st_mode)) {
      // readlinkat does not terminate the text, so the string is cut to the length it returns. If
      // the link can no longer be read, the entry stays in the list without a target.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(opened->fd.Get(), d.name.c_str(), target.data(), target.size());
      if (n > 0) {
        target.resize(static_cast<size_t>(n));
        e.Link = std::move(target);
      }
    }
    records.push_back(std::move(e));
  }
  // Has to come before paging, or a page could end up one entry short and the total one too high.
  if (s->rest.empty() && s->root == "private" && app_.GetAdminUserToken() == userUUID_) {
    removeShareFolderInRoot(records, rootPaths_);
  }

  const bool ascending = filesort::AscendingFromOrderBy(req.OrderBy, req.Order);
  // Sorting works on pointers into records, so records must not be resized from here on. Only the
  // entries of the requested page are moved out of it.
  std::vector<FileBasicEntry*> ptrs;
  ptrs.reserve(records.size());
  for (auto& e : records) ptrs.push_back(&e);
  auto sorted = filesort::SortAndPage(ptrs, req.Order, req.Position, req.PageSize, ascending);
  api::ListPage page;
  page.entries.reserve(sorted.entries.size());
  for (FileBasicEntry* e : sorted.entries) page.entries.push_back(std::move(*e));
  page.next = std::move(sorted.next);
  page.total = sorted.total;
  return page;
}

base::Result<api::FileEntries> DeviceExplorer::Stat(const base::ContextPtr& ctx,
                                                    const std::vector<std::string>& paths) {
  api::FileEntries out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto s = SplitCleanPath(p);
    if (!s) return base::Fail(s.error());
    if (s->device_id.empty() && s->root == "/") return NotSupported();
    if (s->device_id != deviceId_) return base::Fail(api::ErrDeviceNotMatched());
    if ((s->root.empty() || s->root == "/") && s->rest.empty()) {
      FileBasicEntry e;
      e.FileType = "dir";
      e.Mode = 0777;
      e.Name = "/";
      e.Size = "0";
      out.push_back(std::move(e));
      continue;
    }
    const auto* r = root(s->root);
    if (r == nullptr) return NotFound();
    if (auto ok = checkRootAccess(ctx, s->root); !ok) return base::Fail(ok.error());
    // The status of what the path leads to, reached from the root it
    // lands in.
    auto opened = OpenLanded(*this, ctx, s->root, s->rest, O_PATH, "stat");
    if (!opened) return base::Fail(opened.error());
    const std::string& abs = opened->label;
    struct stat st {};
    // The descriptor was opened with O_PATH, which is enough for fstat, needs no read permission
    // on the file and does not block on a named pipe.
    if (::fstat(opened->fd.Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + abs, errno));
    if (IsSpecial(st)) return base::Fail("stat not support");
    // "/data/share/a.txt" gives "a.txt". Without a slash rfind returns npos, npos + 1 wraps to 0
    // and the whole label is kept.
    const std::string name = abs.substr(abs.rfind('/') + 1);
    if (s->root == "cache" && s->rest.empty() && name == "tmp") return base::Fail("stat cache not support");
    // The record names the path itself, not an entry below it.
    FileBasicEntry e = entryFromStat(s->root, "", name, st);
    // With its empty rest, entryFromStat made "/share/a.txt" for root "share" and rest
    // "/docs/a.txt"; this puts back the full "/share/docs/a.txt".
    e.RootPath = base::CleanPath("/" + s->root + s->rest);
    out.push_back(std::move(e));
  }
  return out;
}

// Joins the elements with slashes, "share" and "docs" becoming "share/docs", and lets the merged
// file system resolve the result. The empty string stands for each failure, a missing file system
// included, so callers must check for it.
std::string DeviceExplorer::ToAbs(const std::vector<std::string>& elems) {
  if (!localNetfs_) return "";
  std::string joined;
  for (const auto& e : elems) joined = joined.empty() ? e : joined + "/" + e;
  auto a = localNetfs_->ToAbs({joined});
  return a ? *a : std::string();
}

sdkbase::message::UserDevice DeviceExplorer::UserDevice() {
  sdkbase::message::UserDevice d;
  d.DeviceId = deviceId_;
  d.DeviceName = deviceId_;
  d.DeviceType = static_cast<int64_t>(app_.DeviceType());
  d.SdkVersion = std::string(api::kVersion);
  d.RootPaths = rootPaths_;
  return d;
}

std::shared_ptr<DeviceExplorer> newDeviceExplorer(std::string_view user_token, const api::RootMap& roots,
                                                  bool recycle, api::App& app) {
  std::map<std::string, netfs::NetFileSystemPtr> members;
  for (const auto& [name, root] : roots) {
    // The cache root stays out of the merged file system, and so out of ToAbs and the WebDAV view,
    // while ListDir and Stat still reach it through rootPaths_.
    if (name == "cache") continue;
    members[name] = easyrsync::NewLocalNetFileSystem(root.AbsPath, name);
  }
  auto merged = easyrsync::NewMergeNetFileSystem("", std::move(members));
  // A failed merge is reported as a null explorer without the reason, so callers must test the
  // result.
  if (!merged) return nullptr;
  // The router takes a weak_ptr to the explorer, which requires a shared_ptr that already owns it.
  // This is why the remaining members are set here and not in the constructor.
  auto ex = std::make_shared<DeviceExplorer>(std::string(user_token), roots, app);
  ex->localNetfs_ = std::move(*merged);
  if (recycle) ex->recycles_ = NewRecycleUtils(roots);
  // The router holds the explorer weakly: the explorer owns it.
  ex->router_ = fileserve::NewFileRouter(true, std::weak_ptr<api::FileExplorer>(ex));
  // The WebDAV view of the merged roots, its locks kept in memory.
  auto dav = std::make_shared<webdav::Handler>("/webdav/" + ex->deviceId_,
                                               std::make_shared<WebDavFs>(ex->localNetfs_), webdav::NewMemLS(),
                                               webdav::DebugLogger(Log()));
  // The handler was given localNetfs_ and not the explorer, so storing it here creates no
  // ownership cycle.
  ex->webdavRouter_ = webdav::AsHandlerFunc(std::move(dav));
  return ex;
}

}  // namespace quillora::device
