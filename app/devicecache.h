// The device lists the WebDAV views of the instance show, cached: the
// user's exclusive (monopolised) devices, fetched from the cloud, and the
// user's storage devices, from the user service, each as entries with
// their roots (never "cache"). OnDeviceChanged marks a list as changed so
// that the next look asks again.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "sdkbase/message/records.h"

#include <nlohmann/json_fwd.hpp>

namespace quillora::app {

struct DeviceEntry {
  std::string id;
  std::string name;
  std::vector<std::string> roots;  // sorted
  bool operator==(const DeviceEntry&) const = default;
};

// The devices of a device-list answer of the cloud: the list under
// "result", or the answer itself; none for null.
base::Result<std::vector<sdkbase::message::UserDevice>> ParseDeviceListAnswer(const nlohmann::json& answer);

// By name, then by id.
void sortDeviceEntries(std::vector<DeviceEntry>& entries);

// The kind of OnDeviceChanged that names the exclusive-device list.
inline constexpr int kMonopoliseListChanged = 1;

class DeviceListCaches {
 public:
  // The instance starts now.
  explicit DeviceListCaches(base::Clock& clock = base::RealClock());

  // Records a change of the exclusive-device list (kind 1) or of the user's
  // device list (any other kind).
  void OnDeviceChanged(std::string_view device_id, int kind);

  // monoCache: GET "/api/device/monopolise/list/" through the tunnel API in
  // the user's session ("offline" without one); records the list and when.
  base::Result<std::vector<DeviceEntry>> MonoDeviceList(api::App& app, std::string_view uuid,
                                                        std::string_view session_id);
  // The last fetch lies before the last change or more than interval back.
  bool MonoNeedUpdate(base::Duration interval) const;

  // storageCache: the session's devices that are online and not virtual.
  // It records no fetch time: its need is counted from the start.
  base::Result<std::vector<DeviceEntry>> StorageDeviceList(api::App& app, std::string_view session_id);
  bool StorageNeedUpdate(base::Duration interval) const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  base::TimePoint start_;
  base::TimePoint mono_changed_{}, devices_changed_{};  // guarded by mu_
  base::TimePoint mono_fetched_{};                      // guarded by mu_
  std::vector<DeviceEntry> mono_;                       // guarded by mu_
};

}  // namespace quillora::app
