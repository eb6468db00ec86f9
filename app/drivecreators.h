// The SMB and SFTP drive kinds of the virtual device map: their creators,
// the checks an add runs before a drive is stored, and the share list of
// an SMB server. Every connection made here goes through a
// virtualProxyTransport, so the server may sit in another device's LAN.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "app/virtualdevice.h"
#include "lib/base/clock.h"

namespace quillora::app {

// How long making a connection (stream, handshake, login, mount or SFTP
// start) may take, for drives, verifications, share lists and CheckMount;
// past it everything opened is closed and "timeout" returned.
base::Duration DriveConnectBound();
void SetDriveConnectBound(base::Duration d);

base::Result<api::UserVirtualDevicePtr> createSFTPDevice(const base::ContextPtr& ctx, api::App& app,
                                                         std::string_view session, std::string_view user,
                                                         std::string_view vid,
                                                         const sdkbase::message::UserDevice& device);

// Logs in over a stream from relativeDeviceId and asks for the real path of
// "."; without a host key the key met is pinned into record.HostKey (its
// SHA-256 fingerprint), with one only that key is accepted.
base::Status VerifySftp(api::App& app, std::string_view userUUID, std::string_view relativeDeviceId,
                        url_virtual::DeviceVirtualAddSftp& record);

base::Result<api::UserVirtualDevicePtr> createSMBDevice(const base::ContextPtr& ctx, api::App& app,
                                                        std::string_view session, std::string_view user,
                                                        std::string_view vid,
                                                        const sdkbase::message::UserDevice& device);

// Logs in over a stream from relativeDeviceId and mounts the share.
base::Status VerifySamba(api::App& app, std::string_view userUUID, std::string_view relativeDeviceId,
                         const url_virtual::DeviceVirtualAddSamba& record);

// The share names of the record's server, without hidden and
// administrative ones (ending in "$").
base::Result<std::vector<std::string>> SambaShareList(std::string_view userUUID,
                                                      const url_virtual::DeviceVirtualAddSamba& record,
                                                      api::App& app);

// Registers "SFTP" and "SMB" in the creator table.
void RegisterDriveCreators();

}  // namespace quillora::app
