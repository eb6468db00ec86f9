// Serving what arrives over peer links: the accepting side of a multiplexed
// link (ServeNatConn) and each stream on it (ServeNatStream). A stream is
// classified like the shared port: an HTTP request goes to the instance's
// HTTP handler with public access off, so a peer reaches exactly the local
// API of this device; anything else starts with a length-prefixed Message
// for the peer-to-peer router.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "app/api/fwd.h"
#include "app/api/profiles.h"
#include "conn/identify.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/task.h"
#include "lib/httpserver/server.h"
#include "msgrouter/router.h"
#include "smux/session.h"

namespace quillora::app {

// The multiplexer profile of direct, reverse and UDP peer links.
using api::PeerLinkConfig;


class PeerStreamServer {
 public:
  // p2p routes the Message streams and must outlive the server; http serves
  // the HTTP requests, with conn_opts (its public access is always off).
  // link_streams: the streams of one link served at once (each on a task
  // that draws on the peers' share of the process's budget too; one past it
  // is closed at once); zero: the process's budget record.
  PeerStreamServer(const msgrouter::MuxRouter& p2p, httpserver::HandlerFunc http,
                   httpserver::ServerOptions http_opts = {}, httpserver::ConnOptions conn_opts = {},
                   size_t link_streams = 0);
  ~PeerStreamServer();
  PeerStreamServer(const PeerStreamServer&) = delete;
  PeerStreamServer& operator=(const PeerStreamServer&) = delete;

  // Runs the accepting side of a multiplexer session over conn (config
  // nullptr: the peer-link profile) and serves each stream on a task of its
  // own (at most link_streams at once) until accepting fails; then the
  // session is closed and the accept
  // error returned. A session that cannot start closes conn. The flag is
  // passed on to each stream.
  base::Status ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config, bool flag);
  // Serves one stream on the caller's task; returns once the stream is
  // handed to a message route or its HTTP requests are done. Its requests
  // carry the peer origin of ctx (api::WithLinkUser), or the proxied origin
  // when ctx names no link user. The flag is not used.
  void ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag);

  // Ends every session and the HTTP server for peer streams, and joins the
  // tasks it started. Twice is harmless.
  void Close();
  bool IsClosed() const { return closed_.Closed(); }

 private:
  static base::ContextPtr StreamContext(const base::ContextPtr& ctx, const base::Conn& stream);

  const msgrouter::MuxRouter& p2p_;
  // Serves the HTTP requests that arrive on peer streams.
  std::unique_ptr<httpserver::Server> http_;
  httpserver::ConnOptions conn_opts_;
  const size_t link_streams_;
  // How long a fresh stream may take to show its kind and its Message: the
  // header deadline of the HTTP options.
  const base::Duration header_wait_;
  base::StopSignal closed_;
  std::mutex mu_;
  std::set<std::shared_ptr<smux::Session>> sessions_;  // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace quillora::app
