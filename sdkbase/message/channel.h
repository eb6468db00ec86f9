// What an application instance tells the cloud about its build and its
// capabilities: the product channel of each role, the feature flags of a
// registration, and the texts derived from the channel.
#pragma once

#include <string>
#include <string_view>

#include "sdkbase/message/session.qpb.h"

namespace quillora::sdkbase::message {

// The build's program and core version.
inline constexpr std::string_view kVersion = "1.7.5";

// The product channel of the client instance ("official-pc") and of the
// storage instance ("official-storage"); param stays absent.
ProductChannel ClientProductChannel();
ProductChannel StorageProductChannel();

// deviceLocale, or "" for an absent channel.
std::string_view GetDeviceLocale(const ProductChannel* c);

// The vendor of a verification-code request: the channel's OEM tag, or
// "default" when there is no channel or the tag is empty.
std::string SmsVendor(const ProductChannel* c);

// The word of the home-page banner addresses: the rest of an OEM tag that
// begins with "vendor" (and has at least 6 characters) in lower case,
// otherwise the tag itself ("quillora" for "vendorQuillora").
std::string BannerWord(std::string_view oem);

// The thirteen flags of a registration, copied from an instance's feature
// set (any record with the members of the application's feature set).
template <typename AppFeature>
DeviceFeature DeviceFeatureFrom(const AppFeature& f) {
  DeviceFeature d;
  d.Search = f.SearchSupported;
  d.Action = f.ActionSupported;
  d.Smb = f.SMBSupported;
  d.Bisync = f.BisyncSupported;
  d.Archive = f.ArchiveSupported;
  d.S3CIncrement = f.S3CIncrement;
  d.ImageThumbnail = f.ImageThumbnail;
  d.VideoThumbnail = f.VideoThumbnail;
  d.Sftp = f.SFTPSupported;
  d.Webdav = f.WebDavSupported;
  d.Recycle = f.RecycleSupported;
  d.MemoryTotal = f.MemoryTotal;
  d.Relay = f.RelaySupported;
  return d;
}

// The text form of a device type in events and requests: its name, or its
// decimal number when it has none.
inline std::string DeviceTypeText(DeviceType t) { return ToString(t); }

}  // namespace quillora::sdkbase::message
