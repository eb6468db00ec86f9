// The readers of the tunnel API's JSON answers to the application core's
// calls: the rules a request in a user's session applies to the answer, and
// the port's certificate as the cloud hands it out.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"

namespace quillora::app {

// Most bytes of a failed answer's body kept as the error text.
inline constexpr size_t kTunnelAnswerErrorBody = 1024;

// The shared port's TLS identity as the cloud hands it out (PEM texts).
struct PortCertificate {
  std::string cert;
  std::string key;
};

// What a JSON request of the tunnel API answers, from the answer's status
// and body: the decoded JSON of a 200 answer (an error when it does not
// decode); for another status an error holding up to 1024 bytes of the
// body, or "server error:" and the status when the body is empty.
base::Result<nlohmann::json> DecodeTunnelAnswer(std::string_view path, int status, std::string_view body);

// Decodes a certificate answer; an error for anything but an object with
// two non-empty texts "cert" and "key".
base::Result<PortCertificate> ParseCertificateAnswer(std::string_view body);

}  // namespace quillora::app
