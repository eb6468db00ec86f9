// Connections: one stream interface that every transport and wrapper of the
// product implements (TCP, unix sockets, in-process pairs, enciphered links,
// multiplexed streams, KCP sessions), so that they stack; plus listeners and
// packet (UDP) connections.
//
// Semantics every implementation keeps:
// - Read returns at least one byte, or 0 at end of stream, or an error.
// - Write writes everything or fails.
// - A passed deadline fails a blocked or later call with ErrTimeout (Timeout()
//   is true); a zero TimePoint clears the deadline. Setting a deadline while
//   a call is blocked applies to that call.
// - Close wakes blocked readers and writers, which then fail with ErrClosed;
//   closing twice is harmless.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::base {

struct Addr {
  std::string network;  // "tcp", "udp", "unix", "pipe", ...
  std::string address;  // "127.0.0.1:8896", "[::1]:53", "/tmp/x.sock"
  const std::string& String() const { return address; }
  bool operator==(const Addr&) const = default;
};

class Conn : public Reader, public Writer {
 public:
  ~Conn() override = default;
  Result<size_t> Read(std::span<char> buf) override = 0;
  Result<size_t> Write(std::string_view data) override = 0;
  virtual Status Close() = 0;
  // Half-close: the peer reads end of stream; reading goes on.
  virtual Status CloseWrite() { return Fail(ErrNotSupported()); }
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;
  virtual Status SetDeadline(TimePoint t) {
    if (auto s = SetReadDeadline(t); !s) return s;
    return SetWriteDeadline(t);
  }
  // Writes the pieces in order as one Write would write their joined bytes:
  // everything or fails. The default joins them; connections that can
  // write them without joining (sockets, enciphering wrappers) override it.
  virtual Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) {
    if (bufs.size() == 1) return Write(bufs[0]);
    std::string joined;
    size_t n = 0;
    for (auto b : bufs) n += b.size();
    joined.reserve(n);
    for (auto b : bufs) joined.append(b);
    return Write(joined);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// A connection that passes every call to an inner one: wrappers derive from
// it and override only the calls they change.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr inner) : conn_(std::move(inner)) {}
  Result<size_t> Read(std::span<char> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::string_view data) override { return conn_->Write(data); }
  Status Close() override { return conn_->Close(); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Status SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }

 protected:
  const ConnPtr conn_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<ConnPtr> Accept() = 0;
  // Wakes a blocked Accept, which then fails with ErrClosed.
  virtual Status Close() = 0;
  virtual Addr ListenAddr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

struct Packet {
  size_t size = 0;
  Addr from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Result<Packet> ReadFrom(std::span<char> buf) = 0;
  virtual Result<size_t> WriteTo(std::string_view data, const Addr& to) = 0;
  virtual Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Reads exactly buf.size() bytes: ErrEOF when the stream ended before the
// first byte, ErrUnexpectedEOF when it ended later.
Status ReadFull(Reader& c, std::span<char> buf);
// Write that reports a short count as ErrShortWrite (for connections whose
// Write may return less).
Status WriteAll(Writer& c, std::string_view data);
// Reads until end of stream (or `limit` bytes, then fails).
Result<std::string> ReadAll(Reader& c, size_t limit = SIZE_MAX);

// "host:port" helpers with bracketed IPv6 hosts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// Dialling and listening over POSIX sockets. Networks: "tcp", "tcp4", "tcp6",
// "udp", "udp4", "udp6", "unix". A zero timeout waits as long as the system.
Result<ConnPtr> Dial(std::string_view network, std::string_view address, Duration timeout = Duration::zero());
Result<ListenerPtr> Listen(std::string_view network, std::string_view address);
Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address);
// A hook run on every new socket before it connects or binds: the network
// ("tcp4", "tcp6", "udp4", "udp6", "unix"), the address being dialled or
// bound ("host:port") and the descriptor; an error fails that dial or listen.
using SocketControl = std::function<Status(std::string_view network, std::string_view address, int fd)>;

// Dial with a socket control hook (Dial above is a Dialer without one).
struct Dialer {
  Duration timeout = Duration::zero();
  SocketControl control;
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) const;
};

// Listen and ListenPacket with a socket control hook.
struct ListenConfig {
  SocketControl control;
  Result<ListenerPtr> Listen(std::string_view network, std::string_view address) const;
  Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address) const;
};

// Runs fn with the system descriptor of a packet connection made by
// ListenPacket (to set a socket option), while the connection cannot be
// closed under it; ErrNotSupported for any other packet connection,
// ErrClosed for a closed one.
Status ControlPacketConn(PacketConn& pc, const std::function<Status(int fd)>& fn);

// Two in-process connections joined back to back, each side buffering up to
// `buffer` bytes that the other has not read yet.
std::pair<ConnPtr, ConnPtr> ConnPair(size_t buffer = 64 * 1024);

}  // namespace quillora::base
