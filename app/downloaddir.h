// The application's basic settings, one record (id 0) of the instance's
// key-value store kept as a JSON object, and the download folder kept in
// it: the setting the instance reads for GetDownloadDir and the local API
// route that reads and changes it (the app user's roots are set up again
// after a change, so that "dl" follows).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/api/app.h"
#include "auto_close_db/kvdb.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

// The store prefix of the basic settings and the route of the download
// folder (GET: {"downloadDir"}; POST {"downloadDir": device path}).
inline constexpr std::string_view kBasicSettingsPrefix = "basic-settings";
inline constexpr std::string_view kDownloadDirPath = "/api/setting/downloadDir/";

// The record: its JSON members as stored, so that members other parts
// keep in it survive a change of one of them.
class BasicSettings final : public auto_close_db::KVValue {
 public:
  int64_t ID() const override { return 0; }
  void SetID(int64_t) override {}
  base::Result<std::string> Marshal() const override { return fields.dump(); }

  std::string DownloadDir() const;
  void SetDownloadDir(std::string dir) { fields["downloadDir"] = std::move(dir); }

  nlohmann::json fields = nlohmann::json::object();
};

// The stored record; an empty one when none is stored. A record that is
// not a JSON object fails.
base::Result<BasicSettings> LoadBasicSettings(auto_close_db::KVDB& db);

// The download folder in force: the stored one, else the default (the
// instance's start-up value, or "/<device id>/cache/download" when it has
// none). Safe from any task.
class DownloadDirSetting {
 public:
  // Reads the stored record (a failure leaves the default, logged).
  DownloadDirSetting(std::string device_id, auto_close_db::KVDB* db, std::string default_dir = "");
  std::string Get() const;
  const std::string& Default() const { return default_; }
  // Checks dir (a device path on this device), stores it in the record
  // and takes it. Empty returns to the default.
  base::Status Set(std::string_view dir);

 private:
  const std::string device_id_;
  auto_close_db::KVDB* db_;
  const std::string default_;  // may be null: nothing is stored
  mutable std::mutex mu_;
  std::string dir_;  // guarded by mu_; empty: the default
};

// Registers kDownloadDirPath (session wrapper): GET answers the folder in
// force, POST sets it and then sets the caller's app user up again
// (AppUserResetup of the device service).
void RegisterDownloadDirRoute(api::App& app, httpserver::Router& router, DownloadDirSetting& setting);

}  // namespace quillora::app
