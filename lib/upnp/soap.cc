/*
 * Builds SOAP requests as text, posts them to a control URL and decodes faults and external
 * addresses from the answers. An element builder makes the action element, soapRequest wraps it in
 * the envelope and sends it, and the body it returns can go to a decoder, which parses it and
 * looks values up by path below the root. An HTTP error still returns its body, because the UPnP
 * error code is inside it.
 */
#include "lib/upnp/soap.h"

#include <cctype>
#include <charconv>

#include "lib/upnp/httpmsg.h"
#include "lib/upnp/log.h"
#include "lib/upnp/settings.h"
#include "lib/upnp/xmldoc.h"

namespace quillora::upnp {
namespace {

// Character data for an element's text.
std::string Escape(std::string_view s) {
  // One pass over the input, so the ampersand of an inserted entity is not escaped again. Quotes
  // are replaced too because the service type is written into an attribute. Other bytes, UTF-8
  // sequences included, are copied as they are.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  bool first = true;
  for (const auto& l : lines) {
    // The separator goes before each line but the first, so the result has no trailing newline and
    // the envelope's closing Body tag follows directly.
    if (!first) out += "\n\t";
    out += l;
    first = false;
  }
  return out;
}

std::string Tagged(const char* tag, std::string_view value) {
  // Only the value is escaped; the tag must already be a valid element name.
  return std::string("<") + tag + ">" + Escape(value) + "</" + tag + ">";
}

}  // namespace

// The element is inserted as it stands, so its values must have been escaped by the builder.
std::string SoapEnvelope(std::string_view action_element) {
  return "<?xml version=\"1.0\" ?>\n"
         "\t<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
         "\t<s:Body>" +
         std::string(action_element) +
         "</s:Body>\n"
         "\t</s:Envelope>\n";
}

// The external port comes before the internal one, the reverse of IGDService::AddPortMapping. Both
// are int, so swapped arguments would compile. A lease of 0 asks for a permanent mapping, and the
// empty NewRemoteHost means any remote host.
std::string AddPortMappingElement(std::string_view service_type, std::string_view protocol, int external_port,
                                  int internal_port, std::string_view client, std::string_view description,
                                  int64_t lease_seconds) {
  return Lines({
      "<u:AddPortMapping xmlns:u=\"" + Escape(service_type) + "\">",
      "<NewRemoteHost></NewRemoteHost>",
      Tagged("NewExternalPort", std::to_string(external_port)),
      Tagged("NewProtocol", protocol),
      Tagged("NewInternalPort", std::to_string(internal_port)),
      Tagged("NewInternalClient", client),
      "<NewEnabled>1</NewEnabled>",
      Tagged("NewPortMappingDescription", description),
      Tagged("NewLeaseDuration", std::to_string(lease_seconds)),
      "</u:AddPortMapping>",
  });
}

// A mapping is identified by remote host, external port and protocol, so these must be the values
// it was added with, the empty host included.
std::string DeletePortMappingElement(std::string_view service_type, std::string_view protocol, int external_port) {
  return Lines({
      "<u:DeletePortMapping xmlns:u=\"" + Escape(service_type) + "\">",
      "<NewRemoteHost></NewRemoteHost>",
      Tagged("NewExternalPort", std::to_string(external_port)),
      Tagged("NewProtocol", protocol),
      "</u:DeletePortMapping>",
  });
}

std::string GetExternalIPAddressElement(std::string_view service_type) {
  return "<u:GetExternalIPAddress xmlns:u=\"" + Escape(service_type) + "\" />";
}

// A bad URL or a transport failure leaves the body empty; a status of 400 or more sets the error
// and keeps the body. Callers must therefore look at the status first and may then decode the
// body.
SoapAnswer soapRequest(const std::string& url, std::string_view service_type, std::string_view action,
                       std::string_view action_element, base::TimePoint deadline) {
  SoapAnswer ans;
  auto u = ParseUrl(url);
  if (!u) {
    Log().Debugln("SOAP do:", u.error().Text());
    ans.status = base::Fail(u.error());
    return ans;
  }
  Request req;
  req.method = "POST";
  req.url = *u;
  req.body = SoapEnvelope(action_element);
  // The SOAPAction value is the service type, "#" and the action inside double quotes, such as
  // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping". It must name the same service
  // and action as the element in the body.
  req.headers = {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"User-Agent", "quillora/1.0"},
      {"SOAPAction", "\"" + std::string(service_type) + "#" + std::string(action) + "\""},
      {"Connection", "Close"},
      {"Cache-Control", "no-cache"},
      {"Pragma", "no-cache"},
  };
  Log().Debugln("SOAP Request URL:", url);
  Log().Debugln("SOAP Action:", action);
  Log().Debugln("SOAP Request:\n\n" + req.body);
  auto resp = Exchange(req, deadline, GetSettings().max_body);
  if (!resp) {
    Log().Debugln("SOAP do:", resp.error().Text());
    ans.status = base::Fail(resp.error());
    return ans;
  }
  // Taken over before the status check so that a fault document reaches the caller.
  ans.body = std::move(resp->body);
  Log().Debugln("SOAP Response:", resp->head.status, "\n\n" + ans.body);
  // A code below 400 counts as success here, whatever the body holds.
  if (resp->head.code >= 400) ans.status = base::Fail(std::string(action) + ": " + resp->head.status);
  return ans;
}

// A well-formed document without a fault is no error: it gives code 0 and an empty description.
// Failure means that the body is not XML or that the code is not a number.
base::Result<soapErrorResponse> DecodeSoapError(std::string_view body) {
  auto doc = ParseXml(body);
  if (!doc) return base::Fail(doc.error());
  soapErrorResponse r;
  auto root = RootElement(**doc);
  // The path starts below the root, so Envelope is not part of it, and "Body" also finds a
  // prefixed s:Body.
  if (auto v = Path(root, "Body>Fault>detail>UPnPError>errorCode"); !v.empty()) {
    std::string text = Text(v.front());
    // A view into text, which has to outlive it. The trimming is needed because from_chars does
    // not skip white space: " 725 " would fail without it.
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (!t.empty()) {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), r.ErrorCode);
      // The end pointer check refuses trailing characters, as in "725x", which from_chars alone
      // would accept as 725. A number too large for int fails through ec.
      if (ec != std::errc() || p != t.data() + t.size()) {
        return base::Fail("strconv.ParseInt: parsing \"" + std::string(t) + "\": invalid syntax");
      }
    }
  }
  if (auto v = Path(root, "Body>Fault>detail>UPnPError>errorDescription"); !v.empty()) {
    r.ErrorDescription = Text(v.front());
  }
  return r;
}

base::Result<nat::IP> DecodeExternalIPAddress(std::string_view body) {
  auto doc = ParseXml(body);
  if (!doc) return base::Fail(doc.error());
  auto v = Path(RootElement(**doc), "Body>GetExternalIPAddressResponse>NewExternalIPAddress");
  // A missing element gives an empty IP with success, just like an unreadable address, so callers
  // have to test for Empty() as well as for an error.
  if (v.empty()) return nat::IP();
  auto ip = nat::IP::Parse(Text(v.front()));
  return ip ? *ip : nat::IP();
}

}  // namespace quillora::upnp
