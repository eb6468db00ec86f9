// Feeds arbitrary texts to the device and folder metas kept in the engine
// configuration. A meta that decodes re-encodes as URL-safe base64 without
// "+", "/" or "=" and decodes back to the same encoding; MetaNamesDevice
// agrees with the decoded record; any text stored as a device identifier
// comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdkbase/message/zidov.qpb.h"
#include "zidov/meta.h"

namespace zidov = quillora::zidov;
namespace msg = quillora::sdkbase::message;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool WebSafe(std::string_view s) { return s.find_first_of("+/=") == std::string_view::npos; }

template <typename R, typename To, typename From>
void RoundTrip(std::string_view in, To to, From from) {
  auto r = from(in);
  if (!r) return;
  auto e = to(*r);
  Check(e.has_value());
  Check(WebSafe(*e));
  auto again = from(*e);
  Check(again.has_value());
  auto e2 = to(*again);
  Check(e2.has_value() && *e2 == *e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  RoundTrip<msg::ZidovDevice>(in, zidov::toDeviceMeta, zidov::fromDeviceMeta);
  RoundTrip<msg::ZidovFolder>(in, zidov::toFolderMeta, zidov::fromFolderMeta);

  // The device a meta names is the one it decodes to, never the empty one.
  auto d = zidov::fromDeviceMeta(in);
  const std::string named = d ? d->DeviceId : std::string();
  Check(zidov::MetaNamesDevice(in, named) == (d && !named.empty()));
  Check(!zidov::MetaNamesDevice(in, ""));
  if (d) Check(!zidov::MetaNamesDevice(in, named + "x"));

  // Any bytes as a device identifier survive the meta.
  msg::ZidovDevice dev;
  dev.DeviceId = in;
  auto meta = zidov::toDeviceMeta(dev);
  Check(meta.has_value() && WebSafe(*meta));
  auto back = zidov::fromDeviceMeta(*meta);
  Check(back.has_value() && back->DeviceId == in);
  Check(zidov::MetaNamesDevice(*meta, in) == !in.empty());
  return 0;
}
