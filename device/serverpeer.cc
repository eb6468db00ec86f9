/*
 * Registers the device over a fresh TLS connection and then turns that same connection into a
 * multiplexed control session. NewServerPeer works in a fixed order: local address facts, TLS, two
 * framed request records in one write, one framed answer, then the session. What the answer
 * carries is passed to the device service and the key cache only after its status and server key
 * have been accepted. The serverPeer it returns closes the session when destroyed, and its die
 * signal follows the session's own end.
 */
#include "device/serverpeer.h"

#include <mutex>

#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/api/profiles.h"
#include "conn/pack.h"
#include "device/errors.h"
#include "device/log.h"
#include "lib/events/events.h"
#include "lib/sync/sync.h"
#include "lib/tlsconn/tlsconn.h"
#include "sdkbase/message/channel.h"
#include "sdkbase/message/pool.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/sanssl/sanssl.h"
#include "smux/session.h"

namespace quillora::device {

namespace msg = sdkbase::message;

namespace {

// The two maps are what changes after construction, so one lock covers them; the other members are
// const, or a shared signal that is set once.
class serverPeer final : public api::ServerPeer {
 public:
  serverPeer(std::shared_ptr<smux::Session> session, base::Addr addr, uint32_t id, int64_t business_id,
             std::string server_key, api::DeviceUserMap users, std::string device_id, api::DeviceType device_type,
             std::string auth_code)
      : ctlSession_(std::move(session)),
        addr_(std::move(addr)),
        id_(id),
        deviceBussinessId_(business_id),
        serverKey_(std::move(server_key)),
        deviceUsers_(std::move(users)),
        deviceId_(std::move(device_id)),
        deviceType_(device_type),
        authCode_(std::move(auth_code)) {
    // The callback holds its own copy of the shared signal instead of this, so it stays valid if
    // the session reports its end after the peer has been destroyed.
    utils::Signal die = die_;
    ctlSession_->GetDieCh().OnClose([die] { die->Close(); });
  }
  ~serverPeer() override { (void)ctlSession_->Close(); }

  base::Result<base::ConnPtr> Accept() override { return ctlSession_->Accept(); }
  base::Addr Addr() override { return addr_; }
  base::Status Close() override { return ctlSession_->Close(); }
  int64_t DeviceBussinessId() override { return deviceBussinessId_; }
  utils::Signal DieChannel() override { return die_; }
  // The user is copied out while the read lock is held, so a later UpdateUserDevices cannot
  // invalidate what the caller got.
  base::Result<msg::DeviceUser> GetDeviceUser(std::string_view user_token) override {
    sync::ReadLock lk(deviceMu_);
    auto it = deviceUsers_.find(std::string(user_token));
    if (it == deviceUsers_.end()) return base::Fail(ErrDeviceUserNotFound());
    return it->second;
  }
  // Empty until the first UpdateUserRepos, which callers can tell apart from a map that was
  // delivered with nothing in it.
  std::optional<api::DeviceRepoMap> GetDeviceUserRepos() override {
    sync::ReadLock lk(deviceMu_);
    return deviceUserRepos_;
  }
  std::vector<msg::DeviceUser> GetDeviceUsers() override {
    sync::ReadLock lk(deviceMu_);
    std::vector<msg::DeviceUser> out;
    out.reserve(deviceUsers_.size());
    for (const auto& [token, u] : deviceUsers_) out.push_back(u);
    return out;
  }
  uint32_t ID() override { return id_; }
  bool IsClosed() override { return die_->Closed(); }
  std::string ServerKey() override { return serverKey_; }
  void UpdateUserDevices(api::AppKeyCache& cache, const api::DeviceUserMap& users) override {
    // The key cache first, so that the two locks are never held together.
    cache.UpdateDeviceUsers(users);
    // The map is replaced whole, so a user missing from users is gone afterwards. Between the
    // cache update and this lock a reader may see the new users in the cache and the old ones
    // here.
    sync::WriteLock lk(deviceMu_);
    deviceUsers_ = users;
  }
  void UpdateUserRepos(const api::DeviceRepoMap& repos) override {
    sync::WriteLock lk(deviceMu_);
    deviceUserRepos_ = repos;
  }

 private:
  const std::shared_ptr<smux::Session> ctlSession_;
  const base::Addr addr_;
  const uint32_t id_;
  const int64_t deviceBussinessId_;
  const std::string serverKey_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();
  sync::RWMutex deviceMu_;  // guards deviceUsers_ and deviceUserRepos_
  api::DeviceUserMap deviceUsers_;
  std::optional<api::DeviceRepoMap> deviceUserRepos_;
  // What the session was registered with (kept for the record).
  [[maybe_unused]] const std::string deviceId_;
  [[maybe_unused]] const api::DeviceType deviceType_;
  [[maybe_unused]] const std::string authCode_;
};

// The registration's effect of a refused answer.
base::Error Refused(api::App& app, int32_t success) {
  // Runs only for a non-zero status. The two cases that log do so before returning, so the event
  // is out before the caller sees the error. A code without a case keeps its number in the text: 7
  // gives "server error=7".
  switch (success) {
    case -101:
      app.Logger().Log(events::StateChanged, {{"item", "tokenerror"}});
      return ErrTokenError();
    case -102:
      app.Logger().Log(events::StateChanged, {{"item", "devicedeleted"}});
      return api::ErrDeviceDeleted();
    case -201:
      return ErrMultipleProgress();
    case -300:
      return ErrServerError();
    default:
      return base::Error("server error=" + std::to_string(success));
  }
}

}  // namespace

base::Result<api::ServerPeerPtr> NewServerPeer(api::App& app, std::string_view auth_code, std::string_view device_id,
                                               std::string_view from_user, api::DeviceType device_type,
                                               const ServerPeerOptions& opts) {
  msg::NetInfo info;
  // The lookup's status is ignored: address facts are optional, and the registration goes ahead
  // with whatever info holds.
  if (api::DeviceService* ds = app.GetDeviceService()) {
    ds->RefreshNetInfo();
    (void)ds->GetLocalNetInfo(info);
  }
  auto cfg = sdkbase::sanssl::GetServerTlsConfig();
  if (!cfg) return base::Fail(cfg.error());
  // The handshake runs before the registration is written and is held to
  // the same limit as that write.
  cfg->handshake_timeout = opts.write_timeout;
  auto ctx = tlsconn::NewClientContext(*cfg);
  if (!ctx) return base::Fail(ctx.error());

  auto raw = app.DialPeer();
  if (!raw) return base::Fail(raw.error());
  base::ConnPtr tcp = *raw;
  tlsconn::ConnPtr tls = tlsconn::Client(tcp, *ctx);
  // From here on a connection is open, so each error return goes through this helper, which closes
  // it before passing the error back.
  auto fail = [&](base::Error e) -> base::Result<api::ServerPeerPtr> {
    (void)tls->Close();
    return base::Fail(std::move(e));
  };

  msg::Message m = msg::PrepareMessage(std::string(api::kVersion), "/device/peer", "POST", std::string(from_user));
  msg::DeviceRegistRequest req;
  req.DeviceId = std::string(device_id);
  req.DeviceType = device_type;
  req.AuthCode = std::string(auth_code);
  req.LocalIpv4 = info.LocalIpv4;
  req.LocalPort = info.LocalPort;
  const api::AppStaticInfo& st = app.GetStaticInfo();
  req.InitialName = st.InitialName;
  req.Platform = app.Channel().Platform;
  req.Supplier = st.SupplierCode;
  req.Feature = sdkbase::protowire::Box<msg::DeviceFeature>(msg::DeviceFeatureFrom(app.GetAppFeature()));

  // Both framed records in one pooled buffer and one TLS write.
  {
    // Each record is a four-byte length followed by its body. With bodies of 30 and 100 bytes, n1
    // is 34 and n2 is 104: the buffer takes 138 bytes and the second record starts at offset 34.
    size_t n1 = 4 + m.Size(), n2 = 4 + req.Size();
    msg::Buffer buf = msg::Get(static_cast<long>(n1 + n2));
    auto p1 = conn::PackMessage(std::span<char>(buf.data(), n1), m);
    auto p2 = conn::PackMessage(std::span<char>(buf.data() + n1, n2), req);
    // Errors are collected here instead of returned at once, so that the buffer goes back to the
    // pool on every path before fail runs.
    base::Status written = base::Ok();
    if (!p1 || !p2) {
      written = base::Fail(!p1 ? p1.error() : p2.error());
    } else {
      (void)tls->SetWriteDeadline(base::RealClock().Now() + opts.write_timeout);
      auto w = tls->Write(std::string_view(buf.data(), n1 + n2));
      if (!w) written = base::Fail(w.error());
    }
    msg::Put(std::move(buf));
    if (!written) return fail(written.error());
  }

  (void)tls->SetReadDeadline(base::RealClock().Now() + opts.read_timeout);
  msg::DeviceRegistResponse resp;
  if (auto s = conn::UnpackConnMessage(*tls, resp); !s) return fail(s.error());
  if (resp.Success != 0) return fail(Refused(app, resp.Success));
  // A key that cannot be split into key, nonce and seed would make every
  // later link fail; such a registration is refused whole.
  if (auto s = CheckKey("server key", resp.ServerKey); !s) return fail(s.error());

  // Reached only with a zero status and an acceptable server key, so a refused answer changes
  // neither the stored external address nor the owner.
  if (api::DeviceService* ds = app.GetDeviceService()) {
    ds->SetExternalIpv4(resp.ExternalIpv4);
    ds->DeviceRegistSave(resp);
  }
  api::DeviceUserMap users;
  // Keyed by token, so when the answer repeats a token the later entry replaces the earlier one.
  for (const auto& u : resp.DeviceUsers) users[u.UserToken] = u;

  (void)tls->SetReadDeadline(base::TimePoint{});
  (void)tls->SetWriteDeadline(base::TimePoint{});
  // The deadlines are points in time, not idle limits. Had they not been reset above, they would
  // cut off the session's reads and writes once they passed.
  auto session = smux::Session::Server(tls, api::ControlSessionConfig());
  if (!session) return fail(session.error());
  // The request's own id becomes the peer's ID, which ties the session to the registration message
  // that opened it.
  auto peer = std::make_shared<serverPeer>(*session, tcp->LocalAddr(), m.RequestId, resp.DeviceBussinessId,
                                           resp.ServerKey, users, std::string(device_id), device_type,
                                           std::string(auth_code));
  // The key cache is filled last, once the session has started, so a failure at any earlier step
  // leaves its keys as they were.
  if (api::AppKeyCache* kc = app.KeyCache()) {
    kc->UpdateServerKey(resp.ServerKey, resp.DeviceBussinessId);
    kc->UpdateDeviceUsers(users);
  }
  Log().Debugln("device registered, id=", device_id, "businessId=", resp.DeviceBussinessId);
  return api::ServerPeerPtr(peer);
}

}  // namespace quillora::device
