/*
 * Accepts streams from peer links, limits how many run at once and passes each to the HTTP server
 * or the message router. ServeNatConn records its session and stays in an accept loop, starting a
 * task with ServeNatStream for each stream it admits. The mutex ties closed_, sessions_ and the
 * start of tasks together, so once Close has set the signal no session is added and no task
 * begins. Close then ends the sessions, which stops the accept loops and wakes blocked handlers,
 * before it waits for the tasks.
 */
#include "app/peerstream.h"

#include "app/log.h"
#include "lib/base/budget.h"
#include "lib/base/budgetsettings.h"
#include "conn/pack.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::app {

using namespace std::chrono_literals;

// The budget record is read only here, so later changes to it do not alter these two limits. A
// read_header_timeout of zero or less counts as not set.
PeerStreamServer::PeerStreamServer(const msgrouter::MuxRouter& p2p, httpserver::HandlerFunc http,
                                   httpserver::ServerOptions http_opts, httpserver::ConnOptions conn_opts,
                                   size_t link_streams)
    : p2p_(p2p),
      http_(std::make_unique<httpserver::Server>(std::move(http), http_opts)),
      conn_opts_(std::move(conn_opts)),
      link_streams_(link_streams > 0 ? link_streams : base::Budgets().link_streams),
      header_wait_(http_opts.read_header_timeout > base::Duration::zero() ? http_opts.read_header_timeout
                                                                           : base::Budgets().read_header_timeout) {
  conn_opts_.public_access = false;
  conn_opts_.origin = nullptr;  // the stream's own, below
}

base::ContextPtr PeerStreamServer::StreamContext(const base::ContextPtr& ctx, const base::Conn& stream) {
  // A stream is a peer's only when the link that carries it proved its
  // user; anything else came through a relay or a forward.
  if (base::OriginOf(ctx).kind == base::OriginKind::kPeer) return ctx;
  return base::WithOrigin(ctx, {base::OriginKind::kProxied, stream.RemoteAddr().String(), {}});
}

// Tasks capture this, so they must be joined before the members go away.
PeerStreamServer::~PeerStreamServer() { Close(); }

base::Status PeerStreamServer::ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn,
                                            const smux::Config* config, bool flag) {
  auto sess = smux::Session::Server(conn, config ? *config : PeerLinkConfig());
  if (!sess) {
    (void)conn->Close();
    return base::Fail(sess.error());
  }
  std::shared_ptr<smux::Session> s = std::move(*sess);
  {
    // Check and insert share one lock; otherwise Close could take the set in between and leave
    // this session running.
    std::lock_guard lk(mu_);
    if (closed_.Closed()) {
      (void)s->Close();
      return base::Fail(base::ErrClosed());
    }
    sessions_.insert(s);
  }
  // Created per call, so each link has its own limit beneath the shared one.
  auto budget = std::make_shared<base::TaskBudget>(link_streams_, base::PeerTaskBudget());
  base::Error err = base::ErrClosed();
  for (;;) {
    auto stream = s->Accept();
    if (!stream) {
      err = stream.error();
      break;
    }
    // Held while the task starts, so that none can be added once Close has begun to wait.
    std::lock_guard lk(mu_);
    if (closed_.Closed()) {
      (void)(*stream)->Close();
      continue;
    }
    base::ConnPtr st = std::move(*stream);
    // A stream past the link's budget is refused by closing it.
    if (!base::TryGo(tasks_, budget, [this, ctx, st, flag] { ServeNatStream(ctx, st, flag); })) (void)st->Close();
  }
  (void)s->Close();
  {
    std::lock_guard lk(mu_);
    // Has no effect when Close already emptied the set.
    sessions_.erase(s);
  }
  return base::Fail(err);
}

void PeerStreamServer::ServeNatStream(const base::ContextPtr& link_ctx, base::ConnPtr stream, bool /*flag*/) {
  const base::ContextPtr ctx = StreamContext(link_ctx, *stream);
  (void)stream->SetReadDeadline(base::RealClock().Now() + header_wait_);
  auto id = conn::IdentifyConn(stream);
  if (!id) {
    Log().Debugln("p2p router stream error=", id.error().Text());
    (void)stream->Close();
    return;
  }
  if (id->kind == conn::kConnHttp) {
    (void)id->conn->SetReadDeadline({});
    // Served on this task, its requests under the stream's origin.
    httpserver::ConnOptions co = conn_opts_;
    // Set on a copy made for this stream, so streams served at the same time do not share an
    // origin.
    co.parent = ctx;
    (void)http_->ServeConn(id->conn, std::move(co));
    return;
  }
  // The wait starts afresh for the Message: with 300 ms, a stream may use up to 300 ms to show its
  // kind and another 300 ms for the Message.
  sdkbase::message::Message msg;
  (void)id->conn->SetReadDeadline(base::RealClock().Now() + header_wait_);
  if (auto s = conn::UnpackConnMessage(*id->conn, msg); !s) {
    Log().Debugln("p2p router unpack message error=", s.error().Text());
    (void)id->conn->Close();
    return;
  }
  (void)id->conn->SetReadDeadline({});
  // The handler owns the stream from here, also when it fails.
  if (auto s = p2p_.ServeMux(ctx, msg, id->conn); !s) Log().Debugln("p2p router serve error=", s.error().Text());
}

void PeerStreamServer::Close() {
  std::set<std::shared_ptr<smux::Session>> sessions;
  {
    std::lock_guard lk(mu_);
    // A repeated call returns here and does not wait for the tasks.
    if (!closed_.Close()) return;
    // Taken out under the lock but closed outside it, because the accept loops need mu_ to finish.
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) (void)s->Close();
  (void)http_->Close();
  tasks_.Wait();
}

}  // namespace quillora::app
