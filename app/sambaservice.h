// The application's side of SMB sharing: which folders of the device are
// shared under which names for which users (the common "share" root with
// every device user, each private root with its user), where the server's
// files lie, and how its package is downloaded and installed. It owns the
// server manager (created on first use) and offers the application core
// reload, the mount tool's check, setting a user's SMB password and
// shutting the server down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "samba/manager.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::httpclient {
class Client;
}
namespace quillora::app::api {
class AppPathResolver;
}

namespace quillora::app {

// Settings of the SMB service (README, settings table).
inline constexpr int kSmbPort445 = 10045;
inline constexpr int kSmbPort139 = 10039;
// The client instance's own pair, so that the two instances of one
// computer never compete for a port.
inline constexpr int kClientSmbPort445 = 10145;
inline constexpr int kClientSmbPort139 = 10139;
// The package's folder on the download server.
inline constexpr const char* kSambaDownloadPath = "/binary/Quillora/AutoUpgrade/sarquell";
inline constexpr const char* kSambaDownloadBase = "https://download.quillora.invalid/binary/Quillora/AutoUpgrade/sarquell";
inline constexpr size_t kSambaPackageLimit = size_t(512) << 20;

// One root of the description below.
struct SambaRootEntry {
  std::string Name, AbsPath, DisplayName;
  bool SearchSupport = false;
  int64_t ToUserID = 0;
};
struct SambaUserRoots {
  std::string NickName;
  int64_t UserID = 0;
  std::vector<SambaRootEntry> PrivateRoots;  // "private" first, never "share"
};
// The device's roots as the sharing sees them (deviceRootGetResponse).
struct DeviceRootDescription {
  std::string DefaultSharePath;
  bool DefaultSearchSupport = false;
  std::vector<SambaUserRoots> UserRoots;
  std::optional<SambaRootEntry> ShareRoot;
};

// The SMB ports of an instance of the role ("client" or "storage"): the
// setting's text "<port as 445>,<port as 139>" when it names two ports in
// 1..65535, else the role's defaults.
std::pair<int, int> SmbPortsSetting(std::string_view role, std::string_view setting);

// The package's base address from the setting naming the download server
// ("https://host[:port]", a path allowed; the package's folder follows).
// The package is trusted on its transport and its digest, so plain HTTP
// is taken only to this computer (127.0.0.1, ::1, localhost); anything
// else, and an empty setting, gives the built-in base.
std::string SambaDownloadBaseSetting(std::string_view setting);

// Builds the description from the device users (taken in user id order);
// a user without roots gets the resolver's default "private" and "share".
DeviceRootDescription DescribeDeviceRoots(std::vector<sdkbase::message::DeviceUser> users,
                                          api::AppPathResolver& resolver);

// Trims blanks at both ends, then trailing ':', and lower-cases.
std::string normalShareName(std::string_view name);

// What the service needs of its application instance.
class SambaOwner {
 public:
  virtual ~SambaOwner() = default;
  // The device users of the cloud control session (waited for up to 10
  // seconds, else the cached ones).
  virtual base::Result<std::vector<sdkbase::message::DeviceUser>> DeviceUsers() = 0;
  virtual base::Result<sdkbase::message::DeviceUser> DeviceUser(std::string_view user_token) = 0;
  virtual api::AppPathResolver& PathResolver() = 0;
  // The folder of sarquell_bin when the application brings it; empty: the
  // service downloads it.
  virtual std::string SambaBinary() = 0;
  // The LAN IPv4 address; empty when unknown.
  virtual std::string LocalIpv4() = 0;
  virtual const httpclient::Client& HttpClient() = 0;
};

struct SambaServiceOptions {
  // "client" or "storage": names the instance's configuration folder.
  std::string role = "client";
  int port445 = kSmbPort445;
  int port139 = kSmbPort139;
  std::string download_base = kSambaDownloadBase;
  size_t package_limit = kSambaPackageLimit;
  // $XDG_RUNTIME_DIR as read at start; empty: the configuration lives in
  // the instance's samba/conf.
  std::string runtime_dir;
  base::Clock* clock = nullptr;  // none: real time
  base::Duration install_delay = std::chrono::seconds(300);
};

// The four operations the application core uses.
class SambaAppService {
 public:
  virtual ~SambaAppService() = default;
  virtual base::Status AddSambaUser(std::string_view user_token, const std::string& password,
                                    bool override_password) = 0;
  virtual base::Result<samba::SarquellCheck> CheckRootAndUser(std::string_view user_token, const std::string& password,
                                                              std::string_view device_id, std::string_view root) = 0;
  virtual base::Status Close() = 0;
  virtual base::Status ReloadIfNeed() = 0;
};

class SambaService final : public SambaAppService, public samba::SambaApp {
 public:
  SambaService(SambaOwner& owner, SambaServiceOptions opts);
  ~SambaService() override;

  // SambaAppService.
  base::Status AddSambaUser(std::string_view user_token, const std::string& password, bool override_password) override;
  base::Result<samba::SarquellCheck> CheckRootAndUser(std::string_view user_token, const std::string& password,
                                                      std::string_view device_id, std::string_view root) override;
  // Shuts the server down (when this instance ever configured one) and
  // joins the service's tasks; twice is harmless.
  base::Status Close() override;
  base::Status ReloadIfNeed() override;

  // SambaApp.
  samba::SambaPaths GetSambaPaths() override;
  base::Result<samba::SortShares> GetSortShares() override;
  samba::InstallResult InstallSamba(const base::ContextPtr& ctx, const std::string& cache_dir,
                                    const std::string& bin_dir) override;
  bool NeedInstall() override;

  // Downloads the package into cache_dir: its version text.
  base::Result<std::string> Download(const base::ContextPtr& ctx, const std::string& cache_dir);
  samba::SambaManager& Manager();

 private:
  SambaOwner& owner_;
  SambaServiceOptions opts_;
  std::mutex mu_;  // guards mgr_, delayed_, closed_
  std::unique_ptr<samba::SambaManager> mgr_;
  std::atomic<int> try_install_once_{0};
  std::thread delayed_;
  std::unique_ptr<base::Timer> timer_;
  std::condition_variable cv_;
  bool fired_ = false, closed_ = false, stopped_ = false;
};

}  // namespace quillora::app
