// NAT types in the network lab: one host behind each kind of gateway, one
// on the public side, asked against Debian's stund on two public addresses
// with plain sockets; then the cone and symmetric rows again through the
// obfuscated STUN connection against the fake cloud's STUN service, the
// path the application takes. The rows run at once (the slowest waits out
// two silent transactions, 19 s).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "conn/stun_conn.h"
#include "lib/base/conn.h"
#include "stun/client.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/netlab.h"

namespace quillora::stun {
namespace {

using namespace std::chrono_literals;
namespace netlab = tests::netlab;
namespace fakecloud = tests::fakecloud;

// Waits until something listens on UDP `port` in the namespace.
bool WaitUdpPort(netlab::Namespace& ns, int port) {
  auto end = std::chrono::steady_clock::now() + 10s;
  std::string want = ":" + std::to_string(port) + " ";
  while (std::chrono::steady_clock::now() < end) {
    if (ns.Exec({"ss", "-Hnul"}).find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Runs fn on a task inside the host's namespace.
std::future<Discovery> StartIn(netlab::Host& h, std::function<Discovery()> fn) {
  return h.Thread().Run([fn] { return std::async(std::launch::async, fn); });
}

struct Row {
  std::string name;
  netlab::Host* host = nullptr;
  std::string want;
  bool mapped_is_gateway = true;  // else the host's own address
  std::future<Discovery> result;
};

TEST(NatTypeLab, Table) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  std::string stund = netlab::FindTool("stund");
  if (stund.empty()) GTEST_SKIP() << "stund (Debian's stun-server) is not installed";
  netlab::Lab lab("NatTypeLab.Table");
  struct Kind {
    const char* role;
    netlab::Nat nat;
    const char* want;
  } kinds[] = {
      {"cone", netlab::Nat::kOneToOne, "Full cone NAT"},
      {"addr", netlab::Nat::kAddressRestricted, "Restricted NAT"},
      {"port", netlab::Nat::kPortRestricted, "Port restricted NAT"},
      {"sym", netlab::Nat::kSymmetric, "Symmetric NAT"},
      {"blocked", netlab::Nat::kUdpDropped, "UDP is blocked"},
      {"fw", netlab::Nat::kFirewall, "Symmetric UDP firewall"},
  };
  std::vector<Row> rows;
  std::map<std::string, netlab::Host*> hosts;
  for (const auto& k : kinds) {
    auto& gw = lab.AddGateway(std::string("gw") + k.role, k.nat);
    // Home routers drop datagrams sent to themselves that nothing asked
    // for; otherwise the unanswered Test II would leave a state on the
    // gateway that makes the next request to that address leave on
    // another port.
    gw.Iptables({"-A", "INPUT", "-i", netlab::Gateway::kWanDevice, "-p", "udp", "-m", "conntrack", "--ctstate", "NEW",
                 "-j", "DROP"});
    auto& h = lab.AddHost(gw, k.role);
    hosts[k.role] = &h;
    rows.push_back(Row{k.want, &h, k.want, k.nat != netlab::Nat::kFirewall});
  }
  auto& direct = lab.AddPublicHost("direct");
  rows.push_back(Row{"Not behind a NAT", &direct, "Not behind a NAT", false});

  // stund wants two addresses of its own.
  auto& srv = lab.AddPublicHost("stund");
  std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  srv.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto prog = srv.Start({stund, "-h", srv.Address(), "-a", second});
  ASSERT_TRUE(WaitUdpPort(srv, 3479)) << prog->Output();
  const std::string server = srv.Address() + ":3478";

  // The fake cloud's obfuscated STUN service on another public host.
  auto& cloud_host = lab.AddPublicHost("cloud");
  std::string cloud_second = std::string(netlab::Lab::kPublicNet) + ".202";
  cloud_host.Exec({"ip", "addr", "add", cloud_second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start({.prefix = {netlab::FindTool("ip"), "netns", "exec", cloud_host.Name()},
                                         .args = {"-stun-ip1", cloud_host.Address(), "-stun-ip2", cloud_second,
                                                  "-stun-port1", "3478"}});
  ASSERT_TRUE(fc) << fc.error().Text();
  const std::string cloud_stun = (*fc)->Addrs().stun;

  for (auto& r : rows) {
    r.result = StartIn(*r.host, [server] {
      auto c = NewClient();
      c->SetServerAddr(server);
      return c->Discover();
    });
  }
  // The application's path: a socket on every address, the STUN key.
  std::vector<Row> aes_rows;
  aes_rows.push_back(Row{"Full cone NAT through the cloud's STUN", hosts["cone"], "Full cone NAT"});
  aes_rows.push_back(Row{"Symmetric NAT through the cloud's STUN", hosts["sym"], "Symmetric NAT"});
  for (auto& r : aes_rows) {
    r.result = StartIn(*r.host, [cloud_stun] {
      auto sock = base::ListenPacket("udp", "0.0.0.0:0");
      if (!sock) return Discovery{NATError, std::nullopt, sock.error()};
      auto c = NewClientWithConnection(conn::NewAESStunConn(*sock));
      c->SetServerAddr(cloud_stun);
      Discovery d = c->Discover();
      (void)(*sock)->Close();
      return d;
    });
  }
  for (auto* set : {&rows, &aes_rows}) {
    for (auto& r : *set) {
      SCOPED_TRACE(r.name);
      ASSERT_EQ(r.result.wait_for(60s), std::future_status::ready) << "no result";
      Discovery d = r.result.get();
      EXPECT_EQ(NATTypeText(d.type), r.want) << (d.err ? d.err->Text() : "no error");
      EXPECT_FALSE(d.err) << d.err->Text();
      if (r.want == "UDP is blocked") {
        EXPECT_FALSE(d.host);
        continue;
      }
      ASSERT_TRUE(d.host);
      std::string ip = r.mapped_is_gateway ? r.host->Gate()->WanAddress() : r.host->Address();
      EXPECT_EQ(d.host->ip, ip);
    }
  }
}

}  // namespace
}  // namespace quillora::stun
