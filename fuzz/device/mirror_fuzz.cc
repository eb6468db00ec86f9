// Mirror requests for an arbitrary target path below a root of a small
// tree in a temporary folder, answered by the device service and read back
// with the listing delta: whatever the path, no listing ever shows a file
// from outside the root (the tree's links lead out to a folder with a
// marker file, to its parent and to "/").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "conn/pack.h"
#include "device/mirror_listing_test.h"
#include "device/service.h"
#include "lib/base/conn.h"
#include "sdkbase/message/fi.qpb.h"
#include "tests/testdevice/testdevice.h"

namespace {

using namespace quillora;
namespace api = app::api;
namespace msg = sdkbase::message;
namespace stdfs = std::filesystem;

constexpr std::string_view kMarker = "outside-marker.jpg";

struct Harness {
  std::string dir;
  std::unique_ptr<tests::testdevice::TestDevice> app;
  std::shared_ptr<api::DeviceService> service;

  Harness() {
    char tmpl[] = "/tmp/mirrorfuzzXXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    const std::string root = dir + "/root";
    stdfs::create_directories(root + "/a/b");
    stdfs::create_directories(dir + "/outside");
    std::ofstream(root + "/in.jpg") << "x";
    std::ofstream(root + "/a/b/deep.jpg") << "x";
    std::ofstream(dir + "/outside/" + std::string(kMarker)) << "x";
    stdfs::create_directory_symlink(dir + "/outside", root + "/out");
    stdfs::create_directory_symlink("../../../outside", root + "/a/b/up");
    stdfs::create_directory_symlink("/", root + "/a/slash");
    app = std::move(*tests::testdevice::TestDevice::New(
        {.device_id = "FUZZ0003", .device_type = api::DeviceType::DeviceTypeShare}));
    device::ServiceOptions o;
    o.thumbnail_workers = 0;
    service = device::NewService(*app, o);
    msg::DeviceUser u;
    u.UserId = 1;
    u.UserToken = "u-1";
    msg::DeviceRoot r;
    r.Name = "main";
    r.AbsPath = root;
    u.RootPaths["main"] = sdkbase::protowire::Box<msg::DeviceRoot>(r);
    if (!service->DeviceUserSetup(u, nullptr)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (size > 4096) return 0;
  msg::MirrorPathRequest req;
  msg::MirrorPath mp;
  mp.Root = "main";
  mp.TargetPath = std::string(reinterpret_cast<const char*>(data), size);
  mp.IconVal = 0x7f;
  req.MirrorPath = sdkbase::protowire::Box<msg::MirrorPath>(mp);
  auto [c, s] = base::ConnPair(1 << 20);
  base::Status served = base::Ok();
  std::thread server([&, s = s] {
    served = h->service->MirrorPathResponse(base::Background(), req, "u-1", s);
    (void)s->Close();
  });
  (void)c->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
  msg::MirrorPathMessage head;
  if (conn::UnpackConnMessage(*c, head)) {
    for (const auto& f : device::mirrortest::ReadListing(c, std::chrono::seconds(20)).files) {
      if (f.Path.find(kMarker) != std::string::npos) std::abort();
    }
  }
  (void)c->Close();
  server.join();
  return 0;
}
