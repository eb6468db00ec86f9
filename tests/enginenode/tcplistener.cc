/*
 * Accepts TCP connections on the configured address, runs the TLS server handshake of each in its
 * own task and sends the result to the service's incoming queue. Serve drives it all: it binds,
 * announces the bound address, accepts until the context ends or Accept fails, then waits for its
 * handshake tasks and withdraws the address. The bound address and the last bind error are shared
 * with the getters under one mutex. The table function puts this listener under "tcp" in a copy of
 * the engine's table.
 */
#include "tests/enginenode/tcplistener.h"

#include <mutex>

#include "lib/base/task.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/connections/relay.h"
#include "talvorine/lib/dialer/dialer.h"

namespace quillora::tests::enginenode {

namespace conns = talvorine::connections;
namespace util = talvorine::util;

namespace {

class tcpTestListener final : public conns::genericListener {
 public:
  tcpTestListener(util::URL uri, talvorine::config::WrapperPtr cfg, conns::TLSConfig tls, conns::IncomingQueue* q,
                  const conns::listenerFactory* f)
      : uri_(std::move(uri)), cfg_(std::move(cfg)), tls_(std::move(tls)), q_(q), factory_(f) {}

  std::optional<base::Error> Error() const override {
    std::lock_guard lk(mu_);
    return err_;
  }
  const conns::listenerFactory* Factory() const override { return factory_; }
  std::vector<util::URL> LANAddresses() const override { return WANAddresses(); }
  std::vector<util::URL> WANAddresses() const override {
    std::lock_guard lk(mu_);
    // Before Serve has bound and after it has ended there is no address to give, so the configured
    // one, whose port may be 0, is not advertised.
    if (bound_.empty()) return {};
    util::URL u = uri_;
    u.Host = bound_;
    return {u};
  }
  std::string NATType() const override { return "unknown"; }
  void OnAddressesChanged(std::function<void(const conns::ListenerAddresses&)> cb) override {
    notifier_.OnAddressesChanged(std::move(cb));
  }
  std::string String() const override { return uri_.String(); }
  util::URL URI() const override { return uri_; }

  base::Status Serve(const base::ContextPtr& ctx) override {
    auto l = base::Listen("tcp", uri_.Host);
    if (!l) {
      std::lock_guard lk(mu_);
      // Kept for Error() after Serve has returned; a later Serve that binds clears it.
      err_ = l.error();
      return base::Fail(l.error());
    }
    {
      std::lock_guard lk(mu_);
      err_.reset();
      // The configured host with the port the system gave.
      auto hp = base::SplitHostPort(uri_.Host);
      auto bound = base::SplitHostPort((*l)->ListenAddr().address);
      bound_ = base::JoinHostPort(hp ? hp->first : "", bound ? bound->second : "0");
    }
    // The lock is released by now because the notifier is given this listener, whose address
    // getters take mu_ themselves.
    notifier_.notifyAddressesChanged(*this);
    // Accept does not look at ctx; closing the listener is what ends the loop below on
    // cancellation.
    uint64_t watch = ctx->Done().OnClose([l = *l] { (void)l->Close(); });
    base::TaskGroup handshakes;
    base::Result<base::ConnPtr> c;
    while ((c = (*l)->Accept())) {
      handshakes.Go([this, ctx, c = *c] { handshake(ctx, c); });
    }
    ctx->Done().RemoveOnClose(watch);
    (void)(*l)->Close();
    // The tasks use this object's members, so Serve must not return while one is running.
    handshakes.Wait();
    {
      std::lock_guard lk(mu_);
      bound_.clear();
    }
    notifier_.clearAddresses(*this);
    // After a cancellation Accept fails merely because the listener was closed, so the context's
    // error is reported as the real cause.
    if (auto e = ctx->Err()) return base::Fail(*e);
    return base::Fail(c.error());
  }

 private:
  void handshake(const base::ContextPtr& ctx, const base::ConnPtr& c) {
    // A connection whose TCP options cannot be set is dropped, while a failure to set the traffic
    // class just below is ignored.
    if (auto s = talvorine::dialer::SetTCPOptions(*c); !s) {
      (void)c->Close();
      return;
    }
    (void)talvorine::dialer::SetTrafficClass(*c, static_cast<int>(cfg_->Options().TrafficClass));
    // Closing the socket breaks off a handshake in progress when ctx ends, so Serve's wait does
    // not last until the handshake limit. The watch is removed once the handshake is over.
    uint64_t watch = ctx->Done().OnClose([c] { (void)c->Close(); });
    auto tc = conns::relaySessionTLS(c, true, clientTLS_, serverTLS_, tls_);
    ctx->Done().RemoveOnClose(watch);
    if (!tc) return;
    conns::internalConn ic = conns::newInternalConn(conns::NewTLSConn(*tc), conns::connTypeTCPServer, 10);
    // If ctx ends before the service takes the connection, nobody else owns it, so it is closed
    // here.
    if (!q_->Send(ic, *ctx)) (void)ic.Close();
  }

  const util::URL uri_;
  const talvorine::config::WrapperPtr cfg_;
  const conns::TLSConfig tls_;
  // The queue and the factory are borrowed pointers and must outlive the listener.
  conns::IncomingQueue* const q_;
  const conns::listenerFactory* const factory_;
  conns::onAddressesChangedNotifier notifier_;
  conns::clientTLSContext clientTLS_;
  conns::serverTLSContext serverTLS_;
  mutable std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
  std::string bound_;               // host:port while serving; guarded by mu_
};

}  // namespace

conns::genericListenerPtr tcpTestListenerFactory::New(const util::URL& uri, talvorine::config::WrapperPtr cfg,
                                                      conns::TLSConfig tls, conns::IncomingQueue* q,
                                                      talvorine::nat::Service*) const {
  return std::make_shared<tcpTestListener>(uri, std::move(cfg), std::move(tls), q, this);
}

const conns::listenerFactoryTable& TestListenerFactories() {
  // Built on the first call and kept for the process. Working on a copy leaves the engine's own
  // table unchanged, and the static table keeps the factory alive for the listeners that point to
  // it.
  static const conns::listenerFactoryTable table = [] {
    conns::listenerFactoryTable t = conns::listenerFactories();
    t["tcp"] = std::make_shared<tcpTestListenerFactory>();
    return t;
  }();
  return table;
}

}  // namespace quillora::tests::enginenode
