/*
 * Runs one HTTP request over its own connection and collects the answer under fixed size limits.
 * Exchange writes the request, gathers bytes until the head is complete, lets ParseResponseHead
 * split it, and then reads the body in the form the headers call for: chunked, counted, or up to
 * the end of the stream. One string buffer carries the bytes through these stages, so whatever
 * arrives together with the head becomes the start of the body. Fill is the single place that
 * reads from the connection.
 */
#include "lib/upnp/httpmsg.h"

#include <charconv>

#include "lib/base/conn.h"
#include "lib/base/quote.h"

namespace quillora::upnp {
namespace {

// The limit is tested before each read, so the buffer can pass 65536 bytes by at most one 16 KiB
// read.
constexpr size_t kMaxHead = 64 << 10;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line without its CRLF or LF; false at the end of the text.
bool NextLine(std::string_view text, size_t& pos, std::string_view& line, bool& terminated) {
  // A last line without a line end is still returned, with `terminated` false. For "a\r\nb" the
  // calls give "a" with `pos` 3, then "b" with `pos` 4, then false.
  if (pos >= text.size()) return false;
  size_t nl = text.find('\n', pos);
  terminated = nl != std::string_view::npos;
  size_t end = terminated ? nl : text.size();
  line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = terminated ? nl + 1 : text.size();
  return true;
}

std::string BodyTooLong(const Url& u, size_t max) {
  return "response body of " + u.String() + " exceeds " + std::to_string(max) + " bytes";
}

// Reads more bytes into `buf`; false at the end of the stream.
base::Result<bool> Fill(base::Conn& c, std::string& buf) {
  // The end of the stream is a value here and not an error, because only the caller knows whether
  // it is normal: it ends a body without a length, but cuts short a head, a counted body or a
  // chunk.
  char tmp[16 << 10];
  auto n = c.Read(tmp);
  if (!n) {
    if (n.error().Is(base::ErrEOF())) return false;
    return base::Fail(n.error());
  }
  if (*n == 0) return false;
  buf.append(tmp, *n);
  return true;
}

// `buf` brings in the bytes already read past the head. Each round takes one size line and its
// chunk off the front of it.
base::Result<std::string> ReadChunked(base::Conn& c, std::string buf, const Url& u, size_t max_body) {
  std::string body;
  while (true) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      // Bounds a size line that never ends; it is tested only while no line feed has arrived.
      if (buf.size() > 1024) return base::Fail("malformed chunked encoding");
      auto more = Fill(c, buf);
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(base::ErrUnexpectedEOF());
    }
    std::string_view line(buf.data(), nl);
    // The extension goes first, then the carriage return and blanks: "6;x=y\r" becomes "6", and
    // "5\r" becomes "5".
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    line = Trim(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
    uint64_t size = 0;
    // The size is hexadecimal, so "40" means 64 bytes. The whole line must be consumed, which
    // rejects "zz" as well as "5g".
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || p != line.data() + line.size() || line.empty()) {
      return base::Fail("malformed chunked encoding");
    }
    // `line` points into `buf`, so the size line can be removed only after the number is parsed.
    buf.erase(0, nl + 1);
    if (size == 0) return body;  // trailers are not read
    // Subtracting avoids the overflow that adding a huge `size` to the body length could cause;
    // the body never exceeds `max_body`, so the difference cannot wrap. With a cap of 100, a first
    // chunk of 64 leaves 36, and a second one of 64 fails before it is read.
    if (size > max_body - body.size()) return base::Fail(BodyTooLong(u, max_body));
    // The two extra bytes cover the line end after the chunk data. When that is a bare LF, the
    // second byte already belongs to the next size line and stays in `buf`.
    while (buf.size() < size + 2) {
      auto more = Fill(c, buf);
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(base::ErrUnexpectedEOF());
    }
    body.append(buf, 0, size);
    buf.erase(0, size);
    if (buf.starts_with("\r\n")) {
      buf.erase(0, 2);
    } else if (buf.starts_with("\n")) {
      buf.erase(0, 1);
    } else {
      return base::Fail("malformed chunked encoding");
    }
  }
}

}  // namespace

base::Result<ResponseHead> ParseResponseHead(std::string_view text, size_t* consumed) {
  ResponseHead h;
  size_t pos = 0;
  std::string_view line;
  bool terminated = false;
  if (!NextLine(text, pos, line, terminated)) return base::Fail(base::ErrUnexpectedEOF());
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) {
    return base::Fail("malformed HTTP response " + base::Quote(line));
  }
  h.proto = std::string(line.substr(0, sp));
  // "HTTP/1.1 200 OK" gives the status "200 OK" and the code "200". A line without a reason phrase
  // also works, since the code then runs to the end.
  std::string_view status = Trim(line.substr(sp + 1));
  std::string_view code = status.substr(0, status.find(' '));
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), h.code);
  // The length test rejects "0200", the lower bound rejects "099" and "-12", and the end pointer
  // rejects "20x".
  if (code.size() != 3 || ec != std::errc() || p != code.data() + code.size() || h.code < 100) {
    return base::Fail("malformed HTTP status code " + base::Quote(code));
  }
  h.status = std::string(status);

  std::string last;
  while (NextLine(text, pos, line, terminated)) {
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !last.empty()) {
      // A folded continuation of the previous field.
      auto* values = h.headers.Values(last);
      std::string v = values->back() + " " + std::string(Trim(line));
      h.headers.Del(last);
      h.headers.Set(last, v);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail("malformed MIME header line: " + std::string(line));
    }
    last = std::string(Trim(line.substr(0, colon)));
    h.headers.Add(last, std::string(Trim(line.substr(colon + 1))));
  }
  // Written only on success, so a caller must not read it after an error.
  if (consumed) *consumed = pos;
  return h;
}

base::Result<Response> Exchange(const Request& req, base::TimePoint deadline, size_t max_body) {
  if (req.url.scheme != "http") {
    return base::Fail("unsupported protocol scheme " + base::Quote(req.url.scheme));
  }
  std::string hostport = req.url.host;
  if (hostport.empty()) return base::Fail("http: no Host in request URL");
  // The default port goes only into the dialled address; the Host header below repeats the host as
  // the URL has it.
  if (!base::SplitHostPort(hostport)) hostport += ":80";
  // Dial takes a duration and the connection an absolute time, so both come from the same
  // deadline, and connecting uses up part of the time for the rest.
  base::Duration left = deadline - base::RealClock().Now();
  if (left <= base::Duration::zero()) return base::Fail(base::Error(req.method + " " + req.url.String(), base::ErrTimeout()));
  auto conn = base::Dial("tcp", hostport, left);
  if (!conn) return base::Fail(conn.error());
  base::ConnPtr c = *conn;
  c->SetDeadline(deadline);

  std::string target = req.url.path.empty() ? "/" : req.url.path;
  if (!req.url.raw_query.empty()) target += "?" + req.url.raw_query;
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + req.url.host + "\r\n";
  for (const auto& [name, value] : req.headers) out += name + ": " + value + "\r\n";
  // A POST states its length even when the body is empty, so the server need not guess whether one
  // follows.
  if (!req.body.empty() || req.method == "POST") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  out += req.body;
  if (auto w = base::WriteAll(*c, out); !w) {
    c->Close();
    return base::Fail(w.error());
  }

  std::string buf;
  size_t head_end = std::string::npos;
  while (true) {
    // The whole buffer is searched again after each read because the empty line may be split
    // between two reads.
    head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      head_end += 4;
      break;
    }
    if (size_t lf = buf.find("\n\n"); lf != std::string::npos) {
      head_end = lf + 2;
      break;
    }
    if (buf.size() > kMaxHead) {
      c->Close();
      return base::Fail("response header of " + req.url.String() + " exceeds " + std::to_string(kMaxHead) + " bytes");
    }
    auto more = Fill(*c, buf);
    if (!more) {
      c->Close();
      return base::Fail(more.error());
    }
    if (!*more) {
      c->Close();
      return base::Fail(base::ErrUnexpectedEOF());
    }
  }
  auto head = ParseResponseHead(std::string_view(buf).substr(0, head_end));
  if (!head) {
    c->Close();
    return base::Fail(head.error());
  }
  Response resp{std::move(*head), {}};
  buf.erase(0, head_end);

  // From here on errors go through this helper, so that the connection is closed on each failing
  // path.
  auto fail = [&](base::Error e) -> base::Result<Response> {
    c->Close();
    return base::Fail(std::move(e));
  };
  std::string te = resp.head.headers.Get("Transfer-Encoding");
  std::string cl = resp.head.headers.Get("Content-Length");
  // The order matters: answers that carry no body come first whatever their headers say, then the
  // transfer encoding, which outranks a Content-Length, and last the end of the stream.
  if (resp.head.code == 204 || resp.head.code == 304 || req.method == "HEAD") {
    // no body
  } else if (!te.empty() && te != "identity") {
    if (te != "chunked") return fail(base::Error("unsupported transfer encoding " + base::Quote(te)));
    auto body = ReadChunked(*c, std::move(buf), req.url, max_body);
    if (!body) return fail(body.error());
    resp.body = std::move(*body);
  } else if (!cl.empty()) {
    uint64_t want = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
    if (ec != std::errc() || p != cl.data() + cl.size()) return fail(base::Error("bad Content-Length " + base::Quote(cl)));
    // An announced length over the cap fails before any more of the body is read.
    if (want > max_body) return fail(base::Error(BodyTooLong(req.url, max_body)));
    while (buf.size() < want) {
      auto more = Fill(*c, buf);
      if (!more) return fail(more.error());
      if (!*more) return fail(base::ErrUnexpectedEOF());
    }
    // Bytes past the announced length are dropped: "helloEXTRA" with length 5 gives "hello".
    buf.resize(want);
    resp.body = std::move(buf);
  } else {
    while (true) {
      // With neither header the server marks the end by closing, so this is the one loop where the
      // end of the stream is success. Exchange does not ask for the close itself; the caller has
      // to send that header.
      if (buf.size() > max_body) return fail(base::Error(BodyTooLong(req.url, max_body)));
      auto more = Fill(*c, buf);
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    resp.body = std::move(buf);
  }
  c->Close();
  return resp;
}

}  // namespace quillora::upnp
