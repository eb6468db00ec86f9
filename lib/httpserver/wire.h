// HTTP/1.x messages on a stream: reading requests and responses (through
// a buffered reader that keeps what it read ahead), and writing them. The
// server uses these for every connection; forwarding code uses them on
// peer streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/http.h"
#include "lib/httpserver/request.h"

namespace quillora::httpserver {

struct Limits {
  // Request or status line plus header fields.
  size_t max_header_bytes = 1 << 20;
  // Largest body; zero: no limit.
  uint64_t max_body_bytes = 0;
};

// Read failures that carry a reply status: 431 for a header over the limit,
// 413 for a body over it, 400 for anything malformed.
struct ReadErrorStatus {
  int status = 400;
};
// The reply status of a read failure (400 when it carries none).
int ReadErrorCode(const base::Error& e);

// A reply read from a stream.
struct Response {
  int status = 0;
  std::string reason;      // "OK"
  int proto_major = 1;
  int proto_minor = 1;
  base::Headers header;
  int64_t content_length = -1;  // -1: chunked or until the end of the stream
  bool chunked = false;
  bool close = false;
  std::shared_ptr<base::Reader> body;  // never null once read
};

class MessageReaderImpl;

// Reads messages from one stream through one buffer, so that bytes read
// past a message stay for the next one. A message's body must be read (or
// is skipped) before the next message is read.
class MessageReader {
 public:
  explicit MessageReader(base::ConnPtr c, Limits limits = {}, size_t buffer = 16 * 1024);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next request; ErrEOF when the stream ends cleanly before one. The
  // request's addresses come from the connection.
  base::Result<Request> ReadRequest();
  // The next reply to a request of method (a HEAD reply has no body).
  base::Result<Response> ReadResponse(std::string_view method = "GET");
  // Drops what is left of the current body; an error when the body fails
  // or is longer than max (the stream is then unusable).
  base::Status DiscardBody(uint64_t max = UINT64_MAX);
  // The current body has been read to its end.
  bool BodyDone() const;
  // Waits until bytes past the current message are buffered (reading the
  // stream once when none are); their count, 0 at the stream's end. The
  // current body must be done.
  base::Result<size_t> WaitMore();
  // The bytes read from the stream past what the reader consumed.
  std::string Buffered() const;
  // A connection that replays Buffered(), then reads the stream (the reader
  // must not be used afterwards).
  base::ConnPtr Detach();

 private:
  std::shared_ptr<MessageReaderImpl> impl_;
};

// One-shot forms for a stream that carries a single message (the body
// reads from the stream through the reader's buffer).
base::Result<Request> ReadRequest(base::ConnPtr c, Limits limits = {});
base::Result<Response> ReadResponse(base::ConnPtr c, std::string_view method = "GET", Limits limits = {});

// Writes a request: request line (the target as given, else the escaped
// path and query), "Host", the header fields and the body (with its
// Content-Length when known, chunked when content_length is -1 and a body
// is given).
base::Status WriteRequest(base::Writer& w, const Request& r);
// Writes a reply; a body without a known length is sent chunked to
// HTTP/1.1 (the default) and until the end of the stream otherwise.
base::Status WriteResponse(base::Writer& w, const Response& resp);

}  // namespace quillora::httpserver
