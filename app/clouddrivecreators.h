// The S3 and WebDAV drive kinds of the virtual device map: their creators
// and checks, and the cloud-storage layer's set-up at program start.
#pragma once

#include <functional>

#include "app/api/app.h"
#include "app/virtualdevice.h"

namespace quillora::app {

// createS3Device and createWebdavDevice as the map's creators.
base::Result<api::UserVirtualDevicePtr> createS3Device(const base::ContextPtr& ctx, api::App& app,
                                                       std::string_view session, std::string_view user,
                                                       std::string_view vid, const sdkbase::message::UserDevice& device);
base::Result<api::UserVirtualDevicePtr> createWebdavDevice(const base::ContextPtr& ctx, api::App& app,
                                                           std::string_view session, std::string_view user,
                                                           std::string_view vid,
                                                           const sdkbase::message::UserDevice& device);

// Registers "S3" and "WEBDAV" in the creator table.
void RegisterCloudDriveCreators();

// The layer's set-up, before any drive is opened: the drives' settings
// getter, the program's trust store, dial functions by connection name
// (the client instance's CloudDialer, or a plain dialer while current()
// gives none) and its debug lines.
void InstallCloudLayer(std::function<api::App*()> current);

}  // namespace quillora::app
