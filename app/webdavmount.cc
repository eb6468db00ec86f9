#include "app/webdavmount.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/api/feature.h"
#include "app/api/path.h"
#include "app/api/pathresolver.h"
#include "app/api/user.h"
#include "app/coreroutes.h"
#include "app/downloaddir.h"
#include "app/forward.h"
#include "app/log.h"
#include "app/netfilecache.h"
#include "app/virtualdevice.h"
#include "app/wrappers.h"
#include "lib/base/base64.h"
#include "lib/base/path.h"
#include "lib/httpserver/response.h"
#include "sdkbase/message/reply.h"

namespace quillora::app {

namespace msg = sdkbase::message;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kWebDavGiB = 1073741824;
constexpr int64_t kWebDavTrimAbove = 10 * kWebDavGiB;
constexpr int64_t kWebDavWeekSeconds = 604800;
constexpr std::string_view kPasswordKey = "webdavPassword";

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Runs over the longer text whatever the contents, so the time tells
  // nothing of where the texts differ.
  size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

void webdavUnauthorized(httpserver::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"" + std::string(kWebDavRealm) + "\"");
  httpserver::Error(w, "401 Unauthorized", 401);
}

}  // namespace

const std::vector<std::string>& WebDavMethods() {
  static const std::vector<std::string> m = {"OPTIONS", "GET",  "HEAD", "POST",   "DELETE",   "PUT",      "MKCOL",
                                             "COPY",    "MOVE", "LOCK", "UNLOCK", "PROPFIND", "PROPPATCH"};
  return m;
}

int64_t WebDavWeekIndex(base::TimePoint t) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t q = s / kWebDavWeekSeconds;
  if (s < 0 && q * kWebDavWeekSeconds != s) --q;
  return q;
}

std::string WebDavCacheDirName(int64_t week) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "webdav-%llx", static_cast<unsigned long long>(week));
  return buf;
}

void TrimWebDavCaches(const std::vector<TrimmableCache>& caches) {
  std::vector<int64_t> sizes;
  int64_t sum = 0;
  for (const auto& c : caches) {
    sizes.push_back(c.size());
    sum += sizes.back();
  }
  if (sum <= kWebDavTrimAbove) return;
  for (size_t i = 0; i < caches.size(); ++i) {
    if (sizes[i] > kWebDavGiB) caches[i].remove(sizes[i] / 2);
  }
}

bool WebDavBasicOk(std::string_view authorization, std::string_view user, std::string_view password) {
  std::string name, pass;
  if (authorization.size() > 6 && (authorization.substr(0, 6) == "Basic " || authorization.substr(0, 6) == "basic ")) {
    auto raw = base::DecodeBase64Std(authorization.substr(6));
    if (raw) {
      auto c = raw->find(':');
      if (c != std::string::npos) {
        name = raw->substr(0, c);
        pass = raw->substr(c + 1);
      }
    }
  }
  if (password.empty()) return false;
  bool ok_user = constantTimeEqual(name, user);
  bool ok_pass = constantTimeEqual(pass, password);
  return ok_user && ok_pass;
}

WebDavMount::WebDavMount(api::App& app, auto_close_db::KVDB* settings, DeviceListCaches& caches,
                         WebDavMountOptions opts)
    : app_(app),
      settings_(settings),
      caches_(caches),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()) {}

WebDavMount::~WebDavMount() = default;

std::string WebDavMount::httpCache() {
  if (!opts_.http_cache.empty()) return opts_.http_cache;
  api::AppPathResolver* pr = app_.GetPathResolver();
  return pr ? pr->HttpCachePath("", "") : std::string();
}

void WebDavMount::setupRemoteWebDav() {
  if (app_.GetStaticInfo().DisableWebDavMount) return;
  RemoteWebDavOptions vo{.clock = &clock_, .cache_root = httpCache(), .make_fs = opts_.make_fs};
  monopoliseWebDav_ = std::make_unique<RemoteWebDavFs>(
      app_, "/clients", opts_.mono ? opts_.mono : MonoDeviceSource(caches_), 10s, vo);
  storageWebDav_ = std::make_unique<RemoteWebDavFs>(
      app_, "/storages", opts_.storage ? opts_.storage : StorageDeviceSource(caches_), 120s, vo);
  CheckWebDavFileCache();
}

void WebDavMount::CheckWebDavFileCache() {
  if (!monopoliseWebDav_ || !storageWebDav_) return;
  base::TimePoint now = clock_.Now();
  if (webdavChecker_ && now - *webdavChecker_ < 1h) return;
  webdavChecker_ = now;
  const std::string root = httpCache();
  if (!root.empty()) {
    int64_t week = WebDavWeekIndex(now);
    for (int d : {-4, -3, -2}) {
      // remove_all takes a link away without following it.
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(root) / WebDavCacheDirName(week + d), ec);
    }
  }
  std::vector<TrimmableCache> caches;
  for (RemoteWebDavFs* v : {monopoliseWebDav_.get(), storageWebDav_.get()}) {
    for (auto& c : v->FileCaches()) {
      caches.push_back({[c] { return c->GetCacheSize(); }, [c](int64_t n) { c->RemoveCache(n); }});
    }
  }
  TrimWebDavCaches(caches);
}

std::string WebDavMount::GetSambaPassword() {
  std::lock_guard lk(mu_);
  if (!settings_) return password_;
  auto s = LoadBasicSettings(*settings_);
  if (!s) return "";
  auto it = s->fields.find(kPasswordKey);
  return it != s->fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Status WebDavMount::SetMountAuth(std::string_view password) {
  std::lock_guard lk(mu_);
  if (settings_) {
    auto s = LoadBasicSettings(*settings_);
    if (!s) return base::Fail(s.error());
    s->fields[std::string(kPasswordKey)] = std::string(password);
    if (auto st = settings_->Set(kBasicSettingsPrefix, *s); !st) return st;
  }
  password_ = std::string(password);
  return {};
}

bool WebDavMount::authenticate(httpserver::ResponseWriter& w, httpserver::Request& r, msg::User* user) {
  api::UserService* us = app_.GetUserService();
  if (!us) {
    httpserver::Error(w, api::ErrNotSupported().Text(), 404);
    return false;
  }
  auto u = us->GetUser("app-any");
  if (!u) {
    httpserver::Error(w, u.error().Text(), 404);
    return false;
  }
  if (!WebDavBasicOk(r.header.Get("Authorization"), "u" + u->NickName, GetSambaPassword())) {
    webdavUnauthorized(w);
    return false;
  }
  if (user) *user = *u;
  return true;
}

void WebDavMount::serveWebDav(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps) {
  std::string p = base::CleanPath("/" + std::string(ps.ByName("filepath")));
  auto split = api::SplitDeviceRoot(p);
  if (!split) return httpserver::Error(w, split.error().Text(), 404);
  const std::string device_id = split->device_id;
  if (device_id.empty()) return httpserver::Error(w, "device not found", 404);
  const std::string self = app_.DeviceId();
  if (app_.DeviceType() == api::DeviceType::DeviceTypeUser) {
    if (device_id == self) return httpserver::Error(w, "user device no support webdav", 404);
    msg::User user;
    if (!authenticate(w, r, &user)) return;
    api::UserService* us = app_.GetUserService();
    auto token = us->VerifySessionId(user.SessionId, false);
    if (!token) return httpserver::Error(w, token.error().Text(), 500);
    // The device trusts the device token; the LAN password stays here.
    r.header.Del("Authorization");
    if (auto s = forwardTo(app_, user.SessionId, *token, device_id, w, r); !s) {
      if (w.Status() == 0) httpserver::Error(w, s.error().Text(), 500);
    }
    return;
  }
  if (parseVirtualDevice(device_id, self).is_virtual) {
    return httpserver::Error(w, "virtual device not support now", 404);
  }
  if (device_id != self) return httpserver::Error(w, "device not match", 500);
  std::string dt = findDeviceToken(r);
  if (dt.empty()) return httpserver::Error(w, "forbidden", 500);
  api::DeviceService* ds = app_.GetDeviceService();
  if (!ds) return httpserver::Error(w, api::ErrNotSupported().Text(), 500);
  auto user = ds->VerifyDeviceToken(dt);
  if (!user) return httpserver::Error(w, user.error().Text(), 500);
  auto h = ds->GetWebDavRouter(*user);
  if (!h) {
    msg::RespError(kWrapperErrorCode, "filebasic", r.header.Get("Lang"), h.error(), w);
    return;
  }
  (*h)(w, r);
}

void WebDavMount::serveViewWebDav(RemoteWebDavFs* view, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!view) return httpserver::NotFound(w, r);
  if (!authenticate(w, r, nullptr)) return;
  view->Router().ServeHTTP(w, r);
}

void WebDavMount::Register(httpserver::Router& router) {
  api::App& app = app_;
  RouteGet(router, kWebDavPasswordPath,
           WrapSession(app, [this](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                                   const httpserver::Params&, api::App&) -> base::Status {
             msg::RespJson(200, nlohmann::json{{"result", {{"password", GetMountAuth()}}}}.dump(), w);
             return {};
           }));
  router.POST(kWebDavPasswordPath,
              WrapSession(app, [this](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                                      const httpserver::Params&, api::App&) -> base::Status {
                auto body = base::ReadAll(r.Body(), kCoreRouteBodyLimit);
                if (!body) return base::Fail(body.error());
                nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
                if (!j.is_object() || !j.contains("password") || !j["password"].is_string()) {
                  return base::Fail("password missing");
                }
                if (auto s = SetMountAuth(j["password"].get<std::string>()); !s) return s;
                msg::RespSuccess(w);
                return {};
              }));
  if (app.GetStaticInfo().DisableWebDavMount) return;
  auto plain = [](auto fn) {
    return [fn](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps,
                api::App&) -> base::Status {
      fn(w, r, ps);
      return {};
    };
  };
  auto dav = WrapFileModule(app, plain([this](httpserver::ResponseWriter& w, httpserver::Request& r,
                                              const httpserver::Params& ps) { serveWebDav(w, r, ps); }));
  auto clients = WrapFileModule(app, plain([this](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                  const httpserver::Params&) {
                                  serveViewWebDav(monopoliseWebDav_.get(), w, r);
                                }));
  auto storages = WrapFileModule(app, plain([this](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                   const httpserver::Params&) {
                                   serveViewWebDav(storageWebDav_.get(), w, r);
                                 }));
  for (const std::string& m : WebDavMethods()) {
    router.Handle(m, "/webdav/*filepath", dav);
    router.Handle(m, "/clients/*filepath", clients);
    router.Handle(m, "/storages/*filepath", storages);
  }
}

}  // namespace quillora::app
