// Runs each transport handler on an arbitrary stream with an arbitrary
// extra map and user: the message-router handlers behind a real header,
// the peer-to-peer and system-router ones on a plain stream. The device
// refuses every dial (its loop check says no), so nothing leaves the
// process.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "conn/header.h"
#include "sdkbase/message/request.h"
#include "tests/testdevice/testdevice.h"
#include "transport/transport.h"

namespace {

using namespace quillora;
namespace msg = sdkbase::message;

const std::string kServerKey = "0123456789abcdef0123456789ABCDEF" "nonce-8b" "seed-sixteen-16b";
const std::string kTransKey = "transfer-key-32-bytes-for-salsa!" "n-once-8" "seed-of-user-one";
const std::string kUser = "user-one";

struct Device {
  std::unique_ptr<tests::testdevice::TestDevice> dev;
  std::shared_ptr<transport::Transport> tr;
};

Device& TheDevice() {
  static Device* d = [] {
    auto* d = new Device();
    tests::testdevice::Options o;
    o.device_id = "FUZZ0001";
    d->dev = std::move(*tests::testdevice::TestDevice::New(o));
    d->dev->SetServerKey(kServerKey);
    d->dev->SetUserKey(kUser, kTransKey);
    d->dev->SetUserKey("short", "too short a key");
    d->dev->hooks.CheckLanLoop = [](std::string_view) { return base::Status(base::Fail("no dialling here")); };
    d->tr = transport::NewTransport(*d->dev);
    return d;
  }();
  return *d;
}

struct Route {
  int router;  // 0 message router, 1 peer-to-peer router, 2 system router
  const char* path;
};
constexpr Route kRoutes[] = {
    {0, "/transport/echo"},         {0, "/transport/smux_directly"},    {0, "/transport/smux_reverse"},
    {0, "/transport/nat_directly"}, {0, "/transport/nat_reverse"},      {1, "/transport/echo"},
    {1, "/transport/nat_reverse"},  {1, "/transport/swapClient"},       {1, "/transport/forwardInForward"},
    {2, "/transport/netinfo"},      {2, "/transport/pingTo"},           {2, "/transport/smux_reverse"},
    {2, "/transport/forwardTo"},    {2, "/transport/quick_connect"},
    // "/transport/udpconnect" is left out: it sends UDP probes to the
    // candidates the stream names, which a fuzzer must not do.
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Device& d = TheDevice();
  FuzzedDataProvider in(data, size);
  const Route& route = kRoutes[in.ConsumeIntegralInRange<size_t>(0, std::size(kRoutes) - 1)];
  static const char* kUsers[] = {"user-one", "short", "stranger", ""};
  msg::Message m = msg::PrepareMessage("1.7.5", route.path, "POST", kUsers[in.ConsumeIntegralInRange(0, 3)]);
  static const char* kKeys[] = {"targetAddr", "id", "encOffset", "targetDevice", "deviceId", "fromUser"};
  int pairs = in.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < pairs; ++i) {
    std::string key = in.ConsumeBool() ? kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)] : in.ConsumeRandomLengthString(16);
    m.Extra[key] = in.ConsumeRandomLengthString(64);
  }
  std::string stream = in.ConsumeRemainingBytesAsString();

  auto [ours, theirs] = base::ConnPair(stream.size() + (1 << 16));
  // Whatever the handler writes is read and dropped.
  std::thread drain([c = ours] {
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) return;
    }
  });
  if (route.router == 0) {
    auto w = conn::NewMessageHeaderWriter(kServerKey.substr(0, 32), kServerKey.substr(32, 8),
                                          kServerKey.substr(40, 16), ours);
    (void)(*w)->WriteMessage(m, 0);
  }
  (void)ours->Write(stream);
  (void)ours->CloseWrite();
  if (route.router == 0) {
    auto reader = conn::NewMessageReader(kServerKey, theirs);
    auto hdr = reader->ReadMessage();
    if (hdr) (void)d.dev->GetMsgRouter().ServeMessage(base::Background(), hdr->msg, *reader);
  } else {
    auto& r = route.router == 1 ? d.dev->GetP2PRouter() : d.dev->GetSystemRouter();
    (void)r.ServeMux(base::Background(), m, theirs);
  }
  (void)theirs->Close();
  (void)ours->Close();
  drain.join();
  return 0;
}
