// The WebDAV file system over a browsable file system: each operation
// forwards to the matching one of the NetFileSystem, results unchanged; a
// new directory takes the time it is made at.
#pragma once

#include "lib/base/clock.h"
#include "lib/netfs/netfs.h"
#include "lib/webdav/webdav.h"

namespace quillora::webdav {

class NetFsAdapter : public FileSystem {
 public:
  // clock must outlive the adapter.
  explicit NetFsAdapter(netfs::NetFileSystemPtr fs, base::Clock& clock = base::RealClock())
      : localNetfs(std::move(fs)), clock_(clock) {}

  base::Status Mkdir(const base::ContextPtr& ctx, const std::string& name, netfs::FileMode perm) override;
  base::Result<FilePtr> OpenFile(const base::ContextPtr& ctx, const std::string& name, int flags,
                                 netfs::FileMode perm) override;
  base::Status RemoveAll(const base::ContextPtr& ctx, const std::string& name) override;
  base::Status Rename(const base::ContextPtr& ctx, const std::string& old_name, const std::string& new_name) override;
  base::Result<FileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& name) override;
  // Through the file system's durable forms where it has them.
  base::Status Install(const base::ContextPtr& ctx, const std::string& tmp, const std::string& name) override;
  base::Status MoveReplacing(const base::ContextPtr& ctx, const std::string& from, const std::string& name,
                             bool replace) override;
  base::Status CopyReplacing(const base::ContextPtr& ctx, const std::string& from, const std::string& name,
                             bool replace) override;

  const netfs::NetFileSystemPtr localNetfs;

 private:
  base::Clock& clock_;
};

FileSystemPtr FromNetFs(netfs::NetFileSystemPtr fs, base::Clock& clock = base::RealClock());

}  // namespace quillora::webdav
