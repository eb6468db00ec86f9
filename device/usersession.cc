// User sessions (the cloud asks this device to open a multiplexed link to a
// user's cloud address and serves the streams the far side opens on it)
// and requests this device sends to another device through the cloud.
#include "app/api/errors.h"
#include "app/api/profiles.h"
#include "app/api/settings.h"
#include "app/api/transport.h"
#include "conn/helpers.h"
#include "conn/pack.h"
#include "conn/salsa20_conn.h"
#include "device/errors.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "lib/dnspod/fixaddr.h"
#include "sdkbase/message/channel.h"
#include "sdkbase/message/request.h"
#include "utils/muxurl.h"

namespace quillora::device {

namespace {

// The first half of a link to a user's cloud address: the header keyed by
// the server key (no data), then the connection enciphered with the user's
// transfer key, continuing from the header's random bytes.
base::Result<base::ConnPtr> OpenUserLink(base::ConnPtr raw, const std::string& server_key,
                                         const msg::DeviceUser& user, const msg::Message& head) {
  auto w = conn::NewMessageHeaderWriter(KeyPart(server_key), NoncePart(server_key), SeedPart(server_key), raw);
  if (!w) return base::Fail(w.error());
  (void)raw->SetWriteDeadline(After(kIoTimeout));
  if (auto s = (*w)->WriteMessage(head, 0); !s) return base::Fail(s.error());
  const std::string& k = user.TransKey;
  return conn::NewSalsa20Conn(raw, KeyPart(k), NoncePart(k), SeedPart(k), (*w)->RanBytes());
}

// The user named by a request from the cloud: the system user, or a user
// of this device.
base::Result<msg::DeviceUser> UserOf(api::App& app, const api::ServerPeerPtr& peer, std::string_view token) {
  if (token == api::GetCloudSettings().system_user_token) return SystemUser(app, peer->ServerKey());
  return peer->GetDeviceUser(token);
}

}  // namespace

smux::Config UserSessionConfig(int32_t idle) {
  smux::Config cfg = api::ControlSessionConfig();
  cfg.MaxIdleTimeout = idle > kSessionIdleFloor ? base::Duration(std::chrono::seconds(idle)) : kSessionIdle;
  return cfg;
}

base::Result<base::ConnPtr> deviceService::dialPeer(std::string_view address) {
  std::string target = address.empty() ? app_.PeerAddr() : std::string(address);
  std::string cloud = app_.PeerAddr();
  // A cloud reached on port 80 says the network lets little else through:
  // the user's address is tried on port 80 first.
  if (cloud.ends_with(":80")) {
    size_t colon = target.rfind(':');
    std::string on80 = (colon == std::string::npos ? target : target.substr(0, colon)) + ":80";
    if (auto c = Dial(dnspod::FixAddr(on80), std::chrono::seconds(6))) return c;
  }
  return Dial(dnspod::FixAddr(target), std::chrono::seconds(10));
}

base::Status deviceService::deviceNewUserSession(const base::ContextPtr&, const msg::Message& m,
                                                 const base::ConnPtr& s) {
  msg::UserSessionCreateRequest req;
  (void)s->SetReadDeadline(After(kIoTimeout));
  auto read = conn::UnpackConnMessage(*s, req);
  Log().Debugln("device new user session from tls, err=", read ? std::string("<nil>") : read.error().Text());
  // Nothing is ever answered on the cloud's stream.
  (void)s->Close();
  if (!read) return read;
  if (req.User != m.FromUser) return base::Fail(ErrUserNotMatch());
  auto peer = app_.GetServerPeer(kServerPeerWait);
  if (!peer) return base::Fail(peer.error());
  auto user = UserOf(app_, *peer, m.FromUser);
  if (!user) {
    app_.Logger().Log(events::StateChanged, {{"item", "devicetokennotfound"}});
    return base::Fail(user.error());
  }
  std::string server_key = (*peer)->ServerKey();
  if (auto k = CheckKey("server key", server_key); !k) return k;
  if (auto k = CheckKey("transfer key", user->TransKey); !k) return k;

  auto raw = dialPeer(user->UserAddr);
  if (!raw) return base::Fail(raw.error());
  base::ConnPtr c = *raw;
  auto fail = [&](base::Error e) {
    (void)c->Close();
    return base::Fail(std::move(e));
  };
  msg::Message head = msg::PrepareMessage(std::string(api::kVersion), "/device/usersession", "PUT", m.FromUser);
  auto enc = OpenUserLink(c, server_key, *user, head);
  if (!enc) return fail(enc.error());
  (void)c->SetWriteDeadline(After(kIoTimeout));
  if (auto w = conn::PackConnMessage(**enc, req); !w) return fail(w.error());
  (void)c->SetReadDeadline(After(kSessionAnswerTimeout));
  msg::UserSessionCreateResponse resp;
  if (auto r = conn::UnpackConnMessage(**enc, resp); !r) return fail(r.error());
  if (resp.Url != req.Url) return fail(ErrUrlNotMatch());
  (void)c->SetReadDeadline(base::TimePoint{});
  (void)c->SetWriteDeadline(base::TimePoint{});

  auto session = smux::Session::Server(*enc, UserSessionConfig(resp.Idle));
  if (!session) return fail(session.error());
  std::shared_ptr<smux::Session> sess = *session;
  {
    std::lock_guard lk(sessions_mu_);
    if (closed_.Closed()) {
      (void)sess->Close();
      return base::Fail(base::ErrClosed());
    }
    sessions_.insert(sess);
  }
  std::string url = req.Url, token = m.FromUser;
  if (!Go([this, sess, url, token] { processTimeoutMux(sess, url, token); })) (void)sess->Close();
  return base::Ok();
}

void deviceService::processTimeoutMux(std::shared_ptr<smux::Session> session, std::string url,
                                      std::string user_token) {
  auto done = [&] {
    (void)session->Close();
    std::lock_guard lk(sessions_mu_);
    sessions_.erase(session);
  };
  auto target = utils::ParseMuxUrl(url);
  // A user session reaches TCP services only (http and https become tcp):
  // another scheme, such as a unix socket of this computer, is no target
  // the cloud may open.
  if (!target || target->network != "tcp") {
    Log().Debugln("user session url refused, url=", url);
    done();
    return;
  }
  bool system = url.starts_with("tcp://__");
  while (true) {
    auto st = session->Accept();
    if (!st) break;
    base::ConnPtr stream = *st;
    bool started = system ? Go([this, stream, user_token] { processSystemMuxConn(stream, user_token); })
                          : Go([this, stream, t = *target] { processHttpMuxConn(t.network, t.address, stream); });
    if (!started) {
      (void)stream->Close();
      break;
    }
  }
  done();
}

void deviceService::processHttpMuxConn(const std::string& network, const std::string& address,
                                       base::ConnPtr stream) {
  auto c = opts_.dial ? opts_.dial(network, address, kIoTimeout) : base::Dial(network, address, kIoTimeout);
  if (!c) {
    Log().Debugln("user session target, err=", c.error().Text());
    (void)stream->Close();
    return;
  }
  {
    conn::ProxyTail tail = conn::Proxy2Streams(stream, *c);
    (void)stream->Close();
    (void)(*c)->Close();
  }
}

void deviceService::processSystemMuxConn(base::ConnPtr stream, const std::string& user_token) {
  msg::Message m;
  (void)stream->SetReadDeadline(After(kIoTimeout));
  if (auto s = conn::UnpackConnMessage(*stream, m); !s) {
    (void)stream->Close();
    return;
  }
  (void)stream->SetReadDeadline(base::TimePoint{});
  // What is served here is served in the name of the session's user.
  base::ContextPtr ctx = api::WithLinkUser(ctx_.first, user_token);
  if (auto s = app_.GetSystemRouter().ServeMux(ctx, m, stream); !s) {
    Log().Debugln("system router serve, path=", m.Path, "err=", s.error().Text());
  }
}

base::Result<base::ConnPtr> deviceService::P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                                            api::DeviceType device_type, const msg::Message& request) {
  auto peer = app_.GetServerPeer(kServerPeerWait);
  if (!peer) {
    Log().Debugln("serverPeer, err=", peer.error().Text());
    return base::Fail(peer.error());
  }
  auto user = (*peer)->GetDeviceUser(user_token);
  if (!user) return base::Fail(user.error());
  std::string server_key = (*peer)->ServerKey();
  if (auto k = CheckKey("server key", server_key); !k) return base::Fail(k.error());
  if (auto k = CheckKey("transfer key", user->TransKey); !k) return base::Fail(k.error());

  msg::Message head =
      msg::PrepareMessage(std::string(api::kVersion), "/device/p2povertcp", "PUT", std::string(user_token));
  head.Extra["targetDeviceId"] = std::string(device_id);
  head.Extra["targetAddr"] = user->UserAddr;
  head.Extra["targetDeviceType"] = msg::DeviceTypeText(device_type);
  auto raw = dialPeer(user->UserAddr);
  if (!raw) return base::Fail(raw.error());
  base::ConnPtr c = *raw;
  auto enc = OpenUserLink(c, server_key, *user, head);
  if (!enc) {
    (void)c->Close();
    return base::Fail(enc.error());
  }
  (void)c->SetWriteDeadline(After(kIoTimeout));
  if (auto w = conn::PackConnMessage(**enc, request); !w) {
    (void)c->Close();
    return base::Fail(w.error());
  }
  (void)c->SetReadDeadline(base::TimePoint{});
  (void)c->SetWriteDeadline(base::TimePoint{});
  return *enc;
}

}  // namespace quillora::device
