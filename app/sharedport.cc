#include "app/sharedport.h"

#include <algorithm>

#include "app/log.h"
#include "conn/header.h"
#include "lib/base/budget.h"
#include "lib/base/budgetsettings.h"
#include "lib/nat/address.h"
#include "lib/base/duration.h"

namespace quillora::app {

using namespace std::chrono_literals;

base::Origin ListenerOrigin(std::string_view remote_addr, const std::vector<std::string>& own_ips) {
  base::Origin o{base::OriginKind::kLan, std::string(remote_addr), {}};
  std::string host(remote_addr);
  if (auto hp = base::SplitHostPort(remote_addr)) host = hp->first;
  if (host.empty()) return o;
  auto ip = nat::IP::Parse(host);
  if (ip && ip->IsLoopback()) {
    o.kind = base::OriginKind::kLocal;
    return o;
  }
  for (const std::string& own : own_ips) {
    if (!own.empty() && own == host) o.kind = base::OriginKind::kLocal;
  }
  return o;
}

SharedPort::SharedPort(base::ListenerPtr l, SharedPortOptions opts)
    : opts_(std::move(opts)),
      listener_(std::make_shared<conn::ClosedListener>(std::move(l))),
      http_listener_(std::make_shared<conn::MuxListener>(listener_->ListenAddr(), 0)),
      http_(std::make_unique<httpserver::Server>(opts_.http, opts_.http_opts)),
      header_wait_(opts_.http_opts.read_header_timeout > base::Duration::zero() ? opts_.http_opts.read_header_timeout
                                                                                 : base::Budgets().read_header_timeout),
      msg_budget_(std::make_shared<base::TaskBudget>(
          opts_.http_opts.max_conns > 0 ? opts_.http_opts.max_conns : base::Budgets().listener_conns,
          base::PeerTaskBudget())),
      ctx_(base::WithCancel(opts_.ctx ? opts_.ctx : base::Background())) {
  httpserver::ConnOptions co = opts_.conn_opts;
  co.public_access = true;
  http_->Start(http_listener_, std::move(co));
  tasks_.Go([this] { AcceptLoop(); });
}

SharedPort::~SharedPort() { Close(); }

std::shared_ptr<conn::MuxListener> SharedPort::EnableTls() {
  std::lock_guard lk(mu_);
  if (!tls_listener_) tls_listener_ = std::make_shared<conn::MuxListener>(listener_->ListenAddr(), 0);
  return tls_listener_;
}

void SharedPort::AcceptLoop() {
  // Connections being classified, or handed to the HTTP server; one past
  // it is closed unread (its kind is not known yet).
  auto budget = std::make_shared<base::TaskBudget>(opts_.http_opts.max_conns, base::ProcessTaskBudget());
  base::Duration delay{};
  for (;;) {
    auto c = listener_->Accept();
    if (!c) {
      if (listener_->IsClosed() || closed_.Closed()) return;
      // A failing socket (out of descriptors, ...): back off and retry.
      delay = std::clamp<base::Duration>(delay * 2, 5ms, 1s);
      Log().Warnln("shared port accept error=", c.error().Text(), "retry in", base::FormatDuration(delay));
      if (closed_.WaitFor(delay)) return;
      continue;
    }
    delay = {};
    base::ConnPtr conn = std::move(*c);
    {
      std::lock_guard lk(mu_);
      if (closed_.Closed()) {
        (void)conn->Close();
        return;
      }
      conns_.insert(conn);
    }
    // The task is started outside the lock: under a flood of connections
    // the tasks that end (and untrack theirs) must not queue behind thread
    // creation. A Close meanwhile closes conn, which its task then sees.
    if (!base::TryGo(tasks_, budget, [this, conn] {
          if (!ServeConn(conn)) Untrack(conn);
        })) {
      Untrack(conn);
      Log().Debugln("shared port busy, connection closed unread, remote=", conn->RemoteAddr().String());
      (void)conn->Close();
    }
  }
}

void SharedPort::Untrack(const base::ConnPtr& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

bool SharedPort::ServeConn(base::ConnPtr c) {
  // Showing its kind is part of reading the first request's header.
  (void)c->SetReadDeadline(base::RealClock().Now() + header_wait_);
  auto id = conn::IdentifyConn(c);
  if (!id) {
    Log().Debugln("identify conn error=", id.error().Text(), "remote=", c->RemoteAddr().String());
    (void)c->Close();
    return false;
  }
  (void)c->SetReadDeadline({});
  std::shared_ptr<conn::MuxListener> to;
  if (id->kind == conn::kConnHttp) {
    to = http_listener_;
  } else if (id->kind == conn::kConnTls) {
    std::lock_guard lk(mu_);
    to = tls_listener_;
  }
  if (to) {
    // Waits until the server of that kind takes it over.
    if (!to->PutConn(id->conn)) (void)id->conn->Close();
    return false;
  }
  // An own-protocol connection (a peer's link or stream, mostly) may live
  // as long as its peer likes: it leaves the classifying budget for one of
  // its own, drawn on the peers' share, so that peers never hold the
  // places local callers are classified in.
  base::ConnPtr mc = id->conn;
  if (!closed_.Closed() && base::TryGo(tasks_, msg_budget_, [this, c, mc] {
        ServeMessage(mc);
        Untrack(c);
      })) {
    return true;
  }
  Log().Debugln("message conn refused, the port's message connections are all served, remote=",
                c->RemoteAddr().String());
  (void)c->Close();
  return false;
}

void SharedPort::ServeMessage(const base::ConnPtr& c) {
  std::string key = opts_.server_key ? opts_.server_key() : std::string();
  if (key.size() < 56 || opts_.msg_router == nullptr) {
    Log().Debugln("message conn refused, no server key, remote=", c->RemoteAddr().String());
    (void)c->Close();
    return;
  }
  auto reader = conn::NewMessageReader(key, c);
  auto hdr = reader->ReadMessage();
  if (!hdr) {
    Log().Debugln("read message header error=", hdr.error().Text(), "remote=", c->RemoteAddr().String());
    (void)c->Close();
    return;
  }
  // The handler owns the connection from here, also when it fails.
  base::ContextPtr ctx = ctx_.first;
  if (opts_.conn_opts.origin) ctx = base::WithOrigin(ctx, opts_.conn_opts.origin(*c));
  if (auto s = opts_.msg_router->ServeMessage(ctx, hdr->msg, *reader); !s) {
    Log().Debugln("msg router serve error=", s.error().Text(), "path=", hdr->msg.GetPath());
  }
}

void SharedPort::Close() {
  std::set<base::ConnPtr> conns;
  std::shared_ptr<conn::MuxListener> tls;
  {
    std::lock_guard lk(mu_);
    if (!closed_.Close()) return;
    conns.swap(conns_);
    tls = tls_listener_;
  }
  (void)listener_->Close();
  (void)http_listener_->Close();
  if (tls) (void)tls->Close();
  ctx_.second();
  for (const auto& c : conns) (void)c->Close();
  (void)http_->Close();
  tasks_.Wait();
}

}  // namespace quillora::app
