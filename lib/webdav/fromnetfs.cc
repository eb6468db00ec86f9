#include "lib/webdav/fromnetfs.h"

namespace quillora::webdav {

base::Status NetFsAdapter::Mkdir(const base::ContextPtr& ctx, const std::string& name, netfs::FileMode perm) {
  // The zero time would date every folder made through the view 1970.
  return localNetfs->MakeNetDir(ctx, name, perm, clock_.Now());
}

base::Result<FilePtr> NetFsAdapter::OpenFile(const base::ContextPtr& ctx, const std::string& name, int flags,
                                             netfs::FileMode perm) {
  return localNetfs->OpenWebDavFile(ctx, name, flags, perm);
}

base::Status NetFsAdapter::RemoveAll(const base::ContextPtr& ctx, const std::string& name) {
  return localNetfs->RemoveNetFile(ctx, name);
}

base::Status NetFsAdapter::Rename(const base::ContextPtr& ctx, const std::string& old_name,
                                  const std::string& new_name) {
  return localNetfs->Rename(ctx, old_name, new_name);
}

base::Result<FileInfoPtr> NetFsAdapter::Stat(const base::ContextPtr& ctx, const std::string& name) {
  return localNetfs->StatNetFile(ctx, name);
}

FileSystemPtr FromNetFs(netfs::NetFileSystemPtr fs, base::Clock& clock) {
  return std::make_shared<NetFsAdapter>(std::move(fs), clock);
}

}  // namespace quillora::webdav
