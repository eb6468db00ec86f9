/*
 * Drives MountSmb directly, without the HTTP route, against a real Forwarder whose file lives in a
 * temporary folder. A fake check supplies the device's answers and records the requests it gets.
 * The first test follows the host list through several successful mounts; the second runs a table
 * of refusals and looks for the forwarder file afterwards.
 */
#include "cmd/morvidmac/smbclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillora::cmd::morvidmac {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns one scratch folder. Declare it before the Forwarder that uses it, so that the forwarder is
// destroyed first and the folder removed after.
struct SmbTempDir {
  fs::path path;
  SmbTempDir() {
    std::string t = (fs::temp_directory_path() / "smbclXXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the writable string t and not a
    // temporary.
    path = ::mkdtemp(t.data());
  }
  ~SmbTempDir() { fs::remove_all(path); }
};

// Stands in for the link to other devices; opening a stream through it fails, so no test can reach
// a real device.
class SmbNoTransport final : public app::api::VirtualTransport {
 public:
  app::api::App* GetApp() override { return nullptr; }
  std::string UserUUID() override { return ""; }
  base::Result<base::ConnPtr> OpenStream(std::string_view, std::string_view) override { return base::Fail("none"); }
};

// Keeps the forwarder inside the test: its files go under d, and port 0 lets the system pick a
// free port, so parallel runs don't collide.
ForwarderOptions SmbOpts(const SmbTempDir& d) {
  ForwarderOptions o;
  o.data_root = d.path.string();
  o.domain = "quillora.internal";
  o.transport = [] { return std::make_shared<SmbNoTransport>(); };
  o.manager.listen = "127.0.0.1:0";
  o.manager.api_socket = (d.path / "none.sock").string();
  o.watch_network = false;
  return o;
}

// A device's check that answers the given ports and counts its calls.
struct Check {
  samba::SarquellCheck answer;
  std::string fail;
  std::vector<SmbMountRequest> seen;
  // The function points back to this Check, which must outlive it. It reads answer at call time,
  // so a test can change the ports between mounts.
  SmbCheckFunc Func() {
    return [this](const SmbMountRequest& q) -> base::Result<samba::SarquellCheck> {
      // Recorded before the failure test, so that failed checks are counted too.
      seen.push_back(q);
      if (!fail.empty()) return base::Fail(fail);
      return answer;
    };
  }
};

// Leaves CheckStatus empty, which MountSmb takes as a passed check.
samba::SarquellCheck Ports(int p445, int p139) {
  samba::SarquellCheck c;
  c.ShareName = "share";
  c.SmbPort445 = p445;
  c.SmbPort139 = p139;
  return c;
}

TEST(SmbClient, MountAddsTheDevicesEntryAndAnswersItsAddress) {
  SmbTempDir d;
  Forwarder f(SmbOpts(d));
  // An ordinary host the user added before keeps its address.
  ASSERT_TRUE(f.Edit(
      [](fproxy::FProxyJson& c) {
        return fproxy::UpdateConfigByHosts(c, {fproxy::InterConnectionHost{"192.168.1.5", "", "nas", "", "devN"}},
                                           "quillora.internal");
      },
      fproxy::kReloadHosts));

  Check check{.answer = Ports(10045, 10039)};
  // With an empty name the label is the device id, and DEVB ends up in lower case as smb-devb.
  auto a = MountSmb(f, {"DEVB", "pw", "share", ""}, check.Func());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->ShareName, "share");
  EXPECT_EQ(a->ShareTunIP, "10.255.0.12");
  ASSERT_EQ(check.seen.size(), 1u);
  EXPECT_EQ(check.seen[0].Password, "pw");
  EXPECT_EQ(check.seen[0].Root, "share");

  auto cfg = f.Config();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Hosts.size(), 2u);
  EXPECT_EQ(cfg->Hosts[0].Host, "nas.quillora.internal");
  EXPECT_EQ(cfg->Hosts[0].TunIp, "10.255.0.11");
  const fproxy::FProxyHost& smb = cfg->Hosts[1];
  EXPECT_EQ(smb.Host, "smb-devb.quillora.internal");
  EXPECT_EQ(smb.RemoteIp, "127.0.0.1");
  EXPECT_EQ(smb.RemoteId, "DEVB");
  EXPECT_EQ(smb.SambaPort445, 10045);
  EXPECT_EQ(smb.SambaPort139, 10039);
  EXPECT_TRUE(smb.IsSamba());

  // A second device gets its own address; mounting the first again (its
  // ports changed) keeps its address and leaves one entry for it.
  check.answer = Ports(20045, 0);
  auto b = MountSmb(f, {"DEVC", "pw", "private", "Office PC"}, check.Func());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->ShareTunIP, "10.255.0.13");
  check.answer = Ports(30045, 30039);
  auto again = MountSmb(f, {"DEVB", "pw", "share", ""}, check.Func());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ShareTunIP, "10.255.0.12");
  cfg = f.Config();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Hosts.size(), 3u);
  EXPECT_EQ(cfg->Hosts[1].Host, "smb-office-pc.quillora.internal");
  EXPECT_EQ(cfg->Hosts[1].Name, "Office PC");
  EXPECT_EQ(cfg->Hosts[2].Host, "smb-devb.quillora.internal");
  EXPECT_EQ(cfg->Hosts[2].SambaPort445, 30045);

  // The ordinary host list may be replaced later; the SMB entries stay.
  ASSERT_TRUE(f.Edit([](fproxy::FProxyJson& c) { return fproxy::UpdateConfigByHosts(c, {}, "quillora.internal"); },
                     fproxy::kReloadHosts));
  cfg = f.Config();
  ASSERT_TRUE(cfg);
  // Three entries less nas, which the empty host list removed.
  EXPECT_EQ(cfg->Hosts.size(), 2u);
}

TEST(SmbClient, AnythingButAGoodAnswerWritesNothing) {
  struct Case {
    const char* what;
    SmbMountRequest req;
    samba::SarquellCheck answer;
    // Error text of the fake check; when empty, the check returns answer instead.
    std::string fail;
    std::string want_error;   // empty: an answer with want_status
    std::string want_status;
    // How often the check must have been called: 0 when the request is refused before the device
    // is asked, else 1.
    size_t checks;
  } cases[] = {
      {"wrong password", {"DEVB", "bad", "share", ""}, {.CheckStatus = "PasswordNotMatched"}, "", "", "PasswordNotMatched", 1},
      {"check fails", {"DEVB", "", "share", ""}, {}, "password should not be empty!", "password should not be empty!", "", 1},
      {"no ports", {"DEVB", "pw", "share", ""}, {.ShareName = "share"}, "", "the device named no SMB port", "", 1},
      {"no device", {"", "pw", "share", ""}, Ports(10045, 0), "", "deviceId required", "", 0},
  };
  // Each case gets its own folder and forwarder, so a file written by one can't be blamed on
  // another.
  for (const auto& c : cases) {
    SmbTempDir d;
    Forwarder f(SmbOpts(d));
    Check check{.answer = c.answer, .fail = c.fail};
    auto r = MountSmb(f, c.req, check.Func());
    EXPECT_EQ(check.seen.size(), c.checks) << c.what;
    // An empty want_status means the call itself must fail; otherwise it must succeed, carry that
    // status and give no address.
    if (c.want_status.empty()) {
      ASSERT_FALSE(r) << c.what;
      if (!c.want_error.empty()) {
        EXPECT_EQ(r.error().Text(), c.want_error) << c.what;
      }
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(r->CheckStatus, c.want_status) << c.what;
      EXPECT_TRUE(r->ShareTunIP.empty()) << c.what;
    }
    // Also relies on the Forwarder's constructor not creating the file.
    EXPECT_FALSE(fs::exists(f.Path())) << c.what << ": the forwarder file was written";
  }
}

}  // namespace
}  // namespace quillora::cmd::morvidmac
