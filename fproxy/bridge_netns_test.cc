// The bridge with the real link service: the service installed by its
// keeper inside a network namespace of the test, our manager in the same
// namespace pushing its configuration over the control socket; a program
// there reaches a host of the private lookup domain by name, its flow comes
// to our listener and on to the device's stream, and after the service's
// run is killed the monitor configures the new one. Every folder, the
// socket and the keeper's state live in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fproxy/fproxy.h"
#include "fproxy/testing_test.h"
#include "parvane/common/netns_testing.h"
#include "parvane/common/settings.h"
#include "platform/resolver/resolver_testing.h"
#include "platform/service/command.h"
#include "platform/service/service_testing.h"

#ifdef PARVANE_BINARY

namespace quillora::fproxy {
namespace {

namespace fs = std::filesystem;
namespace nl = tests::netlab;
namespace svc = platform::service;
namespace st = platform::service::testing;
using namespace std::chrono_literals;

class Service {
 public:
  explicit Service(const std::string& name) : ns_(name), etc_("/etc/netns/" + ns_.Name()) {
    st::BecomeSubreaper();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(etc_);
    std::ofstream(etc_ + "/resolv.conf") << "nameserver 10.255.0.2\noptions timeout:2 attempts:2\n";
    platform::resolver::testing::WriteResolvectlStandIn(dir_ / "bin/resolvectl", dir_ / "resolved-domain");
    // The network wait dials this.
    probe_ = *ns_.Thread().Run([] { return base::Listen("tcp", "127.0.0.1:0"); });
  }
  ~Service() {
    if (fs::exists(dir_ / "state/com.quillora.linkserver.json")) (void)Cli("stopAndRemove");
    for (const char* f : {"state/com.quillora.linkserver.pid", "state/com.quillora.linkserver.child"}) {
      pid_t p = std::atoi(st::ReadFile(dir_ / f).c_str());
      if (p > 0 && st::ProcessAlive(p)) ::kill(p, SIGKILL);
    }
    st::WaitFor([&] {
      st::ReapChildren();
      return false;
    }, 2s);
    (void)probe_->Close();
    std::error_code ec;
    fs::remove_all(etc_, ec);
  }
  std::string Cli(const std::string& verb) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PATH", dir_ / "bin" + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
        {"TMPDIR", dir_ / "tmp"},
        {"PARVANE_STATE_DIR", dir_ / "state"},
        {"PARVANE_SOCKET_DIR", dir_ / "velkarun"},
        {"PARVANE_SERVICE_MANAGER", "keeper"},
        {"PARVANE_PROBE_TARGETS", probe_->ListenAddr().address}};
    auto r = svc::RunCommand({nl::FindTool("ip"), "netns", "exec", ns_.Name(), PARVANE_BINARY, verb},
                             {.limit = 90s, .env = env});
    return r ? r->stdout_text : "failed: " + r.error().Text();
  }
  base::Result<std::string> InNs(const std::string& script) {
    auto r = svc::RunCommand({nl::FindTool("ip"), "netns", "exec", ns_.Name(), "bash", "-c", script}, {.limit = 60s});
    if (!r) return base::Fail(r.error());
    return r->stdout_text;
  }
  pid_t Run() { return std::atoi(st::ReadFile(dir_ / "state/com.quillora.linkserver.child").c_str()); }
  std::string Sock() const { return dir_ / "velkarun/api.sock"; }
  std::string Log() { return st::ReadFile(dir_ / "tmp/logs/parvane.log"); }
  parvane::testing::Netns& ns() { return ns_; }

 private:
  parvane::testing::Netns ns_;
  std::string etc_;
  st::TempDir dir_{"fpe2e"};
  base::ListenerPtr probe_;
};

TEST(BridgeNetns, NamesFlowsAndARestartedService) {
  PARVANE_SKIP_WITHOUT_ROOT();
  for (const char* t : {"bash", "getent"}) {
    if (svc::LookPath(t).empty()) GTEST_SKIP() << "needs " << t << ": run scripts/setup";
  }
  Service s("bridge");
  ASSERT_EQ(s.Cli("installAndStart"), "result: OK\n");

  auto transport = std::make_shared<FakeTransport>();
  Options o;
  o.api_socket = s.Sock();
  o.api_owner = 0;
  // The listener and its tasks live in the namespace, where the service
  // dials it.
  auto mgr = s.ns().Thread().Run([&] { return FProxyMgr::New(transport, o); });
  EXPECT_EQ(mgr->ProxyAddress(), "127.0.0.1:3335");
  const std::string dom = parvane::common::LookupDomain();
  FProxyJson cfg;
  cfg.Hosts = {FProxyHost{"10.255.0.11", "192.168.1.9", "devB", "nas." + dom, "nas", 4450, 0}};
  cfg.Lans = {FProxyLan{"198.51.100.0/24", "devC"}};
  ASSERT_TRUE(mgr->Reload(cfg, kReloadAll));
  ASSERT_TRUE(st::WaitFor([&] { return mgr->CheckParvane(); }, 40s)) << s.Log();

  auto resolved = s.InNs("getent ahostsv4 nas." + dom);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_TRUE(resolved->starts_with("10.255.0.11 ")) << *resolved;
  auto flow = [&](const std::string& where, const std::string& text) {
    return s.InNs("exec 3<>/dev/tcp/" + where + " && printf " + text + " >&3 && head -c " +
                  std::to_string(text.size()) + " <&3");
  };
  auto by_name = flow("nas." + dom + "/445", "hello-by-name");
  ASSERT_TRUE(by_name) << by_name.error().Text() << s.Log();
  EXPECT_EQ(*by_name, "hello-by-name");
  auto to_lan = flow("198.51.100.5/22", "hello-lan");
  ASSERT_TRUE(to_lan) << to_lan.error().Text();
  EXPECT_EQ(*to_lan, "hello-lan");
  EXPECT_EQ(transport->Calls(), (std::vector<std::string>{"devB|192.168.1.9:4450", "devC|198.51.100.5:22"}));

  // The service's run dies; its keeper starts a new one, which holds no
  // configuration until the monitor's next tick pushes it (with the
  // session's secret).
  pid_t first = s.Run();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(st::WaitFor([&] {
    st::ReapChildren();
    return s.Run() != first && s.Run() > 0;
  }, 20s));
  ASSERT_TRUE(st::WaitFor([&] {
    auto again = flow("nas." + dom + "/80", "again");
    return again && *again == "again";
  }, 30s)) << s.Log();
  (void)mgr->Close();
  EXPECT_EQ(s.Cli("stopAndRemove"), "result: OK\n");
  transport->Close();
}

}  // namespace
}  // namespace quillora::fproxy

#endif  // PARVANE_BINARY
