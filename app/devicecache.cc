/*
 * Builds the two sorted device lists from raw device records and tells a caller whether each is
 * due to be asked for again. MonoDeviceList goes through the tunnel and ParseDeviceListAnswer,
 * StorageDeviceList through the user service; both then turn records into entries with entryOf and
 * sort them. Each call fetches afresh, so a caller who wants to spare a request asks the matching
 * NeedUpdate method first. OnDeviceChanged and the NeedUpdate methods meet in the time stamps,
 * read and written under mu_.
 */
#include "app/devicecache.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/api/tunnel.h"
#include "app/api/user.h"
#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/records.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;

constexpr int64_t kVirtualDeviceType = 2;

DeviceEntry entryOf(const msg::UserDevice& d) {
  DeviceEntry e{d.DeviceId, d.DeviceName, {}};
  for (const auto& [name, root] : d.RootPaths) {
    if (name != "cache") e.roots.push_back(name);
  }
  // Sorted so that two entries with the same roots compare equal, whatever order RootPaths is
  // walked in.
  std::sort(e.roots.begin(), e.roots.end());
  return e;
}

}  // namespace

base::Result<std::vector<msg::UserDevice>> ParseDeviceListAnswer(const nlohmann::json& answer) {
  // An object without "result" is taken as the list itself and then fails the array check below.
  const nlohmann::json& list = answer.is_object() && answer.contains("result") ? answer["result"] : answer;
  if (list.is_null()) return std::vector<msg::UserDevice>{};
  if (!list.is_array()) return base::Fail("device list: unexpected answer");
  return base::FromJson<std::vector<msg::UserDevice>>(list.dump());
}

void sortDeviceEntries(std::vector<DeviceEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
}

DeviceListCaches::DeviceListCaches(base::Clock& clock) : clock_(clock), start_(clock.Now()) {}

void DeviceListCaches::OnDeviceChanged(std::string_view, int kind) {
  std::lock_guard lk(mu_);
  (kind == kMonopoliseListChanged ? mono_changed_ : devices_changed_) = clock_.Now();
}

base::Result<std::vector<DeviceEntry>> DeviceListCaches::MonoDeviceList(api::App& app, std::string_view uuid,
                                                                        std::string_view session_id) {
  api::TunnelApiPtr t = app.TunnelApi();
  if (!t) return base::Fail("offline");
  nlohmann::json reply;
  if (auto s = t->RequestObject("GET", "/api/device/monopolise/list/", uuid, session_id, "", &reply); !s) {
    return base::Fail(s.error());
  }
  auto devices = ParseDeviceListAnswer(reply);
  if (!devices) return base::Fail(devices.error());
  std::vector<DeviceEntry> out;
  for (const msg::UserDevice& d : *devices) out.push_back(entryOf(d));
  sortDeviceEntries(out);
  // Locked only once the request is over, so a slow tunnel holds up neither OnDeviceChanged nor
  // MonoNeedUpdate. A failed fetch returns earlier and leaves the old stamp.
  std::lock_guard lk(mu_);
  mono_ = out;
  mono_fetched_ = clock_.Now();
  return out;
}

bool DeviceListCaches::MonoNeedUpdate(base::Duration interval) const {
  std::lock_guard lk(mu_);
  base::TimePoint now = clock_.Now();
  // Both comparisons are strict: with an interval of 60 s, an age of exactly 60 s is not yet due.
  return mono_fetched_ < mono_changed_ || now - mono_fetched_ > interval;
}

base::Result<std::vector<DeviceEntry>> DeviceListCaches::StorageDeviceList(api::App& app,
                                                                           std::string_view session_id) {
  api::UserService* us = app.GetUserService();
  if (!us) return base::Fail(api::ErrForbidden());
  if (auto v = us->VerifySessionId(session_id, false); !v) return base::Fail(v.error());
  auto devices = us->GetDevices(session_id);
  if (!devices) return base::Fail(devices.error());
  std::vector<DeviceEntry> out;
  for (const msg::UserDevice& d : *devices) {
    if (d.Online && d.DeviceType != kVirtualDeviceType) out.push_back(entryOf(d));
  }
  sortDeviceEntries(out);
  return out;
}

bool DeviceListCaches::StorageNeedUpdate(base::Duration interval) const {
  std::lock_guard lk(mu_);
  // start_ is set once, in the constructor, so a recorded change later than it keeps the list due
  // from then on, whatever StorageDeviceList has fetched.
  return start_ < devices_changed_ || clock_.Now() - start_ > interval;
}

}  // namespace quillora::app
