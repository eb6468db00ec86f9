// The HTTP/1.1 server over the foundation's connections: keep-alive and
// pipelining, one task per connection joined in Close, size limits, and
// serving of single streams handed over by other components (peer streams,
// connections sniffed on the shared port).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/budgetsettings.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/origin.h"
#include "lib/base/task.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/wire.h"

namespace quillora::httpserver {

// "http: Server closed": Serve after (or during) Close.
const base::Error& ErrServerClosed();

class ConnTracker;

// Every server reads headers and waits for kept-alive requests under a
// deadline: a client that sends half a request (or nothing) holds a task
// for this long at most. The defaults are the process's budget record
// (base::Budgets()) as it stands when the options are made; an owner may
// widen them, and zero (or less) stands for the record's value, never for
// no limit.
struct ServerOptions {
  Limits limits;
  // Time allowed to read a request's header, counted from its first byte's
  // wait.
  base::Duration read_header_timeout = base::Budgets().read_header_timeout;
  // Time a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = base::Budgets().idle_timeout;
  // Connections one listener serves at once (each on a task of its own,
  // drawn on the process's task budget as well); one past it is answered
  // 503 and closed. Zero: the record's value.
  size_t max_conns = base::Budgets().listener_conns;
  // Time allowed to write one reply's data; zero: no limit.
  base::Duration write_timeout{};
  // Largest body part kept back to send the reply with a "Content-Length"
  // instead of chunks.
  size_t write_buffer = 4096;
  // (The limits above become connection deadlines, which are times of the
  // real clock.)
};

// What the component that hands a connection to the server says about it.
struct ConnOptions {
  // Requests came through a listener open to other computers.
  bool public_access = false;
  // Copied into every request's values.
  Values values;
  // Parent of every request's context; Background when null.
  base::ContextPtr parent;
  // Where each accepted connection comes from, asked once per connection
  // and set on the context of all its requests (base::OriginOf); none: the
  // parent's origin stays.
  std::function<base::Origin(const base::Conn&)> origin;
};

class Server {
 public:
  explicit Server(HandlerFunc handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from l until it fails or the server closes; each one
  // is served on a task of the server. Returns ErrServerClosed after Close,
  // else the accept error. The listener is closed by Close.
  base::Status Serve(base::ListenerPtr l, ConnOptions opts = {});
  // Runs Serve on a task of the server.
  void Start(base::ListenerPtr l, ConnOptions opts = {});
  // Serves one connection on the caller's task until the peer ends it, a
  // request asks to close it, an error, a hijack or Close. The connection is
  // closed at the end unless a handler took it over. Nothing the client
  // sends (nor a handler's exception) throws out of it.
  base::Status ServeConn(base::ConnPtr c, ConnOptions opts = {});
  // Closes the listeners and every connection (also the ones handlers took
  // over), cancels the requests' contexts and joins every task the server
  // started; ServeConn callers return soon after. Twice is harmless.
  base::Status Close();
  bool IsClosed() const { return closed_.load(); }
  // Connections being served now.
  size_t ActiveConns() const;

 private:
  const HandlerFunc handler_;
  const ServerOptions opts_;
  std::atomic<bool> closed_{false};
  const std::pair<base::ContextPtr, base::CancelFunc> base_ctx_;
  // The connections being served and the ones handlers took over.
  const std::shared_ptr<ConnTracker> tracker_;
  std::mutex mu_;
  std::vector<base::ListenerPtr> listeners_;  // guarded by mu_
  base::TaskGroup tasks_;

  base::Status ServeLoop(const base::ConnPtr& c, const ConnOptions& opts, const base::ContextPtr& conn_ctx,
                         bool& hijacked);
};

// Answers "503 Service Unavailable" and closes c: a connection refused
// because the tasks that would serve it are all taken.
void RefuseBusy(const base::ConnPtr& c);

}  // namespace quillora::httpserver
