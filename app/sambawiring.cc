// How an instance builds its SMB service: over the instance's cloud
// session, path resolver and device service; the mount routes with it.
#include <cstdlib>
#include <tuple>

#include "app/appbase.h"
#include "app/api/pathresolver.h"
#include "app/log.h"
#include "app/mountroutes.h"
#include "app/proxy.h"
#include "app/sambaservice.h"

namespace quillora::app {
namespace {

// "tcp://127.0.0.1:<one of the two ports>".
bool IsOwnSmbTarget(const ProxyTarget& t, int port445, int port139) {
  if (t.scheme != "tcp") return false;
  auto hp = base::SplitHostPort(t.address);
  if (!hp || hp->first != "127.0.0.1") return false;
  const std::string& port = hp->second;
  return port == std::to_string(port445) || port == std::to_string(port139);
}

class AppSambaOwner final : public SambaOwner {
 public:
  explicit AppSambaOwner(AppBase& app) : app_(app) {}
  base::Result<std::vector<sdkbase::message::DeviceUser>> DeviceUsers() override {
    if (auto p = app_.GetServerPeer(10); p && *p) return (*p)->GetDeviceUsers();
    auto cache = app_.ServerPeerCache();
    if (!cache) return base::Fail("device users not known yet");
    return cache->GetDeviceUsers();
  }
  base::Result<sdkbase::message::DeviceUser> DeviceUser(std::string_view token) override {
    if (auto p = app_.GetServerPeer(10); p && *p) return (*p)->GetDeviceUser(token);
    auto cache = app_.ServerPeerCache();
    if (!cache) return base::Fail("device users not known yet");
    return cache->GetDeviceUser(token);
  }
  api::AppPathResolver& PathResolver() override { return *app_.GetPathResolver(); }
  std::string SambaBinary() override { return app_.GetStaticInfo().SambaBinary; }
  std::string LocalIpv4() override {
    sdkbase::message::NetInfo info;
    if (!app_.GetLocalNetInfo(info)) return {};
    return info.LocalIpv4;
  }
  const httpclient::Client& HttpClient() override {
    if (auto* d = app_.GetDeviceService()) return d->LocalClient();
    return app_.GetHttpClient();
  }

 private:
  AppBase& app_;
};

}  // namespace

void AppBase::BuildSamba() {
  // Without a path resolver the instance has no folders to share.
  if (opts_.path_resolver == nullptr) {
    RegisterProxyRequest(p2p_router_);
    return;
  }
  SambaServiceOptions so = opts_.samba;
  so.role = opts_.device_type == api::DeviceType::DeviceTypeUser ? "client" : "storage";
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt == '/' && so.runtime_dir.empty()) {
    so.runtime_dir = rt;
  }
  // QUILLORA_SMB_PORTS (storage) and QUILLORA_SMB_CLIENT_PORTS (client):
  // "<as 445>,<as 139>"; ports the caller chose are kept.
  if (so.port445 == kSmbPort445 && so.port139 == kSmbPort139) {
    const char* set = std::getenv(so.role == "client" ? "QUILLORA_SMB_CLIENT_PORTS" : "QUILLORA_SMB_PORTS");
    std::tie(so.port445, so.port139) = SmbPortsSetting(so.role, set != nullptr ? set : "");
  }
  // QUILLORA_SMB_DOWNLOAD: the address of the server the client's package
  // comes from ("https://host[:port]"); a base the caller chose is kept.
  if (so.download_base == kSambaDownloadBase) {
    const char* d = std::getenv("QUILLORA_SMB_DOWNLOAD");
    so.download_base = SambaDownloadBaseSetting(d != nullptr ? d : "");
    if (d != nullptr && *d != 0 && so.download_base == kSambaDownloadBase) {
      Log().Warnln("QUILLORA_SMB_DOWNLOAD ignored: https, or http to this computer only");
    }
  }
  if (so.clock == nullptr) so.clock = opts_.clock;
  // The peers' proxy route refuses targets on this computer, except this
  // instance's own SMB server on loopback: the user's other devices reach
  // it there through their SMB host entries (the server asks for the SMB
  // password itself).
  RegisterProxyRequest(p2p_router_, [p445 = so.port445, p139 = so.port139](const ProxyTarget& t) {
    return IsOwnSmbTarget(t, p445, p139) ? DialAnyTarget(t) : DialTarget(t);
  });
  samba_owner_ = std::make_unique<AppSambaOwner>(*this);
  samba_ = std::make_unique<SambaService>(*samba_owner_, std::move(so));
  RegisterMountRoutes(*this, http_router_, *samba_);
}

base::Status AppBase::SambaReload() {
  if (!samba_) return base::Ok();
  return samba_->ReloadIfNeed();
}

void AppBase::CloseSamba() {
  if (!samba_) return;
  if (auto s = samba_->Close(); !s) Log().Warnln("samba shutdown failed, err=", s.error().Text());
}

}  // namespace quillora::app
