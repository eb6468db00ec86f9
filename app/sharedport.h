// The shared local port of an instance: every accepted connection is
// classified from its first seven bytes within the header deadline of its
// HTTP options (10 seconds unless the program set another) and handed to the
// HTTP server (public access on), to the TLS server once the owner has one,
// or to the message server, which reads an encrypted message header keyed
// by the server key and routes it by action and path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conn/identify.h"
#include "lib/base/budget.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/origin.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/httpserver/server.h"
#include "msgrouter/router.h"

namespace quillora::app {

// How long a TLS client may take over its handshake.
inline constexpr base::Duration kIdentifyTimeout = std::chrono::seconds(10);

// The origin of a connection the local listener accepted from remote_addr:
// local from a loopback address or one of own_ips (this computer's
// addresses), else the LAN.
base::Origin ListenerOrigin(std::string_view remote_addr, const std::vector<std::string>& own_ips);

struct SharedPortOptions {
  // Serves the port's HTTP requests.
  httpserver::HandlerFunc http;
  httpserver::ServerOptions http_opts;
  // Values, parent context and origin of the HTTP requests (public access
  // is on); its origin function also marks the own-protocol requests.
  httpserver::ConnOptions conn_opts;
  // Routes the own-protocol requests; must outlive the port.
  const msgrouter::MsgRouter* msg_router = nullptr;
  // The key of the message headers (56 bytes or more); a request that
  // arrives while it is shorter is closed unread.
  std::function<std::string()> server_key;
  // Parent of the own-protocol handlers' context; Background when null.
  base::ContextPtr ctx;
};

class SharedPort {
 public:
  // Serves l from now on; the port owns it.
  SharedPort(base::ListenerPtr l, SharedPortOptions opts);
  ~SharedPort();
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;

  base::Addr Addr() const { return listener_->ListenAddr(); }
  httpserver::Server& HttpServer() { return *http_; }
  // From now on TLS client hellos go to the returned listener, from which
  // the owner's TLS server accepts; until then they reach the message server
  // like any other bytes (and are refused there). The same listener each time.
  std::shared_ptr<conn::MuxListener> EnableTls();

  // Stops accepting, closes every connection still being classified or
  // served here and the HTTP server, and joins every task. Twice is harmless.
  void Close();

 private:
  void AcceptLoop();
  // Classifies c and hands it on; true when a task of its own serves it
  // from now on (and untracks it at its end).
  bool ServeConn(base::ConnPtr c);
  void ServeMessage(const base::ConnPtr& c);
  void Untrack(const base::ConnPtr& c);

  SharedPortOptions opts_;
  std::shared_ptr<conn::ClosedListener> listener_;
  std::shared_ptr<conn::MuxListener> http_listener_;
  std::unique_ptr<httpserver::Server> http_;
  // The time a fresh connection has to show its kind: the header deadline.
  const base::Duration header_wait_;
  // Own-protocol connections served at once (a listener's worth), drawn on
  // the peers' share of the process's tasks; one past it is closed.
  const std::shared_ptr<base::TaskBudget> msg_budget_;
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  base::StopSignal closed_;
  std::mutex mu_;
  std::shared_ptr<conn::MuxListener> tls_listener_;  // guarded by mu_
  std::set<base::ConnPtr> conns_;                    // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace quillora::app
