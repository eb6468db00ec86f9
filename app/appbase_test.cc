#include "app/appbase.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "app/e2e_util_test.h"
#include "app/testing_util_test.h"
#include "conn/pack.h"
#include "device/errors.h"
#include "lib/httpserver/wire.h"
#include "lib/base/base64.h"
#include "lib/base/budgetsettings.h"
#include "lib/tlsconn/testing_util.h"
#include "lib/tlsconn/tlsconn.h"
#include "peer/config.h"
#include "sdkbase/message/fi.qpb.h"
#include "tests/testdevice/devicedouble.h"
#include "utils/addr.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/serverpeerdouble.h"
#include "tests/testdevice/transportdouble.h"

namespace quillora::app {
namespace {

namespace td = tests::testdevice;
namespace msg = sdkbase::message;

std::string TempDir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

// An instance without a cloud on loopback: no gateway is asked, the cloud
// address is empty and every folder lies in a temporary directory.
struct Fixture {
  std::string dir = TempDir("appbase");
  td::PathResolverDouble resolver{dir};
  AppBaseOptions Options(api::DeviceType type = api::DeviceType::DeviceTypeShare) {
    AppBaseOptions o =
        e2e::LocalOptions(dir, &resolver, type == api::DeviceType::DeviceTypeShare ? "NAS1" : "PC1", type);
    o.serial = type == api::DeviceType::DeviceTypeShare ? "SN1" : "";
    return o;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// A transport double that records its closing and network resets into a
// shared log.
class LoggingTransport final : public td::TransportDouble {
 public:
  explicit LoggingTransport(std::function<void(std::string)> rec) : rec_(std::move(rec)) {}
  base::Status Close() override {
    rec_("transport.Close");
    return base::Ok();
  }
  void NetworkReset(base::TimePoint) override { rec_("transport.NetworkReset"); }

 private:
  std::function<void(std::string)> rec_;
};

// A device service double whose network calls go into the same log.
class NetServiceDouble final : public td::DeviceServiceDouble {
 public:
  explicit NetServiceDouble(std::function<void(std::string)> rec) : rec_(std::move(rec)) {
    OnNetworkDiscovery = [this] {
      rec_("device.NetworkDiscovery");
      return base::Ok();
    };
  }
  void RefreshNetInfo() override { rec_("device.RefreshNetInfo"); }
  base::Status Close() override {
    rec_("device.Close");
    return base::Ok();
  }

 private:
  std::function<void(std::string)> rec_;
};

struct CallLog {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string)> Fn() {
    return [this](std::string s) {
      std::lock_guard lk(mu);
      lines.push_back(std::move(s));
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

TEST(AppBase, DataFolderAndFeature) {
  EXPECT_EQ(DataFolderName(), ".quillora_data");
  api::AppFeature in;
  in.SearchSupported = true;
  in.SMBSupported = true;
  in.WebDavSupported = true;
  in.MemoryTotal = 123;
  api::AppFeature f = CompleteAppFeature(in);
  EXPECT_TRUE(f.SearchSupported);
  EXPECT_FALSE(f.SMBSupported);  // no drive creator registered
  EXPECT_FALSE(f.SFTPSupported);
  EXPECT_FALSE(f.WebDavSupported);
  EXPECT_FALSE(f.S3CIncrement);
  EXPECT_TRUE(f.RelaySupported);
  EXPECT_EQ(f.MemoryTotal, -1);
}

TEST(AppBase, WifiFromInterfaceFolder) {
  Fixture fx;
  std::string net = fx.dir + "/net";
  auto iface = [&](const std::string& name, bool wireless, const std::string& state) {
    std::filesystem::create_directories(net + "/" + name);
    if (wireless) std::filesystem::create_directories(net + "/" + name + "/wireless");
    std::ofstream(net + "/" + name + "/operstate") << state << "\n";
  };
  EXPECT_FALSE(OnWifi(net));  // no folder
  iface("eth0", false, "up");
  iface("wlan0", true, "down");
  EXPECT_FALSE(OnWifi(net));
  iface("wlan1", true, "up");
  EXPECT_TRUE(OnWifi(net));
}

// Both roles build and close; the port answers HTTP until Close, which
// can run twice and leaves the die channel closed.
TEST(AppBase, BuildsAndClosesBothRoles) {
  LogCapture::Install();
  for (api::DeviceType type : {api::DeviceType::DeviceTypeShare, api::DeviceType::DeviceTypeUser}) {
    Fixture fx;
    auto a = NewAppBase(fx.Options(type));
    ASSERT_TRUE(a) << a.error().Text();
    AppBase& app = **a;
    EXPECT_EQ(app.DeviceType(), type);
    EXPECT_NE(app.GetDeviceService(), nullptr);
    EXPECT_NE(app.GetUserService(), nullptr);
    EXPECT_NE(app.GetTransport(), nullptr);
    EXPECT_NE(app.KeyCache(), nullptr);
    EXPECT_EQ(app.GetVersion(), "1.7.5");
    EXPECT_TRUE(app.GetAppFeature().RelaySupported);
    EXPECT_TRUE(app.ApiAddr().starts_with("127.0.0.1:")) << app.ApiAddr();
    app.GetHttpRouter().GET("/ping/", [](base::ResponseWriter& w, httpserver::Request&, const httpserver::Params&) {
      w.WriteHeader(200);
      (void)w.Write("pong");
    });
    httpclient::Client c(httpclient::Options{.timeout = kBound});
    auto r = c.Get("http://" + app.PortAddr().String() + "/ping/");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "pong");

    ASSERT_TRUE(app.Close());
    EXPECT_TRUE(app.IsClosed());
    EXPECT_TRUE(app.DieChannel()->Closed());
    ASSERT_TRUE(app.Close());
    auto dead = app.GetServerPeer(1);
    ASSERT_FALSE(dead);
    EXPECT_TRUE(dead.error().Is(utils::ErrDie()));
    EXPECT_FALSE(c.Get("http://" + app.PortAddr().String() + "/ping/"));
  }
}

// The listen address is taken: the instance takes an ephemeral port of the
// same host.
TEST(AppBase, EphemeralPortWhenTaken) {
  Fixture fx;
  auto taken = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  AppBaseOptions o = fx.Options();
  o.listen = (*taken)->ListenAddr().String();
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_NE((*a)->PortAddr().String(), (*taken)->ListenAddr().String());
  EXPECT_TRUE((*a)->ApiAddr().starts_with("127.0.0.1:"));

  // A given listener is used as it is.
  AppBaseOptions o2 = fx.Options(api::DeviceType::DeviceTypeUser);
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string want = (*l)->ListenAddr().String();
  o2.listener = std::move(*l);
  auto b = NewAppBase(std::move(o2));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->PortAddr().String(), want);
}

// Web proxy names: addresses on the instance's own port under the device
// domain, and requests to such names served by the proxy before any route.
TEST(AppBase, WebProxyNamesServedBeforeRoutes) {
  Fixture fx;
  AppBaseOptions o = fx.Options(api::DeviceType::DeviceTypeUser);
  o.device_domain = "px.example.test";
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  AppBase& app = **a;
  auto hp = base::SplitHostPort(app.PortAddr().String());
  ASSERT_TRUE(hp);
  std::string port = hp->second;
  auto url = app.GetWebProxyUrl("D1", "S1", "http://10.0.0.2:8080/admin?x=1#top");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_TRUE(url->starts_with("http://p0-0-4-")) << *url;
  EXPECT_TRUE(url->ends_with("8080.px.example.test:" + port + "/admin?x=1#top")) << *url;
  EXPECT_EQ(app.GetVostrelSetupUrl("S1", "http://192.168.1.1/", "", LanReverse{"203.0.113.7", "192.168.1.9", 80})
                .error()
                .Text(),
            "deviceId not found");
  auto router = app.GetVostrelSetupUrl("S1", "http://192.168.1.1/", "", std::nullopt);
  ASSERT_TRUE(router);
  auto pr = app.parseWebProxyUrl(*router);
  ASSERT_TRUE(pr) << pr.error().Text();
  EXPECT_EQ(pr->kind, "p1");
  EXPECT_EQ(pr->item.serverDeviceId, app.DeviceId());

  app.GetHttpRouter().GET("/ping/", [](base::ResponseWriter& w, httpserver::Request&, const httpserver::Params&) {
    (void)w.Write("pong");
  });
  std::string name = url->substr(7, url->find('/', 7) - 7);
  struct Case {
    std::string host;
    int status;
    std::string proxy_error;
  } cases[] = {
      {name, 407, "-2"},  // no session of a signed-in user verifies here
      {"p0-0-2-00000080.px.example.test:" + port, 407, "-1"},
      {"p0-0-2-00000080.other.test:" + port, 200, ""},  // not our domain: the routes
      {app.PortAddr().String(), 200, ""},
  };
  for (const auto& c : cases) {
    auto conn = base::Dial("tcp", app.PortAddr().String(), kBound);
    ASSERT_TRUE(conn);
    httpserver::Request req;
    req.method = "GET";
    req.target = "/ping/";
    req.host = c.host;
    req.header.Set("Proxy-Authorization", "Basic " + base::Base64Std("x:S1"));
    ASSERT_TRUE(httpserver::WriteRequest(**conn, req));
    auto resp = httpserver::ReadResponse(*conn);
    ASSERT_TRUE(resp) << c.host << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, c.status) << c.host;
    EXPECT_EQ(resp->header.Get("Proxy-Error"), c.proxy_error) << c.host;
    (void)(*conn)->Close();
  }
}

// Every operation whose part has not joined yet answers "not supported"
// (the same error value) or its empty answer.
TEST(AppBase, AbsentPartsAnswerNotSupported) {
  Fixture fx;
  AppBaseOptions o = fx.Options();
  o.zidov.enabled = false;  // an instance without sync engines
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  AppBase& app = **a;
  auto ctx = base::Background();
  struct Case {
    const char* name;
    std::function<base::Status()> call;
  };
  auto st = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  std::vector<Case> cases = {
      {"GetTalvorineHandler", [&]() -> base::Status { return st(app.GetTalvorineHandler()); }},
      {"DialProxy tls", [&]() -> base::Status { return st(app.DialProxy(ctx, api::DeviceType::DeviceTypeShare, "", "u", "https",
                                                      "127.0.0.1:1")); }},
  };
  for (const Case& c : cases) {
    base::Status s = c.call();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(api::ErrNotSupported())) << c.name << ": " << s.error().Text();
  }
  // The empty answers.
  EXPECT_EQ(app.TalvorineID(), "");
  EXPECT_EQ(app.TalvorineBackupID(), "");
  EXPECT_FALSE(app.GetZidovUserToken("D").has_value());
  // Another device of the user is a virtual device of this one.
  msg::UserDevice other;
  other.DeviceId = "OTHER";
  auto remote = app.CreateRemoteExplorer("k", "u", "1", other);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->DeviceId(), "VIRTUAL_REMOTE_OTHER");
  // A user without a transfer key has no drive records to read.
  EXPECT_FALSE(app.FetchLocalVirtualDevices(msg::User{}));
  EXPECT_TRUE(app.SambaReload());
  EXPECT_TRUE(app.CheckLanLoop("10.0.0.1"));
  app.OnLocalFolderMissing("R", "F");  // nothing happens
}

// The local listener's origins: loopback and this computer's own addresses
// are local, any other host is the LAN; IsAccessFromLocal reads the origin
// alone (a peer stream's or an unset one is never local).
TEST(AppBase, ListenerOriginAndLocalAccessTable) {
  Fixture fx;
  AppBaseOptions o = fx.Options();
  o.local_ips = [] { return std::vector<std::string>{"192.168.7.20", "fd00::20"}; };
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  struct Case {
    const char* name;
    std::string remote;
    base::OriginKind kind;
  };
  std::vector<Case> cases = {
      {"loopback v4", "127.0.0.1:5000", base::OriginKind::kLocal},
      {"loopback v6", "[::1]:5000", base::OriginKind::kLocal},
      {"own LAN address", "192.168.7.20:6000", base::OriginKind::kLocal},
      {"own v6 address", "[fd00::20]:6000", base::OriginKind::kLocal},
      {"another host", "192.168.7.21:6000", base::OriginKind::kLan},
      {"empty address", "", base::OriginKind::kLan},
  };
  for (const Case& c : cases) {
    base::Origin got = (*a)->ListenerOrigin(c.remote);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.remote, c.remote) << c.name;
    EXPECT_EQ((*a)->IsAccessFromLocal(base::WithOrigin(base::Background(), got)), c.kind == base::OriginKind::kLocal)
        << c.name;
  }
  EXPECT_FALSE((*a)->IsAccessFromLocal(api::WithLinkUser(base::Background(), "u"))) << "peer stream";
  EXPECT_FALSE((*a)->IsAccessFromLocal(base::Background())) << "no origin";
  EXPECT_FALSE((*a)->IsAccessFromLocal(nullptr)) << "no context";
  // A text under a look-alike key is not an origin.
  EXPECT_FALSE((*a)->IsAccessFromLocal(base::WithValue(base::Background(), "REMOTEADDR", std::string("127.0.0.1:1"))));
}

// Without a list given, the outbound addresses come from the system: the
// origin of a connection from this computer's outbound address is local,
// one from an address no interface has is the LAN.
TEST(AppBase, ListenerOriginFromTheSystemsAddresses) {
  Fixture fx;
  auto a = NewAppBase(fx.Options());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->ListenerOrigin("127.0.0.1:5000").kind, base::OriginKind::kLocal);
  EXPECT_EQ((*a)->ListenerOrigin("[::1]:5000").kind, base::OriginKind::kLocal);
  EXPECT_EQ((*a)->ListenerOrigin("192.0.2.9:6000").kind, base::OriginKind::kLan);
  EXPECT_EQ((*a)->ListenerOrigin("[2001:db8::9]:6000").kind, base::OriginKind::kLan);
  auto out = utils::GetOutboundIP();
  if (!out || out->empty() || *out == "0.0.0.0") GTEST_SKIP() << "no outbound IPv4 address";
  EXPECT_EQ((*a)->ListenerOrigin(*out + ":6000").kind, base::OriginKind::kLocal) << *out;
}

// The origin each accepting server sets, seen by a route: the port's
// request is local, a peer stream's carries its link's user, a stream
// without a link user is proxied; only the first is a local access.
TEST(AppBase, OriginSetByEachAcceptingServer) {
  Fixture fx;
  auto a = NewAppBase(fx.Options());
  ASSERT_TRUE(a) << a.error().Text();
  AppBase& app = **a;
  app.GetHttpRouter().GET("/local/", [&app](base::ResponseWriter& w, httpserver::Request& r,
                                            const httpserver::Params&) {
    const base::Origin& o = base::OriginOf(r.ctx);
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{} user={} {}", base::OriginName(o.kind), o.user,
                              app.IsAccessFromLocal(r.ctx) ? "local" : "remote"));
  });
  httpclient::Client c(httpclient::Options{.timeout = kBound});
  auto r = c.Get("http://" + app.PortAddr().String() + "/local/");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "local user= local");

  struct Case {
    const char* name;
    base::ContextPtr ctx;
    std::string want;
  };
  for (const Case& k : std::vector<Case>{
           {"relayed stream", base::Background(), "proxied user= remote"},
           {"peer link", api::WithLinkUser(base::Background(), "u1"), "peer user=u1 remote"},
           // A link from the port's own message server is still a peer's.
           {"link over the port", api::WithLinkUser(base::WithOrigin(base::Background(), app.ListenerOrigin("127.0.0.1:9")), "u2"),
            "peer user=u2 remote"},
       }) {
    auto [mine, theirs] = base::ConnPair();
    std::thread serve([&app, s = theirs, ctx = k.ctx] { app.ServeNatStream(ctx, s, false); });
    ASSERT_TRUE(mine->Write("GET /local/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    char buf[512];
    (void)mine->SetReadDeadline(base::RealClock().Now() + kBound);
    while (true) {
      auto n = mine->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    serve.join();
    EXPECT_NE(got.find("200"), std::string::npos) << k.name << ": " << got;
    EXPECT_NE(got.find(k.want), std::string::npos) << k.name << ": " << got;
    (void)mine->Close();
  }
}

// The administrator token of the path resolver, else the device owner's.
TEST(AppBase, GetAdminUserTokenTable) {
  struct Case {
    std::string admin, owner, want;
  };
  for (const Case& c : std::vector<Case>{{"adm", "own", "adm"}, {"", "own", "own"}, {"adm", "", "adm"}, {"", "", ""}}) {
    Fixture fx;
    fx.resolver.admin_user_token = c.admin;
    td::DeviceServiceDouble ds("NAS1");
    ds.owner_user_token = c.owner;
    AppBaseOptions o = fx.Options();
    o.new_device_service = [&ds](api::App&) { return std::shared_ptr<api::DeviceService>(std::shared_ptr<void>(), &ds); };
    auto a = NewAppBase(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->GetAdminUserToken(), c.want) << c.admin << "/" << c.owner;
  }
  // Without a resolver the owner alone counts.
  Fixture fx;
  td::DeviceServiceDouble ds("NAS1");
  ds.owner_user_token = "own";
  AppBaseOptions o = fx.Options();
  o.path_resolver = nullptr;
  o.new_device_service = [&ds](api::App&) { return std::shared_ptr<api::DeviceService>(std::shared_ptr<void>(), &ds); };
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->GetAdminUserToken(), "own");
}

// A network change re-reads the local facts at once, then, on a task,
// learns the external facts and resets the transport; Close then closes the
// transport before the device service.
TEST(AppBase, NetworkChangeOrder) {
  Fixture fx;
  CallLog log;
  NetServiceDouble ds(log.Fn());
  AppBaseOptions o = fx.Options();
  o.new_device_service = [&ds](api::App&) { return std::shared_ptr<api::DeviceService>(std::shared_ptr<void>(), &ds); };
  o.new_transport = [&log](api::TransportApp&) { return std::make_shared<LoggingTransport>(log.Fn()); };
  std::string net = fx.dir + "/net/wlan0";
  std::filesystem::create_directories(net + "/wireless");
  std::ofstream(net + "/operstate") << "down\n";
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE((*a)->Wifi());
  std::ofstream(net + "/operstate") << "up\n";
  (*a)->OnNetworkChange();
  auto end = std::chrono::steady_clock::now() + kBound;
  while (log.Lines().size() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE((*a)->Wifi());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"device.RefreshNetInfo", "device.NetworkDiscovery",
                                                   "transport.NetworkReset"}));
  ASSERT_TRUE((*a)->Close());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "transport.Close");
  EXPECT_EQ(lines[4], "device.Close");
  // After Close a change does nothing.
  (*a)->OnNetworkChange();
  EXPECT_EQ(log.Lines().size(), 5u);
}

TEST(AppBase, GettersAndPeerConfig) {
  Fixture fx;
  AppBaseOptions o = fx.Options(api::DeviceType::DeviceTypeUser);
  o.external_addr = "203.0.113.7:8896";
  auto a = NewAppBase(o);
  ASSERT_TRUE(a) << a.error().Text();
  AppBase& app = **a;
  EXPECT_EQ(app.DeviceId(), "PC1");
  EXPECT_EQ(app.ExternalAddr(), "203.0.113.7:8896");
  EXPECT_EQ(app.GetDownloadDir(), "/PC1/cache/download");
  EXPECT_EQ(app.GetRootDir(), o.root_dir);
  EXPECT_EQ(app.GetCacheDir(), o.cache_dir);
  EXPECT_EQ(app.GetPathResolver(), &fx.resolver);
  EXPECT_FALSE(app.IsAnonymous());
  app.SetAnonymous(true);
  EXPECT_TRUE(app.IsAnonymous());
  app.SetAnonymous(false);
  EXPECT_FALSE(app.IsAnonymous());
  // Without a cloud nothing is known.
  EXPECT_EQ(app.GetServerKey(), "");
  EXPECT_EQ(app.ServerPeerCache(), nullptr);
  EXPECT_EQ(app.TunnelApi(), nullptr);
  auto d = app.DialPeer();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(api::ErrNetworkNotReady()));
  // A new hole-punching configuration each time, on the STUN setting.
  auto c1 = app.PeerConfig();
  auto c2 = app.PeerConfig();
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(c1.get(), c2.get());
  EXPECT_EQ(c1->ProbeTimeout, 1s);
  EXPECT_EQ(c1->ProbeInterval, 200ms);
  EXPECT_EQ(c1->DecisionTime, 3s);
  EXPECT_EQ(c1->PeerDeadline, 6s);
  EXPECT_FALSE(c1->Verbose);
  EXPECT_EQ(c1->StunServer, api::GetCloudSettings().stun_host + ":3478");

  o.download_dir = "/PC1/private/dl";
  o.listen = "127.0.0.1:0";
  auto b = NewAppBase(o);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->GetDownloadDir(), "/PC1/private/dl");
}

// The download folder kept in the basic settings outlives the instance:
// the next instance over the same data answers it.
TEST(AppBase, DownloadFolderKeptInTheBasicSettings) {
  Fixture fx;
  AppBaseOptions o = fx.Options(api::DeviceType::DeviceTypeUser);
  {
    auto a = NewAppBase(o);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->GetDownloadDir(), "/PC1/cache/download");
    ASSERT_NE((*a)->GetDeviceService(), nullptr);
    auto kv = (*a)->GetDeviceService()->CreateKVDB();
    ASSERT_TRUE(kv) << kv.error().Text();
    DownloadDirSetting setting("PC1", kv->get());
    ASSERT_TRUE(setting.Set("/PC1/private/dl"));
    (void)(*a)->Close();
  }
  auto b = NewAppBase(o);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->GetDownloadDir(), "/PC1/private/dl");
  (void)(*b)->Close();
}

// A proxy connection: direct for this device, else a stream to the other
// device that starts with its "/proxy/request" message.
TEST(AppBase, DialProxyDirectAndThroughPeer) {
  Fixture fx;
  base::ConnPtr theirs;
  std::string opened_for;
  AppBaseOptions o = fx.Options();
  class StreamTransport final : public td::TransportDouble {
   public:
    base::ConnPtr* theirs;
    std::string* opened_for;
    base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view user, std::string_view device,
                                           api::DeviceType, api::AccessType access) override {
      *opened_for = std::string(user) + "@" + std::string(device) + "/" + std::to_string(access);
      auto [mine, other] = base::ConnPair();
      *theirs = other;
      return mine;
    }
  };
  o.new_transport = [&](api::TransportApp&) {
    auto t = std::make_shared<StreamTransport>();
    t->theirs = &theirs;
    t->opened_for = &opened_for;
    return t;
  };
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  auto target = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(target);
  std::string addr = (*target)->ListenAddr().String();
  for (std::string device : {"", "NAS1"}) {
    auto c = (*a)->DialProxy(base::Background(), api::DeviceType::DeviceTypeShare, device, "u", "tcp", addr);
    ASSERT_TRUE(c) << c.error().Text();
    auto in = (*target)->Accept();
    ASSERT_TRUE(in);
    (void)(*c)->Close();
    (void)(*in)->Close();
  }
  EXPECT_EQ(opened_for, "");  // never through the transport

  // ConnPair streams buffer the message, so the write does not wait for a reader.
  auto c = (*a)->DialProxy(base::Background(), api::DeviceType::DeviceTypeShare, "OTHER", "u-1", "tcp", "10.0.0.5:22");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(opened_for, "u-1@OTHER/" + std::to_string(api::kAllPaths));
  ASSERT_TRUE(theirs);
  msg::Message m;
  (void)theirs->SetReadDeadline(base::RealClock().Now() + kBound);
  ASSERT_TRUE(conn::UnpackConnMessage(*theirs, m));
  EXPECT_EQ(m.Path, "/proxy/request");
  EXPECT_EQ(m.Action, "POST");
  EXPECT_EQ(m.FromUser, "u-1");
  EXPECT_EQ(m.Version, "1.7.5");
  EXPECT_EQ(m.Extra["target"], "tcp://10.0.0.5:22");
  (void)(*c)->Close();
  (void)theirs->Close();
}

// Close ends the wait after "multiple progress" at once (the clock never
// moves), and a session whose creation ends while Close runs is closed.
TEST(AppBase, CloseEndsBusyWaitAndClosesLateSession) {
  LogCapture::Install();
  {
    Fixture fx;
    base::ManualClock clock;
    AppBaseOptions o = fx.Options();
    o.clock = &clock;
    o.link.new_server_peer = [](api::App&, std::string_view, std::string_view, std::string_view,
                                api::DeviceType) -> base::Result<api::ServerPeerPtr> {
      return base::Fail(device::ErrMultipleProgress());
    };
    o.link.busy_jitter = [] { return 149; };
    auto a = NewAppBase(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_FALSE((*a)->GetServerPeer(0));
    ASSERT_NE(LogCapture::WaitFor({"server busy, wait sec=", "179"}), "");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*a)->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    Fixture fx;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    auto peer = std::make_shared<td::ServerPeerDouble>(std::string(56, 'k'), 7, api::DeviceUserMap{});
    AppBaseOptions o = fx.Options();
    o.link.new_server_peer = [&, released](api::App&, std::string_view, std::string_view, std::string_view,
                                           api::DeviceType) -> base::Result<api::ServerPeerPtr> {
      entered.set_value();
      released.wait();
      return api::ServerPeerPtr(peer);
    };
    auto a = NewAppBase(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_FALSE((*a)->GetServerPeer(0));
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
    auto closing = std::async(std::launch::async, [&]() -> base::Status { return (*a)->Close(); });
    // Close waits for the creation under way.
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(closing.get());
    EXPECT_TRUE(peer->IsClosed());
  }
  {
    // A lookup the cloud never answers.
    Fixture fx;
    auto silent = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(silent);
    std::promise<base::ConnPtr> accepted;
    std::thread acceptor([&] {
      auto c = (*silent)->Accept();
      accepted.set_value(c ? *c : nullptr);
    });
    AppBaseOptions o = fx.Options();
    o.server = "http://" + (*silent)->ListenAddr().String();
    o.link.new_server_peer = [](api::App&, std::string_view, std::string_view, std::string_view,
                                api::DeviceType) -> base::Result<api::ServerPeerPtr> { return base::Fail("refused"); };
    auto a = NewAppBase(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_FALSE((*a)->GetServerPeer(0));
    auto f = accepted.get_future();
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    base::ConnPtr held = f.get();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*a)->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    acceptor.join();
    if (held) (void)held->Close();
    (void)(*silent)->Close();
  }
}

// An instance closed and made again in one process leaves no task behind
// and its port free (run under ThreadSanitizer for the tasks).
TEST(AppBase, MadeAgainAfterClose) {
  Fixture fx;
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->ListenAddr().String();
  (void)(*l)->Close();
  for (int i = 0; i < 3; ++i) {
    AppBaseOptions o = fx.Options();
    o.listen = addr;
    auto a = NewAppBase(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->PortAddr().String(), addr) << "round " << i;
    EXPECT_FALSE((*a)->GetServerPeer(0));
    ASSERT_TRUE((*a)->Close());
  }
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// What the port did with a connection: closed it unanswered before
// deadline ("closed"), answered ("answered"), or neither ("held").
std::string Fate(const base::ConnPtr& c, base::TimePoint deadline) {
  (void)c->SetReadDeadline(deadline);
  char b;
  auto n = c->Read(std::span<char>(&b, 1));
  if (n) return *n == 0 ? "closed" : "answered";
  return n.error().Timeout() ? "held" : "closed";
}

// The first flight of a TLS client with cfg: the record with its
// ClientHello, read by a listener of the test's own.
std::string ClientHello(const tlsconn::Config& cfg) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return "";
  std::thread client([&] { (void)tlsconn::Dial("tcp", (*l)->ListenAddr().String(), cfg, kBound); });
  std::string hello;
  if (auto c = (*l)->Accept()) {
    (void)(*c)->SetReadDeadline(base::RealClock().Now() + kBound);
    std::string head(5, '\0');
    if (base::ReadFull(**c, std::span<char>(head.data(), head.size()))) {
      size_t len = (static_cast<uint8_t>(head[3]) << 8) | static_cast<uint8_t>(head[4]);
      std::string body(len, '\0');
      if (base::ReadFull(**c, std::span<char>(body.data(), body.size()))) hello = head + body;
    }
    (void)(*c)->Close();
  }
  client.join();
  (void)(*l)->Close();
  return hello;
}

// The TLS connections of the port are served on a budget of their own from
// their handshake on. Clients that send their ClientHello, get the server's
// answer and go silent fill it; the next ones are closed unanswered and
// cost no thread each, while plain HTTP callers of the same port are
// served; a holder that leaves makes room for a whole handshake and its
// request.
TEST(AppBase, HalfDoneTlsHandshakesFillOnlyTheirBudget) {
  if (!tlsconn::testing::HaveCommand("openssl")) GTEST_SKIP() << "no openssl command to make the certificate";
  tlsconn::testing::Pki pki;
  ASSERT_TRUE(pki.MakeCa("ca"));
  ASSERT_TRUE(pki.MakeCert("port", "ca", "port.test", "DNS:port.test"));
  tlsconn::Config cfg;
  cfg.root_cas = tlsconn::CertPool::New();
  ASSERT_TRUE(cfg.root_cas->AppendPEM(pki.Pem("ca")));
  cfg.server_name = "port.test";
  cfg.handshake_timeout = kBound;
  const std::string hello = ClientHello(cfg);
  ASSERT_GT(hello.size(), 5u);
  constexpr size_t kBudget = 4, kPast = 64, kSlack = 16;
  const base::BudgetSettings before = base::Budgets();
  struct Restore {
    base::BudgetSettings b;
    ~Restore() { base::SetBudgets(b); }
  } restore{before};
  // A handshake keeps its place for the whole test.
  base::BudgetSettings slow = before;
  slow.read_header_timeout = 10min;
  base::SetBudgets(slow);

  Fixture fx;
  auto a = NewAppBase(fx.Options());
  ASSERT_TRUE(a) << a.error().Text();
  AppBase& app = **a;
  app.GetHttpRouter().GET("/ping/", [](base::ResponseWriter& w, httpserver::Request&, const httpserver::Params&) {
    w.WriteHeader(200);
    (void)w.Write("pong");
  });
  base::BudgetSettings narrow = slow;
  narrow.listener_conns = kBudget;
  base::SetBudgets(narrow);
  ASSERT_TRUE(app.EnableTls(pki.Pem("port"), pki.Key("port")));
  base::SetBudgets(slow);  // the budget was read as TLS was switched on

  const std::string addr = app.PortAddr().String();
  std::vector<base::ConnPtr> conns;
  struct CloseAll {
    std::vector<base::ConnPtr>& c;
    ~CloseAll() {
      for (auto& x : c) (void)x->Close();
    }
  } close_all{conns};
  auto hello_sent = [&]() -> base::ConnPtr {
    auto c = base::Dial("tcp", addr, kBound);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return nullptr;
    conns.push_back(*c);
    EXPECT_TRUE((*c)->Write(hello));
    return *c;
  };
  auto ping = [&] {
    httpclient::Client c(httpclient::Options{.timeout = kBound});
    auto r = c.Get("http://" + addr + "/ping/");
    return r ? r->body : r.error().Text();
  };

  // Each holder is answered before the next comes, so each holds a place.
  const size_t threads0 = ProcessThreads();
  std::vector<base::ConnPtr> held;
  for (size_t i = 0; i < kBudget; i++) {
    base::ConnPtr c = hello_sent();
    ASSERT_TRUE(c);
    ASSERT_EQ(Fate(c, base::RealClock().Now() + kBound), "answered") << "holder " << i;
    held.push_back(c);
  }
  // Past the budget: closed unanswered.
  std::map<std::string, size_t> fates;
  for (size_t i = 0; i < kPast; i++) {
    base::ConnPtr c = hello_sent();
    ASSERT_TRUE(c);
    fates[Fate(c, base::RealClock().Now() + kBound)]++;
  }
  EXPECT_EQ(fates, (std::map<std::string, size_t>{{"closed", kPast}}));
  auto eventually = [](const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + kBound;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  EXPECT_TRUE(eventually([&] { return ProcessThreads() <= threads0 + kBudget + kSlack; }))
      << ProcessThreads() << " threads, " << threads0 << " before";
  // Plain HTTP callers of the port are served meanwhile.
  EXPECT_EQ(ping(), "pong");

  // A holder leaves: its place serves a whole handshake and its request.
  (void)held[0]->Close();
  std::string answer;
  EXPECT_TRUE(eventually([&] {
    auto t = tlsconn::Dial("tcp", addr, cfg, kBound);
    if (!t) {
      answer = t.error().Text();
      return false;
    }
    (void)(*t)->SetDeadline(base::RealClock().Now() + kBound);
    (void)(*t)->Write("GET /ping/ HTTP/1.1\r\nHost: port.test\r\nConnection: close\r\n\r\n");
    auto all = base::ReadAll(**t, 64 * 1024);
    (void)(*t)->Close();
    answer = all ? *all : all.error().Text();
    return answer.starts_with("HTTP/1.1 200") && answer.ends_with("pong");
  })) << answer;
}

}  // namespace
}  // namespace quillora::app
