// The core routes of the local API: one login route per login of the user
// service and the logout (each publishing StateChanged "userlogin" or
// "userlogout"; a login refused with "serial not found" publishes
// "devicedeleted", the cloud having dropped this device), and the link
// status of the peer transport. Replies are the JSON envelope with the
// answer under "result"; failures the error envelope of the wrappers.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/api/app.h"
#include "app/api/feature.h"
#include "lib/httpserver/router.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace quillora::app {

class DownloadDirSetting;

// The largest JSON body a core route reads.
inline constexpr size_t kCoreRouteBodyLimit = 1 << 20;

// The text of a NAT type of the NAT detection ("Unknown" for any value
// outside 0..8).
std::string_view NatTypeText(int32_t type);

// The "feature" object of a device in the device lists: the flags shown to
// the user (never "recycle" nor "relay") and "memoryTotal" in MiB when
// above 0, as it is otherwise. A device without a record gets the empty one.
nlohmann::json DeviceFeatureJson(const sdkbase::message::DeviceFeature* f);
// A device list reply: each device's entry with its shown features and
// without its device hash (the key of its device tokens). The device
// own_device_id without a record of its own gets the instance's feature set
// (only in "/api/device/list/"; the other lists pass ""), any other device
// without one the empty set.
std::string DeviceListJson(const std::vector<sdkbase::message::UserDevice>& devices, std::string_view own_device_id,
                           const api::AppFeature& own);

// What later parts add to the core routes.
struct CoreRouteHooks {
  // The drive side of deleting a virtual device of the user (closing and
  // forgetting the drive, deleting its stored record); none: nothing.
  std::function<void(std::string_view user_uuid, const sdkbase::message::UserDevice&)> virtual_device_delete;
  // The instance's download folder setting (downloaddir.h), whose route
  // is registered with the others; none: no such route.
  DownloadDirSetting* download_dir = nullptr;
};

// Registers the routes (paths in the README's route table).
void RegisterCoreRoutes(api::App& app, httpserver::Router& router, CoreRouteHooks hooks = {});

}  // namespace quillora::app
