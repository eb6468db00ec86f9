#include "app/lanservices.h"

#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "cross_net_disc/trace.h"
#include "lib/httpserver/recorder.h"
#include "tests/testdevice/pathresolverdouble.h"

namespace quillora::app {
namespace {

namespace td = tests::testdevice;

struct Instance {
  std::string dir;
  std::unique_ptr<td::PathResolverDouble> resolver;
  std::unique_ptr<AppBase> app;
  explicit Instance(api::DeviceType type) {
    std::string t = "/tmp/lanservices-XXXXXX";
    dir = mkdtemp(t.data()) ? t : "";
    resolver = std::make_unique<td::PathResolverDouble>(dir);
    auto a = NewAppBase(e2e::LocalOptions(dir, resolver.get(), "DEV1", type));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (a) app = std::move(*a);
  }
  ~Instance() {
    if (app) (void)app->Close();
    app.reset();
    std::filesystem::remove_all(dir);
  }
  httpserver::ResponseRecorder Get(const std::string& path) {
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = path;
    r.body = httpserver::BodyFromString("");
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    app->GetHttpRouter().ServeHTTP(w, r);
    return w;
  }
};

TEST(LanServices, StorageInstanceHasNoDiscovery) {
  Instance storage(api::DeviceType::DeviceTypeShare);
  ASSERT_TRUE(storage.app);
  ASSERT_NE(storage.app->Lan(), nullptr);
  EXPECT_EQ(storage.app->Lan()->Discovery(), nullptr);
  EXPECT_EQ(storage.app->Lan()->Advertiser(), nullptr);
  auto w = storage.Get("/api/device/scanNeighbors/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("\"success\":-1005"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("\"scope\":\"device\""), std::string::npos) << w.Body();
}

TEST(LanServices, TracePath) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app);
  EXPECT_NE(client.app->Lan()->Discovery(), nullptr);
  auto w = client.Get("/api/device/tracepath/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"result\":[]}\n");
  std::string target;
  cross_net_disc::SetTraceFunc([&](const base::ContextPtr& ctx, std::string_view t, int hops) {
    target = t;
    EXPECT_EQ(hops, 8);
    EXPECT_TRUE(ctx->Deadline().has_value());
    return std::vector<cross_net_disc::TraceItem>{{1, "192.168.1.1"}, {2, "a\"b"}};
  });
  w = client.Get("/api/device/tracepath/");
  cross_net_disc::SetTraceFunc(nullptr);
  EXPECT_EQ(w.Body(), "{\"result\":[{\"TTL\":1,\"Host\":\"192.168.1.1\"},{\"TTL\":2,\"Host\":\"a\\\"b\"}]}\n");
  EXPECT_EQ(target, cross_net_disc::TraceTarget());
}

// A probe that answers one NetBIOS host and nothing else; no mDNS browser,
// an empty ARP table: the scan sends nothing.
class OneHostProbe final : public netbios::Prober {
 public:
  void AddTarget(std::string) override {}
  void CheckRateLimit() override {}
  void CloseInput() override {}
  void Initialize() override {}
  void SetLimiter(std::shared_ptr<netbios::Limiter>) override {}
  void SetOutput(std::shared_ptr<netbios::ResultQueue> out) override { out_ = std::move(out); }
  void Setup() override {}
  void Wait() override {
    (void)out_->Send(netbios::ScanResult{"192.168.1.9", "137", "udp", "netbios", "FILESERVER", {}, {{"domain", "HOME"}}});
  }

 private:
  std::shared_ptr<netbios::ResultQueue> out_;
};

TEST(LanServices, DriveListsComeFromTheScanner) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app);
  LanOptions o;
  o.scan.new_probe = [] { return std::make_shared<OneHostProbe>(); };
  o.scan.new_browser = []() -> base::Result<std::unique_ptr<netbios::Browser>> { return base::Fail("no browser"); };
  o.scan.arp_table = [] { return std::vector<arp::ArpEntry>{}; };
  LanServices lan(*client.app, std::move(o));
  auto servers = lan.DriveScanner().ScanSambaServers("192.168.1.2/24");
  ASSERT_TRUE(servers) << servers.error().Text();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].Domain, "HOME");
  EXPECT_EQ((*servers)[0].NetbiosIp, "192.168.1.9");
  EXPECT_EQ((*servers)[0].NetbiosName, "FILESERVER");
  auto hosts = lan.DriveScanner().ScanHosts("192.168.1.2/24");
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].DeviceIp, "192.168.1.9");
  EXPECT_EQ((*hosts)[0].Hostname, "fileserver");
  // Listing shares needs the SMB client.
  auto shares = lan.DriveScanner().ListShares({});
  ASSERT_FALSE(shares);
  EXPECT_TRUE(shares.error().Is(api::ErrNotSupported()));
  lan.Close();
}

}  // namespace
}  // namespace quillora::app
