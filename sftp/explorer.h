// The SMB and SFTP drives as browsable virtual devices, through one face:
// explorer paths ('/<device>/<root>/<rest>') in, drive paths to the file
// system; listing entries; copies and moves to other devices handed to the
// application's transfer jobs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/api/explorer.h"
#include "sdkbase/message/records.h"
#include "sftp/sftpfs.h"

namespace quillora::sftp {

// What the face asks of a drive beyond its NetFileSystem.
struct FaceOps {
  std::string name;  // the device's kind: "SMB" or "SFTP"
  // A folder's entries, and an entry's stat (links followed).
  std::function<base::Result<netfs::NetFileInfos>(const base::ContextPtr&, const std::string&)> list;
  std::function<base::Result<netfs::NetFileInfoPtr>(const base::ContextPtr&, const std::string&)> stat;
  std::function<base::Status(const base::ContextPtr&, const std::string&, base::TimePoint)> set_times;
  // None: Chmod is not supported.
  std::function<base::Status(const base::ContextPtr&, const std::string&, uint32_t, bool)> chmod;
};

std::shared_ptr<api::FileExplorer> NewFaceExplorer(std::shared_ptr<netfs::NetFileSystem> fs, FaceOps ops,
                                                   sdkbase::message::UserDevice userDev,
                                                   std::shared_ptr<api::VirtualTransport> transport);
api::UserVirtualDevicePtr NewFaceDevice(std::shared_ptr<netfs::NetFileSystem> fs, FaceOps ops,
                                        sdkbase::message::UserDevice userDev, std::string relativeDeviceId,
                                        std::shared_ptr<api::VirtualTransport> transport);

std::shared_ptr<api::FileExplorer> NewExplorer(std::shared_ptr<SftpNetFileSystem> fs,
                                               sdkbase::message::UserDevice userDev,
                                               std::shared_ptr<api::VirtualTransport> transport);

// The virtual device "SFTP" of a drive.
api::UserVirtualDevicePtr NewDevice(std::shared_ptr<SftpNetFileSystem> fs, sdkbase::message::UserDevice userDev,
                                    std::string relativeDeviceId, std::shared_ptr<api::VirtualTransport> transport);

}  // namespace quillora::sftp
