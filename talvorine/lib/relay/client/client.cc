/*
 * Connects to relay servers, receives session invitations from them and joins the relayed
 * sessions. NewClient picks by URL scheme either a client for one relay, or one that fetches a
 * list, orders it by latency and runs a single-relay client for one address after another, all
 * feeding the same invitation queue. A single-relay client dials, validates the relay, joins, then
 * answers pings and forwards invitations until an error, silence or cancellation ends it.
 * GetInvitationFromRelay is the one-shot way to ask for a given device, and JoinSession turns an
 * invitation into a connection.
 */
#include "talvorine/lib/relay/client/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "lib/base/task.h"
#include "talvorine/lib/dialer/dialer.h"
#include "talvorine/lib/dialer/http.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/rand/rand.h"

namespace talvorine::relay::client {

namespace {

namespace rp = relay::protocol;
using namespace std::chrono_literals;

logger::Logger& L() {
  static logger::LoggerPtr l = logger::Default().NewFacility("relay", "");
  return *l;
}

// Works on raw address bytes, not on text. Empty input and the all-zero address in its 4-byte,
// 16-byte or IPv4-mapped form give true; any other length gives false.
bool EmptyOrUnspecified(const std::string& ip) {
  if (ip.empty()) return true;
  if (ip.size() != 4 && ip.size() != 16) return false;
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  // The mapped form needs its own test because its two 0xff bytes keep it from ever being all
  // zero.
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    return ip.substr(12) == std::string(4, '\0');
  }
  return ip == std::string(ip.size(), '\0');
}

std::string SchemeHost(const util::URL& u) { return u.Scheme + "://" + u.Host; }

// The first value of a query parameter.
std::string QueryValue(const util::URL& u, std::string_view key) {
  // A missing key and a key without a value both give an empty string. Keys are compared as
  // written and only the value is decoded: for "x=1&id=A%2DB" the key "id" gives "A-B", as 2 * 16
  // + 13 is the code of '-'.
  std::string_view q = u.RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = kv.find('=');
    // Without a '=', eq is npos and substr takes the whole piece as the key.
    if (kv.substr(0, eq) != key) continue;
    if (eq == std::string_view::npos) return "";
    std::string out;
    std::string_view v = kv.substr(eq + 1);
    auto hex = [](char ch) {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%') {
        // A broken escape keeps the text as written, so that the id check
        // fails on it instead of being skipped.
        if (i + 2 >= v.size()) return std::string(v);
        int hi = hex(v[i + 1]), lo = hex(v[i + 2]);
        if (hi < 0 || lo < 0) return std::string(v);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return "";
}

// Ends when the context ends: the connection is closed under the caller.
class CloseOnDone {
 public:
  // The message calls take no context, so closing the connection is what makes a blocked read or
  // write return when the context ends. The callback holds its own reference to the connection.
  CloseOnDone(const base::ContextPtr& ctx, base::ConnPtr c) : ctx_(ctx) {
    id_ = ctx_->Done().OnClose([c] { (void)c->Close(); });
  }
  // Once the hook is removed, a later end of the context no longer closes a connection that has
  // been passed on.
  ~CloseOnDone() { ctx_->Done().RemoveOnClose(id_); }

 private:
  base::ContextPtr ctx_;
  uint64_t id_;
};

base::Result<base::ConnPtr> Dial(const Environment& env, const base::ContextPtr& ctx, const std::string& addr) {
  if (env.dial) return env.dial(ctx, "tcp", addr);
  return dialer::DialContext(ctx, "tcp", addr);
}

// Serves one fixed relay. Apart from the two values under mu_, the members are const or set in the
// constructor only, so they are read without the lock.
class staticClient final : public RelayClient {
 public:
  staticClient(util::URL uri, tlsconn::CertificatePtr cert, std::shared_ptr<InvitationQueue> invitations,
               base::Duration timeout, const Environment& env)
      : uri_(std::move(uri)), config_(configForCerts(std::move(cert))), invitations_(std::move(invitations)),
        connectTimeout_(timeout), env_(env) {
    // The lambda keeps a bare this, so the client has to outlive any run of the service.
    svc_ = svcutil::AsService([this](const base::ContextPtr& ctx) { return serve(ctx); }, "relay client");
  }

  std::optional<base::Error> Error() override { return svc_->Error(); }
  InvitationQueue& Invitations() override { return *invitations_; }
  base::Duration Latency() override {
    std::lock_guard g(mu_);
    return latency_;
  }
  base::Status Serve(const base::ContextPtr& ctx) override { return svc_->Serve(ctx); }
  std::string String() override { return fmt::format("StaticClient:{}@{}", fmt::ptr(this), uri_.String()); }
  std::optional<util::URL> URI() override { return uri_; }
  // True only from a successful join until disconnect.
  bool StatusOK() {
    std::lock_guard g(mu_);
    return connected_;
  }

 private:
  base::Status serve(const base::ContextPtr& ctx);
  base::Result<tlsconn::ConnPtr> connect(const base::ContextPtr& ctx);
  base::Status join(tlsconn::Conn& c);
  void disconnect(const tlsconn::ConnPtr& c);

  const util::URL uri_;
  const tlsconn::Config config_;
  const std::shared_ptr<InvitationQueue> invitations_;
  // Longest silence accepted from the relay; serve restarts this span with each message.
  const base::Duration messageTimeout_ = 120s;
  const base::Duration connectTimeout_;
  const Environment env_;
  std::shared_ptr<svcutil::ServiceWithError> svc_;

  std::mutex mu_;
  bool connected_ = false;      // guarded by mu_
  base::Duration latency_{};   // guarded by mu_
};

// Dials, wraps the connection in TLS and validates the relay, closing the connection on each
// failure after the dial. The deadline is still set on the returned connection, so the join in
// serve falls under it as well.
base::Result<tlsconn::ConnPtr> staticClient::connect(const base::ContextPtr& ctx) {
  if (uri_.Scheme != "relay") return base::Fail(fmt::format("unsupported relay scheme: {}", uri_.Scheme));
  base::TimePoint t0 = env_.clock->Now();
  base::ConnPtr raw;
  {
    // This timeout covers the dial only. Cancelling right afterwards releases it, and the
    // connection is governed by its deadline from then on.
    auto [dctx, cancel] = base::WithTimeout(ctx, connectTimeout_);
    auto c = Dial(env_, dctx, uri_.Host);
    cancel();
    if (!c) return base::Fail(c.error());
    raw = *c;
  }
  {
    std::lock_guard g(mu_);
    // The latency is the time the dial took, without the TLS handshake.
    latency_ = env_.clock->Now() - t0;
  }
  auto tc = tlsconn::Client(raw, config_);
  if (!tc) {
    (void)raw->Close();
    return base::Fail(tc.error());
  }
  if (auto s = (*tc)->SetDeadline(base::RealClock().Now() + connectTimeout_); !s) {
    (void)(*tc)->Close();
    return base::Fail(s.error());
  }
  // Declared after the connection is ready and gone on return, so the hook covers just the
  // handshake and validation.
  CloseOnDone guard(ctx, *tc);
  if (auto s = performHandshakeAndValidation(**tc, uri_); !s) {
    (void)(*tc)->Close();
    return base::Fail(s.error());
  }
  return *tc;
}

// Only a Response with code 0 counts as joined. RelayFull gets its own error text, and any other
// message is a protocol error.
base::Status staticClient::join(tlsconn::Conn& c) {
  if (auto s = rp::WriteMessage(c, rp::JoinRelayRequest{}); !s) return s;
  auto m = rp::ReadMessage(c);
  if (!m) return base::Fail(m.error());
  if (auto* r = std::get_if<rp::Response>(&*m)) {
    if (r->Code != 0) return base::Fail(incorrectResponseCodeErr(r->Code, r->Message));
    return base::Ok();
  }
  if (std::holds_alternative<rp::RelayFull>(*m)) return base::Fail("relay full");
  return base::Fail("protocol error: expecting response got " + rp::MessageString(*m));
}

void staticClient::disconnect(const tlsconn::ConnPtr& c) {
  L().Debugln(String(), "disconnecting");
  {
    std::lock_guard g(mu_);
    connected_ = false;
  }
  (void)c->Close();
}

// Runs one relay session from connect to disconnect and returns only with an error. A task reads
// messages into a mailbox, and this loop handles them, so it can also react to a timeout or a stop
// while the relay is silent.
base::Status staticClient::serve(const base::ContextPtr& ctx) {
  auto conn = connect(ctx);
  if (!conn) {
    L().Debugf("Could not connect to relay {}: {}", String(), conn.error().Text());
    return base::Fail(conn.error());
  }
  tlsconn::ConnPtr c = *conn;
  L().Debugln(String(), "connected", c->RemoteAddr().address);

  // Runs on each way out from here on, including a failed join, so connected_ never stays true
  // after serve returns.
  struct Disconnect {
    staticClient* self;
    tlsconn::ConnPtr c;
    ~Disconnect() { self->disconnect(c); }
  } disconnectOnExit{this, c};

  {
    // The hook is needed for the join alone, which blocks directly on the connection. Later the
    // loop waits on runCtx and finish closes the connection.
    CloseOnDone guard(ctx, c);
    if (auto s = join(*c); !s) {
      L().Debugf("Could not join relay {}: {}", String(), s.error().Text());
      return s;
    }
  }
  // Lifts the deadline left by connect, which would otherwise cut off a healthy session after
  // connectTimeout_. From here the message timer watches for silence.
  if (auto s = c->SetDeadline(base::TimePoint{}); !s) {
    L().Debugln("Relay set deadline:", s.error().Text());
    return s;
  }
  L().Infof("Joined relay {}", SchemeHost(uri_));
  {
    std::lock_guard g(mu_);
    connected_ = true;
  }

  // The reader hands over each message, or its final error.
  using Event = std::variant<rp::Message, base::Error>;
  base::Queue<Event> mailbox(0);
  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  base::StopSignal timedOut;
  base::TaskGroup reader;
  // Both sends give up when runCtx ends, so the task cannot hang on a loop that has stopped
  // receiving. It holds mailbox by reference, so it must have ended before serve returns.
  reader.Go([&mailbox, c, runCtx = runCtx] {
    for (;;) {
      auto m = rp::ReadMessage(*c);
      if (!m) {
        (void)mailbox.Send(Event{m.error()}, *runCtx);
        return;
      }
      if (!mailbox.Send(Event{std::move(*m)}, *runCtx)) return;
    }
  });
  // timedOut is closed before the cancel: the loop is woken by the cancel and then looks at
  // timedOut to tell silence from a requested stop.
  auto timer = env_.clock->AfterFunc(messageTimeout_, [&timedOut, cancel = cancelRun] {
    timedOut.Close();
    cancel();
  });
  std::string remoteIP = remoteIPBytes(c->RemoteAddr());
  // The order matters. Cancelling frees a reader blocked on the mailbox and closing frees one
  // blocked on the connection; waiting before both would hang on a silent relay. Stopping the
  // timer comes first because its callback refers to a local of serve.
  auto finish = [&](base::Status s) {
    timer->Stop();
    cancelRun();
    (void)c->Close();
    reader.Wait();
    return s;
  };

  for (;;) {
    auto ev = mailbox.Receive(*runCtx);
    if (!ev) {
      // runCtx ends for a timeout, or because ctx ended; only the first closes timedOut.
      if (timedOut.Closed()) {
        L().Debugln(String(), "timed out");
        return finish(base::Fail("timed out"));
      }
      L().Debugln(String(), "stopping");
      // The error is taken from ctx, the caller's context, since runCtx may have been cancelled
      // here.
      return finish(base::Fail(ctx->Err().value_or(base::ErrCanceled())));
    }
    if (auto* e = std::get_if<base::Error>(&*ev)) {
      L().Debugf("Disconnecting from relay {} due to error: {}", String(), e->Text());
      return finish(base::Fail(*e));
    }
    // Any message restarts the 120 s, even one that ends the session below. The time spent
    // handling it counts towards the next span.
    timer->Reset(messageTimeout_);
    rp::Message& m = std::get<rp::Message>(*ev);
    L().Debugf("{} received message {}", String(), rp::KindName(m));
    if (auto* inv = std::get_if<rp::SessionInvitation>(&m)) {
      // An invitation without a usable address means the relay itself, so the address of this
      // connection is filled in.
      if (EmptyOrUnspecified(inv->Address)) inv->Address = remoteIP;
      // Waiting on runCtx lets a stop or the message timer end a send that nobody receives. Until
      // the send is done no further message is handled, pings included.
      if (auto s = invitations_->Send(*inv, *runCtx); !s) {
        if (timedOut.Closed()) {
          L().Debugln(String(), "timed out");
          return finish(base::Fail("timed out"));
        }
        L().Debugln(String(), "stopping");
        return finish(base::Fail(ctx->Err().value_or(s.error())));
      }
    } else if (std::holds_alternative<rp::RelayFull>(m)) {
      L().Debugf("Disconnected from relay {} due to it becoming full.", String());
      // The finish call closes the connection; a dynamicClient then goes on to its next address.
      return finish(base::Fail("relay full"));
    } else if (std::holds_alternative<rp::Ping>(m)) {
      if (auto s = rp::WriteMessage(*c, rp::Pong{}); !s) {
        L().Debugln("Relay write:", s.error().Text());
        return finish(s);
      }
      L().Debugln(String(), "sent pong");
    } else {
      // After joining, only invitations, RelayFull and pings are expected; even a Response ends
      // the session.
      L().Debugf("Relay: protocol error: unexpected message {}", rp::MessageString(m));
      return finish(base::Fail("protocol error: unexpected message " + rp::MessageString(m)));
    }
  }
}

// Works through a fetched list of relays, one staticClient at a time. client_ is set only while
// one of them is being served, and the status methods answer from it or fall back to a default.
class dynamicClient final : public RelayClient {
 public:
  dynamicClient(util::URL pool, tlsconn::CertificatePtr cert, std::shared_ptr<InvitationQueue> invitations,
                base::Duration timeout, const Environment& env)
      : pooladdr_(std::move(pool)), cert_(std::move(cert)), invitations_(std::move(invitations)), timeout_(timeout),
        env_(env) {
    svc_ = svcutil::AsService([this](const base::ContextPtr& ctx) { return serve(ctx); }, "relay client");
  }

  std::optional<base::Error> Error() override {
    std::lock_guard g(mu_);
    if (client_) return client_->Error();
    return svc_->Error();
  }
  InvitationQueue& Invitations() override { return *invitations_; }
  base::Duration Latency() override {
    // Holds this mutex while the staticClient takes its own. The inner client knows nothing of the
    // outer one, so the locks are always taken in this order.
    std::lock_guard g(mu_);
    if (client_) return client_->Latency();
    // Without a current relay the latency reads as one hour, the same figure relayAddressesOrder
    // uses for an address it could not measure.
    return 1h;
  }
  base::Status Serve(const base::ContextPtr& ctx) override { return svc_->Serve(ctx); }
  // Takes mu_, which is not recursive, so it must not be called with mu_ held; serve logs outside
  // its locked blocks for that reason.
  std::string String() override {
    std::lock_guard g(mu_);
    return fmt::format("DynamicClient:{}:{}@{}", fmt::ptr(this), client_ ? client_->URI()->String() : "<nil>",
                       pooladdr_.String());
  }
  std::optional<util::URL> URI() override {
    std::lock_guard g(mu_);
    if (client_) return client_->URI();
    return std::nullopt;
  }

 private:
  base::Status serve(const base::ContextPtr& ctx);

  const util::URL pooladdr_;
  const tlsconn::CertificatePtr cert_;
  const std::shared_ptr<InvitationQueue> invitations_;
  const base::Duration timeout_;
  const Environment env_;
  std::shared_ptr<svcutil::ServiceWithError> svc_;
  std::mutex mu_;
  std::shared_ptr<staticClient> client_;  // guarded by mu_
};

base::Status dynamicClient::serve(const base::ContextPtr& ctx) {
  util::URL u = pooladdr_;
  // Cuts the eight characters of "dynamic+", turning "dynamic+https" into "https". NewClient lets
  // only such schemes through; on one shorter than eight characters substr would throw.
  u.Scheme = u.Scheme.substr(8);
  L().Debugln(String(), "looking up dynamic relays");
  auto body = env_.fetch ? env_.fetch(ctx, u.String()) : base::Result<std::string>(base::Fail("no fetch"));
  if (!body) {
    L().Debugln(String(), "failed to lookup dynamic relays", body.error().Text());
    return base::Fail(body.error());
  }
  auto listed = parseDynamicAnnouncement(*body);
  if (!listed) {
    L().Debugln(String(), "failed to lookup dynamic relays", listed.error().Text());
    return base::Fail(listed.error());
  }
  std::vector<std::string> addrs;
  for (const std::string& text : *listed) {
    // One bad entry is logged and skipped, so it does not cost the rest of the list.
    auto ru = util::ParseURL(text);
    if (!ru) {
      L().Debugln(String(), "failed to parse dynamic relay address", text, ru.error().Text());
      continue;
    }
    L().Debugln(String(), "found", ru->String());
    addrs.push_back(ru->String());
  }
  for (const std::string& addr : relayAddressesOrder(ctx, addrs, env_)) {
    // A requested stop between two relays is a normal end, not a failure.
    if (ctx->Err()) {
      L().Debugln(String(), "stopping");
      return base::Ok();
    }
    auto ru = util::ParseURL(addr);
    if (!ru) {
      L().Debugln(String(), "skipping relay", addr, ru.error().Text());
      continue;
    }
    // Each relay's client gets the same queue, so a caller holding Invitations() goes on receiving
    // across a change of relay.
    auto sc = std::make_shared<staticClient>(*ru, cert_, invitations_, timeout_, env_);
    {
      std::lock_guard g(mu_);
      // Published before Serve so that URI, Latency and Error describe this relay while it runs.
      // The lock is released first, as Serve lasts for the whole session and would block those
      // methods.
      client_ = sc;
    }
    auto s = sc->Serve(ctx);
    L().Debugf("Disconnected from {}: {}", SchemeHost(*ru), s ? std::string("<nil>") : s.error().Text());
    {
      std::lock_guard g(mu_);
      // However the session ended, the loop moves on, so each address is tried once per run and
      // the list is not fetched again.
      client_.reset();
    }
  }
  L().Debugln(String(), "could not find a connectable relay");
  return base::Fail("could not find a connectable relay");
}

}  // namespace

const Environment& DefaultEnvironment() {
  // Built on first use and kept until the process ends, so the returned reference stays valid.
  static const Environment* env = [] {
    auto* e = new Environment();
    e->dial = [](const base::ContextPtr& ctx, std::string_view n, std::string_view a) {
      return dialer::DialContext(ctx, n, a);
    };
    e->latency = [](const base::ContextPtr& ctx, const std::string& url) -> base::Result<base::Duration> {
      auto u = util::ParseURL(url);
      if (!u) return base::Fail(u.error());
      // The probe measures a bare TCP connect and gives up after one second; the connection is
      // closed without sending anything.
      auto [pctx, cancel] = base::WithTimeout(ctx, 1s);
      base::TimePoint t0 = base::RealClock().Now();
      auto c = dialer::DialContext(pctx, "tcp", u->Host);
      cancel();
      if (!c) return base::Fail(c.error());
      (void)(*c)->Close();
      return base::RealClock().Now() - t0;
    };
    e->fetch = [](const base::ContextPtr& ctx, const std::string& url) -> base::Result<std::string> {
      auto r = dialer::HTTPGet(ctx, url);
      if (!r) return base::Fail(r.error());
      return std::move(r->body);
    };
    return e;
  }();
  return *env;
}

base::Error incorrectResponseCodeErr(int32_t code, const std::string& msg) {
  // Carries code and message as a detail beside the text, so callers can look at the code without
  // parsing the message.
  return base::Error::WithDetail(fmt::format("incorrect response code {}: {}", code, msg),
                                 incorrectResponseCode{code, msg});
}

tlsconn::Config configForCerts(tlsconn::CertificatePtr cert) {
  tlsconn::Config c;
  c.certificate = std::move(cert);
  c.next_protos = {"bep-relay"};
  c.session_tickets_disabled = true;
  // The TLS layer does not check the relay's certificate chain. The comparison with the id in the
  // relay's URL happens in performHandshakeAndValidation.
  c.insecure_skip_verify = true;
  c.min_version = tlsconn::kVersionTLS12;
  c.cipher_suites = {0xC02F, 0xC02B, 0xC013, 0xC009, 0xC014, 0xC00A};
  return c;
}

// The protocol and certificates are known only after the handshake, so it has to come first. The
// caller closes the connection on failure.
base::Status performHandshakeAndValidation(tlsconn::Conn& c, const util::URL& uri) {
  if (auto s = c.Handshake(); !s) return s;
  tlsconn::ConnectionState st = c.State();
  if (st.negotiated_protocol != "bep-relay") return base::Fail("protocol negotiation error");
  std::string id = QueryValue(uri, "id");
  // The id parameter is optional; without it there is nothing to compare and the relay is
  // accepted.
  if (id.empty()) return base::Ok();
  auto want = talvorine::protocol::DeviceIDFromString(id);
  if (!want) return base::Fail(base::Wrap("relay address contains invalid verification id", want.error()));
  // The id is derived from a single certificate, so exactly one must be presented.
  if (st.peer_certificates.size() != 1) {
    return base::Fail(fmt::format("unexpected certificate count: {}", st.peer_certificates.size()));
  }
  talvorine::protocol::DeviceID got = talvorine::protocol::NewDeviceID(st.peer_certificates[0]);
  if (!(got == *want)) {
    return base::Fail(fmt::format("relay id does not match. Expected {} got {}", want->String(), got.String()));
  }
  return base::Ok();
}

// Each client gets its own queue, and nothing is dialled until Serve is called. A scheme other
// than the three handled here is an error.
base::Result<RelayClientPtr> NewClient(const util::URL& uri, tlsconn::CertificatePtr cert, base::Duration timeout,
                                       const Environment& env) {
  auto invitations = std::make_shared<InvitationQueue>(0);
  if (uri.Scheme == "relay") return RelayClientPtr(std::make_shared<staticClient>(uri, cert, invitations, timeout, env));
  if (uri.Scheme == "dynamic+http" || uri.Scheme == "dynamic+https") {
    return RelayClientPtr(std::make_shared<dynamicClient>(uri, cert, invitations, timeout, env));
  }
  return base::Fail(fmt::format("unsupported scheme: {}", uri.Scheme));
}

// Asks the relay once for a session with the given device. The timeout covers the whole exchange,
// and the connection is closed on return, as only the invitation is needed.
base::Result<SessionInvitation> GetInvitationFromRelay(const base::ContextPtr& parent, const util::URL& uri,
                                                       const talvorine::protocol::DeviceID& id, tlsconn::CertificatePtr cert,
                                                       base::Duration timeout, const Environment& env) {
  if (uri.Scheme != "relay") return base::Fail(fmt::format("unsupported relay scheme: {}", uri.Scheme));
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto raw = Dial(env, ctx, uri.Host);
  if (!raw) return base::Fail(raw.error());
  auto tc = tlsconn::Client(*raw, configForCerts(std::move(cert)));
  if (!tc) {
    (void)(*raw)->Close();
    return base::Fail(tc.error());
  }
  tlsconn::ConnPtr c = *tc;
  struct Closer {
    tlsconn::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{c};
  // Locals are destroyed in reverse order: this hook goes first, then closer closes the
  // connection, then release ends the context.
  CloseOnDone guard(ctx, c);
  (void)c->SetDeadline(base::RealClock().Now() + timeout);
  if (auto s = performHandshakeAndValidation(*c, uri); !s) return base::Fail(s.error());
  if (auto s = rp::WriteMessage(*c, rp::ConnectRequest{std::string(id.View())}); !s) return base::Fail(s.error());
  auto m = rp::ReadMessage(*c);
  if (!m) return base::Fail(m.error());
  if (auto* inv = std::get_if<rp::SessionInvitation>(&*m)) {
    L().Debugln("Received invitation", inv->String(), "via", c->LocalAddr().address);
    // The same substitution as in staticClient::serve: an empty or all-zero address stands for the
    // relay.
    if (EmptyOrUnspecified(inv->Address)) inv->Address = remoteIPBytes(c->RemoteAddr());
    return *inv;
  }
  // Any Response is a failure here, even one with code 0, because only an invitation is of use.
  if (auto* r = std::get_if<rp::Response>(&*m)) return base::Fail(incorrectResponseCodeErr(r->Code, r->Message));
  return base::Fail("protocol error: unexpected message " + rp::MessageString(*m));
}

// On success the caller owns a connection without a deadline; every failure after the dial closes
// it. Dialling and the join share ten seconds. No TLS is set up here.
base::Result<base::ConnPtr> JoinSession(const base::ContextPtr& parent, const SessionInvitation& inv,
                                        const Environment& env) {
  std::string ip = rp::IPString(inv.Address);
  // An IPv6 address has colons of its own, so it needs brackets to set it apart from the port:
  // a::b with port 80 becomes [a::b]:80.
  std::string addr = ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(inv.Port)
                                                        : ip + ":" + std::to_string(inv.Port);
  auto [ctx, cancel] = base::WithTimeout(parent, 10s);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto raw = Dial(env, ctx, addr);
  if (!raw) return base::Fail(raw.error());
  base::ConnPtr c = *raw;
  auto fail = [&](base::Error e) -> base::Result<base::ConnPtr> {
    (void)c->Close();
    return base::Fail(std::move(e));
  };
  {
    // The block ends the hook before the connection is returned. Otherwise release, which cancels
    // ctx on the way out, would close the connection just handed over.
    CloseOnDone guard(ctx, c);
    (void)c->SetDeadline(base::RealClock().Now() + 10s);
    if (auto s = rp::WriteMessage(*c, rp::JoinSessionRequest{inv.Key}); !s) return fail(s.error());
    auto m = rp::ReadMessage(*c);
    // When ctx ended, the hook closed the connection and the read error is only a consequence, so
    // the context's error is reported instead.
    if (!m) return fail(ctx->Err() ? *ctx->Err() : m.error());
    (void)c->SetDeadline(base::TimePoint{});
    auto* r = std::get_if<rp::Response>(&*m);
    if (r == nullptr) return fail(base::Error("protocol error: expecting response got " + rp::MessageString(*m)));
    if (r->Code != 0) return fail(incorrectResponseCodeErr(r->Code, r->Message));
  }
  // The context may have ended after the reply was read but before the hook was removed, leaving
  // the connection closed. Checking afterwards keeps it from being returned.
  if (auto e = ctx->Err()) return fail(*e);
  return c;
}

// Sorts addresses into latency steps of 50 ms and shuffles within each step, which spreads clients
// over relays of similar distance. 30 ms and 45 ms share step 0, 60 ms falls into step 1. A failed
// probe counts as one hour, step 72000, and so comes after the measured ones.
std::vector<std::string> relayAddressesOrder(const base::ContextPtr& ctx, const std::vector<std::string>& addrs,
                                             const Environment& env) {
  // The map iterates in ascending key order, so the nearest relays come out first.
  std::map<int64_t, std::vector<std::string>> buckets;
  for (const std::string& a : addrs) {
    base::Duration lat = 1h;
    if (env.latency) {
      if (auto l = env.latency(ctx, a)) lat = *l;
    }
    buckets[lat / 50ms].push_back(a);
    // Probes run one after another, so a stop is noticed after each; the partial result is
    // dropped.
    if (ctx->Err()) return {};
  }
  std::vector<std::string> out;
  for (auto& [_, list] : buckets) {
    rand::Shuffle(list);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

// Gives 16 bytes for both families; text that is no IP address gives an empty string.
std::string remoteIPBytes(const base::Addr& remote) {
  std::string host = remote.address;
  if (auto hp = base::SplitHostPort(remote.address)) host = hp->first;
  unsigned char b[16] = {};
  // The four IPv4 bytes go to positions 12 to 15, and 0xff at 10 and 11 marks the mapped form that
  // EmptyOrUnspecified recognises.
  if (::inet_pton(AF_INET, host.c_str(), b + 12) == 1) {
    b[10] = b[11] = 0xff;
    return std::string(reinterpret_cast<char*>(b), 16);
  }
  if (::inet_pton(AF_INET6, host.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 16);
  return "";
}

// Reads the URLs from {"relays": [{"url": "..."}]}, ignoring letter case in both key names and
// skipping other keys. An object without relays gives an empty list, not an error.
base::Result<std::vector<std::string>> parseDynamicAnnouncement(std::string_view body) {
  nlohmann::json j;
  try {
    // parse throws on malformed text; the catch turns that into an ordinary error result.
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::Fail(std::string("invalid character in pool list: ") + e.what());
  }
  std::vector<std::string> out;
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into the pool list");
  auto fold = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (auto& [k, v] : j.items()) {
    if (fold(k) != "relays") continue;
    if (v.is_null()) continue;
    if (!v.is_array()) return base::Fail("json: cannot unmarshal Relays into an array");
    // If two keys differ only in case, the one visited later replaces the earlier list instead of
    // adding to it.
    out.clear();
    for (auto& r : v) {
      if (!r.is_object()) return base::Fail("json: cannot unmarshal a relay into an object");
      std::string url;
      for (auto& [rk, rv] : r.items()) {
        if (fold(rk) != "url") continue;
        if (!rv.is_string() && !rv.is_null()) return base::Fail("json: cannot unmarshal URL into a string");
        if (rv.is_string()) url = rv.get<std::string>();
      }
      // A relay without a URL, or with a null one, still adds an empty string; judging the text is
      // left to the caller.
      out.push_back(url);
    }
  }
  return out;
}

}  // namespace talvorine::relay::client
