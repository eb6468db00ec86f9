// Feeds arbitrary bytes to the device description decoder and the service
// choice behind it, and to control URL resolution.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/upnp/description.h"
#include "lib/upnp/igd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  using namespace quillora::upnp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const Url location = *ParseUrl("http://192.168.1.1:5000/rootDesc.xml");
  if (auto root = DecodeDescription(in)) {
    (void)getServiceDescriptions("http://192.168.1.1:5000/rootDesc.xml", location, *root, "uuid",
                                 nat::IP::V4(192, 168, 1, 2));
  }
  (void)replaceRawPath(location, in).String();
  if (auto u = ParseUrl(in)) (void)u->String();
  return 0;
}
