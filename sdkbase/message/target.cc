/*
 * Packs device and channel records into base64 text, and unpacks the device form again. A device
 * crosses with its identifier, type and roots alone; its other fields come back at their defaults.
 * The virtual device built for versions carries its repository data inside the AbsPath of each
 * root.
 */
#include "sdkbase/message/target.h"

#include "lib/base/base64.h"

namespace quillora::sdkbase::message {

std::string EncodeTargetDevice(const UserDevice& device) {
  TargetDeviceData data;
  data.DeviceId = device.DeviceId;
  data.DeviceType = static_cast<message::DeviceType>(device.DeviceType);
  for (const auto& [name, root] : device.RootPaths) data.RootPaths[name] = protowire::Box<DeviceRoot>(root);
  return base::Base64Std(data.MarshalDeterministic());
}

base::Result<UserDevice> DecodeTargetDevice(std::string_view text) {
  auto raw = base::DecodeBase64Std(text);
  if (!raw) return base::Fail(raw.error());
  TargetDeviceData data;
  if (auto st = data.Unmarshal(*raw); !st) return base::Fail(st.error());
  UserDevice d;
  d.DeviceId = std::move(data.DeviceId);
  d.DeviceType = static_cast<int64_t>(data.DeviceType);
  // A name that arrives without a root message gets a default root, which avoids dereferencing a
  // null pointer.
  for (auto& [name, root] : data.RootPaths) d.RootPaths[name] = root ? *root : DeviceRoot();
  return d;
}

std::string EncodeProductChannel(const ProductChannel& channel) { return base::Base64Std(channel.MarshalDeterministic()); }

UserDevice VersionDeviceToUserDevice(const UserVersionDevice& versionDevice) {
  UserDevice d;
  d.DeviceId = "VIRTUAL_VERSION_" + versionDevice.RelativeDeviceId;
  d.DeviceType = versionDevice.RelativeDeviceType;
  for (const auto& [key, repo] : versionDevice.RootRepos) {
    // RepoDir, StorageUrl and Opts reach the root only as the encoded tail of AbsPath.
    VersionAbsPath vp;
    vp.RepoDir = repo.RepoDir;
    vp.StorageUrl = repo.StorageUrl;
    vp.Opts = repo.Opts;
    DeviceRoot root;
    root.Name = repo.Name;
    root.DisplayName = repo.DisplayName;
    root.AbsPath = "version://" + base::Base64Std(vp.MarshalDeterministic());
    root.SearchSupported = false;
    d.RootPaths[key] = std::move(root);
  }
  return d;
}

}  // namespace quillora::sdkbase::message
