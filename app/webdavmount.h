// The WebDAV service of an instance: "/webdav/<device>/<root>/..." reaches
// one storage device's roots (served there; the desktop client checks the
// LAN caller's Basic credentials and forwards to the device), "/clients/"
// and "/storages/" are the two remote views of the user's other devices.
// Also the WebDAV password (kept in the basic settings record), its local
// API route, and the weekly clean-up of the views' file caches.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "app/devicecache.h"
#include "app/webdavviews.h"
#include "auto_close_db/kvdb.h"
#include "lib/base/clock.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

// The thirteen methods every WebDAV route takes.
const std::vector<std::string>& WebDavMethods();
// The realm of the Basic challenge.
inline constexpr std::string_view kWebDavRealm = "BASIC WebDAV REALM";
// The local API route of the WebDAV password (GET: {"password"}; POST
// {"password"} sets it, "" clears it).
inline constexpr std::string_view kWebDavPasswordPath = "/api/setting/webdavPassword/";

// The week index of t: Unix seconds / 604800, rounded down.
int64_t WebDavWeekIndex(base::TimePoint t);
// "webdav-%x" of a week index.
std::string WebDavCacheDirName(int64_t week);

// A file cache as the clean-up sees it.
struct TrimmableCache {
  std::function<int64_t()> size;
  std::function<void(int64_t)> remove;  // frees at least n bytes
};
// Above 10 GiB together, every cache over 1 GiB frees at least half of it.
void TrimWebDavCaches(const std::vector<TrimmableCache>& caches);

// Basic credentials against the WebDAV user and password (constant time);
// no stored password accepts nobody.
bool WebDavBasicOk(std::string_view authorization, std::string_view user, std::string_view password);

struct WebDavMountOptions {
  base::Clock* clock = nullptr;
  // The HTTP cache folder; empty: the instance's (its path resolver's).
  std::string http_cache;
  // The device lists of the views; none: the instance's caches.
  std::shared_ptr<remoteDeviceList> mono;
  std::shared_ptr<remoteDeviceList> storage;
  // The views' device file systems; none: the remote file system.
  ViewFsMaker make_fs;
};

class WebDavMount {
 public:
  // settings may be null (the password lives in memory only); caches must
  // outlive the service.
  WebDavMount(api::App& app, auto_close_db::KVDB* settings, DeviceListCaches& caches, WebDavMountOptions opts = {});
  ~WebDavMount();

  // setupRemoteWebDav: the two views (unless DisableWebDavMount), then one
  // clean-up.
  void setupRemoteWebDav();
  // The WebDAV routes (unless DisableWebDavMount) and the password route.
  void Register(httpserver::Router& router);

  // At most once an hour: removes the week folders of 4, 3 and 2 weeks
  // ago and trims the views' file caches.
  void CheckWebDavFileCache();

  // The WebDAV (and SMB) password of the basic settings; "" when none.
  std::string GetSambaPassword();
  std::string GetMountAuth() { return GetSambaPassword(); }
  base::Status SetMountAuth(std::string_view password);

  RemoteWebDavFs* monopoliseWebDav() { return monopoliseWebDav_.get(); }
  RemoteWebDavFs* storageWebDav() { return storageWebDav_.get(); }

  // The handlers (tests call them directly).
  void serveWebDav(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps);
  void serveViewWebDav(RemoteWebDavFs* view, httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // The WebDAV user ("u" + nickname) when the request's Basic credentials
  // match; otherwise answers 401 (or the user service's error) and false.
  bool authenticate(httpserver::ResponseWriter& w, httpserver::Request& r, sdkbase::message::User* user);
  std::string httpCache();

  api::App& app_;
  auto_close_db::KVDB* settings_;
  DeviceListCaches& caches_;
  WebDavMountOptions opts_;
  base::Clock& clock_;
  std::mutex mu_;
  std::string password_;  // guarded by mu_ (settings_ null: the only copy)
  std::unique_ptr<RemoteWebDavFs> monopoliseWebDav_;
  std::unique_ptr<RemoteWebDavFs> storageWebDav_;
  // The last clean-up; only the constructing task and the shell's monitor
  // run it, one after the other.
  std::optional<base::TimePoint> webdavChecker_;
};

}  // namespace quillora::app
