// The answering side of KCP: reads every datagram of one socket, routes it to
// the session of its source address and creates a session for a source it
// has not seen, queueing it for AcceptKCP.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kcp/sess.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"

namespace quillora::kcp {

class Listener final : public base::Listener, public std::enable_shared_from_this<Listener> {
 public:
  static constexpr size_t kAcceptBacklog = 128;

  struct Private;  // construction key
  Listener(Private, base::PacketConnPtr conn);
  // Ends the reading task by setting a passed read deadline on the socket.
  ~Listener() override;

  base::Result<UDPSessionPtr> AcceptKCP();
  base::Result<base::ConnPtr> Accept() override;
  // Stops accepting: AcceptKCP fails and no new sessions are made. Sessions
  // already made keep working; the socket stays open.
  base::Status Close() override;
  base::Addr ListenAddr() const override { return Addr(); }
  base::Addr Addr() const;

  base::Status SetDeadline(base::TimePoint t);
  base::Status SetReadDeadline(base::TimePoint t);
  base::Status SetWriteDeadline(base::TimePoint t);
  base::Status SetReadBuffer(int bytes);
  base::Status SetWriteBuffer(int bytes);
  base::Status SetDSCP(int dscp);

  // Called by a closing session: forgets it; true when it was known.
  bool closeSession(const base::Addr& remote);

  // Sessions currently routed (tests).
  size_t SessionCount() const;

 private:
  friend base::Result<std::shared_ptr<Listener>> ServeConn(base::PacketConnPtr conn);

  void Monitor();
  void PacketInput(std::span<const char> data, const base::Addr& from);
  void NotifyReadError(const base::Error& e);

  const base::PacketConnPtr conn_;

  mutable std::shared_mutex sessionLock_;
  std::unordered_map<std::string, UDPSessionPtr> sessions_;  // guarded by sessionLock_

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<UDPSessionPtr> chAccepts_;
  std::optional<base::Error> socketReadError_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rd_{0};  // accept deadline, ns since the epoch; 0 = none

  base::TaskGroup tasks_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Serves KCP on a socket the caller owns and closes. Never fails.
base::Result<ListenerPtr> ServeConn(base::PacketConnPtr conn);

}  // namespace quillora::kcp
