// The bridge to the link service through the program itself: the storage B
// (`appnode`) on a gateway of the lab with an echo server on its loopback
// and a LAN 198.51.100.0/24 behind it, where a host runs two more echo
// servers; the program as client A on "pc", where its switch route
// installs the link service through the keeper. A's routes add a host name
// for the LAN host, the LAN and a port forward; programs on pc reach the
// host by that name, the LAN through B, and the host through the forward
// on pc's loopback. B's own loopback stays closed to a peer's flows: B
// dials no address of its own for a peer (a local listener there would
// take the peer for a local caller). The service's run is killed and comes
// back configured; an address change on pc reloads the forwarder; switched
// off, the name no longer resolves. The cloud is the fake one, on a host
// of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <random>
#include <thread>

#include "parvane/common/netns_testing.h"
#include "parvane/common/settings.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/netlab.h"

#if defined(QUILLORA_BINARY) && defined(PARVANE_BINARY)
#include "tests/appnode/labprogram.h"

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace bridge_lab {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lab::Answer;
using lab::Http;
using lab::In;

constexpr const char* kSession = "sid-pc";
constexpr const char* kClient = "QTESTPC2";

std::string Sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) out += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return out;
}

// Polls cond every 500 ms until it holds or limit has passed.
bool Within(std::chrono::seconds limit, const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(500ms);
  }
}

// One short exchange with an echo at host/port from bash on ns: what came
// back (or why nothing did).
std::string Echo(netlab::Namespace& ns, const std::string& host, int port, const std::string& text) {
  auto out = In(ns, {"timeout", "20", "bash", "-c",
                     "exec 3<>/dev/tcp/" + host + "/" + std::to_string(port) + " && printf %s " + text +
                         " >&3 && head -c " + std::to_string(text.size()) + " <&3"},
                30s);
  return out.status == 0 ? out.output : "failed (" + std::to_string(out.status) + "): " + out.output;
}

int PortOf(const std::string& addr) { return std::atoi(addr.c_str() + addr.rfind(':') + 1); }

bool Succeeded(const Answer& a) { return a.status == 200 && a.body == json::object(); }

// A field of the status route's result; fallback when there is none.
bool StatusField(const Answer& a, const char* key, bool fallback) {
  if (!a.body.is_object() || !a.body.contains("result") || !a.body["result"].is_object()) return fallback;
  return a.body["result"].value(key, fallback);
}

TEST(BridgeLab, NamesLansForwardsAndTheSwitchThroughTheProgram) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  PARVANE_SKIP_WITHOUT_ROOT();
  for (const char* tool : {"curl", "bash", "getent", "sha256sum", "timeout"}) {
    if (netlab::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed: run scripts/setup";
  }

  netlab::Lab lab("BridgeLab.NamesLansForwardsAndTheSwitchThroughTheProgram");
  auto& pub = lab.AddPublicHost("cloud");
  auto& pc = lab.AddPublicHost("pc");
  // B's LAN is behind its NAT: pc has no way there but through B.
  auto& nas = lab.AddGateway("nas", netlab::Nat::kPortRestricted, {.lan = "198.51.100"});
  auto& lanhost = lab.AddHost(nas, "lan");
  for (netlab::Host* h : {&pub, &pc}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});
  nas.Exec({"ip", "route", "add", "default", "dev", netlab::Gateway::kWanDevice});
  // The LAN host: the named host's echo at its first address, another
  // at 198.51.100.5 for flows routed to the LAN.
  lanhost.Exec({"ip", "addr", "add", "198.51.100.5/24", "dev", "eth0"});
  auto host_echo = lanhost.Thread().Run([&] { return EchoServer::Start(lanhost.Address() + ":0"); });
  ASSERT_TRUE(host_echo) << host_echo.error().Text();
  auto lan_echo = lanhost.Thread().Run([] { return EchoServer::Start("198.51.100.5:0"); });
  ASSERT_TRUE(lan_echo) << lan_echo.error().Text();
  const int host_port = PortOf((*host_echo)->Addr());

  const std::string ip = pub.Address();
  const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
       .seed = {{"users", {{{"uid", 1}, {"uuid", kPairUser}, {"phone", "100"}, {"password", "pw"},
                            {"sessions", {kSession}}}}},
                {"devices", {{{"deviceId", kPairStorage}, {"deviceType", 0}, {"owner", 1}, {"users", {1}}},
                             {{"deviceId", kClient}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}},
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
  ASSERT_TRUE(fc) << fc.error().Text();
  auto cloud = std::move(*fc);

  // B: the storage on the gateway, its echo on its loopback.
  auto device_dir = UseDeviceIdentity(cloud->Id());
  ASSERT_TRUE(device_dir) << device_dir.error().Text();
  auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", cloud->Addrs().ApiUrl(), "-identity",
                             *device_dir, "-echo", "127.0.0.1:0", "-listen", "0.0.0.0:0", "-interface", ""},
                            &nas, 120s);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_NE((*b)->program->Output().find("\"peer\":\"ok\""), std::string::npos) << (*b)->program->Output();
  const int b_echo = PortOf((*b)->echo);

  // A: the program on pc, with what the link service needs in its
  // environment (the service's program inherits it).
  lab::LinkService link(lab, pc);
  std::vector<std::string> env = link.Env();
  for (auto& e : env) {
    if (e.starts_with("PATH=")) e = "PATH=" + lab.Folder() + "/pc/bin:" + e.substr(5);
  }
  env.push_back("QUILLORA_PARVANE_SOCKET=" + link.Socket());
  lab::LabProgram a(lab.Folder(), pc, *cloud, kClient, kSession, env);
  ASSERT_FALSE(a.port.empty()) << a.Why();
  auto why = [&] { return a.Why() + "\n--- link service\n" + link.Log() + "\n--- B\n" + (*b)->program->Output(); };
  auto post = [&](const std::string& route, const json& body) {
    return Http(pc, "POST", a.Url("/api/forwarder/" + route + "/"), body.dump(), kSession);
  };

  // Only the signed-in user's session may use the routes.
  Answer stranger = Http(pc, "POST", a.Url("/api/forwarder/switch/"), R"({"enable":true})", "not-a-session");
  EXPECT_FALSE(Succeeded(stranger)) << stranger.text;
  EXPECT_FALSE(link.Installed());

  // Switched on: the service is installed and answers.
  Answer on = post("switch", {{"enable", true}});
  ASSERT_TRUE(Succeeded(on)) << on.text << why();
  EXPECT_TRUE(link.Installed());
  Answer status = Http(pc, "GET", a.Url("/api/forwarder/status/"), "", kSession);
  EXPECT_TRUE(StatusField(status, "tunEnable", false)) << status.text;
  EXPECT_TRUE(StatusField(status, "running", false)) << status.text;

  // Host "nas": the LAN host under the private lookup domain, and "self",
  // B's own loopback.
  const std::string name = "nas." + parvane::common::LookupDomain();
  const std::string self = "self." + parvane::common::LookupDomain();
  Answer hosts = post("hosts", json::array({{{"deviceIp", lanhost.Address()}, {"hostname", "LAN host"},
                                             {"privateHost", "nas"}, {"relativeDeviceId", kPairStorage}},
                                            {{"deviceIp", "127.0.0.1"}, {"hostname", "B"}, {"privateHost", "self"},
                                             {"relativeDeviceId", kPairStorage}}}));
  ASSERT_TRUE(Succeeded(hosts)) << hosts.text << why();
  netlab::Outcome resolved;
  ASSERT_TRUE(Within(60s, [&] {
    resolved = In(pc, {"getent", "hosts", name}, 30s);
    return resolved.status == 0;
  })) << resolved.output << why();
  EXPECT_TRUE(resolved.output.starts_with("10.255.0.11 ")) << resolved.output;

  // 8 MiB to the host's echo by name come back whole.
  std::string payload(8 << 20, '\0');
  std::mt19937_64 rng(68);
  for (auto& c : payload) c = static_cast<char>(rng());
  const std::string file = lab.Folder() + "/payload";
  lab::Write(file, payload);
  ASSERT_EQ(fs::file_size(file), payload.size());
  const std::string by_name = "exec 3<>/dev/tcp/" + name + "/" + std::to_string(host_port) + " || exit 1; (cat " + file +
                              " >&3) & timeout 120 head -c " + std::to_string(payload.size()) + " <&3 | sha256sum";
  netlab::Outcome echoed;
  std::string got;
  ASSERT_TRUE(Within(60s, [&] {
    echoed = In(pc, {"bash", "-c", by_name}, 150s);
    return echoed.status == 0 && echoed.output.starts_with(Sha256Hex(payload));
  })) << echoed.output << why();
  EXPECT_GE((*host_echo)->Accepts(), 1);
  // B's loopback by name: the flow is taken and closed, B's echo never
  // sees it.
  got = Echo(pc, self, b_echo, "hello-self");
  EXPECT_NE(got, "hello-self");
  EXPECT_NE((*b)->program->Output().find("proxy target on this computer refused"), std::string::npos) << why();

  // The LAN behind B: a flow to one of its hosts goes through B.
  Answer lans = post("lans", json::array({{{"cidr", "198.51.100.0/24"}, {"relativeDeviceId", kPairStorage}}}));
  ASSERT_TRUE(Succeeded(lans)) << lans.text << why();
  const int lan_port = PortOf((*lan_echo)->Addr());
  EXPECT_TRUE(Within(60s, [&] { return (got = Echo(pc, "198.51.100.5", lan_port, "hello-lan")) == "hello-lan"; }))
      << got << why();
  EXPECT_GE((*lan_echo)->Accepts(), 1);

  // A forward on pc's loopback to the host's echo through B.
  const int host_accepts = (*host_echo)->Accepts();
  Answer fwd = post("forwards", json::array({{{"localAddr", "127.0.0.1:4455"}, {"remoteAddr", (*host_echo)->Addr()},
                                              {"remoteId", kPairStorage}}}));
  ASSERT_TRUE(Succeeded(fwd)) << fwd.text << why();
  EXPECT_TRUE(Within(60s, [&] { return (got = Echo(pc, "127.0.0.1", 4455, "hello-forward")) == "hello-forward"; }))
      << got << why();
  EXPECT_GT((*host_echo)->Accepts(), host_accepts);
  Answer cfg = Http(pc, "GET", a.Url("/api/forwarder/config/"), "", kSession);
  EXPECT_NE(cfg.text.find("127.0.0.1:4455"), std::string::npos) << cfg.text;

  // An address change on pc: the program reloads the forwarder.
  const std::string changed = "network changed: reloading the forwarder";
  const int before = a.CountLines(changed);
  pc.Exec({"ip", "addr", "add", "10.9.9.9/32", "dev", "lo"});
  EXPECT_TRUE(Within(60s, [&] { return a.CountLines(changed) > before; })) << why();

  // The service's run dies: its keeper starts another, which the program
  // configures; flows by name work again within 15 s.
  const pid_t first = link.Run();
  ASSERT_GT(first, 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(Within(15s, [&] { return (got = Echo(pc, name, host_port, "again")) == "again"; })) << got << why();
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  RecordProperty("flows_back_ms", static_cast<int>(back.count()));
  EXPECT_NE(link.Run(), first);

  // Switched off: the service is removed and the name no longer resolves.
  Answer off = post("switch", {{"enable", false}});
  ASSERT_TRUE(Succeeded(off)) << off.text << why();
  EXPECT_FALSE(link.Installed());
  auto gone = In(pc, {"getent", "hosts", name}, 60s);
  EXPECT_NE(gone.status, 0) << gone.output;
  status = Http(pc, "GET", a.Url("/api/forwarder/status/"), "", kSession);
  EXPECT_FALSE(StatusField(status, "tunEnable", true)) << status.text;

  EXPECT_EQ(a.run->Stop(30s), 0) << a.Why();
}

}  // namespace bridge_lab
}  // namespace
}  // namespace quillora::tests::appnode

#endif  // QUILLORA_BINARY && PARVANE_BINARY
