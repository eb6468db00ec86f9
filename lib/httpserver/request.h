// One HTTP request as a handler sees it: the request line, the header
// fields, the body as a stream, and the request's context (cancellation, the
// values the server's caller and the route wrappers put there, and where the
// request came from: base::OriginOf(r.ctx), see lib/base/origin.h).
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/http.h"
#include "lib/base/io.h"
#include "lib/httpserver/url.h"

namespace quillora::httpserver {

// Values of a request's context by text key ("APPBASE", "TARGETDEVICE",
// ...). Copying shares nothing: later sets stay local. Access checks never
// read these: the caller's origin is typed (base::OriginOf(ctx)).
class Values {
 public:
  void Set(std::string key, std::any value) { m_[std::move(key)] = std::move(value); }
  void Del(std::string_view key);
  const std::any* Get(std::string_view key) const;
  // The value under key when it holds a T, else nullptr.
  template <typename T>
  const T* Value(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  // The text under key, or "" when absent or not a text.
  std::string Text(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  bool empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::any, std::less<>> m_;
};

struct Request {
  std::string method;      // "GET"
  std::string target;      // as sent: "/a%20b?x=1"
  std::string path;        // the target's path, unescaped: "/a b"
  std::string raw_path;    // the target's path as sent: "/a%20b"
  std::string raw_query;   // after '?', as sent: "x=1"
  int proto_major = 1;
  int proto_minor = 1;
  base::Headers header;    // without "Host"
  std::string host;        // the "Host" field (or the target's authority)
  // Body length from "Content-Length"; -1 when unknown (chunked, or until
  // the end of the stream).
  int64_t content_length = -1;
  bool chunked = false;
  // The client asked to close the connection after this request (or speaks
  // HTTP/1.0 without keep-alive).
  bool close = false;
  std::string remote_addr;  // "127.0.0.1:53211"
  std::string local_addr;

  // Whether the connection came in through a listener open to other
  // computers (the local port) rather than a peer stream of the product.
  bool public_access = false;
  // Canceled when the handler returns, its connection fails or the server
  // closes. Carries the connection's origin (base::OriginOf(ctx)).
  base::ContextPtr ctx;
  // The request context's values: the connection's values first (filled by
  // whoever handed the connection to the server), then what handlers add.
  Values values;

  // The body, read as it arrives (chunked bodies decoded); end of stream at
  // the end of the body. Never null. Replacing it (a copy of a request with
  // its body read again) is allowed.
  std::shared_ptr<base::Reader> body;

  base::Reader& Body() const { return *body; }
  // The parsed query (malformed pairs skipped).
  QueryValues Query() const { return ParseQuery(raw_query); }
  // The value of the first cookie called name, if any.
  std::optional<std::string> Cookie(std::string_view name) const;
  // "HTTP/1.1"
  std::string Proto() const;
  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
};

// A body that is already in memory.
std::shared_ptr<base::Reader> BodyFromString(std::string data);

}  // namespace quillora::httpserver
