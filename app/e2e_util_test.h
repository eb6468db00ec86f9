// Instances with all their parts real in a temporary folder: the options
// of one that asks no gateway and listens on loopback, and, for two
// instances on the fake cloud, the seed of one user with a storage and a
// client and an instance with a few test routes (who answers over HTTP, a
// peer stream greeting and an own-protocol echo).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/appbase.h"
#include "app/testing_util_test.h"
#include "conn/header.h"
#include "conn/pack.h"
#include "device/testing_util_test.h"
#include "tests/testdevice/pathresolverdouble.h"

namespace quillora::app::e2e {

namespace dt = device::testing;
namespace td = tests::testdevice;
namespace msg = sdkbase::message;
using nlohmann::json;

// The storage has no serial: it registers as "serial-" + its identifier.
inline json Seed() {
  return {{"users", {{{"uid", 1}, {"uuid", dt::kUser}, {"phone", "100"}, {"password", "pw"}, {"sessions", {dt::kSession}}}}},
          {"devices",
           {{{"deviceId", dt::kStorage}, {"deviceType", 0}, {"owner", 1}, {"users", {1}}},
            {{"deviceId", dt::kClient}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}};
}

// An instance of id whose folders lie below dir, on a loopback port, with
// no gateway asked and no cloud address.
inline AppBaseOptions LocalOptions(const std::string& dir, api::AppPathResolver* resolver, std::string id,
                                   api::DeviceType type) {
  AppBaseOptions o;
  o.device_id = std::move(id);
  o.device_type = type;
  o.root_dir = dir + "/root";
  o.cache_dir = dir + "/cache";
  o.path_resolver = resolver;
  o.listen = "127.0.0.1:0";
  o.nat = nat::Service::Options{};
  o.nat->discoverers = std::vector<nat::DiscoverFunc>{};
  o.sys_class_net = dir + "/net";
  return o;
}

struct Instance {
  std::string dir = dt::TempDir("appbase-e2e");
  td::PathResolverDouble resolver{dir};
  std::unique_ptr<AppBase> app;

  Instance(const dt::fc::FakeCloud& cloud, std::string id, api::DeviceType type) {
    AppBaseOptions o = LocalOptions(dir, &resolver, std::move(id), type);
    o.server = cloud.Addrs().ApiUrl();
    o.channel.Channel = type == api::DeviceType::DeviceTypeShare ? "official-storage" : "official-pc";
    o.channel.Platform = "darwin";
    o.channel.VersionName = std::string(api::kVersion);
    auto a = NewAppBase(std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (a) app = std::move(*a);
    // Who answers, and whether it took the request for a local one.
    app->GetHttpRouter().GET("/e2e/who/", [this](base::ResponseWriter& w, httpserver::Request& r,
                                                 const httpserver::Params&) {
      w.WriteHeader(200);
      (void)w.Write(app->DeviceId() + (app->IsAccessFromLocal(r.ctx) ? " local" : " remote"));
    });
    app->GetPeerRouter().Handle("PUT", "/e2e/hello", [this](const base::ContextPtr&, const msg::Message& m,
                                                            const base::ConnPtr& c, const msgrouter::Params&) {
      (void)c->Write("hello from " + app->DeviceId() + " to " + m.GetFromUser());
      (void)c->Close();
      return base::Ok();
    });
    app->GetMsgRouter().Handle(
        "POST", "/e2e/msg",
        [this](const base::ContextPtr&, const msg::Message& m, conn::MessageHeaderReader& r, const msgrouter::Params&) {
          msg::PingRequest req;
          if (auto s = r.ReadData(req); !s) return s;
          msg::EchoResponse resp;
          resp.Status = app->DeviceId() + ":" + req.TargetAddr + "/" + m.GetFromUser();
          auto s = conn::PackConnMessage(*r.OrigConn(), resp);
          (void)r.OrigConn()->Close();
          return s;
        });
  }
  ~Instance() {
    if (app) (void)app->Close();
    std::filesystem::remove_all(dir);
  }
};

inline bool WaitUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace quillora::app::e2e
