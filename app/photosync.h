// The photo paths of the device's users, kept in "photosync.bin" of the
// search data directory: per user the directories whose photos are synced
// and, per phone, the directory its photos are backed up into. The file is
// rewritten whole (owner-only, through a temporary file and a rename) on
// every change, under one process-wide lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "lib/base/error.h"
#include "lib/httpserver/router.h"
#include "sdkbase/message/photosync.qpb.h"

namespace quillora::app {

struct DevicePhotoOps {
  std::string Action;  // "add" or "del"
  std::string Path;
  bool operator==(const DevicePhotoOps&) const = default;
};

struct PhotoSyncUpdate {
  std::vector<DevicePhotoOps> ops;
  sdkbase::message::DevicePhotoSync record;
};

// The record of the file at path: a missing file is an empty record.
base::Result<sdkbase::message::DevicePhotoSync> GetPhotoSyncPaths(const std::string& file);
// Applies one change ("add", "del", "backup"; other actions change
// nothing) for the user and rewrites the file.
base::Result<PhotoSyncUpdate> UpdatePhotoSyncPaths(const std::string& file, std::string_view user_token,
                                                   std::string path, std::string_view phone_name,
                                                   std::string_view action);
// The answer {"result": {"backups", "paths", "stats"}} for the user; fs
// null: no stats.
std::string PhotoPathsJson(const sdkbase::message::DevicePhotoSync& rec, std::string_view user_token,
                           netfs::NetFileSystem* fs);

// POST "/api/device/photosync/do/" and GET "/api/device/photosync/list/".
void RegisterPhotoSyncRoutes(api::App& app, httpserver::Router& router);

}  // namespace quillora::app
