/*
 * Builds a user explorer that can report roots but does no file work. NewRootsExplorer creates one
 * rootsFileExplorer and shares it between the explorer it returns and that explorer's device, so
 * the root map and the action database seen through either one are the same. The roots are fixed
 * at construction; the action database arrives later through SetActionDB and is the only state
 * that changes, under a mutex. File operations that can return an error answer through
 * NotSupported.
 */
#include "device/rootsexplorer.h"

#include <map>
#include <mutex>

#include "app/api/errors.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/models/listing.h"

namespace quillora::device {
namespace {

using Ctx = const base::ContextPtr&;
using Paths = const std::vector<std::string>&;
using SV = std::string_view;

// Returning std::unexpected rather than a finished result lets this one helper serve both the
// base::Status methods and the base::Result methods, whatever their value type.
std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }

class rootsFileExplorer final : public api::FileExplorer {
 public:
  explicit rootsFileExplorer(api::RootMap roots) : roots_(std::move(roots)) {}

  // May be called again: the new database replaces the old one, while callers that already took
  // the old one from ActionDB keep their own reference.
  void SetActionDB(std::shared_ptr<actionlvdb::UserActionDB> db) {
    std::lock_guard lk(mu_);
    action_db_ = std::move(db);
  }

  // Hands out a copy of the pointer made under the lock, so the database stays alive for the
  // caller even if it is replaced right after. Null until SetActionDB has stored one.
  std::shared_ptr<actionlvdb::UserActionDB> ActionDB() override {
    std::lock_guard lk(mu_);
    return action_db_;
  }
  base::Status AddRecent(Ctx, SV, SV) override { return NotSupported(); }
  base::Status AddStar(Ctx, SV) override { return NotSupported(); }
  base::Status ChangeModTime(Ctx, SV, base::TimePoint) override { return NotSupported(); }
  base::Result<bool> CheckModTime(Ctx, SV, base::TimePoint, int64_t) override { return NotSupported(); }
  base::Status Chmod(Ctx, Paths, uint32_t, bool) override { return NotSupported(); }
  base::Status Compress(Ctx, Paths, SV, SV) override { return NotSupported(); }
  base::Result<api::FileJobKeys> Copy(Ctx, Paths, SV, SV, bool) override { return NotSupported(); }
  base::Status CreateSymlink(Ctx, SV, SV) override { return NotSupported(); }
  base::Status Decompress(Ctx, SV, SV, SV) override { return NotSupported(); }
  base::Status Delete(Ctx, Paths, bool) override { return NotSupported(); }
  base::Result<api::CachedImage> GetCacheImage(SV, int, int) override { return NotSupported(); }
  base::Result<std::string> Hash(Ctx, SV, SV) override { return NotSupported(); }
  base::Result<api::ListPage> ListDir(Ctx, const sdkbase::models::FileBasicListRequest&) override {
    return NotSupported();
  }
  base::Status Mkdir(Ctx, SV, uint32_t) override { return NotSupported(); }
  base::Result<api::FileJobKeys> Move(Ctx, Paths, SV, SV, bool) override { return NotSupported(); }
  base::Result<api::HttpFilePtr> Open(SV) override { return NotSupported(); }
  base::Result<std::unique_ptr<api::ReadCloser>> OpenFile(Ctx, SV, int64_t, int64_t) override {
    return NotSupported();
  }
  // With no return value there is no way to answer "not supported", so the click is ignored.
  void RecentClick(Ctx, SV, SV) override {}
  base::Status RemoveStar(Ctx, SV) override { return NotSupported(); }
  // Returns a copy and needs no lock, because roots_ is const after construction.
  api::RootMap RootPaths() override { return roots_; }
  base::Result<api::FileEntries> Stat(Ctx, Paths) override { return NotSupported(); }
  base::Status UploadFile(Ctx, SV, SV, bool, base::Reader&) override { return NotSupported(); }

 private:
  const api::RootMap roots_;
  std::mutex mu_;
  std::shared_ptr<actionlvdb::UserActionDB> action_db_;  // guarded by mu_
};

class rootsDevice final : public api::UserVirtualDevice {
 public:
  rootsDevice(std::string device_id, std::shared_ptr<rootsFileExplorer> ex)
      : device_id_(std::move(device_id)), ex_(std::move(ex)) {}
  base::Status Close() override { return base::Ok(); }
  std::string DeviceId() override { return device_id_; }
  // The raw pointer is borrowed: it is only sure to stay valid while this device, or another
  // holder of the explorer, is alive.
  api::FileExplorer* FileExplorer() override { return ex_.get(); }
  api::HttpHandler FileRouter() override { return {}; }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return nullptr; }
  std::string RelativeDeviceId() override { return ""; }
  std::string ToAbs(const std::vector<std::string>&) override { return ""; }
  // Sets only the device id and the roots; the other fields keep their defaults. Roots named "a"
  // and "b" give two entries under those same names.
  sdkbase::message::UserDevice UserDevice() override {
    sdkbase::message::UserDevice d;
    d.DeviceId = device_id_;
    for (const auto& [name, root] : ex_->RootPaths()) d.RootPaths[name] = root;
    return d;
  }
  std::string VirtualName() override { return ""; }

 private:
  const std::string device_id_;
  const std::shared_ptr<rootsFileExplorer> ex_;
};

class rootsExplorer final : public UserExplorer {
 public:
  // Members are initialised in declaration order, so ex_ must stay declared above device_: the
  // device copies ex_, which would not be constructed yet if the two were swapped.
  rootsExplorer(std::string device_id, api::RootMap roots)
      : ex_(std::make_shared<rootsFileExplorer>(std::move(roots))),
        device_(std::make_shared<rootsDevice>(std::move(device_id), ex_)) {}

  api::FileExplorerPtr Explorer() override { return ex_; }
  api::UserVirtualDevicePtr LocalDevice() override { return device_; }
  api::HttpHandler FileRouter() override { return {}; }
  api::HttpHandler WebDavRouter() override { return {}; }
  std::shared_ptr<netfs::NetFileSystem> LocalNetfs() override { return nullptr; }
  api::RootMap RootPaths() override { return ex_->RootPaths(); }
  void SetSearcher(const std::string&, api::SearchRootPtr) override {}
  // Forwards to the shared file explorer, so Explorer() and the device's FileExplorer() both show
  // the new database.
  void SetActionDB(std::shared_ptr<actionlvdb::UserActionDB> db) override { ex_->SetActionDB(std::move(db)); }
  void SetImageCache(std::shared_ptr<api::ImageCache>) override {}

 private:
  const std::shared_ptr<rootsFileExplorer> ex_;
  const std::shared_ptr<rootsDevice> device_;
};

}  // namespace

UserExplorerPtr NewRootsExplorer(std::string device_id, api::RootMap roots) {
  return std::make_shared<rootsExplorer>(std::move(device_id), std::move(roots));
}

}  // namespace quillora::device
