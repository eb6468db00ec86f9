// The real program, installed and run by its keeper inside a network
// namespace of the test: the control socket, the tunnel, the responder and
// flows to the stand-in listener, as the application and programs on this
// computer meet them. Every folder, the socket and the keeper's state live
// in a temporary folder; the namespace's programs resolve through
// 10.255.0.2 (/etc/netns/<ns>/resolv.conf). The test is the reaper of the
// detached keeper and kills what is left when it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "lib/base/conn.h"
#include "parvane/common/netns_testing.h"
#include "parvane/common/settings.h"
#include "parvane/proxy/header.h"
#include "platform/resolver/resolver_testing.h"
#include "platform/service/command.h"
#include "platform/service/service_testing.h"
#include "tests/linklistener/linklistener.h"

#ifdef PARVANE_BINARY

namespace parvane {
namespace {

namespace base = quillora::base;
namespace fs = std::filesystem;
namespace ll = quillora::tests::linklistener;
namespace nl = quillora::tests::netlab;
namespace svc = quillora::platform::service;
namespace st = quillora::platform::service::testing;
using namespace std::chrono_literals;

const std::string kPingFresh = "{\"error\":\"\",\"success\":0,\"result\":{\"hasConfig\":false,\"version\":\"1.1.5\"}}\n";
const std::string kPingConfigured = "{\"error\":\"\",\"success\":0,\"result\":{\"hasConfig\":true,\"version\":\"1.1.5\"}}\n";
const std::string kOk = "{\"error\":\"\",\"success\":0}\n";

class Installed {
 public:
  struct Options {
    // Run a copy of the program (which the test may replace), else the
    // built one.
    bool copy = false;
    // Whether the network probe finds its target.
    bool probe_open = true;
  };

  Installed(const std::string& name, Options o) : ns_(name), etc_("/etc/netns/" + ns_.Name()) {
    st::BecomeSubreaper();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    ::chmod((dir_ / "tmp").c_str(), 0755);
    fs::create_directories(etc_.path);
    std::ofstream(etc_.path + "/resolv.conf") << "nameserver 10.255.0.2\noptions timeout:2 attempts:2\n";
    // systemd-resolved as a recording stand-in that keeps the link's domain.
    std::string state = dir_ / "resolved-domain";
    quillora::platform::resolver::testing::WriteResolvectlStandIn(dir_ / "bin/resolvectl", state);
    exe_ = PARVANE_BINARY;
    if (o.copy) {
      fs::create_directories(dir_ / "app");
      fs::create_directories(dir_ / "real");
      fs::copy_file(PARVANE_BINARY, dir_ / "real/Parvane");
      ::chmod((dir_ / "real/Parvane").c_str(), 0755);
      fs::create_hard_link(dir_ / "real/Parvane", dir_ / "app/Parvane");
      exe_ = dir_ / "app/Parvane";
    }
    auto probe = ns_.Thread().Run([] { return base::Listen("tcp", "127.0.0.1:0"); });
    if (!probe) throw std::runtime_error(probe.error().Text());
    probe_addr_ = (*probe)->ListenAddr().address;
    if (o.probe_open) {
      probe_ = *probe;
    } else {
      (*probe)->Close();
    }
    auto l = ns_.Thread().Run([&] { return ll::LinkListener::Start(secret_); });
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
  }

  ~Installed() {
    if (fs::exists(dir_ / "state/com.quillora.linkserver.json")) (void)Cli({"stopAndRemove"});
    for (const char* f : {"state/com.quillora.linkserver.pid", "state/com.quillora.linkserver.child"}) {
      pid_t p = std::atoi(st::ReadFile(dir_ / f).c_str());
      if (st::ProcessAlive(p)) ::kill(p, SIGKILL);
    }
    st::WaitFor([&] {
      st::ReapChildren();
      return !st::ProcessAlive(keeper_seen_) && !st::ProcessAlive(child_seen_);
    }, 10s);
    listener_->Close();
    if (probe_) probe_->Close();
  }

  std::map<std::string, std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_ / "bin" + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
            {"TMPDIR", dir_ / "tmp"},
            {"PARVANE_STATE_DIR", dir_ / "state"},
            {"PARVANE_SOCKET_DIR", dir_ / "velkarun"},
            {"PARVANE_SERVICE_MANAGER", "keeper"},
            {"PARVANE_PROBE_TARGETS", probe_addr_}};
  }
  // The program with args inside the namespace: its standard output, or
  // the failure's text.
  std::string Cli(std::vector<std::string> args) {
    std::vector<std::string> argv{nl::FindTool("ip"), "netns", "exec", ns_.Name(), exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = svc::RunCommand(argv, {.limit = 90s, .env = Env()});
    if (!r) return "failed: " + r.error().Text();
    Remember();
    return r->stdout_text;
  }
  // A POST to the control socket with curl (as uid when given).
  // (extra: more arguments of curl's.)
  std::string Post(const std::string& path, const std::string& body, std::optional<uid_t> uid = std::nullopt,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv;
    if (uid) {
      argv = {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups"};
    }
    std::vector<std::string> curl{"curl", "-sS", "--max-time", "30", "--unix-socket", Sock(), "-X", "POST",
                                  "--data-binary", body};
    curl.insert(curl.end(), extra.begin(), extra.end());
    curl.push_back("http://parvane" + path);
    argv.insert(argv.end(), curl.begin(), curl.end());
    auto r = svc::RunCommand(argv, {.limit = 60s});
    if (!r) return "failed: " + r.error().Text();
    return r->stdout_text;
  }
  std::string Ping() { return Post("/api/echo/ping/", "{}"); }
  bool WaitApi(const std::string& want = kPingFresh, std::chrono::milliseconds limit = 30s) {
    return st::WaitFor([&] { return Ping() == want; }, limit);
  }
  // A shell command inside the namespace: its output and status.
  base::Result<std::string> InNs(const std::string& script) {
    auto r = svc::RunCommand({nl::FindTool("ip"), "netns", "exec", ns_.Name(), "bash", "-c", script}, {.limit = 60s});
    if (!r) return base::Fail(r.error());
    return r->stdout_text;
  }
  bool TunnelUp() {
    auto r = nl::RunCommand({nl::FindTool("ip"), "-n", ns_.Name(), "-4", "addr", "show", "dev", "utun335"});
    return r.status == 0 && r.output.find("inet 10.255.0.1 peer 10.255.0.2/32") != std::string::npos;
  }
  pid_t Child() {
    Remember();
    return child_seen_;
  }
  std::string KeeperOut() { return st::ReadFile(dir_ / "state/com.quillora.linkserver.out"); }
  std::string Log() { return st::ReadFile(dir_ / "tmp/logs/parvane.log"); }
  // Puts a script in place of the installed program (a rename, as an
  // upgrade does): "version" prints `version`, anything else runs the real
  // program.
  void ReplaceProgram(const std::string& version) {
    st::WriteScript(dir_ / "app/Parvane.new", "if [ \"$1\" = version ]; then printf '" + version + "'; exit 0; fi\nexec \"" +
                                                  (dir_ / "real/Parvane") + "\" \"$@\"\n");
    fs::rename(dir_ / "app/Parvane.new", dir_ / "app/Parvane");
  }
  // Opens the probe target (it was closed).
  void OpenProbe() {
    auto l = ns_.Thread().Run([&] { return base::Listen("tcp", probe_addr_); });
    ASSERT_TRUE(l) << l.error().Text();
    probe_ = *l;
  }

  std::string Sock() const { return dir_ / "velkarun/api.sock"; }
  parvane::testing::Netns& ns() { return ns_; }
  ll::LinkListener& listener() { return *listener_; }
  const proxy::HeaderSecret& secret() const { return secret_; }
  const st::TempDir& dir() const { return dir_; }

 private:
  void Remember() {
    pid_t k = std::atoi(st::ReadFile(dir_ / "state/com.quillora.linkserver.pid").c_str());
    pid_t c = std::atoi(st::ReadFile(dir_ / "state/com.quillora.linkserver.child").c_str());
    if (k > 0) keeper_seen_ = k;
    if (c > 0) child_seen_ = c;
  }
  struct EtcDir {
    explicit EtcDir(std::string p) : path(std::move(p)) {}
    ~EtcDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    std::string path;
  };

  parvane::testing::Netns ns_;
  EtcDir etc_;
  st::TempDir dir_{"pve2e"};
  std::string exe_;
  std::string probe_addr_;
  base::ListenerPtr probe_;
  proxy::HeaderSecret secret_ = proxy::NewHeaderSecret();
  std::unique_ptr<ll::LinkListener> listener_;
  pid_t keeper_seen_ = 0, child_seen_ = 0;
};

// Whether this process holds CAP_SYS_RESOURCE (bit 24 of the effective set).
bool CanRaiseLimits() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
  }
  return false;
}

#define SKIP_WITHOUT_TOOLS()                                                                     \
  do {                                                                                           \
    PARVANE_SKIP_WITHOUT_ROOT();                                                                 \
    for (const char* t : {"curl", "setpriv", "bash", "getent"}) {                                \
      if (svc::LookPath(t).empty()) GTEST_SKIP() << "needs " << t << ": run scripts/setup";      \
    }                                                                                            \
  } while (0)

TEST(ServiceNetns, InstallConfigureFlowsAndRemove) {
  SKIP_WITHOUT_TOOLS();
  Installed s("e2e", {});
  ASSERT_EQ(s.Cli({"installAndStart"}), "result: OK\n");
  ASSERT_TRUE(s.WaitApi()) << s.Ping() << "\n" << s.KeeperOut();
  EXPECT_EQ(s.Cli({}), "status: 1\n");
  EXPECT_EQ(s.Cli({"installAndStart"}), "result: OK\n") << "a running service is left as it is";
  ASSERT_TRUE(st::WaitFor([&] { return s.TunnelUp(); }, 30s)) << s.Log();

  // Another user is refused before anything is read.
  EXPECT_EQ(s.Post("/api/config/update/", "{}", 65534), "{\"error\":\"permission denied\",\"success\":-1}\n");

  const std::string dom = common::LookupDomain();
  std::string update = "{\"proxyUrl\":\"" + s.listener().Address() +
                       "\",\"lans\":[{\"remoteLan\":\"198.51.100.0/24\",\"remoteId\":\"D1\"},{\"remoteLan\":\"0.0.0.0/0\"}],"
                       "\"hosts\":[{\"ip\":\"10.255.0.11\",\"host\":\"nas." + dom + "\"}],\"headerSecret\":\"" +
                       s.secret().Hex() + "\"}";
  ASSERT_EQ(s.Post("/api/config/update/", update), kOk);
  EXPECT_EQ(s.Ping(), kPingConfigured);

  std::string routes = s.ns().Ip({"-4", "route", "show", "dev", "utun335"});
  EXPECT_NE(routes.find("198.51.100.0/24 "), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.255.0.0/16 "), std::string::npos) << routes;
  EXPECT_EQ(routes.find("default"), std::string::npos) << "prefix 0 is refused:\n" << routes;

  auto resolved = s.InNs("getent ahostsv4 nas." + dom);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_TRUE(resolved->starts_with("10.255.0.11 ")) << *resolved;

  // A program in the namespace: by name, then to the routed LAN; the bytes
  // reach the listener with the session's header and come back.
  auto by_name = s.InNs("exec 3<>/dev/tcp/nas." + dom + "/80 && printf hello-by-name >&3 && head -c 13 <&3");
  ASSERT_TRUE(by_name) << by_name.error().Text();
  EXPECT_EQ(*by_name, "hello-by-name");
  auto to_lan = s.InNs("exec 3<>/dev/tcp/198.51.100.5/22 && printf hello-lan >&3 && head -c 9 <&3");
  ASSERT_TRUE(to_lan) << to_lan.error().Text();
  EXPECT_EQ(*to_lan, "hello-lan");
  ASSERT_TRUE(s.listener().WaitRecords(2, 10s));
  auto records = s.listener().Records();
  EXPECT_EQ(records[0].destination, "10.255.0.11:80");
  EXPECT_EQ(records[1].destination, "198.51.100.5:22");
  for (const auto& r : records) EXPECT_EQ(r.error, "") << r.destination;

  EXPECT_EQ(st::ReadFile(s.dir() / "bin/resolvectl.calls"),
            "domain utun335\ndns utun335 10.255.0.2\ndomain utun335 ~" + dom + "\nflush-caches\n");

  EXPECT_EQ(s.Cli({"stopAndRemove"}), "result: OK\n");
  EXPECT_EQ(s.Cli({}), "status: the service is not installed\n");
  EXPECT_FALSE(fs::exists(s.Sock())) << "a clean stop removes the socket";
  pid_t child = s.Child();
  EXPECT_TRUE(st::WaitFor([&] {
    st::ReapChildren();
    return !st::ProcessAlive(child);
  }, 10s));
  std::string log = s.Log();
  EXPECT_NE(log.find("parvane started err= <nil>"), std::string::npos) << log;
  EXPECT_NE(log.find("got restart flag= false"), std::string::npos) << log;
}

// The keeper starts a killed body again (the socket it left is bound
// anew), with the descriptor limit of the definition.
TEST(ServiceNetns, KilledRunComesBack) {
  SKIP_WITHOUT_TOOLS();
  Installed s("kill", {});
  ASSERT_EQ(s.Cli({"installAndStart"}), "result: OK\n");
  ASSERT_TRUE(s.WaitApi()) << s.KeeperOut();
  pid_t first = s.Child();
  ASSERT_GT(first, 0);
  // Raising the hard limit needs CAP_SYS_RESOURCE, which some containers
  // hold back: then the body gets the hard limit it has.
  std::string want = "1048576";
  if (!CanRaiseLimits()) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    want = std::to_string(std::min<rlim_t>(rl.rlim_max, 1048576));
  }
  std::string limits = st::ReadFile("/proc/" + std::to_string(first) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max open files +" + want + " +" + want + " +files"))) << limits;

  ::kill(first, SIGKILL);
  ASSERT_TRUE(st::WaitFor([&] { return s.Child() != first; }, 20s)) << s.KeeperOut();
  ASSERT_TRUE(s.WaitApi()) << "the new body binds the stale socket again\n" << s.KeeperOut();
  EXPECT_NE(s.KeeperOut().find("pid=" + std::to_string(first) + " killed signal=9"), std::string::npos) << s.KeeperOut();
  EXPECT_EQ(s.Cli({"stopAndRemove"}), "result: OK\n");
}

// An upgrade: the program on disk is replaced by one that prints a newer
// version; the update answers "upgrading", the body ends with 255 and the
// keeper starts the new program, which holds no configuration yet.
TEST(ServiceNetns, UpgradeRestartsThroughTheKeeper) {
  SKIP_WITHOUT_TOOLS();
  Installed s("upg", {.copy = true});
  ASSERT_EQ(s.Cli({"installAndStart"}), "result: OK\n");
  ASSERT_TRUE(s.WaitApi()) << s.KeeperOut();
  ASSERT_TRUE(st::WaitFor([&] { return s.TunnelUp(); }, 30s)) << s.Log();
  ASSERT_EQ(s.Post("/api/config/update/", "{\"checkUpgrade\":true}"), kOk) << "the same version: applied";
  EXPECT_EQ(s.Ping(), kPingConfigured);
  pid_t first = s.Child();

  s.ReplaceProgram("1.2.0\\n");
  EXPECT_EQ(s.Post("/api/config/update/", "{\"checkUpgrade\":true,\"proxyUrl\":\"127.0.0.1:9\"}"),
            "{\"error\":\"upgrading\",\"success\":-1}\n");
  ASSERT_TRUE(st::WaitFor([&] { return s.KeeperOut().find("pid=" + std::to_string(first) + " exited status=255") !=
                                       std::string::npos; }, 30s))
      << s.KeeperOut();
  ASSERT_TRUE(st::WaitFor([&] { return s.Child() != first; }, 20s)) << s.KeeperOut();
  ASSERT_TRUE(s.WaitApi(kPingFresh)) << "the restarted service asks for its configuration again\n" << s.KeeperOut();
  EXPECT_NE(s.Log().find("got restart flag= true"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Cli({"stopAndRemove"}), "result: OK\n");
}

// Without a usable network the API answers and the tunnel stays down,
// "network err=" every 5 seconds; a restart request during the wait ends
// the body with 0; once the probe target listens the tunnel comes up.
TEST(ServiceNetns, NetworkWait) {
  SKIP_WITHOUT_TOOLS();
  Installed s("wait", {.copy = true, .probe_open = false});
  ASSERT_EQ(s.Cli({"installAndStart"}), "result: OK\n");
  ASSERT_TRUE(s.WaitApi()) << s.KeeperOut();
  ASSERT_TRUE(st::WaitFor([&] {
    std::string log = s.Log();
    size_t first = log.find("network err=");
    return first != std::string::npos && log.find("network err=", first + 1) != std::string::npos;
  }, 30s)) << s.Log();
  EXPECT_FALSE(s.TunnelUp());
  EXPECT_EQ(s.ns().Ip({"link", "show"}).find("utun335"), std::string::npos) << "no TUN during the wait";

  pid_t first = s.Child();
  s.ReplaceProgram("1.2.0\\n");
  EXPECT_EQ(s.Post("/api/config/update/", "{\"checkUpgrade\":true}"), "{\"error\":\"upgrading\",\"success\":-1}\n");
  ASSERT_TRUE(st::WaitFor([&] { return s.KeeperOut().find("pid=" + std::to_string(first) + " exited status=0") !=
                                       std::string::npos; }, 30s))
      << s.KeeperOut();
  ASSERT_TRUE(st::WaitFor([&] { return s.Child() != first; }, 20s));
  ASSERT_TRUE(s.WaitApi()) << s.KeeperOut();

  s.OpenProbe();
  ASSERT_TRUE(st::WaitFor([&] { return s.TunnelUp(); }, 30s)) << s.Log();
  EXPECT_EQ(s.Cli({"stopAndRemove"}), "result: OK\n");
}

// Connections to a unix socket held open and silent by a child process of
// another user until the handle goes.
class SilentCallers {
 public:
  SilentCallers(const std::string& path, uid_t uid, int n) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      int made = 0;
      if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        for (int i = 0; i < n; i++) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) made++;
        }
      }
      (void)!::write(ready[1], &made, sizeof made);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0 || ::read(ready[0], &made_, sizeof made_) != sizeof made_) made_ = 0;
    ::close(ready[0]);
  }
  ~SilentCallers() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int Made() const { return made_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int made_ = 0;
};

// What callers send to the control socket leaves the service running and
// serving its owner: a header field past the request reader's 64 KiB used
// to end the service (and the keeper's restarts let repeated requests keep
// it down); another user's connections are refused before a byte is read
// and take none of the allowed callers' places.
TEST(ServiceNetns, HostileCallersLeaveTheServiceUp) {
  SKIP_WITHOUT_TOOLS();
  Installed s("hostile", {});
  ASSERT_EQ(s.Cli({"installAndStart"}), "result: OK\n");
  ASSERT_TRUE(s.WaitApi()) << s.KeeperOut();
  const pid_t body = s.Child();
  ASSERT_GT(body, 0);

  const std::string big = "X-Big: " + std::string(70 << 10, 'x');
  const std::vector<std::string> status_only{"-H", big, "-o", "/dev/null", "-w", "%{http_code}"};
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(s.Post("/api/echo/ping/", "{}", std::nullopt, status_only), "431") << "an allowed caller";
    EXPECT_EQ(s.Post("/api/echo/ping/", "{}", 65534, status_only), "403") << "another user";
  }
  EXPECT_EQ(s.Ping(), kPingFresh);

  {
    // Three times the allowed callers' places, silent; past the refusals
    // being written they are closed unanswered.
    SilentCallers silent(s.Sock(), 65534, 96);
    ASSERT_EQ(silent.Made(), 96);
    EXPECT_EQ(s.Ping(), kPingFresh) << "the owner is served while another user holds connections";
  }
  // Another user's refusals come back once those connections are gone (a
  // refusal waits 2 s at most for its caller to read).
  const std::string denied = "{\"error\":\"permission denied\",\"success\":-1}\n";
  EXPECT_TRUE(st::WaitFor([&] { return s.Post("/api/config/update/", "{}", 65534) == denied; }, 15s));
  EXPECT_EQ(s.Child(), body) << "the service never ended\n" << s.KeeperOut();
  const std::string out = s.KeeperOut();
  EXPECT_EQ(out.find("pid=" + std::to_string(body) + " exited"), std::string::npos) << out;
  EXPECT_EQ(out.find("pid=" + std::to_string(body) + " killed"), std::string::npos) << out;
  EXPECT_EQ(s.Cli({"stopAndRemove"}), "result: OK\n");
}

}  // namespace
}  // namespace parvane

#endif  // PARVANE_BINARY
