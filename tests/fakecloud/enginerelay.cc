/*
 * Accepts streams on two ports and gives each its own task: protocol streams join or ask for a
 * session, session streams are paired by key. A connect request stores two random keys that name
 * each other and sends one to each side; the second stream to show its key starts the splice. mu_
 * guards the maps and counters, and wmu_ keeps messages on the protocol streams from mixing.
 * Shutdown closes listeners and streams first, which ends the blocked tasks, and then waits for
 * them. The pool server gives every request it can read the same fixed answer.
 */
#include "tests/fakecloud/enginerelay.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "lib/httpserver/wire.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace quillora::tests::fakecloud::enginerelay {

namespace {

using namespace std::chrono_literals;

std::string RandomKey() {
  std::string k(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 32);
  return k;
}

// One pump per direction. When either side ends or fails, its pump closes both streams, which also
// ends the other pump's read.
void Splice(base::TaskGroup& tasks, base::ConnPtr a, base::ConnPtr b) {
  auto pump = [](base::ConnPtr from, base::ConnPtr to) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = from->Read(buf);
      if (!n || *n == 0 || !to->Write(std::string_view(buf.data(), *n))) break;
    }
    (void)to->Close();
    (void)from->Close();
  };
  tasks.Go([=] { pump(a, b); });
  tasks.Go([=] { pump(b, a); });
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::Start(const std::string& dir, Options opts) {
  std::unique_ptr<Relay> r(new Relay(std::move(opts)));
  auto cert = talvorine::tlsutil::NewCertificate(dir + "/relay-cert.pem", dir + "/relay-key.pem", "relay", 2);
  if (!cert) return base::Fail(cert.error());
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free once the ID has been made from it.
  int n = i2d_X509((*cert)->leaf(), &der);
  if (n <= 0) return base::Fail("relay certificate: no DER form");
  r->id_ = talvorine::protocol::NewDeviceID(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  tlsconn::Config c;
  c.certificate = *cert;
  // Clients must show a certificate because ServeProtocol derives the device ID from it.
  c.client_auth = tlsconn::ClientAuth::kRequireAnyClientCert;
  c.next_protos = r->opts_.alpn;
  auto ctx = tlsconn::NewServerContext(c);
  if (!ctx) return base::Fail(ctx.error());
  r->tls_ = *ctx;
  // Port 0 lets the system choose a free port, so several relays can run side by side.
  // ProtocolAddr and SessionAddr tell which one it was.
  auto p = base::Listen("tcp", base::JoinHostPort(r->opts_.host, "0"));
  if (!p) return base::Fail(p.error());
  r->proto_ = *p;
  auto s = base::Listen("tcp", base::JoinHostPort(r->opts_.host, "0"));
  if (!s) return base::Fail(s.error());
  r->session_ = *s;
  // The loops start last, when the ID, the TLS context and both listeners are set, since the
  // serving tasks use them. The bare pointer stays valid because the destructor waits for the
  // tasks.
  Relay* self = r.get();
  r->tasks_.Go([self] { self->AcceptProtocol(); });
  r->tasks_.Go([self] { self->AcceptSessions(); });
  return r;
}

Relay::~Relay() { Close(); }

// May be called more than once; closed_ lets only the first call through.
void Relay::Close() {
  std::vector<base::ConnPtr> conns;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    // The streams are taken out under the lock but closed outside it, because the serving tasks
    // need mu_ to finish. A stream accepted from now on is closed by Track.
    conns.swap(conns_);
  }
  cv_.notify_all();
  (void)proto_->Close();
  (void)session_->Close();
  for (auto& c : conns) (void)c->Close();
  tasks_.Wait();
}

std::string Relay::URL(bool withID) const {
  std::string u = "relay://" + ProtocolAddr() + "/";
  if (withID) u += "?id=" + id_.String();
  return u;
}

size_t Relay::Joined() const {
  std::lock_guard g(mu_);
  return joined_.size();
}

bool Relay::WaitJoined(size_t n, base::Duration limit) const {
  std::unique_lock g(mu_);
  // Closing the relay also ends the wait, so the count is checked again: waiting for 2 with 1
  // joined returns false on Close.
  return cv_.wait_for(g, limit, [&] { return joined_.size() >= n || closed_; }) && joined_.size() >= n;
}

int Relay::Pongs() const {
  std::lock_guard g(mu_);
  return pongs_;
}

int Relay::Sessions() const {
  std::lock_guard g(mu_);
  return spliced_;
}

// Takes the stream out under mu_ and writes after releasing it, so a slow device does not block
// the maps. Returns false when the device is not joined or the write fails.
bool Relay::SendTo(const DeviceID& dev, const rp::Message& m) {
  tlsconn::ConnPtr c;
  {
    std::lock_guard g(mu_);
    auto it = joined_.find(dev);
    if (it == joined_.end()) return false;
    c = it->second;
  }
  std::lock_guard w(wmu_);
  return rp::WriteMessage(*c, m).has_value();
}

void Relay::Track(const base::ConnPtr& c) {
  std::lock_guard g(mu_);
  if (closed_) {
    (void)c->Close();
    return;
  }
  conns_.push_back(c);
}

void Relay::NoteSource(const base::ConnPtr& c) {
  auto hp = base::SplitHostPort(c->RemoteAddr().address);
  std::lock_guard g(mu_);
  sources_.push_back(hp ? hp->first : c->RemoteAddr().address);
}

std::vector<std::string> Relay::Sources() const {
  std::lock_guard g(mu_);
  return sources_;
}

void Relay::AcceptProtocol() {
  while (auto c = proto_->Accept()) {
    base::ConnPtr raw = *c;
    NoteSource(raw);
    Track(raw);
    tasks_.Go([this, raw] { ServeProtocol(raw); });
  }
}

void Relay::ServeProtocol(base::ConnPtr raw) {
  tlsconn::ConnPtr c = tlsconn::Server(raw, tls_);
  Track(c);
  (void)c->SetDeadline(base::RealClock().Now() + 10s);
  if (!c->Handshake()) {
    (void)c->Close();
    return;
  }
  auto st = c->State();
  if (st.peer_certificates.empty()) {
    (void)c->Close();
    return;
  }
  DeviceID dev = talvorine::protocol::NewDeviceID(st.peer_certificates[0]);
  // The 10 seconds set above cover the handshake and this first message. The next line lifts the
  // limit, so a joined device may stay silent.
  auto first = rp::ReadMessage(*c);
  (void)c->SetDeadline(base::TimePoint{});
  if (!first) {
    (void)c->Close();
    return;
  }
  auto send = [&](const rp::Message& m) {
    std::lock_guard w(wmu_);
    return rp::WriteMessage(*c, m).has_value();
  };

  if (auto* req = std::get_if<rp::ConnectRequest>(&*first)) {
    if (opts_.connectAnswer) {
      send(*opts_.connectAnswer);
      (void)c->Close();
      return;
    }
    // Bytes that form no device ID leave target unset and tc null, which gives the same "not
    // found" as a device that has not joined.
    auto target = talvorine::protocol::DeviceIDFromBytes(req->ID);
    tlsconn::ConnPtr tc;
    {
      std::lock_guard g(mu_);
      if (target) {
        auto it = joined_.find(*target);
        if (it != joined_.end()) tc = it->second;
      }
    }
    if (!tc) {
      send(rp::Response{1, "not found"});
      (void)c->Close();
      return;
    }
    std::string ka = RandomKey(), kb = RandomKey();
    {
      // Both keys are stored before the invitations go out, since a device may dial the session
      // port at once. The target gets kb and the asking device ka, and each entry names the other
      // key.
      std::lock_guard g(mu_);
      sessions_[ka] = Pending{kb, nullptr};
      sessions_[kb] = Pending{ka, nullptr};
    }
    auto hp = base::SplitHostPort(SessionAddr());
    uint16_t port = static_cast<uint16_t>(std::stoi(hp->second));
    {
      std::lock_guard w(wmu_);
      (void)rp::WriteMessage(*tc, rp::SessionInvitation{std::string(dev.View()), kb, opts_.invitationAddress, port,
                                                        true});
    }
    send(rp::SessionInvitation{std::string(target->View()), ka, opts_.invitationAddress, port, false});
    (void)c->Close();
    return;
  }

  if (!std::holds_alternative<rp::JoinRelayRequest>(*first)) {
    send(rp::Response{2, "unexpected message"});
    (void)c->Close();
    return;
  }
  if (opts_.joinAnswer) {
    send(*opts_.joinAnswer);
    (void)c->Close();
    return;
  }
  {
    // With maxClients 1 the first device joins and the next gets RelayFull. send takes wmu_ while
    // mu_ is held here, so code holding wmu_ must not take mu_.
    std::lock_guard g(mu_);
    if (static_cast<int>(joined_.size()) >= opts_.maxClients) {
      send(rp::RelayFull{});
      (void)c->Close();
      return;
    }
  }
  // Sent before the device is put in joined_, so no invitation or SendTo message can reach it
  // ahead of this answer.
  send(rp::Response{0, "success"});
  {
    std::lock_guard g(mu_);
    // A device that joins again replaces its earlier stream.
    joined_[dev] = c;
  }
  cv_.notify_all();
  for (const auto& m : opts_.afterJoin) send(m);

  base::StopSignal gone;
  base::TaskGroup pinger;
  if (opts_.pingInterval > base::Duration::zero()) {
    // The task uses gone and send by reference, so it must have ended before this function
    // returns; see the Close and Wait after the read loop.
    pinger.Go([&] {
      while (!gone.WaitFor(opts_.pingInterval)) {
        if (!send(rp::Ping{})) return;
      }
    });
  }
  // Reads until the stream fails or is closed. Pongs are counted, other messages are dropped.
  for (;;) {
    auto m = rp::ReadMessage(*c);
    if (!m) break;
    if (std::holds_alternative<rp::Pong>(*m)) {
      std::lock_guard g(mu_);
      ++pongs_;
    }
  }
  gone.Close();
  pinger.Wait();
  {
    std::lock_guard g(mu_);
    auto it = joined_.find(dev);
    // Removes the entry only if it still holds this stream, so an old connection that ends late
    // does not remove the device's newer one.
    if (it != joined_.end() && it->second == c) joined_.erase(it);
  }
  cv_.notify_all();
  (void)c->Close();
}

void Relay::AcceptSessions() {
  while (auto c = session_->Accept()) {
    base::ConnPtr conn = *c;
    NoteSource(conn);
    Track(conn);
    tasks_.Go([this, conn] { ServeSession(conn); });
  }
}

// The first stream of a pair is parked in its Pending entry and its task ends; the second finds it
// there and starts the splice.
void Relay::ServeSession(base::ConnPtr c) {
  (void)c->SetDeadline(base::RealClock().Now() + 10s);
  auto m = rp::ReadMessage(*c);
  if (!m) {
    (void)c->Close();
    return;
  }
  auto* join = std::get_if<rp::JoinSessionRequest>(&*m);
  base::ConnPtr partner;
  {
    std::lock_guard g(mu_);
    // A message other than a join request is treated like an unknown key.
    auto it = join ? sessions_.find(join->Key) : sessions_.end();
    if (it == sessions_.end()) {
      (void)rp::WriteMessage(*c, rp::Response{1, "no such session"});
      (void)c->Close();
      return;
    }
    auto pit = sessions_.find(it->second.partnerKey);
    if (pit != sessions_.end() && pit->second.conn) {
      partner = pit->second.conn;
      // Both keys are removed, so a pair can be used once. Erasing one map entry leaves the other
      // iterator valid.
      sessions_.erase(pit);
      sessions_.erase(it);
      ++spliced_;
    } else {
      it->second.conn = c;
    }
  }
  // Written before Splice starts, so on this stream the answer comes ahead of the partner's bytes.
  if (!rp::WriteMessage(*c, rp::Response{0, "success"})) {
    (void)c->Close();
    return;
  }
  (void)c->SetDeadline(base::TimePoint{});
  if (partner) Splice(tasks_, c, partner);
}

base::Result<std::unique_ptr<PoolServer>> PoolServer::Start(int status, std::string body,
                                                            tlsconn::CertificatePtr cert) {
  std::unique_ptr<PoolServer> p(new PoolServer());
  p->status_ = status;
  p->body_ = std::move(body);
  if (cert) {
    tlsconn::Config c;
    c.certificate = std::move(cert);
    auto ctx = tlsconn::NewServerContext(c);
    if (!ctx) return base::Fail(ctx.error());
    p->tls_ = *ctx;
  }
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return base::Fail(l.error());
  p->l_ = *l;
  PoolServer* self = p.get();
  p->tasks_.Go([self] {
    while (auto c = self->l_->Accept()) {
      base::ConnPtr conn = *c;
      {
        // The raw stream is kept, before any TLS wrapping, so the destructor can also end a
        // handshake that hangs.
        std::lock_guard g(self->mu_);
        self->conns_.push_back(conn);
      }
      if (self->tls_) conn = tlsconn::Server(conn, self->tls_);
      self->tasks_.Go([self, conn] {
        (void)conn->SetDeadline(base::RealClock().Now() + 10s);
        auto req = httpserver::ReadRequest(conn);
        if (req) {
          {
            std::lock_guard g(self->mu_);
            // Counted before the answer is written, so a client that has its answer is already
            // included in Requests.
            ++self->requests_;
          }
          httpserver::Response resp;
          resp.status = self->status_;
          resp.header.Set("Content-Type", "application/json");
          resp.content_length = static_cast<int64_t>(self->body_.size());
          resp.body = std::make_shared<base::StringReader>(self->body_);
          resp.close = true;
          (void)httpserver::WriteResponse(*conn, resp);
        }
        (void)conn->Close();
      });
    }
  });
  return p;
}

PoolServer::~PoolServer() {
  (void)l_->Close();
  {
    std::lock_guard g(mu_);
    for (auto& c : conns_) (void)c->Close();
  }
  // Waits after the listener and the streams are closed, because the tasks use this object through
  // a bare pointer.
  tasks_.Wait();
}

int PoolServer::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

}  // namespace quillora::tests::fakecloud::enginerelay
