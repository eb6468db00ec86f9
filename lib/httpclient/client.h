// An HTTP client over libcurl (HTTP/1.1 and HTTP/2, TLS): one request in,
// one buffered response out (Do), or the response's head with its body read
// as it arrives (Open). A client may keep cookies in a jar shared with
// other clients, trust a root store of its own, follow redirects and be
// held to a set of URL schemes.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/http.h"
#include "lib/base/io.h"
#include "lib/base/stop.h"

namespace quillora::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  base::Headers headers;
  std::string body;
  // A body read as it is sent, instead of body; body_length -1 sends it
  // chunked (HTTP/1.1).
  std::shared_ptr<base::Reader> body_reader;
  int64_t body_length = -1;
  // Whole-exchange time-out of this request; zero: the client's.
  base::Duration timeout{};
  // Once closed, the exchange ends with an error (within about a second,
  // also while it waits for the server); none: it runs its course.
  std::shared_ptr<const base::StopSignal> cancel;
};

struct Response {
  int status = 0;
  base::Headers headers;
  std::string body;
};

// Cookies kept in memory and shared by every client (and every task) that
// holds the jar: a cookie one response sets goes with later requests to its
// site.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

 private:
  friend class Client;
  friend class StreamedResponse;
  void* share_;        // the libcurl share handle
  std::mutex mu_[8];   // one per kind of shared data
};

struct Options {
  // Whole-request time-out; zero waits as long as the server talks.
  base::Duration timeout{};
  base::Duration connect_timeout = std::chrono::seconds(30);
  // The body is cut after this many bytes (the rest is not read).
  size_t max_body = 64 << 20;
  // Where cookies are kept; none: the client keeps no cookies.
  std::shared_ptr<CookieJar> cookies;
  // The roots TLS servers must chain to (shared, not owned), such as
  // utils::RootCertPool(); nullptr: libcurl's default store.
  X509_STORE* roots = nullptr;
  // Follows up to 10 redirects (the last answer is the response).
  bool follow_redirects = false;
  // URL schemes allowed, for the request and every redirect ("http,https");
  // empty: libcurl's defaults. Another scheme fails before anything is read.
  std::string protocols;
  // Ignores the proxy settings of the environment.
  bool no_proxy = false;
  // "ip:port" ("[ip]:port" for IPv6) that every connection goes to,
  // whatever host and port the URL (or a redirect) names; the URL's host
  // stays the name sent and verified. Empty: the URL's address.
  std::string connect_to;
  // An abstract Unix socket (its name without the leading zero byte) that
  // every connection goes to instead of an address; no name is looked up,
  // and the URL's host stays the name sent and verified.
  std::string abstract_unix_socket;
};

// A response whose body is read as it arrives. Closing it (or destroying
// it) ends the transfer.
class StreamedResponse {
 public:
  virtual ~StreamedResponse() = default;
  int status = 0;
  base::Headers headers;
  // The body; end of stream at its end, an error when the transfer fails
  // or the time-out passes.
  virtual base::Reader& Body() = 0;
};

// A client keeps the connections of finished requests open for the next
// ones (of this client and its copies): a request after another to the same
// server goes on the same connection.
class Client {
 public:
  explicit Client(Options opts = {});
  // A failure to build or send the request is an error; any HTTP status is a
  // response.
  base::Result<Response> Do(const Request& req, size_t max_body = 0) const;
  base::Result<Response> Get(const std::string& url, size_t max_body = 0) const {
    return Do(Request{"GET", url, {}, {}}, max_body);
  }
  // Sends the request and returns once the final response's head is in; the
  // body is read from the result.
  base::Result<std::unique_ptr<StreamedResponse>> Open(const Request& req) const;

  const Options& options() const { return opts_; }

  // The idle handles and their open connections (shared by copies).
  struct Pool;

 private:
  Options opts_;
  std::shared_ptr<Pool> pool_;
};

// The parts of an absolute URL that callers check before a request.
struct URL {
  std::string scheme;  // lower case: "https"
  std::string host;    // without brackets
  std::string port;    // empty when the URL names none
};
// Fails for a text that is no absolute URL with a host.
base::Result<URL> ParseURL(std::string_view url);

}  // namespace quillora::httpclient
