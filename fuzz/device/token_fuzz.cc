// Device tokens of arbitrary bytes through the device service's
// VerifyDeviceToken, with one user set up: only a token made with that
// user's device hash may name the user, and nothing else verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "device/service.h"
#include "lib/base/clock.h"
#include "tests/testdevice/testdevice.h"
#include "utils/blockcipher.h"
#include "utils/timetext.h"

namespace {

using namespace quillora;
namespace api = app::api;
namespace msg = sdkbase::message;

struct Harness {
  base::ManualClock clock;
  std::unique_ptr<tests::testdevice::TestDevice> app;
  std::shared_ptr<api::DeviceService> service;
  msg::DeviceUser user;

  Harness() {
    app = std::move(*tests::testdevice::TestDevice::New(
        {.device_id = "FUZZ0002", .device_type = api::DeviceType::DeviceTypeShare}));
    device::ServiceOptions o;
    o.clock = &clock;
    o.thumbnail_workers = 0;
    service = device::NewService(*app, o);
    user.UserId = 7;
    user.UserToken = "u-7";
    user.DeviceHash = "hash-of-u-7";
    user.DeviceToken = "dt-u-7";
    msg::DeviceRoot root;
    root.Name = "main";
    root.AbsPath = "/nonexistent-fuzz-root";
    user.RootPaths["main"] = sdkbase::protowire::Box<msg::DeviceRoot>(root);
    if (!service->DeviceUserSetup(user, nullptr)) std::abort();
    // The seed's token verifies: the harness is sound.
    std::string good = utils::HashSession("r", utils::RefTimeTick(clock), user.DeviceHash, user.UserToken, "7");
    if (service->VerifyDeviceToken(good).value_or("") != user.UserToken) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  std::string_view token(reinterpret_cast<const char*>(data), size);
  auto r = h->service->VerifyDeviceToken(token);
  if (r) {
    if (*r != h->user.UserToken) std::abort();
    // Only the token the user's hash makes for its own parts verifies.
    auto raw = utils::DecodeWebSafe64(token);
    if (!raw) std::abort();
    std::string_view s(*raw);
    size_t p1 = s.find('|'), p2 = s.find('|', p1 + 1), p3 = s.find('|', p2 + 1);
    std::string again = utils::HashSession(s.substr(0, p1), s.substr(p1 + 1, p2 - p1 - 1), h->user.DeviceHash,
                                           h->user.UserToken, s.substr(p2 + 1, p3 - p2 - 1));
    if (again != token) std::abort();
  }
  return 0;
}
