/*
 * Turns the XML of a gateway description into nested upnpDevice values and resolves the control
 * URLs found in it. DecodeDescription parses the text and passes the first device under the root
 * element to DecodeDevice, which calls itself for embedded devices. Control URLs are stored here
 * unresolved; replaceRawPath is a separate step applied to them later.
 */
#include "lib/upnp/description.h"

#include "lib/upnp/xmldoc.h"

namespace quillora::upnp {
namespace {

base::Status DecodeDevice(pugi::xml_node n, upnpDevice& d, int depth) {
  // The root device counts as depth 1, so depth 16 still decodes and depth 17 fails the whole
  // description, which bounds the recursion.
  if (depth > kMaxDeviceDepth) {
    return base::Fail("XML: devices nested deeper than " + std::to_string(kMaxDeviceDepth));
  }
  if (auto v = Path(n, "deviceType"); !v.empty()) d.DeviceType = Text(v.front());
  if (auto v = Path(n, "friendlyName"); !v.empty()) d.FriendlyName = Text(v.front());
  for (pugi::xml_node c : Path(n, "deviceList>device")) {
    upnpDevice child;
    if (auto s = DecodeDevice(c, child, depth + 1); !s) return s;
    d.Devices.push_back(std::move(child));
  }
  for (pugi::xml_node c : Path(n, "serviceList>service")) {
    upnpService s;
    if (auto v = Path(c, "serviceId"); !v.empty()) s.ID = Text(v.front());
    if (auto v = Path(c, "serviceType"); !v.empty()) s.Type = Text(v.front());
    if (auto v = Path(c, "controlURL"); !v.empty()) s.ControlURL = Text(v.front());
    d.Services.push_back(std::move(s));
  }
  return base::Ok();
}

}  // namespace

base::Result<upnpRoot> DecodeDescription(std::string_view xml) {
  auto doc = ParseXml(xml);
  if (!doc) return base::Fail(doc.error());
  upnpRoot root;
  auto devices = Path(RootElement(**doc), "device");
  // A document without a device yields an empty root, not an error; getServiceDescriptions then
  // rejects it because the empty type matches no row.
  if (!devices.empty()) {
    if (auto s = DecodeDevice(devices.front(), root.Device, 1); !s) return base::Fail(s.error());
  }
  return root;
}

Url replaceRawPath(const Url& location, std::string_view control_url) {
  Url u = location;
  auto c = ParseUrl(control_url);
  if (!c) return u;
  if (!c->scheme.empty()) {
    u.path = c->path;
    u.raw_query = c->raw_query;
    return u;
  }
  size_t q = control_url.find('?');
  std::string_view path = control_url.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : control_url.substr(q + 1);
  if (path.starts_with("/")) {
    u.path = std::string(path);
  } else if (!path.empty()) {
    u.path += std::string(path);
  }
  // Without a "?" this clears the location's own query.
  u.raw_query = std::string(query);
  return u;
}

}  // namespace quillora::upnp
