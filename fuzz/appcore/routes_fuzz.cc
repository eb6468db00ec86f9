// Arbitrary requests (method, path, query, headers and JSON bodies) served
// by the core routes of an instance whose services are doubles: one live
// session "s" of user "u", one device token, a tunnel that answers the
// request's own body and a transport that never connects. Promises kept
// on any input: a request is forwarded only in the verified session's name
// and never to this device, and the download folder stays on this device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/api/transport.h"
#include "app/coreroutes.h"
#include "app/downloaddir.h"
#include "app/tunnelclient.h"
#include "fuzz/conn/mem_conn.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/wire.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"

namespace {

using namespace quillora;
namespace api = app::api;

constexpr const char* kOwn = "TD000001";

// Checks who a forwarding is for, then fails it.
class NoTransport final : public tests::testdevice::TransportDouble {
 public:
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view user, std::string_view id,
                                         api::DeviceType, api::AccessType) override {
    if (user != "u" || id.empty() || id == kOwn) std::abort();
    return base::Fail(api::ErrNotSupported());
  }
};

// The cloud answers with the body it was sent, read as JSON.
class EchoTunnel final : public app::TunnelClient {
 public:
  EchoTunnel() : TunnelClient(app::TunnelClientOptions{"http://127.0.0.1:1", nullptr, ""}) {}
  std::string last_body;
  base::Status ForwardWithSession(std::string_view, std::string_view, base::ResponseWriter& w,
                                  httpserver::Request&) override {
    (void)w.Write("{}");
    return {};
  }
  base::Status RequestObject(std::string_view, std::string_view, std::string_view, std::string_view,
                             std::string_view, nlohmann::json* reply) override {
    if (reply) *reply = nlohmann::json::parse(last_body, nullptr, false);
    if (reply && reply->is_discarded()) *reply = nullptr;
    return {};
  }
};

struct World {
  std::unique_ptr<tests::testdevice::TestDevice> dev;
  tests::testdevice::UserServiceDouble users;
  tests::testdevice::DeviceServiceDouble devs;
  NoTransport transport;
  std::shared_ptr<EchoTunnel> tunnel = std::make_shared<EchoTunnel>();
  app::DownloadDirSetting download{kOwn, nullptr};
  httpserver::Router router;
  World() {
    dev = std::move(*tests::testdevice::TestDevice::New({kOwn}));
    users.sessions["s"] = "u";
    users.OnGetDeviceToken = [](std::string_view, std::string_view) -> base::Result<std::string> { return "dt"; };
    users.OnGetUser = [](std::string_view) -> base::Result<sdkbase::message::User> {
      sdkbase::message::User u;
      u.UUID = "uuid";
      return u;
    };
    users.OnGetDevices = [](std::string_view) -> base::Result<std::vector<sdkbase::message::UserDevice>> {
      return std::vector<sdkbase::message::UserDevice>(2);
    };
    devs.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
      if (t == "dt") return std::string("u");
      return base::Fail(api::ErrDeviceTokenNotFound());
    };
    dev->SetUserService(&users);
    dev->SetDeviceService(&devs);
    dev->SetTransport(&transport);
    dev->SetTunnelApi(tunnel);
    app::RegisterCoreRoutes(*dev, router, {.download_dir = &download});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  auto c = std::make_shared<quillora::fuzz::MemConn>(std::string(reinterpret_cast<const char*>(data), size));
  httpserver::MessageReader rd(c, httpserver::Limits{4096, 1 << 20});
  for (int i = 0; i < 4; ++i) {
    auto r = rd.ReadRequest();
    if (!r) break;
    auto body = base::ReadAll(r->Body(), 1 << 20);
    if (!body) break;
    w->tunnel->last_body = *body;
    r->body = httpserver::BodyFromString(*body);
    r->content_length = static_cast<int64_t>(body->size());
    r->ctx = base::Background();
    httpserver::ResponseRecorder out;
    out.DiscardBody();
    w->router.ServeHTTP(out, *r);
    if (!w->download.Get().starts_with(std::string("/") + kOwn + "/")) std::abort();
  }
  return 0;
}
