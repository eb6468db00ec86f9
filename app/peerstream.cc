#include "app/peerstream.h"

#include "app/log.h"
#include "conn/pack.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::app {

using namespace std::chrono_literals;

PeerStreamServer::PeerStreamServer(const msgrouter::MuxRouter& p2p, httpserver::HandlerFunc http,
                                   httpserver::ServerOptions http_opts, httpserver::ConnOptions conn_opts)
    : p2p_(p2p),
      http_listener_(std::make_shared<conn::MuxListener>(base::Addr{"peer", "peer-stream"}, 0)),
      http_(std::make_unique<httpserver::Server>(std::move(http), std::move(http_opts))) {
  conn_opts.public_access = false;
  http_->Start(http_listener_, std::move(conn_opts));
}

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
    std::lock_guard lk(mu_);
    if (closed_.Closed()) {
      (void)s->Close();
      return base::Fail(base::ErrClosed());
    }
    sessions_.insert(s);
  }
  base::Error err = base::ErrClosed();
  for (;;) {
    auto stream = s->Accept();
    if (!stream) {
      err = stream.error();
      break;
    }
    std::lock_guard lk(mu_);
    if (closed_.Closed()) {
      (void)(*stream)->Close();
      continue;
    }
    tasks_.Go([this, ctx, st = std::move(*stream), flag] { ServeNatStream(ctx, st, flag); });
  }
  (void)s->Close();
  {
    std::lock_guard lk(mu_);
    sessions_.erase(s);
  }
  return base::Fail(err);
}

void PeerStreamServer::ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool /*flag*/) {
  (void)stream->SetReadDeadline(base::RealClock().Now() + kPeerStreamReadTimeout);
  auto id = conn::IdentifyConn(stream);
  if (!id) {
    Log().Debugln("p2p router stream error=", id.error().Text());
    (void)stream->Close();
    return;
  }
  if (id->kind == conn::kConnHttp) {
    (void)id->conn->SetReadDeadline({});
    // Waits until the HTTP server takes it; a closed listener leaves it here.
    if (!http_listener_->PutConn(id->conn)) (void)id->conn->Close();
    return;
  }
  sdkbase::message::Message msg;
  (void)id->conn->SetReadDeadline(base::RealClock().Now() + kPeerStreamReadTimeout);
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
    if (!closed_.Close()) return;
    sessions.swap(sessions_);
  }
  (void)http_listener_->Close();
  for (const auto& s : sessions) (void)s->Close();
  (void)http_->Close();
  tasks_.Wait();
}

}  // namespace quillora::app
