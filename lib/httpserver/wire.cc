#include "lib/httpserver/wire.h"

#include <fmt/format.h>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "conn/identify.h"
#include "lib/base/connfd.h"
#include "lib/httpserver/internal.h"
#include "lib/httpserver/response.h"

namespace quillora::httpserver {

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {
// The most a body read asks of the stream at once.
constexpr size_t kMaxBodyRead = 256 << 10;
}  // namespace

int ReadErrorCode(const base::Error& e) {
  const ReadErrorStatus* s = e.As<ReadErrorStatus>();
  return s ? s->status : 400;
}

// The parser of the message being read and the buffer under it.
class MessageReaderImpl {
 public:
  MessageReaderImpl(base::ConnPtr c, Limits limits, size_t buffer)
      : c_(std::move(c)), limits_(limits), min_read_(buffer) {}

  base::Result<Request> ReadRequest(const std::shared_ptr<MessageReaderImpl>& self);
  base::Result<Response> ReadResponse(const std::shared_ptr<MessageReaderImpl>& self, std::string_view method);
  base::Result<size_t> ReadBody(uint64_t gen, std::span<char> out);
  base::Status Discard(uint64_t max);
  bool BodyDone() const { return body_done_; }
  std::string Buffered() const { return buf_.substr(start_, end_ - start_); }
  base::Result<size_t> WaitMore() {
    if (start_ < end_) return end_ - start_;
    if (auto s = base::WaitReadable(*c_); !s) return base::Fail(s.error());
    return Fill();
  }
  const base::ConnPtr& conn() const { return c_; }

 private:
  template <typename Parser>
  base::Status Put(Parser& p, boost::system::error_code& ec, size_t& n);
  template <typename Parser>
  base::Status ReadHeader(Parser& p);
  template <typename Parser>
  base::Result<size_t> BodyPart(Parser& p, std::span<char> out);
  base::Result<size_t> CountedPart(std::span<char> out);
  // Reads more bytes from the stream into the buffer, with room for at
  // least want of them; 0 at its end.
  base::Result<size_t> Fill(size_t want = 0);
  base::Error Mapped(const boost::system::error_code& ec, bool header);
  template <typename Parser>
  void Setup(Parser& p);

  const base::ConnPtr c_;
  const Limits limits_;
  const size_t min_read_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;  // unconsumed bytes are buf_[start_, end_)
  std::optional<http::request_parser<http::buffer_body>> req_;
  std::optional<http::response_parser<http::buffer_body>> resp_;
  uint64_t gen_ = 0;  // bodies of older messages read end of stream
  bool body_done_ = true;
  std::optional<base::Error> body_err_;
  // A request body of a known length is read past the parser: counted_
  // tells, left_ is what is still to come of it.
  bool counted_ = false;
  uint64_t left_ = 0;
};

namespace {

class BodyReader final : public base::Reader {
 public:
  BodyReader(std::shared_ptr<MessageReaderImpl> impl, uint64_t gen) : impl_(std::move(impl)), gen_(gen) {}
  base::Result<size_t> Read(std::span<char> buf) override { return impl_->ReadBody(gen_, buf); }

 private:
  std::shared_ptr<MessageReaderImpl> impl_;
  uint64_t gen_;
};

class EmptyReader final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

// Bodies that are empty share one reader (it keeps no state).
const std::shared_ptr<base::Reader>& Empty() {
  static const std::shared_ptr<base::Reader> e = std::make_shared<EmptyReader>();
  return e;
}

}  // namespace

base::Result<size_t> MessageReaderImpl::Fill(size_t want) {
  const size_t room = std::max(min_read_, want);
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0 && buf_.size() - end_ < room) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < room) buf_.resize(std::max(end_ + room, buf_.size() * 2));
  auto n = c_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return *n;
}

base::Error MessageReaderImpl::Mapped(const boost::system::error_code& ec, bool header) {
  if (ec == http::error::header_limit) return internal::StatusError(431, "http: request header too large");
  if (ec == http::error::body_limit) return internal::StatusError(413, "http: request body too large");
  std::string what = header ? "malformed HTTP message: " : "malformed HTTP body: ";
  return internal::StatusError(400, what + ec.message());
}

template <typename Parser>
void MessageReaderImpl::Setup(Parser& p) {
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits_.max_header_bytes, UINT32_MAX)));
  // No limit is the largest one: this Beast compares a length with an
  // empty limit as larger.
  p.body_limit(limits_.max_body_bytes > 0 ? limits_.max_body_bytes : UINT64_MAX);
  p.eager(false);
}

// The parser's field store holds a name or a value of at most 64 KiB and
// throws past it (a chunked body's trailer fields go there too): whatever
// it throws is a header too large, never an exception out of the reader.
template <typename Parser>
base::Status MessageReaderImpl::Put(Parser& p, boost::system::error_code& ec, size_t& n) {
  try {
    n = p.put(net::const_buffer(buf_.data() + start_, end_ - start_), ec);
    return base::Ok();
  } catch (const std::length_error&) {
    return base::Fail(Mapped(http::error::header_limit, true));
  } catch (const std::exception& e) {
    return base::Fail(internal::StatusError(400, std::string("malformed HTTP message: ") + e.what()));
  }
}

template <typename Parser>
base::Status MessageReaderImpl::ReadHeader(Parser& p) {
  bool any = start_ < end_;
  while (true) {
    if (start_ < end_) {
      boost::system::error_code ec;
      size_t n = 0;
      if (auto s = Put(p, ec, n); !s) return s;
      start_ += n;
      if (p.is_header_done()) return base::Ok();
      if (ec && ec != http::error::need_more) return base::Fail(Mapped(ec, true));
      if (n > 0) continue;
      if (end_ - start_ > limits_.max_header_bytes) return base::Fail(Mapped(http::error::header_limit, true));
    }
    auto n = Fill();
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (!any) return base::Fail(base::ErrEOF());
      return base::Fail(base::ErrUnexpectedEOF());
    }
    any = true;
  }
}

template <typename Parser>
base::Result<size_t> MessageReaderImpl::BodyPart(Parser& p, std::span<char> out) {
  while (true) {
    if (p.is_done()) {
      body_done_ = true;
      return size_t{0};
    }
    if (start_ < end_) {
      auto& body = p.get().body();
      body.data = out.data();
      body.size = out.size();
      boost::system::error_code ec;
      size_t n = 0;
      auto put = Put(p, ec, n);
      start_ += n;
      size_t got = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (!put) {
        body_err_ = put.error();
        return std::unexpected(*body_err_);
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        body_err_ = Mapped(ec, false);
        return std::unexpected(*body_err_);
      }
      if (p.is_done()) body_done_ = true;
      if (got > 0) return got;
      if (body_done_) return size_t{0};
      if (n > 0) continue;
    }
    // A large body is read in pieces as large as the caller takes (up to a
    // bound), not in header-sized ones: one read of the stream per piece.
    auto n = Fill(std::min(out.size(), kMaxBodyRead));
    if (!n) {
      body_err_ = n.error();
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      boost::system::error_code ec;
      p.put_eof(ec);
      if (ec || !p.is_done()) {
        body_err_ = base::ErrUnexpectedEOF();
        return std::unexpected(*body_err_);
      }
      body_done_ = true;
      return size_t{0};
    }
  }
}

// What the buffer holds of the body first; then a large piece is read
// from the stream straight into the caller's buffer (a small one through
// the buffer, so that small reads do not each cost a read of the stream),
// never past the body's end.
base::Result<size_t> MessageReaderImpl::CountedPart(std::span<char> out) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), left_));
  size_t n = 0;
  if (start_ == end_ && want >= min_read_) {
    auto r = c_->Read(out.first(want));
    if (!r) {
      body_err_ = r.error();
      return std::unexpected(*body_err_);
    }
    n = *r;
  } else {
    if (start_ == end_) {
      auto r = Fill();
      if (!r) {
        body_err_ = r.error();
        return std::unexpected(*body_err_);
      }
    }
    n = std::min(want, end_ - start_);
    std::memcpy(out.data(), buf_.data() + start_, n);
    start_ += n;
  }
  if (n == 0) {
    body_err_ = base::ErrUnexpectedEOF();
    return std::unexpected(*body_err_);
  }
  left_ -= n;
  if (left_ == 0) body_done_ = true;
  return n;
}

base::Result<size_t> MessageReaderImpl::ReadBody(uint64_t gen, std::span<char> out) {
  if (gen != gen_ || body_done_) return size_t{0};
  if (body_err_) return std::unexpected(*body_err_);
  if (out.empty()) return size_t{0};
  if (counted_) return CountedPart(out);
  if (req_) return BodyPart(*req_, out);
  return BodyPart(*resp_, out);
}

base::Status MessageReaderImpl::Discard(uint64_t max) {
  char scratch[8192];
  uint64_t total = 0;
  while (!body_done_) {
    auto n = ReadBody(gen_, scratch);
    if (!n) return base::Fail(n.error());
    total += *n;
    if (total > max) return base::Fail("http: body too long to skip");
  }
  return base::Ok();
}

namespace {

void CopyFields(const http::fields& f, base::Headers& h, std::string* host) {
  for (const auto& field : f) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string value(field.value().data(), field.value().size());
    if (host && field.name() == http::field::host) {
      if (host->empty()) *host = std::move(value);
      continue;
    }
    h.Add(name, std::move(value));
  }
}

}  // namespace

base::Result<Request> MessageReaderImpl::ReadRequest(const std::shared_ptr<MessageReaderImpl>& self) {
  if (!body_done_) {
    if (auto s = Discard(UINT64_MAX); !s) return std::unexpected(s.error());
  }
  resp_.reset();
  req_.emplace();
  Setup(*req_);
  ++gen_;
  body_err_.reset();
  counted_ = false;
  if (auto s = ReadHeader(*req_); !s) {
    req_.reset();
    return std::unexpected(s.error());
  }
  const auto& m = req_->get();
  Request r;
  r.method.assign(m.method_string().data(), m.method_string().size());
  r.target.assign(m.target().data(), m.target().size());
  r.proto_major = m.version() / 10;
  r.proto_minor = m.version() % 10;
  CopyFields(m.base(), r.header, &r.host);
  // The path and query of the target; an absolute form carries the host.
  std::string_view t = r.target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    size_t slash = t.find_first_of("/?");
    r.host = std::string(t.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  } else if (r.method == "CONNECT" && !t.starts_with("/")) {
    r.host = std::string(t);
    t = "";
  } else if (t != "*" && !t.starts_with("/")) {
    req_.reset();
    return base::Fail(internal::StatusError(400, "malformed HTTP request: invalid request target"));
  }
  size_t q = t.find('?');
  r.raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
  auto path = PathUnescape(r.raw_path);
  if (!path) {
    req_.reset();
    return base::Fail(internal::StatusError(400, "malformed HTTP request: " + path.error().Text()));
  }
  r.path = std::move(*path);
  // HTTP/1.1 requires a Host field (an empty one is allowed).
  if (r.ProtoAtLeast(1, 1) && r.host.empty() && m.base().count(http::field::host) == 0) {
    req_.reset();
    return base::Fail(internal::StatusError(400, "missing required Host header"));
  }
  if (auto cl = req_->content_length()) r.content_length = static_cast<int64_t>(*cl);
  r.chunked = req_->chunked();
  if (!req_->chunked() && !req_->content_length()) r.content_length = 0;  // requests end at the header
  r.close = !req_->keep_alive();
  body_done_ = req_->is_done();
  // The parser has taken nothing of the body (it is not eager), and past
  // the header a body of a known length needs no parsing: its bytes are
  // counted, and copied once, into the reader's buffer.
  if (auto left = req_->content_length_remaining(); !body_done_ && !req_->chunked() && left && *left > 0) {
    counted_ = true;
    left_ = *left;
  }
  r.body = body_done_ ? Empty() : std::make_shared<BodyReader>(self, gen_);
  r.remote_addr = c_->RemoteAddr().address;
  r.local_addr = c_->LocalAddr().address;
  return r;
}

base::Result<Response> MessageReaderImpl::ReadResponse(const std::shared_ptr<MessageReaderImpl>& self,
                                                       std::string_view method) {
  if (!body_done_) {
    if (auto s = Discard(UINT64_MAX); !s) return std::unexpected(s.error());
  }
  while (true) {
    req_.reset();
    resp_.emplace();
    Setup(*resp_);
    if (method == "HEAD") resp_->skip(true);
    ++gen_;
    body_err_.reset();
    counted_ = false;
    if (auto s = ReadHeader(*resp_); !s) {
      resp_.reset();
      return std::unexpected(s.error());
    }
    const auto& m = resp_->get();
    // Interim replies (100 Continue) come before the real one.
    if (m.result_int() / 100 == 1 && m.result_int() != 101) continue;
    Response resp;
    resp.status = static_cast<int>(m.result_int());
    resp.reason.assign(m.reason().data(), m.reason().size());
    resp.proto_major = m.version() / 10;
    resp.proto_minor = m.version() % 10;
    CopyFields(m.base(), resp.header, nullptr);
    if (auto cl = resp_->content_length()) resp.content_length = static_cast<int64_t>(*cl);
    resp.chunked = resp_->chunked();
    resp.close = !resp_->keep_alive();
    body_done_ = resp_->is_done() || method == "HEAD" || !internal::BodyAllowed(resp.status);
    resp.body = body_done_ ? Empty() : std::make_shared<BodyReader>(self, gen_);
    return resp;
  }
}

MessageReader::MessageReader(base::ConnPtr c, Limits limits, size_t buffer)
    : impl_(std::make_shared<MessageReaderImpl>(std::move(c), limits, buffer)) {}
MessageReader::~MessageReader() = default;

base::Result<Request> MessageReader::ReadRequest() { return impl_->ReadRequest(impl_); }
base::Result<Response> MessageReader::ReadResponse(std::string_view method) {
  return impl_->ReadResponse(impl_, method);
}
base::Status MessageReader::DiscardBody(uint64_t max) { return impl_->Discard(max); }
bool MessageReader::BodyDone() const { return impl_->BodyDone(); }
std::string MessageReader::Buffered() const { return impl_->Buffered(); }
base::Result<size_t> MessageReader::WaitMore() { return impl_->WaitMore(); }
base::ConnPtr MessageReader::Detach() {
  std::string rest = impl_->Buffered();
  if (rest.empty()) return impl_->conn();
  return std::make_shared<conn::SharedConn>(impl_->conn(), std::move(rest));
}

base::Result<Request> ReadRequest(base::ConnPtr c, Limits limits) {
  MessageReader r(std::move(c), limits);
  return r.ReadRequest();
}

base::Result<Response> ReadResponse(base::ConnPtr c, std::string_view method, Limits limits) {
  MessageReader r(std::move(c), limits);
  return r.ReadResponse(method);
}

namespace {

// Copies a body to w, chunked or as it is; the length check guards a
// declared Content-Length.
base::Status CopyBody(base::Writer& w, std::string& head, base::Reader* body, bool chunked, int64_t length) {
  // Large pieces: a relayed body's every write may cost a cipher pass and a
  // system call on the way. A short counted body needs no more than itself.
  constexpr int64_t kPiece = 256 * 1024;
  std::string buf;
  if (body) buf.resize(static_cast<size_t>(length > 0 && length < kPiece ? length : kPiece));
  int64_t sent = 0;
  while (body) {
    auto n = body->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    std::string_view part(buf.data(), *n);
    if (length >= 0 && sent + static_cast<int64_t>(*n) > length) {
      return base::Fail("http: body longer than its Content-Length");
    }
    sent += static_cast<int64_t>(*n);
    if (!chunked && head.empty()) {
      // Past the head, a counted body's bytes go out as they came.
      if (auto s = w.Write(part); !s) return base::Fail(s.error());
      continue;
    }
    if (chunked) {
      internal::AppendChunk(head, part);
    } else {
      head.append(part);
    }
    if (auto s = w.Write(head); !s) return base::Fail(s.error());
    head.clear();
  }
  if (length >= 0 && sent != length) return base::Fail("http: body shorter than its Content-Length");
  if (chunked) head.append("0\r\n\r\n");
  if (!head.empty()) {
    if (auto s = w.Write(head); !s) return base::Fail(s.error());
  }
  return base::Ok();
}

}  // namespace

base::Status WriteRequest(base::Writer& w, const Request& r) {
  std::string head;
  std::string target = r.target;
  if (target.empty()) {
    target = r.raw_path.empty() ? EscapePath(r.path.empty() ? "/" : r.path) : r.raw_path;
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
  }
  if (target.find_first_of("\r\n ") != std::string::npos) return base::Fail("http: invalid request target");
  std::string method = r.method.empty() ? "GET" : r.method;
  if (!internal::ValidFieldName(method)) return base::Fail("http: invalid method " + method);
  fmt::format_to(std::back_inserter(head), "{} {} HTTP/{}.{}\r\n", method, target, r.proto_major, r.proto_minor);
  internal::AppendField(head, "Host", r.host);
  base::Headers h = r.header;
  h.Del("Host");
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  internal::AppendFields(head, h);
  bool has_body = r.body != nullptr && r.content_length != 0;
  bool chunked = has_body && r.content_length < 0;
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (r.content_length > 0 || (r.content_length == 0 && (method == "POST" || method == "PUT" || method == "PATCH"))) {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", r.content_length);
  }
  head.append("\r\n");
  return CopyBody(w, head, has_body ? r.body.get() : nullptr, chunked, has_body ? r.content_length : -1);
}

base::Status WriteResponse(base::Writer& w, const Response& resp) {
  std::string head;
  std::string_view reason = resp.reason.empty() ? StatusText(resp.status) : std::string_view(resp.reason);
  fmt::format_to(std::back_inserter(head), "HTTP/{}.{} {:03d} {}\r\n", resp.proto_major, resp.proto_minor,
                 resp.status, reason);
  base::Headers h = resp.header;
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  bool allowed = internal::BodyAllowed(resp.status);
  bool http11 = resp.proto_major > 1 || (resp.proto_major == 1 && resp.proto_minor >= 1);
  bool chunked = allowed && resp.content_length < 0 && http11;
  if (allowed && resp.content_length < 0 && !http11) h.Set("Connection", "close");
  internal::AppendFields(head, h);
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (allowed && resp.content_length >= 0) {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", resp.content_length);
  }
  head.append("\r\n");
  return CopyBody(w, head, allowed ? resp.body.get() : nullptr, chunked, allowed ? resp.content_length : -1);
}

}  // namespace quillora::httpserver
