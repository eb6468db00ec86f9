// An HTTP client over libcurl (HTTP/1.1 and HTTP/2, TLS): one request in,
// one buffered response out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/http.h"

namespace quillora::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  base::Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  base::Headers headers;
  std::string body;
};

struct Options {
  // Whole-request time-out; zero waits as long as the server talks.
  base::Duration timeout{};
  base::Duration connect_timeout = std::chrono::seconds(30);
  // The body is cut after this many bytes (the rest is not read).
  size_t max_body = 64 << 20;
};

class Client {
 public:
  explicit Client(Options opts = {}) : opts_(opts) {}
  // A failure to build or send the request is an error; any HTTP status is a
  // response.
  base::Result<Response> Do(const Request& req, size_t max_body = 0) const;
  base::Result<Response> Get(const std::string& url, size_t max_body = 0) const {
    return Do(Request{"GET", url, {}, {}}, max_body);
  }

 private:
  Options opts_;
};

}  // namespace quillora::httpclient
