// The engine's HTTP client: one request at a time over HTTP/1.1, dialled
// with DialContext (so through the SOCKS proxy of the environment) or a
// dial of the caller's, through the HTTP proxy that HTTP_PROXY or
// HTTPS_PROXY names unless NO_PROXY lists the host (a tunnel for https),
// TLS with the system's roots (or none checked, when asked) and a 10-second
// handshake, a client certificate when the caller has one, the body
// bounded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/http.h"
#include "lib/tlsconn/tlsconn.h"

namespace talvorine::dialer {

namespace base = quillora::base;
namespace tlsconn = quillora::tlsconn;

struct HTTPResponse {
  int status = 0;
  std::string reason;  // "Service Unavailable"
  base::Headers header;
  std::string body;
  // Whether the answer came over TLS, and the server's chain (DER, leaf
  // first).
  bool tls = false;
  std::vector<std::string> peerCertificates;
  // "503 Service Unavailable".
  std::string StatusText() const { return std::to_string(status) + " " + reason; }
};

using HTTPDialFunc =
    std::function<base::Result<base::ConnPtr>(const base::ContextPtr&, std::string_view network, std::string_view address)>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::string contentType;  // none when empty
  // More header fields; one named like a default (User-Agent) replaces it.
  base::Headers header;
  std::string body;
  // Makes the connection to the server or to its HTTP proxy; DialContext
  // when unset.
  HTTPDialFunc dial;
  // Sent when the server asks for a client certificate.
  tlsconn::CertificatePtr clientCert;
  // Accept any server certificate (the caller checks the server itself).
  bool insecureSkipVerify = false;
};

struct HTTPOptions {
  // The whole exchange.
  base::Duration timeout = std::chrono::seconds(10);
  // A longer body fails the request ("response body too large").
  size_t maxBody = 1 << 20;
  // False: the body is not read (the caller ignores it) and stays empty.
  bool readBody = true;
  // Where HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms)
  // are read; none: the process's environment, read once.
  std::function<std::string(const char* name)> getenv;
};

// The HTTP proxy for a URL of scheme http or https: "host:port" with the
// proxy's credentials (user:password), or nothing for a direct request.
struct HTTPProxy {
  std::string addr;
  std::string userinfo;  // unescaped "user:password", empty when none
};
std::optional<HTTPProxy> HTTPProxyFor(const std::function<std::string(const char*)>& getenv,
                                      std::string_view scheme, std::string_view hostport);

// One request to an http or https URL; the status is not judged here.
base::Result<HTTPResponse> HTTPDo(const base::ContextPtr& ctx, const HTTPRequest& req, HTTPOptions opts = {});
// GET of an http or https URL.
base::Result<HTTPResponse> HTTPGet(const base::ContextPtr& ctx, const std::string& url, HTTPOptions opts = {});

}  // namespace talvorine::dialer
