// Binding this computer as a storage device: the local route
// "/api/pre/bindDevice/" takes the web page's request, checks that it is
// for the signed-in user, asks the cloud, and keeps the storage
// pre-configuration (the cloud's device entry, the chosen folder and the
// user) enciphered in config.yaml.
//
// Settings read from the environment:
//   QUILLORA_BIND_PATH     the cloud's binding call ("/api/device/bindStorage/")
//   QUILLORA_STORAGE_KEY   the key config.yaml's storageConfig is enciphered
//                          with (16 characters, a default of ours)
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/api/bindrequest.h"
#include "lib/base/error.h"
#include "lib/base/jsonrec.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::cmd::morvidmac {

inline constexpr const char* kBindRoute = "/api/pre/bindDevice/";
inline constexpr const char* kDefaultBindCloudPath = "/api/device/bindStorage/";
inline constexpr const char* kDefaultStorageKey = "Qlr.Storage.Key1";
// The largest bind body read.
inline constexpr size_t kBindBodyLimit = 1 << 20;

std::string BindCloudPath();
std::string StorageKey();

// The body of the binding call, as the page sends it and as the cloud takes it.
using BindDeviceRequest = app::api::BindDeviceRequest;

// The cloud's entry of the bound device.
struct BoundDevice {
  std::string deviceId, serialCode;
  static constexpr auto JsonFields() {
    using base::JsonField;
    return std::tuple(JsonField("deviceId", &BoundDevice::deviceId), JsonField("serialCode", &BoundDevice::serialCode));
  }
};

// Asks the cloud to bind; its device entry, or why it refused.
using CloudBind = std::function<base::Result<BoundDevice>(const BindDeviceRequest&)>;

// The chosen data folder as kept: a leading "/all" element removed, then
// normalised ("/" for nothing left).
std::string BindRootDir(std::string_view dir);

// Whether a kept folder (BindRootDir's form) may be the storage root: not
// "/", nor a folder of the system (its top folders and what lies under the
// ones that hold the system itself), where every user's files or the
// system's would be shared.
bool AllowedStorageRoot(std::string_view root);

// Binds from the page's body: a request whose userToken is not user_uuid
// (the signed-in user; empty when none) fails with "admin user not equal",
// and a root AllowedStorageRoot refuses with "storage root not allowed",
// before the cloud is asked. An empty deviceId becomes storage_device_id.
// The pre-configuration to save.
base::Result<sdkbase::message::PreConfig> Bind(std::string_view body, std::string_view user_uuid,
                                               std::string_view storage_device_id, const CloudBind& cloud);

}  // namespace quillora::cmd::morvidmac
