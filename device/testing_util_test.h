// Helpers of the cloud link's tests: one identity of the fake cloud for the
// whole test binary (the devices' built-in identity points at its client
// certificate), fake clouds seeded with one user and two devices, and test
// devices with the real device service and cloud link.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cloudlink.h"
#include "conn/pack.h"
#include "device/service.h"
#include "lib/events/events.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/sanssl/sanssl.h"
#include "tests/fakecloud/client.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::device::testing {

using namespace std::chrono_literals;
namespace fc = tests::fakecloud;
namespace td = tests::testdevice;
namespace msg = sdkbase::message;
using nlohmann::json;

// Every wait of these tests fails after this long.
inline constexpr base::Duration kBound = 10s;

inline bool Eventually(const std::function<bool()>& cond, base::Duration bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::string TempDir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

// A folder of the built-in identity's three names holding the client
// identity of id.
inline void UseIdentity(const fc::Identity& id) {
  std::string d = id.dir + "/device";
  std::filesystem::create_directories(d);
  std::ofstream(d + "/server.crt") << id.client_cert;
  std::ofstream(d + "/base.key.pem") << id.client_key;
  std::ofstream(d + "/cacert.pem") << id.ca_pem;
  ASSERT_TRUE(sdkbase::sanssl::SetIdentityDir(d));
}

// Made once per test binary, removed at its end.
inline const fc::Identity& SharedIdentity() {
  static const fc::Identity* id = [] {
    static std::string dir = TempDir("cloudlink-id");
    auto made = fc::MakeIdentity(dir + "/cloud");
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      return new fc::Identity();
    }
    std::atexit([] { std::filesystem::remove_all(dir); });
    return new fc::Identity(*made);
  }();
  return *id;
}

inline const std::string kUser = "u-1";
inline const std::string kSession = "sid-1";
inline const std::string kStorage = "NAS1";
inline const std::string kClient = "PC1";

// One user with a live session; a storage with a serial and a client, both
// of that user.
inline json DefaultSeed() {
  return {{"users", {{{"uid", 1}, {"uuid", kUser}, {"phone", "100"}, {"password", "pw"}, {"sessions", {kSession}}}}},
          {"devices",
           {{{"deviceId", kStorage}, {"deviceType", 0}, {"serial", "SN1"}, {"owner", 1}, {"users", {1}}},
            {{"deviceId", kClient}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}};
}

inline std::unique_ptr<fc::FakeCloud> StartCloud(json seed = DefaultSeed(), fc::Identity id = SharedIdentity()) {
  UseIdentity(SharedIdentity());
  auto c = fc::FakeCloud::Start({.identity = id, .seed = std::move(seed)});
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

struct DeviceOptions {
  std::string id = kStorage;
  api::DeviceType type = api::DeviceType::DeviceTypeShare;
  std::string serial = "SN1";
  ServiceOptions service;
  app::CloudLinkOptions link;
  // Where the shared port listens.
  std::string listen = "127.0.0.1:0";
  // The device's path resolver; not owned.
  api::AppPathResolver* resolver = nullptr;
  // The interface whose IPv4 address is the device's local address; empty:
  // the outbound address.
  std::string interface = "lo";
};

// A test device with the real device service and cloud link; its network
// facts name the loopback interface.
struct Device {
  std::unique_ptr<td::TestDevice> app;
  td::UserServiceDouble users;
  std::shared_ptr<api::DeviceService> service;
  std::unique_ptr<app::CloudLink> link;

  ~Device() {
    if (link) link->Close();
    if (service) (void)service->Close();
    if (app) (void)app->Close();
  }
  // The service's own class, for its internal operations.
  template <typename T>
  T* Service() {
    return dynamic_cast<T*>(service.get());
  }
};

inline std::unique_ptr<Device> NewDevice(const fc::FakeCloud* cloud, DeviceOptions o = {}) {
  UseIdentity(SharedIdentity());
  auto d = std::make_unique<Device>();
  auto a = td::TestDevice::New({.device_id = o.id, .device_type = o.type, .listen = o.listen});
  EXPECT_TRUE(a) << (a ? "" : a.error().Text());
  if (!a) return nullptr;
  d->app = std::move(*a);
  td::TestDevice& app = *d->app;
  app.serial = o.serial;
  // The network facts: by default the loopback address, as peers on this
  // machine reach the shared port.
  app.StaticInfo().NetbiosIntr = o.interface;
  d->users.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
    msg::User u;
    u.UID = 1;
    u.UUID = kUser;
    u.SessionId = kSession;
    return u;
  };
  app.SetUserService(&d->users);
  if (o.resolver) app.SetPathResolver(o.resolver);
  d->service = NewService(app, o.service);
  d->service->RefreshNetInfo();
  app.SetDeviceService(d->service.get());
  if (cloud && o.link.server.empty()) o.link.server = cloud->Addrs().ApiUrl();
  d->link = std::make_unique<app::CloudLink>(app, o.link);
  app::CloudLink* link = d->link.get();
  api::DeviceService* svc = d->service.get();
  app.SetKeyCache(link->KeyCache());
  app.hooks.GetServerPeer = [link](int t) { return link->GetServerPeer(t); };
  app.hooks.PeerAddr = [link] { return link->PeerAddr(); };
  app.hooks.GetServerKey = [link] { return link->GetServerKey(); };
  app.hooks.GetUserKey = [link](std::string_view t) { return link->GetUserKey(t); };
  app.hooks.ServerPeerCache = [link] { return link->ServerPeerCache(); };
  app.hooks.DialPeer = [link] { return link->DialPeer(); };
  app.hooks.TlsRequest = [link](const msg::Message& m, const sdkbase::protowire::Record& b,
                                sdkbase::protowire::Record* r) { return link->TlsRequest(m, b, r); };
  app.hooks.DiscRequestPeer = [link](const msg::Message& m, const sdkbase::protowire::Record& b,
                                     sdkbase::protowire::Record* r) { return link->DiscRequestPeer(m, b, r); };
  app.hooks.FetchForwarders = [link](std::string_view t, const msg::FetchForwarderRequest& r) {
    return link->FetchForwarders(t, r);
  };
  app.hooks.ResetServerPeer = [link] { return link->ResetServerPeer(); };
  app.hooks.P2POverTcpServer = [svc](std::string_view t, std::string_view id, api::DeviceType type,
                                     const msg::Message& m) { return svc->P2POverTcpServer(t, id, type, m); };
  return d;
}

// Collects the events of a mask from a bus.
class Events {
 public:
  Events(events::Logger& bus, events::EventType mask) : bus_(bus), sub_(bus.Subscribe(mask)) {}
  ~Events() { bus_.Unsubscribe(sub_); }
  // The next event within the bound.
  base::Result<events::Event> Next(base::Duration bound = kBound) { return sub_->Poll(bound); }
  // No event within a short while.
  bool Quiet(base::Duration d = 200ms) { return !sub_->Poll(d); }

 private:
  events::Logger& bus_;
  events::SubscriptionPtr sub_;
};

// A framed record as the body of a cloud stream.
inline std::string Frame(const sdkbase::protowire::Record& r) { return fc::FakeCloud::Frame(r); }

}  // namespace quillora::device::testing
