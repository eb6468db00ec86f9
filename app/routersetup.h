// The setup page of the router system behind web proxy names of the kinds
// "p1" and "r1": the setup application's files come from the cloud, a few
// calls of the local API go to the storage instance on the router (with
// the signed-in user's session and token), and everything else goes to the
// router's web interface, directly on port 80 or through its forwarding
// agent on another port (or over a LAN-reverse link).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/api/tunnel.h"
#include "app/httpproxy.h"
#include "app/webproxy.h"
#include "lib/base/conn.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace quillora::app {

// The product's API prefix on the setup host.
inline constexpr std::string_view kSetupApiPrefix = "/__quillora";
// The storage instance's port when "Quillora-Port" names none.
inline constexpr int kSetupStoragePort = 8897;

struct RouterSetupHooks {
  // This device's id (the dialling device of DialProxy).
  std::string device_id;
  // DialProxy with device type 1 and no user token.
  std::function<base::Result<base::ConnPtr>(std::string_view device_id, std::string_view network,
                                            std::string_view address)>
      dial;
  // LanReverse of the peer transport.
  std::function<base::Result<base::ConnPtr>(std::string_view device_id, std::string_view public_ipv4,
                                            std::string_view local_ip, int port)>
      lan_reverse;
  // The cloud's tunnel API; none: "tunnel api not found".
  std::function<api::TunnelApiPtr()> tunnel;
};

// Serves one request of a setup host (after the proxy login).
base::Status serveVostrelSetup(const RouterSetupHooks& hooks, httpserver::ResponseWriter& w, httpserver::Request& r,
                               std::string_view session_id, std::string_view user_token, std::string_view scheme,
                               std::string_view host, int port, const webProxyItem& item);

}  // namespace quillora::app
