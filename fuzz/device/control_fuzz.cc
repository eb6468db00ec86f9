// A stream the cloud opens on the control session, of arbitrary bytes: its
// leading Message is read and routed through the cloud-peer router to the
// device handlers, as the instance's serving task does. Nothing leaves the
// process: every dial and every HTTP replay is refused.
#include <cstddef>
#include <cstdint>

#include "app/api/profiles.h"
#include "conn/pack.h"
#include "device/service.h"
#include "lib/base/conn.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "tests/testdevice/serverpeerdouble.h"
#include "tests/testdevice/testdevice.h"

namespace {

using namespace quillora;
namespace api = app::api;
namespace msg = sdkbase::message;

struct Harness {
  std::unique_ptr<tests::testdevice::TestDevice> app;
  std::shared_ptr<tests::testdevice::ServerPeerDouble> peer;
  std::shared_ptr<api::DeviceService> service;

  Harness() {
    app = std::move(*tests::testdevice::TestDevice::New(
        {.device_id = "FUZZ0001", .device_type = api::DeviceType::DeviceTypeShare}));
    std::string key(56, 'k');
    msg::DeviceUser u;
    u.UserId = 1;
    u.UserToken = "u-1";
    u.UserAddr = "127.0.0.1:9";
    u.TransKey = std::string(56, 't');
    peer = std::make_shared<tests::testdevice::ServerPeerDouble>(key, 1, api::DeviceUserMap{{"u-1", u}});
    app->SetServerKey(key);
    app->SetServerPeer(peer);
    device::ServiceOptions o;
    o.dial = [](std::string_view, std::string_view, base::Duration) -> base::Result<base::ConnPtr> {
      return base::Fail("no network while fuzzing");
    };
    o.replay = [](const httpclient::Request&) -> base::Result<std::unique_ptr<httpclient::StreamedResponse>> {
      return base::Fail("no network while fuzzing");
    };
    o.replay_timeout = std::chrono::milliseconds(100);
    o.relay_answer_timeout = std::chrono::milliseconds(100);
    service = device::NewService(*app, o);
    app->SetDeviceService(service.get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (size > 60000) return 0;  // fits the pair's buffer: written before it is read
  auto [mine, theirs] = base::ConnPair();
  (void)theirs->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)theirs->CloseWrite();
  msg::Message m;
  (void)mine->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(1));
  if (conn::UnpackConnMessage(*mine, m)) {
    (void)mine->SetReadDeadline(base::TimePoint{});
    (void)h->app->GetPeerRouter().ServeMux(base::Background(), m, mine);
  }
  (void)mine->Close();
  (void)theirs->Close();
  return 0;
}
