// The explorer face of the SMB and SFTP drives and their virtual devices.
#include <algorithm>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "sftp/explorer.h"
#include "sftp/facepath.h"
#include "device/explorer.h"
#include "device/netface.h"
#include "device/explorerpath.h"
#include "device/searchfilter.h"
#include "fileserve/router.h"
#include "filesort/filesort.h"
#include "utils/timetext.h"

namespace quillora::sftp {

namespace {

using sdkbase::models::FileBasicEntry;

// Returns the bare error wrapper rather than a Status, so one helper serves methods that return a
// Status and those that return a Result of some type.
std::unexpected<base::Error> unsupported() { return base::Fail(api::ErrNotSupported()); }

// Turns explorer paths into drive paths and runs each request on fs_, or on ops_ where the drive
// kinds differ. Work that involves another device goes through rsync to the application instead.
// Most methods resolve the path first and return its error before the drive is touched.
class faceExplorer final : public api::FileExplorer {
 public:
  faceExplorer(std::shared_ptr<netfs::NetFileSystem> fs, FaceOps ops, sdkbase::message::UserDevice dev,
               std::shared_ptr<api::VirtualTransport> transport)
      : fs_(std::move(fs)), ops_(std::move(ops)), dev_(std::move(dev)), transport_(std::move(transport)) {}
  std::shared_ptr<actionlvdb::UserActionDB> ActionDB() override { return nullptr; }
  base::Status AddRecent(const base::ContextPtr&, std::string_view, std::string_view) override { return unsupported(); }
  base::Status AddStar(const base::ContextPtr&, std::string_view) override { return unsupported(); }
  base::Status ChangeModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t) override {
    auto p = toAbsPath(path);
    if (!p) return base::Fail(p.error());
    // Called without a test for an empty function, as are list and stat: whoever fills FaceOps
    // must supply these three. Only chmod may be left out.
    return ops_.set_times(ctx, *p, t);
  }
  // True means the drive's file is newer than t or does not exist; equal times give false. Only
  // the drive's time is normalized here, so t is compared as the caller passed it. The size
  // argument is ignored.
  base::Result<bool> CheckModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t,
                                  int64_t) override {
    auto p = toAbsPath(path);
    if (!p) return base::Fail(p.error());
    auto fi = fs_->StatNetFile(ctx, *p);
    if (!fi) {
      // A missing file is an answer, not a failure; other stat errors are passed on.
      if (fi.error().Is(base::ErrNotExist())) return true;
      return base::Fail(fi.error());
    }
    if ((*fi)->IsDir()) return base::Fail("dir not supported");
    return t < utils::NormalizeTime((*fi)->ModTime());
  }
  // All paths are resolved before the first change, so one bad path leaves every mode as it was.
  // After that a failure does not stop the loop: the remaining paths are still tried and the first
  // error is reported at the end.
  base::Status Chmod(const base::ContextPtr& ctx, const std::vector<std::string>& paths, uint32_t mode,
                     bool recursive) override {
    if (!ops_.chmod) return unsupported();
    auto sources = toAbsPaths(paths);
    if (!sources) return base::Fail(sources.error());
    std::optional<base::Error> first;
    for (auto& s : *sources) {
      if (auto st = ops_.chmod(ctx, s, mode, recursive); !st && !first) first = st.error();
    }
    if (first) return base::Fail(*first);
    return base::Ok();
  }
  base::Status Compress(const base::ContextPtr&, const std::vector<std::string>&, std::string_view,
                        std::string_view) override {
    return unsupported();
  }
  // Copies nothing itself, even within the drive: the paths go to the application unconverted, and
  // the keys returned are those of its job.
  base::Result<api::FileJobKeys> Copy(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view dest, std::string_view newName, bool direct) override {
    return rsync(ctx, paths, dest, newName, "copy", direct);
  }
  base::Status CreateSymlink(const base::ContextPtr& ctx, std::string_view path, std::string_view target) override {
    auto drive = checked(path);
    if (!drive) return base::Fail(drive.error());
    // Only the link's own path is mapped to the drive; the target is handed over exactly as given.
    return fs_->CreateNetSymlink(ctx, *drive, std::string(target));
  }
  base::Status Decompress(const base::ContextPtr&, std::string_view, std::string_view, std::string_view) override {
    return unsupported();
  }
  // Unlike Chmod, paths are resolved one at a time inside the loop, so a malformed path ends the
  // call after the paths before it have been handled. A failed removal is only remembered, and
  // later paths are still removed.
  base::Status Delete(const base::ContextPtr& ctx, const std::vector<std::string>& paths, bool) override {
    std::optional<base::Error> first;
    for (auto& p : paths) {
      auto drive = checked(p);
      if (!drive) return base::Fail(drive.error());
      if (auto st = fs_->RemoveNetFile(ctx, *drive); !st && !first) first = st.error();
    }
    if (first) return base::Fail(*first);
    return base::Ok();
  }
  base::Result<api::CachedImage> GetCacheImage(std::string_view, int, int) override { return unsupported(); }
  base::Result<std::string> Hash(const base::ContextPtr& ctx, std::string_view path, std::string_view type) override {
    auto p = toAbsPath(path);
    if (!p) return base::Fail(p.error());
    // The path is resolved first, so a path that does not resolve reports its own error even when
    // the hash type is unsupported too. The type must be exactly "md5" in lower case.
    if (type != "md5") return unsupported();
    return fs_->HashNetFile(ctx, *p, netfs::kHashMD5);
  }

  // Serves two levels: the device itself lists its configured roots without asking the server, and
  // anything below a root is listed from the drive, filtered, sorted and cut to a page.
  base::Result<api::ListPage> ListDir(const base::ContextPtr& ctx,
                                      const sdkbase::models::FileBasicListRequest& req) override {
    auto s = api::SplitDeviceRoot(device::CleanVirtualPath(req.Path));
    if (!s) return base::Fail(s.error());
    // Must come before the root test below, which "/" would also satisfy: without this line a path
    // with no device would list this device's roots.
    if (s->device_id.empty() && s->root == "/") return unsupported();
    api::ListPage page;
    if ((s->root.empty() || s->root == "/") && s->rest.empty()) {
      // The roots are returned whole: search, filter, order and paging of the request are not
      // applied to them. Mode 511 is 0777 in octal.
      for (auto& [name, root] : dev_.RootPaths) {
        FileBasicEntry e;
        e.FileType = "dir";
        e.Mode = 511;
        e.Name = name;
        e.Size = "0";
        e.Readonly = true;
        page.entries.push_back(std::move(e));
      }
      page.total = static_cast<int64_t>(page.entries.size());
      return page;
    }
    // The two parts are joined without a separator, so the slash between them has to be in what
    // SplitDeviceRoot returned.
    auto list = ops_.list(ctx, s->root + s->rest);
    if (!list) return base::Fail(list.error());
    // Filtering comes before sorting and paging, so pages are cut from the kept entries and the
    // total does not count those the filter dropped.
    auto kept = device::SearchFilterNetfs(*list, s->root, s->rest, req.Search, req.Filter, req.ShowHidden);
    std::vector<FileBasicEntry> records;
    records.reserve(kept.size());
    for (auto& fi : kept) {
      records.push_back(device::NetEntry(*fi, s->root, s->rest));
      records.back().Link = fi->Link();
    }
    // Pointers are taken only once records is complete, because a growing vector could move its
    // entries. records must also stay alive until the page's entries have been moved out below.
    std::vector<FileBasicEntry*> ptrs;
    for (auto& e : records) ptrs.push_back(&e);
    auto sorted = filesort::SortAndPage(ptrs, req.Order, req.Position, req.PageSize,
                                        filesort::AscendingFromOrderBy(req.OrderBy, req.Order));
    for (auto* e : sorted.entries) page.entries.push_back(std::move(*e));
    page.next = std::move(sorted.next);
    page.total = sorted.total;
    return page;
  }

  base::Status Mkdir(const base::ContextPtr& ctx, std::string_view path, uint32_t mode) override {
    auto drive = checked(path);
    if (!drive) return base::Fail(drive.error());
    return fs_->MakeNetDir(ctx, *drive, mode, base::TimePoint{});
  }
  // Renames within the drive, or starts a transfer job when the destination is on another device.
  // The sources must resolve on this device in either case. Empty keys mean the move is already
  // done and there is no job to follow.
  base::Result<api::FileJobKeys> Move(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view dest, std::string_view newName, bool direct) override {
    auto sources = toAbsPaths(paths);
    if (!sources) return base::Fail(sources.error());
    auto target = toAbsPath(dest);
    if (!target) {
      // The job gets the original explorer paths, not the resolved sources, since drive paths no
      // longer carry the device.
      if (target.error().Is(api::ErrDeviceNotMatched())) return rsync(ctx, paths, dest, newName, "move", direct);
      return base::Fail(target.error());
    }
    // The last element of a path: "abs/dir/m.txt" gives "m.txt". Without a slash, rfind returns
    // npos, adding 1 wraps to 0 and the whole string is kept. The variable does not hide the
    // namespace, because lookup before "::" skips variables.
    auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
    // newName counts only for a single source; with several, each keeps its own name, as one name
    // could not serve them all.
    if (sources->size() == 1) {
      std::string name = newName.empty() ? base(sources->front()) : std::string(newName);
      if (auto st = fs_->Rename(ctx, sources->front(), netfs::JoinPath(*target, name)); !st) {
        return base::Fail(st.error());
      }
      return api::FileJobKeys{};
    }
    // Renames are independent: one that fails does not stop the later ones, and those that
    // succeeded are not undone. The caller sees only the first error.
    std::optional<base::Error> first;
    for (auto& s : *sources) {
      if (auto st = fs_->Rename(ctx, s, netfs::JoinPath(*target, base(s))); !st && !first) first = st.error();
    }
    if (first) return base::Fail(*first);
    return api::FileJobKeys{};
  }
  base::Result<api::HttpFilePtr> Open(std::string_view path) override {
    auto p = toAbsPath(path);
    if (!p) return base::Fail(p.error());
    // Open has no context to pass on, so the file is opened under the background one.
    auto f = fs_->OpenNetFile(base::Background(), *p);
    if (!f) return base::Fail(f.error());
    return device::NetHttpFile(std::move(*f));
  }
  base::Result<std::unique_ptr<api::ReadCloser>> OpenFile(const base::ContextPtr&, std::string_view path,
                                                          int64_t offset, int64_t length) override {
    // The check runs on the path as received, before CleanVirtualPath rewrites it, and only its
    // error is used. The path that is opened comes from the cleaned form.
    if (auto drive = checked(path); !drive) return base::Fail(drive.error());
    auto p = toAbsPath(device::CleanVirtualPath(path));
    if (!p) return base::Fail(p.error());
    auto f = fs_->OpenNetFile(base::Background(), *p);
    if (!f) return base::Fail(f.error());
    // A read from the start needs no Seek. If seeking fails, the file is closed here because no
    // reader owns it yet; should that fail too, the returned error combines the seek's text with
    // the close error.
    if (offset != 0) {
      if (auto s = (*f)->Seek(offset, base::Whence::kStart); !s) {
        auto c = (*f)->Close();
        if (!c) return base::Fail(base::Error(s.error().Text(), c.error()));
        return base::Fail(s.error());
      }
    }
    // The reader takes over the file. Offset 100 and length 10 deliver bytes 100 to 109.
    return device::NetLimitedReader(std::move(*f), length);
  }
  void RecentClick(const base::ContextPtr&, std::string_view, std::string_view) override {}
  base::Status RemoveStar(const base::ContextPtr&, std::string_view) override { return unsupported(); }
  api::RootMap RootPaths() override { return dev_.RootPaths; }

  // Entries come back in the order of the paths. The first failure ends the call and drops the
  // entries gathered so far, so callers get all of them or an error.
  base::Result<api::FileEntries> Stat(const base::ContextPtr& ctx, const std::vector<std::string>& paths) override {
    api::FileEntries out;
    for (auto& p : paths) {
      auto s = api::SplitDeviceRoot(p);
      if (!s) return base::Fail(s.error());
      if (s->device_id != dev_.DeviceId) return base::Fail(api::ErrDeviceNotMatched());
      // The device itself has no counterpart on the server, so its entry is made up here, named
      // "/".
      if ((s->root.empty() || s->root == "/") && s->rest.empty()) {
        FileBasicEntry e;
        e.FileType = "dir";
        e.Mode = 511;
        e.Name = "/";
        e.Size = "0";
        out.push_back(std::move(e));
        continue;
      }
      auto fi = ops_.stat(ctx, s->root + s->rest);
      if (!fi) return base::Fail(fi.error());
      // The mask is 0x07200000, bits 26, 25, 24 and 21; a mode with any one of them set is
      // refused. As stat follows links, the mode tested is that of the link's target.
      const uint32_t special = 0x04000000u | 0x02000000u | 0x01000000u | 0x00200000u;
      if (((*fi)->Mode() & special) != 0) return base::Fail("stat not support");
      // The rest already ends with the entry's name.
      FileBasicEntry e = device::NetEntry(**fi, s->root, s->rest);
      e.Readonly = false;
      out.push_back(std::move(e));
    }
    return out;
  }

  base::Status UploadFile(const base::ContextPtr& ctx, std::string_view dir, std::string_view name, bool parents,
                          base::Reader& data) override {
    auto p = toAbsPath(dir);
    if (!p) return base::Fail(p.error());
    return fs_->UploadNetFile(ctx, netfs::JoinPath(*p, name), parents, nullptr, netfs::UnknownFileInfo(), data);
  }

 private:
  base::Result<std::string> checked(std::string_view path) { return FaceCheckedPath(path); }
  // Passes this device's id along, so a path of another device can be told apart by
  // ErrDeviceNotMatched, which Move depends on. checked passes the path alone.
  base::Result<std::string> toAbsPath(std::string_view path) { return FaceDrivePath(dev_.DeviceId, path); }
  base::Result<std::vector<std::string>> toAbsPaths(const std::vector<std::string>& paths) {
    return FaceDrivePaths(dev_.DeviceId, paths);
  }
  // Both a missing transport and a transport without an application answer unsupported, so a drive
  // can be browsed without either. Copy and Move differ here only in the action string.
  base::Result<api::FileJobKeys> rsync(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                       std::string_view dest, std::string_view newName, std::string_view action,
                                       bool direct) {
    api::App* app = transport_ ? transport_->GetApp() : nullptr;
    if (app == nullptr) return unsupported();
    return app->Rsync(ctx, paths, dest, newName, action, transport_->UserUUID(), direct);
  }

  std::shared_ptr<netfs::NetFileSystem> fs_;
  FaceOps ops_;
  sdkbase::message::UserDevice dev_;
  std::shared_ptr<api::VirtualTransport> transport_;
};

// Ties one drive's file system, explorer and HTTP router together under a device record. The
// explorer and the device share the file system, so Close acts on both.
class faceDevice final : public api::UserVirtualDevice {
 public:
  // Members are initialized in the order they are declared, and this list relies on it: name_ is
  // copied before ops is moved away, explorer_ uses the member fs_ since the parameter is already
  // empty, and router_ needs a finished explorer_.
  faceDevice(std::shared_ptr<netfs::NetFileSystem> fs, FaceOps ops, sdkbase::message::UserDevice dev,
             std::string rel, std::shared_ptr<api::VirtualTransport> transport)
      : fs_(std::move(fs)), name_(ops.name), dev_(dev), rel_(std::move(rel)),
        explorer_(NewFaceExplorer(fs_, std::move(ops), dev, std::move(transport))),
        router_(fileserve::NewFileRouter(false, explorer_)) {}
  base::Status Close() override { return fs_->Close(); }
  std::string DeviceId() override { return dev_.DeviceId; }
  // A borrowed pointer: the caller must keep the device alive while using it.
  api::FileExplorer* FileExplorer() override { return explorer_.get(); }
  api::HttpHandler FileRouter() override { return router_; }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return fs_; }
  std::string RelativeDeviceId() override { return rel_; }
  // A path that cannot be mapped becomes an empty string; the error itself is lost.
  std::string ToAbs(const std::vector<std::string>& elems) override { return fs_->ToAbs(elems).value_or(""); }
  sdkbase::message::UserDevice UserDevice() override { return dev_; }
  std::string VirtualName() override { return name_; }

 private:
  std::shared_ptr<netfs::NetFileSystem> fs_;
  std::string name_;
  sdkbase::message::UserDevice dev_;
  std::string rel_;
  std::shared_ptr<api::FileExplorer> explorer_;
  api::HttpHandler router_;
};

// Binds the drive calls that NetFileSystem lacks. The functions hold the drive weakly, so a kept
// copy of them does not prolong its life; each locks it for the length of one call and answers
// ErrClosed once it is gone.
FaceOps SftpOps(const std::shared_ptr<SftpNetFileSystem>& fs) {
  std::weak_ptr<SftpNetFileSystem> w = fs;
  auto gone = [] { return base::Fail(base::ErrClosed()); };
  FaceOps o;
  o.name = "SFTP";
  o.list = [w, gone](const base::ContextPtr& ctx, const std::string& p) -> base::Result<netfs::NetFileInfos> {
    auto fs = w.lock();
    if (!fs) return gone();
    return fs->ReaddirCtx(ctx, p);
  };
  o.stat = [w, gone](const base::ContextPtr& ctx, const std::string& p) -> base::Result<netfs::NetFileInfoPtr> {
    auto fs = w.lock();
    if (!fs) return gone();
    return fs->StatFollow(ctx, p);
  };
  o.set_times = [w, gone](const base::ContextPtr& ctx, const std::string& p, base::TimePoint t) -> base::Status {
    auto fs = w.lock();
    if (!fs) return gone();
    return fs->SetTimes(ctx, p, t);
  };
  o.chmod = [w, gone](const base::ContextPtr& ctx, const std::string& p, uint32_t mode, bool rec) -> base::Status {
    auto fs = w.lock();
    if (!fs) return gone();
    return fs->Chmod(ctx, p, mode, rec);
  };
  return o;
}

}  // namespace

std::shared_ptr<api::FileExplorer> NewFaceExplorer(std::shared_ptr<netfs::NetFileSystem> fs, FaceOps ops,
                                                   sdkbase::message::UserDevice userDev,
                                                   std::shared_ptr<api::VirtualTransport> transport) {
  return std::make_shared<faceExplorer>(std::move(fs), std::move(ops), std::move(userDev), std::move(transport));
}

api::UserVirtualDevicePtr NewFaceDevice(std::shared_ptr<netfs::NetFileSystem> fs, FaceOps ops,
                                        sdkbase::message::UserDevice userDev, std::string relativeDeviceId,
                                        std::shared_ptr<api::VirtualTransport> transport) {
  return std::make_shared<faceDevice>(std::move(fs), std::move(ops), std::move(userDev),
                                      std::move(relativeDeviceId), std::move(transport));
}

std::shared_ptr<api::FileExplorer> NewExplorer(std::shared_ptr<SftpNetFileSystem> fs,
                                               sdkbase::message::UserDevice userDev,
                                               std::shared_ptr<api::VirtualTransport> transport) {
  // The operations are built first, in a statement of their own, because the next line moves fs
  // away. NewDevice does the same.
  auto ops = SftpOps(fs);
  return NewFaceExplorer(std::move(fs), std::move(ops), std::move(userDev), std::move(transport));
}

api::UserVirtualDevicePtr NewDevice(std::shared_ptr<SftpNetFileSystem> fs, sdkbase::message::UserDevice userDev,
                                    std::string relativeDeviceId, std::shared_ptr<api::VirtualTransport> transport) {
  auto ops = SftpOps(fs);
  return NewFaceDevice(std::move(fs), std::move(ops), std::move(userDev), std::move(relativeDeviceId),
                       std::move(transport));
}

}  // namespace quillora::sftp
