// A WebDAV drive of the storage B used by the client A: the server
// (lighttpd with mod_webdav and a Basic login) sits on a host of the lab
// that B reaches and A's own rules keep A from, so every request of the
// drive goes through B by the dial function the client instance gives for
// the drive's connection name (the cloud layer as the program installs
// it). B in a namespace of its own, as A and the cloud are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/clouddrivecreators.h"
#include "app/api/user.h"
#include "clouddrive/config.h"
#include "lib/objstore/objstore.h"
#include "lib/objstore/testing_dav.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace dialer_lab {

using namespace std::chrono_literals;

const std::string kDavPassword = "dav Pw&x=1";

std::string LabDir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What A did with the drive, checked outside A's namespace task.
struct Outcome {
  std::string failed;  // the first step that failed, with its error
  std::vector<std::string> listed;
  std::string ranged;
  int64_t size = -1;
  std::string wrong_password;  // the verification's error with a wrong password
};

TEST(CloudDialerLab, WebdavDriveOfTheStorageWorksFromTheClient) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (!objstore::testing::DavServer::Available()) GTEST_SKIP() << "lighttpd is not installed";
  netlab::Lab lab("CloudDialerLab.WebdavDriveOfTheStorageWorksFromTheClient");
  auto& pub = lab.AddPublicHost("cloud");
  auto& ha = lab.AddPublicHost("a");
  auto& hb = lab.AddPublicHost("b");
  auto& hd = lab.AddPublicHost("dav");
  for (netlab::Host* h : {&pub, &ha, &hb, &hd}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});
  const std::string id_dir = LabDir("dialer-lab-id");
  auto id = fakecloud::MakeIdentity(id_dir + "/cloud");
  ASSERT_TRUE(id) << id.error().Text();
  auto device_dir = UseDeviceIdentity(*id);
  ASSERT_TRUE(device_dir) << device_dir.error().Text();
  const std::string ip = pub.Address();
  const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
       .identity = *id,
       .seed = PairSeed(),
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
  ASSERT_TRUE(fc) << fc.error().Text();
  auto cloud = std::move(*fc);
  auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", cloud->Addrs().ApiUrl(), "-identity",
                             *device_dir, "-listen", "0.0.0.0:0", "-interface", ""},
                            &hb);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_NE((*b)->program->Output().find("\"peer\":\"ok\""), std::string::npos) << (*b)->program->Output();

  std::unique_ptr<Node> a;
  ha.Thread().Run([&] {
    auto n = Node::Start(
        {.device_id = kPairClient, .server = cloud->Addrs().ApiUrl(), .listen = "0.0.0.0:0", .interface = ""});
    ASSERT_TRUE(n) << n.error().Text();
    a = std::move(*n);
    auto login = a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    ASSERT_TRUE(login) << login.error().Text();
  });
  ASSERT_TRUE(a);

  // The server's process takes the namespace of the task that starts it.
  auto dav = hd.Thread().Run(
      [&] { return std::make_unique<objstore::testing::DavServer>("carol", kDavPassword, hd.Address()); });
  const std::string dav_addr = hd.Address() + ":" + std::to_string(dav->Port());
  ASSERT_TRUE(hb.Thread().Run([&] { return base::Dial("tcp", dav_addr, 5s).has_value(); }))
      << "B does not reach the WebDAV server";
  ha.Iptables({"-A", "OUTPUT", "-d", hd.Address(), "-j", "REJECT"});
  EXPECT_FALSE(ha.Thread().Run([&] { return base::Dial("tcp", dav_addr, 2s).has_value(); }))
      << "A reaches the WebDAV server itself";
  std::filesystem::create_directories(dav->Root() + "/basic/docs");
  std::ofstream(dav->Root() + "/basic/docs/there.txt") << "on the server";

  const std::string data = Pattern(3 << 20);
  Outcome out = ha.Thread().Run([&] {
    Outcome o;
    auto step = [&](const std::string& what, const base::Status& st) {
      if (!st && o.failed.empty()) o.failed = what + ": " + st.error().Text();
      return static_cast<bool>(st);
    };
    app::InstallCloudLayer([&]() -> app::api::App* { return a->app.get(); });
    clouddrive::WebdavRecord rec;
    rec.URL = dav->Url("basic", hd.Address());
    rec.Username = "carol";
    rec.RelativeDeviceID = kPairStorage;
    rec.UserToken = kPairUser;
    rec.Password = "not the password";
    auto wrong = clouddrive::VerifyWebdav(base::Background(), rec);
    o.wrong_password = wrong ? "(verified)" : wrong.error().Text();
    rec.Host.clear();
    rec.Password = kDavPassword;
    if (!step("verify", clouddrive::VerifyWebdav(base::Background(), rec))) return o;
    sdkbase::message::UserDevice d;
    d.DeviceId = "VIRTUAL_WEBDAV_" + kPairClient + "_1";
    d.RelativeDeviceId = kPairStorage;
    auto fs = clouddrive::NewWebdavFileSystem("", "dav", rec, d, a->app.get());
    if (!fs) {
      step("open", base::Fail(fs.error()));
      return o;
    }
    const auto ctx = base::Background();
    auto info = std::make_shared<netfs::SourceFile>();
    info->FileSize = static_cast<int64_t>(data.size());
    info->FileTime = 1600000000000;
    base::StringReader in(data);
    if (step("upload", (*fs)->UploadNetFile(ctx, "dav/docs/up.bin", true, nullptr, info, in))) {
      if (auto l = (*fs)->ListNetFile(ctx, "dav/docs"); l) {
        for (const auto& e : *l) {
          o.listed.push_back(e->Name());
          if (e->Name() == "up.bin") o.size = e->Size();
        }
      } else {
        step("list", base::Fail(l.error()));
      }
      // A read from the middle: the read-ahead file asks for a range.
      if (auto f = (*fs)->Open("/" + d.DeviceId + "/dav/docs/up.bin"); f) {
        std::string buf(100000, '\0');
        auto at = (*f)->Seek(1000003, base::Whence::kStart);
        if (!at) {
          step("seek", base::Fail(at.error()));
        } else {
          auto n = netfs::ReadFill(**f, std::span<char>(buf));
          o.ranged = buf.substr(0, n.n);
        }
        step("close", (*f)->Close());
      } else {
        step("open file", base::Fail(f.error()));
      }
    }
    step("close drive", (*fs)->Close());
    return o;
  });
  objstore::SetDialerSource(nullptr);
  objstore::SetConfigGetter(nullptr);

  EXPECT_EQ(out.failed, "") << (*b)->program->Output();
  EXPECT_NE(out.wrong_password, "(verified)") << "a wrong password was taken";
  std::sort(out.listed.begin(), out.listed.end());
  EXPECT_EQ(out.listed, (std::vector<std::string>{"there.txt", "up.bin"}));
  EXPECT_EQ(out.size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(out.ranged == data.substr(1000003, 100000)) << "the ranged read gave " << out.ranged.size()
                                                          << " bytes, not the file's";
  EXPECT_TRUE(ReadFile(dav->Root() + "/basic/docs/up.bin") == data) << "the server holds other bytes";

  ha.Thread().Run([&] { a.reset(); });
  b->reset();
  hd.Thread().Run([&] { dav.reset(); });
  cloud->Stop();
  std::filesystem::remove_all(id_dir);
}

}  // namespace dialer_lab
}  // namespace
}  // namespace quillora::tests::appnode
