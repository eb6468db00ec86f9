/*
 * Speaks the WebSocket protocol over a connection, for both the server and the client side.
 * Upgrader::Upgrade and ClientHandshake do the HTTP exchange and then build a Websocket with the
 * matching role, which decides who masks frames. Reading goes from ReadMessage through ReadFrame
 * to Fill, which buffers bytes from the connection; the first read failure is stored and returned
 * from then on. Writing builds frames in a shared buffer that Flush sends, under wmu_, which also
 * guards the flag that ends writing once a close frame has gone out. The read state has no lock,
 * so reads must not run at the same time as each other.
 */
#include "lib/httpserver/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "lib/base/base64.h"
#include "lib/httpserver/internal.h"
#include "lib/httpserver/wire.h"

namespace quillora::httpserver {

const CloseStatus* AsClose(const base::Error& e) { return e.As<CloseStatus>(); }

const base::Error& ErrReadLimit() {
  static const base::Error e("websocket: read limit exceeded");
  return e;
}

namespace {

const base::Error& ErrCloseSent() {
  static const base::Error e("websocket: close sent");
  return e;
}

base::Error ProtocolError(std::string_view what) {
  return base::Error("websocket: protocol error: " + std::string(what));
}

// Computes the handshake proof: SHA-1 over the key text as sent, not its decoded bytes, followed
// by the protocol's fixed GUID. The 20-byte digest becomes 28 base64 characters. The server sends
// this value and the client compares against it.
std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return base::Base64Std(std::string_view(reinterpret_cast<char*>(md), n));
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // n counts the continuation bytes still to come, and cp starts with the payload bits of the
    // lead byte.
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses code points written longer than needed, those above 0x10FFFF and the UTF-16
    // surrogates. For example, 0xC0 0xAF decodes to 0x2F, which is below 0x80 and so should have
    // been a single byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// XORs n bytes at p with the four-byte key, key[0] on the first byte.
void Mask(char* p, size_t n, const unsigned char key[4]) {
  uint32_t k4;
  std::memcpy(&k4, key, 4);
  // Both halves are equal, so the result is the same on little-endian and big-endian machines.
  const uint64_t k8 = (uint64_t{k4} << 32) | k4;  // the key twice, in memory order
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k8;
    std::memcpy(p + i, &v, 8);
  }
  // The eight-byte steps leave i at a multiple of four, so key[i & 3] carries on at the right key
  // byte. Applying the same key again restores the data, which is why one function serves both
  // directions.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

// Says whether a received close code may appear in a frame: 1000 and 3000 pass, while 1005, 1015
// and 2999 do not.
bool ValidCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

struct Websocket::Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

Websocket::Websocket(base::ConnPtr c, bool server, WebsocketOptions opts)
    : conn_(std::move(c)), server_(server), opts_(opts) {
  // Zero sizes fall back to 4096. For writing this is essential: with a chunk of zero the fragment
  // loops would never advance through the data.
  if (opts_.read_buffer_size == 0) opts_.read_buffer_size = 4096;
  if (opts_.write_buffer_size == 0) opts_.write_buffer_size = 4096;
}

Websocket::~Websocket() = default;

void Websocket::SetReadLimit(uint64_t n) { opts_.read_limit = n; }
void Websocket::SetPingHandler(std::function<base::Status(std::string_view)> h) { ping_handler_ = std::move(h); }
void Websocket::SetPongHandler(std::function<base::Status(std::string_view)> h) { pong_handler_ = std::move(h); }
void Websocket::SetReportControl(bool on) { report_control_ = on; }

// Makes at least n unread bytes available from rpos_ on, reading the connection only when the
// buffer is short. It may shift or reallocate rbuf_, so pointers into the buffer must be taken
// again after a call.
base::Status Websocket::Fill(size_t n) {
  while (rbuf_.size() - rpos_ < n) {
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    size_t have = rbuf_.size();
    // Asks for a full read buffer even if fewer bytes are needed, so later small frames often need
    // no read. The size is then cut back to what really arrived.
    rbuf_.resize(have + std::max(opts_.read_buffer_size, n - have));
    auto r = conn_->Read(std::span<char>(rbuf_.data() + have, rbuf_.size() - have));
    rbuf_.resize(have + (r ? *r : 0));
    if (!r) return base::Fail(r.error());
    // An end with nothing buffered is a plain end of stream; with a partial piece in hand it is an
    // unexpected one.
    if (*r == 0) return base::Fail(have == 0 ? base::ErrEOF() : base::ErrUnexpectedEOF());
  }
  return base::Ok();
}

// Reads one frame and returns its payload unmasked. The header is taken in two steps, because the
// first two bytes tell how long the rest of it is: a masked frame with a 16-bit length has 4 + 4 =
// 8 header bytes.
base::Result<Websocket::Frame> Websocket::ReadFrame() {
  if (auto s = Fill(2); !s) return std::unexpected(s.error());
  auto b0 = static_cast<uint8_t>(rbuf_[rpos_]);
  auto b1 = static_cast<uint8_t>(rbuf_[rpos_ + 1]);
  Frame f;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0F;
  bool masked = b1 & 0x80;
  uint64_t len = b1 & 0x7F;
  size_t hdr = 2;
  if (len == 126) {
    hdr = 4;
  } else if (len == 127) {
    hdr = 10;
  }
  // This must come before p is taken, since Fill can move the buffer.
  if (auto s = Fill(hdr + (masked ? 4 : 0)); !s) return std::unexpected(s.error());
  const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_);
  if (hdr == 4) {
    // Lengths are big-endian: bytes 0x01 0x2C give 300.
    len = (uint64_t{p[2]} << 8) | p[3];
  } else if (hdr == 10) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
  }
  uint8_t key[4] = {};
  if (masked) std::memcpy(key, p + hdr, 4);
  rpos_ += hdr + (masked ? 4 : 0);

  if (b0 & 0x70) return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("reserved bits set")).error());
  bool control = f.opcode >= 8;
  if ((f.opcode > 2 && f.opcode < 8) || f.opcode > 10) {
    return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("unknown opcode")).error());
  }
  // Control frames may not be fragmented or carry more than 125 bytes, so they never use the
  // extended lengths.
  if (control && (len > 125 || !f.fin)) {
    return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("bad control frame")).error());
  }
  if (len >> 63) return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("bad length")).error());
  // Clients must mask and servers must not, so the mask bit has to equal server_.
  if (masked != server_) {
    return base::Fail(
        FailRead(kCloseProtocolError, "", ProtocolError(server_ ? "unmasked client frame" : "masked server frame"))
            .error());
  }
  // Tested on the announced length, before any payload is stored. msg_size_ holds the earlier
  // fragments of the message: with a limit of 1000 and 600 bytes already in, a 500-byte fragment
  // is refused. A limit of zero turns the check off.
  if (!control && opts_.read_limit > 0 && msg_size_ + len > opts_.read_limit) {
    return base::Fail(FailRead(kCloseMessageTooBig, "message too big", ErrReadLimit()).error());
  }
  // The payload grows only as its bytes arrive.
  while (f.payload.size() < len) {
    if (rpos_ == rbuf_.size()) {
      // Fill sees an empty buffer here and reports a plain end, but payload is still owed, so the
      // error is changed to an unexpected end.
      if (auto s = Fill(1); !s) return std::unexpected(s.error() == base::ErrEOF() ? base::ErrUnexpectedEOF() : s.error());
    }
    size_t take = std::min<uint64_t>(len - f.payload.size(), rbuf_.size() - rpos_);
    f.payload.append(rbuf_, rpos_, take);
    rpos_ += take;
  }
  if (masked) Mask(f.payload.data(), f.payload.size(), key);
  return f;
}

// Ends reading for good: tries to send a close frame with the given code, ignoring whether that
// works, and stores the error that later ReadMessage calls return. It takes wmu_ through
// WriteClose, so the caller must not hold that lock.
base::Status Websocket::FailRead(int code, std::string_view text, base::Error e) {
  (void)WriteClose(code, text, {});
  read_failed_ = true;
  read_err_ = e;
  return base::Fail(std::move(e));
}

base::Result<WebsocketMessage> Websocket::ReadMessage() {
  // After a failure the position in the stream can no longer be relied on, so the stored error is
  // returned without touching the connection.
  if (read_failed_) return std::unexpected(*read_err_);
  WebsocketMessage msg;
  bool in_msg = false;
  msg_size_ = 0;
  while (true) {
    auto f = ReadFrame();
    if (!f) {
      read_failed_ = true;
      read_err_ = f.error();
      return std::unexpected(f.error());
    }
    switch (f->opcode) {
      case 9: {  // ping
        // A handler that is set replaces the automatic pong, so it has to answer the ping itself.
        if (ping_handler_) {
          (void)ping_handler_(f->payload);
        } else {
          (void)WriteControl(MessageType::kPong, f->payload, {});
        }
        if (report_control_) return WebsocketMessage{MessageType::kPing, std::move(f->payload)};
        continue;
      }
      case 10: {  // pong
        if (pong_handler_) (void)pong_handler_(f->payload);
        if (report_control_) return WebsocketMessage{MessageType::kPong, std::move(f->payload)};
        continue;
      }
      case 8: {  // close
        CloseStatus cs;
        // A close body is either empty or starts with a two-byte code, so a single byte is
        // malformed.
        if (f->payload.size() == 1) {
          return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("bad close frame")).error());
        }
        if (f->payload.size() >= 2) {
          // The code is big-endian: 0x03 0xE8 gives 1000.
          cs.code = (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
          cs.text = f->payload.substr(2);
          if (!ValidCloseCode(cs.code) || !ValidUtf8(cs.text)) {
            return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("bad close frame")).error());
          }
        }
        // Answer with the same code (none for none).
        {
          // The frame is written directly because WriteControl would lock wmu_ again. If this side
          // has already sent its close, no second one follows.
          std::lock_guard lk(wmu_);
          if (!close_sent_) {
            std::string payload;
            if (cs.code != kCloseNoStatus) {
              payload.push_back(static_cast<char>(cs.code >> 8));
              payload.push_back(static_cast<char>(cs.code & 0xFF));
            }
            (void)WriteFrame(MessageType::kClose, true, payload, false);
            close_sent_ = true;
          }
        }
        std::string text = "websocket: close " + std::to_string(cs.code);
        if (!cs.text.empty()) text += " " + cs.text;
        read_failed_ = true;
        // The status travels as the error's detail, where AsClose finds it, so callers can tell a
        // close by the peer from a broken connection.
        read_err_ = base::Error::WithDetail(std::move(text), cs);
        return std::unexpected(*read_err_);
      }
      case 0:  // continuation
        if (!in_msg) return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("stray continuation")).error());
        break;
      default:  // text, binary
        // A new data frame may not start until the current message has had its final fragment;
        // control frames are handled above and may come in between.
        if (in_msg) return base::Fail(FailRead(kCloseProtocolError, "", ProtocolError("expected continuation")).error());
        in_msg = true;
        msg.type = static_cast<MessageType>(f->opcode);
        break;
    }
    msg_size_ += f->payload.size();
    if (msg.data.empty()) {
      msg.data = std::move(f->payload);
    } else {
      msg.data += f->payload;
    }
    if (f->fin) {
      // Checked on the joined message, because a character may be split between two fragments.
      if (msg.type == MessageType::kText && !ValidUtf8(msg.data)) {
        return base::Fail(FailRead(kCloseInvalidPayload, "", base::Error("websocket: invalid UTF-8 in text")).error());
      }
      return msg;
    }
  }
}

// Appends one complete frame to out without sending it. The length takes the shortest form: 125
// bytes fit in the second header byte, 300 bytes give 126 and then 0x01 0x2C, and more than 65535
// bytes give 127 and eight length bytes. The caller must hold wmu_, since the key pool is shared.
void Websocket::AppendFrame(std::string& out, MessageType type, bool fin, std::string_view data) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<uint8_t>(type)));
  uint8_t mask_bit = server_ ? 0 : 0x80;
  if (data.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | data.size()));
  } else if (data.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(data.size() >> 8));
    out.push_back(static_cast<char>(data.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xFF));
  }
  if (!server_) {
    // Keys come from the random generator a block at a time.
    if (key_used_ + 4 > sizeof key_pool_) {
      RAND_bytes(key_pool_, sizeof key_pool_);
      key_used_ = 0;
    }
    const unsigned char* key = key_pool_ + key_used_;
    key_used_ += 4;
    out.append(reinterpret_cast<const char*>(key), 4);
    size_t at = out.size();
    out.append(data);
    // Masks the copy inside out, so the caller's data stays unchanged.
    Mask(out.data() + at, data.size(), key);
  } else {
    out.append(data);
  }
}

// Splits a message in the same way as WriteMessage, but gathers the frames in out. With a chunk of
// 4096, 10000 bytes become frames of 4096, 4096 and 1808 bytes; the first carries the type, the
// others opcode 0, and the last has the final bit.
void Websocket::AppendMessage(std::string& out, MessageType type, std::string_view data) {
  size_t chunk = opts_.write_buffer_size;
  bool first = true;
  // The test stands at the end so that an empty message still produces one final frame.
  do {
    std::string_view part = data.substr(0, chunk);
    data.remove_prefix(part.size());
    AppendFrame(out, first ? type : static_cast<MessageType>(0), data.empty(), part);
    first = false;
  } while (!data.empty());
}

base::Status Websocket::Flush(std::string& out) {
  auto s = conn_->Write(out);
  // Gives back the memory after an unusually large write instead of keeping it for the life of the
  // connection. With the default size, the buffer is dropped above 4 * 4096 + 64 = 16448 bytes of
  // capacity.
  if (out.capacity() > 4 * opts_.write_buffer_size + 64) std::string().swap(out);
  if (!s) return base::Fail(s.error());
  return base::Ok();
}

// Pass lock as false when wmu_ is already held; the lock is needed either way, because wbuf_ is
// reused by each write.
base::Status Websocket::WriteFrame(MessageType type, bool fin, std::string_view data, bool lock) {
  std::unique_lock lk(wmu_, std::defer_lock);
  if (lock) lk.lock();
  wbuf_.clear();
  AppendFrame(wbuf_, type, fin, data);
  return Flush(wbuf_);
}

base::Status Websocket::WriteMessage(MessageType type, std::string_view data) {
  if (type != MessageType::kText && type != MessageType::kBinary) {
    // Handed over before the lock is taken, since WriteControl locks wmu_ itself.
    return WriteControl(type, data, {});
  }
  // Held across all fragments, so no other message can get in between them. A control frame from
  // another thread also waits until the message is out.
  std::lock_guard lk(wmu_);
  if (close_sent_) return base::Fail(ErrCloseSent());
  size_t chunk = opts_.write_buffer_size;
  bool first = true;
  do {
    std::string_view part = data.substr(0, chunk);
    data.remove_prefix(part.size());
    auto s = WriteFrame(first ? type : static_cast<MessageType>(0), data.empty(), part, false);
    if (!s) return s;
    first = false;
  } while (!data.empty());
  return base::Ok();
}

// Sends several messages with a single write to the connection. The types are checked up front, so
// one wrong entry means nothing is sent.
base::Status Websocket::WriteMessages(std::span<const WebsocketMessage> msgs) {
  for (const auto& m : msgs) {
    if (m.type != MessageType::kText && m.type != MessageType::kBinary) {
      return base::Fail("websocket: not a data message");
    }
  }
  std::lock_guard lk(wmu_);
  if (close_sent_) return base::Fail(ErrCloseSent());
  if (msgs.empty()) return base::Ok();
  wbuf_.clear();
  for (const auto& m : msgs) AppendMessage(wbuf_, m.type, m.data);
  return Flush(wbuf_);
}

// Tells whether the next ReadMessage can finish from the buffer, without reading the connection.
// It only looks at the header and consumes nothing.
bool Websocket::MessageBuffered() const {
  // ReadMessage would return the stored error at once.
  if (read_failed_) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_);
  const size_t have = rbuf_.size() - rpos_;
  if (have < 2) return false;
  const bool fin = p[0] & 0x80;
  const uint8_t opcode = p[0] & 0x0F;
  // Fragments, pings and pongs count as not ready, since ReadMessage may have to read on after
  // them. A close frame does count, because it ends the call.
  if (!fin || opcode == 0 || opcode == 9 || opcode == 10) return false;
  uint64_t len = p[1] & 0x7F;
  size_t hdr = 2;
  if (len == 126) {
    hdr = 4;
  } else if (len == 127) {
    hdr = 10;
  }
  if (p[1] & 0x80) hdr += 4;
  if (have < hdr) return false;
  if (len == 126) {
    len = (uint64_t{p[2]} << 8) | p[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
  }
  // The header is known to be buffered by now, so the subtraction cannot wrap around.
  return len <= have - hdr;
}

base::Status Websocket::WriteControl(MessageType type, std::string_view data, base::TimePoint deadline) {
  if (static_cast<uint8_t>(type) < 8) return base::Fail("websocket: not a control frame");
  if (data.size() > 125) return base::Fail("websocket: control frame too long");
  std::lock_guard lk(wmu_);
  if (close_sent_) return base::Fail(ErrCloseSent());
  if (base::HasDeadline(deadline)) (void)conn_->SetWriteDeadline(deadline);
  auto s = WriteFrame(type, true, data, false);
  // Puts back the deadline set through SetWriteDeadline, so the one for this frame does not affect
  // later writes.
  if (base::HasDeadline(deadline)) (void)conn_->SetWriteDeadline(wdeadline_);
  // Set even if the write failed, so nothing more is sent after an attempted close.
  if (type == MessageType::kClose) close_sent_ = true;
  return s;
}

base::Status Websocket::WriteClose(int code, std::string_view text, base::TimePoint deadline) {
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(code & 0xFF));
  // Two code bytes and 123 of text make the 125 that WriteControl accepts; longer text is cut.
  payload.append(text.substr(0, 123));
  return WriteControl(MessageType::kClose, payload, deadline);
}

base::Status Websocket::SetWriteDeadline(base::TimePoint t) {
  {
    std::lock_guard lk(wmu_);
    // Remembered so that WriteControl can restore it after using a deadline of its own.
    wdeadline_ = t;
  }
  return conn_->SetWriteDeadline(t);
}

bool IsWebsocketUpgrade(const Request& r) {
  return internal::HasToken(r.header, "Connection", "upgrade") && internal::HasToken(r.header, "Upgrade", "websocket");
}

bool SameOrigin(const Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string_view host = std::string_view(origin).substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return host.size() == r.host.size() &&
         std::equal(host.begin(), host.end(), r.host.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

namespace {

// Sends the HTTP error reply and also returns it as an error, so Upgrade can refuse in one step.
// For 400 and 426 the reply names the protocol version this server speaks.
base::Error Refuse(ResponseWriter& w, int status, std::string text) {
  if (status == 400 || status == 426) w.Header().Set("Sec-WebSocket-Version", "13");
  Error(w, text, status);
  return internal::StatusError(status, std::move(text));
}

// Gathers the comma-separated entries of every header line with this name, in order, trimmed and
// without empty ones.
std::vector<std::string> SplitTokens(const base::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  if (const auto* vals = h.Values(name)) {
    for (const auto& v : *vals) {
      std::string_view rest = v;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view t = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (!t.empty()) out.emplace_back(t);
      }
    }
  }
  return out;
}

}  // namespace

// Checks the request, takes over the connection and sends the 101 reply. The checks come before
// Hijack because a refusal is still an ordinary HTTP response through w.
base::Result<WebsocketPtr> Upgrader::Upgrade(ResponseWriter& w, Request& r, const base::Headers& extra) const {
  if (!internal::HasToken(r.header, "Connection", "upgrade")) {
    return base::Fail(Refuse(w, 400, "websocket: the Connection header has no upgrade token"));
  }
  if (!internal::HasToken(r.header, "Upgrade", "websocket")) {
    return base::Fail(Refuse(w, 400, "websocket: the Upgrade header has no websocket token"));
  }
  if (r.method != "GET") return base::Fail(Refuse(w, 405, "websocket: the request method is not GET"));
  if (r.header.Get("Sec-Websocket-Version") != "13") {
    return base::Fail(Refuse(w, 400, "websocket: unsupported version (13 is required)"));
  }
  bool origin_ok = check_origin ? check_origin(r) : SameOrigin(r);
  if (!origin_ok) return base::Fail(Refuse(w, 403, "websocket: request origin not allowed"));
  std::string key = r.header.Get("Sec-Websocket-Key");
  auto raw = base::DecodeBase64Std(key);
  if (!raw || raw->size() != 16) return base::Fail(Refuse(w, 400, "websocket: missing or malformed Sec-WebSocket-Key"));
  std::string proto;
  if (!subprotocols.empty()) {
    auto asked = SplitTokens(r.header, "Sec-Websocket-Protocol");
    // The server's order decides: with subprotocols "v2", "v1" and a client asking for "v1, v2",
    // the choice is "v2". Without a match the header is left out and the upgrade still goes on.
    for (const auto& p : subprotocols) {
      if (std::find(asked.begin(), asked.end(), p) != asked.end()) {
        proto = p;
        break;
      }
    }
  }
  auto c = w.Hijack();
  if (!c) return base::Fail(Refuse(w, 500, "websocket: " + c.error().Text()));
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  internal::AppendField(out, "Sec-WebSocket-Accept", AcceptKey(key));
  if (!proto.empty()) internal::AppendField(out, "Sec-WebSocket-Protocol", proto);
  base::Headers more = extra;
  // The caller's headers may not repeat or contradict the handshake fields. Extensions are removed
  // too, as ReadFrame refuses the reserved bits they would use.
  for (const char* own : {"Upgrade", "Connection", "Sec-Websocket-Accept", "Sec-Websocket-Protocol",
                          "Sec-Websocket-Extensions"}) {
    more.Del(own);
  }
  internal::AppendFields(out, more);
  out.append("\r\n");
  if (auto s = (*c)->Write(out); !s) {
    (void)(*c)->Close();
    return base::Fail(s.error());
  }
  auto ws = std::make_shared<Websocket>(*c, true, options);
  ws->set_subprotocol(proto);
  return ws;
}

base::Result<WebsocketPtr> ClientHandshake(base::ConnPtr c, std::string_view host, std::string_view path,
                                           const base::Headers& extra, WebsocketOptions opts,
                                           base::Headers* reply_header) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key = base::Base64Std(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
  Request req;
  req.method = "GET";
  req.target = path.empty() ? "/" : std::string(path);
  req.host = std::string(host);
  req.header = extra;
  // Set after extra is copied, so these values win over the caller's.
  req.header.Set("Upgrade", "websocket");
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Sec-WebSocket-Key", key);
  req.header.Set("Sec-WebSocket-Version", "13");
  req.header.Del("Sec-Websocket-Extensions");
  req.content_length = 0;
  req.method = "GET";
  if (auto s = WriteRequest(*c, req); !s) return std::unexpected(s.error());
  MessageReader rd(c, Limits{64 * 1024, 0}, 4096);
  auto resp = rd.ReadResponse("GET");
  if (!resp) return std::unexpected(resp.error());
  // Copied before the checks, so the caller can inspect the headers of a refused handshake as
  // well.
  if (reply_header) *reply_header = resp->header;
  if (resp->status != 101) return base::Fail("websocket: bad handshake: status " + std::to_string(resp->status));
  // The accept value must match the key sent above, which shows that the peer handled this very
  // handshake.
  if (!internal::HasToken(resp->header, "Upgrade", "websocket") ||
      !internal::HasToken(resp->header, "Connection", "upgrade") ||
      resp->header.Get("Sec-Websocket-Accept") != AcceptKey(key)) {
    return base::Fail("websocket: bad handshake");
  }
  auto ws = std::make_shared<Websocket>(rd.Detach(), false, opts);
  ws->set_subprotocol(resp->header.Get("Sec-Websocket-Protocol"));
  return ws;
}

}  // namespace quillora::httpserver
