// The SMB drive as a browsable virtual device ("SMB"), through the face it
// shares with the SFTP drive.
#pragma once

#include <memory>
#include <string>

#include "app/api/explorer.h"
#include "sdkbase/message/records.h"
#include "smbfs/smbfs.h"

namespace quillora::smbfs {

api::UserVirtualDevicePtr NewDevice(std::shared_ptr<SmbNetFileSystem> fs, sdkbase::message::UserDevice userDev,
                                    std::string relativeDeviceId, std::shared_ptr<api::VirtualTransport> transport);

}  // namespace quillora::smbfs
