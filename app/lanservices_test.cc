/*
 * Drives the LAN services both inside whole application instances and on their own. An instance
 * built in a temporary directory answers the discovery routes in-process, through its router and a
 * response recorder. The scanner test puts in-memory sources behind the drive lists, while the
 * cross-network test joins a cloud double, loopback sockets and three threads, whose sockets must
 * be closed before the threads are joined. The trace function is shared by the whole process, so
 * the tests that set it put it back to null.
 */
#include "app/lanservices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/api/errors.h"
#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "cross_net_disc/endpoint/client.h"
#include "cross_net_disc/trace.h"
#include "device/testing_util_test.h"
#include "lib/base/base64.h"
#include "lib/httpserver/recorder.h"
#include "tests/testdevice/pathresolverdouble.h"

namespace quillora::app {
namespace {

namespace td = tests::testdevice;

struct Instance {
  std::string dir;
  std::unique_ptr<td::PathResolverDouble> resolver;
  std::unique_ptr<AppBase> app;
  // A constructor cannot use ASSERT, so a failed build is recorded as a test failure and leaves
  // app null; a test has to check app before using it.
  explicit Instance(api::DeviceType type) {
    std::string t = "/tmp/lanservices-XXXXXX";
    // mkdtemp writes the final name over the X's in t's own buffer, which is why t is copied only
    // after the call.
    dir = mkdtemp(t.data()) ? t : "";
    resolver = std::make_unique<td::PathResolverDouble>(dir);
    auto a = NewAppBase(e2e::LocalOptions(dir, resolver.get(), "DEV1", type));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (a) app = std::move(*a);
  }
  // The app holds a raw pointer to the resolver and works in the directory, so it is closed and
  // destroyed before either of them goes.
  ~Instance() {
    if (app) (void)app->Close();
    app.reset();
    std::filesystem::remove_all(dir);
  }
  // Calls the router directly, without a socket. Target and path are equal because the tests pass
  // no query string.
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
  // With no discovery built, the route still answers HTTP 200; the refusal is told by the negative
  // success code in the body.
  auto w = storage.Get("/api/device/scanNeighbors/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("\"success\":-1005"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("\"scope\":\"device\""), std::string::npos) << w.Body();
}

TEST(LanServices, TracePath) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app);
  EXPECT_NE(client.app->Lan()->Discovery(), nullptr);
  // No trace function is set yet, and the answer expected is an empty array, neither null nor an
  // error.
  auto w = client.Get("/api/device/tracepath/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"result\":[]}\n");
  std::string target;
  // The double checks the limits the route passes, eight hops and a context with a deadline, and
  // its second host holds a quote to show that hosts are escaped in the JSON.
  cross_net_disc::SetTraceFunc([&](const base::ContextPtr& ctx, std::string_view t, int hops) {
    target = t;
    EXPECT_EQ(hops, 8);
    EXPECT_TRUE(ctx->Deadline().has_value());
    return std::vector<cross_net_disc::TraceItem>{{1, "192.168.1.1"}, {2, "a\"b"}};
  });
  w = client.Get("/api/device/tracepath/");
  // The function refers to the local variable target, so it must be gone before this test returns.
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
  // The single result is sent from Wait, which needs the queue from SetOutput to be in place by
  // then.
  void Wait() override {
    (void)out_->Send(netbios::ScanResult{"192.168.1.9", "137", "udp", "netbios", "FILESERVER", {}, {{"domain", "HOME"}}});
  }

 private:
  std::shared_ptr<netbios::ResultQueue> out_;
};

TEST(LanServices, DriveListsComeFromTheScanner) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app);
  // Advertising and discovery stay off, so these services are exercised for their scanner alone.
  LanOptions o;
  o.scan.new_probe = [] { return std::make_shared<OneHostProbe>(); };
  // A browser that cannot be made must not fail the scan: the server list below is still expected
  // to succeed.
  o.scan.new_browser = []() -> base::Result<std::unique_ptr<netbios::Browser>> { return base::Fail("no browser"); };
  o.scan.arp_table = [] { return std::vector<arp::ArpEntry>{}; };
  LanServices lan(*client.app, std::move(o));
  auto servers = lan.DriveScanner().ScanSambaServers("192.168.1.2/24");
  ASSERT_TRUE(servers) << servers.error().Text();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].Domain, "HOME");
  EXPECT_EQ((*servers)[0].NetbiosIp, "192.168.1.9");
  EXPECT_EQ((*servers)[0].NetbiosName, "FILESERVER");
  // The same record seen as a host: the name that the server list keeps as "FILESERVER" is
  // expected here in lower case.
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

// Cross-network discovery through the cloud's discovery service: a device
// that searched before is listed in the founds of the next search; the
// client asks it over UDP, and its direct answer (kind 3) replaces an
// indirect one once its TCP port answers.
TEST(LanServices, CrossNetworkThroughTheCloudsDiscovery) {
  namespace msg = sdkbase::message;
  namespace ep = cross_net_disc::endpoint;
  namespace dt = device::testing;
  auto cloud = dt::StartCloud();
  ASSERT_TRUE(cloud);
  auto d = dt::NewDevice(cloud.get(), {.id = dt::kClient, .type = api::DeviceType::DeviceTypeUser, .serial = ""});
  ASSERT_TRUE(d);
  // The discovery service's address comes with the server lookup.
  ASSERT_FALSE(d->link->PeerAddr().empty());
  // The super keeps a reference to the device's app, so d must outlive it. Port 8896 of this
  // listen address is what the client's search is expected to carry further down.
  crossNetSuper super(*d->app, [] { return std::string("127.0.0.1:8896"); }, "lo");

  // The device asked: a UDP socket and the TCP port of its service.
  auto udp = base::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(udp);
  auto tcp = base::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto port_of = [](const base::Addr& a) { return std::atoi(base::SplitHostPort(a.address)->second.c_str()); };
  std::atomic<int> accepted{0};
  ep::CrossNetClient client(super);
  base::PacketConnPtr sock;
  std::thread acceptor, responder, recv;
  // Runs on every way out, including a failed ASSERT, which returns early; destroying a thread
  // that is still joinable would end the process. Closing a socket first is what ends the blocking
  // loop of its thread, so each close comes before its join.
  struct Joins {
    std::function<void()> f;
    ~Joins() { f(); }
  } joins{[&] {
    cross_net_disc::SetTraceFunc(nullptr);
    if (sock) (void)sock->Close();
    if (recv.joinable()) recv.join();
    (void)(*udp)->Close();
    if (responder.joinable()) responder.join();
    (void)(*tcp)->Close();
    if (acceptor.joinable()) acceptor.join();
  }};
  acceptor = std::thread([&] {
    // A bare connection is enough for the client's TCP check, so it is counted and closed at once.
    // The loop ends when the listener is closed.
    while (auto c = (*tcp)->Accept()) {
      ++accepted;
      (void)(*c)->Close();
    }
  });
  // It announces itself by a search of its own; nobody searched before it.
  msg::DiscDeviceSearchRequest own;
  own.Device.emplace();
  own.Device->DiscDeviceId = "NAS-R";
  own.Device->UdpPort = port_of((*udp)->LocalAddr());
  own.Device->LocalIPs = {"127.0.0.1"};
  msg::DiscDeviceSearchResponse first;
  // Asks through the super directly instead of through the client, so the search carries the
  // identity of NAS-R set in its body.
  auto asked = super.DiscRequestPeer(msg::PrepareMessage("1.7.5", "/discdevice/search", "POST", ""), own, &first);
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(first.Success, 1);
  EXPECT_EQ(first.PublicIPv4, "127.0.0.1");
  EXPECT_TRUE(first.Founds.empty());
  // It answers the first request indirectly, the later ones directly.
  std::atomic<int> requests{0};
  responder = std::thread([&] {
    std::string buf(1500, '\0');
    while (auto p = (*udp)->ReadFrom(buf)) {
      std::string_view dg(buf.data(), p->size);
      // A datagram is a four-byte prefix followed by the message. The length is spelled out
      // because the prefix ends in a zero byte, where a plain literal would stop. Short datagrams
      // and those with another prefix are passed over.
      if (dg.size() <= 4 || dg.substr(0, 4) != std::string_view("\x97\x88\x02\x00", 4)) continue;
      msg::DiscPubReq req;
      if (!req.Unmarshal(dg.substr(4)) || req.ToDeviceId != "NAS-R") continue;
      msg::DiscPublish pub;
      pub.DeviceId = "NAS-R";
      pub.DeviceSerial = "SN-R";
      pub.BoardName = "SN-R|brisvel,r1";
      pub.FromDeviceId = req.FromDeviceId;
      pub.LocalIP = "10.77.0.5";
      pub.PublicIPv4 = "203.0.113.5";
      pub.TcpPort = port_of((*tcp)->ListenAddr());
      // The old count decides: the first request sees 0 and gets kind 4, the second sees 1 and
      // gets the direct reply, as do those after it.
      uint16_t kind = requests++ == 0 ? 4 : ep::kKindReply;
      (void)(*udp)->WriteTo(ep::EncodeDatagram(kind, pub), p->from);
    }
  });

  cross_net_disc::SetTraceFunc([](const base::ContextPtr&, std::string_view, int) {
    return std::vector<cross_net_disc::TraceItem>{{1, "192.168.77.1"}, {2, "100.64.7.1"}};
  });
  auto listened = base::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(listened);
  sock = *listened;
  const auto start = base::RealClock().Now() - std::chrono::seconds(1);
  // The receiver is started before the requests go out, so that it is there for the first answers.
  recv = std::thread([&] { client.UdpRecv(*sock, start); });
  auto notified = client.NotifyDevices(*sock);
  EXPECT_TRUE(notified) << notified.error().Text();

  // The client's search reached the cloud with its port and its trace.
  auto searches = cloud->Records("disc");
  ASSERT_TRUE(searches);
  msg::DiscDeviceSearchRequest sent;
  // Record 0 is the search NAS-R made for itself, record 1 the one made by NotifyDevices.
  ASSERT_EQ(searches->size(), 2u);
  auto body = base::DecodeBase64Std((*searches)[1]["body"].get<std::string>());
  ASSERT_TRUE(body);
  ASSERT_TRUE(sent.Unmarshal(*body));
  ASSERT_TRUE(sent.Device);
  EXPECT_EQ(sent.Device->DiscDeviceId, dt::kClient);
  EXPECT_EQ(sent.Device->UdpPort, port_of(sock->LocalAddr()));
  EXPECT_EQ(sent.Device->TcpPort, 8896);
  EXPECT_EQ(sent.Device->TraceItems, (std::vector<std::string>{"192.168.77.1", "100.64.7.1"}));

  // Three rounds of requests; the direct answer wins after its TCP check.
  EXPECT_TRUE(dt::Eventually([&] { return requests.load() >= 3; }));
  // Polls because the direct answer counts only after its TCP check. Both kinds of answer carry
  // the same device id, so one entry is expected, not two.
  EXPECT_TRUE(dt::Eventually([&] {
    client.WaitChecks();
    auto got = client.GetDevices();
    return got.size() == 1 && got[0].IsReply;
  })) << "no direct answer listed";
  auto got = client.GetDevices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Publish.DeviceId, "NAS-R");
  EXPECT_EQ(got[0].Publish.LocalIP, "127.0.0.1");
  EXPECT_GE(accepted.load(), 1);

  // The next search of the device asked lists the client in turn.
  msg::DiscDeviceSearchResponse again;
  ASSERT_TRUE(super.DiscRequestPeer(msg::PrepareMessage("1.7.5", "/discdevice/search", "POST", ""), own, &again));
  // One found device, the client: the earlier search of NAS-R is not listed back to itself.
  ASSERT_EQ(again.Founds.size(), 1u);
  EXPECT_EQ(again.Founds[0].DiscDeviceId, dt::kClient);
  EXPECT_EQ(again.Founds[0].PublicIPv4, "127.0.0.1");

  (void)sock->Close();
  // The closed socket ends UdpRecv. Joining here makes the thread unjoinable, so the cleanup above
  // skips it; checks still running are then waited for while the client exists.
  recv.join();
  client.WaitChecks();
}

}  // namespace
}  // namespace quillora::app
