// The engine's HTTP client: one GET at a time over HTTP/1.1, dialled with
// DialContext (so through the SOCKS proxy of the environment), TLS with the
// system's roots and a 10-second handshake, the body bounded.
#pragma once

#include <string>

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
};

// GET of an http or https URL; the status is not judged here.
base::Result<HTTPResponse> HTTPGet(const base::ContextPtr& ctx, const std::string& url, HTTPOptions opts = {});

}  // namespace talvorine::dialer
