/*
 * Builds the channel records of the client and the storage device, which differ only in the
 * channel name, and answers questions about such records.
 */
#include "sdkbase/message/channel.h"

namespace quillora::sdkbase::message {

namespace {

ProductChannel Channel(std::string name) {
  ProductChannel c;
  c.Channel = std::move(name);
  c.Platform = "darwin";
  c.VersionName = std::string(kVersion);
  c.DeviceLocale = "zh_CN";
  c.SdkVersion = std::string(kVersion);
  c.Oem = "vendorQuillora";
  return c;
}

}  // namespace

ProductChannel ClientProductChannel() { return Channel("official-pc"); }
ProductChannel StorageProductChannel() { return Channel("official-storage"); }

// The view points into c and must not outlive it; a null c gives an empty view.
std::string_view GetDeviceLocale(const ProductChannel* c) { return c ? std::string_view(c->DeviceLocale) : ""; }

std::string SmsVendor(const ProductChannel* c) {
  if (!c || c->Oem.empty()) return "default";
  return c->Oem;
}

std::string BannerWord(std::string_view oem) {
  // "vendorQuillora" becomes "quillora", while a word without the prefix is returned with its
  // capitals unchanged.
  if (oem.size() >= 6 && oem.substr(0, 6) == "vendor") {
    std::string w(oem.substr(6));
    for (char& ch : w)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return w;
  }
  return std::string(oem);
}

}  // namespace quillora::sdkbase::message
