#include "app/proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "app/api/transport.h"
#include "conn/pack.h"
#include "lib/base/task_testing.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
namespace msg = sdkbase::message;

constexpr base::Duration kWait = 10s;

// A TCP echo server on loopback for one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    l_ = *l;
    task_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        ++accepted;
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          if (!base::WriteAll(**c, std::string_view(buf.data(), *n))) break;
        }
        (void)(*c)->Close();
      }
    });
  }
  ~EchoServer() {
    (void)l_->Close();
    task_.join();
  }
  std::string Addr() const { return l_->ListenAddr().String(); }
  std::atomic<int> accepted{0};

 private:
  base::ListenerPtr l_;
  std::thread task_;
};

// One "/proxy/request" stream: the requesting side's end, served on a task
// by a router as the link of link_user.
struct ProxyRun {
  base::ConnPtr mine;
  std::future<base::Status> served;
};
ProxyRun StartProxy(const msgrouter::MuxRouter& router, std::string link_user, std::string from_user,
                    std::string network, std::string address) {
  auto [a, b] = base::ConnPair();
  ProxyRun run{a, {}};
  run.served = std::async(std::launch::async, [&router, b, link_user] {
    msg::Message m;
    if (auto s = conn::UnpackConnMessage(*b, m); !s) return s;
    base::ContextPtr ctx = base::Background();
    if (!link_user.empty()) ctx = api::WithLinkUser(ctx, link_user);
    return router.ServeMux(ctx, m, b);
  });
  EXPECT_TRUE(WriteProxyRequest(a, api::kVersion, from_user, network, address));
  return run;
}

TEST(ProxyRequest, CarriesBytesToTheTargetBothWays) {
  EchoServer echo;
  msgrouter::MuxRouter router;
  // The target is on loopback, which the proxy refuses by default.
  RegisterProxyRequest(router, DialAnyTarget);
  ProxyRun run = StartProxy(router, "u1", "u1", "tcp", echo.Addr());
  // 8 MiB by default, 64 MiB with QUILLORA_LONG.
  const size_t total = std::getenv("QUILLORA_LONG") ? (64u << 20) : (8u << 20);
  std::thread writer([&] {
    std::mt19937 gen(7);
    std::string chunk(64 * 1024, '\0');
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      for (char& ch : chunk) ch = static_cast<char>(gen());
      if (!base::WriteAll(*run.mine, chunk)) return;
    }
  });
  std::mt19937 want(7);
  std::vector<char> buf(64 * 1024);
  size_t got = 0, bad = 0;
  (void)run.mine->SetReadDeadline(base::RealClock().Now() + 60s);
  while (got < total) {
    auto n = run.mine->Read(buf);
    ASSERT_TRUE(n && *n > 0) << "stream ended after " << got;
    for (size_t i = 0; i < *n; ++i) bad += buf[i] != static_cast<char>(want());
    got += *n;
  }
  writer.join();
  EXPECT_EQ(bad, 0u);
  (void)run.mine->Close();
  ASSERT_EQ(run.served.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(run.served.get());
}

TEST(ProxyRequest, RefusesForeignUserAndOtherNetworks) {
  EchoServer echo;
  msgrouter::MuxRouter router;
  std::atomic<int> dials{0};
  RegisterProxyRequest(router, [&](const ProxyTarget& t) {
    ++dials;
    return DialTarget(t);
  });
  struct Case {
    std::string link_user, from_user, network, address;
  } cases[] = {
      {"u1", "u2", "tcp", echo.Addr()},        // another user's name
      {"", "u1", "tcp", echo.Addr()},          // a stream of no link
      {"u1", "", "tcp", echo.Addr()},          // no user named
      {"u1", "u1", "unix", "/tmp/some.sock"},  // local sockets
      {"u1", "u1", "udp", echo.Addr()},
      {"u1", "u1", "tcp", ""},
  };
  for (const Case& c : cases) {
    std::string what = c.link_user + "/" + c.from_user + " " + c.network + "://" + c.address;
    ProxyRun run = StartProxy(router, c.link_user, c.from_user, c.network, c.address);
    ASSERT_EQ(run.served.wait_for(kWait), std::future_status::ready) << what;
    EXPECT_FALSE(run.served.get()) << what;
    // The stream was closed: the requester reads its end.
    (void)run.mine->SetReadDeadline(base::RealClock().Now() + kWait);
    char b[8];
    auto n = run.mine->Read(b);
    EXPECT_TRUE(!n || *n == 0) << what;
  }
  EXPECT_EQ(dials.load(), 0);
  EXPECT_EQ(echo.accepted.load(), 0);
}

// Without a task for the copy back the request fails and both the stream
// and the dialled connection are closed.
TEST(ProxyRequest, NoTaskForTheCopyBackClosesBoth) {
  msgrouter::MuxRouter router;
  base::ConnPtr target_peer;
  RegisterProxyRequest(router, [&](const ProxyTarget&) -> base::Result<base::ConnPtr> {
    auto [mine, peer] = base::ConnPair();
    target_peer = peer;
    base::FailThreadStartsForTest(1);  // the next start is the copy back's
    return mine;
  });
  ProxyRun run = StartProxy(router, "u1", "u1", "tcp", "192.0.2.1:80");
  ASSERT_EQ(run.served.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(run.served.get());
  for (const base::ConnPtr& c : {run.mine, target_peer}) {
    ASSERT_TRUE(c);
    (void)c->SetReadDeadline(base::RealClock().Now() + kWait);
    char b[8];
    auto n = c->Read(b);
    EXPECT_TRUE(!n || *n == 0);
  }
}

// What listens on this computer takes a connection from loopback or from
// one of its own addresses for a local caller's: a peer's proxy request
// never dials there, whatever name or form the address takes.
TEST(ProxyRequest, RefusesTargetsOnThisComputer) {
  EchoServer echo;
  msgrouter::MuxRouter router;
  RegisterProxyRequest(router);
  const std::string port = echo.Addr().substr(echo.Addr().rfind(':') + 1);
  std::vector<std::string> addrs = {"127.0.0.1:" + port, "127.9.9.9:" + port, "localhost:" + port,
                                    "[::1]:" + port,     "0.0.0.0:" + port,   "[::]:" + port,
                                    "[::ffff:127.0.0.1]:" + port, ":" + port};
  // One of this computer's own non-loopback addresses, when it has one.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (std::string_view(text).starts_with("127.")) continue;
      addrs.push_back(std::string(text) + ":" + port);
      break;
    }
    freeifaddrs(list);
  }
  for (const std::string& a : addrs) {
    for (std::string net : {"tcp", "http", "https"}) {
      ProxyRun run = StartProxy(router, "u1", "u1", net, a);
      const bool ended = run.served.wait_for(kWait) == std::future_status::ready;
      // A request still being served was dialled: our end closed lets it
      // end, so that the failure is reported instead of waited on.
      if (!ended) (void)run.mine->Close();
      ASSERT_TRUE(ended) << net << "://" << a << " was dialled";
      EXPECT_FALSE(run.served.get()) << net << "://" << a;
    }
  }
  EXPECT_EQ(echo.accepted.load(), 0);
  EXPECT_TRUE(ResolveForeign("192.0.2.7:80").has_value());
  EXPECT_EQ(*ResolveForeign("192.0.2.7:80"), "192.0.2.7:80");
}

// The quick answer may say "maybe" for anything, but never "no" for an
// address this computer has: every listed address, loopback and the
// unspecified one are "maybe"; IPv4 addresses on no interface are "no".
TEST(ProxyRequest, MaybeOwnAddressNeverDeniesAListedAddress) {
  std::vector<std::string> listed = {"127.0.0.1", "127.9.9.9", "0.0.0.0", "::1", "::"};
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    listed.push_back(text);
  }
  freeifaddrs(list);
  for (const std::string& a : listed) EXPECT_TRUE(MaybeOwnAddress(a)) << a;
  for (const std::string a : {"192.0.2.7", "198.51.100.77", "203.0.113.200"}) {
    if (std::find(listed.begin(), listed.end(), a) != listed.end()) continue;
    EXPECT_FALSE(MaybeOwnAddress(a)) << a;
    EXPECT_EQ(*ResolveForeign(a + ":80"), a + ":80");
  }
  // Not decided quickly: the caller lists the interfaces.
  for (const std::string a : {"2001:db8::7", "::ffff:192.0.2.7", "not an address", ""}) {
    EXPECT_TRUE(MaybeOwnAddress(a)) << a;
  }
}

TEST(ProxyRequest, TargetTexts) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"tcp://127.0.0.1:80", true},  {"http://host:8080", true},  {"https://[::1]:443", true},
      {"unix:///tmp/x.sock", false}, {"udp://127.0.0.1:53", false}, {"TCP://127.0.0.1:80", false},
      {"tcp://", false},             {"tcp://host", false},         {"127.0.0.1:80", false},
      {"", false},                   {"://a:1", false},             {"tcp://:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProxyTarget(c.text).has_value(), c.ok) << c.text;
}

TEST(CloudDialer, Names) {
  struct Case {
    std::string name, device, user;
  } cases[] = {
      {"VIRTUAL_WEBDAV_DEV2.tok", "DEV2", "tok"},
      {"VIRTUAL_WEBDAV_DEV2.a.b", "DEV2", "a.b"},
      {"VIRTUAL_WEBDAV_OWN1.tok", "", ""},  // this device
      {"VIRTUAL_WEBDAV_.tok", "", ""},      // exactly the prefix
      {"short.tok", "", ""},                // shorter than the prefix
      {"VIRTUAL_WEBDAV_DEV2", "", ""},      // one part
      {"", "", ""},
      {".", "", ""},
  };
  for (const Case& c : cases) {
    CloudDialTarget t = ParseCloudDialName(c.name, "OWN1");
    EXPECT_EQ(t.device_id, c.device) << c.name;
    EXPECT_EQ(t.user_token, c.user) << c.name;
  }
}

TEST(CloudDialer, DialsThroughProxyOrDirectly) {
  EchoServer echo;
  tests::testdevice::Options o;
  o.device_id = "OWN1";
  auto d = tests::testdevice::TestDevice::New(o);
  ASSERT_TRUE(d);
  std::vector<std::string> calls;
  (*d)->hooks.DialProxy = [&](const base::ContextPtr&, api::DeviceType type, std::string_view id,
                              std::string_view user, std::string_view network,
                              std::string_view addr) -> base::Result<base::ConnPtr> {
    calls.push_back(std::to_string(static_cast<int>(type)) + " " + std::string(id) + " " + std::string(user) + " " +
                    std::string(network) + " " + std::string(addr));
    return base::Fail(api::ErrNotSupported());
  };
  EXPECT_FALSE(CloudDialer(**d, "VIRTUAL_WEBDAV_DEV2.tok")(base::Background(), "tcp", "10.0.0.1:5"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "0 DEV2 tok tcp 10.0.0.1:5");
  auto direct = CloudDialer(**d, "VIRTUAL_WEBDAV_OWN1.tok")(base::Background(), "tcp", echo.Addr());
  ASSERT_TRUE(direct) << direct.error().Text();
  (void)(*direct)->Close();

  // Made for the "app-any" account: each stream goes as the user signed
  // in at that moment (the far end refuses a stream whose user is not its
  // link's); with nobody signed in no stream is opened.
  tests::testdevice::UserServiceDouble users;
  (*d)->SetUserService(&users);
  std::string signed_in = "u-7";
  users.OnGetUser = [&](std::string_view key) -> base::Result<msg::User> {
    if (key != api::kAppAny || signed_in.empty()) return base::Fail(api::ErrForbidden());
    msg::User u;
    u.UUID = signed_in;
    return u;
  };
  virtualProxyTransport vt(**d, "app-any", static_cast<api::DeviceType>(0));
  EXPECT_FALSE(vt.OpenStream("$DEV3$share", "10.0.0.2:6"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "0 $DEV3$share u-7 tcp 10.0.0.2:6");
  signed_in = "u-8";
  EXPECT_FALSE(vt.OpenStream("DEV3", "10.0.0.2:6"));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "0 DEV3 u-8 tcp 10.0.0.2:6");
  signed_in.clear();
  EXPECT_FALSE(vt.OpenStream("DEV3", "10.0.0.2:6"));
  EXPECT_EQ(calls.size(), 3u);
  for (std::string own : {"", "OWN1"}) {
    auto c = vt.OpenStream(own, echo.Addr());
    ASSERT_TRUE(c) << c.error().Text();
    (void)(*c)->Close();
  }
  EXPECT_EQ(calls.size(), 3u);
  (*d)->SetUserService(nullptr);
  (void)(*d)->Close();
}

}  // namespace
}  // namespace quillora::app
