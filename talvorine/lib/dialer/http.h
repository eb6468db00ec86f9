// The engine's HTTP client: one GET at a time over HTTP/1.1, dialled with
// DialContext (so through the SOCKS proxy of the environment), through the
// HTTP proxy that HTTP_PROXY or HTTPS_PROXY names unless NO_PROXY lists the
// host (a tunnel for https), TLS with the system's roots and a 10-second
// handshake, the body bounded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace talvorine::dialer {

namespace base = quillora::base;

struct HTTPResponse {
  int status = 0;
  std::string body;
};

struct HTTPOptions {
  // The whole exchange.
  base::Duration timeout = std::chrono::seconds(10);
  // A longer body fails the request ("response body too large").
  size_t maxBody = 1 << 20;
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

// GET of an http or https URL; the status is not judged here.
base::Result<HTTPResponse> HTTPGet(const base::ContextPtr& ctx, const std::string& url, HTTPOptions opts = {});

}  // namespace talvorine::dialer
