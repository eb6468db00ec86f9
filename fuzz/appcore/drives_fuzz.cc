// Arbitrary requests to the drive routes (add and edit of the four kinds,
// settings for editing, the cloud entry's settings) and to the file routes
// (a copy body read to decide where the copy goes), on an instance whose
// services are doubles: one live session "s", a drive verifier that records
// and refuses drives named "refuse", a cloud that numbers every entry and
// a transport that never connects. Promises kept on any input:
// - a refused request stores nothing, and every stored record deciphers to
//   a drive of the kind it is stored as;
// - no cloud entry and no settings reply carries a password;
// - a request goes on only to another plain device of the verified user,
//   never to this device or to a drive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/api/transport.h"
#include "app/fileroutes.h"
#include "app/memkv_test.h"
#include "app/tunnelclient.h"
#include "app/virtualdevice.h"
#include "app/virtualroutes.h"
#include "fuzz/conn/mem_conn.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/wire.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"
#include "url_virtual/address.h"

namespace {

using namespace quillora;
namespace api = app::api;
namespace msg = sdkbase::message;
namespace uv = url_virtual;

constexpr const char* kOwn = "TD000001";
const std::string kTransKey = "0123456789abcdef-rest";

bool IsVirtualId(std::string_view id) {
  return app::parseVirtualDevice(id, kOwn).is_virtual;
}

class NoTransport final : public tests::testdevice::TransportDouble {
 public:
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view user, std::string_view id,
                                         api::DeviceType, api::AccessType) override {
    if (user != "u" || id.empty() || id == kOwn || IsVirtualId(id)) std::abort();
    return base::Fail(api::ErrNotSupported());
  }
};

// Parses an address of a kind and gives its password, or nullopt.
std::optional<std::string> PasswordOf(std::string_view kind, std::string_view address) {
  auto pw = [](auto parsed) -> std::optional<std::string> {
    if (!parsed) return std::nullopt;
    return parsed->settings.Password;
  };
  if (kind == "SMB") return pw(uv::ParseSambaUrlQs(address));
  if (kind == "SFTP") return pw(uv::ParseSftpUrlQs(address));
  if (kind == "S3") return pw(uv::ParseS3UrlQs(address));
  if (kind == "WEBDAV") return pw(uv::ParseWebdavUrlQs(address));
  return std::nullopt;
}

// The cloud: every entry gets number 7; none may carry a password.
class Cloud final : public app::TunnelClient {
 public:
  Cloud() : TunnelClient(app::TunnelClientOptions{"http://127.0.0.1:1", nullptr, ""}) {}
  base::Status RequestObject(std::string_view, std::string_view, std::string_view, std::string_view,
                             std::string_view body, nlohmann::json* reply) override {
    nlohmann::json e = nlohmann::json::parse(body, nullptr, false);
    if (e.is_object() && e.contains("url") && e["url"].is_string()) {
      auto pw = PasswordOf(e.value("protocol", ""), e["url"].get<std::string>());
      if (pw && !pw->empty()) std::abort();
    }
    if (reply) *reply = nlohmann::json{{"result", {{"id", 7}}}};
    return {};
  }
};

class Drive final : public api::UserVirtualDevice {
 public:
  base::Status Close() override { return base::Ok(); }
  std::string DeviceId() override { return "drive"; }
  api::FileExplorer* FileExplorer() override { return nullptr; }
  api::HttpHandler FileRouter() override {
    return [](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("drive"); };
  }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return nullptr; }
  std::string RelativeDeviceId() override { return ""; }
  std::string ToAbs(const std::vector<std::string>&) override { return ""; }
  msg::UserDevice UserDevice() override { return {}; }
  std::string VirtualName() override { return "drive"; }
};

struct World {
  std::unique_ptr<tests::testdevice::TestDevice> dev;
  tests::testdevice::UserServiceDouble users;
  tests::testdevice::DeviceServiceDouble devs;
  NoTransport transport;
  app::testing_kv::MemKV kv;
  std::map<std::string, msg::UserDevice> known;  // the user service's drives
  std::unique_ptr<app::VirtualDevices> vd;
  httpserver::Router router;
  World() {
    dev = std::move(*tests::testdevice::TestDevice::New({kOwn}));
    users.sessions["s"] = "u";
    users.OnGetDeviceToken = [](std::string_view, std::string_view) -> base::Result<std::string> { return "dt"; };
    users.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
      msg::User u;
      u.UUID = "u";
      u.TransKey = kTransKey;
      return u;
    };
    users.OnVirtualDeviceAdd = [this](const msg::UserDevice& d) -> std::optional<msg::UserDevice> {
      known[d.DeviceId] = d;
      return std::nullopt;
    };
    users.OnGetDevice = [this](std::string_view, std::string_view id) -> base::Result<msg::UserDevice> {
      auto it = known.find(std::string(id));
      if (it == known.end()) return base::Fail(api::ErrDeviceNotFound());
      return it->second;
    };
    devs.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
      if (t == "dt") return std::string("u");
      return base::Fail(api::ErrDeviceTokenNotFound());
    };
    dev->SetUserService(&users);
    dev->SetDeviceService(&devs);
    dev->SetTransport(&transport);
    dev->SetTunnelApi(std::make_shared<Cloud>());
    vd = std::make_unique<app::VirtualDevices>(*dev, &kv);
    for (const char* kind : {"SMB", "SFTP", "S3", "WEBDAV"}) {
      app::RegisterVirtualCreator(
          kind, app::VirtualCreator{
                    .create = [](const base::ContextPtr&, api::App&, std::string_view, std::string_view,
                                 std::string_view, const msg::UserDevice&)
                        -> base::Result<api::UserVirtualDevicePtr> { return std::make_shared<Drive>(); },
                    .verify = [](const base::ContextPtr&, api::App&, std::string_view, std::string_view,
                                 const app::VirtualSettings& s) -> base::Status {
                      std::string name = std::visit([](const auto& x) { return x.DeviceName; }, s);
                      if (name == "refuse") return base::Fail("drive not reachable");
                      return {};
                    },
                });
    }
    app::RegisterVirtualRoutes(*dev, router, *vd);
    app::RegisterFileRoutes(*dev, router, app::VirtualFileRouteHooks(*vd));
  }
};

// Every stored record deciphers to a drive of its stored kind.
void CheckRecords(World& w) {
  msg::User u;
  u.UUID = "u";
  u.TransKey = kTransKey;
  auto got = app::FetchLocalVirtualDevices(&w.kv, u);
  if (!got) std::abort();
  if (got->size() != w.kv.recs.size()) std::abort();
  for (const auto& d : *got) {
    auto ref = app::parseVirtualDevice(d.DeviceId, kOwn);
    if (!ref.is_virtual || d.DeviceType != 2) std::abort();
    auto root = d.RootPaths.find("abs");
    if (root == d.RootPaths.end()) std::abort();
  }
  for (const auto& [key, value] : w.kv.recs) {
    std::string kind = value.substr(0, value.find(':'));
    if (kind != "SMB" && kind != "SFTP" && kind != "S3" && kind != "WEBDAV") std::abort();
  }
}

bool Refused(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto s = j.find("success");
  return s != j.end() && s->is_number_integer() && s->get<int64_t>() != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  w->kv.recs.clear();
  w->known.clear();
  w->users.ResetCalls();
  w->devs.ResetCalls();
  w->vd->Close();
  auto c = std::make_shared<quillora::fuzz::MemConn>(std::string(reinterpret_cast<const char*>(data), size));
  httpserver::MessageReader rd(c, httpserver::Limits{4096, 1 << 20});
  for (int i = 0; i < 4; ++i) {
    auto r = rd.ReadRequest();
    if (!r) break;
    auto body = base::ReadAll(r->Body(), 1 << 20);
    if (!body) break;
    r->body = httpserver::BodyFromString(*body);
    r->content_length = static_cast<int64_t>(body->size());
    r->ctx = base::Background();
    auto before = w->kv.recs;
    httpserver::ResponseRecorder out;
    w->router.ServeHTTP(out, *r);
    if (Refused(out.Body()) && w->kv.recs != before) std::abort();
    CheckRecords(*w);
    // Settings for editing never show a password.
    nlohmann::json j = nlohmann::json::parse(out.Body(), nullptr, false);
    if (j.is_object() && j.contains("result") && j["result"].is_object() && j["result"].contains("config")) {
      nlohmann::json cfg = nlohmann::json::parse(j["result"].value("config", ""), nullptr, false);
      if (cfg.is_object() && cfg.contains("password") &&
          !(cfg["password"].is_string() && cfg["password"].get<std::string>().empty())) {
        std::abort();
      }
    }
  }
  return 0;
}
