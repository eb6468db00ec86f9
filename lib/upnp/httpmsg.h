// HTTP/1.1 as UPnP speaks it on the LAN: the reader of a response head
// (also the form of SSDP search answers) and one bounded request/response
// exchange over a fresh connection, for description fetches and SOAP calls.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/http.h"
#include "lib/upnp/url.h"

namespace quillora::upnp {

struct ResponseHead {
  std::string proto;   // "HTTP/1.1"
  int code = 0;        // 200
  std::string status;  // "200 OK", as the server wrote it
  base::Headers headers;
};

// Reads a status line and header fields up to an empty line or the end of
// the text (lines end with CRLF or LF). `consumed`, when given, gets the
// size of the head with its empty line.
base::Result<ResponseHead> ParseResponseHead(std::string_view text, size_t* consumed = nullptr);

struct Response {
  ResponseHead head;
  std::string body;
};

struct Request {
  std::string method = "GET";
  Url url;
  // Written in this order, names exactly as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends the request on a new connection and reads the whole response, all
// before `deadline`; a body longer than `max_body` fails (and is not read
// further). Only "http" URLs.
base::Result<Response> Exchange(const Request& req, base::TimePoint deadline, size_t max_body);

}  // namespace quillora::upnp
