// The service object in this process, where it changes nothing of the
// machine (its probe targets stay closed, so the tunnel never comes up):
// the control socket's folder and callers, the resolver steps through a
// recording resolvectl, and the settings.
#include "parvane/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "parvane/common/settings.h"
#include "parvane/netsetup.h"
#include "platform/resolver/resolver_testing.h"
#include "platform/service/command.h"
#include "platform/service/service_testing.h"

namespace parvane {
namespace {

namespace base = quillora::base;
namespace fs = std::filesystem;
namespace svc = quillora::platform::service;
namespace st = quillora::platform::service::testing;
using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it stands in, so this must be used directly in the test
// body; inside a helper the test would go on.
#define SKIP_WITHOUT_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another user's files and processes); CI runs as root"

// A socket file left by a run that crashed: bound, never unlinked.
void StaleSocket(const std::string& path) {
  // Closing a bound unix socket leaves its name in the folder. A later bind to that name fails
  // until the file is removed, which is the case createApiListener has to handle.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is held back, so the path stays terminated even when it
  // is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// Reports the mode of the name itself, not of a link's target, with the setuid, setgid and sticky
// bits included. A missing file gives 0, because the structure starts zeroed.
mode_t Mode(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each case plants something under a fresh folder, then expects the same end state: a root-owned
// 0755 folder, a 0666 socket that accepts connections, and an entry moved aside only where the
// case says so.
TEST(CreateApiListener, FolderAndStaleSocket) {
  SKIP_WITHOUT_ROOT();
  struct Case {
    std::string name;
    std::function<void(const st::TempDir&)> plant;
    bool aside;
  } cases[] = {
      {"nothing there", [](const st::TempDir&) {}, false},
      {"stale socket", [](const st::TempDir& d) {
         // create_directory is subject to the umask, so the mode is set explicitly afterwards.
         fs::create_directory(d / "velkarun");
         ::chmod((d / "velkarun").c_str(), 0755);
         // The folder itself is acceptable here, so only the socket file is replaced and nothing
         // is moved aside.
         StaleSocket(d / "velkarun/api.sock");
       }, false},
      {"link to another folder", [](const st::TempDir& d) {
         fs::create_directory(d / "elsewhere");
         ::chmod((d / "elsewhere").c_str(), 0700);
         // The target is given mode 0700 and left empty, so following the link would show as a
         // changed mode or a new file in it.
         fs::create_directory_symlink(d / "elsewhere", d / "velkarun");
       }, true},
      {"another user's folder", [](const st::TempDir& d) {
         fs::create_directory(d / "velkarun");
         ::chmod((d / "velkarun").c_str(), 0777);
         // 65534 is simply a uid other than root's; it makes the ownership wrong as well as the
         // mode.
         ASSERT_EQ(::chown((d / "velkarun").c_str(), 65534, 65534), 0);
         StaleSocket(d / "velkarun/api.sock");
       }, true},
  };
  for (const auto& c : cases) {
    st::TempDir d("pvsock");
    c.plant(d);
    auto l = createApiListener(d / "velkarun");
    ASSERT_TRUE(l) << c.name << ": " << l.error().Text();
    struct stat dir{};
    // lstat again, so a link left in place would fail the folder check instead of passing through
    // its target.
    ASSERT_EQ(::lstat((d / "velkarun").c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode)) << c.name;
    EXPECT_EQ(dir.st_uid, 0u) << c.name;
    EXPECT_EQ(dir.st_mode & 07777, 0755u) << c.name;
    EXPECT_EQ(Mode(d / "velkarun/api.sock"), 0666u) << c.name;
    // The name and mode alone would also fit a dead socket file; a connection proves that
    // something listens on it.
    auto conn = base::Dial("unix", d / "velkarun/api.sock", 5s);
    EXPECT_TRUE(conn) << c.name;
    bool moved = false;
    // The full name after the prefix is not fixed, so the folder is searched for the prefix.
    for (const auto& e : fs::directory_iterator(d.path())) moved |= e.path().filename().string().starts_with("velkarun.aside-");
    EXPECT_EQ(moved, c.aside) << c.name;
    // Present only in the link case: its target must be untouched in mode and content.
    if (fs::exists(d / "elsewhere")) {
      EXPECT_EQ(Mode(d / "elsewhere"), 0700u) << c.name;
      EXPECT_TRUE(fs::is_empty(d / "elsewhere")) << c.name;
    }
    (*l)->Close();
    EXPECT_FALSE(fs::exists(d / "velkarun/api.sock")) << c.name << ": a clean close removes the socket";
  }
}

// The service object with closed probe targets: the API answers, the
// tunnel never comes up, and a stop during the wait ends the body with 0.
class InProcess : public ::testing::Test {
 protected:
  // Port 1 on loopback is expected to have no listener, so each probe fails at once and the body
  // stays in its network wait. The short interval keeps that loop quick.
  void Start(std::vector<std::string> callers) {
    ServerOptions o;
    o.settings.socket_dir = dir / "velkarun";
    o.settings.probe_targets = {"127.0.0.1:1"};
    o.settings.callers = std::move(callers);
    o.log_dir = dir / "logs";
    o.probe_interval = 50ms;
    // Records the code instead of ending the test process; the body then returns by itself.
    o.exit = [this](int code) { exit_code = code; };
    server = QuilloraServer::New("/nonexistent/Parvane", o);
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Stop());
      // The destructor waits for the body, so exit_code is final when it is checked. It also has
      // to happen here, while dir and exit_code, which the body still uses, exist.
      server.reset();
      EXPECT_EQ(exit_code.load(), 0) << "a stop during the network wait ends the body with 0";
    }
  }
  std::string Sock() { return dir / "velkarun/api.sock"; }
  // socat as uid (setpriv), sending `request` and reading the reply.
  std::string As(uid_t uid, const std::string& request) {
    st::WriteFile(dir / "request", request);
    // The kernel reports the uid of the connecting process, so a real process under that uid is
    // needed. The request goes through a file because it may be large or hold bytes unfit for a
    // command line; the shell opens that file before setpriv changes the user.
    auto r = svc::RunCommand({"sh", "-c",
                              "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                                  " --clear-groups socat -t 5 - UNIX-CONNECT:" + Sock() + " < " + (dir / "request")},
                             {.limit = 30s});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->stdout_text : "";
  }
  st::TempDir dir{"pvsrv"};
  std::unique_ptr<QuilloraServer> server;
  // Starts at -2, a value run never passes, so "not called" can be told from both 0 and -1.
  std::atomic<int> exit_code{-2};
};

TEST_F(InProcess, CallersAreCheckedBeforeTheBodyIsRead) {
  SKIP_WITHOUT_ROOT();
  if (svc::LookPath("socat").empty() || svc::LookPath("setpriv").empty()) GTEST_SKIP() << "needs socat and setpriv";
  Start({"65532"});
  const std::string ping = "POST /api/echo/ping/ HTTP/1.1\r\nHost: p\r\nContent-Length: 2\r\n\r\n{}";
  // Compared together with the blank line before it, so extra body bytes ahead of it would fail
  // the check too.
  const std::string kPing = "{\"error\":\"\",\"success\":0,\"result\":{\"hasConfig\":false,\"version\":\"1.1.5\"}}\n";
  std::string root = As(0, ping);
  EXPECT_TRUE(root.starts_with("HTTP/1.1 200 OK\r\n")) << root;
  EXPECT_TRUE(root.ends_with("\r\n\r\n" + kPing)) << root;
  // 65532 is neither root nor the installer; it gets in through the callers list alone.
  std::string listed = As(65532, ping);
  EXPECT_TRUE(listed.ends_with("\r\n\r\n" + kPing)) << "a caller of the settings:\n" << listed;

  // Another user is refused; its body (announced, never sent) is not
  // waited for.
  std::string refused = As(65534, "POST /api/config/update/ HTTP/1.1\r\nHost: p\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_NE(refused.find("Content-Type: application/json\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n{\"error\":\"permission denied\",\"success\":-1}\n")) << refused;
  // The refused request was a config update, so this shows that it did not reach the runner
  // either.
  EXPECT_FALSE(server->Runner().HasPostConfig());
  // A header field past what the request reader's field store holds used to
  // end the service whoever sent it (another user is refused before a byte
  // is read, above): an allowed caller gets 431 and the service answers on.
  const std::string huge = "POST /api/echo/ping/ HTTP/1.1\r\nHost: p\r\nX-Big: " + std::string(100 << 10, 'x') +
                           "\r\nContent-Length: 2\r\n\r\n{}";
  std::string big = As(0, huge);
  EXPECT_TRUE(big.starts_with("HTTP/1.1 431")) << big.substr(0, 200);
  EXPECT_TRUE(As(0, ping).ends_with("\r\n\r\n" + kPing)) << "the service answers on";

  // The router's conveniences behind the check.
  std::string moved = As(0, "POST /API/Echo/Ping HTTP/1.1\r\nHost: p\r\nContent-Length: 0\r\n\r\n");
  // The path differs in case and lacks the final slash, and one redirect corrects both. Status 308
  // keeps the method, so a client repeats the POST as a POST.
  EXPECT_TRUE(moved.starts_with("HTTP/1.1 308")) << moved;
  EXPECT_NE(moved.find("Location: /api/echo/ping/\r\n"), std::string::npos) << moved;
  // The path exists but not for GET, so the answer is 405 and not 404.
  std::string wrong = As(0, "GET /api/echo/ping/ HTTP/1.1\r\nHost: p\r\n\r\n");
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 405")) << wrong;
}

// Another user's connection is refused on its credentials alone: whatever
// it sends (half a header, a field past what the request reader holds,
// bytes that are no HTTP) is never parsed, and the answer is the 403.
TEST_F(InProcess, AnotherUsersRequestIsNeverParsed) {
  SKIP_WITHOUT_ROOT();
  if (svc::LookPath("socat").empty() || svc::LookPath("setpriv").empty()) GTEST_SKIP() << "needs socat and setpriv";
  Start({"65532"});
  // A server that parsed first would treat these differently: it would wait for the rest of the
  // half header, answer 431 to the long field, and find no request at all in the last one. The
  // same 403 for all three shows that the bytes play no part.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"half a header", "POST /api/config/update/ HTTP/1.1\r\nHost: p\r\nX-Half: "},
      {"a field of 100 KiB",
       "POST /api/config/update/ HTTP/1.1\r\nHost: p\r\nX-Big: " + std::string(100 << 10, 'x') + "\r\n\r\n"},
      {"no HTTP", std::string("\x01\x02 nonsense\r\n\r\n")},
  };
  for (const auto& c : cases) {
    std::string got = As(65534, c.bytes);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.name << "\n" << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("\r\n\r\n{\"error\":\"permission denied\",\"success\":-1}\n")) << c.name;
  }
  // Two of the cases name the config update path, and neither may have had an effect.
  EXPECT_FALSE(server->Runner().HasPostConfig());
}

TEST_F(InProcess, NetworkWaitLogsAndKeepsTheApi) {
  Start({});
  // Two messages are needed: the first shows one failed probe, the second that the loop came round
  // again. Finding them in the file also shows that the log was switched to the folder from the
  // options.
  ASSERT_TRUE(st::WaitFor([&] {
    std::string log = st::ReadFile(dir / "logs/parvane.log");
    size_t first = log.find("network err=");
    return first != std::string::npos && log.find("network err=", first + 1) != std::string::npos;
  }, 20s)) << st::ReadFile(dir / "logs/parvane.log");
  EXPECT_EQ(Mode(dir / "logs"), 0755u);
  auto c = base::Dial("unix", Sock(), 5s);
  ASSERT_TRUE(c) << "the API answers during the wait";
  (*c)->Close();
  // Still the initial value, so the body has not called exit.
  EXPECT_EQ(exit_code.load(), -2) << "still waiting";
}

// A link planted where the log goes is never written through.
TEST(LogFolder, LinkedLogIsRefused) {
  SKIP_WITHOUT_ROOT();
  st::TempDir dir("pvlog");
  fs::create_directory(dir / "logs");
  ::chmod((dir / "logs").c_str(), 0755);
  st::WriteFile(dir / "target", "keep");
  // The folder passes the ownership check, so the refusal has to come from opening the file
  // itself.
  fs::create_symlink(dir / "target", dir / "logs/parvane.log");
  std::atomic<int> code{-2};
  ServerOptions o;
  o.settings.socket_dir = dir / "velkarun";
  o.settings.probe_targets = {"127.0.0.1:1"};
  o.log_dir = dir / "logs";
  o.probe_interval = 50ms;
  o.exit = [&](int c) { code = c; };
  auto server = QuilloraServer::New("/nonexistent/Parvane", o);
  // Must succeed although the log cannot be opened, since that is only a warning in the body.
  ASSERT_TRUE(server->Start());
  std::this_thread::sleep_for(300ms);  // a few probes; the log must stay untouched throughout
  EXPECT_TRUE(server->Stop());
  // Waits for the body to finish, so no late write can follow the comparison below.
  server.reset();
  EXPECT_EQ(st::ReadFile(dir / "target"), "keep");
}

// Both directions ask for the link's domain first and change something only when needed. The proof
// is the exact list of calls the fake resolvectl records.
TEST(SetupResolver, SecondSetupWritesNothing) {
  st::TempDir dir("pvres");
  std::string state = dir / "domain";
  // The state file carries the domain from one call to the next, which is how the second setup can
  // see what the first one did.
  quillora::platform::resolver::testing::WriteResolvectlStandIn(dir / "resolvectl", state);
  quillora::platform::resolver::Resolver res({.resolvectl = dir / "resolvectl"});
  const std::string dom = common::LookupDomain();
  setupResolver("utun335", res);
  setupResolver("utun335", res);
  removeIpAddress("utun335", res);
  removeIpAddress("utun335", res);
  // Nine calls in order: the first setup makes four (query, dns, domain, flush), the second only
  // its query, the first removal three (query, revert, flush), the second again only its query.
  EXPECT_EQ(st::ReadFile(dir / "resolvectl.calls"),
            "domain utun335\n"
            "dns utun335 10.255.0.2\n"
            "domain utun335 ~" + dom + "\n"
            "flush-caches\n"
            "domain utun335\n"
            "domain utun335\n"
            "revert utun335\n"
            "flush-caches\n"
            "domain utun335\n");

  // Without resolvectl nothing runs.
  quillora::platform::resolver::Resolver none({.resolvectl = dir / "missing"});
  setupResolver("utun335", none);
  removeIpAddress("utun335", none);
}

// Case and a final dot do not matter, and the domain may follow others on the line. The name has
// to match as a whole: "xquillora.internal" ends in the wanted text but is a different domain.
TEST(HoldsDomain, Listing) {
  EXPECT_TRUE(HoldsDomain("Link 9 (utun335): ~quillora.internal\n", "quillora.internal"));
  EXPECT_TRUE(HoldsDomain("Link 9 (utun335): lan ~Quillora.Internal.", "quillora.internal"));
  EXPECT_FALSE(HoldsDomain("Link 9 (utun335): ~xquillora.internal", "quillora.internal"));
  EXPECT_FALSE(HoldsDomain("Link 9 (utun335):", "quillora.internal"));
}

TEST(Settings, FromTheEnvironment) {
  std::map<std::string, std::string> env = {
      {"PARVANE_PROBE_TARGETS", " 127.0.0.1:80, ,example.test:81"},
      {"PARVANE_SOCKET_DIR", "/run/pv/"},
      {"PARVANE_CALLERS", "1000, root,no-such-user-of-ours"},
      {"PARVANE_STATE_DIR", "/srv/pv"},
      {"PARVANE_INSTALLER_UID", "1001"},
  };
  // Passing a map keeps the test independent of the process environment.
  Settings s = ReadSettings(&env);
  // Spaces are trimmed and the blank entry between the commas is dropped.
  EXPECT_EQ(s.probe_targets, (std::vector<std::string>{"127.0.0.1:80", "example.test:81"}));
  // The trailing slash of the folder does not end up doubled in the path.
  EXPECT_EQ(s.SocketPath(), "/run/pv/api.sock");
  EXPECT_EQ(s.state_dir, "/srv/pv");
  // The name "root" resolves to 0, the unknown name is left out, the installer's 1001 is added,
  // and the result is in ascending order.
  EXPECT_EQ(s.AllowedUids(), (std::vector<uid_t>{0, 1000, 1001}));
  std::map<std::string, std::string> empty;
  Settings d = ReadSettings(&empty);
  EXPECT_EQ(d.probe_targets.size(), 3u);
  EXPECT_EQ(d.SocketPath(), "/tmp/velkarun/api.sock");
  EXPECT_EQ(d.state_dir, "/var/lib/parvane");
  // Root is allowed even when nothing is configured.
  EXPECT_EQ(d.AllowedUids(), std::vector<uid_t>{0});
  // The assignment replaces the whole map, so only this variable is set; a negative uid leaves the
  // installer unset.
  EXPECT_FALSE(ReadSettings(&(env = {{"PARVANE_INSTALLER_UID", "-5"}})).installer);
  EXPECT_EQ(d.api_conns, kDefaultApiConns);
  // Zero, negative and non-numeric texts fall back to the default limit, so a bad value can
  // neither shut out every caller nor remove the limit.
  for (auto [text, want] : {std::pair{"64", size_t{64}}, std::pair{"0", kDefaultApiConns},
                            std::pair{"-3", kDefaultApiConns}, std::pair{"many", kDefaultApiConns}}) {
    EXPECT_EQ(ReadSettings(&(env = {{"PARVANE_API_CONNS", text}})).api_conns, want) << text;
  }
}

// What "install" keeps in the definition: the settings that are set and
// the installing user, from SUDO_UID before PKEXEC_UID, only as a number.
TEST(Settings, ServiceEnvironmentKeepsTheInstaller) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string installer;  // empty: none kept
  } cases[] = {
      {{{"SUDO_UID", "1000"}, {"PKEXEC_UID", "1002"}}, "1000"},
      {{{"PKEXEC_UID", "1002"}}, "1002"},
      {{{"SUDO_UID", "alice"}, {"PKEXEC_UID", "1002"}}, "1002"},
      {{{"SUDO_UID", "-1"}}, ""},
      {{}, ""},
  };
  // ServiceEnvironment takes no map and reads the real environment, so each variable changed here
  // is saved first and put back at the end.
  const char* kTouched[] = {"SUDO_UID", "PKEXEC_UID", "PARVANE_CALLERS", "PARVANE_SOCKET_DIR", "PARVANE_ECHO_NAME"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* k : kTouched) {
    const char* v = std::getenv(k);
    // Keeps "unset" apart from "set but empty", so that the restore is exact.
    saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  for (const auto& c : cases) {
    // Clears what the previous case set, and also a SUDO_UID inherited when the tests themselves
    // run under sudo.
    for (const char* k : kTouched) ::unsetenv(k);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("PARVANE_CALLERS", "1003,no-such-user-of-ours", 1);
    ::setenv("PARVANE_SOCKET_DIR", "/run/pv", 1);
    ::setenv("PARVANE_ECHO_NAME", "", 1);
    auto kept = ServiceEnvironment();
    // Kept word for word: the unknown name stays in the text and is dropped only when the settings
    // are read.
    EXPECT_EQ(kept["PARVANE_CALLERS"], "1003,no-such-user-of-ours");
    EXPECT_EQ(kept["PARVANE_SOCKET_DIR"], "/run/pv");
    EXPECT_FALSE(kept.contains("PARVANE_ECHO_NAME")) << "an empty setting is not kept";
    // The source variables are not carried over; their number is kept only under
    // PARVANE_INSTALLER_UID.
    EXPECT_FALSE(kept.contains("SUDO_UID"));
    EXPECT_FALSE(kept.contains("PKEXEC_UID"));
    // find is used because operator[] would add an empty entry to the map that ReadSettings gets
    // next.
    auto it = kept.find("PARVANE_INSTALLER_UID");
    EXPECT_EQ(it == kept.end() ? "" : it->second, c.installer);
    // The body reads them back: the installer may use the socket.
    Settings back = ReadSettings(&kept);
    // Root and the caller 1003 are in each case. With installer 1000 the sorted list becomes 0,
    // 1000, 1003.
    std::vector<uid_t> want{0, 1003};
    if (!c.installer.empty()) want.push_back(static_cast<uid_t>(std::stoul(c.installer)));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(back.AllowedUids(), want);
  }
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

}  // namespace
}  // namespace parvane
