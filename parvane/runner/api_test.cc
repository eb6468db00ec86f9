// The control API over a unix socket of the test, with the route
// reconciliation replaced by a recorder (the namespace tests run the real
// one) and the executable for the upgrade check a script of the test.
#include "parvane/runner/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "lib/base/conn.h"
#include "lib/httpserver/server.h"
#include "parvane/common/settings.h"
#include "parvane/runner/version.h"
#include "platform/service/service_testing.h"

namespace parvane::runner {
namespace {

namespace base = quillora::base;
namespace http = quillora::httpserver;
namespace st = quillora::platform::service::testing;
using namespace std::chrono_literals;

// The raw reply to one request on a new connection.
std::string Exchange(const std::string& sock, const std::string& request) {
  auto c = base::Dial("unix", sock, 10s);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return "";
  (void)(*c)->SetDeadline(base::RealClock().Now() + 30s);
  EXPECT_TRUE(base::WriteAll(**c, request));
  // Reads until the server ends the connection, so each request has to carry "Connection: close";
  // without it this would wait for the deadline set above.
  auto got = base::ReadAll(**c);
  (*c)->Close();
  return got ? *got : "";
}

std::string Post(const std::string& sock, const std::string& path, const std::string& body) {
  return Exchange(sock, "POST " + path + " HTTP/1.1\r\nHost: parvane\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

// What follows the first blank line. A reply without one gives an empty text, which then fails the
// caller's comparison.
std::string Body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(RunnerConfig{}); }
  // The server goes first because its routes hold a reference to the runner. Both are closed here,
  // before the members that the route recorder uses are destroyed.
  void TearDown() override {
    if (server_) server_->Close();
    if (runner_) runner_->Close();
  }
  // Builds a fresh router, runner and server, after stopping those of an earlier call. The old
  // server is dropped before the router its handler came from is replaced.
  void Serve(RunnerConfig cfg) {
    if (server_) server_->Close();
    if (runner_) runner_->Close();
    server_.reset();
    router_ = std::make_unique<http::Router>();
    RunnerOptions opts;
    opts.clock = &clock_;
    opts.update_route = [this](const std::vector<std::string>& lans) -> base::Status {
      // The recorder is called while a request is being served, not from the test's own code,
      // hence the lock. The list is stored before the error is looked at, so a failing call is
      // recorded as well.
      std::lock_guard lk(mu_);
      routed_.push_back(lans);
      if (!route_error_.empty()) return base::Fail(route_error_);
      return base::Ok();
    };
    runner_ = NewLinkRunner(std::move(cfg), *router_, std::move(opts));
    // The serial number gives each call its own socket path, api1.sock, then api2.sock, so a
    // second Serve does not meet the first one's file.
    sock_ = dir_ / ("api" + std::to_string(++serial_) + ".sock");
    auto l = base::Listen("unix", sock_);
    ASSERT_TRUE(l) << l.error().Text();
    server_ = std::make_unique<http::Server>(router_->AsHandler());
    server_->Start(*l);
  }
  // Answers a copy, so the test can look at it without holding the lock.
  std::vector<std::vector<std::string>> Routed() {
    std::lock_guard lk(mu_);
    return routed_;
  }
  std::string Ping() { return Body(Post(sock_, "/api/echo/ping/", "{}")); }
  std::string Update(const std::string& body) { return Body(Post(sock_, "/api/config/update/", body)); }

  st::TempDir dir_{"api"};
  base::ManualClock clock_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<LinkRunner> runner_;
  std::unique_ptr<http::Server> server_;
  std::string sock_;
  int serial_ = 0;
  std::mutex mu_;
  std::vector<std::vector<std::string>> routed_;  // guarded by mu_
  std::string route_error_;                       // set before requests
};

TEST_F(ApiTest, PingRepliesExactly) {
  std::string reply = Post(sock_, "/api/echo/ping/", "{}");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), "{\"error\":\"\",\"success\":0,\"result\":{\"hasConfig\":false,\"version\":\"1.1.5\"}}\n");
  // The empty and the blank body are "EOF", unknown keys and trailing text are ignored, and an
  // array is the wrong type.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "{\"error\":\"EOF\",\"success\":-1}\n"},
      {" \r\n", "{\"error\":\"EOF\",\"success\":-1}\n"},
      {"{\"any\":[1,2]}", "{\"error\":\"\",\"success\":0,\"result\":{\"hasConfig\":false,\"version\":\"1.1.5\"}}\n"},
      {"{} trailing", "{\"error\":\"\",\"success\":0,\"result\":{\"hasConfig\":false,\"version\":\"1.1.5\"}}\n"},
      {"[]", "{\"error\":\"json: cannot unmarshal array into value of type runner.PingRequest\",\"success\":-1}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(Post(sock_, "/api/echo/ping/", c.body)), c.want) << c.body;
  // Cut-off JSON fails with the library's own wording, so only the failure mark is compared.
  EXPECT_NE(Body(Post(sock_, "/api/echo/ping/", "{\"a\":")).find("\"success\":-1}\n"), std::string::npos);
}

// The router's behaviour around the two routes.
TEST_F(ApiTest, RouterAnswersNearMisses) {
  // None of these requests reaches a handler: a wrong method, an OPTIONS query, a path without its
  // final slash and an unknown path.
  struct Case {
    std::string request, status, header;
  } cases[] = {
      {"GET /api/echo/ping/", "405", "Allow: POST, OPTIONS"},
      {"OPTIONS /api/config/update/", "200", "Allow: POST, OPTIONS"},
      {"POST /api/echo/ping", "308", "Location: /api/echo/ping/"},
      {"POST /api/other/", "404", "Content-Type: text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(sock_, c.request + " HTTP/1.1\r\nHost: p\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.request << "\n" << got;
    // The line end is part of the search, so a header value with more text behind it does not
    // match.
    EXPECT_NE(got.find(c.header + "\r\n"), std::string::npos) << c.request << "\n" << got;
  }
}

TEST_F(ApiTest, UpdateReplacesHostsProxySecretAndLans) {
  auto secret = proxy::NewHeaderSecret();
  const std::string dom = common::LookupDomain();
  // Good and bad entries are mixed on purpose: a LAN with an id, an empty one, one that is no
  // network, and a host whose address does not parse. The unknown key at the end must not fail the
  // update either.
  std::string body = "{\"checkUpgrade\":false,\"proxyUrl\":\"tcp://127.0.0.1:4000\",\"lans\":[{\"remoteLan\":\"192.168.1.7/24\","
                     "\"remoteId\":\"D1\"},{\"remoteLan\":\"\"},{\"remoteLan\":\"bogus\"}],\"hosts\":[{\"ip\":\"10.255.0.11\","
                     "\"host\":\"nas." + dom + "\"},{\"ip\":\"not an ip\",\"host\":\"bad." + dom + "\"}],\"headerSecret\":\"" +
                     secret.Hex() + "\",\"unknown\":1}";
  EXPECT_EQ(Update(body), "{\"error\":\"\",\"success\":0}\n");
  // The scheme is split off as the network. The second update below posts an address without a
  // scheme.
  EXPECT_EQ(runner_->ProxyAddress(), std::make_pair(std::string("tcp"), std::string("127.0.0.1:4000")));
  ASSERT_TRUE(runner_->FindHosts("nas." + dom));
  EXPECT_FALSE(runner_->FindHosts("bad." + dom)) << "an invalid address is skipped";
  ASSERT_NE(runner_->CurrentHeaderSecret(), nullptr);
  EXPECT_EQ(*runner_->CurrentHeaderSecret(), secret);
  ASSERT_EQ(Routed().size(), 1u);
  EXPECT_EQ(Routed()[0], (std::vector<std::string>{"192.168.1.7/24", "", "bogus"})) << "texts go on as posted";
  // The flag turns true only after an update went through to its end.
  EXPECT_EQ(Ping(), "{\"error\":\"\",\"success\":0,\"result\":{\"hasConfig\":true,\"version\":\"1.1.5\"}}\n");

  // Only a proxy address: the host table keeps just the echo entry, every
  // LAN goes, the secret stays.
  EXPECT_EQ(Update("{\"proxyUrl\":\"127.0.0.1:5000\"}"), "{\"error\":\"\",\"success\":0}\n");
  EXPECT_FALSE(runner_->FindHosts("nas." + dom));
  EXPECT_TRUE(runner_->FindHosts(common::EchoName()));
  EXPECT_EQ(runner_->ProxyAddress().second, "127.0.0.1:5000");
  EXPECT_EQ(Routed().back(), std::vector<std::string>{});
  EXPECT_EQ(*runner_->CurrentHeaderSecret(), secret);
}

// A body that fails to decode (a bad secret included) changes nothing.
TEST_F(ApiTest, UpdateThatFailsToDecodeChangesNothing) {
  const std::string dom = common::LookupDomain();
  // The case with a host and a short secret shows that the secret is checked before the host table
  // is touched. The last case has the right length, 112, but "g" is not a hex digit.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "EOF"},
      {"{\"checkUpgrade\":\"yes\"}", "json: cannot unmarshal string into value of type bool (field checkUpgrade)"},
      {"{\"hosts\":{}}", "json: cannot unmarshal object into value of type array (field hosts)"},
      {"[1]", "json: cannot unmarshal array into value of type object"},
      {"{\"hosts\":[{\"ip\":\"10.255.0.12\",\"host\":\"x." + dom + "\"}],\"headerSecret\":\"abc\"}", "invalid header secret"},
      {"{\"headerSecret\":\"" + std::string(112, 'g') + "\"}", "invalid header secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Update(c.body), "{\"error\":\"" + c.error + "\",\"success\":-1}\n") << c.body;
  }
  EXPECT_NE(Update("{\"hosts\":[").find("\"success\":-1}\n"), std::string::npos);
  EXPECT_FALSE(runner_->FindHosts("x." + dom));
  EXPECT_EQ(runner_->CurrentHeaderSecret(), nullptr);
  // No call reached the route recorder, so each update stopped before UpdateRoutes.
  EXPECT_TRUE(Routed().empty());
  EXPECT_FALSE(runner_->HasPostConfig());
}

// An unreadable routing table fails the update after the host table was
// replaced; the configuration flag keeps its value.
TEST_F(ApiTest, RouteFailureFailsTheUpdate) {
  route_error_ = "netlink receive: Permission denied";
  const std::string dom = common::LookupDomain();
  EXPECT_EQ(Update("{\"hosts\":[{\"ip\":\"10.255.0.11\",\"host\":\"nas." + dom + "\"}]}"),
            "{\"error\":\"netlink receive: Permission denied\",\"success\":-1}\n");
  // apiConfigUpdate replaces the hosts before it updates the routes and does not undo them when
  // the routes fail.
  EXPECT_TRUE(runner_->FindHosts("nas." + dom));
  EXPECT_FALSE(runner_->HasPostConfig());
}

// The executable on disk answers "version" as the test's script says.
class UpgradeTest : public ApiTest {
 protected:
  // Replaces the base SetUp, so only one runner is built, and that one has the script's path as
  // its executable. The script itself is written later by Version.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin/Parvane";
    RunnerConfig cfg;
    cfg.SelfBinaryPath = exe_;
    Serve(cfg);
  }
  // Writes a script that appends its first argument to the file "asked", prints printf_text and
  // exits with status. The text goes through the shell's printf, so "1.2.0\\n" in a test prints
  // 1.2.0 and a line feed; a percent sign would be taken as a format. The chmod then sets the mode
  // exactly, whatever the umask.
  void Version(const std::string& printf_text, int status = 0, mode_t mode = 0755) {
    st::WriteScript(exe_, "echo \"$1\" >> \"" + (dir_ / "asked") + "\"\nprintf '" + printf_text + "'\nexit " +
                              std::to_string(status) + "\n");
    ::chmod(exe_.c_str(), mode);
  }
  std::string exe_;
};

TEST_F(UpgradeTest, NewerExecutableAnswersUpgradingAndRestarts) {
  Version("1.2.0\\n");
  const std::string dom = common::LookupDomain();
  EXPECT_EQ(Update("{\"checkUpgrade\":true,\"hosts\":[{\"ip\":\"10.255.0.11\",\"host\":\"nas." + dom + "\"}]}"),
            "{\"error\":\"upgrading\",\"success\":-1}\n");
  // One line means that the script ran once, with "version" as its first argument.
  EXPECT_EQ(st::ReadFile(dir_ / "asked"), "version\n");
  EXPECT_FALSE(runner_->FindHosts("nas." + dom)) << "nothing else is applied";
  EXPECT_TRUE(Routed().empty());
  EXPECT_FALSE(runner_->DieCh().Closed());
  // The restart waits a second on the runner's clock (beside the runner's
  // own timers): moved on in steps until the runner closes.
  bool closed = false;
  // Five steps of 200 ms make up the restart delay; the hundred allow 20 seconds on the manual
  // clock. WaitFor spends real time, up to 20 ms a step, so that the runner's threads can act on
  // the moved clock.
  for (int i = 0; i < 100 && !closed; ++i) {
    clock_.Advance(200ms);
    closed = runner_->DieCh().WaitFor(20ms);
  }
  EXPECT_TRUE(closed) << "the runner closes a second after the answer";
  EXPECT_TRUE(runner_->RestartFlag());
}

TEST_F(UpgradeTest, NoUpgradeAppliesTheUpdate) {
  // Each case must make checkToUpgrade answer false, by the comparison, the parse, the exit status
  // or the file's mode. The update is then applied and answered as a success.
  struct Case {
    std::string name, text;
    int status = 0;
    mode_t mode = 0755;
  } cases[] = {
      {"same version with CR LF", "1.1.5\\r\\n"},
      {"older", "1.1.4\\n"},
      {"same, longer form", "1.1.5.0\\n"},
      {"pre-release of the same", "1.1.5-rc1\\n"},
      {"not a version", "garbage\\n"},
      {"newer but fails", "9.9.9\\n", 1},
      {"newer but group-writable", "1.2.0\\n", 0, 0775},
      {"newer but world-writable", "2.0\\n", 0, 0757},
  };
  for (const auto& c : cases) {
    Version(c.text, c.status, c.mode);
    EXPECT_EQ(Update("{\"checkUpgrade\":true,\"proxyUrl\":\"127.0.0.1:4100\"}"), "{\"error\":\"\",\"success\":0}\n") << c.name;
    EXPECT_FALSE(runner_->DieCh().Closed()) << c.name;
  }
  // Ten seconds are well past the one-second delay, so a restart asked for by any of the cases
  // would have closed the runner by now.
  for (int i = 0; i < 10; ++i) clock_.Advance(1s);
  EXPECT_FALSE(runner_->DieCh().WaitFor(100ms)) << "no restart is under way";
  std::string asked = st::ReadFile(dir_ / "asked");
  // Eight cases less the two with writable modes leave six runs. The script that exits with 1 is
  // among the six: it runs, but its output is not used.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 6) << "writable executables never run:\n" << asked;

  // A newer version is on disk this time, so only the absent checkUpgrade keeps it from being
  // asked.
  Version("1.2.0\\n");
  EXPECT_EQ(Update("{\"proxyUrl\":\"127.0.0.1:4100\"}"), "{\"error\":\"\",\"success\":0}\n");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 6) << "without checkUpgrade nothing runs";
}

TEST(Version, Order) {
  // Parts compare as numbers, so 1.10.0 is above 1.9.9, and missing ones count as zero: 1.1.5
  // equals 1.1.5.0. A pre-release ranks below its release, rc.2 below rc.10 and a numeric tag
  // below a letter one. A leading "v" and build data after "+" make no difference.
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2.0", "1.1.5", 1},   {"1.1.5", "1.1.5", 0},     {"1.1.5", "1.1.5.0", 0}, {"1.1", "1.1.5", -1},
      {"1.10.0", "1.9.9", 1},  {"v1.1.6", "1.1.5", 1},    {"1.1.5-rc1", "1.1.5", -1}, {"1.1.5-rc.2", "1.1.5-rc.10", -1},
      {"1.1.5-1", "1.1.5-a", -1}, {"1.1.5+build7", "1.1.5", 0}, {"2", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    auto a = ParseVersion(c.a), b = ParseVersion(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(CompareVersions(*a, *b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, so the order does not depend on which version comes
    // first. The results are compared exactly, as -1, 0 or 1.
    EXPECT_EQ(CompareVersions(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  // Empty parts, spaces, letters in a number and a dash with nothing behind it are all refused. In
  // checkToUpgrade such a text means no upgrade.
  for (std::string bad : {"", "1..2", "1.2 x", "abc", "1.2.", "-1", "1.2-", "1.x", " 1.2"}) {
    EXPECT_FALSE(ParseVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace parvane::runner
