// Swap streams: streams opened over a relay that move onto a direct link
// while open, without losing, repeating or reordering bytes. A listener
// hands out every stream of its session as a SwapConn; a swap gives each
// SwapConn a second connection, on which it goes on once the old stream is
// finished in each direction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/stop.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace quillora::swapsmux {

// One stream of a session.
class SwapStream : public base::Conn {
 public:
  virtual uint32_t ID() const = 0;
  // Closed when the stream has ended.
  virtual base::StopSignal& GetDieCh() = 0;
  // Closed when its write side is closed.
  virtual base::StopSignal& GetDieWCh() = 0;
  // Closed when the peer has finished writing on it.
  virtual base::StopSignal& GetPeerFinCh() = 0;
  // Write that tells how much the stream took before an error.
  virtual std::pair<size_t, std::optional<base::Error>> WriteSome(std::string_view data) = 0;
};
using SwapStreamPtr = std::shared_ptr<SwapStream>;

// The session under a listener.
class SwapSession {
 public:
  virtual ~SwapSession() = default;
  virtual base::Result<SwapStreamPtr> AcceptSwapStream() = 0;
  virtual base::Status Close() = 0;
  virtual base::StopSignal& GetDieCh() = 0;
  virtual bool IsClosed() = 0;
  virtual base::Result<SwapStreamPtr> OpenSwapStream() = 0;
};

// What a listener needs to move streams; the peer transport implements it.
class SwapConnProcessor {
 public:
  virtual ~SwapConnProcessor() = default;
  virtual void OnClientConnected(const std::string& user_token, const std::string& device_id) = 0;
  // A new connection over a direct path on which the peer's serving side
  // calls SwapServerConn of its listener of the same name.
  virtual base::Result<base::ConnPtr> OpenClientSwapConn(const std::string& name) = 0;
  // A new ordinary connection over a direct path, in place of a stream.
  virtual base::Result<base::ConnPtr> OpenDirectSwapConn(const std::string& name) = 0;
};

class SwapConnListener {
 public:
  virtual ~SwapConnListener() = default;
  virtual void CloseSwapConn(uint32_t id) = 0;
  virtual const std::string& Name() const = 0;
};

// Writes the swap request for stream `id` on the new connection.
using SwapFunc = std::function<base::Status(uint32_t id, const base::ConnPtr& conn)>;

const base::Error& ErrAlreadySwapped();     // "already swapped"
const base::Error& ErrConnAlreadyClosed();  // "connection already closed"
const base::Error& ErrNotFindConn();        // "not find conn to swap"

class SwapConn final : public base::Conn {
 public:
  SwapConn(bool client, SwapStreamPtr orig, std::weak_ptr<SwapConnListener> listener, base::Clock& clock);

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Status Close() override;
  bool IsClosed();
  bool IsSwapped();
  uint32_t ID() const { return id_; }
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;

  base::Status doClientSwap(base::ConnPtr conn, const SwapFunc& fn);
  base::Status doServerSwap(base::ConnPtr conn);

 private:
  // The swap connection once it may carry the stream's bytes: on the
  // client side only after the swap request was written, so that no byte
  // of the stream reaches the new connection before the request, nor goes
  // there when the request fails.
  base::ConnPtr swapConn();
  // Waits while a client swap is still writing its request; false when the
  // read deadline passed first.
  bool waitSwapSettled();
  enum class OldWriteSide { kClose, kKeep, kTimeout };
  // On the client side, decides whether the old stream's write side may be
  // closed now: only once the peer finished the old stream (it recorded
  // the swap) or our own write side closed.
  OldWriteSide clientOldWriteSide();
  base::Status recordSwap(base::ConnPtr conn, bool ready);

  const bool client_;
  const uint32_t id_;
  const SwapStreamPtr orig_;
  const std::weak_ptr<SwapConnListener> listener_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable settled_cv_;  // a pending client swap was settled
  base::ConnPtr swap_;       // guarded by mu_
  bool swap_ready_ = false;  // swap_ may carry bytes; guarded by mu_
  bool closed_ = false;      // guarded by mu_
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};
  // Held by Write for a whole call and by the server's swap while it
  // closes the old write side, so that no write is cut in two.
  std::mutex write_mu_;
  // The client's writer waited its time for the peer once and went on over
  // the old stream; later writes do not wait again. Guarded by write_mu_.
  bool waited_ = false;
};
using SwapConnPtr = std::shared_ptr<SwapConn>;

class SwapListener final : public SwapConnListener, public std::enable_shared_from_this<SwapListener> {
 public:
  static std::shared_ptr<SwapListener> New(std::string name, bool close_all_conns, std::shared_ptr<SwapSession> sess,
                                           std::shared_ptr<SwapConnProcessor> processor,
                                           base::Clock& clock = base::RealClock());

  base::Result<SwapConnPtr> AcceptStream();
  base::Result<base::ConnPtr> OpenStream();
  base::Status SwapClientConns(const SwapFunc& fn);
  base::Status SwapServerConn(const std::string& name, uint32_t id, base::ConnPtr conn);
  void CloseSwapConn(uint32_t id) override;
  const std::string& Name() const override { return name_; }
  base::Status Close();
  bool IsClosed();
  base::StopSignal& GetDieCh() { return sess_->GetDieCh(); }

  bool Swapped();
  size_t NumConns();

 private:
  SwapListener(std::string name, bool close_all_conns, std::shared_ptr<SwapSession> sess,
               std::shared_ptr<SwapConnProcessor> processor, base::Clock& clock);
  void restoreFrom(const std::vector<SwapConnPtr>& list, size_t pos);

  const std::string name_;
  const std::shared_ptr<SwapSession> sess_;
  const std::shared_ptr<SwapConnProcessor> processor_;
  const bool close_all_conns_;
  base::Clock& clock_;
  const base::TimePoint created_;

  std::mutex mu_;  // guards conns_, swapped_, closed_
  std::map<uint32_t, SwapConnPtr> conns_;
  bool swapped_ = false;
  bool closed_ = false;
};

// A relayed TCP connection carrying one stream.
class TcpSwapStream final : public SwapStream {
 public:
  TcpSwapStream(base::ConnPtr conn, uint32_t id) : conn_(std::move(conn)), id_(id) {}
  uint32_t ID() const override { return id_; }
  base::StopSignal& GetDieCh() override { return die_r_; }
  base::StopSignal& GetDieWCh() override { return die_w_; }
  base::StopSignal& GetPeerFinCh() override { return die_r_; }
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override { return conn_->Write(data); }
  std::pair<size_t, std::optional<base::Error>> WriteSome(std::string_view data) override;
  base::Status CloseWrite() override;
  base::Status Close() override;
  base::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override { return conn_->SetDeadline(t); }

 private:
  const base::ConnPtr conn_;
  const uint32_t id_;
  std::mutex die_mu_;  // guards closing the two signals together with the half close
  base::StopSignal die_r_, die_w_;
};

// A multiplexer stream as a swap stream.
class SmuxSwapStream final : public SwapStream {
 public:
  explicit SmuxSwapStream(smux::StreamPtr s) : s_(std::move(s)) {}
  uint32_t ID() const override { return s_->ID(); }
  base::StopSignal& GetDieCh() override { return s_->GetDieCh(); }
  base::StopSignal& GetDieWCh() override { return s_->GetDieWCh(); }
  base::StopSignal& GetPeerFinCh() override { return s_->GetPeerFinCh(); }
  base::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return s_->Write(data); }
  std::pair<size_t, std::optional<base::Error>> WriteSome(std::string_view data) override {
    return s_->WriteSome(data);
  }
  base::Status CloseWrite() override { return s_->CloseWrite(); }
  base::Status Close() override { return s_->Close(); }
  base::Addr LocalAddr() const override { return s_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return s_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  smux::StreamPtr s_;
};

// A multiplexer session as a swap session.
class smuxSwapSession final : public SwapSession {
 public:
  explicit smuxSwapSession(std::shared_ptr<smux::Session> s) : s_(std::move(s)) {}
  base::Result<SwapStreamPtr> AcceptSwapStream() override;
  base::Result<SwapStreamPtr> OpenSwapStream() override;
  base::Status Close() override { return s_->Close(); }
  base::StopSignal& GetDieCh() override { return s_->GetDieCh(); }
  bool IsClosed() override { return s_->IsClosed(); }

 private:
  std::shared_ptr<smux::Session> s_;
};

}  // namespace quillora::swapsmux
