/*
 * Builds the multicast search for a gateway and turns one datagram received in answer into a
 * SearchAnswer. The answer passes a chain of checks, on the head, the device type, the location
 * and the USN, and the first that fails decides the error.
 */
#include "lib/upnp/ssdp.h"

#include "lib/upnp/httpmsg.h"

namespace quillora::upnp {

std::string SearchMessage(std::string_view search_type, base::Duration timeout) {
  // The cast drops fractions: 2500 ms gives "MX: 2".
  auto mx = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string m = "M-SEARCH * HTTP/1.1\r\n";
  m += "HOST: " + std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort) + "\r\n";
  m += "ST: " + std::string(search_type) + "\r\n";
  m += "MAN: \"ssdp:discover\"\r\n";
  m += "MX: " + std::to_string(mx) + "\r\n";
  m += "USER-AGENT: quillora/1.0\r\n";
  m += "\r\n";
  return m;
}

base::Error UnsupportedDeviceTypeError(std::string device_type) {
  // The text is built first, since the next line moves device_type away.
  std::string text = "Unsupported UPnP device of type " + device_type;
  return base::Error::WithDetail(std::move(text), UnsupportedDeviceType{std::move(device_type)});
}

base::Result<SearchAnswer> ParseSearchAnswer(std::string_view datagram, std::string_view search_type) {
  auto head = ParseResponseHead(datagram);
  if (!head) return base::Fail(head.error());
  const auto& h = head->headers;
  std::string st = h.Get("St");
  if (st != search_type) return base::Fail(UnsupportedDeviceTypeError(st));
  SearchAnswer a;
  a.location = h.Get("Location");
  if (a.location.empty()) return base::Fail("invalid IGD response: no location specified");
  auto url = ParseUrl(a.location);
  if (!url) return base::Fail(base::Error::WithDetail(url.error().Text(), InvalidLocation{}));
  a.location_url = std::move(*url);
  std::string usn = h.Get("Usn");
  if (usn.empty()) return base::Fail("invalid IGD response: USN not specified");
  // Without "::" find gives npos and the whole USN is kept. "uuid:3d3c::urn:x" becomes
  // "uuid:3d3c", then "3d3c".
  a.uuid = usn.substr(0, usn.find("::"));
  if (a.uuid.starts_with("uuid:")) a.uuid.erase(0, 5);
  return a;
}

}  // namespace quillora::upnp
