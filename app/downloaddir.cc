/*
 * Keeps the download folder in memory and, when there is a database, in the basic settings record,
 * and offers it over a GET and a POST route. The constructor loads the stored value, Set replaces
 * it and Get answers from memory alone. Stored and new values both pass checkDownloadDir before
 * they reach dir_. An empty dir_ stands for the default folder.
 */
#include "app/downloaddir.h"

#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/coreroutes.h"
#include "app/log.h"
#include "app/wrappers.h"
#include "auto_close_db/db.h"
#include "sdkbase/message/reply.h"

namespace quillora::app {

namespace {

// A device path on this device, below one of its roots, without NUL; or
// empty (the default).
base::Status checkDownloadDir(std::string_view device_id, std::string_view dir) {
  // A NUL would cut the folder short wherever it reaches a system call.
  if (dir.find('\0') != std::string_view::npos) return base::Fail("download dir with a NUL byte");
  if (dir.empty()) return {};
  auto split = api::SplitDeviceRoot(dir);
  if (!split) return base::Fail(split.error());
  if (split->device_id != device_id || split->root == "/") return base::Fail("download dir not on this device");
  return {};
}

}  // namespace

// A missing field and one that is not a string both read as empty, so neither is an error.
std::string BasicSettings::DownloadDir() const {
  auto it = fields.find("downloadDir");
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<BasicSettings> LoadBasicSettings(auto_close_db::KVDB& db) {
  BasicSettings s;
  auto raw = db.Get(kBasicSettingsPrefix, 0);
  if (!raw) {
    // Having no record yet is normal and gives empty settings; any other read error must stay an
    // error, or Set would write a fresh record over one it could not read.
    if (raw.error().Is(auto_close_db::ErrNotFound())) return s;
    return base::Fail(raw.error());
  }
  // With exceptions off, malformed text yields a discarded value, which the object check below
  // refuses along with arrays and plain values.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return base::Fail("basic settings: not a JSON object");
  s.fields = std::move(j);
  return s;
}

// default_ is built from the member device_id_ because the parameter has been moved from by then;
// device_id_ must therefore be declared before default_ in the class. A null db is allowed and
// keeps the setting in memory only.
DownloadDirSetting::DownloadDirSetting(std::string device_id, auto_close_db::KVDB* db, std::string default_dir)
    : device_id_(std::move(device_id)),
      db_(db),
      default_(default_dir.empty() ? "/" + device_id_ + "/cache/download" : std::move(default_dir)) {
  if (!db_) return;
  auto s = LoadBasicSettings(*db_);
  // An unreadable record does not stop construction: dir_ stays empty and Get gives the default.
  if (!s) {
    Log().Warnln("basic settings unreadable, err=", s.error().Text());
    return;
  }
  // A stored value is held to the rules of a new one: a record written by
  // hand or by an older build may hold a NUL (which the system would cut
  // the folder at) or another device's path.
  std::string stored = s->DownloadDir();
  if (auto ok = checkDownloadDir(device_id_, stored); !ok) {
    Log().Warnln("stored download dir refused, the default is used, err=", ok.error().Text());
    return;
  }
  dir_ = std::move(stored);
}

std::string DownloadDirSetting::Get() const {
  std::lock_guard lk(mu_);
  return dir_.empty() ? Default() : dir_;
}

base::Status DownloadDirSetting::Set(std::string_view dir) {
  if (auto ok = checkDownloadDir(device_id_, dir); !ok) return ok;
  // Held across load, change and store, so that two calls of Set on this object cannot interleave
  // and leave dir_ differing from the record.
  std::lock_guard lk(mu_);
  if (db_) {
    // The whole record is loaded again and only the folder changed, so the other settings in it
    // survive.
    auto s = LoadBasicSettings(*db_);
    if (!s) return base::Fail(s.error());
    s->SetDownloadDir(std::string(dir));
    if (auto st = db_->Set(kBasicSettingsPrefix, *s); !st) return st;
  }
  // Reached only after the store succeeded; on a failed write Get keeps giving the old folder.
  dir_ = std::string(dir);
  return {};
}

// Both handlers hold setting by reference, so it must outlive the router's use of them.
void RegisterDownloadDirRoute(api::App& app, httpserver::Router& router, DownloadDirSetting& setting) {
  RouteGet(router, kDownloadDirPath,
           WrapSession(app, [&setting](std::string_view, httpserver::ResponseWriter& w, httpserver::Request&,
                                       const httpserver::Params&, api::App&) -> base::Status {
             sdkbase::message::RespJson(200, nlohmann::json{{"result", {{"downloadDir", setting.Get()}}}}.dump(), w);
             return {};
           }));
  router.POST(kDownloadDirPath,
              WrapSession(app, [&setting](std::string_view user, httpserver::ResponseWriter& w,
                                          httpserver::Request& r, const httpserver::Params&,
                                          api::App& a) -> base::Status {
                auto body = base::ReadAll(r.Body(), kCoreRouteBodyLimit);
                if (!body) return base::Fail(body.error());
                nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
                // The field must be present, but may be an empty string, which passes Set and
                // brings back the default.
                if (!j.is_object() || !j.contains("downloadDir") || !j["downloadDir"].is_string()) {
                  return base::Fail("downloadDir missing");
                }
                // Runs before AppUserResetup, so a refused folder or failed write triggers no
                // resetup.
                if (auto s = setting.Set(j["downloadDir"].get<std::string>()); !s) return s;
                api::DeviceService* ds = a.GetDeviceService();
                if (!ds) return base::Fail(api::ErrNotSupported());
                if (auto s = ds->AppUserResetup(user); !s) return s;
                sdkbase::message::RespSuccess(w);
                return {};
              }));
}

}  // namespace quillora::app
