// A KCP conversation over a datagram socket, offered as an ordinary
// connection. Created on the dialling side by NewConn and on the answering
// side by a Listener; the process-wide scheduler keeps its engine ticking.
// Sessions never close the socket they were given: its creator does. A
// dialling session reads the socket until it fails, or until the session is
// destroyed, which ends its reading task by setting a passed read deadline on
// the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kcp/kcp.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"

namespace quillora::kcp {

class Listener;

// "timeout": what a passed session or listener deadline returns. It wraps
// the foundation's time-out, so generic code sees Timeout() too.
const base::Error& ErrTimeout();
// "invalid operation": a socket option the socket does not offer.
const base::Error& ErrInvalidOperation();

class UDPSession final : public base::Conn, public std::enable_shared_from_this<UDPSession> {
 public:
  ~UDPSession() override;

  // Returns at most one segment's payload in stream mode; queued data is
  // returned even after the deadline has passed or the session was closed.
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Accepted whole once the send window has room, however far it overshoots.
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override;
  base::Status Close() override;
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override { return remote_; }
  base::Status SetDeadline(base::TimePoint t) override;
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;

  void SetStreamMode(bool enable);
  void SetWriteDelay(bool delay);
  void SetACKNoDelay(bool nodelay);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int sndwnd, int rcvwnd);
  // False and no change above 1500 bytes, or when segments in flight would
  // not fit the smaller size.
  bool SetMtu(int mtu);
  void SetDUP(int dup);
  // The datagram socket interface offers none of these options.
  base::Status SetReadBuffer(int bytes);
  base::Status SetWriteBuffer(int bytes);
  base::Status SetDSCP(int dscp);

  uint32_t GetConv() const { return conv_; }
  uint32_t GetRTO();
  int32_t GetSRTT();
  int32_t GetSRTTVar();
  // Acknowledgements waiting to be sent (tests watch it after Close).
  size_t PendingAcks();

  struct Private;  // construction key

  UDPSession(Private, uint32_t conv, std::shared_ptr<Listener> l, base::PacketConnPtr conn, base::Addr remote);

 private:
  friend class Listener;
  friend std::shared_ptr<UDPSession> NewConn3(uint32_t, const base::Addr&, base::PacketConnPtr);
  static std::shared_ptr<UDPSession> Create(uint32_t conv, std::shared_ptr<Listener> l, base::PacketConnPtr conn,
                                            base::Addr remote);

  void Output(const char* buf, size_t size);
  void Uncork();          // mu_ held
  void UpdateTask();
  void ScheduleUpdate(uint32_t waitMs);
  void ReadLoop();
  // Hands one datagram to the engine.
  void PacketInput(std::span<const char> data);
  void NotifyReadEvent();
  void NotifyWriteEvent();
  void NotifyReadError(const base::Error& e);
  void NotifyWriteError(const base::Error& e);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  bool WindowHasRoom() const;  // mu_ held

  const uint32_t conv_;
  const base::PacketConnPtr conn_;
  const base::Addr remote_;
  const std::weak_ptr<Listener> l_;
  const bool dialling_;

  std::mutex mu_;  // guards kcp_, txqueue_, recvbuf_, bufptr_ and the settings below
  std::unique_ptr<KCP> kcp_;
  std::vector<char> recvbuf_;
  size_t bufptr_off_ = 0, bufptr_len_ = 0;
  bool ackNoDelay_ = false;
  bool writeDelay_ = false;
  int dup_ = 0;
  struct TxItem {
    char* buf;
    size_t len;
  };
  std::vector<TxItem> txqueue_;

  // Events, deadlines and stored errors; waits happen on ev_cv_ under ev_mu_.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  bool readEvent_ = false;       // guarded by ev_mu_
  bool writeEvent_ = false;      // guarded by ev_mu_
  base::TimePoint rd_{}, wd_{};  // guarded by ev_mu_
  std::optional<base::Error> socketReadError_;   // guarded by ev_mu_
  std::optional<base::Error> socketWriteError_;  // guarded by ev_mu_
  std::atomic<bool> closed_{false};

  base::TaskGroup tasks_;  // the dialling side's reading task
};

using UDPSessionPtr = std::shared_ptr<UDPSession>;

// Dialling side. `raddr` is resolved as a UDP address; the conversation
// number is random.
base::Result<UDPSessionPtr> NewConn(std::string_view raddr, base::PacketConnPtr conn);
// Fails, creating nothing, when the random source fails.
base::Result<UDPSessionPtr> NewConn2(const base::Addr& raddr, base::PacketConnPtr conn);
UDPSessionPtr NewConn3(uint32_t convid, const base::Addr& raddr, base::PacketConnPtr conn);

// A conversation number from the system's cryptographically secure random
// source, read as a little-endian 32-bit value; the source's error when it
// fails.
base::Result<uint32_t> DrawConv();
// Replaces the random source (nullptr restores the system's); for tests.
void SetRandSourceForTest(std::function<base::Status(std::span<char>)> src);

}  // namespace quillora::kcp
