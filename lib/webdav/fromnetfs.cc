/*
 * Carries the WebDAV operations over to a NetFileSystem. The basic ones pass straight through,
 * Mkdir adding the clock's current time. Install, MoveReplacing and CopyReplacing first ask
 * durableOf whether the file system offers durable forms. If it does not, they fall to the base
 * class, whose ErrNoOneStep tells the handler to build the operation from basic steps instead.
 */
#include "lib/webdav/fromnetfs.h"

#include "lib/netfs/durable.h"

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

namespace {

// The result is borrowed from fs and null when its object has no durable forms, so callers test it
// before use.
netfs::DurableNetFileSystem* durableOf(const netfs::NetFileSystemPtr& fs) {
  return dynamic_cast<netfs::DurableNetFileSystem*>(fs.get());
}

}  // namespace

base::Status NetFsAdapter::Install(const base::ContextPtr& ctx, const std::string& tmp, const std::string& name) {
  auto* d = durableOf(localNetfs);
  if (d == nullptr) return FileSystem::Install(ctx, tmp, name);
  // An upload replaces whatever stands at name, so there is no flag to pass on here.
  return d->InstallNetFile(ctx, tmp, name, fs::Replace::kYes);
}

base::Status NetFsAdapter::MoveReplacing(const base::ContextPtr& ctx, const std::string& from,
                                         const std::string& name, bool replace) {
  auto* d = durableOf(localNetfs);
  if (d == nullptr) return FileSystem::MoveReplacing(ctx, from, name, replace);
  // With replace false the request is kNo; true asks for kSwap, not the kYes that Install uses.
  return d->MoveNetFile(ctx, from, name, replace ? fs::Replace::kSwap : fs::Replace::kNo);
}

base::Status NetFsAdapter::CopyReplacing(const base::ContextPtr& ctx, const std::string& from,
                                         const std::string& name, bool replace) {
  auto* d = durableOf(localNetfs);
  if (d == nullptr) return FileSystem::CopyReplacing(ctx, from, name, replace);
  return d->CopyNetFile(ctx, from, name, replace ? fs::Replace::kSwap : fs::Replace::kNo);
}

FileSystemPtr FromNetFs(netfs::NetFileSystemPtr fs, base::Clock& clock) {
  return std::make_shared<NetFsAdapter>(std::move(fs), clock);
}

}  // namespace quillora::webdav
