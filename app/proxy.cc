#include "app/proxy.h"

#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "app/api/transport.h"
#include "app/log.h"
#include "conn/pack.h"
#include "lib/base/clock.h"
#include "lib/tlsconn/tlsconn.h"
#include "sdkbase/message/request.h"
#include "utils/rootcerts.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;

// Copies src to dst until src ends, then half-closes dst (closes it when
// it has no half-close), so the other direction can still finish. A failed
// read or write ends both connections: nothing more can flow either way.
void pump(base::Conn& dst, base::Conn& src) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = src.Read(buf);
    if (n && *n == 0) break;
    if (!n || !base::WriteAll(dst, std::string_view(buf.data(), *n))) {
      (void)src.Close();
      (void)dst.Close();
      return;
    }
  }
  if (!dst.CloseWrite()) (void)dst.Close();
}

}  // namespace

base::Result<base::ConnPtr> DialTarget(const ProxyTarget& t) {
  if (t.scheme == "https") {
    tlsconn::Config cfg;
    cfg.root_cas = tlsconn::CertPool::FromStore(utils::RootCertPool());
    auto c = tlsconn::Dial("tcp", t.address, cfg, kProxyDialTimeout);
    if (!c) return base::Fail(c.error());
    return base::ConnPtr(*c);
  }
  if (t.scheme == "tcp" || t.scheme == "http") return base::Dial("tcp", t.address, kProxyDialTimeout);
  return base::Fail("proxy target scheme not allowed: " + t.scheme);
}

base::Status serveProxyRequest(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream,
                               const TargetDialer& dial) {
  const std::string* link_user = api::LinkUser(ctx);
  if (!link_user || link_user->empty() || *link_user != m.FromUser) {
    (void)stream->Close();
    Log().Warnln("proxy request refused: fromUser is not the link's user");
    return base::Fail(api::ErrForbidden());
  }
  auto it = m.Extra.find("target");
  auto target = ParseProxyTarget(it == m.Extra.end() ? std::string_view() : std::string_view(it->second));
  if (!target) {
    (void)stream->Close();
    Log().Warnln("proxy request refused, err=", target.error().Text());
    return base::Fail(target.error());
  }
  auto up = dial(*target);
  if (!up) {
    (void)stream->Close();
    Log().Warnln("proxy request dial failed, err=", up.error().Text(), "target=", target->scheme, target->address);
    return base::Fail(up.error());
  }
  base::ConnPtr u = *up;
  std::thread back([&] { pump(*stream, *u); });
  pump(*u, *stream);
  back.join();
  (void)u->Close();
  (void)stream->Close();
  return {};
}

void RegisterProxyRequest(msgrouter::MuxRouter& p2p, TargetDialer dial) {
  p2p.Handle("POST", kProxyRequestPath,
             [dial = std::move(dial)](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& c,
                                      const msgrouter::Params&) { return serveProxyRequest(ctx, m, c, dial); });
}

base::Status WriteProxyRequest(const base::ConnPtr& stream, std::string_view version, std::string_view user_token,
                               std::string_view network, std::string_view address) {
  msg::Message m = msg::PrepareMessage(std::string(version), std::string(kProxyRequestPath), "POST",
                                       std::string(user_token));
  m.Extra["target"] = std::string(network) + "://" + std::string(address);
  (void)stream->SetWriteDeadline(base::RealClock().Now() + kProxyRequestWriteTimeout);
  if (auto w = conn::PackConnMessage(*stream, m); !w) {
    (void)stream->Close();
    return w;
  }
  (void)stream->SetWriteDeadline(base::TimePoint{});
  return {};
}

base::Result<base::ConnPtr> virtualProxyTransport::OpenStream(std::string_view device_id,
                                                              std::string_view address) {
  if (device_id.empty() || device_id == app_.DeviceId()) return base::Dial("tcp", address, kProxyDialTimeout);
  auto c = app_.DialProxy(base::Background(), type_, device_id, user_, "tcp", address);
  if (!c) {
    Log().Warnln("virtualProxyTransport openstream failed, err=", c.error().Text(), "deviceId=", device_id);
  }
  return c;
}

DialFunc CloudDialer(api::App& app, std::string_view name) {
  CloudDialTarget t = ParseCloudDialName(name, app.DeviceId());
  if (t.device_id.empty()) {
    return [](const base::ContextPtr&, std::string_view network, std::string_view address) {
      return base::Dial(network, address);
    };
  }
  return [&app, t](const base::ContextPtr& ctx, std::string_view, std::string_view address) {
    return app.DialProxy(ctx, static_cast<api::DeviceType>(0), t.device_id, t.user_token, "tcp", address);
  };
}

}  // namespace quillora::app
