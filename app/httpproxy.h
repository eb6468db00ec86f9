// The HTTP and websocket proxy behind web proxy names (webproxy.h): a
// request to such a name is checked against the proxy login of the user
// the name was made for, then relayed to the target through the entry's
// device (or its LAN-reverse link): a CONNECT tunnel, a websocket session
// or one plain HTTP exchange.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/webproxy.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace quillora::app {

inline constexpr std::string_view kProxyAgent = "Quillora/1.7.5";
// Codes of the proxy's error replies ("Proxy-Error", "errCode:%d").
inline constexpr int kProxyErrNoEntry = -1;
inline constexpr int kProxyErrLogin = -2;
inline constexpr int kProxyErrDial = -4;
inline constexpr int kProxyErrNoHijack = -5;
// The target host of the web SSH terminal.
inline constexpr std::string_view kWebSshHost = "webssh";
// The request value set on connections that came in over TLS.
inline constexpr std::string_view kRequestOverTls = "REQUEST_OVER_TLS";

// What the proxy needs of the instance.
struct HttpProxyHooks {
  // parseWebProxyUrl of the instance.
  std::function<base::Result<ParsedProxyHost>(std::string_view host)> parse;
  // The user of a valid session.
  std::function<base::Result<std::string>(std::string_view session_id)> verify_session;
  // DialProxy with device type 0 (storage).
  std::function<base::Result<base::ConnPtr>(const base::ContextPtr& ctx, std::string_view device_id,
                                            std::string_view user_token, std::string_view network,
                                            std::string_view address)>
      dial;
  // LanReverse of the peer transport.
  std::function<base::Result<base::ConnPtr>(std::string_view device_id, std::string_view public_ipv4,
                                            std::string_view local_ip, int port)>
      lan_reverse;
  // The router setup page (kinds "p1" and "r1"); none: "not supported".
  std::function<base::Status(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view session_id,
                             std::string_view user_token, std::string_view scheme, std::string_view host, int port,
                             const webProxyItem& item)>
      router_setup;
  // The web SSH terminal's page and websocket; none: "not supported".
  std::function<base::Status(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view device_id,
                             std::string_view user_token)>
      web_ssh;
};

// Serves one request to a web proxy name (see the file comment). Refused
// logins get 407 with "Proxy-Authenticate", "Proxy-Error" and
// "Proxy-Agent"; other failures before the relay 500 "errCode:<code>".
void ServeHttpProxy(const HttpProxyHooks& hooks, httpserver::ResponseWriter& w, httpserver::Request& r);

// The 407 reply of a refused proxy login.
void WriteProxyAuthRequired(httpserver::ResponseWriter& w, int code);

// The password of a Basic "Proxy-Authorization" value; none when the value
// is no Basic credential.
std::optional<std::string> ProxyPassword(std::string_view header);

// Relays a websocket between the browser (r, upgraded here) and the target
// reached over target (client handshake first). Returns when either side
// ends; both sides are closed then.
base::Status serveWebSocketProxy(httpserver::ResponseWriter& w, httpserver::Request& r, base::ConnPtr target,
                                 std::string_view scheme, std::string_view host, int port);

}  // namespace quillora::app
