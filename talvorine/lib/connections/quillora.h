// The quil2 transport: engine connections over the host application's peer
// links. Dialing asks the host for a stream to the far engine instance;
// listening takes the streams the host delivers for the listen URL. There
// is no TLS layer: the far instance's device ID travels in the server name
// of the connection state, set by this side when dialing and by the host
// for incoming streams.
#pragma once

#include <memory>
#include <string>

#include "talvorine/lib/connections/structs.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::connections {

// An outgoing stream from the host: reports the dialled device as its
// server name; every other call is the stream's own.
class quilloraConn final : public tlsConn {
 public:
  quilloraConn(base::ConnPtr c, DeviceID target) : c_(std::move(c)), targetDeviceId(target) {}
  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return c_->Write(data); }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override { return c_->WriteBuffers(bufs); }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override { return c_->SetDeadline(t); }
  TLSConnectionState ConnectionState() const override;

 private:
  base::ConnPtr c_;

 public:
  const DeviceID targetDeviceId;
};

// "no listen address": a quil2 dialer of an instance without one.
const base::Error& errNoListenAddress();

class quilloraListener final : public genericListener {
 public:
  quilloraListener(util::URL uri, config::WrapperPtr cfg, IncomingQueue* conns, const listenerFactory* factory,
                   base::Clock& clock = base::RealClock());

  std::optional<base::Error> Error() const override { return service_->Error(); }
  const listenerFactory* Factory() const override { return factory_; }
  std::vector<util::URL> LANAddresses() const override { return {}; }
  std::vector<util::URL> WANAddresses() const override { return {uri_}; }
  std::string NATType() const override { return "unknown"; }
  void OnAddressesChanged(std::function<void(const ListenerAddresses&)> cb) override {
    notifier_.OnAddressesChanged(std::move(cb));
  }
  base::Status Serve(const base::ContextPtr& ctx) override { return service_->Serve(ctx); }
  std::string String() const override { return uri_.String(); }
  util::URL URI() const override { return uri_; }

 private:
  // Until the context ends: takes the host's streams for the URL and hands
  // each to the service. A stream still waiting for the service when the
  // context ends is closed.
  base::Status serve(const base::ContextPtr& ctx);

  std::shared_ptr<svcutil::ServiceWithError> service_;
  onAddressesChangedNotifier notifier_;
  const util::URL uri_;
  config::WrapperPtr cfg_;  // kept, not read
  IncomingQueue* conns_;
  const listenerFactory* factory_;
  base::Clock& clock_;
};

// The host name of a URL: the host without port and brackets.
std::string urlHostname(const util::URL& uri);

}  // namespace talvorine::connections
