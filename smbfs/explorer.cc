/*
 * Presents the SMB drive as a browsable device by handing the face it shares with SFTP three
 * callbacks, for listing, stat and setting times.
 */
#include "smbfs/explorer.h"

#include "sftp/explorer.h"

namespace quillora::smbfs {

api::UserVirtualDevicePtr NewDevice(std::shared_ptr<SmbNetFileSystem> fs, sdkbase::message::UserDevice userDev,
                                    std::string relativeDeviceId, std::shared_ptr<api::VirtualTransport> transport) {
  // The callbacks hold the drive weakly, so they do not keep it alive; once it is gone they answer
  // ErrClosed. The device itself gets the strong pointer.
  std::weak_ptr<SmbNetFileSystem> w = fs;
  auto gone = [] { return base::Fail(base::ErrClosed()); };
  sftp::FaceOps o;
  o.name = "SMB";
  o.list = [w, gone](const base::ContextPtr& ctx, const std::string& p) -> base::Result<netfs::NetFileInfos> {
    // The locked pointer keeps the drive in place until this call returns.
    auto d = w.lock();
    if (!d) return gone();
    return d->ListNetFile(ctx, p);
  };
  o.stat = [w, gone](const base::ContextPtr& ctx, const std::string& p) -> base::Result<netfs::NetFileInfoPtr> {
    auto d = w.lock();
    if (!d) return gone();
    return d->StatNetFile(ctx, p);
  };
  o.set_times = [w, gone](const base::ContextPtr& ctx, const std::string& p, base::TimePoint t) -> base::Status {
    auto d = w.lock();
    if (!d) return gone();
    return d->SetTimes(ctx, p, t);
  };
  return sftp::NewFaceDevice(std::move(fs), std::move(o), std::move(userDev), std::move(relativeDeviceId),
                             std::move(transport));
}

}  // namespace quillora::smbfs
