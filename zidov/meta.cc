/*
 * Converts device and folder records to URL-safe base64 text and back through one shared decoding
 * template, and tells whether a device's text names a given application device.
 */
#include "zidov/meta.h"

#include "utils/blockcipher.h"

namespace quillora::zidov {

namespace msg = sdkbase::message;

namespace {

template <typename R>
base::Result<R> fromMeta(std::string_view text) {
  auto raw = utils::DecodeWebSafe64(text);
  if (!raw) return base::Fail(raw.error());
  R r;
  if (auto st = r.Unmarshal(*raw); !st) return base::Fail(st.error());
  return r;
}

}  // namespace

base::Result<std::string> toDeviceMeta(const msg::ZidovDevice& d) { return utils::EncodeWebSafe64(d.Marshal()); }
base::Result<std::string> toFolderMeta(const msg::ZidovFolder& f) { return utils::EncodeWebSafe64(f.Marshal()); }
base::Result<msg::ZidovDevice> fromDeviceMeta(std::string_view text) { return fromMeta<msg::ZidovDevice>(text); }
base::Result<msg::ZidovFolder> fromFolderMeta(std::string_view text) { return fromMeta<msg::ZidovFolder>(text); }

// The empty name is turned down first, because empty text decodes to a record whose DeviceId is
// empty and would match it. Text that does not decode is simply no match.
bool MetaNamesDevice(std::string_view meta, std::string_view device) {
  if (device.empty()) return false;
  auto d = fromDeviceMeta(meta);
  return d && d->DeviceId == device;
}

}  // namespace quillora::zidov
