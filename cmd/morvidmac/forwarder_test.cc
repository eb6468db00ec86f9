/*
 * Runs Forwarder against a throwaway folder, with real files but no cloud and no running service.
 * The file tests go through Edit and Config and then look at what lies on disk. The switch tests
 * put a shell script in place of the service's program, so both the arguments it received and the
 * answer it gave can be checked. Opts supplies the shared settings, and the script writes its
 * argument list into the same folder.
 */
#include "cmd/morvidmac/forwarder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillora::cmd::morvidmac {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Declared before the Forwarder in each test, so the Forwarder is destroyed first and the folder
// is removed only afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "fwdXXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Streams nowhere: the manager is made, nothing is dialled.
class NoTransport final : public app::api::VirtualTransport {
 public:
  app::api::App* GetApp() override { return nullptr; }
  std::string UserUUID() override { return ""; }
  base::Result<base::ConnPtr> OpenStream(std::string_view, std::string_view) override { return base::Fail("none"); }
};

ForwarderOptions Opts(const TempDir& d) {
  ForwarderOptions o;
  o.data_root = d.path.string();
  o.domain = "quillora.internal";
  o.transport = [] { return std::make_shared<NoTransport>(); };
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  o.manager.listen = "127.0.0.1:0";
  // Nothing here creates this socket, which is why enabling below ends in a timeout.
  o.manager.api_socket = (d.path / "none.sock").string();
  o.ping_gap = 1ms;
  o.watch_network = false;
  return o;
}

TEST(ForwarderFile, EditsAreWrittenWholeAndPrivate) {
  TempDir d;
  Forwarder f(Opts(d));
  ASSERT_TRUE(f.Config()) << "a missing file is the empty record";
  auto s = f.Edit(
      [](fproxy::FProxyJson& c) {
        return fproxy::UpdateConfigByHosts(c, {fproxy::InterConnectionHost{"192.168.1.5", "", "nas", "", "devB"}},
                                           "quillora.internal");
      },
      fproxy::kReloadHosts);
  ASSERT_TRUE(s) << s.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = f.Config();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Hosts.size(), 1u);
  // No field of the host above holds this address, so the update assigned it.
  EXPECT_EQ(cfg->Hosts[0].TunIp, "10.255.0.11");
  EXPECT_EQ(f.CheckLoop("10.255.0.11").error().Text(), "loop connection") << "the manager was made by the reload";

  // A failed edit leaves the file as it was.
  std::string before = Read(f.Path());
  s = f.Edit(
      [](fproxy::FProxyJson& c) {
        // The callback supplies no networks, so the refusal does not depend on the interfaces of
        // the machine running the test.
        return fproxy::UpdateConfigByLans(c, {fproxy::InterConnectionLan{"127.0.0.0/8", false, "devB"}},
                                          [] { return std::vector<fproxy::IPNet>{}; });
      },
      fproxy::kReloadLans);
  ASSERT_FALSE(s);
  EXPECT_EQ(Read(f.Path()), before);
  for (const auto& e : fs::directory_iterator(d.path)) {
    EXPECT_FALSE(e.path().string().ends_with(".syn")) << "a temporary file stayed: " << e.path();
  }
}

TEST(ForwarderFile, AFileThatDoesNotParseIsMovedAside) {
  TempDir d;
  Forwarder f(Opts(d));
  // The temporary stream closes at the end of the statement, so the unclosed list is on disk
  // before Config reads it.
  std::ofstream(f.Path()) << "hosts: [1, 2\n";
  auto cfg = f.Config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, fproxy::FProxyJson{});
  EXPECT_FALSE(fs::exists(f.Path()));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(d.path)) {
    if (e.path().filename().string().starts_with("forwarder.yaml.bad")) {
      ++aside;
      EXPECT_EQ(Read(e.path()), "hosts: [1, 2\n");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(ForwarderSwitch, ResultLines) {
  // An empty err means success is expected. Earlier lines and a trailing carriage return are
  // tolerated, an empty reason becomes "failed", and a missing space after the colon means no
  // result line was found.
  struct Case {
    std::string out, err;
  } cases[] = {
      {"result: OK\n", ""},
      {"starting\nresult: OK\r\n", ""},
      {"result: service not found\n", "service not found"},
      {"result: \n", "failed"},
      {"", "no result"},
      {"result:OK\n", "no result"},
  };
  for (const auto& c : cases) {
    auto s = Forwarder::ParseResult(c.out);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.out;
    } else {
      ASSERT_FALSE(s) << c.out;
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

// A stand-in of the service's program that writes its argument list and a
// chosen answer.
std::string FakeService(const TempDir& d, const std::string& answer) {
  fs::path p = d.path / "Parvane";
  // Appending keeps the arguments of successive runs, one line each. The answer sits in single
  // quotes, so it must not contain one.
  std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << (d.path / "args").string() << "'\necho '" << answer << "'\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(ForwarderSwitch, RunsTheProgramThroughTheAdminCommandAndWaitsForTheService) {
  TempDir d;
  ForwarderOptions o = Opts(d);
  o.parvane = FakeService(d, "result: OK");
  o.admin = {"env", "QUILLORA_TEST=1"};  // stands in for the administrator command: runs the rest
  Forwarder f(o);
  auto s = f.Switch(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Enable timeout") << "no service ever answered";
  EXPECT_EQ(Read(d.path / "args"), "installAndStart\n");
  // The setting is stored although Switch returned an error: the program had answered OK and only
  // the wait failed.
  EXPECT_TRUE(f.Config()->TunEnable);
  ASSERT_TRUE(f.Switch(false));
  EXPECT_EQ(Read(d.path / "args"), "installAndStart\nstopAndRemove\n");
  EXPECT_FALSE(f.Config()->TunEnable);
}

TEST(ForwarderSwitch, AFailedInstallChangesNothing) {
  TempDir d;
  ForwarderOptions o = Opts(d);
  o.parvane = FakeService(d, "result: install refused");
  Forwarder f(o);
  auto s = f.Switch(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "install refused");
  // The reason after "result: " comes back as the error, and the configuration file is not even
  // created.
  EXPECT_FALSE(fs::exists(f.Path()));
}

}  // namespace
}  // namespace quillora::cmd::morvidmac
