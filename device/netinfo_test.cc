// The network facts on loopback: a test device whose cloud check, port
// mapping and peer configuration are scripted, the IPv4 echo a stub, the
// IPv6 echo and the STUN service the fake cloud's. Every test ends its
// tasks before it reads the facts, so nothing waits on timing.
#include "device/netinfo.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "device/testing_util_test.h"
#include "peer/config.h"
#include "sdkbase/message/relaykeys.h"
#include "tests/httpstub/httpstub.h"
#include "utils/addr.h"
#include "utils/memory.h"
#include "utils/natmapping.h"

namespace quillora::device {
namespace {

using namespace testing;
using nat::Address;

Address A(const std::string& text) {
  auto hp = base::SplitHostPort(text);
  EXPECT_TRUE(hp) << text;
  Address a;
  if (hp && !hp->first.empty()) a.ip = *nat::IP::Parse(hp->first);
  if (hp) a.port = std::stoi(hp->second);
  return a;
}

TEST(ChooseExternalAddr, Table) {
  const std::string ext = "198.51.100.7";
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::string external, current;
    std::string want;
    bool changed;
  } cases[] = {
      {"nothing reported", {}, ext, "", "", false},
      // A gateway behind another NAT: nothing public, nothing matching.
      {"private only", {"192.168.1.1:4000", "10.0.0.1:4000"}, ext, "", "", false},
      {"matching the current address", {"198.51.100.7:4000"}, ext, "198.51.100.7:4000", "198.51.100.7:4000", false},
      {"matching on a new port", {"198.51.100.7:4001"}, ext, "198.51.100.7:4000", "198.51.100.7:4001", true},
      {"matching wins over public", {"203.0.113.8:5000", "198.51.100.7:4000"}, ext, "", "198.51.100.7:4000", true},
      {"last public before the match", {"203.0.113.8:5000", "198.51.100.7:4000", "203.0.113.9:6000"}, ext,
       "198.51.100.7:4000", "203.0.113.8:5000", true},
      {"no external known: last public", {"203.0.113.8:5000", "10.0.0.1:1", "0.0.0.0:7", "203.0.113.9:6000"}, "", "",
       "203.0.113.9:6000", true},
      {"unspecified and private skipped", {"203.0.113.8:5000", "0.0.0.0:7", "172.16.0.1:9"}, "", "",
       "203.0.113.8:5000", true},
      {"public equal to the current address", {"203.0.113.8:5000"}, "", "203.0.113.8:5000", "", false},
      {"IPv6", {"[2001:db8::5]:5000"}, ext, "", "[2001:db8::5]:5000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Address> addrs;
    for (const auto& t : c.addrs) addrs.push_back(A(t));
    ExternalChoice got = ChooseExternalAddr(addrs, c.external, c.current);
    EXPECT_EQ(got.addr, c.want);
    EXPECT_EQ(got.changed, c.changed);
  }
}

// Only addresses the listener takes are reported: a loopback listener has
// no LAN address, an IPv4 one no IPv6 address.
TEST(AcceptingLocalAddrs, Table) {
  struct Case {
    std::string host;
    AcceptingAddrs want;
  } cases[] = {
      {"", {"192.168.1.20", "2001:db8::20", true}},
      {"::", {"192.168.1.20", "2001:db8::20", true}},
      {"nas.example.invalid", {"192.168.1.20", "2001:db8::20", true}},
      {"0.0.0.0", {"192.168.1.20", "", false}},
      {"127.0.0.1", {"127.0.0.1", "", false}},
      {"localhost", {"127.0.0.1", "", false}},
      {"192.168.1.20", {"192.168.1.20", "", false}},
      {"10.1.2.3", {"10.1.2.3", "", false}},
      {"::1", {"", "::1", false}},
      {"2001:db8::20", {"", "2001:db8::20", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(AcceptingLocalAddrs(c.host, "192.168.1.20", "2001:db8::20"), c.want);
  }
  // Unknown outbound addresses stay unknown for a listener on all of them.
  EXPECT_EQ(AcceptingLocalAddrs("", "", ""), (AcceptingAddrs{"", "", true}));
}

// The echo stand-in: answers the text it holds, 404 while it holds none.
class Echo {
 public:
  Echo()
      : stub_([this](const tests::httpstub::Request&) {
          std::lock_guard lk(mu_);
          if (answer_.empty()) return tests::httpstub::Reply{404, {}, "no"};
          return tests::httpstub::Reply{200, {}, answer_ + "\n"};
        }) {}
  void Answer(std::string a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  std::string URL() const { return stub_.URL(); }

 private:
  std::mutex mu_;
  std::string answer_;  // guarded by mu_
  tests::httpstub::Server stub_;
};

// Outside services on loopback only; restored when the test ends.
class LoopbackSettings {
 public:
  explicit LoopbackSettings(const std::string& echo_url, const std::string& ipv6_echo = "")
      : saved_(utils::GetAddressSettings()) {
    utils::AddressSettings s = saved_;
    s.dns_resolver = "127.0.0.1";
    s.ipv4_echo_url = echo_url;
    s.ipv6_echo_addr = "::1";
    s.ipv6_echo_port = 9;  // discard: nothing answers there
    if (auto hp = base::SplitHostPort(ipv6_echo); hp && !ipv6_echo.empty()) {
      s.ipv6_echo_port = std::stoi(hp->second);
    }
    utils::SetAddressSettings(s);
  }
  ~LoopbackSettings() { utils::SetAddressSettings(saved_); }

 private:
  utils::AddressSettings saved_;
};

struct Check {
  std::string addr, device_id, path, version;
};

// A test device with the network facts on tasks of the rig's own; the
// cloud's answer to each check comes from `answer`.
struct Rig {
  std::unique_ptr<td::TestDevice> app;
  sync::RWMutex mu;
  base::StopSignal closed;
  base::TaskGroup tasks;
  std::shared_ptr<NetFacts> facts;
  int port = 0;

  std::mutex rec_mu;
  std::vector<Check> checks;                         // guarded by rec_mu
  std::vector<std::pair<std::string, int>> mappings;  // local IP and port; guarded by rec_mu
  std::function<base::Result<std::string>(const std::string&)> answer = [](const std::string&) {
    return base::Result<std::string>("OK");
  };
  std::string stun = "nostun";  // no host:port: the detection fails at once

  Rig() {
    auto a = td::TestDevice::New({.device_id = "NAS9"});
    EXPECT_TRUE(a);
    app = std::move(*a);
    port = std::stoi(base::SplitHostPort(app->ApiAddr())->second);
    app->hooks.TlsRequest = [this](const msg::Message& m, const sdkbase::protowire::Record& body,
                                   sdkbase::protowire::Record* reply) -> base::Status {
      const auto* req = dynamic_cast<const msg::CheckExternalAddr*>(&body);
      if (req == nullptr) return base::Fail("not a check");
      {
        std::lock_guard lk(rec_mu);
        checks.push_back({req->NewAddr, req->DeviceId, m.Path, m.Version});
      }
      auto status = answer(req->NewAddr);
      if (!status) return base::Fail(status.error());
      if (auto* r = dynamic_cast<msg::CheckExternalAddr*>(reply)) r->Status = *status;
      return base::Ok();
    };
    app->hooks.OnMapping = [this](std::string_view protocol, const nat::IP& ip, int p, api::MappingCallback cb) {
      EXPECT_EQ(protocol, "TCP");
      std::lock_guard lk(rec_mu);
      mappings.emplace_back(ip.String(), p);
      if (on_mapping) on_mapping(ip, p, std::move(cb));
    };
    app->hooks.PeerConfig = [this] {
      auto c = std::make_shared<peer::Config>();
      c->StunServer = stun;
      return c;
    };
    facts = std::make_shared<NetFacts>(*app, mu, closed, [this](std::function<void()> fn) {
      if (closed.Closed()) return false;
      tasks.Go(std::move(fn));
      return true;
    });
  }
  ~Rig() {
    closed.Close();
    tasks.Wait();
    (void)app->Close();
  }

  std::function<void(const nat::IP&, int, api::MappingCallback)> on_mapping;

  // Runs a discovery and waits for its tasks.
  base::Status Discover() {
    auto s = facts->NetworkDiscovery(facts);
    tasks.Wait();
    return s;
  }
  msg::NetInfo Info() {
    msg::NetInfo i;
    EXPECT_TRUE(facts->GetLocalNetInfo(i));
    return i;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(rec_mu);
    std::vector<std::string> out;
    for (const auto& c : checks) out.push_back(c.addr);
    return out;
  }
  size_t Mapped() {
    std::lock_guard lk(rec_mu);
    return mappings.size();
  }
};

// What the cloud is asked and what the facts hold after one discovery,
// for a configured external address or the echo's answer.
TEST(NetFacts, ExternalAddressTable) {
  Echo echo;
  LoopbackSettings settings(echo.URL());
  struct Case {
    const char* name;
    std::string configured;  // "%P" stands for the local port
    std::string echo;
    std::string cloud;  // the cloud's status; "!" a transport error
    bool map_setting = true;
    std::string asked;
    std::string external;
    std::string port;  // externalIpv4Port after the check
    bool mapped;
  } cases[] = {
      {"configured host", "203.0.113.5", "", "OK", true, "203.0.113.5:%P", "203.0.113.5", "%P", false},
      // The port the cloud confirmed, not the local one: peers dial it.
      {"configured host and port", "203.0.113.5:9000", "", "OK", true, "203.0.113.5:9000", "203.0.113.5", "9000",
       false},
      {"configured and unconfirmed", "203.0.113.5:9000", "", "check failed: refused", true, "203.0.113.5:9000",
       "203.0.113.5", "0", false},
      {"configured, the cloud unreachable", "203.0.113.5", "", "!", true, "203.0.113.5:%P", "203.0.113.5", "0",
       false},
      {"echo answer", "", "198.51.100.7", "OK", true, "198.51.100.7:%P", "198.51.100.7", "%P", true},
      {"no echo answer", "", "", "check failed: dial", true, ":%P", "", "0", true},
      {"empty status", "", "198.51.100.7", "", true, "198.51.100.7:%P", "198.51.100.7", "0", true},
      // The mapping switch off: the shared port stays closed at the gateway.
      {"mapping switched off", "", "198.51.100.7", "OK", false, "198.51.100.7:%P", "198.51.100.7", "%P", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto P = [&](std::string s) {
      if (auto at = s.find("%P"); at != std::string::npos) s.replace(at, 2, std::to_string(r.port));
      return s;
    };
    r.app->external_addr = c.configured;
    echo.Answer(c.echo);
    r.answer = [&](const std::string&) -> base::Result<std::string> {
      if (c.cloud == "!") return base::Fail("dial tcp: connection refused");
      return c.cloud;
    };
    SetMapSharedPort(c.map_setting);
    r.facts->RefreshNetInfo();
    auto discovered = r.Discover();
    SetMapSharedPort(kDefaultMapSharedPort);
    ASSERT_TRUE(discovered) << discovered.error().Text();

    EXPECT_EQ(r.Asked(), std::vector<std::string>{P(c.asked)});
    {
      std::lock_guard lk(r.rec_mu);
      ASSERT_EQ(r.checks.size(), 1u);
      EXPECT_EQ(r.checks[0].device_id, "NAS9");
      EXPECT_EQ(r.checks[0].path, "/device/checkAddr");
      EXPECT_EQ(r.checks[0].version, "1.7.5");
      if (c.mapped) {
        EXPECT_EQ(r.mappings, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", r.port}}));
      }
    }
    EXPECT_EQ(r.Mapped(), c.mapped ? 1u : 0u);
    msg::NetInfo i = r.Info();
    EXPECT_EQ(i.ExternalIpv4, c.external);
    EXPECT_EQ(std::to_string(i.ExternalIpv4Port), P(c.port));
    EXPECT_EQ(i.LocalIpv4, "127.0.0.1");
    // The device listens on IPv4 loopback: no IPv6 address to offer.
    EXPECT_EQ(i.ExternalIpv6, "");
    EXPECT_EQ(i.LocalPort, r.port);
    EXPECT_EQ(i.UdpPort, r.port);
  }
}

// An echo that stops answering keeps the host learnt before; a later
// confirmation is not undone by a failed one.
TEST(NetFacts, RediscoveryKeepsWhatItKnew) {
  Echo echo;
  LoopbackSettings settings(echo.URL());
  Rig r;
  r.facts->RefreshNetInfo();
  echo.Answer("198.51.100.7");
  ASSERT_TRUE(r.Discover());
  EXPECT_EQ(r.Info().ExternalIpv4Port, r.port);
  echo.Answer("");
  r.answer = [](const std::string&) { return base::Result<std::string>("check failed: timeout"); };
  ASSERT_TRUE(r.Discover());
  EXPECT_EQ(r.Asked().back(), "198.51.100.7:" + std::to_string(r.port));
  msg::NetInfo i = r.Info();
  EXPECT_EQ(i.ExternalIpv4, "198.51.100.7");
  EXPECT_EQ(i.ExternalIpv4Port, r.port);
}

// A mapping report: which address the cloud is asked about and what a
// confirmation changes; the external host never moves here.
TEST(NetFacts, MappingReportTable) {
  Echo echo;
  LoopbackSettings settings(echo.URL());
  struct Case {
    const char* name;
    std::vector<std::string> report;
    std::string cloud;
    std::string asked;
    int port;  // externalIpv4Port afterwards (it was 4000)
  } cases[] = {
      {"private only: nothing chosen, still checked", {"192.168.1.1:4100"}, "check failed: dial", "", 4000},
      {"the current address re-confirmed", {"198.51.100.7:4000"}, "OK", "198.51.100.7:4000", 4000},
      {"a new port on the known host", {"198.51.100.7:4100"}, "OK", "198.51.100.7:4100", 4100},
      {"a public address of another host", {"203.0.113.8:4200"}, "OK", "203.0.113.8:4200", 4200},
      {"unconfirmed", {"203.0.113.8:4200"}, "check failed: dial", "203.0.113.8:4200", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // 198.51.100.7:4000 confirmed before.
    r.app->external_addr = "198.51.100.7:4000";
    ASSERT_TRUE(r.Discover());
    ASSERT_EQ(r.Info().ExternalIpv4Port, 4000);
    r.answer = [&](const std::string&) { return base::Result<std::string>(c.cloud); };
    std::vector<Address> report;
    for (const auto& t : c.report) report.push_back(A(t));
    r.facts->changeExternalAddr(report);
    r.tasks.Wait();
    EXPECT_EQ(r.Asked().back(), c.asked);
    EXPECT_EQ(r.Asked().size(), 2u);
    msg::NetInfo i = r.Info();
    EXPECT_EQ(i.ExternalIpv4Port, c.port);
    EXPECT_EQ(i.ExternalIpv4, "198.51.100.7");
  }
}

// A gateway of our own that forwards everything to one public address.
class FakeGateway final : public nat::Device {
 public:
  // Grants its own port, whatever is asked.
  base::Result<int> AddPortMapping(const nat::Protocol&, int, int, const std::string&, base::Duration) override {
    return 4300;
  }
  base::Result<nat::IP> GetExternalIPAddress() override { return *nat::IP::Parse("198.51.100.7"); }
  nat::IP GetLocalIPAddress() override { return *nat::IP::Parse("127.0.0.1"); }
  std::string ID() override { return "fake-gw"; }
};

// The mapping request goes through the application's mapping holder; the
// holder's change report reaches the cloud check with the gateway's
// address, and a confirmed one sets the external port.
TEST(NetFacts, MappingCallbackChecksTheGatewayAddress) {
  Echo echo;
  echo.Answer("198.51.100.7");
  LoopbackSettings settings(echo.URL());
  Rig r;
  // Declared after the rig: it stops, and its callbacks end, first.
  sync::RWMutex holder_mu;
  nat::Service::Options o;
  auto gw = std::make_shared<FakeGateway>();
  o.discoverers = std::vector<nat::DiscoverFunc>{[gw](base::Duration, base::Duration) {
    return std::vector<nat::DevicePtr>{gw};
  }};
  utils::NatMapping holder(holder_mu, "NAS9", o);
  r.on_mapping = [&](const nat::IP& ip, int p, api::MappingCallback cb) {
    holder.OnMapping("TCP", ip, p, std::move(cb));
  };
  // The cloud confirms the gateway's address only.
  r.answer = [](const std::string& a) {
    return base::Result<std::string>(a.ends_with(":4300") ? "OK" : "check failed: dial");
  };
  r.facts->RefreshNetInfo();
  ASSERT_TRUE(r.Discover());
  EXPECT_EQ(r.Info().ExternalIpv4Port, 0);
  ASSERT_TRUE(Eventually([&] { return r.Info().ExternalIpv4Port == 4300; }, 20s)) << r.Asked().size();
  EXPECT_EQ(r.Asked().back(), "198.51.100.7:4300");
}

// NAT type detection against the fake cloud's obfuscated STUN service on
// loopback (this host holds the mapped address: "Not behind a NAT"), and
// the IPv6 echo; a failed detection keeps the last type.
TEST(NetFacts, NatTypeAndIpv6) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  Echo echo;
  LoopbackSettings settings(echo.URL(), cloud->Addrs().ipv6_echo);
  Rig r;
  r.stun = cloud->Addrs().stun;
  r.facts->RefreshNetInfo();
  ASSERT_TRUE(r.Discover());
  msg::NetInfo i = r.Info();
  EXPECT_EQ(sdkbase::message::NatTypeText(i.UdpNatType), "Not behind a NAT");
  EXPECT_EQ(i.UdpIp, "127.0.0.1");
  EXPECT_EQ(i.UdpPort, r.port);
  ASSERT_TRUE(cloud->WaitRecord("stun"));
  if (!cloud->Addrs().ipv6_echo.empty() && i.ExternalIpv6 == "[::1]") {
    EXPECT_EQ(i.ExternalIpv6Port, r.port);
  }

  r.stun = "nostun";
  ASSERT_TRUE(r.Discover());
  i = r.Info();
  EXPECT_EQ(i.UdpNatType, 2);
  EXPECT_EQ(i.UdpIp, "127.0.0.1");
  // A new IPv6 address read drops the reachability until it is confirmed.
  r.facts->RefreshNetInfo();
  EXPECT_EQ(r.Info().ExternalIpv6Port, 0);
}

// The service's end ends a detection that is still waiting on a silent
// server.
TEST(NetFacts, CloseEndsDetection) {
  Echo echo;
  LoopbackSettings settings(echo.URL());
  auto silent = base::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(silent);
  Rig r;
  r.stun = (*silent)->LocalAddr().address;
  r.facts->RefreshNetInfo();
  ASSERT_TRUE(r.facts->NetworkDiscovery(r.facts));
  // Its first request arrives: the detection is under way.
  char buf[512];
  (void)(*silent)->SetReadDeadline(base::RealClock().Now() + kBound);
  ASSERT_TRUE((*silent)->ReadFrom(buf));
  auto start = std::chrono::steady_clock::now();
  r.closed.Close();
  r.tasks.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a detection runs 9.5 s per silent test";
  EXPECT_EQ(r.Info().UdpNatType, 0);
}

// The service answers its slots from the facts; a fresh record.
TEST(NetFacts, ServiceSlots) {
  Echo echo;
  LoopbackSettings settings(echo.URL());
  auto a = td::TestDevice::New({.device_id = "NAS9"});
  ASSERT_TRUE(a);
  (*a)->hooks.PeerConfig = [] {
    auto c = std::make_shared<peer::Config>();
    c->StunServer = "nostun";
    return c;
  };
  auto svc = NewService(**a);
  msg::NetInfo fresh;
  ASSERT_TRUE(svc->GetLocalNetInfo(fresh));
  EXPECT_EQ(fresh.LocalIpv4, "127.0.0.1");
  EXPECT_EQ(fresh.LocalPort, 0);
  EXPECT_EQ(fresh.ExternalIpv4Port, 0);
  EXPECT_EQ(fresh.ExternalIpv6Port, 0);
  EXPECT_EQ(fresh.UdpPort, fresh.LocalPort);
  EXPECT_EQ(fresh.UdpNatType, 0);
  EXPECT_EQ(fresh.Version, "1.7.5");
  EXPECT_EQ(fresh.MemoryTotal, utils::SysMemoryTotal);

  svc->RefreshNetInfo();
  svc->SetExternalIpv4("203.0.113.5");
  msg::NetInfo i;
  ASSERT_TRUE(svc->GetLocalNetInfo(i));
  int port = std::stoi(base::SplitHostPort((*a)->ApiAddr())->second);
  EXPECT_EQ(i.LocalPort, port);
  EXPECT_EQ(i.UdpPort, port);
  EXPECT_EQ(i.ExternalIpv4, "203.0.113.5");

  // Discovery's tasks belong to the service: its close joins them.
  std::atomic<int> asked{0};
  (*a)->hooks.TlsRequest = [&](const msg::Message&, const sdkbase::protowire::Record&,
                               sdkbase::protowire::Record* reply) -> base::Status {
    ++asked;
    if (auto* r = dynamic_cast<msg::CheckExternalAddr*>(reply)) r->Status = "OK";
    return base::Ok();
  };
  (*a)->external_addr = "203.0.113.5:9000";
  ASSERT_TRUE(svc->NetworkDiscovery());
  ASSERT_TRUE(svc->Close());
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE(svc->GetLocalNetInfo(i));
  EXPECT_EQ(i.ExternalIpv4Port, 9000);
  // A closed service starts nothing.
  ASSERT_TRUE(svc->NetworkDiscovery());
  EXPECT_EQ(asked.load(), 1);
  svc.reset();
  (void)(*a)->Close();
}

}  // namespace
}  // namespace quillora::device
