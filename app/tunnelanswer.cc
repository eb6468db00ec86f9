/*
 * Turns tunnel API answers into values or failed Results, so malformed JSON reaches callers as an
 * error and not as an exception.
 */
#include "app/tunnelanswer.h"

#include <nlohmann/json.hpp>

namespace quillora::app {

base::Result<nlohmann::json> DecodeTunnelAnswer(std::string_view path, int status, std::string_view body) {
  if (status != 200) {
    std::string text(body.substr(0, kTunnelAnswerErrorBody));
    if (text.empty()) text = "server error:" + std::to_string(status);
    return base::Fail(std::move(text));
  }
  // The false disables parse exceptions; bad input gives a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail("tunnel answer of " + std::string(path) + ": not JSON");
  return j;
}

base::Result<PortCertificate> ParseCertificateAnswer(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("certificate answer: not a JSON object");
  // A missing key and a value that is not a string both become "", so one emptiness check rejects
  // either.
  auto text = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PortCertificate c{text("cert"), text("key")};
  if (c.cert.empty() || c.key.empty()) return base::Fail("certificate answer: no cert or key");
  return c;
}

}  // namespace quillora::app
