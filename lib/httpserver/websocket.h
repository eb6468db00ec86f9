// Websocket connections: the server's upgrade of an HTTP request and the
// client's handshake on a stream, then whole messages both ways. A read
// task and a write task may use one connection at the same time; pings are
// answered by the reading side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/http.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace quillora::httpserver {

enum class MessageType : uint8_t {
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Close codes.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kCloseMessageTooBig = 1009;

// The detail of an error that ends reading because the peer closed:
// its code (1005 when it sent none) and text.
struct CloseStatus {
  int code = kCloseNoStatus;
  std::string text;
};
// The peer's close, when e is one.
const CloseStatus* AsClose(const base::Error& e);
// "websocket: read limit exceeded": a message over the read limit (the
// connection sent close 1009).
const base::Error& ErrReadLimit();

struct WebsocketMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

struct WebsocketOptions {
  size_t read_buffer_size = 16384;
  // Larger messages go out in frames of this size.
  size_t write_buffer_size = 16384;
  // Largest message read; zero: no limit.
  uint64_t read_limit = 0;
};

class Websocket {
 public:
  // c is the stream after the handshake; server: frames read must be
  // masked and frames written are not; a client masks what it writes.
  Websocket(base::ConnPtr c, bool server, WebsocketOptions opts = {});
  ~Websocket();
  Websocket(const Websocket&) = delete;
  Websocket& operator=(const Websocket&) = delete;

  // The next text or binary message. A ping is answered with a pong (or
  // given to the ping handler), a pong goes to the pong handler; neither is
  // returned unless report_control is set. A close from the peer is
  // answered and ends reading with an error carrying its CloseStatus.
  base::Result<WebsocketMessage> ReadMessage();
  // One message (text or binary) under the write lock.
  base::Status WriteMessage(MessageType type, std::string_view data);
  // Messages (text or binary) framed as WriteMessage frames them, sent in
  // one write under the write lock.
  base::Status WriteMessages(std::span<const WebsocketMessage> msgs);
  // Whether the bytes already read hold a whole text, binary or close
  // frame that ends its message, so that the next ReadMessage returns (or
  // fails) without waiting for the peer. For the reading task.
  bool MessageBuffered() const;
  // A control frame (ping, pong, close) with a write deadline for it alone
  // (zero: the connection's deadline).
  base::Status WriteControl(MessageType type, std::string_view data, base::TimePoint deadline = {});
  // Sends a close frame with code and text.
  base::Status WriteClose(int code, std::string_view text, base::TimePoint deadline = {});

  void SetReadLimit(uint64_t n);
  // Handlers of control frames, run on the reading task. The default ping
  // handler sends the pong; the default pong handler does nothing.
  void SetPingHandler(std::function<base::Status(std::string_view)> h);
  void SetPongHandler(std::function<base::Status(std::string_view)> h);
  // Return pings and pongs from ReadMessage (after their handlers ran).
  void SetReportControl(bool on);

  base::Status SetReadDeadline(base::TimePoint t) { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t);
  // Closes the stream without a close frame; wakes blocked calls.
  base::Status Close() { return conn_->Close(); }
  base::Addr LocalAddr() const { return conn_->LocalAddr(); }
  base::Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  // The subprotocol agreed in the handshake.
  const std::string& Subprotocol() const { return subprotocol_; }
  void set_subprotocol(std::string p) { subprotocol_ = std::move(p); }

 private:
  struct Frame;
  base::Result<Frame> ReadFrame();
  base::Status Fill(size_t n);
  base::Status WriteFrame(MessageType type, bool fin, std::string_view data, bool lock = true);
  // Appends one frame to out; the caller holds wmu_.
  void AppendFrame(std::string& out, MessageType type, bool fin, std::string_view data);
  // Appends the frames of one text or binary message to out.
  void AppendMessage(std::string& out, MessageType type, std::string_view data);
  // Writes out and drops its memory when a batch made it large.
  base::Status Flush(std::string& out);
  base::Status FailRead(int code, std::string_view text, base::Error e);

  const base::ConnPtr conn_;
  const bool server_;
  WebsocketOptions opts_;

  // The reading side; used by one reading task.
  std::string rbuf_;
  size_t rpos_ = 0;
  std::function<base::Status(std::string_view)> ping_handler_, pong_handler_;
  bool report_control_ = false;
  bool read_failed_ = false;
  std::optional<base::Error> read_err_;  // ends every later read
  uint64_t msg_size_ = 0;                // of the message being read

  std::mutex wmu_;  // serialises frames written; guards close_sent_, wbuf_, wdeadline_, the keys
  bool close_sent_ = false;
  std::string wbuf_;
  unsigned char key_pool_[256] = {};  // masking keys not used yet (a client's)
  size_t key_used_ = sizeof key_pool_;
  base::TimePoint wdeadline_{};  // the caller's write deadline
  std::string subprotocol_;
};
using WebsocketPtr = std::shared_ptr<Websocket>;

// The server's side of the handshake.
struct Upgrader {
  WebsocketOptions options;
  // Whether a request's Origin is allowed; by default a request without
  // Origin, or whose Origin names the request's own host, is.
  std::function<bool(const Request&)> check_origin;
  // Subprotocols the server speaks, in its order of preference.
  std::vector<std::string> subprotocols;

  // Checks the request, takes the connection over and answers 101 with
  // extra (Set-Cookie, ...); the result owns the stream. A refused request
  // is answered as a plain-text HTTP error with the failure's text and
  // status, which the error also carries (ReadErrorCode).
  base::Result<WebsocketPtr> Upgrade(ResponseWriter& w, Request& r, const base::Headers& extra = {}) const;
};

// True when the request asks for a websocket.
bool IsWebsocketUpgrade(const Request& r);
// The default Origin check.
bool SameOrigin(const Request& r);

// The client's handshake on a stream: GET path with host and extra header
// fields; a reply other than 101 with the right accept key fails. The
// reply's header fields are given back in reply_header when asked.
base::Result<WebsocketPtr> ClientHandshake(base::ConnPtr c, std::string_view host, std::string_view path,
                                           const base::Headers& extra = {}, WebsocketOptions opts = {},
                                           base::Headers* reply_header = nullptr);

}  // namespace quillora::httpserver
