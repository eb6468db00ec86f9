#include "lib/webdav/fromnetfs.h"

namespace quillora::webdav {

namespace {

class NetFs final : public FileSystem {
 public:
  explicit NetFs(netfs::NetFileSystemPtr fs) : fs_(std::move(fs)) {}
  base::Status Mkdir(const base::ContextPtr& ctx, const std::string& name, netfs::FileMode perm) override {
    return fs_->MakeNetDir(ctx, name, perm, base::TimePoint{});
  }
  base::Result<FilePtr> OpenFile(const base::ContextPtr& ctx, const std::string& name, int flags,
                                 netfs::FileMode perm) override {
    return fs_->OpenWebDavFile(ctx, name, flags, perm);
  }
  base::Status RemoveAll(const base::ContextPtr& ctx, const std::string& name) override {
    return fs_->RemoveNetFile(ctx, name);
  }
  base::Status Rename(const base::ContextPtr& ctx, const std::string& oldName, const std::string& newName) override {
    return fs_->Rename(ctx, oldName, newName);
  }
  base::Result<FileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& name) override {
    return fs_->StatNetFile(ctx, name);
  }

 private:
  netfs::NetFileSystemPtr fs_;
};

}  // namespace

FileSystemPtr FromNetFs(netfs::NetFileSystemPtr fs) { return std::make_shared<NetFs>(std::move(fs)); }

}  // namespace quillora::webdav
