// One listening port for TLS and plain connections: the first byte of each
// accepted connection says whether it starts a TLS handshake (0x16); only
// those are wrapped in a TLS server connection.
//
// The accepting task decides at once when the first byte is there within
// 2 ms; otherwise the byte is awaited on a task of the connection's own
// (at most sniff_tasks at once). Accept hands out connections in the order
// they are decided: a client that connects and stays silent delays only
// itself.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "lib/tlsconn/tlsconn.h"

namespace talvorine::tlsutil {

namespace base = quillora::base;
namespace tlsconn = quillora::tlsconn;

// "failed to identify socket type": no first byte came (silence, end of
// stream or an error); the connection is served as plain.
const base::Error& errSocketKindUnknown();

// A connection whose first byte was read ahead; Read gives it back first.
class UnionedConnection final : public base::ConnWrapper {
 public:
  UnionedConnection(char first, base::ConnPtr conn) : base::ConnWrapper(std::move(conn)), first_(first) {}
  // The held byte alone (an empty buffer keeps it), then the connection's
  // own reads.
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::optional<char> first_;
};

struct DowngradingOptions {
  // How long a new connection has to send its first byte.
  base::Duration first_byte_wait = std::chrono::seconds(1);
  // Connections awaited at once; further ones wait in the system's backlog.
  int sniff_tasks = 64;
};

class DowngradingListener final : public base::Listener {
 public:
  DowngradingListener(base::ListenerPtr inner, tlsconn::ContextPtr tlsConfig, DowngradingOptions opts = {});
  ~DowngradingListener() override;

  struct Accepted {
    base::ConnPtr conn;
    bool isTLS = false;
    // errSocketKindUnknown (with the untouched connection) or the accept
    // error (without one).
    std::optional<base::Error> err;
  };
  // The next decided connection, not wrapped in TLS.
  Accepted AcceptNoWrapTLS();
  // The next decided connection: a TLS server connection (handshake on
  // first use) for a TLS client, the plain connection otherwise.
  base::Result<base::ConnPtr> Accept() override;
  // Stops accepting, closes connections still being awaited and joins the
  // tasks.
  base::Status Close() override;
  base::Addr ListenAddr() const override { return inner_->ListenAddr(); }

 private:
  void AcceptLoop();
  // Waits up to `wait` more for the first byte, then decides.
  void Sniff(base::ConnPtr c, base::Duration wait);
  // Hands the connection out by what its first read gave.
  void Decide(const base::ConnPtr& c, const base::Result<size_t>& n, char first);
  // How long the accepting task itself waits for a first byte before a
  // task of the connection's own takes over.
  static constexpr base::Duration kInlineWait = std::chrono::milliseconds(2);
  bool TakeSlot();
  void GiveSlot();

  const base::ListenerPtr inner_;
  const tlsconn::ContextPtr tls_;
  const DowngradingOptions opts_;
  base::Queue<Accepted> decided_;

  std::mutex mu_;
  std::condition_variable slot_cv_;
  int busy_ = 0;                      // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::set<base::ConnPtr> sniffing_;  // guarded by mu_

  base::TaskGroup tasks_;
};

}  // namespace talvorine::tlsutil
