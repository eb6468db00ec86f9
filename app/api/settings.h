// Values that the product and the cloud must agree on and that have no given
// value: deployment settings with defaults of our own. The programs set them
// at start; the fake cloud of the tests reads the same defaults.
#pragma once

#include <string>

namespace quillora::app::api {

struct CloudSettings {
  // The one name every cloud peer server's certificate must carry; TLS to
  // the cloud verifies it whatever address was dialled.
  std::string tunnel_host = "tunnel.quillora.invalid";
  // Path of the server lookup on the cloud's main API (answers ServerUrl).
  std::string lookup_path = "/api/server/lookup/";
  // Header that carries a user's session identifier to the tunnel API.
  std::string session_header = "SESSIONID";
  // Token of the cloud's own user (a 36-character UUID text); a request sent
  // in its name is keyed by the server key.
  std::string system_user_token = "6f1c9a52-3b7e-4d08-9a65-2e4b1d7c0f38";
  // Token, device token and device hash of the local anonymous user.
  std::string anonymous_token = "dummy";
  // The cloud's STUN service (obfuscated form) that hole punching and the
  // NAT type detection ask for the reflexive address.
  std::string stun_host = "stun.quillora.invalid";
  int stun_port = 3478;
  // Path of the shared port's TLS certificate on the tunnel API (a GET with
  // the query parameter "deviceId"; answers {"cert", "key"} in PEM).
  std::string cert_path = "/api/device/certificate/";
};

CloudSettings GetCloudSettings();
void SetCloudSettings(CloudSettings s);

}  // namespace quillora::app::api
