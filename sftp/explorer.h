// The SFTP drive as a browsable virtual device: explorer paths
// ('/<device>/<root>/<rest>') in, drive paths to the file system; listing
// entries; copies and moves to other devices handed to the application's
// transfer jobs.
#pragma once

#include <memory>

#include "app/api/explorer.h"
#include "sdkbase/message/records.h"
#include "sftp/sftpfs.h"

namespace quillora::sftp {

std::shared_ptr<api::FileExplorer> NewExplorer(std::shared_ptr<SftpNetFileSystem> fs,
                                               sdkbase::message::UserDevice userDev,
                                               std::shared_ptr<api::VirtualTransport> transport);

// The virtual device "SFTP" of a drive.
api::UserVirtualDevicePtr NewDevice(std::shared_ptr<SftpNetFileSystem> fs, sdkbase::message::UserDevice userDev,
                                    std::string relativeDeviceId, std::shared_ptr<api::VirtualTransport> transport);

}  // namespace quillora::sftp
