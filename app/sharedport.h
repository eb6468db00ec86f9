// The shared local port of an instance: every accepted connection is
// classified from its first seven bytes within the header deadline of its
// HTTP options (10 seconds unless the program set another) and handed to the
// HTTP server (public access on), to the TLS server once the owner has one,
// or to the message server, which reads an encrypted message header keyed
// by the server key (within the same deadline) and routes it by action and
// path. A connection waiting for its first bytes holds no task: one task
// waits for all of them, so that thousands of connections a peer opens
// (and those past its budget, closed unread) never keep a local caller's
// connection queued behind them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conn/identify.h"
#include "conn/kindwait.h"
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
  // c has shown kind. On the waiter's task: starts the task that serves it,
  // on the message budget for the own protocol, else on the classifying one.
  // On the accepting task (its bytes came with it): hands the accepting on
  // to a new task and serves c right here, when the budget has a place.
  void Shown(base::ConnPtr c, conn::ConnKind kind, base::TimePoint deadline);
  // Adds c to the connections Close closes; false once closed (c closed).
  bool Track(const base::ConnPtr& c);
  // Classifies c (its first bytes by deadline) and hands it on; true when
  // a task of its own serves it from now on (and untracks it at its end).
  // on_msg_budget: this task already holds a place of the message budget.
  bool ServeConn(base::ConnPtr c, base::TimePoint deadline, bool on_msg_budget);
  std::shared_ptr<conn::MuxListener> TlsListener();
  void ServeMessage(const base::ConnPtr& c, base::TimePoint deadline);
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
  // Connections being classified on a task, or handed to the HTTP or TLS
  // server (a listener's worth, on the process's budget); one past it is
  // closed unread.
  const std::shared_ptr<base::TaskBudget> classify_budget_;
  // Connections waiting for their first bytes (a listener's worth); one
  // past it is closed unread.
  conn::KindWaiter waiter_;
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  base::StopSignal closed_;
  std::mutex mu_;
  std::shared_ptr<conn::MuxListener> tls_listener_;  // guarded by mu_
  std::set<base::ConnPtr> conns_;                    // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace quillora::app
