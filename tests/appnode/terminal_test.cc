// The web SSH terminal across two processes on the network lab: client A
// (this process) serves the terminal's websocket, storage B (an `appnode`
// process) opens the TCP stream to a real sshd on another host of its
// network, which A itself may not reach. A python3-websockets client talks
// to A's terminal route as the terminal page would: it logs in through
// both prompts, sees `stty size` follow a resize and "Remote closed!" after
// exit. After A restarts, a server whose host key changed is refused, and a
// target on B's own loopback is refused before anything is dialled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sftp/testsshd_test.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/netlab/netlab.h"
#include "tests/netlab/process.h"
#include "utils/blockcipher.h"

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace web_terminal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The terminal page's side: runs the steps of argv[2] (a JSON list of
// ["send", text], ["expect", text] and ["closed"]) on the websocket at
// argv[1] with the session of argv[3]. Each expectation waits at most 60 s
// for its text in what came since the last one. Prints what it received;
// exit status 1 with the failed step when one failed.
constexpr const char* kClient = R"PY(
import asyncio, json, sys
import websockets

async def main():
    url, steps, session = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    seen = ""
    async with websockets.connect(url, extra_headers={"SESSIONID": session}, max_size=2**21) as ws:
        pending = ""
        for step in steps:
            if step[0] == "send":
                await ws.send(step[1].encode())
            elif step[0] == "expect":
                while step[1] not in pending:
                    try:
                        m = await asyncio.wait_for(ws.recv(), 60)
                    except Exception as e:
                        print(seen)
                        print("FAILED waiting for %r: %r" % (step[1], e))
                        return 1
                    m = m.decode("utf-8", "replace") if isinstance(m, bytes) else m
                    seen += m
                    pending += m
                pending = pending[pending.index(step[1]) + len(step[1]):]
            elif step[0] == "closed":
                try:
                    while True:
                        m = await asyncio.wait_for(ws.recv(), 60)
                        seen += m.decode("utf-8", "replace") if isinstance(m, bytes) else m
                except websockets.ConnectionClosed:
                    pass
                except Exception as e:
                    print(seen)
                    print("FAILED waiting for the end: %r" % (e,))
                    return 1
    print(seen)
    return 0

sys.exit(asyncio.run(main()))
)PY";

using Steps = std::vector<std::vector<std::string>>;

std::string TempDir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return ::mkdtemp(t.data()) ? t : std::string();
}

std::string Token(const std::string& host, int port, const std::string& password, const std::string& user) {
  std::string h = host;
  for (char& c : h) {
    if (c == '.') c = '-';
  }
  return utils::EncodeWebSafe64("t_" + h + "_" + std::to_string(port) + ":a:b:" + password + ":" + user);
}

class TerminalLab : public ::testing::Test {
 protected:
  void SetUp() override {
    NETLAB_SKIP_IF_UNAVAILABLE();
    if (::geteuid() != 0) GTEST_SKIP() << "the test's sshd needs root";
    if (netlab::RunCommand({"/usr/bin/python3", "-c", "import websockets"}).status != 0) {
      GTEST_SKIP() << "python3-websockets is not installed: run scripts/setup";
    }
    lab_ = std::make_unique<netlab::Lab>("TerminalLab.LoginResizeExitAndRefusals");
    pub_ = &lab_->AddPublicHost("cloud");
    ha_ = &lab_->AddPublicHost("a");
    hb_ = &lab_->AddPublicHost("b");
    srv_ = &lab_->AddPublicHost("srv");
    for (netlab::Host* h : {pub_, ha_, hb_, srv_}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});
    id_dir_ = TempDir("terminal-lab-id");
    auto id = fakecloud::MakeIdentity(id_dir_ + "/cloud");
    ASSERT_TRUE(id) << id.error().Text();
    auto device_dir = UseDeviceIdentity(*id);
    ASSERT_TRUE(device_dir) << device_dir.error().Text();
    const std::string ip = pub_->Address();
    const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    pub_->Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    auto fc = fakecloud::FakeCloud::Start(
        {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub_->Name()},
         .identity = *id,
         .seed = PairSeed(),
         .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                  ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
    ASSERT_TRUE(fc) << fc.error().Text();
    cloud_ = std::move(*fc);
    auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", cloud_->Addrs().ApiUrl(), "-identity",
                               *device_dir, "-listen", "0.0.0.0:0", "-interface", "", "-echo", "127.0.0.1:0"},
                              hb_);
    ASSERT_TRUE(b) << b.error().Text();
    b_ = std::move(*b);
    ASSERT_NE(b_->program->Output().find("\"peer\":\"ok\""), std::string::npos) << b_->program->Output();
    a_dir_ = lab_->Folder() + "/a-node";
    StartA();
    fs::create_directories(lab_->Folder() + "/client");
    script_ = lab_->Folder() + "/client/terminal.py";
    std::ofstream(script_) << kClient;
  }
  void TearDown() override {
    StopA();
    sshd_.reset();
    b_.reset();
    if (cloud_) cloud_->Stop();
    if (!id_dir_.empty()) fs::remove_all(id_dir_);
  }

  // A on the same folder each time, so that a restart keeps its host keys.
  void StartA() {
    ha_->Thread().Run([&] {
      auto n = Node::Start({.device_id = kPairClient, .server = cloud_->Addrs().ApiUrl(), .listen = "0.0.0.0:0",
                            .interface = "", .dir = a_dir_});
      ASSERT_TRUE(n) << n.error().Text();
      a_ = std::move(*n);
      auto login = a_->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
      ASSERT_TRUE(login) << login.error().Text();
    });
    ASSERT_TRUE(a_);
  }
  void StopA() {
    if (a_) ha_->Thread().Run([&] { a_.reset(); });
  }
  // The sshd on the server host; with port 0 a free one.
  void StartSshd(int port) {
    std::string why;
    sshd_ = srv_->Thread().Run([&] { return sftp::testing::TestSshd::Start(&why, port, srv_->Address()); });
    ASSERT_TRUE(sshd_) << "sshd: " << why;
  }
  int SshdPort() const { return std::stoi(sshd_->addr.substr(sshd_->addr.rfind(':') + 1)); }

  // The terminal page's client in A's namespace; its exit status and what
  // it printed.
  netlab::Outcome Page(const std::string& query, const Steps& steps) {
    const std::string port = a_->app->PortAddr().String().substr(a_->app->PortAddr().String().rfind(':') + 1);
    const std::string url = "ws://127.0.0.1:" + port + "/api/appnode/terminal/?device=" + kPairStorage + "&" + query;
    return netlab::RunCommand({netlab::FindTool("ip"), "netns", "exec", ha_->Name(), "/usr/bin/python3", script_, url,
                               json(steps).dump(), kPairSession},
                              200s);
  }

  std::unique_ptr<netlab::Lab> lab_;
  netlab::Host *pub_ = nullptr, *ha_ = nullptr, *hb_ = nullptr, *srv_ = nullptr;
  std::string id_dir_, a_dir_, script_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<NodeProcess> b_;
  std::unique_ptr<Node> a_;
  std::unique_ptr<sftp::testing::TestSshd> sshd_;
};

TEST_F(TerminalLab, LoginResizeExitAndRefusals) {
  StartSshd(0);
  const std::string host = srv_->Address();
  const int port = SshdPort();
  // A cannot reach the server itself: only B's stream gets there.
  ha_->Iptables({"-A", "OUTPUT", "-d", host, "-p", "tcp", "--dport", std::to_string(port), "-j", "REJECT"});
  auto direct = ha_->Thread().Run([&] { return base::Dial("tcp", sshd_->addr, 2s); });
  EXPECT_FALSE(direct) << "A reaches the sshd itself";

  // Both prompts (the password masked), the pseudo-terminal's size before
  // and after a resize, and the end of the shell.
  auto login = Page("cols=80&rows=24&token=" + Token(host, port, "", ""),
                    {{"expect", "Login as: "},
                     {"send", sshd_->user},
                     {"send", "\r"},
                     {"expect", sshd_->user + "\r\n"},
                     {"expect", "Password: "},
                     {"send", sshd_->password},
                     {"send", "\r"},
                     {"expect", "*\r\n"},
                     {"send", "stty size\n"},
                     {"expect", "24 80"},
                     {"send", R"({"type":"resize","cols":120,"rows":40})"},
                     {"send", "stty size\n"},
                     {"expect", "40 120"},
                     {"send", "exit\n"},
                     {"expect", "Remote closed!"},
                     {"closed"}});
  EXPECT_EQ(login.status, 0) << login.output << "\n--- B\n" << b_->program->Output();
  EXPECT_EQ(login.output.find(sshd_->password), std::string::npos) << "the password was echoed:\n" << login.output;
  const std::string keys = a_dir_ + "/cache/webssh_known_hosts";
  ASSERT_TRUE(fs::exists(keys));
  EXPECT_EQ(fs::status(keys).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A restarts; the server comes back on the same address with a new host
  // key: the login is refused before any password is sent.
  StopA();
  StartA();
  sshd_.reset();
  StartSshd(port);
  auto changed = Page("token=" + Token(host, port, sshd_->password, sshd_->user),
                      {{"expect", "host key of " + host + ":" + std::to_string(port) + " changed; login refused"},
                       {"closed"}});
  EXPECT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(changed.output.find("$ "), std::string::npos) << changed.output;

  // Targets on the device itself, in any spelling, are refused before B is
  // asked for a stream.
  const std::string echo_port = b_->echo.substr(b_->echo.rfind(':') + 1);
  for (const char* target : {"127.0.0.1", "127.1", "localhost", "0.0.0.0"}) {
    auto refused = Page("token=" + Token(target, std::stoi(echo_port), "pw", "bob"),
                        {{"expect", "addrs is illegal"}, {"closed"}});
    EXPECT_EQ(refused.status, 0) << target << ": " << refused.output;
  }
}

}  // namespace web_terminal
}  // namespace
}  // namespace quillora::tests::appnode
