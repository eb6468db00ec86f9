#include "app/sharedport.h"
#include "app/sharedlisten.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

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

namespace {

// The port whose accepting runs on this thread now, if any: a connection
// that shows its kind on the accepting task is served there (see Shown).
thread_local const SharedPort* t_accepting = nullptr;

size_t ListenerConns(const httpserver::ServerOptions& o) {
  return o.max_conns > 0 ? o.max_conns : base::Budgets().listener_conns;
}

}  // namespace

base::Result<base::ListenerPtr> ListenSharedPort(std::string_view address) {
  base::ListenConfig lc;
  lc.control = [](std::string_view, std::string_view, int fd) -> base::Status {
    // A silent connection is handed over after this long anyway, and its
    // header deadline runs from then. Without the option (not a TCP socket
    // of this system) the waiter waits for the bytes, as before.
    int seconds = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    return base::Ok();
  };
  return lc.Listen("tcp", address);
}

SharedPort::SharedPort(base::ListenerPtr l, SharedPortOptions opts)
    : opts_(std::move(opts)),
      listener_(std::make_shared<conn::ClosedListener>(std::move(l))),
      http_listener_(std::make_shared<conn::MuxListener>(listener_->ListenAddr(), 0)),
      http_(std::make_unique<httpserver::Server>(opts_.http, opts_.http_opts)),
      header_wait_(opts_.http_opts.read_header_timeout > base::Duration::zero() ? opts_.http_opts.read_header_timeout
                                                                                 : base::Budgets().read_header_timeout),
      msg_budget_(std::make_shared<base::TaskBudget>(ListenerConns(opts_.http_opts), base::PeerTaskBudget())),
      classify_budget_(std::make_shared<base::TaskBudget>(ListenerConns(opts_.http_opts), base::ProcessTaskBudget())),
      waiter_(ListenerConns(opts_.http_opts),
              [this](base::ConnPtr c, conn::ConnKind kind, base::TimePoint deadline) {
                Shown(std::move(c), kind, deadline);
              }),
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
  t_accepting = this;
  struct Leave {
    ~Leave() { t_accepting = nullptr; }
  } leave;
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
    // Showing its kind is part of reading the first request's header.
    const base::TimePoint deadline = base::RealClock().Now() + header_wait_;
    switch (waiter_.Add(conn, deadline)) {
      case conn::KindWaiter::Added::kWaiting:
        continue;
      case conn::KindWaiter::Added::kShown:
        // Served here: another task accepts from now on.
        if (t_accepting != this) return;
        continue;
      case conn::KindWaiter::Added::kFull:
        Log().Debugln("shared port busy, connection closed unread, remote=", conn->RemoteAddr().String());
        (void)conn->Close();
        continue;
      case conn::KindWaiter::Added::kClosed:
        (void)conn->Close();
        return;
      case conn::KindWaiter::Added::kUnsupported:
        break;
    }
    // Not a socket the waiter can watch: it waits for its first bytes on a
    // task of its own. The task is started outside the lock: under a flood
    // of connections the tasks that end (and untrack theirs) must not queue
    // behind thread creation. A Close meanwhile closes conn, which its task
    // then sees.
    if (!Track(conn)) return;
    if (!base::TryGo(tasks_, classify_budget_, [this, conn, deadline] {
          if (!ServeConn(conn, deadline, false)) Untrack(conn);
        })) {
      Untrack(conn);
      Log().Debugln("shared port busy, connection closed unread, remote=", conn->RemoteAddr().String());
      (void)conn->Close();
    }
  }
}

bool SharedPort::Track(const base::ConnPtr& c) {
  std::lock_guard lk(mu_);
  if (closed_.Closed()) {
    (void)c->Close();
    return false;
  }
  conns_.insert(c);
  return true;
}

void SharedPort::Untrack(const base::ConnPtr& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

std::shared_ptr<conn::MuxListener> SharedPort::TlsListener() {
  std::lock_guard lk(mu_);
  return tls_listener_;
}

void SharedPort::Shown(base::ConnPtr c, conn::ConnKind kind, base::TimePoint deadline) {
  // An own-protocol connection (a peer's link or stream, mostly) may live
  // as long as its peer likes: it is served on a budget of its own, drawn
  // on the peers' share, so that peers never hold the places local callers
  // are served in; one past it is closed here without a task. TLS before
  // the owner has a TLS server goes to the message server like any bytes.
  const bool own = kind == conn::kConnMsg || (kind == conn::kConnTls && !TlsListener());
  const std::shared_ptr<base::TaskBudget>& budget = own ? msg_budget_ : classify_budget_;
  // Shown on the accepting task (its bytes came with it): served here
  // after a new task takes over the accepting, so that it waits for no
  // other task to be woken. Without a place or a task, it goes the usual
  // way (and is refused there).
  if (t_accepting == this && budget->TryAcquire()) {
    if (!Track(c)) {
      budget->Release();
      return;
    }
    bool handed = false;
    try {
      tasks_.Go([this] { AcceptLoop(); });
      handed = true;
    } catch (const std::exception&) {
    }
    if (handed) {
      t_accepting = nullptr;
      if (!ServeConn(c, deadline, own)) Untrack(c);
      budget->Release();
      return;
    }
    Untrack(c);
    budget->Release();
  }
  if (!Track(c)) return;
  if (base::TryGo(tasks_, budget, [this, c, deadline, own] {
        if (!ServeConn(c, deadline, own)) Untrack(c);
      })) {
    return;
  }
  Untrack(c);
  if (own) {
    Log().Debugln("message conn refused, the port's message connections are all served, remote=",
                  c->RemoteAddr().String());
  } else {
    Log().Debugln("shared port busy, connection closed unread, remote=", c->RemoteAddr().String());
  }
  (void)c->Close();
}

bool SharedPort::ServeConn(base::ConnPtr c, base::TimePoint deadline, bool on_msg_budget) {
  (void)c->SetReadDeadline(deadline);
  auto id = conn::IdentifyConn(c);
  if (!id) {
    Log().Debugln("identify conn error=", id.error().Text(), "remote=", c->RemoteAddr().String());
    (void)c->Close();
    return false;
  }
  std::shared_ptr<conn::MuxListener> to;
  if (id->kind == conn::kConnHttp) {
    to = http_listener_;
  } else if (id->kind == conn::kConnTls) {
    to = TlsListener();
  }
  if (to) {
    // The server of that kind reads the rest under deadlines of its own.
    (void)c->SetReadDeadline({});
    // Waits until the server of that kind takes it over.
    if (!to->PutConn(id->conn)) (void)id->conn->Close();
    return false;
  }
  base::ConnPtr mc = id->conn;
  if (on_msg_budget) {
    ServeMessage(mc, deadline);
    return false;
  }
  // Classified on a task of the classifying budget: the own-protocol
  // connection leaves it for one of the message budget.
  if (!closed_.Closed() && base::TryGo(tasks_, msg_budget_, [this, c, mc, deadline] {
        ServeMessage(mc, deadline);
        Untrack(c);
      })) {
    return true;
  }
  Log().Debugln("message conn refused, the port's message connections are all served, remote=",
                c->RemoteAddr().String());
  (void)c->Close();
  return false;
}

void SharedPort::ServeMessage(const base::ConnPtr& c, base::TimePoint deadline) {
  std::string key = opts_.server_key ? opts_.server_key() : std::string();
  if (key.size() < 56 || opts_.msg_router == nullptr) {
    Log().Debugln("message conn refused, no server key, remote=", c->RemoteAddr().String());
    (void)c->Close();
    return;
  }
  auto reader = conn::NewMessageReader(key, c);
  // The message header is the request's header: it is read by the same
  // deadline as the first bytes; the handler sets its own after it.
  (void)c->SetReadDeadline(deadline);
  auto hdr = reader->ReadMessage();
  if (!hdr) {
    Log().Debugln("read message header error=", hdr.error().Text(), "remote=", c->RemoteAddr().String());
    (void)c->Close();
    return;
  }
  (void)c->SetReadDeadline({});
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
  // The waiting connections are closed with it; the accept loop, which
  // may still add one, sees the waiter closed and ends.
  waiter_.Close();
  (void)http_listener_->Close();
  if (tls) (void)tls->Close();
  ctx_.second();
  for (const auto& c : conns) (void)c->Close();
  (void)http_->Close();
  tasks_.Wait();
}

}  // namespace quillora::app
