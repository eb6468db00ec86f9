// The server's side of a reply: the writer handlers get, and the small
// reply helpers every handler uses (plain-text errors, redirects, status
// texts).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/http.h"
#include "lib/httpserver/request.h"

namespace quillora::httpserver {

// The writer of one reply. Without a "Content-Length" set by the handler a
// short body is sent with its length and a longer one chunked (HTTP/1.1) or
// until the connection closes (HTTP/1.0). A HEAD request's body is counted,
// never sent.
class ResponseWriter : public base::ResponseWriter {
 public:
  // Sends the status line, the headers and what is buffered of the body.
  virtual base::Status Flush() = 0;
  // Takes the connection away from the server: the caller owns it, must
  // close it, and nothing more is written by the server for this request.
  // The returned connection first replays what the server had already read
  // past this request's header (pipelined bytes, an unread body), then
  // reads the stream. Fails once the status was written.
  virtual base::Result<base::ConnPtr> Hijack() = 0;
  // The status written so far (0 before WriteHeader or Write).
  virtual int Status() const = 0;
  // Body bytes the handler has written.
  virtual uint64_t Written() const = 0;
};

// "Not Found" for 404, "" for codes it does not know.
std::string_view StatusText(int code);

// A plain-text error reply: the text and a line feed, status code.
void Error(base::ResponseWriter& w, std::string_view text, int code);
// The reply of an unknown path: 404 "404 page not found".
void NotFound(base::ResponseWriter& w, const Request& r);
// Redirects to url (relative urls resolved against the request's path);
// GET and HEAD get a short HTML body.
void Redirect(base::ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace quillora::httpserver
