// SOAP calls to a gateway's WAN connection service: the request bodies of
// the port-mapping actions, one call, and the decoders of the answers.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/nat/address.h"

namespace quillora::upnp {

// The SOAP 1.1 envelope around one action element.
std::string SoapEnvelope(std::string_view action_element);
std::string AddPortMappingElement(std::string_view service_type, std::string_view protocol, int external_port,
                                  int internal_port, std::string_view client, std::string_view description,
                                  int64_t lease_seconds);
std::string DeletePortMappingElement(std::string_view service_type, std::string_view protocol, int external_port);
std::string GetExternalIPAddressElement(std::string_view service_type);

// The answer of one call: the body as read, and the call's error (a
// transport failure, or "<action>: <status>" for a status of 400 or more).
struct SoapAnswer {
  std::string body;
  base::Status status;
};
// POSTs the action to the control URL, all within `deadline`, reading at
// most the body cap of the settings.
SoapAnswer soapRequest(const std::string& url, std::string_view service_type, std::string_view action,
                       std::string_view action_element, base::TimePoint deadline);

struct soapErrorResponse {
  int ErrorCode = 0;             // Body>Fault>detail>UPnPError>errorCode
  std::string ErrorDescription;  // Body>Fault>detail>UPnPError>errorDescription
};
base::Result<soapErrorResponse> DecodeSoapError(std::string_view body);
// NewExternalIPAddress of a GetExternalIPAddress answer; a text that is no
// address gives an empty IP.
base::Result<nat::IP> DecodeExternalIPAddress(std::string_view body);

}  // namespace quillora::upnp
