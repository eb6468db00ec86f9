// The drive's explorer face (explorer paths in, drive paths to the file
// system) and the virtual device that holds drive, explorer and router.
#include <algorithm>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "clouddrive/clouddrive.h"
#include "device/explorer.h"
#include "device/netface.h"
#include "device/explorerpath.h"
#include "device/searchfilter.h"
#include "fileserve/router.h"
#include "filesort/filesort.h"
#include "utils/timetext.h"

namespace quillora::clouddrive {

namespace {

using sdkbase::models::FileBasicEntry;

// Puts the explorer and device interfaces on top of one CloudNetFileSystem. An explorer path names
// a device, a root and the rest; the methods check it or cut it down to a drive path, call the
// drive, and turn its answers into explorer entries or readers. Copy and Move do not touch the
// drive themselves but hand the job to the app's Rsync. Operations the explorer does not offer
// answer with the error made here. cloudDevice ties the drive to an explorer and a file router,
// which share it through shared_ptr.
std::unexpected<base::Error> unsupported() { return base::Fail(api::ErrNotSupported()); }

// Paths become drive paths in two ways: through the drive's own toAbsPath, or through checked,
// which also turns down paths that name no root.
class cloudExplorer final : public api::FileExplorer {
 public:
  explicit cloudExplorer(std::shared_ptr<CloudNetFileSystem> fs) : fs_(std::move(fs)) {}

  // The return type carries no error, so a null pointer is how callers learn that there is no
  // action database.
  std::shared_ptr<actionlvdb::UserActionDB> ActionDB() override { return nullptr; }
  base::Status AddRecent(const base::ContextPtr&, std::string_view, std::string_view) override { return unsupported(); }
  base::Status AddStar(const base::ContextPtr&, std::string_view) override { return unsupported(); }

  base::Status ChangeModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t) override {
    auto p = fs_->toAbsPath(path);
    if (!p) return base::Fail(p.error());
    // The layer sets the time on an object, not on a path, so the path is looked up first; a
    // failed lookup returns before anything is changed.
    auto obj = fs_->lookup(ctx, *p);
    if (!obj) return base::Fail(obj.error());
    return fs_->layer().SetModTime(ctx, *obj, t);
  }
  base::Result<bool> CheckModTime(const base::ContextPtr& ctx, std::string_view path, base::TimePoint t,
                                  int64_t) override {
    auto p = fs_->toAbsPath(path);
    if (!p) return base::Fail(p.error());
    auto obj = fs_->lookup(ctx, *p);
    if (!obj) return base::Fail(obj.error());
    // True just when t is strictly earlier than the stored time after normalizing; equal times
    // give false. With t at 10:00:00 and an object from 10:00:05 the answer is true.
    return t < utils::NormalizeTime(obj->modTime);
  }
  base::Status Chmod(const base::ContextPtr&, const std::vector<std::string>&, uint32_t, bool) override {
    return unsupported();
  }
  base::Status Compress(const base::ContextPtr&, const std::vector<std::string>&, std::string_view,
                        std::string_view) override {
    return unsupported();
  }
  base::Result<api::FileJobKeys> Copy(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view dest, std::string_view newName, bool direct) override {
    return rsync(ctx, paths, dest, newName, "copy", direct);
  }
  base::Status CreateSymlink(const base::ContextPtr&, std::string_view, std::string_view) override {
    return unsupported();
  }
  base::Status Decompress(const base::ContextPtr&, std::string_view, std::string_view, std::string_view) override {
    return unsupported();
  }
  base::Status Delete(const base::ContextPtr& ctx, const std::vector<std::string>& paths, bool) override {
    // A failed removal does not stop the loop: if the second of three fails, the third is still
    // tried and the second's error is returned. A path that checked refuses does end the call at
    // once, with the paths before it already processed.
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
    auto p = fs_->toAbsPath(path);
    if (!p) return base::Fail(p.error());
    return fs_->HashNetFile(ctx, *p, netfs::HashType(std::string(type)));
  }

  base::Result<api::ListPage> ListDir(const base::ContextPtr& ctx,
                                      const sdkbase::models::FileBasicListRequest& req) override {
    auto s = api::SplitDeviceRoot(device::CleanVirtualPath(req.Path));
    if (!s) return base::Fail(s.error());
    // Without a device there is nothing to list. A device without a root is answered below from
    // the configured roots, and deeper paths go to the drive.
    if (s->device_id.empty() && s->root == "/") return unsupported();
    api::ListPage page;
    if ((s->root.empty() || s->root == "/") && s->rest.empty()) {
      // The top is built from the settings without asking the drive; search, filter, order and
      // paging of the request do not apply, and total is simply the number of roots.
      for (auto& [name, root] : fs_->options().userDev.RootPaths) {
        FileBasicEntry e;
        e.FileType = "dir";
        e.Mode = 0777;
        e.Name = name;
        e.Size = "0";
        e.Readonly = true;
        page.entries.push_back(std::move(e));
      }
      page.total = static_cast<int64_t>(page.entries.size());
      return page;
    }
    auto list = fs_->ListNetFile(ctx, s->root + s->rest);
    if (!list) return base::Fail(list.error());
    // Filtering comes before sorting and paging, so that pages are cut from the entries that are
    // kept.
    auto kept = device::SearchFilterNetfs(*list, s->root, s->rest, req.Search, req.Filter, req.ShowHidden);
    std::vector<FileBasicEntry> records;
    records.reserve(kept.size());
    for (auto& fi : kept) records.push_back(device::NetEntry(*fi, s->root, s->rest));
    std::vector<FileBasicEntry*> ptrs;
    // The pointers are taken once records is complete; growing it afterwards could move the
    // entries and leave them dangling.
    for (auto& e : records) ptrs.push_back(&e);
    auto sorted = filesort::SortAndPage(ptrs, req.Order, req.Position, req.PageSize,
                                        filesort::AscendingFromOrderBy(req.OrderBy, req.Order));
    // The sorted pointers still refer to records, which ends with this call, so the entries are
    // moved out into the page.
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
  base::Result<api::FileJobKeys> Move(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view dest, std::string_view newName, bool direct) override {
    return rsync(ctx, paths, dest, newName, "move", direct);
  }
  base::Result<api::HttpFilePtr> Open(std::string_view path) override {
    // The drive's Open takes the explorer path with the device in it, such as
    // "/VIRTUAL_S3_X/abs/bk/a.txt", unlike its NetFile methods, which take "abs/bk/a.txt".
    auto f = fs_->Open(std::string(path));
    if (!f) return base::Fail(f.error());
    return device::NetHttpFile(std::move(*f));
  }
  base::Result<std::unique_ptr<api::ReadCloser>> OpenFile(const base::ContextPtr&, std::string_view path,
                                                          int64_t offset, int64_t length) override {
    // Serves as a check alone: the drive path is dropped, because Open below wants the cleaned
    // explorer path.
    if (auto drive = checked(path); !drive) return base::Fail(drive.error());
    auto f = fs_->Open(device::CleanVirtualPath(path));
    if (!f) return base::Fail(f.error());
    if (offset != 0) {
      // The file still belongs to this method here, so a failed seek has to close it; after a good
      // one the limited reader takes it over. Offset 0 needs no seek.
      if (auto s = (*f)->Seek(offset, base::Whence::kStart); !s) {
        (void)(*f)->Close();
        return base::Fail(s.error());
      }
    }
    return device::NetLimitedReader(std::move(*f), length);
  }
  // Returns nothing, so unlike AddRecent it cannot report that it is unsupported and does nothing
  // instead.
  void RecentClick(const base::ContextPtr&, std::string_view, std::string_view) override {}
  base::Status RemoveStar(const base::ContextPtr&, std::string_view) override { return unsupported(); }
  api::RootMap RootPaths() override { return fs_->options().userDev.RootPaths; }

  base::Result<api::FileEntries> Stat(const base::ContextPtr& ctx, const std::vector<std::string>& paths) override {
    api::FileEntries out;
    // Answers come in the order of the paths, one entry for each; the first failing path ends the
    // call and the entries gathered so far are dropped.
    for (auto& p : paths) {
      auto s = api::SplitDeviceRoot(p);
      if (!s) return base::Fail(s.error());
      // The path must name this very drive, a comparison that checked does not make.
      if (s->device_id != fs_->options().userDev.DeviceId) return base::Fail(api::ErrDeviceNotMatched());
      // Anything below the device's top is asked of the drive; the top itself has no object there
      // and gets the made-up "/" folder further down.
      if (s->root != "/" || !s->rest.empty()) {
        if (s->root.empty()) return base::Fail("root not found");
        auto fi = fs_->StatNetFile(ctx, s->root + s->rest);
        if (!fi) return base::Fail(fi.error());
        // The rest already ends with the entry's name.
        FileBasicEntry e = device::NetEntry(**fi, s->root, s->rest);
        // Replaces whatever NetEntry set, so an entry from Stat is not marked read-only.
        e.Readonly = false;
        out.push_back(std::move(e));
        continue;
      }
      FileBasicEntry e;
      e.FileType = "dir";
      e.Mode = 0777;
      e.Name = "/";
      e.Size = "0";
      out.push_back(std::move(e));
    }
    return out;
  }

  base::Status UploadFile(const base::ContextPtr& ctx, std::string_view dir, std::string_view name, bool parents,
                          base::Reader& data) override {
    auto p = fs_->toAbsPath(dir);
    if (!p) return base::Fail(p.error());
    // The reader does not tell its length, so the drive gets the unknown file info and has to take
    // the data as a stream.
    return fs_->UploadNetFile(ctx, netfs::JoinPath(*p, name), parents, nullptr, netfs::UnknownFileInfo(), data);
  }

 private:
  // The shared checks of Delete, Mkdir and OpenFile: the drive path of a
  // cleaned explorer path.
  base::Result<std::string> checked(std::string_view path) {
    auto s = api::SplitDeviceRoot(device::CleanVirtualPath(path));
    if (!s) return base::Fail(s.error());
    if (s->device_id.empty() && (s->root == "/" || s->rest == "/")) return unsupported();
    // Refuses the device's top, which is a list of roots and not a folder of the drive. A bare
    // root passes: "abs" with an empty rest gives "abs".
    if (s->root.empty() || s->root == "/") return unsupported();
    // No separator is added, so rest brings its own leading slash: "abs" and "/bk/a.txt" give
    // "abs/bk/a.txt".
    return s->root + s->rest;
  }

  base::Result<api::FileJobKeys> rsync(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                       std::string_view dest, std::string_view newName, std::string_view action,
                                       bool direct) {
    // A drive may be made without an app, as with a null pointer in NewS3FileSystem; copying and
    // moving are then unsupported while the other operations still work.
    api::App* app = fs_->options().app;
    if (app == nullptr) return unsupported();
    return app->Rsync(ctx, paths, dest, newName, action, fs_->options().userToken, direct);
  }

  std::shared_ptr<CloudNetFileSystem> fs_;
};

class cloudDevice final : public api::UserVirtualDevice {
 public:
  // Members are set up in the order of their declaration, and each one here uses the one before:
  // explorer_ needs fs_ and router_ needs explorer_. Reordering the fields would read them before
  // they are set.
  explicit cloudDevice(std::shared_ptr<CloudNetFileSystem> fs)
      : fs_(std::move(fs)), explorer_(NewExplorer(fs_)), router_(fileserve::NewFileRouter(false, explorer_)) {}
  base::Status Close() override { return fs_->Close(); }
  std::string DeviceId() override { return fs_->options().userDev.DeviceId; }
  // The pointer is borrowed: the device keeps ownership, so it must not be used after the device
  // is gone.
  api::FileExplorer* FileExplorer() override { return explorer_.get(); }
  api::HttpHandler FileRouter() override { return router_; }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return fs_; }
  std::string RelativeDeviceId() override { return fs_->options().relativeDeviceId; }
  // The interface has no room for an error, so a path that cannot be built comes back as an empty
  // string, which callers have to check for.
  std::string ToAbs(const std::vector<std::string>& elems) override { return fs_->ToAbs(elems).value_or(""); }
  sdkbase::message::UserDevice UserDevice() override { return fs_->options().userDev; }
  std::string VirtualName() override { return fs_->VirtualName(); }

 private:
  std::shared_ptr<CloudNetFileSystem> fs_;
  std::shared_ptr<api::FileExplorer> explorer_;
  api::HttpHandler router_;
};

}  // namespace

// Each call makes a new explorer, but explorers made from the same pointer work on one drive, so
// closing that drive affects them all.
std::shared_ptr<api::FileExplorer> NewExplorer(std::shared_ptr<CloudNetFileSystem> fs) {
  return std::make_shared<cloudExplorer>(std::move(fs));
}

// The device builds its own explorer and router, so the caller passes in nothing but an opened
// drive.
api::UserVirtualDevicePtr NewDevice(std::shared_ptr<CloudNetFileSystem> fs) {
  return std::make_shared<cloudDevice>(std::move(fs));
}

}  // namespace quillora::clouddrive
